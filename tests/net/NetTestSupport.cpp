#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "base/Exception.h"
#include "base/Stream.h"

namespace flk::net::test {

SslCtxPtr PskContext(TlsRole role, std::string_view keyText) {
  SslCtxPtr context(SSL_CTX_new(role == TlsRole::Server ? TLS_server_method() : TLS_client_method()));
  if (!context) throw std::runtime_error("SSL_CTX_new failed");
  ConfigureTlsPsk(context.get(), role, keyText);
  return context;
}

void ServerLog::Add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  changed_.notify_all();
}

std::string ServerLog::WaitFor(std::string_view text) {
  std::unique_lock lock(mutex_);
  std::string found;
  changed_.wait_for(lock, kTestWait, [&] {
    for (const auto& entry : entries_)
      if (entry.find(text) != std::string::npos) {
        found = entry;
        return true;
      }
    return false;
  });
  return found;
}

void ServeTestCommand(TcpConnection& connection, ServerLog& log) {
  try {
    const std::string command = connection.ReadLn();
    if (command == "ECHO") {
      connection.WriteLn(connection.ReadLn());
    } else if (command == "INT") {
      const std::int64_t value = connection.ReadInt64();
      connection.WriteLn(std::to_string(value));
      connection.WriteInt64(value);
    } else if (command == "TEXT") {
      connection.WriteLn(kNonAsciiText);
    } else if (command == "STREAM") {
      TMemoryStream stream;
      connection.ReadStream(stream);
      connection.WriteLn(std::to_string(stream.Size()));
      connection.WriteInt64(stream.Size());
      connection.WriteStream(stream);
    } else {
      connection.WriteLn("unknown command");
    }
  } catch (const Exception& error) {
    log.Add(std::string(error.className()) + ": " + error.what());
    throw;
  }
}

std::string BigEndian(std::int64_t value) {
  std::string bytes(8, '\0');
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, bits >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
  return bytes;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

RawClient::RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("raw connect failed: " + SystemErrorText(errno));
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("raw send failed: " + SystemErrorText(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string RawClient::Receive(std::size_t size) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::recv(fd_, buffer, std::min(sizeof buffer, size - received.size()), 0);
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

bool RawClient::PeerClosed() {
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kTestWait).count())) <= 0) return false;
  char byte;
  return ::recv(fd_, &byte, 1, 0) <= 0;
}

}  // namespace flk::net::test
