#pragma once
// Logon and access control of the remote functions.
//
// A session is logged on while its text variable "user" is not empty;
// "isadmin" (Boolean) tells whether its user may change the settings. Only
// "logon" writes them. Every remote function except "getversioninfo" and
// "logon" (names compared exactly) needs a logged-on session, and so does
// every raw transfer.
//
// Protected first run: while the settings hold neither a password digest
// nor a management address, logons are accepted from loopback addresses
// only; from any other address a logon fails like a wrong password. The
// settings are read afresh at every logon, so setting a password lifts the
// rule at once.
//
// Failed logons are throttled per client address (net/LogonThrottle.h):
// the before hook postpones a logon whose address must still wait, so its
// password is not checked before its turn, and the after hook tells the
// throttle how the logon ended.
//
// Log: every logon at info ("Logon from ADDRESS port PORT: user "NAME",
// METHOD"), every failed one at warning in the fixed form
// "Failed logon from ADDRESS port PORT: user "NAME", METHOD" (METHOD:
// "local password" or "management service"; the first-run refusal adds
// "; ..." with the hint), every logoff at info. Settings changed by
// "setsettings" at info, by key name only (TSettingsChangeLog).

#include <string>

#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"
#include "net/LogonThrottle.h"
#include "rpc/RpcFunctionGroup.h"
#include "rpc/RpcSession.h"

namespace flk {

// The user name a local-password logon stores.
inline constexpr char kLocalUserName[] = "$FLKLocalUser$";

// The message of a request refused because its session is not logged on.
inline constexpr char kNotLoggedOnMessage[] = "Invalid user credentials!";

// Whether `aSession` is given and logged on.
bool IsLoggedOn(const RpcSession* aSession);

// Throws Exception kNotLoggedOnMessage unless `aSession` is given and logged
// on.
void CheckLoggedOn(const RpcSession* aSession);

// The function group's hooks. Before every call: the logon check, and for a
// logon (action "LOGIN") its turn from `aThrottle`: a logon whose address
// must still wait is postponed to that time. After every call: a logon's
// answer (true or false; an error counts as neither) goes to `aThrottle`.
void FuncGroupBeforeExecute(RpcCallContext& aCall, net::LogonThrottle& aThrottle);
void FuncGroupAfterExecute(RpcCallContext& aCall, net::LogonThrottle& aThrottle);

// Who may log on, as the settings decide.
enum class ELogonGuard {
  Password,           // a local password is set
  ThisMachineOnly,    // no password and no management service: logons from this machine only
  ManagementService,  // the management service checks every logon
};
ELogonGuard LogonGuardOf(const TFLKDConfigRecord& aSettings);

// The remote function "logon" ("username", "password", "action"): an action
// other than "LOGIN" (ASCII case ignored) logs the session off and returns
// true. Otherwise the settings decide: with a management address the
// management service checks the user; without one the password digest must
// equal the stored one (compared in constant time) and the user is an
// administrator, and while no password is set only a client on a loopback
// address may log on. Returns whether the logon succeeded; a failed logon
// logs the session off. Errors propagate (the catalogue's trap reports
// them) and leave the session as it was.
void Logon(RpcCallContext& aCall, SettingsStore& aSettings);

// The login method clients are told: ELM_FLKM when the settings name a
// management address, else ELM_Password. Reads the settings.
ELoginMethod CurrentLoginMethod(SettingsStore& aSettings);

// Throws Exception "You are not authorized to perform this operation!"
// unless the session's "isadmin" is true.
void CheckIsAdmin(const RpcSession& aSession);

// Logs which settings a "setsettings" call changed and who changed them:
// made before the change (reads the settings, errors propagate), Report
// after it compares and writes one line at info naming the changed keys
// (FLKM_Hostname, FLKM_Port, FLKD_Port, LocalHash), never a value.
class TSettingsChangeLog {
 public:
  TSettingsChangeLog(SettingsStore& aSettings, const RpcCallContext& aCall);
  // Never throws: settings that cannot be read back are logged as such.
  void Report() const noexcept;

 private:
  SettingsStore& FSettings;
  const RpcCallContext& FCall;
  TFLKDConfigRecord FBefore;
};

}  // namespace flk
