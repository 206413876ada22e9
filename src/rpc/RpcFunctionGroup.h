#pragma once
// Remote functions: a group of named handlers with hooks that run before and
// after every call.
//
// Register every function and hook before the server starts serving; after
// that the group is only read and may run calls on any number of threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/RpcSession.h"
#include "rpc/RpcValue.h"

namespace flk {

// What one call gives its handler.
struct RpcCallContext {
  using Clock = std::chrono::steady_clock;

  RpcSession& session;             // the request's session
  const std::string& function;     // the called name
  const RpcRecord& params;         // the named parameters (empty when none)
  RpcValue& result;                // the result to fill; null when left alone
  const std::string& peerAddress;  // the client's address (an IPv4-mapped IPv6 address as IPv4)
  std::uint16_t peerPort = 0;      // the client's port
  // Set by postpone().
  std::optional<Clock::time_point> postponedUntil{};

  // The call cannot run yet: the server answers nothing now and runs the
  // whole call again (hooks included) at `aUntil` or later, without holding
  // a thread meanwhile. The handler returns at once; its result is dropped.
  void postpone(Clock::time_point aUntil) { postponedUntil = aUntil; }
};

// How one call ended: its result, or the time from which to run it again.
struct RpcCallOutcome {
  RpcValue result;
  std::optional<RpcCallContext::Clock::time_point> postponedUntil;
};

using RpcFunction = std::function<void(RpcCallContext&)>;

class RpcFunctionGroup {
 public:
  // Binds `aName` (matched exactly, case-sensitive) to `aHandler`,
  // replacing an earlier binding of the same name.
  void registerFunction(std::string aName, RpcFunction aHandler);
  void setBeforeExecute(RpcFunction aHook) { before_ = std::move(aHook); }
  void setAfterExecute(RpcFunction aHook) { after_ = std::move(aHook); }
  bool contains(std::string_view aName) const;

  // Runs one call: the before hook, the function, the after hook. Returns the
  // result; an error thrown by any of them, or a name that is not registered
  // (`Function "NAME" not found.`, checked after the before hook), gives an
  // Exception value holding the error's message. When the before hook or
  // the function postpones the call, what follows it does not run and the
  // outcome holds the time instead of a result.
  RpcCallOutcome execute(RpcSession& aSession, const std::string& aFunction, const RpcRecord& aParams,
                         const std::string& aPeerAddress, std::uint16_t aPeerPort = 0) const;

 private:
  std::unordered_map<std::string, RpcFunction> functions_;
  RpcFunction before_;
  RpcFunction after_;
};

}  // namespace flk
