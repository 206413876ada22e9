#pragma once
// Limits of one transfer part, shared by the download operation and the raw
// transfer endpoints, so that a single call can never make the service hold
// an unbounded buffer.

#include <cstdint>

#include "base/Exception.h"

namespace flk {

// The largest download part: both the part size a client asks for and the
// bytes a part would hold (a part size of 0 asking for the whole file).
inline constexpr std::int64_t kMaxTransferPartSize = 134'217'728;  // 128 MiB

// A part request that is refused before any data is read: "Part size too
// large", or an invalid part number or part size.
FLK_DECLARE_EXCEPTION(ETransferPartError, Exception);

}  // namespace flk
