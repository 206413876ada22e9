#include "server/LogonControl.h"

#include <openssl/crypto.h>

#include "base/Exception.h"
#include "base/Text.h"
#include "config/ServiceSettings.h"
#include "management/FLKMClientModule.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

// Equal texts, compared in time that depends only on their lengths, so that
// timing tells a caller nothing about how much of a digest matched.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLogonAction(const std::string& aAction) { return SameTextAscii(aAction, "LOGIN"); }

}  // namespace

bool IsLoggedOn(const RpcSession* aSession) { return aSession != nullptr && !aSession->asText("user").empty(); }

void CheckLoggedOn(const RpcSession* aSession) {
  if (!IsLoggedOn(aSession)) throw Exception(kNotLoggedOnMessage);
}

void FuncGroupBeforeExecute(RpcCallContext& aCall) {
  if (aCall.function == "getversioninfo" || aCall.function == "logon") return;
  CheckLoggedOn(&aCall.session);
}

void FuncGroupAfterExecute(RpcCallContext&) {}

void Logon(RpcCallContext& aCall, SettingsStore& aSettings) {
  const std::string username = aCall.params.get("username").asString();
  const std::string password = aCall.params.get("password").asString();
  const std::string action = aCall.params.get("action").asString();

  if (!IsLogonAction(action)) {
    aCall.session.setText("user", "");
    aCall.result.setBoolean(true);
    return;
  }

  TFLKDConfigRecord settings;
  aSettings.ReadSettings(settings);

  bool success = false;
  bool isAdmin = false;
  std::string user;
  if (!settings.FLKM_Address.empty()) {
    const TFLKMLogonResult answer =
        TFLKMClientDM::LoginOnFLKM(settings.FLKM_Address, settings.FLKM_Port, username, password,
                                   aSettings.ReadSecureKeys().FLKM_SecureKey);
    success = answer.Success;
    isAdmin = answer.IsAdmin;
    user = username;
  } else {
    success = SameSecret(HashLocalPassword(password), settings.LocalPassword);
    isAdmin = true;
    user = kLocalUserName;
  }

  aCall.result.setBoolean(success);
  if (success) {
    aCall.session.setText("user", user);
    aCall.session.setBoolean("isadmin", isAdmin);
  } else {
    aCall.session.setText("user", "");
  }
}

ELoginMethod CurrentLoginMethod(SettingsStore& aSettings) {
  TFLKDConfigRecord settings;
  aSettings.ReadSettings(settings);
  return settings.FLKM_Address.empty() ? ELM_Password : ELM_FLKM;
}

void CheckIsAdmin(const RpcSession& aSession) {
  if (!aSession.asBoolean("isadmin")) {
    throw Exception("You are not authorized to perform this operation!");
  }
}

}  // namespace flk
