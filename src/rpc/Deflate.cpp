#include "rpc/Deflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "base/Exception.h"

namespace flk {

TBytes DeflateBytes(std::span<const std::uint8_t> aData, int aLevel) {
  uLongf size = compressBound(static_cast<uLong>(aData.size()));
  TBytes out(size);
  if (compress2(out.data(), &size, aData.data(), static_cast<uLong>(aData.size()), aLevel) != Z_OK) {
    throw Exception("Compression failed");
  }
  out.resize(size);
  return out;
}

std::optional<TBytes> InflateBytes(std::span<const std::uint8_t> aData, std::size_t aLimit) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw Exception("Decompression failed");
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);

  TBytes out;
  constexpr std::size_t kStep = 64 * 1024;
  stream.next_in = const_cast<Bytef*>(aData.data());
  stream.avail_in = static_cast<uInt>(aData.size());
  while (true) {
    if (out.size() >= aLimit + 1) return std::nullopt;
    const std::size_t offset = out.size();
    const std::size_t room = std::min(kStep, aLimit + 1 - offset);
    out.resize(offset + room);
    stream.next_out = out.data() + offset;
    stream.avail_out = static_cast<uInt>(room);
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.resize(offset + room - stream.avail_out);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && !(result == Z_BUF_ERROR && stream.avail_out == 0)) {
      throw EInvalidCompressedData("Invalid compressed data");
    }
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      throw EInvalidCompressedData("Invalid compressed data");  // truncated
    }
  }
  if (out.size() > aLimit) return std::nullopt;
  return out;
}

}  // namespace flk
