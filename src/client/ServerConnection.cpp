/*
 * Builds connections to the service and spreads work over several of them. The public constructor
 * opens a new RPC client, makes a fresh random channel secret and reads the version record from
 * the service. The private constructor is reached through the openers that joiner returns: it
 * reuses a session id, version record and secret copied from an existing connection, so a joined
 * connection skips the version call and shares the secret. RunOnConnections uses such an opener to
 * fill its spare list lazily, one connection per helper thread.
 */
#include "client/ServerConnection.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "client/LocalFiles.h"

namespace flk::client {

RpcClientSettings ServerConnection::ClientSettings(const ConnectionSettings& aSettings) {
  RpcClientSettings settings;
  settings.host = aSettings.host;
  settings.port = aSettings.port;
  settings.secureKey = aSettings.secureKey;
  settings.requestTimeout = aSettings.requestTimeout;
  return settings;
}

// ClientSettings reads settings_, which is declared before rpc_ and so is already moved in when
// rpc_ is built.
ServerConnection::ServerConnection(ConnectionSettings aSettings)
    : settings_(std::move(aSettings)),
      rpc_(std::make_unique<RpcClient>(ClientSettings(settings_))),
      channelSecret_(RandomHex()) {
  versionInfo_.PopulateFieldsFromRTC(call("getversioninfo"));
}

ServerConnection::ServerConnection(ConnectionSettings aSettings, const std::string& aSessionId,
                                   const TFLKDVersionInfo& aVersionInfo, std::string aChannelSecret)
    : settings_(std::move(aSettings)),
      rpc_(std::make_unique<RpcClient>(ClientSettings(settings_))),
      versionInfo_(aVersionInfo),
      channelSecret_(std::move(aChannelSecret)) {
  // The copied session id is set before connecting, and no "getversioninfo" call is made because
  // the copied record is used instead.
  rpc_->setSessionId(aSessionId);
  rpc_->connect();
}

ServerConnection::~ServerConnection() = default;

bool ServerConnection::logOn(const std::string& aPassword) {
  return call("logon", RecordOf({{"username", RpcValue::WideString(settings_.user)},
                                 {"password", RpcValue::WideString(aPassword)},
                                 {"action", RpcValue::WideString("LOGIN")}}))
      .asBoolean();
}

std::function<std::unique_ptr<ServerConnection>()> ServerConnection::joiner() const {
  return joiner(settings_.requestTimeout);
}

std::function<std::unique_ptr<ServerConnection>()> ServerConnection::joiner(
    std::chrono::milliseconds aRequestTimeout) const {
  ConnectionSettings joined = settings_;
  joined.requestTimeout = aRequestTimeout;
  return [settings = std::move(joined), session = rpc_->sessionId(), info = versionInfo_, secret = channelSecret_] {
    return std::unique_ptr<ServerConnection>(new ServerConnection(settings, session, info, secret));
  };
}

void RunOnConnections(ServerConnection& aMain, int aWorkers, JoinedConnections& aSpare,
                      const std::function<void(ServerConnection&, const std::atomic<bool>&)>& aWork) {
  // For example, aWorkers 4 gives 3 helper threads, while 1, 0 or a negative count gives none and
  // runs the work only on aMain. aSpare grows here but never shrinks.
  const std::size_t helpers = static_cast<std::size_t>(std::max(aWorkers, 1) - 1);
  if (aSpare.size() < helpers) aSpare.resize(helpers);
  const auto join = aMain.joiner();
  std::mutex failureLock;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  // Every exception is caught, so no thread ends by throwing. failed is set before the lock is
  // taken, so other runs can see it early. Only the first stored exception is kept.
  auto run = [&](std::function<ServerConnection&()> aConnection) {
    try {
      aWork(aConnection(), failed);
    } catch (...) {
      failed = true;
      std::lock_guard guard(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    // Each helper opens its own spare connection inside run, so a failing join is recorded like a
    // failure of the work. Each index belongs to one thread, and aSpare was resized before any
    // thread started, so the vector does not reallocate while they run.
    threads.emplace_back(run, [&, i]() -> ServerConnection& {
      if (!aSpare[i]) aSpare[i] = join();
      return *aSpare[i];
    });
  }
  run([&]() -> ServerConnection& { return aMain; });
  for (std::thread& thread : threads) thread.join();
  // This is reached only after every helper has been joined, so no thread still uses aSpare or the
  // locals captured by reference.
  if (failure) std::rethrow_exception(failure);
}

RpcValue ServerConnection::call(std::string_view aFunction, const RpcValue& aParams) {
  try {
    return rpc_->call(aFunction, aParams);
  } catch (const ERpcCallError& error) {
    throw ERemoteError(error.what());
  }
}

std::string ServerConnection::where() const {
  // An IPv6 address in brackets, so that the port stands apart.
  const bool v6 = settings_.host.find(':') != std::string::npos;
  return (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" + std::to_string(settings_.port);
}

}  // namespace flk::client
