#include "host/WorkerThread.h"

#include <malloc.h>

#include <chrono>
#include <exception>

#include "config/ServiceSettings.h"
#include "net/TcpProbe.h"

namespace flk {

namespace {

constexpr std::chrono::seconds kPollInterval{1};
// How long the port self-test waits for a connection to be accepted.
constexpr std::chrono::seconds kSelfTestConnectTimeout{5};
constexpr std::int32_t kServerThreads = 64;
// Polls between two returns of freed memory to the system: after a burst of
// connections or transfers the allocator keeps its freed pages otherwise.
constexpr int kPollsPerMemoryTrim = 10;
// Polls between two sweeps of the partial files: about an hour.
constexpr int kPollsPerPartialFileSweep = 3600;

}  // namespace

TWorkerThread::TWorkerThread(SettingsStore& aStore, FileSystem& aFileSystem, TStartOptions aStartOptions)
    : FStore(aStore),
      FFileSystem(aFileSystem),
      FStartOptions(std::move(aStartOptions)),
      FThread([this] { Execute(); }) {}

TWorkerThread::~TWorkerThread() {
  Terminate();
  WaitFor();
}

void TWorkerThread::Terminate() {
  {
    std::lock_guard lock(FLock);
    FTerminated = true;
  }
  FWakeUp.notify_all();
}

void TWorkerThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

bool TWorkerThread::WaitForTermination() {
  std::unique_lock lock(FLock);
  return FWakeUp.wait_for(lock, kPollInterval, [this] { return FTerminated; });
}

std::optional<TStartFailure> TWorkerThread::WaitUntilStarted() {
  std::unique_lock lock(FLock);
  FWakeUp.wait(lock, [this] { return FStartDone; });
  return FStartFailure;
}

void TWorkerThread::Execute() {
  std::optional<TStartFailure> failure;
  try {
    failure = StartServer();
  } catch (const std::exception& error) {
    failure = TStartFailure{0, error.what()};
  }
  // A failed start lets its ports go before it is reported.
  if (failure) StopServer();
  {
    std::lock_guard lock(FLock);
    FStartDone = true;
    FStartFailure = failure;
  }
  FWakeUp.notify_all();
  if (failure) return;
  for (int polls = 1; !WaitForTermination(); ++polls) {
    if (polls % kPollsPerMemoryTrim == 0) ::malloc_trim(0);
    if (polls % kPollsPerPartialFileSweep == 0) FServerModule->SweepPartialFiles();
  }
  StopServer();
}

std::optional<TStartFailure> TWorkerThread::StartServer() {
  const TConfigRTCSettings settings = BuildServerSettings(FStore);
  FServerModule = std::make_unique<TAppSrv_Module>(settings, this, FStore, FFileSystem, FStartOptions);
  try {
    FServerModule->Start();
  } catch (const std::exception& error) {
    // The HTTP port is bound first; listening, it was the channel's that failed.
    const std::uint16_t port =
        FServerModule->Listening() ? FServerModule->TransferPort() : FServerModule->ServerPort();
    return TStartFailure{port, error.what()};
  }
  try {
    FResponder = std::make_unique<TBroadcastRcv>(settings.Port);
  } catch (const std::exception& error) {
    return TStartFailure{kDiscoveryPort, error.what()};
  }
  return std::nullopt;
}

void TWorkerThread::StopServer() noexcept {
  if (FServerModule) {
    try {
      FServerModule->Stop();
    } catch (const std::exception&) {
      // Nothing to report to; freeing the module stops what is left.
    }
    FServerModule.reset();
  }
  FResponder.reset();
}

TConfigRTCSettings TWorkerThread::BuildServerSettings(SettingsStore& aStore) {
  TFLKDConfigRecord config;
  aStore.ReadSettings(config);
  TConfigRTCSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.Port = config.FLKD_Port;
  settings.Blocking = true;
  settings.MultiThreaded = true;
  settings.Threads = kServerThreads;
  settings.SecureKey = aStore.ReadSecureKeys().SecureKey;
  aStore.ReadServiceLimits(settings);
  return settings;
}

TWorkerThread::TServerTest TWorkerThread::TestServer(SettingsStore& aStore) {
  TServerTest test;
  aStore.ReadSettings(test.Settings);
  const std::int32_t port = test.Settings.FLKD_Port;
  // Nothing can accept a connection on a port outside the TCP range: the
  // test passes, and the worker fails to start the servers later.
  if (port < 1 || port > 65535) {
    test.PortFree = true;
    return test;
  }
  test.PortFree =
      !net::CanConnect("localhost", static_cast<std::uint16_t>(port), kSelfTestConnectTimeout);
  return test;
}

}  // namespace flk
