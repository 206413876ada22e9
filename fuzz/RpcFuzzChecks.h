#pragma once
// What the MessagePack decoders must do with any input whatsoever. The fuzz
// targets run these checks on generated input; the test suite replays the
// regression corpus through them.
//
// Each check returns an empty string when the input was refused with
// ERpcDecodeError or decoded into something that survives a round trip, and
// otherwise a description of what went wrong. A crash, over-read or
// unbounded allocation on the way is for the sanitizers and the fuzzer's
// limits to catch.

#include <cstdint>
#include <span>
#include <string>

namespace flk::fuzz {

// DecodeRpcValue; a decoded value must encode without error and decode
// again to the same value (date-times to within the microsecond the
// encoding keeps).
std::string CheckValueInput(std::span<const std::uint8_t> aInput);

// DecodeCallRequest and DecodeCallResponse on the same input; a decoded
// request or response must encode and decode again to the same call or
// result.
std::string CheckCallInput(std::span<const std::uint8_t> aInput);

}  // namespace flk::fuzz
