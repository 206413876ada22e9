#pragma once
// A logged-on connection to a Ferrolink service: the remote-call client, the
// service's version information read at connect time, and the logon. Not
// thread-safe: one thread at a time. Transfers with several parts in flight
// open further connections that join the same session (`join`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"

namespace flk::client {

// The service answered a call with an error, or refused the logon. The
// message says what failed.
FLK_DECLARE_EXCEPTION(ERemoteError, Exception);
// The logon was refused (wrong password or user).
FLK_DECLARE_EXCEPTION(ELogonRefused, ERemoteError);
// The caller's cancel flag stopped a long operation ("Interrupted").
FLK_DECLARE_EXCEPTION(EInterrupted, Exception);
inline constexpr char kInterrupted[] = "Interrupted";

struct ConnectionSettings {
  std::string host = "localhost";
  std::uint16_t port = 8080;
  std::string secureKey;  // the service's secure key (TLS pre-shared key)
  std::string user;       // for logons checked by a management service
  // The longest wait for one call's answer.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(120);
};

class ServerConnection {
 public:
  // Connects and reads the version information ("getversioninfo", which
  // needs no logon). Throws ERpcTransportError when the service cannot be
  // reached or the key is wrong.
  explicit ServerConnection(ConnectionSettings aSettings);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Logs on with `aPassword` (and the settings' user). Returns false when the
  // service refused the password; throws ERemoteError when the logon failed
  // otherwise (for example the management service is unreachable).
  bool logOn(const std::string& aPassword);

  // Opens new connections in this connection's session (logged on when this
  // one is), for work on other threads. The opener holds copies of what it
  // needs, so it may run on any thread while this connection is in use.
  std::function<std::unique_ptr<ServerConnection>()> joiner() const;
  // The same with another request time-out, for calls that take long.
  std::function<std::unique_ptr<ServerConnection>()> joiner(std::chrono::milliseconds aRequestTimeout) const;

  // Calls a remote function. Throws ERemoteError with the error text when the
  // call answered with an error, ERpcTransportError when the transport failed.
  RpcValue call(std::string_view aFunction, const RpcValue& aParams = RpcValue());

  const TFLKDVersionInfo& versionInfo() const noexcept { return versionInfo_; }
  // The secret that transfers name in "downloadstart" and "uploadstart" and
  // that the service answers on its transfer channel. The service keeps one
  // per session (the last one named), so every connection of the session
  // shares it: transfers on several of them at once then agree.
  const std::string& channelSecret() const noexcept { return channelSecret_; }
  const ConnectionSettings& settings() const noexcept { return settings_; }
  // "HOST:PORT", for messages.
  std::string where() const;
  RpcClient& rpc() noexcept { return *rpc_; }

 private:
  ServerConnection(ConnectionSettings aSettings, const std::string& aSessionId, const TFLKDVersionInfo& aVersionInfo,
                   std::string aChannelSecret);
  static RpcClientSettings ClientSettings(const ConnectionSettings& aSettings);

  ConnectionSettings settings_;
  std::unique_ptr<RpcClient> rpc_;
  TFLKDVersionInfo versionInfo_;
  std::string channelSecret_;
};

// Connections that work for one ServerConnection on other threads, kept
// open between uses.
using JoinedConnections = std::vector<std::unique_ptr<ServerConnection>>;

// Runs `aWork(connection, failed)` once on `aMain` (on this thread) and once
// on each of `aWorkers - 1` further connections in its session, each on its
// own thread. The further connections come from `aSpare` or are opened by
// their thread and left in `aSpare` for the next call. `failed` turns true
// as soon as one run failed, so that the others can stop early. Waits for
// all runs and rethrows the first failure.
void RunOnConnections(ServerConnection& aMain, int aWorkers, JoinedConnections& aSpare,
                      const std::function<void(ServerConnection&, const std::atomic<bool>&)>& aWork);

}  // namespace flk::client
