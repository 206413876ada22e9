#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4),
// without line breaks.

#include <optional>
#include <string>
#include <string_view>

namespace flk {

std::string Base64Encode(std::string_view aBytes);

// The bytes `aText` encodes; nullopt unless it is canonical Base64: a length
// that is a multiple of four, alphabet characters only, and "=" only as the
// padding of the last group.
std::optional<std::string> Base64Decode(std::string_view aText);

}  // namespace flk
