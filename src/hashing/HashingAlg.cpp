#include "hashing/HashingAlg.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "base/Exception.h"
#include "base/Text.h"

namespace flk {

namespace {

struct TMdFree {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
using TMdHolder = std::unique_ptr<EVP_MD, TMdFree>;

// Only reached when the crypto library itself fails (no provider for the
// algorithm, no memory); never for anything the caller passed.
[[noreturn]] void ThrowDigestError(const std::string& what) {
  char reason[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  throw Exception(what + ". " + reason);
}

TMdHolder FetchDigest(const char* name) {
  TMdHolder md(EVP_MD_fetch(nullptr, name, nullptr));
  if (!md) ThrowDigestError(std::string("Digest ") + name + " is not available");
  return md;
}

// Fetching an implementation is a look-up in the provider tables with a
// global lock; each is done once (thread-safe static initialisation; a failed
// fetch is retried by the next call) and kept for the life of the process.
const EVP_MD* Digest(EDigestAlgorithm algorithm) {
  switch (algorithm) {
    case EDigestAlgorithm::MD5: {
      static const TMdHolder md = FetchDigest("MD5");
      return md.get();
    }
    case EDigestAlgorithm::SHA1: {
      static const TMdHolder md = FetchDigest("SHA1");
      return md.get();
    }
    case EDigestAlgorithm::SHA256: {
      static const TMdHolder md = FetchDigest("SHA256");
      return md.get();
    }
  }
  throw Exception("Unknown digest algorithm");
}

// Puts a stream back at the position it had on construction. Restore() does
// it on the normal path and reports a failing seek; if the holder is left by
// an exception instead, the destructor restores and swallows a second error
// so that the first one reaches the caller.
class TPositionRestorer {
 public:
  explicit TPositionRestorer(TStream& stream) : stream_(&stream), position_(stream.Position()) {}
  TPositionRestorer(const TPositionRestorer&) = delete;
  TPositionRestorer& operator=(const TPositionRestorer&) = delete;
  ~TPositionRestorer() {
    if (stream_ == nullptr) return;
    try {
      stream_->SetPosition(position_);
    } catch (...) {
    }
  }

  void Restore() {
    TStream* stream = std::exchange(stream_, nullptr);
    stream->SetPosition(position_);
  }

 private:
  TStream* stream_;
  std::int64_t position_;
};

// Reads up to `count` bytes into `buffer` and feeds what was returned.
// False when the read came back short, i.e. the data ended.
bool FeedBlock(TPieceDigest& engine, TStream& stream, std::uint8_t* buffer, std::int64_t count) {
  // Clamped so that a misbehaving stream can never make us feed bytes that
  // are not in the buffer.
  const std::int64_t read = std::clamp<std::int64_t>(stream.Read(buffer, count), 0, count);
  engine.Add({buffer, static_cast<std::size_t>(read)});
  return read == count;
}

// FeedBlock once `stop` allows it; throws EOperationStopped otherwise.
bool FeedBlockUnlessStopped(TPieceDigest& engine, TStream& stream, std::uint8_t* buffer,
                            std::int64_t count, const std::stop_token& stop) {
  if (stop.stop_requested()) throw EOperationStopped(std::string(kOperationStoppedText));
  return FeedBlock(engine, stream, buffer, count);
}

// Feeds one slice as full blocks followed by one read of the remainder.
// False when the data ended within the slice.
bool FeedSlice(TPieceDigest& engine, TStream& stream, std::uint8_t* buffer, std::int64_t slice,
               const std::stop_token& stop) {
  for (std::int64_t i = slice / kDigestBlockSize; i > 0; --i) {
    if (!FeedBlockUnlessStopped(engine, stream, buffer, kDigestBlockSize, stop)) return false;
  }
  const std::int64_t rest = slice % kDigestBlockSize;
  return rest == 0 || FeedBlockUnlessStopped(engine, stream, buffer, rest, stop);
}

std::optional<EDigestAlgorithm> AlgorithmOfOrdinal(int hashMethodOrdinal) {
  switch (hashMethodOrdinal) {
    case 1: return EDigestAlgorithm::MD5;
    case 2: return EDigestAlgorithm::SHA1;
    case 3: return EDigestAlgorithm::SHA256;
    default: return std::nullopt;
  }
}

}  // namespace

void TPieceDigest::ContextFree::operator()(EVP_MD_CTX* aContext) const noexcept { EVP_MD_CTX_free(aContext); }

TPieceDigest::TPieceDigest(EDigestAlgorithm aAlgorithm) : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(context_.get(), Digest(aAlgorithm), nullptr) != 1) {
    ThrowDigestError("Digest initialisation failed");
  }
}

TPieceDigest TPieceDigest::ForMethod(int hashMethodOrdinal) {
  const auto algorithm = AlgorithmOfOrdinal(hashMethodOrdinal);
  return algorithm ? TPieceDigest(*algorithm) : TPieceDigest();
}

void TPieceDigest::Add(std::span<const std::uint8_t> aPiece) {
  if (context_ && !aPiece.empty() && EVP_DigestUpdate(context_.get(), aPiece.data(), aPiece.size()) != 1) {
    ThrowDigestError("Digest update failed");
  }
}

std::string TPieceDigest::FinalText() {
  if (!context_) return std::string();
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) ThrowDigestError("Digest finalisation failed");
  return HexUpper(std::span<const std::uint8_t>(digest, length));
}

std::string HashStream(EDigestAlgorithm aAlgorithm, TStream& aStream, std::int64_t aSize,
                       bool aLeavePosition, std::stop_token aStop) {
  TPieceDigest engine(aAlgorithm);
  std::optional<TPositionRestorer> restorer;
  if (!aLeavePosition) restorer.emplace(aStream);

  std::int64_t remaining =
      aSize >= 0 ? aSize : std::max<std::int64_t>(0, aStream.Size() - aStream.Position());
  if (remaining > 0) {
    // A range shorter than a block never needs a whole block of buffer.
    const std::int64_t bufferSize = std::min(remaining, kDigestBlockSize);
    const auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bufferSize));
    while (remaining > 0) {
      const std::int64_t slice = std::min(remaining, kDigestSliceSize);
      if (!FeedSlice(engine, aStream, buffer.get(), slice, aStop)) break;
      remaining -= slice;
    }
  }

  std::string text = engine.FinalText();
  if (restorer) restorer->Restore();
  return text;
}

std::string HashBytes(EDigestAlgorithm aAlgorithm, std::span<const std::uint8_t> aData) {
  TPieceDigest engine(aAlgorithm);
  engine.Add(aData);
  return engine.FinalText();
}

std::string HashStreamWith(int hashMethodOrdinal, TStream& aStream, std::int64_t aSize,
                           bool aLeavePosition, std::stop_token aStop) {
  const auto algorithm = AlgorithmOfOrdinal(hashMethodOrdinal);
  return algorithm ? HashStream(*algorithm, aStream, aSize, aLeavePosition, std::move(aStop))
                   : std::string();
}

std::string HashBytesWith(int hashMethodOrdinal, std::span<const std::uint8_t> aData) {
  const auto algorithm = AlgorithmOfOrdinal(hashMethodOrdinal);
  return algorithm ? HashBytes(*algorithm, aData) : std::string();
}

std::string HashBytesWith(int hashMethodOrdinal, const TBytes& aData) {
  return HashBytesWith(hashMethodOrdinal, std::span<const std::uint8_t>(aData));
}

}  // namespace flk
