#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "config/NetworkFMX.h"
#include "discovery/BroadcastRcv.h"
#include "net/NetError.h"

namespace flk::test {
namespace {

// How long a reply may take to come.
constexpr std::chrono::milliseconds kReplyWait{10'000};
// How long to listen for a reply that must not come, after a later request's
// reply showed that the responder got past the datagram in question.
constexpr std::chrono::milliseconds kSilenceWait{200};

struct Reply {
  std::string bytes;
  std::string address;
  std::uint16_t port = 0;
};

// A UDP client socket bound to 127.0.0.1, so that even its broadcasts stay on
// the loopback interface.
class DiscoveryClient {
 public:
  DiscoveryClient() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int on = 1;
    sockaddr_in address = Loopback(0);
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "cannot set up the client socket";
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~DiscoveryClient() { ::close(fd_); }
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  std::uint16_t Port() const { return port_; }

  void Send(std::uint16_t port, const std::string& bytes, in_addr_t address = INADDR_LOOPBACK) {
    sockaddr_in target = Loopback(port);
    target.sin_addr.s_addr = htonl(address);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, or nullopt when none came within `wait`.
  std::optional<Reply> Receive(std::chrono::milliseconds wait = kReplyWait) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::string buffer(net::kMaxUdpDatagram, '\0');
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t count =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (count < 0) return {};
    buffer.resize(static_cast<std::size_t>(count));
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
    return Reply{buffer, address, ntohs(sender.sin_port)};
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  int fd_;
  std::uint16_t port_ = 0;
};

std::string ExpectedReply(std::int32_t serverPort) {
  return LocalHostName() + "\r" + std::to_string(serverPort);
}

// The responder answers one datagram at a time, in order: once a second
// client has its reply to a later "?", every reply to `client`'s earlier
// datagrams has been sent, so a short wait shows that none was.
void ExpectNoFurtherReply(const TBroadcastRcv& responder, DiscoveryClient& client) {
  DiscoveryClient barrier;
  barrier.Send(responder.Port(), "?");
  ASSERT_TRUE(barrier.Receive().has_value());
  const auto extra = client.Receive(kSilenceWait);
  EXPECT_FALSE(extra.has_value()) << "unexpected reply \"" << extra->bytes << "\"";
}

TEST(BroadcastRcvTest, AnswersTheRequestOnceWithHostNameAndServerPort) {
  for (const std::int32_t serverPort : {8080, 65535, 1}) {
    SCOPED_TRACE(serverPort);
    TBroadcastRcv responder(serverPort, 0);
    DiscoveryClient client;
    client.Send(responder.Port(), "?");
    const auto reply = client.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, ExpectedReply(serverPort));
    EXPECT_EQ(reply->address, "127.0.0.1");
    EXPECT_EQ(reply->port, responder.Port());
    ExpectNoFurtherReply(responder, client);
  }
}

TEST(BroadcastRcvTest, IgnoresEveryOtherDatagram) {
  TBroadcastRcv responder(8080, 0);
  for (const std::string& request :
       std::initializer_list<std::string>{"??", "? ", "?\n", "", "x", "\r?", std::string(1, '\0')}) {
    SCOPED_TRACE(::testing::PrintToString(request));
    DiscoveryClient client;
    client.Send(responder.Port(), request);
    ExpectNoFurtherReply(responder, client);
  }
}

TEST(BroadcastRcvTest, AnswersABroadcastToTheSendersOwnAddress) {
  TBroadcastRcv responder(8080, 0);
  DiscoveryClient client;
  client.Send(responder.Port(), "?", INADDR_BROADCAST);
  const auto reply = client.Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, ExpectedReply(8080));
  EXPECT_EQ(reply->address, "127.0.0.1");
  ExpectNoFurtherReply(responder, client);
}

TEST(BroadcastRcvTest, BindErrorsReachTheCreator) {
  TBroadcastRcv first(8080, 0);
  try {
    TBroadcastRcv second(8080, first.Port());
    ADD_FAILURE() << "a second responder bound the same port";
  } catch (const net::ENetError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot bind UDP port " + std::to_string(first.Port()) + ": Address already in use");
  }
}

}  // namespace
}  // namespace flk::test
