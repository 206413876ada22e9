#include "server/AppServer_Module.h"

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>

#include "base/Text.h"
#include "files/AppSrvFunctions.h"
#include "net/TcpConnection.h"
#include "net/TcpServer.h"
#include "net/TlsPsk.h"
#include "server/FunctionCatalogue.h"
#include "server/HttpTransferEndpoints.h"
#include "server/LogonControl.h"

namespace flk {

namespace {

constexpr char kModulePath[] = "/TEST";
// The safe-files journal, in the settings folder beside flkd.cfg.
constexpr char kSafeFilesJournalName[] = "flkd.safefiles";
// The journal of the partial files of resumable copies, beside it.
constexpr char kPartialFilesJournalName[] = "flkd.partials";
// Time-outs of the HTTP server when the settings switch them on
// (RTCTimeouts: the keep-alive wait; SocketTimeouts: the others).
constexpr std::chrono::seconds kIdleTimeout{300};
constexpr std::chrono::seconds kHandshakeTimeout{10};  // TLS handshake and the first request header
constexpr std::chrono::seconds kStallTimeout{120};     // no byte moving inside a request
constexpr std::size_t kMiB = 1024 * 1024;

std::uint16_t CheckedServicePort(std::int32_t aPort) {
  if (aPort < 1 || aPort > 65535) throw Exception("Invalid service port " + std::to_string(aPort));
  return static_cast<std::uint16_t>(aPort);
}

// A count setting, or `aDefault` when it is not positive.
std::size_t PositiveOr(std::int32_t aValue, std::size_t aDefault) {
  return aValue > 0 ? static_cast<std::size_t>(aValue) : aDefault;
}

// Blocking and MultiThreaded have no counterpart: requests always run on the
// server's worker pool, whose size is Threads.
RpcServerSettings ServerSettingsFrom(const TConfigRTCSettings& aSettings, std::uint16_t aPort,
                                     MemoryBudget& aBudget) {
  RpcServerSettings settings;
  settings.port = aPort;
  settings.encrypt = aSettings.Encrypt;
  settings.secureKey = aSettings.Encrypt ? aSettings.SecureKey : std::string();
  settings.compress = aSettings.Compress;
  settings.modulePath = kModulePath;
  settings.threads = PositiveOr(aSettings.Threads, 1);
  settings.idleTimeout = aSettings.RTCTimeouts ? kIdleTimeout : std::chrono::seconds(0);
  settings.handshakeTimeout = aSettings.SocketTimeouts ? kHandshakeTimeout : std::chrono::seconds(0);
  settings.stallTimeout = aSettings.SocketTimeouts ? kStallTimeout : std::chrono::seconds(0);
  settings.maxConnections = PositiveOr(aSettings.MaxConnections, kMaxHttpConnections);
  settings.memoryBudget = &aBudget;
  settings.logon = RpcLogonRule{IsLoggedOn, kNotLoggedOnMessage};
  return settings;
}

// The transfer channel speaks TLS with the same key as the HTTP port, or
// plain TCP when encryption is off. Null for plain TCP.
std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> TransferChannelTls(const TConfigRTCSettings& aSettings) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(nullptr, SSL_CTX_free);
  if (!aSettings.Encrypt) return context;
  context.reset(SSL_CTX_new(TLS_server_method()));
  if (!context) throw Exception("Cannot create the TLS context of the transfer channel");
  net::ConfigureTlsPsk(context.get(), net::TlsRole::Server, aSettings.SecureKey);
  return context;
}

}  // namespace

std::uint16_t TransferPortFor(std::uint16_t aPort) {
  return aPort == 65535 ? static_cast<std::uint16_t>(65534) : static_cast<std::uint16_t>(aPort + 1);
}

TAppSrv_Module::TAppSrv_Module(const TConfigRTCSettings& aSettings, IAppSrvCallbacks* aCallbacks,
                               SettingsStore& aStore, FileSystem& aFileSystem,
                               const TStartOptions& aStartOptions)
    : FCallbacks(aCallbacks),
      FStore(aStore),
      FServerPort(CheckedServicePort(aSettings.Port)),
      FTransferPort(TransferPortFor(FServerPort)),
      FPartialFileAge(std::chrono::days(aStartOptions.PartialFileDays)),
      FReadOnly(aStartOptions.ReadOnly),
      FMemoryBudget(PositiveOr(aSettings.MaxBufferedMiB, 1) * kMiB),
      FHasher(std::make_shared<TAsyncHasher>(
          [&aFileSystem](const std::string& aFilename, EHashMethod aMethod, std::stop_token aStop) {
            return HashWholeFile(aFileSystem, aFilename, aMethod, std::move(aStop));
          })),
      FSafeFiles(std::make_shared<TSafeFilesList>(aFileSystem, aStore.SettingsFolder() + kSafeFilesJournalName)),
      FPartials(std::make_shared<TPartialFiles>(aFileSystem, aStore.SettingsFolder() + kPartialFilesJournalName)),
      FSignatures(std::make_shared<TSignatureJobs>(
          [&aFileSystem](const std::string& aPath, std::uint32_t aBlockLength, std::atomic<std::int64_t>& aDone,
                         std::stop_token aStop) {
            return MakeFileSignature(aFileSystem, aPath, aBlockLength, aDone, std::move(aStop));
          })),
      FService(std::make_shared<FileService>(FileServiceEnvironment{aFileSystem, aStore, FSafeFiles, FHasher,
                                                                    FPartials, FSignatures, &FMemoryBudget,
                                                                    aStartOptions.ReadOnly})),
      FFunctions(std::make_shared<TAppSrvFunctions>(FService)) {
  // After the safe-files list deleted what an earlier run left.
  SweepPartialFiles(true);
  RegisterFunctions();

  const auto tls = TransferChannelTls(aSettings);
  net::TcpServerOptions channelOptions;
  channelOptions.maxConnections = PositiveOr(aSettings.MaxChannelConnections, net::kMaxTcpConnections);
  FileTCPServer = std::make_unique<net::TcpServer>(
      [this](net::TcpConnection& aConnection) { FileTCPServerExecute(aConnection); }, tls.get(),
      channelOptions);

  FileDataProvider = std::make_unique<TFileDataProvider>(*FService, FTransferLog);
  RpcServerEvents events;
  ApplyServerEvents(events);
  DataServer = std::make_unique<RpcServer>(ServerSettingsFrom(aSettings, FServerPort, FMemoryBudget), FuncGroup,
                                           std::vector<RpcDataProvider*>{FileDataProvider.get()},
                                           std::move(events));
}

TAppSrv_Module::~TAppSrv_Module() { DataModuleDestroy(); }

void TAppSrv_Module::DataModuleDestroy() {
  FCallbacks = nullptr;
  Stop();
  // The uploads that never finished will not come back: their temporary
  // files go, and later uploads no longer list theirs.
  FSafeFiles->DeleteSafeFiles(true);
}

void TAppSrv_Module::ApplyServerEvents(RpcServerEvents& aEvents) {
  aEvents.listenStart = [this] {
    if (IAppSrvCallbacks* callbacks = FCallbacks.load()) callbacks->ListenStart();
  };
  aEvents.listenStop = [this] {
    if (IAppSrvCallbacks* callbacks = FCallbacks.load()) callbacks->ListenStop();
  };
  aEvents.listenError = [this](const std::string& aError) {
    if (IAppSrvCallbacks* callbacks = FCallbacks.load()) callbacks->ListenError(aError);
  };
  aEvents.clientConnect = [this](const std::string& aPeer) {
    if (IAppSrvCallbacks* callbacks = FCallbacks.load()) callbacks->ClientConnect(aPeer);
  };
  aEvents.clientDisconnect = [this](const std::string& aPeer) {
    if (IAppSrvCallbacks* callbacks = FCallbacks.load()) callbacks->ClientDisconnect(aPeer);
  };
  aEvents.sessionOpen = [this](const std::shared_ptr<RpcSession>& aSession) {
    DataServerSessionOpen(aSession);
  };
  aEvents.sessionClose = [this](const std::shared_ptr<RpcSession>& aSession) {
    DataServerSessionClose(aSession);
  };
}

void TAppSrv_Module::RegisterFunctions() {
  FuncGroup.setBeforeExecute([this](RpcCallContext& aCall) { FuncGroupBeforeExecute(aCall, FLogonThrottle); });
  FuncGroup.setAfterExecute([this](RpcCallContext& aCall) { FuncGroupAfterExecute(aCall, FLogonThrottle); });
  const TCatalogueServices services{*FFunctions, FStore, FTransferLog, FTransferPort};
  for (const TCatalogueEntry& entry : FunctionCatalogue()) {
    FuncGroup.registerFunction(std::string(entry.Name), [services, adapter = entry.Adapter](RpcCallContext& aCall) {
      adapter(services, aCall);
    });
  }
}

void TAppSrv_Module::Start() {
  if (!DataServer->isListening()) DataServer->listen();
  const TFLKDVersionInfo version = FService->GetVersionInfo(FTransferPort);
  if (version.SupportsTCPTransfers() && !FileTCPServer->IsListening()) {
    FileTCPServer->Start(FTransferPort);
  }
}

void TAppSrv_Module::Stop() {
  // Long digests and part reads end between blocks first, so that the
  // servers' waits for their running requests are short.
  FService->Stop();
  DataServer->stop();
  try {
    FileTCPServer->Stop();
  } catch (...) {
    // Switching the channel off never keeps the stop from completing.
  }
}

bool TAppSrv_Module::Listening() const { return DataServer->isListening(); }

void TAppSrv_Module::SweepPartialFiles() { SweepPartialFiles(false); }

void TAppSrv_Module::SweepPartialFiles(bool aAtStart) {
  if (FReadOnly) return;
  FPartials->Sweep(std::chrono::system_clock::now(), FPartialFileAge, aAtStart);
}

std::string TAppSrv_Module::MakeFilename(std::string_view aFilename) {
  return DecodeRemoteFileName(aFilename);
}

void TAppSrv_Module::DataServerSessionOpen(const std::shared_ptr<RpcSession>& aSession) {
  std::lock_guard lock(FSessionsLock);
  FSessions.try_emplace(AsciiUpperCase(aSession->id()), aSession);
}

void TAppSrv_Module::DataServerSessionClose(const std::shared_ptr<RpcSession>& aSession) {
  std::lock_guard lock(FSessionsLock);
  FSessions.erase(AsciiUpperCase(aSession->id()));
}

RpcSessionUse TAppSrv_Module::FindSession(std::string_view aID) {
  {
    std::lock_guard lock(FSessionsLock);
    if (FSessions.find(AsciiUpperCase(aID)) == FSessions.end()) return {};
  }
  // The transport's table hands the session out in use, so it cannot expire
  // while the transfer channel works with it.
  return DataServer->sessions().find(aID);
}

}  // namespace flk
