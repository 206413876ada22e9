// The server module's life cycle: ports, listeners, sessions, the hasher and
// the clean-up of unfinished uploads.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "hashing/HashingAlg.h"
#include "net/TcpProbe.h"
#include "server/ModuleFixture.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

// Each pair is a port and its expected transfer port: 8080 gives 8081 and 65534 gives 65535, but
// 65535 has no next port, so it gives the one below, 65534.
TEST(TransferPort, IsTheNextPortOrTheOneBelowTheLast) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {8080, 8081}, {1, 2}, {65534, 65535}, {65535, 65534}};
  for (const auto& [port, transfer] : cases) EXPECT_EQ(TransferPortFor(port), transfer) << port;
}

// The module may report events from its own threads, so every access to events_ takes lock_.
// Events returns a copy, so a test can count entries without holding the lock.
class RecordingCallbacks : public IAppSrvCallbacks {
 public:
  void ListenStart() override { Add("listen start"); }
  void ListenStop() override { Add("listen stop"); }
  void ListenError(const std::string&) override { Add("listen error"); }
  void ClientConnect(const std::string&) override { Add("connect"); }
  void ClientDisconnect(const std::string&) override { Add("disconnect"); }
  std::multiset<std::string> Events() {
    std::lock_guard lock(lock_);
    return events_;
  }

 private:
  void Add(const std::string& aEvent) {
    std::lock_guard lock(lock_);
    events_.insert(aEvent);
  }
  std::mutex lock_;
  std::multiset<std::string> events_;
};

class ServerModule : public test::ModuleTest {
 protected:
  // The connect attempt gives up after two seconds, so a listener that is gone fails the check
  // quickly instead of hanging the test.
  bool Accepts(std::uint16_t aPort) { return net::CanConnect("127.0.0.1", aPort, 2s); }
};

TEST_F(ServerModule, ListensOnBothPortsUntilStopped) {
  RecordingCallbacks callbacks;
  module_ = MakeModule(ModuleSettings(), &callbacks);
  EXPECT_FALSE(module_->Listening());
  module_->Start();
  module_->Start();  // a second start changes nothing
  EXPECT_TRUE(module_->Listening());
  // This is the +1 case of TransferPortFor, and the probes below check that both ports accept
  // connections.
  EXPECT_EQ(module_->TransferPort(), port_ + 1);
  EXPECT_TRUE(Accepts(port_));
  EXPECT_TRUE(Accepts(port_ + 1));
  // A real call makes at least one client connection, which the "connect" count below relies on.
  NewClient()->call("getversioninfo");

  module_->Stop();
  EXPECT_FALSE(module_->Listening());
  EXPECT_FALSE(Accepts(port_));
  EXPECT_FALSE(Accepts(port_ + 1));
  const auto events = callbacks.Events();
  // Only one "listen start" is expected even though Start ran twice. "connect" is checked with >=,
  // so extra client connections don't fail the test.
  EXPECT_EQ(events.count("listen start"), 1u);
  EXPECT_GE(events.count("connect"), 1u);
}

TEST_F(ServerModule, RefusesPortsOutsideTheTcpRange) {
  // 0 and 65536 lie just outside 1..65535, and -1 is negative. Each must make the constructor
  // throw, so reaching ADD_FAILURE means the port was accepted.
  for (const std::int32_t port : {0, -1, 65536}) {
    TConfigRTCSettings settings = ModuleSettings();
    settings.Port = port;
    try {
      MakeModule(settings);
      ADD_FAILURE() << port;
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid service port " + std::to_string(port));
    }
  }
}

TEST_F(ServerModule, FindsOpenSessionsByIdentifierInAnyCase) {
  StartModule();
  auto client = NewClient();
  client->call("getversioninfo");
  std::string id = client->sessionId();
  // The identifier must be 32 characters. The loop below lowers its case, to show that FindSession
  // matches identifiers in any case.
  ASSERT_EQ(id.size(), 32u);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(module_->FindSession(id));
  // An all-zero identifier of the right length and an empty string must both find no session.
  EXPECT_FALSE(module_->FindSession("00000000000000000000000000000000"));
  EXPECT_FALSE(module_->FindSession(""));
}

// The module tells the HTTP server which sessions are logged on: before
// the logon a call may carry 64 KiB (after inflating; the client compresses
// this one to far less), and one that carries more gets the logon error.
TEST_F(ServerModule, CallsBeforeTheLogonCarryAtMost64KiB) {
  StartModule();
  const auto client = NewClient();
  // 60 KiB of padding stays under the 64 KiB limit that applies before logon, and 70 KiB goes over
  // it. The same large call succeeds once the client has logged on.
  const RpcValue small = test::Params({{"padding", RpcValue::WideString(std::string(60 * 1024, 'p'))}});
  const RpcValue large = test::Params({{"padding", RpcValue::WideString(std::string(70 * 1024, 'p'))}});
  EXPECT_TRUE(client->execute("getversioninfo", small).isType(RpcValue::Kind::Record));
  EXPECT_EQ(client->execute("getversioninfo", large).asException(), "Invalid user credentials!");
  LogOn(*client);
  EXPECT_TRUE(client->execute("getversioninfo", large).isType(RpcValue::Kind::Record));
}

// The module's hasher serves background digests while the module lives; the
// temporary files of unfinished safe uploads go with the module.
TEST_F(ServerModule, RunsTheHasherAndRemovesUnfinishedUploadsWhenDestroyed) {
  StartModule();
  const auto client = NewClient();
  LogOn(*client);
  const std::string hashed = Path("hashed.bin");
  test::WriteFile(hashed, "content");
  // The MD5 of the file's seven bytes, computed in this process, to compare with the digest the
  // module's hasher reports.
  const std::string digest = HashBytesWith(EHM_MD5, TBytes{'c', 'o', 'n', 't', 'e', 'n', 't'});
  const RpcValue hashParams = test::Params({{"filename", RpcValue::WideString(ClientName(hashed))},
                                            {"hash", RpcValue::Integer(EHM_MD5)},
                                            {"filesize", RpcValue::LargeInt(-1)}});
  // The first call starts hashing and answers EHS_Hashing. Later calls with the same parameters
  // poll until the state is EHS_HasValue and the digest matches.
  EXPECT_EQ(client->call("hashasync", hashParams).asRecord().get("state").asInteger(), EHS_Hashing);
  EXPECT_TRUE(test::WaitUntil([&] {
    const RpcValue poll = client->call("hashasync", hashParams);
    return poll.asRecord().get("state").asInteger() == EHS_HasValue &&
           poll.asRecord().get("hashvalue").asString() == digest;
  }));

  const std::string unfinished = Path("upload.tmp");
  client->call("uploadstart", test::Params({{"filename", RpcValue::WideString(ClientName(unfinished))},
                                            {"safecopy", RpcValue::Boolean(true)}}));
  client->call("uploadpart", test::Params({{"filename", RpcValue::WideString(ClientName(unfinished))},
                                           {"data", RpcValue::ByteArray(TBytes{'p', 'a', 'r', 't'})},
                                           {"pos", RpcValue::LargeInt(0)}}));
  // The part is already on disk before the module goes, so its absence afterwards comes from
  // destroying the module.
  ASSERT_EQ(test::ReadFile(unfinished), "part");

  // The module is destroyed here, not just stopped, because removing unfinished uploads is tied to
  // its destruction.
  module_.reset();
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  // The hashed file is not an upload and must survive the module.
  EXPECT_TRUE(std::filesystem::exists(hashed));
  EXPECT_FALSE(net::CanConnect("127.0.0.1", port_, 2s));
}

}  // namespace
}  // namespace flk
