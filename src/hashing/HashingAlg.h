#pragma once
// Digest helpers: MD5, SHA-1 and SHA-256 of a stream range or of a byte
// array, as text of upper-case hexadecimal digits (two per digest byte, no
// prefix or separator: 32, 40 and 64 characters).
//
// Thread safety: the helpers hold no state. Every call makes and releases its
// own digest engine and read buffer, so any number of calls may run at the
// same time on any threads (on different streams; a stream itself is not
// safe to share). A TPieceDigest belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "base/Stream.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace flk {

// A long read was stopped between two blocks because its owner is shutting
// down: "The operation was stopped because the service is shutting down".
FLK_DECLARE_EXCEPTION(EOperationStopped, Exception);
// The message of EOperationStopped.
inline constexpr std::string_view kOperationStoppedText =
    "The operation was stopped because the service is shutting down";

// The stream form feeds the engine in slices of at most this many bytes...
inline constexpr std::int64_t kDigestSliceSize = 104'857'600;
// ...and reads each slice in blocks of this many bytes into one buffer.
inline constexpr std::int64_t kDigestBlockSize = 131'072;

enum class EDigestAlgorithm { MD5, SHA1, SHA256 };

// The digest of data that passes in pieces (a part read or received block
// by block), fed while each piece is still in the cache: Add each piece in
// order, then FinalText once. Fed in any split, the text equals HashBytes
// of the whole. Made for a hash method ordinal that names no digest
// (ForMethod), it takes the pieces and gives "".
class TPieceDigest {
 public:
  explicit TPieceDigest(EDigestAlgorithm aAlgorithm);
  // By hash method ordinal, as HashBytesWith.
  static TPieceDigest ForMethod(int hashMethodOrdinal);

  void Add(std::span<const std::uint8_t> aPiece);
  // The digest text of every piece added; no piece may follow.
  std::string FinalText();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* aContext) const noexcept;
  };
  TPieceDigest() = default;  // names no digest

  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// Digest text of `aSize` bytes of `aStream` from its current position.
//   aSize >= 0: that many bytes (0 digests the empty input and reads nothing);
//     a size running past the end digests the bytes up to the end, no error.
//   aSize < 0: from the current position to the end of the stream.
//   aLeavePosition true: the stream is left after the last byte read;
//     false: it is put back where it was on entry, also when reading fails.
// Reading stops at the first short read, which is where the data ends.
// An error thrown by the stream (EReadError, ...) propagates unchanged, and
// bytes that were not read are never fed to the digest. Memory use is one
// buffer of at most kDigestBlockSize bytes, whatever the size.
// Once `aStop` is requested, the next block is not read: EOperationStopped
// is thrown instead.
std::string HashStream(EDigestAlgorithm aAlgorithm, TStream& aStream, std::int64_t aSize,
                       bool aLeavePosition, std::stop_token aStop = {});
// Digest text of all of `aData` (the empty input for an empty span).
std::string HashBytes(EDigestAlgorithm aAlgorithm, std::span<const std::uint8_t> aData);

// The per-standard helper classes: class-level functions only, never
// instantiated. Contracts as HashStream and HashBytes above.
template <EDigestAlgorithm Algorithm>
class TDigestHash {
 public:
  TDigestHash() = delete;

  static std::string Hash(TStream& aStream, std::int64_t aSize, bool aLeavePosition) {
    return HashStream(Algorithm, aStream, aSize, aLeavePosition);
  }
  static std::string Hash(const TBytes& aData) { return HashBytes(Algorithm, aData); }
  static std::string Hash(std::span<const std::uint8_t> aData) {
    return HashBytes(Algorithm, aData);
  }
};

// MD5 (RFC 1321): 16 bytes, 32 characters.
class TMD5Hash final : public TDigestHash<EDigestAlgorithm::MD5> {};
// SHA-1 (FIPS 180-4): 20 bytes, 40 characters.
class TSHA1Hash final : public TDigestHash<EDigestAlgorithm::SHA1> {};
// SHA-256 (FIPS 180-4): 32 bytes, 64 characters.
class TSHA256Hash final : public TDigestHash<EDigestAlgorithm::SHA256> {};

// Digest by hash method ordinal (the values of EHashMethod): 1 MD5, 2 SHA-1,
// 3 SHA-256. Any other ordinal (EHM_None included) yields "" without touching
// the stream. Otherwise as HashStream and HashBytes.
std::string HashStreamWith(int hashMethodOrdinal, TStream& aStream, std::int64_t aSize,
                           bool aLeavePosition, std::stop_token aStop = {});
std::string HashBytesWith(int hashMethodOrdinal, std::span<const std::uint8_t> aData);
std::string HashBytesWith(int hashMethodOrdinal, const TBytes& aData);

}  // namespace flk
