/*
 * Byte-level text helpers: ASCII-only case mapping and comparison, blank trimming, substring
 * replacement, UTF-8 checking and repair, conversion to UTF-16, upper-case hex output and strict
 * 32-bit integer parsing. One UTF-8 decoder in the anonymous namespace serves Utf8ToUtf16,
 * IsValidUtf8, Utf8SequenceLength and ToValidUtf8, so all four agree on which bytes are well
 * formed. On a bad byte the decoder moves on by exactly one byte, which is why each such byte
 * yields one U+FFFD.
 */
#include "base/Text.h"

#include <charconv>
#include <limits>

namespace flk {

char AsciiToLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

static char AsciiToUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string AsciiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

bool StartsWithTextAscii(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    // With an empty `from`, find would match at every position, so the loop stops at once and the
    // whole text is copied unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Scanning resumes after the match, so replaced text is not rescanned: ReplaceAll("aaa", "aa",
    // "b") gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

// Decodes one UTF-8 sequence at text[pos]; returns the code point and
// advances pos, or returns nullopt and advances pos by one byte.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // Overlong forms are refused twice over: leads 0xC0 and 0xC1 fall to the else branch, and
  // `minimum` catches three- and four-byte encodings of smaller values.
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2; cp = lead & 0x1F; minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3; cp = lead & 0x0F; minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4; cp = lead & 0x07; minimum = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A truncated sequence consumes only its lead byte, and its continuation bytes are then rejected
  // one by one as leads, so "\xE2\x82" at the end gives two failures.
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects values below the shortest form for this length, beyond U+10FFFF, or in the UTF-16
  // surrogate range.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return cp;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit (four bytes give two), so the byte count is an
  // upper bound.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = DecodeUtf8(text, pos).value_or(U'\uFFFD');
    if (cp >= 0x10000) {
      // Example: U+1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 +
      // 0x200 = 0xDE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!DecodeUtf8(text, pos)) return false;
  }
  return true;
}

std::size_t Utf8SequenceLength(std::string_view text) noexcept {
  std::size_t end = 0;
  return !text.empty() && DecodeUtf8(text, end) ? end : 0;
}

std::string ToValidUtf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(pos));
    if (length == 0) {
      out.append(kReplacement);
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

std::string HexUpper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::int32_t> ParseInt32(std::string_view text) noexcept {
  text = TrimBlanks(text);
  // Hex needs at least one character after the prefix; a bare "0x" goes to the decimal path, where
  // from_chars stops at the x and the parse fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string_view digits = text.substr(2);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The bit pattern is kept, so 0xFFFFFFFF comes back as -1; more than 32 bits is out of range
    // for from_chars.
    return static_cast<std::int32_t>(value);
  }
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);  // from_chars takes no '+'
    // Without this check "+-5" would reach from_chars as "-5" and parse.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace flk
