/*
 * Tests the TCP reachability probe and the UDP server on loopback. FreePort asks the system for an
 * unused port and then gives it back, so the probe first meets a port with nothing on it.
 * HasIpv6Loopback lets the IPv6 probe be skipped where ::1 cannot be bound. The UDP tests echo
 * datagrams back through the server's own handler for sizes from 0 to kMaxUdpDatagram. They also
 * check that binding a taken port and sending what cannot be sent raise ENetError.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "NetTestSupport.h"
#include "net/NetError.h"
#include "net/TcpProbe.h"
#include "net/TcpServer.h"
#include "net/UdpServer.h"
#include "support/UdpTestClient.h"

namespace flk::net::test {
namespace {

// A port that nothing listens on: bound for a moment, then given back.
std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system choose, and getsockname reads the chosen port back into
  // address.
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
  // Success is judged by binding, not by creating the socket: the IPv6 family can exist without a
  // usable loopback address.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(TcpProbeTest, TrueOnlyWhileSomethingListens) {
  const std::uint16_t port = FreePort(SOCK_STREAM);
  EXPECT_FALSE(CanConnect("localhost", port, kTestWait));

  // The handler only waits for a line, since the probe does no more than connect.
  TcpServer server([](TcpConnection& connection) { connection.ReadLn(); });
  server.Start(port);
  EXPECT_TRUE(CanConnect("localhost", port, kTestWait));
  // The server listens on every address, IPv4 and (where present) IPv6.
  EXPECT_TRUE(CanConnect("127.0.0.1", port, kTestWait));
  if (HasIpv6Loopback()) {
    EXPECT_TRUE(CanConnect("::1", port, kTestWait));
  }
  // An unresolvable name yields false rather than an exception.
  EXPECT_FALSE(CanConnect("no-such-host.invalid", port, kTestWait));

  server.Stop();
  // After Stop, nothing listens on the port any more.
  EXPECT_FALSE(CanConnect("localhost", port, kTestWait));
}

TEST(UdpServerTest, DatagramsRoundTripThroughTheServersPort) {
  // The handler captures server by reference so it can reply through the same socket.
  UdpServer server(0, [&](const UdpDatagram& datagram) {
    server.SendTo(datagram.peerAddress, datagram.peerPort, datagram.bytes);
  });
  flk::test::UdpTestClient client;
  for (const std::size_t size : {std::size_t{1}, std::size_t{0}, kMaxUdpDatagram}) {
    SCOPED_TRACE(size);
    // The size is the seed, so each payload differs from the others and repeats from run to run.
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    client.Send(server.Port(), bytes);
    const auto reply = client.Receive(kTestWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->bytes == bytes);
    // The reply's source port must be the server's own port.
    EXPECT_EQ(reply->port, server.Port());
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
  // SendTo throws for the name "localhost" and for a payload one byte over kMaxUdpDatagram.
  EXPECT_THROW(server.SendTo("localhost", 9, "x"), ENetError);
  EXPECT_THROW(server.SendTo("127.0.0.1", 9, std::string(kMaxUdpDatagram + 1, 'x')), ENetError);
}

}  // namespace
}  // namespace flk::net::test
