#pragma once
// The "deflate" content coding of remote-call bodies: zlib format (RFC 1950).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/Exception.h"
#include "base/Stream.h"

namespace flk {

// Input of InflateBytes that is not zlib data.
FLK_DECLARE_EXCEPTION(EInvalidCompressedData, Exception);

// Bodies of at least this many bytes are compressed when compression is on.
inline constexpr std::size_t kCompressMinimumSize = 1024;
// The fast level that remote-call traffic uses.
inline constexpr int kFastCompressionLevel = 1;

TBytes DeflateBytes(std::span<const std::uint8_t> aData, int aLevel = kFastCompressionLevel);

// The inflated bytes, or nullopt when they would exceed `aLimit` bytes.
// Throws EInvalidCompressedData "Invalid compressed data" for input that is
// not zlib data (a truncated stream included).
std::optional<TBytes> InflateBytes(std::span<const std::uint8_t> aData, std::size_t aLimit);

}  // namespace flk
