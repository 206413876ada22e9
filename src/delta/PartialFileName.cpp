/*
 * Derives a fixed-length hidden name for a partial file from the SHA-256 of the target's name, and
 * recognises such a name by its prefix, length and lower-case hexadecimal digits alone.
 */
#include "delta/PartialFileName.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/Exception.h"

namespace flk::delta {

namespace {

// The name's digest is shortened to this many hexadecimal digits.
constexpr std::size_t kNameDigits = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string PartialFileName(std::string_view targetName) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(targetName.data(), targetName.size(), digest.data(), &length, EVP_sha256(),
                 nullptr) != 1) {
    throw Exception("SHA-256 of a file name failed");
  }
  std::string name(kPartialFilePrefix);
  // Takes the first 16 digest bytes, high half first: a byte 0xA7 gives "a7".
  for (std::size_t i = 0; i < kNameDigits / 2; ++i) {
    name += kHexDigits[digest[i] >> 4];
    name += kHexDigits[digest[i] & 0x0F];
  }
  return name;
}

bool IsPartialFileName(std::string_view name) {
  // Only the exact length passes, and upper-case digits fail below, so names that PartialFileName
  // could not make are rejected.
  if (name.size() != kPartialFilePrefix.size() + kNameDigits) return false;
  if (!name.starts_with(kPartialFilePrefix)) return false;
  const std::string_view digits = name.substr(kPartialFilePrefix.size());
  return std::all_of(digits.begin(), digits.end(), IsLowerHexDigit);
}

}  // namespace flk::delta
