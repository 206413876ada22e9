#pragma once
// Limits of one transfer part, shared by the download operation and the raw
// transfer endpoints, so that a single call can never make the service hold
// an unbounded buffer.

#include <cstdint>

#include "base/Exception.h"
#include "rpc/TransferLimits.h"

namespace flk {

// A part request that is refused before any data is read: "Part size too
// large", or an invalid part number or part size.
FLK_DECLARE_EXCEPTION(ETransferPartError, Exception);

}  // namespace flk
