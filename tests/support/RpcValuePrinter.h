#pragma once
// Readable RPC values in test failure messages (found by GoogleTest through
// argument-dependent lookup).

#include <ostream>

#include "rpc/RpcValue.h"

namespace flk {

void PrintTo(const RpcValue& aValue, std::ostream* aOut);

}  // namespace flk
