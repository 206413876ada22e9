// The management-service client against the stand-in service over real TLS
// on loopback.

#include "management/FLKMClientModule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "config/HostName.h"
#include "support/ManagementStandIn.h"
#include "support/Ports.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using Answer = test::ManagementStandIn::Answer;

// This one message is expected for every failure to reach the service: a refused port, a port
// outside 1 to 65535, mismatched keys, or a silent peer.
constexpr const char* kConnectError = "Error connecting to FLKM!";

// What a logon gave: the result, or the error's message and class name.
struct Outcome {
  // result is set only when LoginOnFLKM returned. error and errorClass are set only when it threw
  // an Exception.
  std::optional<TFLKMLogonResult> result;
  std::string error;
  std::string errorClass;
};

// The key the stand-in uses unless it is given another.
const std::string kStandInKey(test::ManagementStandIn::kDefaultKey);
constexpr const char* kOtherKey = "Zy0Zy0Zy0Zy0Zy0Zy0Zy0Zy0Zy0Zy0AB";

// LoginOnFLKM with the service at 127.0.0.1:aPort, keyed by `aKey`.
Outcome Login(std::int32_t aPort, const std::string& aUser, const std::string& aPassword,
              const std::string& aKey = kStandInKey) {
  Outcome outcome;
  // An Exception is turned into its message and class name so the tests can compare them. Other
  // exception types pass through and fail the test.
  try {
    outcome.result = TFLKMClientDM::LoginOnFLKM("127.0.0.1", aPort, aUser, aPassword, aKey);
  } catch (const Exception& e) {
    outcome.error = e.what();
    outcome.errorClass = e.className();
  }
  return outcome;
}

class FLKMClientTest : public ::testing::Test {
 protected:
  // Waits (bounded) until the stand-in holds no connection.
  bool AllConnectionsClosed() {
    for (int i = 0; i < 100 && service_.openConnectionCount() > 0; ++i) std::this_thread::sleep_for(100ms);
    return service_.openConnectionCount() == 0;
  }

  // There are three accounts: an admin, an ordinary user, and one whose name and password hold
  // bytes outside ASCII, to show such bytes reach the service unchanged.
  test::ManagementStandIn service_{{{"alice", "secret", true},
                                    {"bob", "hunter2", false},
                                    {"J\xC3\xBCrgen", "p\xC3\xA4ss \xE2\x82\xAC", false}}};
};

TEST_F(FLKMClientTest, LogonIsDecidedByTheService) {
  struct Case {
    const char* user;
    const char* password;
    bool success;
    bool isAdmin;
  };
  // A password in the wrong case, an empty password and an unknown user all get an answer with
  // Success false, not an error.
  const Case cases[] = {
      {"alice", "secret", true, true},
      {"bob", "hunter2", true, false},
      {"J\xC3\xBCrgen", "p\xC3\xA4ss \xE2\x82\xAC", true, false},
      {"alice", "Secret", false, false},
      {"bob", "", false, false},
      {"nobody", "secret", false, false},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Login(service_.port(), c.user, c.password);
    ASSERT_TRUE(outcome.result) << c.user << ": " << outcome.error;
    EXPECT_EQ(outcome.result->Success, c.success) << c.user << " / " << c.password;
    EXPECT_EQ(outcome.result->IsAdmin, c.isAdmin) << c.user << " / " << c.password;
    // The service must have seen the exact credentials, with this host's name as both the unique
    // id and the description.
    const std::optional<test::VerifyRequest> request = service_.lastRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->username, c.user);
    EXPECT_EQ(request->password, c.password);
    EXPECT_EQ(request->uniqueid, LocalHostName());
    EXPECT_EQ(request->description, LocalHostName());
  }
  // Every logon opened its own connection and closed it again.
  EXPECT_EQ(service_.connectionCount(), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST_F(FLKMClientTest, UnexpectedAnswers) {
  struct Case {
    Answer answer;
    const char* text;
    bool success;            // when no error is expected
    const char* errorClass;  // empty: no error expected
    const char* error;       // the exact message, or its start when it ends in "*"
  };
  // Answers with no Item, no text, a non-object, or a null Item count as a refused logon.
  // Lowercase names, surrounding spaces, and an absent or null isAdmin are accepted. A wrongly
  // typed field or broken JSON gives EFLKMAnswerError, a service error keeps its own text, and
  // HTTP 500 is a transport error.
  const Case cases[] = {
      {Answer::NoItem, "", false, "", ""},
      {Answer::Text, "", false, "", ""},
      {Answer::Text, "[{\"Item\":{\"Success\":true}}]", false, "", ""},
      {Answer::Text, "\"text\"", false, "", ""},
      {Answer::Text, "{\"Item\":null}", false, "", ""},
      {Answer::Text, "{\"item\":{\"success\":true}}", true, "", ""},  // names as record fields
      {Answer::Text, "{\"Item\":{\"Success\":true}}", true, "", ""},  // isAdmin absent: false
      {Answer::Text, " {\"Item\":{\"Success\":true,\"isAdmin\":null}} ", true, "", ""},
      {Answer::RecordValue, "", false, "Exception", "Expecting WideString. Unknown result type: Record"},
      {Answer::ErrorValue, "User store offline", false, "Exception", "User store offline"},
      {Answer::MalformedJson, "", false, "EFLKMAnswerError", "Invalid JSON in FLKM answer: *"},
      {Answer::Text, "{\"Item\":{\"Success\":true}", false, "EFLKMAnswerError", "Invalid JSON in FLKM answer: *"},
      {Answer::Text, "{\"Item\":5}", false, "EFLKMAnswerError", "Invalid FLKM answer: \"Item\" is not an object"},
      {Answer::Text, "{\"Item\":{\"Success\":\"true\"}}", false, "EFLKMAnswerError",
       "Invalid FLKM answer: \"Success\" is not a boolean"},
      {Answer::Text, "{\"Item\":{\"Success\":true,\"isAdmin\":1}}", false, "EFLKMAnswerError",
       "Invalid FLKM answer: \"isAdmin\" is not a boolean"},
      {Answer::HttpFailure, "", false, "ERpcTransportError", "The server refused the call \"Verify\" with status 500*"},
  };
  for (const Case& c : cases) {
    service_.setAnswer(c.answer, c.text);
    const Outcome outcome = Login(service_.port(), "alice", "secret");
    const std::string expected = c.error;
    EXPECT_EQ(outcome.errorClass, c.errorClass) << c.text << ": " << outcome.error;
    if (outcome.result) {
      EXPECT_EQ(outcome.result->Success, c.success) << c.text;
      // No accepted answer in the table carries a true isAdmin, so IsAdmin is false in every case
      // here.
      EXPECT_FALSE(outcome.result->IsAdmin) << c.text;
    } else if (!expected.empty() && expected.back() == '*') {
      EXPECT_EQ(outcome.error.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1))
          << c.text << ": " << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, expected) << c.text;
    }
  }
  // Even answers that raised an error must leave no connection open.
  EXPECT_TRUE(AllConnectionsClosed());
}

TEST_F(FLKMClientTest, NoConnectionIsReportedAlike) {
  // Nothing listens on the free port, and 0, -1 and 65536 are not usable TCP ports. All four must
  // give the same connect error rather than some error about the argument.
  const std::int32_t refused = test::FreeTcpPortPair();  // nothing listens there
  for (const std::int32_t port : {refused, 0, -1, 65536}) {
    const Outcome outcome = Login(port, "alice", "secret");
    EXPECT_EQ(outcome.error, kConnectError) << port;
    EXPECT_EQ(outcome.errorClass, "Exception") << port;
  }
}

TEST_F(FLKMClientTest, TheChannelIsKeyedByTheGivenKey) {
  ASSERT_TRUE(Login(service_.port(), "alice", "secret").result);

  // With the other key the channel never comes up, so the call count stays at the one call from
  // the logon above.
  EXPECT_EQ(Login(service_.port(), "alice", "secret", kOtherKey).error, kConnectError);
  EXPECT_EQ(service_.callCount(), 1);

  test::ManagementStandIn ownKey({{"carol", "pw", true}}, kOtherKey);
  const Outcome outcome = Login(ownKey.port(), "carol", "pw", kOtherKey);
  ASSERT_TRUE(outcome.result) << outcome.error;
  EXPECT_TRUE(outcome.result->Success);
  EXPECT_TRUE(outcome.result->IsAdmin);
}

TEST_F(FLKMClientTest, SilentServiceTimesOutTheConnect) {
  test::SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Login(silent.port(), "alice", "secret").error, kConnectError);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows the client waits out a connect limit rather than failing at once. The
  // upper bound catches a wait that never ends.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 60s);
}

TEST_F(FLKMClientTest, ConnectVerifyAndDisconnect) {
  TFLKMClientDM client(TFLKMClientDM::PrepareRTCSettings("127.0.0.1", service_.port()), kStandInKey);
  EXPECT_FALSE(client.isConnected());
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.isConnected());
  // The connectionCount check below confirms that this second Connect opened nothing new.
  EXPECT_TRUE(client.Connect());  // already connected: no second connection
  // Unlike LoginOnFLKM, which sends the host name, VerifyUser passes the caller's unique id and
  // description as given.
  const TFLKMLogonResult result = client.VerifyUser("bob", "hunter2", "id-1", "desk 7");
  EXPECT_TRUE(result.Success);
  EXPECT_FALSE(result.IsAdmin);
  const std::optional<test::VerifyRequest> request = service_.lastRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->uniqueid, "id-1");
  EXPECT_EQ(request->description, "desk 7");
  EXPECT_EQ(service_.connectionCount(), 1);

  client.Disconnect();
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(AllConnectionsClosed());

  TFLKMClientDM wrongKey(TFLKMClientDM::PrepareRTCSettings("127.0.0.1", service_.port()), kOtherKey);
  // A client with a mismatched key reports the failure by returning false from Connect, not by
  // throwing.
  EXPECT_FALSE(wrongKey.Connect());
  EXPECT_FALSE(wrongKey.isConnected());
}

TEST_F(FLKMClientTest, ConcurrentLogonsUseTheirOwnConnections) {
  service_.holdCallsUntil(2);
  Outcome admin;
  Outcome user;
  // Each thread writes only its own Outcome, and the joins order those writes before the reads
  // below.
  std::thread first([&] { admin = Login(service_.port(), "alice", "secret"); });
  std::thread second([&] { user = Login(service_.port(), "bob", "hunter2"); });
  first.join();
  second.join();
  ASSERT_TRUE(admin.result) << admin.error;
  ASSERT_TRUE(user.result) << user.error;
  EXPECT_TRUE(admin.result->Success);
  EXPECT_TRUE(admin.result->IsAdmin);
  EXPECT_TRUE(user.result->Success);
  EXPECT_FALSE(user.result->IsAdmin);
  EXPECT_EQ(service_.maxCallsAtOnce(), 2);
  EXPECT_EQ(service_.connectionCount(), 2);
}

}  // namespace
}  // namespace flk
