// Silent connections, the cheapest attack on both TCP ports: at a cap the
// daemon closes the oldest connection that never carried work of a
// logged-on session, so a flood never keeps a real client out, and a silent
// connection costs little memory and no thread.

#include <gtest/gtest.h>

#include <thread>

#include "DaemonAttackTest.h"
#include "LegitimateClient.h"
#include "support/PrivateNetwork.h"
#include "ProcessFigures.h"
#include "SilentFlood.h"
#include "base/Base64.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"
#include "net/TcpConnection.h"
#include "rpc/RpcValue.h"
#include "support/WaitUntil.h"

namespace flk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxChannelConnections = 1024;
constexpr std::size_t kMaxUntrustedPerAddress = 64;
// What a full HTTP port of silent connections may cost, together: the 128
// MiB a flood of them may add to the daemon (about 12 KiB each is usual).
constexpr std::int64_t kFloodRiseLimitKiB = 128 * 1024;
constexpr auto kCallLimit = 1500ms;   // a call answered within a second, with slack
constexpr auto kLogonLimit = 3000ms;  // a new client in, during a flood

// Downloads `aPath` over the transfer channel at `aChannelPort` in the
// logged-on session of `aClient` and returns its content; throws what the
// client throws.
std::string ChannelDownload(RpcClient& aClient, std::uint16_t aChannelPort, const std::string& aPath) {
  const std::string name = EncodeRemoteFileName(aPath);
  aClient.call("downloadstart",
               RecordOf({{"secret", RpcValue::WideString("s3cret")}, {"filename", RpcValue::WideString(name)}}));
  const std::unique_ptr<net::TcpConnection> channel = aClient.openTransferChannel(aChannelPort);
  channel->WriteLn("/DOWNLOADEX");
  channel->WriteLn(aClient.sessionId());
  if (const std::string secret = channel->ReadLn(); secret != "s3cret") throw std::runtime_error(secret);
  channel->WriteLn(Base64Encode(name));
  TMemoryStream content;
  channel->ReadStream(content);
  if (const std::string end = channel->ReadLn(); end != "OK") throw std::runtime_error(end);
  return std::string(content.Bytes().begin(), content.Bytes().end());
}

class ConnectionFlood : public DaemonAttackTest {
 protected:
  // Waits up to five seconds until the daemon has closed at least
  // `aAtLeast` of the flood's connections; returns how many it closed.
  static std::size_t ClosedByDaemon(SilentFlood& aFlood, std::size_t aAtLeast) {
    WaitUntil([&] { return aFlood.ClosedByPeer() >= aAtLeast; }, 5s);
    return aFlood.ClosedByPeer();
  }
  static std::size_t Beyond(std::size_t aCount, std::size_t aCap) { return aCount > aCap ? aCount - aCap : 0; }
};

TEST_F(ConnectionFlood, HttpPortLetsANewClientInThroughFourThousandSilentConnections) {
  ASSERT_TRUE(Start());
  LegitimateClient legitimate(ClientSettings(), dir_.file("probe"));
  const int descriptorsBefore = OpenDescriptors(pid());
  const ResidentRise rise(pid());
  {
    SilentFlood flood("127.0.0.1", port(), LoopbackSources(4200, 60), 5s);
    const std::size_t established = flood.Established();
    // The monitor's connection is trusted and holds a place of its own.
    EXPECT_GE(ClosedByDaemon(flood, Beyond(established + 1, kMaxConnections)),
              Beyond(established + 1, kMaxConnections))
        << "of " << established << " silent connections";
    const LogonOutcome newcomer = TimedLogon(ClientSettings(5s));
    EXPECT_EQ(newcomer.failure, "");
    EXPECT_LE(newcomer.took, kLogonLimit);
    EXPECT_LE(OpenDescriptors(pid()), descriptorsBefore + static_cast<int>(kMaxConnections) + 16);
    EXPECT_LT(rise.PeakKiB(), kFloodRiseLimitKiB) << "KiB for " << established << " silent connections";
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid()) <= descriptorsBefore + 8; }, 5s))
      << OpenDescriptors(pid()) << " descriptors open after the flood, " << descriptorsBefore << " before";
  const ClientFigures figures = legitimate.Figures();
  EXPECT_EQ(figures.failures, 0) << figures.firstFailure;
  EXPECT_LE(figures.worstCall, kCallLimit);
}

TEST_F(ConnectionFlood, ChannelPortServesATransferThroughElevenHundredSilentConnections) {
  ASSERT_TRUE(Start());
  WriteFile(dir_.file("small"), "abc");
  auto client = LoggedOnClient(ClientSettings());
  const std::uint16_t channelPort = static_cast<std::uint16_t>(port() + 1);
  EXPECT_EQ(ChannelDownload(*client, channelPort, dir_.file("small")), "abc");
  const int descriptorsBefore = OpenDescriptors(pid());
  const int threadsBefore = Threads(pid());
  const ResidentRise rise(pid());
  {
    SilentFlood flood("127.0.0.1", channelPort, LoopbackSources(1100, 55), 5s);
    const std::size_t established = flood.Established();
    EXPECT_GE(ClosedByDaemon(flood, Beyond(established, kMaxChannelConnections)),
              Beyond(established, kMaxChannelConnections))
        << "of " << established << " silent connections";
    EXPECT_LE(Threads(pid()), threadsBefore + 16) << "threads for " << established << " silent connections";
    EXPECT_LT(rise.PeakKiB(), 64 * 1024) << "KiB for " << established << " silent connections";
    const auto start = std::chrono::steady_clock::now();
    try {
      EXPECT_EQ(ChannelDownload(*client, channelPort, dir_.file("small")), "abc");
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the transfer during the flood failed: " << error.what();
    }
    EXPECT_LE(std::chrono::steady_clock::now() - start, kLogonLimit);
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(pid()) <= descriptorsBefore + 8; }, 5s))
      << OpenDescriptors(pid()) << " descriptors open after the flood, " << descriptorsBefore << " before";
}

// One address may hold 64 connections that have not carried work of a
// logged-on session; a connection that has is never closed for room.
TEST_F(ConnectionFlood, OneAddressKeepsAtMost64UntrustedConnectionsOnEitherPort) {
  ASSERT_TRUE(Start());
  LegitimateClient legitimate(ClientSettings(), dir_.file("probe"));
  for (const std::uint16_t target : {port(), static_cast<std::uint16_t>(port() + 1)}) {
    SCOPED_TRACE("port " + std::to_string(target));
    SilentFlood flood("127.0.0.1", target, {{"127.0.0.1", 300}}, 5s);
    const std::size_t established = flood.Established();
    EXPECT_GE(ClosedByDaemon(flood, Beyond(established, kMaxUntrustedPerAddress)),
              Beyond(established, kMaxUntrustedPerAddress))
        << "of " << established << " silent connections";
    const LogonOutcome newcomer = TimedLogon(ClientSettings(5s));
    EXPECT_EQ(newcomer.failure, "");
    EXPECT_LE(newcomer.took, kLogonLimit);
  }
  const ClientFigures figures = legitimate.Figures();
  EXPECT_EQ(figures.failures, 0) << figures.firstFailure;
  EXPECT_LE(figures.worstCall, kCallLimit);
}

// IPv6 peers are counted by their /64 prefix: an attacker owns all of it.
TEST_F(ConnectionFlood, Ipv6AddressesOfOneSlash64ShareTheirCap) {
  for (const char* address : {"fd00:0:0:1::1", "fd00:0:0:1::2", "fd00:0:0:2::1"}) {
    if (const std::string failure = AddLoopbackAddress(address, 64); !failure.empty()) GTEST_SKIP() << failure;
  }
  ASSERT_TRUE(Start());
  SilentFlood sameNetwork("fd00:0:0:1::1", port(), {{"fd00:0:0:1::1", 50}, {"fd00:0:0:1::2", 50}}, 5s);
  const std::size_t established = sameNetwork.Established();
  ASSERT_GT(established, kMaxUntrustedPerAddress);
  EXPECT_GE(ClosedByDaemon(sameNetwork, Beyond(established, kMaxUntrustedPerAddress)),
            Beyond(established, kMaxUntrustedPerAddress));
  const std::size_t closedBefore = sameNetwork.ClosedByPeer();
  SilentFlood otherNetwork("fd00:0:0:1::1", port(), {{"fd00:0:0:2::1", 50}}, 5s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(otherNetwork.ClosedByPeer(), 0u) << "another /64 has a cap of its own";
  EXPECT_EQ(sameNetwork.ClosedByPeer(), closedBefore);
}

}  // namespace
}  // namespace flk::test
