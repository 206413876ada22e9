#pragma once
// Parameter records of remote calls for tests.

#include <initializer_list>
#include <string>
#include <utility>

#include "rpc/RpcValue.h"

namespace flk::test {

// A Record value with the given fields, in order.
RpcValue Params(std::initializer_list<std::pair<std::string, RpcValue>> aFields);

}  // namespace flk::test
