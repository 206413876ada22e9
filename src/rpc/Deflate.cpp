/*
 * Compresses and inflates whole buffers in the zlib format and drives a zlib inflate stream piece
 * by piece. InflateBytes runs an Inflater over one input, growing its output in steps of at most
 * 64 KiB and never past one byte over the limit. Inflater keeps the z_stream behind a pointer, so
 * a moved-from object holds none and ends nothing.
 */
#include "rpc/Deflate.h"

#include <zlib.h>

#include <algorithm>

#include "base/Exception.h"

namespace flk {

namespace {

constexpr char kInvalidData[] = "Invalid compressed data";

}  // namespace

TBytes DeflateBytes(std::span<const std::uint8_t> aData, int aLevel) {
  // compressBound is zlib's worst-case size for this input, so compress2 cannot run out of room;
  // it then lowers `size` to the bytes written, which the resize keeps.
  uLongf size = compressBound(static_cast<uLong>(aData.size()));
  TBytes out(size);
  if (compress2(out.data(), &size, aData.data(), static_cast<uLong>(aData.size()), aLevel) != Z_OK) {
    throw Exception("Compression failed");
  }
  out.resize(size);
  return out;
}

std::optional<TBytes> InflateBytes(std::span<const std::uint8_t> aData, std::size_t aLimit) {
  constexpr std::size_t kStep = 64 * 1024;
  Inflater inflater;
  TBytes out;
  std::size_t taken = 0;
  while (!inflater.finished()) {
    // One byte past the limit is enough to prove the limit exceeded.
    if (out.size() > aLimit) return std::nullopt;
    const std::size_t offset = out.size();
    // Since offset is at most aLimit here, each step offers at least one byte of room. With aLimit
    // 100 the first step offers 101 bytes, and producing all 101 gives nullopt on the next round.
    out.resize(offset + std::min(kStep, aLimit + 1 - offset));
    const Inflater::Step step = inflater.inflate(aData.subspan(taken), std::span(out).subspan(offset));
    taken += step.consumed;
    out.resize(offset + step.produced);
    // Neither input taken nor output made: the input ended inside the stream.
    if (step.consumed == 0 && step.produced == 0 && !inflater.finished()) throw EInvalidCompressedData(kInvalidData);
  }
  // The stream may end exactly on the extra byte.
  if (out.size() > aLimit) return std::nullopt;
  return out;
}

struct Inflater::Stream {
  // The empty initializer leaves zalloc, zfree and opaque null, which makes inflateInit use zlib's
  // own allocator.
  z_stream z{};
};

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {
  if (inflateInit(&stream_->z) != Z_OK) throw Exception("Decompression failed");
}

Inflater::~Inflater() {
  // A moved-from object has no stream to end.
  if (stream_) inflateEnd(&stream_->z);
}

Inflater::Inflater(Inflater&&) noexcept = default;

Inflater& Inflater::operator=(Inflater&& other) noexcept {
  if (this != &other) {
    // The stream this object held is ended before it takes the other's.
    if (stream_) inflateEnd(&stream_->z);
    stream_ = std::move(other.stream_);
    finished_ = other.finished_;
  }
  return *this;
}

Inflater::Step Inflater::inflate(std::span<const std::uint8_t> aInput, std::span<std::uint8_t> aOutput) {
  if (finished_) {
    if (!aInput.empty()) throw EInvalidCompressedData(kInvalidData);
    return {};
  }
  if (aOutput.empty()) return {};  // zlib takes no output buffer without room
  z_stream& z = stream_->z;
  z.next_in = const_cast<Bytef*>(aInput.data());
  // uInt holds 32 bits; input beyond that stays unconsumed for the caller to offer again.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(aInput.size(), UINT32_MAX));
  z.next_out = aOutput.data();
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(aOutput.size(), UINT32_MAX));
  const uInt offeredIn = z.avail_in;
  const uInt offeredOut = z.avail_out;
  const int result = ::inflate(&z, Z_NO_FLUSH);
  const Step step{offeredIn - z.avail_in, offeredOut - z.avail_out};
  switch (result) {
    case Z_STREAM_END:
      finished_ = true;
      // finished_ is already set, so the stream stays ended; unconsumed input here means bytes
      // follow the stream.
      if (step.consumed != aInput.size()) throw EInvalidCompressedData(kInvalidData);
      return step;
    case Z_OK:
    case Z_BUF_ERROR:  // no input or no room: nothing could be done
      return step;
    case Z_MEM_ERROR:
      throw Exception("Decompression failed");
    // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR and any other code.
    default:
      throw EInvalidCompressedData(kInvalidData);
  }
}

}  // namespace flk
