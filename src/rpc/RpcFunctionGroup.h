#pragma once
// Remote functions: a group of named handlers with hooks that run before and
// after every call.
//
// Register every function and hook before the server starts serving; after
// that the group is only read and may run calls on any number of threads.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/RpcSession.h"
#include "rpc/RpcValue.h"

namespace flk {

// What one call gives its handler.
struct RpcCallContext {
  RpcSession& session;             // the request's session
  const std::string& function;     // the called name
  const RpcRecord& params;         // the named parameters (empty when none)
  RpcValue& result;                // the result to fill; null when left alone
  const std::string& peerAddress;  // the client's address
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
  // Exception value holding the error's message.
  RpcValue execute(RpcSession& aSession, const std::string& aFunction, const RpcRecord& aParams,
                   const std::string& aPeerAddress) const;

 private:
  std::unordered_map<std::string, RpcFunction> functions_;
  RpcFunction before_;
  RpcFunction after_;
};

}  // namespace flk
