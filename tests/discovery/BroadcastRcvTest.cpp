#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "config/HostName.h"
#include "discovery/BroadcastRcv.h"
#include "net/NetError.h"
#include "support/UdpTestClient.h"

namespace flk::test {
namespace {

// How long a reply may take to come.
constexpr std::chrono::milliseconds kReplyWait{10'000};
// How long to listen for a reply that must not come, after a later request's
// reply showed that the responder got past the datagram in question.
constexpr std::chrono::milliseconds kSilenceWait{200};

std::string ExpectedReply(std::int32_t serverPort) {
  return LocalHostName() + "\r" + std::to_string(serverPort);
}

// The responder answers one datagram at a time, in order: once a second
// client has its reply to a later "?", every reply to `client`'s earlier
// datagrams has been sent, so a short wait shows that none was.
void ExpectNoFurtherReply(const TBroadcastRcv& responder, UdpTestClient& client) {
  UdpTestClient barrier;
  barrier.Send(responder.Port(), "?");
  ASSERT_TRUE(barrier.Receive(kReplyWait).has_value());
  const auto extra = client.Receive(kSilenceWait);
  EXPECT_FALSE(extra.has_value()) << "unexpected reply \"" << extra->bytes << "\"";
}

TEST(BroadcastRcvTest, AnswersTheRequestOnceWithHostNameAndServerPort) {
  for (const std::int32_t serverPort : {8080, 65535, 1}) {
    SCOPED_TRACE(serverPort);
    TBroadcastRcv responder(serverPort, 0);
    UdpTestClient client;
    client.Send(responder.Port(), "?");
    const auto reply = client.Receive(kReplyWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, ExpectedReply(serverPort));
    EXPECT_EQ(reply->address, "127.0.0.1");
    EXPECT_EQ(reply->port, responder.Port());
    ExpectNoFurtherReply(responder, client);
  }
}

// The datagram is read as text with every byte above 0x7F read as "?": a
// single such byte is the request too.
TEST(BroadcastRcvTest, AnswersASingleByteAbove7FAsTheRequest) {
  TBroadcastRcv responder(8080, 0);
  for (const std::string& request : std::initializer_list<std::string>{"\x80", "\xBF", "\xFF"}) {
    SCOPED_TRACE(::testing::PrintToString(request));
    UdpTestClient client;
    client.Send(responder.Port(), request);
    const auto reply = client.Receive(kReplyWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, ExpectedReply(8080));
    ExpectNoFurtherReply(responder, client);
  }
}

TEST(BroadcastRcvTest, IgnoresEveryOtherDatagram) {
  TBroadcastRcv responder(8080, 0);
  for (const std::string& request :
       std::initializer_list<std::string>{"??", "? ", "?\n", "", "x", "\r?", std::string(1, '\0'),
                                          "\x7F", "\x80\x80", "?\x80", "\xC2\xBF"}) {
    SCOPED_TRACE(::testing::PrintToString(request));
    UdpTestClient client;
    client.Send(responder.Port(), request);
    ExpectNoFurtherReply(responder, client);
  }
}

TEST(BroadcastRcvTest, AnswersABroadcastToTheSendersOwnAddress) {
  TBroadcastRcv responder(8080, 0);
  UdpTestClient client;
  client.Send(responder.Port(), "?", INADDR_BROADCAST);
  const auto reply = client.Receive(kReplyWait);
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
