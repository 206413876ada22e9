/*
 * Runs named handlers between an optional before hook and after hook, and turns every ending of a
 * call into an RpcCallOutcome: a result, an error caught from any step, or a postponement. execute
 * builds one RpcCallContext whose result refers to the outcome's result, so whatever a hook or
 * handler writes there becomes the outcome. The postponement check after the before hook and after
 * the handler stops the steps that follow.
 */
#include "rpc/RpcFunctionGroup.h"

#include <exception>

namespace flk {

void RpcFunctionGroup::registerFunction(std::string aName, RpcFunction aHandler) {
  functions_[std::move(aName)] = std::move(aHandler);
}

bool RpcFunctionGroup::contains(std::string_view aName) const {
  return functions_.find(std::string(aName)) != functions_.end();
}

RpcCallOutcome RpcFunctionGroup::execute(RpcSession& aSession, const std::string& aFunction,
                                         const RpcRecord& aParams, const std::string& aPeerAddress,
                                         std::uint16_t aPeerPort) const {
  RpcCallOutcome outcome;
  RpcCallContext context{aSession, aFunction, aParams, outcome.result, aPeerAddress, aPeerPort};
  // A postponement nulls any result the hook or handler already wrote, so only the time is
  // reported.
  const auto postponed = [&] {
    if (!context.postponedUntil) return false;
    outcome.result.setNull();
    outcome.postponedUntil = context.postponedUntil;
    return true;
  };
  try {
    if (before_) before_(context);
    if (postponed()) return outcome;
    const auto it = functions_.find(aFunction);
    if (it == functions_.end()) {
      outcome.result = RpcValue::Exception("Function \"" + aFunction + "\" not found.");
      return outcome;
    }
    it->second(context);
    if (postponed()) return outcome;
    if (after_) after_(context);
  } catch (const std::exception& error) {
    outcome.result = RpcValue::Exception(error.what());
  } catch (...) {
    outcome.result = RpcValue::Exception("Unknown error");
  }
  return outcome;
}

}  // namespace flk
