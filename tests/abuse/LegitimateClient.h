#pragma once
// The client an attack must not keep out: it logs on with an empty password
// (a daemon without a password takes it from loopback) and then makes a
// cheap call at a steady pace on its own connection and thread, noting how
// long each answer took and what failed.
//
// Thread safety: Figures may be called from any thread while the client
// runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/RpcClient.h"

namespace flk::test {

// Settings of a client of the daemon at 127.0.0.1:`aPort` with the default
// secure key; connecting and each request wait at most `aWait`.
RpcClientSettings LoopbackClientSettings(std::uint16_t aPort, std::chrono::milliseconds aWait);

// A new client connects, asks for the version and logs on. Empty `failure`
// when it did; `took` is the time from the start to the logon's answer.
struct LogonOutcome {
  std::chrono::milliseconds took{0};
  std::string failure;
};
LogonOutcome TimedLogon(const RpcClientSettings& aSettings);

// A client that has logged on, with its session.
std::unique_ptr<RpcClient> LoggedOnClient(const RpcClientSettings& aSettings);

struct ClientFigures {
  std::chrono::milliseconds logon{0};      // connect, version and logon at the start
  int calls = 0;                           // calls answered with a result
  int failures = 0;                        // calls that failed, error answers included
  std::string firstFailure;
  std::chrono::milliseconds worstCall{0};  // longest call, failed ones included
};

class LegitimateClient {
 public:
  // Logs on (throws what the client throws when it cannot), then calls
  // "fileexists" of `aProbeName` (a local path) every `aInterval`.
  LegitimateClient(const RpcClientSettings& aSettings, std::string aProbeName,
                   std::chrono::milliseconds aInterval = std::chrono::milliseconds(150));
  // Stops calling; waits for the call under way.
  ~LegitimateClient();
  LegitimateClient(const LegitimateClient&) = delete;
  LegitimateClient& operator=(const LegitimateClient&) = delete;

  ClientFigures Figures() const;

 private:
  void Run();

  std::unique_ptr<RpcClient> client_;
  const std::string probeName_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;      // guarded by lock_
  ClientFigures figures_;  // guarded by lock_
  std::thread thread_;
};

}  // namespace flk::test
