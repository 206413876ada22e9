#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "NetTestSupport.h"
#include "net/NetError.h"
#include "net/TcpProbe.h"
#include "net/TcpServer.h"
#include "net/UdpServer.h"

namespace flk::net::test {
namespace {

// A port that nothing listens on: bound for a moment, then given back.
std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(TcpProbeTest, TrueOnlyWhileSomethingListens) {
  const std::uint16_t port = FreePort(SOCK_STREAM);
  EXPECT_FALSE(CanConnect("localhost", port, kTestWait));

  TcpServer server([](TcpConnection& connection) { connection.ReadLn(); });
  server.Start(port);
  EXPECT_TRUE(CanConnect("localhost", port, kTestWait));
  // The server listens on every address, IPv4 and (where present) IPv6.
  EXPECT_TRUE(CanConnect("127.0.0.1", port, kTestWait));
  if (HasIpv6Loopback()) {
    EXPECT_TRUE(CanConnect("::1", port, kTestWait));
  }
  EXPECT_FALSE(CanConnect("no-such-host.invalid", port, kTestWait));

  server.Stop();
  EXPECT_FALSE(CanConnect("localhost", port, kTestWait));
}

// A UDP client on the loopback address.
class UdpClient {
 public:
  UdpClient() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpClient() { ::close(fd_); }

  void SendTo(std::uint16_t port, const std::string& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram and its sender's port; nullopt after kTestWait.
  std::optional<std::pair<std::string, std::uint16_t>> Receive() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kTestWait).count())) <= 0) return {};
    std::string buffer(kMaxUdpDatagram, '\0');
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t count =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) return {};
    buffer.resize(static_cast<std::size_t>(count));
    return std::make_pair(buffer, ntohs(sender.sin_port));
  }

 private:
  int fd_;
};

TEST(UdpServerTest, DatagramsRoundTripThroughTheServersPort) {
  UdpServer server(0, [&](const UdpDatagram& datagram) {
    server.SendTo(datagram.peerAddress, datagram.peerPort, datagram.bytes);
  });
  UdpClient client;
  for (const std::size_t size : {std::size_t{1}, std::size_t{0}, kMaxUdpDatagram}) {
    SCOPED_TRACE(size);
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    client.SendTo(server.Port(), bytes);
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->first == bytes);
    EXPECT_EQ(reply->second, server.Port());
  }
}

TEST(UdpServerTest, RefusesWhatItCannotDo) {
  UdpServer server(0, [](const UdpDatagram&) {});
  try {
    UdpServer second(server.Port(), [](const UdpDatagram&) {});
    ADD_FAILURE() << "a second server bound the same port";
  } catch (const ENetError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot bind UDP port " + std::to_string(server.Port()) + ": Address already in use");
  }
  EXPECT_THROW(server.SendTo("localhost", 9, "x"), ENetError);
  EXPECT_THROW(server.SendTo("127.0.0.1", 9, std::string(kMaxUdpDatagram + 1, 'x')), ENetError);
}

}  // namespace
}  // namespace flk::net::test
