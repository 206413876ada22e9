#pragma once
// Logon and access control of the remote functions.
//
// A session is logged on while its text variable "user" is not empty;
// "isadmin" (Boolean) tells whether its user may change the settings. Only
// "logon" writes them. Every remote function except "getversioninfo" and
// "logon" (names compared exactly) needs a logged-on session, and so does
// every raw transfer.

#include <string>

#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"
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

// The function group's hooks: the logon check before every call; nothing
// after it.
void FuncGroupBeforeExecute(RpcCallContext& aCall);
void FuncGroupAfterExecute(RpcCallContext& aCall);

// The remote function "logon" ("username", "password", "action"): an action
// other than "LOGIN" (ASCII case ignored) logs the session off and returns
// true. Otherwise the settings decide: with a management address the
// management service checks the user; without one the password digest must
// equal the stored one (compared in constant time) and the user is an
// administrator. Returns whether the logon succeeded; a failed logon logs
// the session off. Errors propagate (the catalogue's trap reports them) and
// leave the session as it was.
void Logon(RpcCallContext& aCall, SettingsStore& aSettings);

// The login method clients are told: ELM_FLKM when the settings name a
// management address, else ELM_Password. Reads the settings.
ELoginMethod CurrentLoginMethod(SettingsStore& aSettings);

// Throws Exception "You are not authorized to perform this operation!"
// unless the session's "isadmin" is true.
void CheckIsAdmin(const RpcSession& aSession);

}  // namespace flk
