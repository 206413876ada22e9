#pragma once
// Text helpers. Text is UTF-8 in std::string throughout the program; these
// helpers cover the few places that need ASCII case rules, UTF-16 code units
// or hexadecimal digits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace flk {

char AsciiToLower(char c) noexcept;
std::string AsciiLowerCase(std::string_view text);
std::string AsciiUpperCase(std::string_view text);
// True when a and b are equal, ignoring the letter case of A-Z only.
bool SameTextAscii(std::string_view a, std::string_view b) noexcept;
// True when text begins with prefix, ignoring the letter case of A-Z only.
bool StartsWithTextAscii(std::string_view text, std::string_view prefix) noexcept;

// Removes blanks, tabs, CR and LF at both ends.
std::string_view TrimBlanks(std::string_view text) noexcept;

// Replaces every occurrence of `from` (not empty) by `to`, scanning left to
// right; replaced text is not scanned again. Case-sensitive.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// UTF-16 code units of UTF-8 text. Characters outside the Basic Multilingual
// Plane become surrogate pairs; every byte that is not part of a well-formed
// UTF-8 sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
bool IsValidUtf8(std::string_view text) noexcept;
// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that
// `text` starts with; 0 when it is empty or starts with a byte that begins
// none.
std::size_t Utf8SequenceLength(std::string_view text) noexcept;
// `text` with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD (the bytes EF BF BD), as Utf8ToUtf16 reads such bytes;
// well-formed text comes back unchanged.
std::string ToValidUtf8(std::string_view text);

// Each byte as two upper-case hexadecimal digits, no separators.
std::string HexUpper(std::span<const std::uint8_t> bytes);

// Strict 32-bit integer parse: an optional sign followed by decimal digits,
// or "0x"/"0X" followed by hexadecimal digits (read as an unsigned 32-bit
// pattern). Surrounding blanks are ignored. nullopt for anything else or a
// value outside the 32-bit range.
std::optional<std::int32_t> ParseInt32(std::string_view text) noexcept;

}  // namespace flk
