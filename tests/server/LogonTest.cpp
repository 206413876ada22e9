// Logon and access control through the server module over TLS on loopback,
// with the local password and with the management service's stand-in.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "config/ServiceSettings.h"
#include "rpc/RpcServer.h"
#include "server/FunctionCatalogue.h"
#include "server/LogonControl.h"
#include "server/ModuleFixture.h"
#include "support/LogCapture.h"
#include "support/ManagementStandIn.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::Params;

const std::string kInvalidCredentials = "Invalid user credentials!";
const std::string kNotAuthorized = "You are not authorized to perform this operation! (Exception)";

RpcValue LogonParams(const std::string& aUser, const std::string& aPassword,
                     const std::string& aAction = "LOGIN") {
  return Params({{"username", RpcValue::WideString(aUser)},
                 {"password", RpcValue::WideString(aPassword)},
                 {"action", RpcValue::WideString(aAction)}});
}

class Logons : public test::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StartModule();
    client_ = NewClient();
  }

  void SetLocalPassword(const std::string& aPassword) {
    TFLKDConfigRecord settings;
    settings_.ReadSettings(settings);
    settings.LocalPassword = HashLocalPassword(aPassword);
    settings_.WriteSettings(settings);
  }
  // `aMoreSettings`: further lines of the settings file.
  void UseManagementService(std::uint16_t aPort, const std::string& aMoreSettings = "") {
    test::WriteFile(Path("flkd.cfg"), "[FLKD]\nFLKM_Hostname=127.0.0.1\nFLKM_Port=" + std::to_string(aPort) +
                                          "\n" + aMoreSettings);
  }

  RpcValue LogOnAs(const std::string& aUser, const std::string& aPassword,
                   const std::string& aAction = "LOGIN") {
    return client_->execute("logon", LogonParams(aUser, aPassword, aAction));
  }
  // Whether the session may call a function that needs a logon.
  bool LoggedOn() {
    const RpcValue result = client_->execute("direxists", Params({{"path", RpcValue::WideString("/")}}));
    if (result.isType(RpcValue::Kind::Exception)) {
      EXPECT_EQ(result.asException(), kInvalidCredentials);
      return false;
    }
    return true;
  }
  RpcValue SetSettings() {
    return client_->execute("setsettings", Params({{"FLKDport", RpcValue::Integer(9000)}}));
  }

  std::unique_ptr<RpcClient> client_;
};

TEST_F(Logons, OnlyVersionAndLogonPassWithoutALogon) {
  EXPECT_TRUE(client_->execute("getversioninfo").isType(RpcValue::Kind::Record));
  EXPECT_FALSE(LoggedOn());
  // Names are matched exactly: another case is not exempt.
  EXPECT_EQ(client_->execute("GetVersionInfo").asException(), kInvalidCredentials);
  EXPECT_EQ(client_->execute("nosuchfunction").asException(), kInvalidCredentials);
  EXPECT_EQ(LogOnAs("any", "").asBoolean(), true);
  EXPECT_EQ(client_->execute("nosuchfunction").asException(), "Function \"nosuchfunction\" not found.");
}

// One session going through logons in turn, with the password "pw" set.
TEST_F(Logons, LocalPasswordSequence) {
  SetLocalPassword("pw");
  struct Step {
    const char* what;
    std::string password;
    std::string action;
    bool result;
    bool loggedOnAfter;
  };
  const Step steps[] = {
      {"wrong password", "nope", "LOGIN", false, false},
      {"empty password", "", "LOGIN", false, false},
      {"lower-case action", "pw", "login", true, true},
      {"repeated logon", "pw", "LoGiN", true, true},
      {"failed logon after a good one", "bad", "LOGIN", false, false},
      {"good again", "pw", "LOGIN", true, true},
      {"any other action logs off", "pw", "LOGOUT", true, false},
      {"empty action logs off too", "pw", "", true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const RpcValue result = LogOnAs("whoever", step.password, step.action);
    ASSERT_TRUE(result.isType(RpcValue::Kind::Boolean)) << result.asException();
    EXPECT_EQ(result.asBoolean(), step.result);
    EXPECT_EQ(LoggedOn(), step.loggedOnAfter);
  }
}

TEST_F(Logons, LocalUserIsAnAdministratorUnderAFixedName) {
  EXPECT_FALSE(LogOnAs("x", "something").asBoolean());
  ASSERT_TRUE(LogOnAs("x", "").asBoolean());
  EXPECT_EQ(module_->FindSession(client_->sessionId())->asText("user"), kLocalUserName);
  EXPECT_TRUE(SetSettings().isNull());
  TFLKDConfigRecord settings;
  settings_.ReadSettings(settings);
  EXPECT_EQ(settings.FLKD_Port, 9000);
}

TEST_F(Logons, ManagementServiceDecidesAndNamesTheAdministrator) {
  test::ManagementStandIn service({{"alice", "a-pw", true}, {"bob", "b-pw", false}});
  UseManagementService(service.port());
  EXPECT_EQ(client_->execute("getversioninfo").asRecord().get("loginmethod").asInteger(), ELM_FLKM);

  EXPECT_FALSE(LogOnAs("alice", "wrong").asBoolean());
  EXPECT_FALSE(LoggedOn());

  ASSERT_TRUE(LogOnAs("bob", "b-pw").asBoolean());
  EXPECT_TRUE(LoggedOn());
  EXPECT_EQ(module_->FindSession(client_->sessionId())->asText("user"), "bob");
  EXPECT_EQ(SetSettings().asException(), kNotAuthorized);
  ASSERT_TRUE(service.lastRequest());
  EXPECT_EQ(service.lastRequest()->password, "b-pw");

  ASSERT_TRUE(LogOnAs("alice", "a-pw").asBoolean());
  // The probe of the new settings reaches the same stand-in.
  const RpcValue changed = client_->execute(
      "setsettings", Params({{"FLKMaddress", RpcValue::WideString("127.0.0.1")},
                             {"FLKMport", RpcValue::Integer(service.port())}}));
  EXPECT_TRUE(changed.isNull()) << changed.asException();
  EXPECT_EQ(service.lastRequest()->username, "pinguser");
}

// The management service's channel is keyed by the settings' FLKM_SecureKey
// (a built-in key when there is none), read at every logon.
TEST_F(Logons, ManagementKeyComesFromTheSettings) {
  const std::string ownKey = "Zy0Zy0Zy0Zy0Zy0Zy0Zy0Zy0Zy0Zy0AB";
  test::ManagementStandIn builtInKey({{"alice", "a-pw", true}});
  UseManagementService(builtInKey.port());
  ASSERT_TRUE(LogOnAs("alice", "a-pw").asBoolean());

  UseManagementService(builtInKey.port(), "FLKM_SecureKey=" + ownKey + "\n");
  EXPECT_EQ(LogOnAs("alice", "a-pw").asException(), "Error connecting to FLKM! (Exception)");
  EXPECT_EQ(builtInKey.callCount(), 1);

  test::ManagementStandIn keyed({{"carol", "c-pw", true}}, ownKey);
  UseManagementService(keyed.port(), "FLKM_SecureKey=" + ownKey + "\n");
  ASSERT_TRUE(LogOnAs("carol", "c-pw").asBoolean());
  EXPECT_EQ(module_->FindSession(client_->sessionId())->asText("user"), "carol");
}

// A logon that fails with an error reports it and leaves the session as it
// was: logged on stays logged on.
TEST_F(Logons, ManagementFailuresAreReportedAndChangeNothing) {
  ASSERT_TRUE(LogOnAs("x", "").asBoolean());
  auto service = std::make_unique<test::ManagementStandIn>(std::vector<test::ManagementUser>{});
  UseManagementService(service->port());
  const std::pair<test::ManagementStandIn::Answer, std::string> failures[] = {
      {test::ManagementStandIn::Answer::ErrorValue, "Account locked (Exception)"},
      {test::ManagementStandIn::Answer::RecordValue,
       "Expecting WideString. Unknown result type: Record (Exception)"},
  };
  for (const auto& [answer, text] : failures) {
    service->setAnswer(answer, "Account locked");
    EXPECT_EQ(LogOnAs("bob", "pw").asException(), text);
    EXPECT_TRUE(LoggedOn());
  }
  // Nothing listens on the service's port any more.
  service.reset();
  EXPECT_EQ(LogOnAs("bob", "pw").asException(), "Error connecting to FLKM! (Exception)");
  EXPECT_TRUE(LoggedOn());
}

// The logon state lives in the session: once the session has expired, the
// client is logged off.
TEST(LogonSession, ExpiryLogsTheClientOff) {
  RpcFunctionGroup group;
  net::LogonThrottle throttle;
  group.setBeforeExecute([&throttle](RpcCallContext& aCall) { FuncGroupBeforeExecute(aCall, throttle); });
  test::TempDir dir;
  SettingsStore store(dir.path().string() + "/");
  group.registerFunction("logon", [&store](RpcCallContext& aCall) { Logon(aCall, store); });
  group.registerFunction("ping", [](RpcCallContext& aCall) { aCall.result.setBoolean(true); });
  RpcServerSettings settings;
  settings.bindAddress = "127.0.0.1";
  settings.encrypt = false;
  settings.sessionLifetime = 300ms;
  RpcServer server(settings, group);
  server.listen();
  RpcClientSettings clientSettings;
  clientSettings.host = "127.0.0.1";
  clientSettings.port = server.port();
  clientSettings.encrypt = false;
  RpcClient client(clientSettings);

  ASSERT_TRUE(client.call("logon", LogonParams("x", "")).asBoolean());
  EXPECT_TRUE(client.call("ping").asBoolean());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(client.execute("ping").asException(), kInvalidCredentials);
}

// Failed logons slow down the next logon of their address: the answers
// stay what they are, only later. A success ends the wait.
TEST_F(Logons, FailuresDelayTheNextLogonOfTheirAddress) {
  SetLocalPassword("pw");
  const auto timed = [&](const std::string& aPassword) {
    const auto start = std::chrono::steady_clock::now();
    const RpcValue result = LogOnAs("x", aPassword);
    EXPECT_TRUE(result.isType(RpcValue::Kind::Boolean)) << result.asException();
    return std::make_pair(result.asBoolean(), std::chrono::steady_clock::now() - start);
  };
  EXPECT_FALSE(timed("wrong").first);
  const auto second = timed("wrong");
  EXPECT_FALSE(second.first);
  EXPECT_GE(second.second, 90ms);
  const auto third = timed("pw");
  EXPECT_TRUE(third.first);
  EXPECT_GE(third.second, 190ms);
  EXPECT_TRUE(LoggedOn());
  // The success ended the wait: the next failure waits from the start again.
  EXPECT_FALSE(timed("wrong").first);
  EXPECT_FALSE(LoggedOn());
  const auto afterReset = timed("pw");
  EXPECT_TRUE(afterReset.first);
  EXPECT_GE(afterReset.second, 90ms);
}

// Many connections of one address guessing at once: their waits hold no
// worker (the module has 8), so a logged-on client of the same machine and
// a logon from another address are served on; and the guesses are checked
// one at a time, so they gain nothing by coming in parallel.
TEST_F(Logons, ParallelGuessesBlockNoOneElseAndGainNothing) {
  SetLocalPassword("pw");
  test::LogCapture log(LogLevel::Info);
  auto member = NewClient();
  LogOn(*member, "pw");

  std::atomic<bool> stop{false};
  std::vector<std::future<int>> guessers;
  for (int i = 0; i < 24; ++i) {
    guessers.push_back(std::async(std::launch::async, [&] {
      int answers = 0;
      auto guesser = NewClient();
      try {
        for (int round = 0; round < 1000 && !stop.load(); ++round) {
          EXPECT_FALSE(guesser->call("logon", LogonParams("x", "guess")).asBoolean());
          ++answers;
        }
      } catch (const ERpcTransportError&) {
        // The module stopped while this logon waited.
      }
      return answers;
    }));
  }
  std::this_thread::sleep_for(1500ms);  // the guesses wait by now

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(member->call("direxists", Params({{"path", RpcValue::WideString("/")}})).asBoolean());
  }
  auto elsewhere = NewClient("127.0.0.2");
  LogOn(*elsewhere, "pw");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // From the first failure on the waits double: 100 ms, 200 ms, ... so in
  // the time so far only a handful of guesses were checked.
  const std::size_t checked = log.Matching("Failed logon from 127.0.0.1 port ").size();
  EXPECT_GE(checked, 1u);
  EXPECT_LE(checked, 8u) << log.Text();

  stop = true;
  const auto stopping = std::chrono::steady_clock::now();
  module_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "waiting logons held up the stop";
  for (auto& guesser : guessers) {
    ASSERT_EQ(guesser.wait_for(10s), std::future_status::ready);
    guesser.get();
  }
}

// With neither a password nor a management service every loopback address
// is this machine: the first setup works from any of them.
TEST_F(Logons, FirstRunAcceptsEveryLoopbackAddress) {
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
    auto client = NewClient(address);
    EXPECT_TRUE(client->call("logon", LogonParams("admin", "")).asBoolean()) << address;
  }
}

TEST_F(Logons, LogonsLogoffsAndSettingsChangesAreLogged) {
  test::LogCapture log;
  SetLocalPassword("pw");
  ASSERT_FALSE(LogOnAs("mallory\nFailed logon from 192.0.2.66", "nope").asBoolean());
  const auto failed = log.Matching("Failed logon from ");
  ASSERT_EQ(failed.size(), 1u) << log.Text();
  EXPECT_EQ(failed[0].level, LogLevel::Warning);
  // The address comes first; the user's text is quoted and cannot pass for
  // a line of its own.
  EXPECT_TRUE(failed[0].text.starts_with("Failed logon from 127.0.0.1 port ")) << failed[0].text;
  EXPECT_TRUE(failed[0].text.ends_with(
      ": user \"mallory\\x0AFailed logon from 192.0.2.66\", local password"))
      << failed[0].text;

  ASSERT_TRUE(LogOnAs("alice", "pw").asBoolean());
  const auto logon = log.Matching("Logon from 127.0.0.1 port ");
  ASSERT_EQ(logon.size(), 1u) << log.Text();
  EXPECT_EQ(logon[0].level, LogLevel::Info);
  EXPECT_TRUE(logon[0].text.ends_with(": user \"alice\", local password")) << logon[0].text;

  const RpcValue changed = client_->execute(
      "setsettings", Params({{"FLKDport", RpcValue::Integer(9000)}, {"password", RpcValue::WideString("n3w")}}));
  ASSERT_TRUE(changed.isNull()) << changed.asException();
  const auto settings = log.Matching("Settings set by user \"$FLKLocalUser$\" from 127.0.0.1 port ");
  ASSERT_EQ(settings.size(), 1u) << log.Text();
  EXPECT_TRUE(settings[0].text.ends_with("; changed: FLKD_Port, LocalHash")) << settings[0].text;

  ASSERT_TRUE(LogOnAs("alice", "n3w", "LOGOUT").asBoolean());
  const auto logoff = log.Matching("Logoff from 127.0.0.1 port ");
  ASSERT_EQ(logoff.size(), 1u) << log.Text();
  EXPECT_TRUE(logoff[0].text.ends_with(": user \"$FLKLocalUser$\"")) << logoff[0].text;

  // No secret in any line: neither a password nor its digest.
  for (const std::string& secret : {std::string("\"pw\""), std::string("n3w"), HashLocalPassword("pw"),
                                    HashLocalPassword("n3w")}) {
    EXPECT_EQ(log.Matching(secret).size(), 0u) << secret << "\n" << log.Text();
  }
}

TEST_F(Logons, ManagementLogonsAreLoggedWithTheirMethod) {
  test::LogCapture log;
  test::ManagementStandIn service({{"alice", "a-pw", true}});
  UseManagementService(service.port());
  EXPECT_FALSE(LogOnAs("alice", "wrong").asBoolean());
  ASSERT_TRUE(LogOnAs("alice", "a-pw").asBoolean());
  EXPECT_EQ(log.Matching(": user \"alice\", management service").size(), 2u) << log.Text();
  EXPECT_EQ(log.Matching("Failed logon from 127.0.0.1 port ").size(), 1u) << log.Text();
}

}  // namespace
}  // namespace flk
