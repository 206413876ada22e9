#pragma once
// TWorkerThread: the one thread that owns the running servers.
//
// Started at construction, it reads the settings, starts the server module
// (HTTP port and TCP transfer channel) and the discovery responder, reports
// the outcome of that start to WaitUntilStarted, and keeps them running until
// Terminate is called (every 10 s it hands the memory the allocator holds
// free back to the system, and about once an hour it has the module sweep
// the expired partial files); then it stops and frees them on its own
// thread.
// A failure while starting (settings unreadable, a port taken) stops
// whatever had started, is reported, and ends the thread.
//
// Thread safety: WaitUntilStarted, Terminate and WaitFor may be called from
// any one other thread; FLock guards the start outcome and the termination
// request, FWakeUp signals a change of either.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"
#include "files/FileSystem.h"
#include "host/StartFailure.h"
#include "discovery/BroadcastRcv.h"
#include "server/AppServer_Module.h"

namespace flk {

class TWorkerThread final : public IAppSrvCallbacks {
 public:
  // The port self-test's outcome and the settings it read.
  struct TServerTest {
    bool PortFree = false;  // nothing accepted a connection on localhost:FLKD_Port
    TFLKDConfigRecord Settings;
  };

  // Starts the thread. `aStore` and `aFileSystem` must outlive the object;
  // `aStartOptions` are the options the daemon read when it started.
  TWorkerThread(SettingsStore& aStore, FileSystem& aFileSystem, TStartOptions aStartOptions);
  // Terminates the thread and waits for it.
  ~TWorkerThread() override;
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  // Waits until all three sockets are bound (nullopt) or the start failed:
  // then the failure, whose Port is the port that could not be bound (0 for
  // settings that could not be read or a port number outside 1..65535); the
  // thread has stopped what it started and ends.
  std::optional<TStartFailure> WaitUntilStarted();
  // Asks the thread to stop its servers and end; it notices within a second.
  void Terminate();
  // Waits until the thread has ended.
  void WaitFor();

  // Reads the settings and tries to connect to "localhost" at FLKD_Port.
  // Settings errors propagate.
  static TServerTest TestServer(SettingsStore& aStore);
  // The server module's settings: encryption, compression and both kinds
  // of time-outs on, blocking and multi-threaded, 64 request threads, the
  // port FLKD_Port and the key SecureKey from the settings file.
  static TConfigRTCSettings BuildServerSettings(SettingsStore& aStore);

  // The server's notifications are not used.
  void ListenStart() override {}
  void ListenStop() override {}
  void ListenError(const std::string&) override {}
  void ClientConnect(const std::string&) override {}
  void ClientDisconnect(const std::string&) override {}

 private:
  void Execute();
  // Starts the servers; the failure when one could not start.
  std::optional<TStartFailure> StartServer();
  // Stops and frees whatever runs.
  void StopServer() noexcept;
  // Waits up to one polling interval; true once termination was asked for.
  bool WaitForTermination();

  // Constant after construction.
  SettingsStore& FStore;
  FileSystem& FFileSystem;
  const TStartOptions FStartOptions;

  std::mutex FLock;
  std::condition_variable FWakeUp;
  bool FTerminated = false;  // protected by FLock
  bool FStartDone = false;   // protected by FLock: the start outcome is known
  std::optional<TStartFailure> FStartFailure;  // protected by FLock

  // Used by the worker thread only.
  std::unique_ptr<TAppSrv_Module> FServerModule;
  std::unique_ptr<TBroadcastRcv> FResponder;

  // Last member: started once everything above exists.
  std::thread FThread;
};

}  // namespace flk
