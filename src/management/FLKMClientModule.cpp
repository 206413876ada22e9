/*
 * Calls the management service's Verify function over an RPC client and turns its JSON answer into
 * a logon result. ClientSettings maps the settings record onto the client's settings at
 * construction. VerifyUser sends the four wide-text parameters, and ParseVerifyAnswer, with
 * FindMember and BooleanMember, tolerates missing parts of the answer but rejects wrong types.
 * LoginOnFLKM chains construction, Connect and VerifyUser on a temporary client, which its
 * destructor disconnects.
 */
#include "management/FLKMClientModule.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Text.h"
#include "config/HostName.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kModulePath = "/rtc";
constexpr std::string_view kVerifyFunction = "Verify";
constexpr std::chrono::seconds kCallTimeout{120};
constexpr std::int32_t kConnectTimeoutSeconds = 10;
// The port an HTTP client uses when the address names none.
constexpr std::uint16_t kDefaultHttpPort = 80;

RpcClientSettings ClientSettings(const TFLKMConfigRTCSettings& aSettings, std::string aSecureKey) {
  RpcClientSettings settings;
  settings.host = aSettings.Hostname;
  // With IsName the configured Port is ignored, even a valid one, and no range check runs.
  if (aSettings.IsName) {
    settings.port = kDefaultHttpPort;
  } else if (aSettings.Port >= 1 && aSettings.Port <= 65535) {
    settings.port = static_cast<std::uint16_t>(aSettings.Port);
  } else {
    // A port such as 0 or 70000 is rejected here, before any connection is tried; LoginOnFLKM
    // turns this into its connection error.
    throw ERpcTransportError("Invalid port " + std::to_string(aSettings.Port));
  }
  settings.encrypt = aSettings.Encrypt;
  // The key is passed on only for an encrypted client; otherwise the secureKey setting keeps its
  // default.
  if (aSettings.Encrypt) settings.secureKey = std::move(aSecureKey);
  settings.compress = aSettings.Compress;
  settings.modulePath = std::string(kModulePath);
  // ConnectTimeout is read as seconds, while the request bound stays fixed at 120 s whatever
  // SocketTimeouts says.
  settings.connectTimeout = std::chrono::seconds(aSettings.ConnectTimeout);
  settings.requestTimeout = kCallTimeout;
  return settings;
}

// The member `aName` of a JSON object, its name matched without regard to
// ASCII case as record fields are; nullptr when absent or null.
const Json* FindMember(const Json& aObject, std::string_view aName) {
  for (const auto& [name, value] : aObject.items()) {
    // The first case-insensitive match wins, so a later member differing only in case is never
    // seen. A null first match gives nullptr without looking further.
    if (SameTextAscii(name, aName)) return value.is_null() ? nullptr : &value;
  }
  return nullptr;
}

// A boolean member of `aObject`; absent or null reads as false.
bool BooleanMember(const Json& aObject, const char* aName) {
  const Json* member = FindMember(aObject, aName);
  if (!member) return false;
  if (!member->is_boolean()) {
    throw EFLKMAnswerError(std::string("Invalid FLKM answer: \"") + aName + "\" is not a boolean");
  }
  return member->get<bool>();
}

TFLKMLogonResult ParseVerifyAnswer(const std::string& aText) {
  // Empty answer text is a refused logon, not an error.
  if (aText.empty()) return {};
  Json answer;
  try {
    answer = Json::parse(aText);
  } catch (const Json::exception& error) {
    throw EFLKMAnswerError(std::string("Invalid JSON in FLKM answer: ") + error.what());
  }
  // A JSON value that is not an object, such as 42 or [], or an object without Item, gives a
  // refused logon.
  if (!answer.is_object()) return {};
  const Json* item = FindMember(answer, "Item");
  if (!item) return {};
  if (!item->is_object()) throw EFLKMAnswerError("Invalid FLKM answer: \"Item\" is not an object");
  return {BooleanMember(*item, "Success"), BooleanMember(*item, "isAdmin")};
}

}  // namespace

TFLKMClientDM::TFLKMClientDM(const TFLKMConfigRTCSettings& aSettings, std::string aSecureKey)
    : RtcClient(ClientSettings(aSettings, std::move(aSecureKey))) {}

TFLKMClientDM::~TFLKMClientDM() { Disconnect(); }

bool TFLKMClientDM::Connect() {
  try {
    // Only transport errors are caught here; any other exception from connect reaches the caller.
    RtcClient.connect();
  } catch (const ERpcTransportError&) {
    return false;
  }
  return RtcClient.isConnected();
}

bool TFLKMClientDM::isConnected() const { return RtcClient.isConnected(); }

void TFLKMClientDM::Disconnect() { RtcClient.disconnect(); }

TFLKMLogonResult TFLKMClientDM::VerifyUser(const std::string& aUser, const std::string& aPassword,
                                           const std::string& aUniqueID, const std::string& aDescription) {
  const RpcValue result = RtcClient.execute(kVerifyFunction, RecordOf({{"username", RpcValue::WideString(aUser)},
                                                                       {"password", RpcValue::WideString(aPassword)},
                                                                       {"uniqueid", RpcValue::WideString(aUniqueID)},
                                                                       {"description",
                                                                        RpcValue::WideString(aDescription)}}));
  switch (result.kind()) {
    case RpcValue::Kind::Exception:
      throw Exception(result.asException());
    case RpcValue::Kind::WideString:
      return ParseVerifyAnswer(result.asWideString());
    default:
      throw Exception("Expecting " + std::string(RpcValue::TypeName(RpcValue::Kind::WideString)) +
                      ". Unknown result type: " + std::string(result.typeName()));
  }
}

TFLKMConfigRTCSettings TFLKMClientDM::PrepareRTCSettings(const std::string& aFLKMHostName,
                                                          std::int32_t aFLKMPort) {
  TFLKMConfigRTCSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.ForceOldHTTP = false;
  settings.IsName = false;
  settings.Hostname = aFLKMHostName;
  settings.Port = aFLKMPort;
  settings.Blocking = true;
  settings.Proxy = false;
  settings.WinHTTP = false;
  settings.MultiThreaded = true;
  settings.ConnectTimeout = kConnectTimeoutSeconds;
  return settings;
}

TFLKMLogonResult TFLKMClientDM::LoginOnFLKM(const std::string& aFLKMHostname, std::int32_t aFLKMPort,
                                            const std::string& aUsername, const std::string& aPassword,
                                            const std::string& aFLKMSecureKey) {
  // The optional lets a failed construction leave no client, and the Connect test below covers
  // that case too. When the function exits, the client's destructor disconnects it, including when
  // VerifyUser throws.
  std::optional<TFLKMClientDM> client;
  try {
    client.emplace(PrepareRTCSettings(aFLKMHostname, aFLKMPort), aFLKMSecureKey);
  } catch (const ERpcTransportError&) {
    // No usable client: reported like an unreachable service.
  }
  if (!client || !client->Connect()) throw Exception("Error connecting to FLKM!");
  const std::string hostName = LocalHostName();
  return client->VerifyUser(aUsername, aPassword, hostName, hostName);
}

}  // namespace flk
