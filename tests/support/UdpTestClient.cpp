/*
 * A UDP socket on an ephemeral loopback port that sends single datagrams and receives them with a
 * time-out. Failures in setup or sending are reported with gtest as failures of the calling test.
 */
#include "support/UdpTestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace flk::test {

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65'507;

sockaddr_in Address(in_addr_t aAddress, std::uint16_t aPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(aAddress);
  address.sin_port = htons(aPort);
  return address;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
// port_.
UdpTestClient::UdpTestClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  sockaddr_in address = Address(INADDR_LOOPBACK, 0);
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot set up the UDP client socket";
  }
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

UdpTestClient::~UdpTestClient() { ::close(fd_); }

void UdpTestClient::Send(std::uint16_t port, const std::string& bytes, in_addr_t address) {
  const sockaddr_in target = Address(address, port);
  // The datagram must leave in one sendto; a short or failed send fails the test.
  EXPECT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof target),
            static_cast<ssize_t>(bytes.size()));
}

std::optional<UdpReply> UdpTestClient::Receive(std::chrono::milliseconds wait) {
  pollfd entry{fd_, POLLIN, 0};
  // Nothing readable within `wait`, or a poll error, gives nullopt.
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return {};
  // The buffer holds the largest possible datagram, so no datagram is cut short; it is then shrunk
  // to the bytes received.
  std::string buffer(kMaxDatagram, '\0');
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  const ssize_t count =
      ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
  if (count < 0) return {};
  buffer.resize(static_cast<std::size_t>(count));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
  // The sender's address and port are converted to text and host order.
  return UdpReply{buffer, text, ntohs(sender.sin_port)};
}

}  // namespace flk::test
