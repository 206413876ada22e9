#pragma once
// A stand-in for the management service, for tests of everything that logs
// on through it.
//
// ManagementStandIn listens on a free port of 127.0.0.1 and speaks the
// service's protocol: TLS keyed by the management key, module path "/rtc",
// one remote function "Verify" with the parameters "username", "password",
// "uniqueid" and "description". By default it answers from a table of users:
//   {"Item":{"Success":true,"isAdmin":<the user's flag>}} for a known name
//   with its password, {"Item":{"Success":false,"isAdmin":false}} otherwise.
// setAnswer switches to the faulty answers a client must cope with.
//
// Typical use, with the settings pointing at a temporary folder:
//   test::ManagementStandIn service({{"alice", "secret", true}});
//   ... FLKM_Hostname = "127.0.0.1", FLKM_Port = service.port() ...
//   EXPECT_EQ(service.lastRequest()->username, "alice");
//
// All members may be called from any thread while calls are served.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/RpcFunctionGroup.h"
#include "rpc/RpcServer.h"

namespace flk::test {

struct ManagementUser {
  std::string name;
  std::string password;
  bool isAdmin = false;
};

// The parameters of one "Verify" call as the stand-in received them.
struct VerifyRequest {
  std::string username;
  std::string password;
  std::string uniqueid;
  std::string description;
};

class ManagementStandIn {
 public:
  // What "Verify" answers.
  enum class Answer {
    Users,          // JSON from the users table (see above)
    RecordValue,    // a Record value {"Success": true} instead of text
    MalformedJson,  // wide text that is not JSON
    NoItem,         // wide text {"Result":"ok"}: JSON without "Item"
    ErrorValue,     // an error value holding the text given to setAnswer
    Text,           // wide text: the text given to setAnswer
    HttpFailure,    // no call result at all: HTTP status 500, a transport failure
  };

  // The management key a settings file without FLKM_SecureKey gives.
  static constexpr std::string_view kDefaultKey = "oe9e0sfrJNa1uwlqtgfQzuChHz5afAO9";

  // Starts listening. Throws when no port can be bound.
  explicit ManagementStandIn(std::vector<ManagementUser> aUsers,
                             std::string aSecureKey = std::string(kDefaultKey));
  // Releases held calls and stops.
  ~ManagementStandIn();
  ManagementStandIn(const ManagementStandIn&) = delete;
  ManagementStandIn& operator=(const ManagementStandIn&) = delete;

  std::uint16_t port() const;

  // Answers from now on; `aText` is the text of ErrorValue and Text.
  void setAnswer(Answer aAnswer, std::string aText = {});
  // Later "Verify" calls wait, before they answer, until `aCount` calls have
  // been in progress at once (each waits at most 10 seconds), so that a test
  // can show that calls really run at the same time.
  void holdCallsUntil(int aCount);

  // The last "Verify" call served; nullopt before the first.
  std::optional<VerifyRequest> lastRequest() const;
  int callCount() const;
  // The most "Verify" calls that were in progress at one time.
  int maxCallsAtOnce() const;
  // TCP connections accepted so far.
  int connectionCount() const;
  // Connections open now.
  std::size_t openConnectionCount() const;

 private:
  class FailureProvider;

  void Verify(RpcCallContext& aCall);
  // Blocks until holdCallsUntil's count has been reached (bounded), or the
  // stand-in is going away.
  void WaitForPeers(std::unique_lock<std::mutex>& aLock);

  const std::vector<ManagementUser> users_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  Answer answer_ = Answer::Users;
  std::string text_;
  int holdUntil_ = 0;
  int inProgress_ = 0;
  int maxInProgress_ = 0;
  int calls_ = 0;
  int connections_ = 0;
  bool closing_ = false;
  std::optional<VerifyRequest> lastRequest_;

  RpcFunctionGroup functions_;
  std::unique_ptr<FailureProvider> failure_;
  std::unique_ptr<RpcServer> server_;
};

// A TCP port on 127.0.0.1 that takes connections (the system completes them
// in its backlog) and never sends a byte: a client's TLS handshake with it
// waits until the client gives up.
class SilentListener {
 public:
  SilentListener();  // throws when no port can be bound
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace flk::test
