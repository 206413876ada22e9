#pragma once
// TAppSrv_Module: the file service as a network service.
//
// The module owns the HTTP server of remote calls (module path "/TEST") with
// its function group of 44 remote functions and the extensions, the TCP transfer channel on the
// transfer port, the table of open sessions that the transfer channel looks
// sessions up in, the background hasher, the safe-files list, the registry
// of partial files and the background signature jobs. It makes the file
// service on them (FileService, with TAppSrvFunctions in front of it for
// the remote functions); the raw transfers and the channel use the file
// service directly.
//
// Partial files of resumable copies (journal "flkd.partials" in the
// settings folder) are not safe files: they survive the module. Those
// unchanged for longer than the start option PartialFileDays are deleted
// when the module is made (together with the empty ones, which hold
// nothing to resume) and by SweepPartialFiles, which the host calls once
// an hour; a read-only service deletes none.
//
// Calling order: construct, Start, any number of Listening queries and
// SweepPartialFiles calls, Stop, destroy (the destructor stops too, then
// deletes the temporary files of unfinished safe uploads). Construct,
// Start, SweepPartialFiles, Stop and destroy from one thread; FindSession,
// MakeFilename and the remote functions run on the servers' threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/FixedCriticalSection.h"
#include "base/MemoryBudget.h"
#include "config/FLKDCommon.h"
#include "config/FLKDFunctions.h"
#include "config/ServiceSettings.h"
#include "files/FileService.h"
#include "net/LogonThrottle.h"
#include "rpc/RpcFunctionGroup.h"
#include "rpc/RpcServer.h"
#include "rpc/RpcSession.h"
#include "server/TransferLog.h"

namespace flk {

class TFileDataProvider;
namespace net {
class TcpConnection;
class TcpServer;
}  // namespace net

// Receiver of the HTTP server's notifications; they arrive on server threads.
class IAppSrvCallbacks {
 public:
  virtual ~IAppSrvCallbacks() = default;
  virtual void ListenStart() = 0;
  virtual void ListenStop() = 0;
  virtual void ListenError(const std::string& aError) = 0;
  virtual void ClientConnect(const std::string& aPeerAddress) = 0;
  virtual void ClientDisconnect(const std::string& aPeerAddress) = 0;
};

// The TCP transfer port that goes with HTTP port `aPort`: the next port, or
// the one below when `aPort` is 65535.
std::uint16_t TransferPortFor(std::uint16_t aPort);

class TAppSrv_Module {
 public:
  // Applies `aSettings` (see AppServer_Module.cpp for how each field maps),
  // creates the background hasher, the safe-files list (which deletes the
  // temporaries an earlier run left listed), the registry of partial files
  // (and sweeps it as at a start), the signature jobs and the file service
  // on `aFileSystem` and `aStore`, and registers the remote functions.
  // `aStartOptions` are the options read when the daemon started (ReadOnly
  // reaches the file service; PartialFileDays the sweeps). `aCallbacks` may
  // be null; it, `aStore` and `aFileSystem` must outlive the module. Throws
  // Exception "Invalid service port N" for a port outside 1..65535, and the
  // hasher's error when its thread cannot start.
  TAppSrv_Module(const TConfigRTCSettings& aSettings, IAppSrvCallbacks* aCallbacks,
                 SettingsStore& aStore, FileSystem& aFileSystem, const TStartOptions& aStartOptions = {});
  ~TAppSrv_Module();
  TAppSrv_Module(const TAppSrv_Module&) = delete;
  TAppSrv_Module& operator=(const TAppSrv_Module&) = delete;

  // Starts the HTTP server (when not listening) and, when the file service's
  // version information says it supports TCP transfers, the transfer
  // channel (when not active). Throws the listener's error when a port
  // cannot be bound; what was started stays started.
  void Start();
  // Stops the file service's long loops (running digests, signature jobs
  // and part reads end after their current block, later ones fail at once;
  // this is final), then both listeners, and closes their connections.
  void Stop();
  bool Listening() const;

  // Deletes the listed partial files unchanged for longer than
  // PartialFileDays (TPartialFiles::Sweep); nothing when read-only.
  void SweepPartialFiles();

  // The configured ports.
  std::uint16_t ServerPort() const noexcept { return FServerPort; }
  std::uint16_t TransferPort() const noexcept { return FTransferPort; }

  // A file name in the client's form as a local path.
  static std::string MakeFilename(std::string_view aFilename);

  // The open session with identifier `aID` (letter case ignored), held in
  // use (so it does not expire) until the result is released; empty when
  // there is none.
  RpcSessionUse FindSession(std::string_view aID);

 private:
  void ApplyServerEvents(RpcServerEvents& aEvents);
  void RegisterFunctions();
  void DataServerSessionOpen(const std::shared_ptr<RpcSession>& aSession);
  void DataServerSessionClose(const std::shared_ptr<RpcSession>& aSession);
  // Serves one transfer (or refuses one command) on a connection of the TCP
  // transfer channel; called again and again while the connection is open.
  void FileTCPServerExecute(net::TcpConnection& aConnection);
  void DataModuleDestroy();
  void SweepPartialFiles(bool aAtStart);

  // Cleared when the module is destroyed, while server threads may still
  // read it.
  std::atomic<IAppSrvCallbacks*> FCallbacks;
  // Constant after construction.
  SettingsStore& FStore;
  const std::uint16_t FServerPort;
  const std::uint16_t FTransferPort;
  const std::chrono::seconds FPartialFileAge;  // PartialFileDays
  const bool FReadOnly;
  // The bodies held in memory at once (MaxBufferedMiB): request bodies the
  // HTTP server reads and the answers they wait for. Outlives everything
  // below that reserves from it.
  MemoryBudget FMemoryBudget;
  const std::shared_ptr<TAsyncHasher> FHasher;
  const std::shared_ptr<TSafeFilesList> FSafeFiles;
  const std::shared_ptr<TPartialFiles> FPartials;
  const std::shared_ptr<TSignatureJobs> FSignatures;
  const std::shared_ptr<FileService> FService;
  const std::shared_ptr<IFLKDSrvFunctions> FFunctions;
  // Transfers in parts that have started, for their log lines.
  TransferLog FTransferLog;
  // Failed logons per client address, for the function group's hooks.
  net::LogonThrottle FLogonThrottle;
  RpcFunctionGroup FuncGroup;

  TFixedCriticalSection FSessionsLock;
  // Protected by FSessionsLock: the open sessions by upper-case identifier.
  // The table holds no reference; the transport owns the sessions.
  std::unordered_map<std::string, std::weak_ptr<RpcSession>> FSessions;

  // The raw HTTP transfers, asked by DataServer before the remote functions.
  std::unique_ptr<TFileDataProvider> FileDataProvider;

  // Declared last: their threads call back into the members above.
  std::unique_ptr<net::TcpServer> FileTCPServer;
  std::unique_ptr<RpcServer> DataServer;
};

}  // namespace flk
