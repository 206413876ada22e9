#pragma once
// The catalogue of remote functions: each name bound to an adapter that
// reads the call's named parameters, decodes client-form file names, calls
// one operation of the file service with the call's result, and turns any
// error into the call's error result "MESSAGE (CLASS)". Only
// "shutdownrequest" has no error trap (it does nothing that can fail).
//
// Parameters are read in a fixed order per function, each converted to the
// kind the operation takes (an absent parameter reads as that kind's
// default; an enumeration takes the low byte of the integer sent). A value
// that does not convert ends the call with the conversion error and the
// operation is not called.

#include <cstdint>
#include <exception>
#include <span>
#include <string_view>

#include "config/FLKDFunctions.h"
#include "config/ServiceSettings.h"
#include "rpc/RpcFunctionGroup.h"
#include "server/TransferLog.h"

namespace flk {

// What adapters need besides the call: the file service, the settings store
// that logons read, the log of transfers in parts, and the TCP transfer
// channel's port, which "getversioninfo" reports. The references outlive the
// registered adapters.
struct TCatalogueServices {
  IFLKDSrvFunctions& Functions;
  SettingsStore& Settings;
  TransferLog& Transfers;
  std::uint16_t TransferPort = 0;
};

using TCatalogueAdapter = void (*)(const TCatalogueServices& aServices, RpcCallContext& aCall);

struct TCatalogueEntry {
  std::string_view Name;
  TCatalogueAdapter Adapter;
};

// The 44 remote functions and the eight extensions ("putfiles",
// "getfiles", "setmode", then the delta extensions of kDeltaExtensions) in
// registration order.
std::span<const TCatalogueEntry> FunctionCatalogue();

// Replaces `aResult` by the error result of `aError`: its message, a blank
// and its class name in parentheses ("Exception" for errors that are not the
// program's own).
void SetErrorResult(RpcValue& aResult, const std::exception& aError);

}  // namespace flk
