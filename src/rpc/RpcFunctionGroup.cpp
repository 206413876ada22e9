#include "rpc/RpcFunctionGroup.h"

#include <exception>

namespace flk {

void RpcFunctionGroup::registerFunction(std::string aName, RpcFunction aHandler) {
  functions_[std::move(aName)] = std::move(aHandler);
}

bool RpcFunctionGroup::contains(std::string_view aName) const {
  return functions_.find(std::string(aName)) != functions_.end();
}

RpcValue RpcFunctionGroup::execute(RpcSession& aSession, const std::string& aFunction,
                                   const RpcRecord& aParams, const std::string& aPeerAddress) const {
  RpcValue result;
  RpcCallContext context{aSession, aFunction, aParams, result, aPeerAddress};
  try {
    if (before_) before_(context);
    const auto it = functions_.find(aFunction);
    if (it == functions_.end()) {
      result = RpcValue::Exception("Function \"" + aFunction + "\" not found.");
      return result;
    }
    it->second(context);
    if (after_) after_(context);
  } catch (const std::exception& error) {
    result = RpcValue::Exception(error.what());
  } catch (...) {
    result = RpcValue::Exception("Unknown error");
  }
  return result;
}

}  // namespace flk
