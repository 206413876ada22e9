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

void TWorkerThread::Execute() {
  try {
    StartServer();
    for (int polls = 1; !WaitForTermination(); ++polls) {
      if (polls % kPollsPerMemoryTrim == 0) ::malloc_trim(0);
    }
  } catch (const std::exception&) {
    // The servers could not start; they are stopped below and the process
    // waits for its stop signal without them.
  }
  try {
    StopServer();
  } catch (const std::exception&) {
    // Nothing to report to: the thread ends either way.
  }
}

void TWorkerThread::StartServer() {
  FServerModule.reset();
  FResponder.reset();
  const TConfigRTCSettings settings = BuildServerSettings(FStore);
  FServerModule = std::make_unique<TAppSrv_Module>(settings, this, FStore, FFileSystem, FStartOptions);
  FServerModule->Start();
  FResponder = std::make_unique<TBroadcastRcv>(settings.Port);
}

void TWorkerThread::StopServer() {
  if (FServerModule) {
    FServerModule->Stop();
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
