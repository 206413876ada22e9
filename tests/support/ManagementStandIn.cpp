/*
 * Serves the management protocol on loopback with an RpcServer: the registered "Verify" function
 * answers from the users table or a chosen faulty answer, and a data provider placed ahead of it
 * fails every request while the answer is HttpFailure. The answer, the counters and the last
 * request share one mutex and are updated by Verify and by the server's connect event. A condition
 * variable lets calls hold until enough of them run at once, and the destructor releases held
 * calls before it stops the server.
 */
#include "support/ManagementStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/Exception.h"
#include "rpc/RpcValue.h"

namespace flk::test {

namespace {

// Upper bound on how long a held call waits, so a test that never reaches its count still
// finishes.
constexpr std::chrono::seconds kHoldLimit{10};

std::string VerifyJson(bool aSuccess, bool aIsAdmin) {
  const auto text = [](bool value) { return value ? "true" : "false"; };
  // Example: (true, false) gives {"Item":{"Success":true,"isAdmin":false}}.
  return std::string("{\"Item\":{\"Success\":") + text(aSuccess) + ",\"isAdmin\":" + text(aIsAdmin) + "}}";
}

}  // namespace

// Takes every request on the module path while the answer is HttpFailure
// and fails it, so the client gets a status 500 instead of a call result.
class ManagementStandIn::FailureProvider final : public RpcDataProvider {
 public:
  explicit FailureProvider(const ManagementStandIn& aOwner) : owner_(aOwner) {}

  bool checkRequest(const HttpRequest&) override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.answer_ == Answer::HttpFailure;
  }
  void dataReceived(RpcRequestContext&) override { throw Exception("management stand-in failure"); }

 private:
  const ManagementStandIn& owner_;
};

ManagementStandIn::ManagementStandIn(std::vector<ManagementUser> aUsers, std::string aSecureKey)
    : users_(std::move(aUsers)), failure_(std::make_unique<FailureProvider>(*this)) {
  functions_.registerFunction("Verify", [this](RpcCallContext& aCall) { Verify(aCall); });
  RpcServerSettings settings;
  settings.bindAddress = "127.0.0.1";
  // Port 0 lets the system pick a free port, which port() reads back from the server.
  settings.port = 0;
  settings.secureKey = std::move(aSecureKey);
  settings.modulePath = "/rtc";
  settings.threads = 8;
  RpcServerEvents events;
  events.clientConnect = [this](const std::string&) {
    std::lock_guard lock(mutex_);
    ++connections_;
  };
  server_ = std::make_unique<RpcServer>(settings, functions_, std::vector<RpcDataProvider*>{failure_.get()},
                                        std::move(events));
  server_->listen();
}

ManagementStandIn::~ManagementStandIn() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock and broadcast so that calls blocked in WaitForPeers return at once; the
    // server is then destroyed first, while the provider and the function group it uses still
    // exist.
    closing_ = true;
  }
  changed_.notify_all();
  server_.reset();
}

std::uint16_t ManagementStandIn::port() const { return server_->port(); }

void ManagementStandIn::setAnswer(Answer aAnswer, std::string aText) {
  std::lock_guard lock(mutex_);
  answer_ = aAnswer;
  text_ = std::move(aText);
}

void ManagementStandIn::holdCallsUntil(int aCount) {
  std::lock_guard lock(mutex_);
  holdUntil_ = aCount;
}

std::optional<VerifyRequest> ManagementStandIn::lastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

int ManagementStandIn::callCount() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ManagementStandIn::maxCallsAtOnce() const {
  std::lock_guard lock(mutex_);
  return maxInProgress_;
}

int ManagementStandIn::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t ManagementStandIn::openConnectionCount() const { return server_->connectionCount(); }

void ManagementStandIn::WaitForPeers(std::unique_lock<std::mutex>& aLock) {
  // wait_for releases the lock while blocked and returns when the predicate holds or after
  // kHoldLimit; with the default count of 0 it returns at once. Example: after holdCallsUntil(3)
  // the first two calls wait, the third raises maxInProgress_ to 3 and its notify wakes them;
  // because the maximum never drops, later calls do not wait.
  changed_.wait_for(aLock, kHoldLimit, [this] { return closing_ || maxInProgress_ >= holdUntil_; });
}

void ManagementStandIn::Verify(RpcCallContext& aCall) {
  VerifyRequest request{aCall.params.get("username").asWideString(),
                        aCall.params.get("password").asWideString(),
                        aCall.params.get("uniqueid").asWideString(),
                        aCall.params.get("description").asWideString()};
  std::unique_lock lock(mutex_);
  ++calls_;
  ++inProgress_;
  if (inProgress_ > maxInProgress_) maxInProgress_ = inProgress_;
  // Wakes held calls so they re-check a count that this call may have completed.
  changed_.notify_all();
  WaitForPeers(lock);
  --inProgress_;

  // The answer is read after the wait, so a setAnswer made while calls are held applies to them.
  switch (answer_) {
    case Answer::Users: {
      const auto user = std::find_if(users_.begin(), users_.end(), [&](const ManagementUser& u) {
        // A user matches only when both name and password match; an unknown user gets false for
        // both flags.
        return u.name == request.username && u.password == request.password;
      });
      const bool known = user != users_.end();
      aCall.result.setWideString(VerifyJson(known, known && user->isAdmin));
      break;
    }
    case Answer::RecordValue:
      aCall.result.newRecord().setBoolean("Success", true);
      break;
    case Answer::MalformedJson:
      aCall.result.setWideString("{\"Item\":{\"Success\":tru");
      break;
    case Answer::NoItem:
      aCall.result.setWideString("{\"Result\":\"ok\"}");
      break;
    case Answer::ErrorValue:
      aCall.result.setException(text_);
      break;
    case Answer::Text:
      aCall.result.setWideString(text_);
      break;
    case Answer::HttpFailure:  // answered by FailureProvider before any call runs
      break;
  }
  // Recorded after the result is set and still under the lock, so lastRequest reflects the last
  // call to finish.
  lastRequest_ = std::move(request);
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 picks a free port and getsockname reads it back; nothing ever accepts on this
  // socket, so connections only complete in the backlog of 16.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace flk::test
