#pragma once
// Parameter records of remote calls for tests.

#include <initializer_list>

#include "rpc/RpcValue.h"

namespace flk::test {

// A Record value with the given fields, in order.
inline RpcValue Params(std::initializer_list<RpcField> aFields) { return RecordOf(aFields); }

}  // namespace flk::test
