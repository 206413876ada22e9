// The discovery responder reads each byte above 0x7F as "?": a datagram of
// one such byte is answered like "?", anything else longer than one
// character is not.

#include <gtest/gtest.h>

#include "DaemonAttackTest.h"
#include "config/FLKDCommon.h"
#include "config/HostName.h"
#include "support/UdpTestClient.h"
#include "support/WaitUntil.h"

namespace flk::test {
namespace {

using namespace std::chrono_literals;

class Discovery : public DaemonAttackTest {};

TEST_F(Discovery, AByteAbove0x7FReadsAsAQuestionMark) {
  ASSERT_TRUE(Start());
  const std::string reply = LocalHostName() + "\r" + std::to_string(port());
  // The responder may start a moment after the TCP servers.
  ASSERT_TRUE(WaitUntil([&] {
    UdpTestClient client;
    client.Send(kDiscoveryPort, "?");
    const std::optional<UdpReply> answer = client.Receive(200ms);
    return answer && answer->bytes == reply;
  }, 5s)) << "the discovery responder does not answer \"?\"";
  const struct {
    const char* name;
    std::string datagram;
    bool answered;
  } cases[] = {
      {"question mark", "?", true},
      {"byte 0x80", "\x80", true},
      {"byte 0xFF", "\xFF", true},
      {"two bytes 0x80", "\x80\x80", false},
      {"question mark and 0x80", "?\x80", false},
      {"letter", "x", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    UdpTestClient client;
    client.Send(kDiscoveryPort, row.datagram);
    const std::optional<UdpReply> answer = client.Receive(row.answered ? 2s : 300ms);
    EXPECT_EQ(answer ? answer->bytes : std::string(), row.answered ? reply : std::string());
  }
}

}  // namespace
}  // namespace flk::test
