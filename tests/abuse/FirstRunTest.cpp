// A daemon with neither a password nor a management service accepts logons
// from this machine only. A client in a network of its own, joined to the
// daemon's by a veth pair, is refused like a wrong password until a
// password is set: on the daemon's command line, or by an administrator's
// "setsettings" from the machine itself.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "DaemonAttackTest.h"
#include "LegitimateClient.h"
#include "base/Exception.h"
#include "support/Process.h"
#include "support/RpcParams.h"

namespace flk::test {
namespace {

using namespace std::chrono_literals;

constexpr char kDaemonSide[] = "flkfirst0";
constexpr char kPeerSide[] = "flkfirst1";
constexpr char kDaemonAddress[] = "192.0.2.1";

// The ip program, or empty text where there is none.
std::string IpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

// A thread in a network namespace of its own, joined to the test's by a
// veth pair: 192.0.2.1/24 on the test's side, 192.0.2.2/24 on the thread's.
// Work handed to Run runs on that thread, so the sockets it opens are in
// the peer's network. The namespace, and with it the pair, goes with the
// thread.
class PeerNetwork {
 public:
  PeerNetwork() : thread_([this] { Serve(); }) {}
  ~PeerNetwork() {
    {
      std::lock_guard guard(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  PeerNetwork(const PeerNetwork&) = delete;
  PeerNetwork& operator=(const PeerNetwork&) = delete;

  // Sets the pair up; empty text on success, else why not.
  std::string Connect() {
    const std::string ip = IpProgram();
    if (ip.empty()) return "no ip program";
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return tid_ != 0 || !failure_.empty(); });
    if (!failure_.empty()) return failure_;
    const std::string tid = std::to_string(tid_);
    guard.unlock();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "add", kDaemonSide, "type", "veth", "peer", "name", kPeerSide},
          std::vector<std::string>{"link", "set", kPeerSide, "netns", tid},
          std::vector<std::string>{"addr", "add", std::string(kDaemonAddress) + "/24", "dev", kDaemonSide},
          std::vector<std::string>{"link", "set", kDaemonSide, "up"}}) {
      const ProcessResult result = RunProcess(ip, args);
      if (result.exitStatus != 0) return "ip " + args[0] + " " + args[1] + " failed: " + result.output;
    }
    std::string peerFailure;
    Run([&] {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"addr", "add", "192.0.2.2/24", "dev", kPeerSide},
            std::vector<std::string>{"link", "set", kPeerSide, "up"}}) {
        const ProcessResult result = RunProcess(ip, args);
        if (result.exitStatus != 0 && peerFailure.empty()) peerFailure = "ip in the peer's network: " + result.output;
      }
    });
    return peerFailure;
  }

  // Runs `aWork` on the peer's thread and waits for it; its error is thrown
  // here.
  void Run(std::function<void()> aWork) {
    std::unique_lock guard(lock_);
    work_ = std::move(aWork);
    error_ = nullptr;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !work_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Serve() {
    {
      std::lock_guard guard(lock_);
      if (::unshare(CLONE_NEWNET) != 0) {
        failure_ = "cannot create a network namespace: " + SystemErrorText(errno);
      } else {
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      }
    }
    changed_.notify_all();
    std::unique_lock guard(lock_);
    while (true) {
      changed_.wait(guard, [&] { return quit_ || work_; });
      if (quit_) return;
      guard.unlock();
      std::exception_ptr error;
      try {
        work_();
      } catch (...) {
        error = std::current_exception();
      }
      guard.lock();
      error_ = error;
      work_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  pid_t tid_ = 0;             // guarded by lock_
  std::string failure_;       // guarded by lock_
  std::function<void()> work_;  // guarded by lock_
  std::exception_ptr error_;  // guarded by lock_
  bool quit_ = false;         // guarded by lock_
  std::thread thread_;        // last: its thread uses the members above
};

class FirstRun : public DaemonAttackTest {
 protected:
  RpcValue LogonParams(const std::string& aPassword) {
    return Params({{"username", RpcValue::WideString("admin")},
                   {"password", RpcValue::WideString(aPassword)},
                   {"action", RpcValue::WideString("LOGIN")}});
  }
  // Whether a logon with `aPassword` succeeds from the peer's network.
  bool PeerLogsOn(PeerNetwork& aPeer, const std::string& aPassword) {
    bool success = false;
    aPeer.Run([&] {
      RpcClientSettings settings = ClientSettings(10s);
      settings.host = kDaemonAddress;
      RpcClient client(settings);
      success = client.call("logon", LogonParams(aPassword)).asBoolean();
    });
    return success;
  }
  // Sets the password by "setsettings" from this machine, logged on with
  // `aCurrent`.
  void SetPasswordLocally(const std::string& aCurrent, const std::string& aNew) {
    RpcClient client(ClientSettings(10s));
    ASSERT_TRUE(client.call("logon", LogonParams(aCurrent)).asBoolean());
    const RpcValue changed = client.execute(
        "setsettings", Params({{"FLKMaddress", RpcValue::WideString("")},
                               {"password", RpcValue::WideString(aNew)},
                               {"resetpasswordtoblank", RpcValue::Boolean(aNew.empty())},
                               {"FLKMport", RpcValue::Integer(0)},
                               {"FLKDport", RpcValue::Integer(0)},
                               {"cachesize", RpcValue::LargeInt(0)}}));
    ASSERT_TRUE(changed.isNull()) << changed.asException();
  }
};

TEST_F(FirstRun, OtherMachinesLogOnOnlyOnceAPasswordIsSet) {
  PeerNetwork peer;
  if (const std::string failure = peer.Connect(); !failure.empty()) {
    GTEST_SKIP() << "no second network joined to the daemon's: " << failure;
  }
  ASSERT_TRUE(Start());

  // Refused with the empty password and with any other, like a wrong one.
  EXPECT_FALSE(PeerLogsOn(peer, ""));
  EXPECT_FALSE(PeerLogsOn(peer, "guess"));
  // The machine itself sets the service up.
  SetPasswordLocally("", "first-pw");
  EXPECT_TRUE(PeerLogsOn(peer, "first-pw"));
  EXPECT_FALSE(PeerLogsOn(peer, ""));

  // Back to no password on the command line: the rule holds again.
  ASSERT_EQ(daemon_.Run({"-password", ""}).exitStatus, 0);
  EXPECT_FALSE(PeerLogsOn(peer, ""));
  EXPECT_FALSE(PeerLogsOn(peer, "first-pw"));
  // A password set on the command line lifts it at once.
  ASSERT_EQ(daemon_.Run({"-password", "second-pw"}).exitStatus, 0);
  EXPECT_TRUE(PeerLogsOn(peer, "second-pw"));
}

}  // namespace
}  // namespace flk::test
