#include "client/ServerConnection.h"

#include <utility>

namespace flk::client {

RpcClientSettings ServerConnection::ClientSettings(const ConnectionSettings& aSettings) {
  RpcClientSettings settings;
  settings.host = aSettings.host;
  settings.port = aSettings.port;
  settings.secureKey = aSettings.secureKey;
  return settings;
}

ServerConnection::ServerConnection(ConnectionSettings aSettings)
    : settings_(std::move(aSettings)), rpc_(std::make_unique<RpcClient>(ClientSettings(settings_))) {
  versionInfo_.PopulateFieldsFromRTC(call("getversioninfo"));
}

ServerConnection::ServerConnection(ConnectionSettings aSettings, const std::string& aSessionId,
                                   const TFLKDVersionInfo& aVersionInfo)
    : settings_(std::move(aSettings)),
      rpc_(std::make_unique<RpcClient>(ClientSettings(settings_))),
      versionInfo_(aVersionInfo) {
  rpc_->setSessionId(aSessionId);
  rpc_->connect();
}

ServerConnection::~ServerConnection() = default;

bool ServerConnection::logOn(const std::string& aPassword) {
  RpcValue params;
  RpcRecord& record = params.newRecord();
  record.setWideString("username", settings_.user);
  record.setWideString("password", aPassword);
  record.setWideString("action", "LOGIN");
  return call("logon", params).asBoolean();
}

std::unique_ptr<ServerConnection> ServerConnection::join() const {
  return std::unique_ptr<ServerConnection>(new ServerConnection(settings_, rpc_->sessionId(), versionInfo_));
}

RpcValue ServerConnection::call(std::string_view aFunction, const RpcValue& aParams) {
  try {
    return rpc_->call(aFunction, aParams);
  } catch (const ERpcCallError& error) {
    throw ERemoteError(error.what());
  }
}

std::string ServerConnection::where() const { return settings_.host + ":" + std::to_string(settings_.port); }

}  // namespace flk::client
