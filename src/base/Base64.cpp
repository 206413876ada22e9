/*
 * Converts between bytes and Base64 text with OpenSSL's EVP block functions. Decoding first
 * validates the text through PaddingOf, then decodes and drops the zero bytes that EVP_DecodeBlock
 * produces for "=" padding.
 */
#include "base/Base64.h"

#include <openssl/evp.h>

namespace flk {

namespace {

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// How many "=" end `aText`, or -1 when its characters are not Base64.
int PaddingOf(std::string_view aText) {
  if (aText.size() % 4 != 0) return -1;
  std::size_t padding = 0;
  while (padding < 2 && padding < aText.size() && aText[aText.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < aText.size() - padding; ++i) {
    if (!IsAlphabet(aText[i])) return -1;
  }
  return static_cast<int>(padding);
}

}  // namespace

std::string Base64Encode(std::string_view aBytes) {
  // Four characters for each started group of three bytes: 5 bytes give 8 characters.
  std::string text(4 * ((aBytes.size() + 2) / 3), '\0');
  if (aBytes.empty()) return text;
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(aBytes.data()),
                                      static_cast<int>(aBytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> Base64Decode(std::string_view aText) {
  const int padding = PaddingOf(aText);
  if (padding < 0) return std::nullopt;
  // Empty text is valid and decodes to no bytes without calling OpenSSL.
  if (aText.empty()) return std::string();
  // Three bytes per group of four characters: "QQ==" gives a 3-byte buffer, decoded returns 3, and
  // the padding of 2 leaves 1 byte.
  std::string bytes(aText.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(aText.data()),
                                      static_cast<int>(aText.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  bytes.resize(static_cast<std::size_t>(decoded - padding));
  return bytes;
}

}  // namespace flk
