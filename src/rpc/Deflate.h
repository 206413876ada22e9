#pragma once
// The "deflate" content coding of remote-call bodies: zlib format (RFC 1950).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/Exception.h"
#include "base/Stream.h"

namespace flk {

// Input of InflateBytes or Inflater that is not one complete zlib stream.
FLK_DECLARE_EXCEPTION(EInvalidCompressedData, Exception);

// Bodies of at least this many bytes are compressed when compression is on.
inline constexpr std::size_t kCompressMinimumSize = 1024;
// The fast level that remote-call traffic uses.
inline constexpr int kFastCompressionLevel = 1;

TBytes DeflateBytes(std::span<const std::uint8_t> aData, int aLevel = kFastCompressionLevel);

// The inflated bytes, or nullopt when they would exceed `aLimit` bytes.
// Throws EInvalidCompressedData "Invalid compressed data" for input that is
// not one zlib stream: not zlib data, a truncated stream, or bytes after the
// end of the stream.
std::optional<TBytes> InflateBytes(std::span<const std::uint8_t> aData, std::size_t aLimit);

// Inflates one zlib stream piece by piece, into room the caller provides, so
// that the caller decides how much output it holds at a time. Not
// thread-safe; movable.
class Inflater {
 public:
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
  };

  // Throws Exception "Decompression failed" when zlib cannot start.
  Inflater();
  ~Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;

  // Inflates from `aInput` into `aOutput` until either is used up or the
  // stream ends; input that is not taken must be offered again. Output may
  // be pending inside the inflater when `aOutput` was filled: call again
  // with more room (and no input) to get it. Throws EInvalidCompressedData
  // "Invalid compressed data" for bytes that are not zlib data and for any
  // byte offered after the end of the stream.
  Step inflate(std::span<const std::uint8_t> aInput, std::span<std::uint8_t> aOutput);
  // Whether the stream has ended.
  bool finished() const noexcept { return finished_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool finished_ = false;
};

}  // namespace flk
