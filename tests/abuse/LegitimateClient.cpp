/*
 * Builds loopback clients and logs them on with an empty password. LoggedOnClient asks for the
 * version, then logs on, and throws when the logon answers false; TimedLogon times that and turns
 * any exception into failure text. LegitimateClient logs on in its constructor before its thread
 * starts, so Run always has a client. Run calls "fileexists" once per interval and updates the
 * figures under lock_. The destructor sets stop_ and wakes the wait, so the loop ends after the
 * call under way.
 */
#include "LegitimateClient.h"

#include <algorithm>

#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"
#include "rpc/RpcValue.h"

namespace flk::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds Since(Clock::time_point aStart) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - aStart);
}

}  // namespace

RpcClientSettings LoopbackClientSettings(std::uint16_t aPort, milliseconds aWait) {
  RpcClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = aPort;
  settings.secureKey = std::string(kDefaultSecureKey);
  settings.connectTimeout = aWait;
  settings.requestTimeout = aWait;
  return settings;
}

std::unique_ptr<RpcClient> LoggedOnClient(const RpcClientSettings& aSettings) {
  auto client = std::make_unique<RpcClient>(aSettings);
  client->call("getversioninfo");
  const RpcValue loggedOn = client->call(
      "logon", RecordOf({{"password", RpcValue::WideString("")}, {"action", RpcValue::WideString("LOGIN")}}));
  // A refused logon answers false, which is turned into an exception here.
  if (!loggedOn.asBoolean()) throw ERpcCallError("the logon with an empty password was refused");
  return client;
}

LogonOutcome TimedLogon(const RpcClientSettings& aSettings) {
  const auto start = Clock::now();
  try {
    // The client is dropped at once; only the time and any failure are kept.
    LoggedOnClient(aSettings);
    return {Since(start), {}};
  } catch (const std::exception& error) {
    return {Since(start), error.what()};
  }
}

LegitimateClient::LegitimateClient(const RpcClientSettings& aSettings, std::string aProbeName,
                                   milliseconds aInterval)
    : probeName_(EncodeRemoteFileName(aProbeName)), interval_(aInterval) {
  const auto start = Clock::now();
  client_ = LoggedOnClient(aSettings);
  // Covers connecting, the version call and the logon.
  figures_.logon = Since(start);
  // Started last, once client_ and the logon figure are set.
  thread_ = std::thread([this] { Run(); });
}

LegitimateClient::~LegitimateClient() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

ClientFigures LegitimateClient::Figures() const {
  std::lock_guard<std::mutex> guard(lock_);
  return figures_;
}

void LegitimateClient::Run() {
  const RpcValue params = RecordOf({{"filename", RpcValue::WideString(probeName_)}});
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    // The lock is released during the call, so Figures does not wait on a slow answer.
    guard.unlock();
    const auto start = Clock::now();
    std::string failure;
    try {
      client_->call("fileexists", params);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const milliseconds took = Since(start);
    guard.lock();
    // Failed calls count too, so a timeout shows up as the worst call.
    figures_.worstCall = std::max(figures_.worstCall, took);
    if (failure.empty()) {
      ++figures_.calls;
    } else if (figures_.failures++ == 0) {
      figures_.firstFailure = failure;
    }
    // Sleeps for the interval, but returns as soon as stop_ is set.
    wake_.wait_for(guard, interval_, [this] { return stop_; });
  }
}

}  // namespace flk::test
