/*
 * Logon state is the session's "user" text and "isadmin" flag, written only by Logon and read by
 * IsLoggedOn, CheckLoggedOn and CheckIsAdmin. Every remote call passes through the before hook,
 * which lets "getversioninfo" through, gives a logon attempt its turn from the throttle and
 * demands a logged-on session for everything else. The after hook then hands a logon's Boolean
 * answer to the throttle. TSettingsChangeLog must be built before "setsettings" changes anything
 * and reported after.
 */
#include "server/LogonControl.h"

#include <openssl/crypto.h>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Text.h"
#include "config/ServiceSettings.h"
#include "management/FLKMClientModule.h"
#include "net/ConnectionAdmission.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

constexpr char kFirstRunHint[] =
    "no password is set: logons are accepted only from this machine until one is set (flkd -password ...)";

// Equal texts, compared in time that depends only on their lengths, so that
// timing tells a caller nothing about how much of a digest matched.
bool SameSecret(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp compares a fixed count of bytes, so unequal lengths are settled by the size test
  // before it is called.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLogonAction(const std::string& aAction) { return SameTextAscii(aAction, "LOGIN"); }

// A call of "logon" that logs on (rather than off). An action that is not
// text is neither: "logon" refuses it with the conversion error before it
// checks anything.
bool IsLogonAttempt(const RpcCallContext& aCall) {
  if (aCall.function != "logon") return false;
  try {
    // Any conversion error is swallowed here so the hook never fails on it; Logon itself then
    // reports it.
    return IsLogonAction(aCall.params.get("action").asString());
  } catch (const std::exception&) {
    return false;
  }
}

std::string PeerText(const RpcCallContext& aCall) {
  return aCall.peerAddress + " port " + std::to_string(aCall.peerPort);
}

// The line of a logon: the address first, so that no peer text comes
// before it, then the user as sent and the method.
std::string LogonLine(const RpcCallContext& aCall, bool aSuccess, const std::string& aUser, bool aManagement) {
  return std::string(aSuccess ? "Logon" : "Failed logon") + " from " + PeerText(aCall) +
         ": user " + QuoteForLog(aUser, 128) + ", " + (aManagement ? "management service" : "local password");
}

}  // namespace

ELogonGuard LogonGuardOf(const TFLKDConfigRecord& aSettings) {
  // A management address wins over a local password: with both set, the password is never
  // consulted.
  if (!aSettings.FLKM_Address.empty()) return ELogonGuard::ManagementService;
  return aSettings.LocalPassword.empty() ? ELogonGuard::ThisMachineOnly : ELogonGuard::Password;
}

bool IsLoggedOn(const RpcSession* aSession) { return aSession != nullptr && !aSession->asText("user").empty(); }

void CheckLoggedOn(const RpcSession* aSession) {
  if (!IsLoggedOn(aSession)) throw Exception(kNotLoggedOnMessage);
}

void FuncGroupBeforeExecute(RpcCallContext& aCall, net::LogonThrottle& aThrottle) {
  if (aCall.function == "getversioninfo") return;
  if (aCall.function == "logon") {
    if (!IsLogonAttempt(aCall)) return;
    // An empty turn means the attempt may run at once.
    if (const auto turn = aThrottle.TakeTurn(aCall.peerAddress)) aCall.postpone(*turn);
    return;
  }
  // Any other name, known or not, throws kNotLoggedOnMessage here unless the session is logged on.
  CheckLoggedOn(&aCall.session);
}

void FuncGroupAfterExecute(RpcCallContext& aCall, net::LogonThrottle& aThrottle) {
  // A call that failed carries a text error result, not a Boolean, so it is neither a success nor
  // a failure for the throttle.
  if (!IsLogonAttempt(aCall) || !aCall.result.isType(RpcValue::Kind::Boolean)) return;
  if (aCall.result.asBoolean()) {
    aThrottle.Succeeded(aCall.peerAddress);
  } else {
    aThrottle.Failed(aCall.peerAddress);
  }
}

void Logon(RpcCallContext& aCall, SettingsStore& aSettings) {
  // All three parameters are converted first, so a non-text value throws before the session is
  // touched.
  const std::string username = aCall.params.get("username").asString();
  const std::string password = aCall.params.get("password").asString();
  const std::string action = aCall.params.get("action").asString();

  // Any other action, such as "LOGOUT" or an empty text, logs off and answers true even when
  // nobody was logged on; only a real logoff is logged.
  if (!IsLogonAction(action)) {
    const std::string previous = aCall.session.asText("user");
    aCall.session.setText("user", "");
    aCall.result.setBoolean(true);
    if (!previous.empty()) LogInfo("Logoff from " + PeerText(aCall) + ": user " + QuoteForLog(previous, 128));
    return;
  }

  TFLKDConfigRecord settings;
  aSettings.ReadSettings(settings);

  const ELogonGuard guard = LogonGuardOf(settings);
  const bool management = guard == ELogonGuard::ManagementService;
  bool success = false;
  bool isAdmin = false;
  std::string user;
  std::string refusal;
  if (management) {
    const TFLKMLogonResult answer =
        TFLKMClientDM::LoginOnFLKM(settings.FLKM_Address, settings.FLKM_Port, username, password,
                                   aSettings.ReadSecureKeys().FLKM_SecureKey);
    success = answer.Success;
    isAdmin = answer.IsAdmin;
    // The name is stored as sent, and admin rights come from the management service's answer.
    user = username;
  } else if (guard == ELogonGuard::ThisMachineOnly && !net::IsLoopbackAddress(aCall.peerAddress)) {
    // Success stays false without any password check; the hint only lengthens the warning line.
    refusal = kFirstRunHint;
  } else {
    success = SameSecret(HashLocalPassword(password), settings.LocalPassword);
    isAdmin = true;
    // The stored user is the fixed local name, whatever name was sent.
    user = kLocalUserName;
  }

  aCall.result.setBoolean(success);
  if (success) {
    aCall.session.setText("user", user);
    aCall.session.setBoolean("isadmin", isAdmin);
    LogInfo(LogonLine(aCall, true, username, management));
  } else {
    // A failed attempt also logs off a session that was logged on before it.
    aCall.session.setText("user", "");
    LogWarning(LogonLine(aCall, false, username, management) + (refusal.empty() ? "" : "; " + refusal));
  }
}

ELoginMethod CurrentLoginMethod(SettingsStore& aSettings) {
  TFLKDConfigRecord settings;
  aSettings.ReadSettings(settings);
  // This agrees with LogonGuardOf: any management address means ELM_FLKM.
  return settings.FLKM_Address.empty() ? ELM_Password : ELM_FLKM;
}

void CheckIsAdmin(const RpcSession& aSession) {
  if (!aSession.asBoolean("isadmin")) {
    throw Exception("You are not authorized to perform this operation!");
  }
}

TSettingsChangeLog::TSettingsChangeLog(SettingsStore& aSettings, const RpcCallContext& aCall)
    : FSettings(aSettings), FCall(aCall) {
  // A read failure propagates, so no change log exists for a call whose settings could not be read
  // first.
  FSettings.ReadSettings(FBefore);
}

void TSettingsChangeLog::Report() const noexcept {
  try {
    TFLKDConfigRecord after;
    FSettings.ReadSettings(after);
    std::string changed;
    // A comma goes only between names, e.g. "FLKD_Port, LocalHash" when the port and the password
    // changed.
    const auto note = [&](bool aChanged, const char* aKey) {
      if (!aChanged) return;
      changed += changed.empty() ? "" : ", ";
      changed += aKey;
    };
    // The log uses key names, not field names: FLKM_Address is reported as FLKM_Hostname and
    // LocalPassword as LocalHash.
    note(after.FLKM_Address != FBefore.FLKM_Address, "FLKM_Hostname");
    note(after.FLKM_Port != FBefore.FLKM_Port, "FLKM_Port");
    note(after.FLKD_Port != FBefore.FLKD_Port, "FLKD_Port");
    note(after.LocalPassword != FBefore.LocalPassword, "LocalHash");
    LogInfo("Settings set by user " + QuoteForLog(FCall.session.asText("user"), 128) + " from " +
            PeerText(FCall) + "; changed: " + (changed.empty() ? std::string("none") : changed));
  } catch (const std::exception& error) {
    // The user and peer are still logged, so the change is traceable even without the comparison.
    LogWarning("Settings set by user " + QuoteForLog(FCall.session.asText("user"), 128) + " from " +
               PeerText(FCall) + "; cannot read them back: " + error.what());
  }
}

}  // namespace flk
