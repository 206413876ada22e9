/*
 * Builds MessagePack request bodies byte by byte, so a test controls every header it sends.
 * CallOfOneParameter writes a two-pair map up to the name of its single parameter, and
 * CallWithBinHeader or CallWithText then append that parameter's value. DeflateWithZeros runs a
 * zlib stream over a prefix and a run of zeros through Feed. DeflateBomb combines the two so the
 * inflated body has exactly the requested size.
 */
#include "AttackBodies.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace flk::test {

namespace {

void AppendBigEndian32(std::string& aOut, std::uint32_t aValue) {
  // Writes the most significant byte first, as MessagePack lengths are stored: 5 becomes 00 00 00
  // 05.
  for (int shift = 24; shift >= 0; shift -= 8) aOut.push_back(static_cast<char>((aValue >> shift) & 0xFF));
}

// A str of the bytes of `aText`: fixstr, or str 32.
void AppendStr(std::string& aOut, std::string_view aText) {
  // Up to 31 bytes, the length fits in the low five bits of the fixstr byte. Longer text gets 0xDB
  // and a four-byte length, so a 40-byte text has a five-byte header.
  if (aText.size() <= 31) {
    aOut.push_back(static_cast<char>(0xA0 | aText.size()));
  } else if (aText.size() <= UINT32_MAX) {
    aOut.push_back(static_cast<char>(0xDB));
    AppendBigEndian32(aOut, static_cast<std::uint32_t>(aText.size()));
  } else {
    throw std::invalid_argument("a str holds less than 4 GiB");
  }
  aOut.append(aText);
}

// The start of a call: a map of "function" and "params", the latter a map
// of one entry whose name is written.
std::string CallOfOneParameter(std::string_view aFunction, std::string_view aField) {
  // 0x82 opens a map of two pairs, function and params, and 0x81 opens params as a map of one
  // pair. The caller must append that pair's value next, or the body is incomplete.
  std::string bytes(1, static_cast<char>(0x82));
  AppendStr(bytes, "function");
  AppendStr(bytes, aFunction);
  AppendStr(bytes, "params");
  bytes.push_back(static_cast<char>(0x81));
  AppendStr(bytes, aField);
  return bytes;
}

// Feeds `aInput` to the stream and appends what it gives to `aOut`.
void Feed(z_stream& aStream, std::string_view aInput, int aFlush, std::string& aOut) {
  aStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aInput.data()));
  aStream.avail_in = static_cast<uInt>(aInput.size());
  char buffer[65536];
  int result;
  // Each round drains at most 64 KiB, and a full buffer means more output may be waiting. With
  // Z_FINISH the rounds go on until deflate reports Z_STREAM_END, so the stream is complete.
  do {
    aStream.next_out = reinterpret_cast<Bytef*>(buffer);
    aStream.avail_out = sizeof buffer;
    result = deflate(&aStream, aFlush);
    if (result == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    aOut.append(buffer, sizeof buffer - aStream.avail_out);
  } while (aStream.avail_out == 0 || (aFlush == Z_FINISH && result != Z_STREAM_END));
}

}  // namespace

std::string CallWithBinHeader(std::string_view aFunction, std::string_view aField, std::size_t aBinSize) {
  if (aBinSize > UINT32_MAX) throw std::invalid_argument("a bin holds less than 4 GiB");
  std::string bytes = CallOfOneParameter(aFunction, aField);
  bytes.push_back(static_cast<char>(0xC6));  // bin 32
  AppendBigEndian32(bytes, static_cast<std::uint32_t>(aBinSize));
  return bytes;
}

std::string CallWithText(std::string_view aFunction, std::string_view aField, std::string_view aText) {
  std::string bytes = CallOfOneParameter(aFunction, aField);
  AppendStr(bytes, aText);
  return bytes;
}

std::string DeflateWithZeros(std::string_view aPrefix, std::size_t aZeros) {
  // Zero-initialised so zalloc, zfree and opaque are null, which makes zlib use its default
  // allocator.
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::string out;
  try {
    Feed(stream, aPrefix, Z_NO_FLUSH, out);
    // Zeros are fed one MiB at a time, so memory stays bounded whatever aZeros is: 2.5 MiB goes as
    // 1 MiB, 1 MiB and 0.5 MiB.
    const std::vector<char> zeros(1 << 20, 0);
    for (std::size_t left = aZeros; left > 0;) {
      const std::size_t piece = std::min(left, zeros.size());
      Feed(stream, std::string_view(zeros.data(), piece), Z_NO_FLUSH, out);
      left -= piece;
    }
    Feed(stream, {}, Z_FINISH, out);
  } catch (...) {
    // zlib's state is released before the exception moves on.
    deflateEnd(&stream);
    throw;
  }
  deflateEnd(&stream);
  return out;
}

std::string DeflateBomb(std::string_view aFunction, std::size_t aInflatedSize) {
  // A bin 32 header is five bytes whatever its length, so the prefix measured with size 0 is as
  // long as the real one. With a size of 1000 and a 40-byte prefix, the bin holds 960 zeros and
  // the inflated body is exactly 1000 bytes.
  const std::string prefix = CallWithBinHeader(aFunction, "data", 0);
  const std::size_t zeros = aInflatedSize - prefix.size();
  return DeflateWithZeros(CallWithBinHeader(aFunction, "data", zeros), zeros);
}

}  // namespace flk::test
