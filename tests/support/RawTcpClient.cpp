/*
 * Tests' raw loopback TCP client, plus helpers for big-endian lengths and seeded random content.
 * Send waits up to wait_ for room before each partial send. Receive and PeerCloses poll in 100 ms
 * steps against one deadline of wait_ in total.
 */
#include "support/RawTcpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

#include "base/Exception.h"

namespace flk::test {

std::string BigEndian(std::int64_t aValue) {
  std::string bytes(8, '\0');
  auto bits = static_cast<std::uint64_t>(aValue);
  // Lowest byte last: 258 gives 00 00 00 00 00 00 01 02, and -1 gives eight 0xFF bytes.
  for (int i = 7; i >= 0; --i, bits >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
  return bytes;
}

std::string RandomBytes(std::size_t aSize, std::uint64_t aSeed) {
  std::mt19937_64 generator(aSeed);
  std::string bytes(aSize, '\0');
  for (std::size_t i = 0; i < aSize; i += 8) {
    const std::uint64_t value = generator();
    // Each 64-bit draw fills up to 8 bytes, low byte first. A size of 10 uses two draws and only 2
    // bytes of the second.
    for (std::size_t j = i; j < std::min(aSize, i + 8); ++j) bytes[j] = static_cast<char>(value >> (8 * (j - i)));
  }
  return bytes;
}

RawTcpClient::RawTcpClient(std::uint16_t aPort, std::chrono::milliseconds aWait)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), wait_(aWait) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  // The socket is closed here because a constructor that throws never runs the destructor; errno
  // is saved before close can change it.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("raw connect failed: " + SystemErrorText(error));
  }
}

RawTcpClient::~RawTcpClient() { ::close(fd_); }

bool RawTcpClient::Send(std::string_view aBytes) {
  while (!aBytes.empty()) {
    pollfd entry{fd_, POLLOUT, 0};
    if (::poll(&entry, 1, static_cast<int>(wait_.count())) <= 0) return false;
    // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE killing the
    // test.
    const ssize_t sent = ::send(fd_, aBytes.data(), aBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    aBytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawTcpClient::Receive(std::size_t aSize) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  while (received.size() < aSize && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[16384];
    // Never asks for more than is still missing, so bytes beyond aSize stay queued for the next
    // call.
    const ssize_t count = ::recv(fd_, buffer, std::min(sizeof buffer, aSize - received.size()), 0);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

bool RawTcpClient::PeerCloses() {
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    // Both an orderly close (0) and an error such as a reset count as the peer closing.
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

}  // namespace flk::test
