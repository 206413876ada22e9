// Logon and access control through the server module over TLS on loopback,
// with the local password and with the management service's stand-in.

#include <gtest/gtest.h>

#include <thread>

#include "config/ServiceSettings.h"
#include "rpc/RpcServer.h"
#include "server/FunctionCatalogue.h"
#include "server/LogonControl.h"
#include "server/ModuleFixture.h"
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
  group.setBeforeExecute(FuncGroupBeforeExecute);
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

}  // namespace
}  // namespace flk
