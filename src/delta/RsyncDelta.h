#pragma once
// Signatures, deltas and patches in the rolling-checksum style, on librsync.
//
// A copy that sends only what changed works in three steps: the side that
// holds the old file (the basis) makes its signature (a weak rolling sum
// and a strong sum of each block); the side that holds the new file makes
// a delta against that signature (copy this range of the basis, then these
// literal bytes, ...); the basis side applies the delta to the basis and
// gets the new file. Each class below is one streaming librsync job: bytes
// go in with `add` in pieces of any size, the job's output comes out
// through a Sink as it is made, and `finish` ends the input and flushes
// the rest. Nothing here touches a file or the network.
//
// Signatures are made window by window: a window is a run of whole blocks
// (the file's last window may end in a shorter block), and the windows'
// outputs joined in order are the signature of the whole file (the first
// window carries the signature's header, the others none). A delta is one
// complete stream: a delta made from any run of the new file's bytes
// applies on its own, so a long file may be sent as deltas of consecutive
// windows, each patched on its own.
//
// Input from a peer (a signature, a delta) is checked: malformed bytes, a
// copy that reads outside the basis, and output beyond the size the caller
// allows end with EDeltaError; no input makes a job use more than memory
// proportional to the signature's blocks or the job's own buffers.
//
// Thread safety: one object is used by one thread at a time; different
// objects (also of one Signature) may be used on different threads at once.
// A Signature is immutable once parsed and may be shared by any number of
// DeltaMakers at once (librsync counts its lookups in the signature, so the
// makers of one signature take turns for each piece they scan).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/Exception.h"

struct rs_job;
struct rs_signature;

namespace flk::delta {

// Malformed or hostile input, or a job that could not go on. The message
// says what, e.g. "Malformed signature: bad magic number", "Malformed delta:
// it ends before its end command", "The delta reads past the end of its
// basis (offset 4096, length 8192, basis 6000 bytes)", "The delta makes more
// than 1048576 bytes".
FLK_DECLARE_EXCEPTION(EDeltaError, Exception);

// Receives a job's output as it is made; the span is valid during the call.
using Sink = std::function<void(std::span<const std::uint8_t>)>;

// Block lengths a signature may use.
inline constexpr std::uint32_t kMinBlockLength = 512;
inline constexpr std::uint32_t kMaxBlockLength = 1024 * 1024;
// The most blocks a signature may describe; a signature's size is at most
// this many times (4 + the strong sum's length) bytes plus its header.
inline constexpr std::int64_t kMaxSignatureBlocks = std::int64_t{1} << 20;
// The most bytes a signature may hold (its header included).
inline constexpr std::size_t kMaxSignatureBytes = 48 * 1024 * 1024;

// The block length for the signature of a file of `fileSize` bytes: the
// smallest power of two from 2 KiB that keeps the file within 2^18 blocks
// (so a 1 GiB file gets 4 KiB blocks and a signature of about 3 MiB),
// at most kMaxBlockLength.
std::uint32_t ChooseBlockLength(std::int64_t fileSize);

// Raises EDeltaError "Invalid block length L for a file of S bytes" when
// `blockLength` is outside kMinBlockLength..kMaxBlockLength or would cut a
// file of `fileSize` bytes into more than kMaxSignatureBlocks blocks.
void CheckBlockLength(std::uint32_t blockLength, std::int64_t fileSize);

// Makes the signature of one window of a file of `fileSize` bytes. The
// strong sum's length depends on the whole file's size, so every window of
// one file gets the same. Raises EDeltaError for a block length that
// CheckBlockLength refuses.
class SignatureMaker {
 public:
  SignatureMaker(std::int64_t fileSize, std::uint32_t blockLength, bool withHeader);
  ~SignatureMaker();
  SignatureMaker(const SignatureMaker&) = delete;
  SignatureMaker& operator=(const SignatureMaker&) = delete;

  void add(std::span<const std::uint8_t> data, const Sink& out);
  void finish(const Sink& out);

 private:
  struct Job;
  std::unique_ptr<Job> job_;
};

// The signature of a whole file of `fileSize` bytes, window by window:
// `signWindow(offset, count, first)` returns the signature of the window
// [offset, offset + count) (a SignatureMaker with the header when `first`).
// A file whose halves hold at least kParallelSignatureHalf bytes is signed
// as two windows on two threads at once (the second half from a block's
// start); the windows' signatures are joined. An exception of either
// window passes through, after both have ended.
using WindowSigner = std::function<std::vector<std::uint8_t>(std::int64_t offset, std::int64_t count, bool first)>;
inline constexpr std::int64_t kParallelSignatureHalf = 32 * 1024 * 1024;
std::vector<std::uint8_t> SignWholeFile(std::int64_t fileSize, std::uint32_t blockLength,
                                        const WindowSigner& signWindow);

// A whole signature, parsed and indexed for making deltas.
class Signature {
 public:
  // Parses `bytes` (a header and whole block sums). Raises EDeltaError
  // "Malformed signature: ..." for anything else (also a block length
  // outside the limits, or more than kMaxSignatureBytes bytes: "Signature
  // too large: N bytes (at most M)").
  static std::shared_ptr<const Signature> Parse(std::span<const std::uint8_t> bytes);
  // A signature of no blocks: a delta against it holds the new bytes as
  // literal data only (a basis is not needed to apply it).
  static std::shared_ptr<const Signature> Empty();

  ~Signature();
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  std::uint32_t blockLength() const { return blockLength_; }
  std::int64_t blockCount() const { return blockCount_; }

 private:
  Signature() = default;
  friend class DeltaMaker;
  rs_signature* sums_ = nullptr;
  // Held by a DeltaMaker while librsync scans against sums_.
  mutable std::mutex scanning_;
  std::uint32_t blockLength_ = 0;
  std::int64_t blockCount_ = 0;
};

// Makes one complete delta stream of the bytes given against a signature
// (kept alive by the maker).
class DeltaMaker {
 public:
  explicit DeltaMaker(std::shared_ptr<const Signature> signature);
  ~DeltaMaker();
  DeltaMaker(const DeltaMaker&) = delete;
  DeltaMaker& operator=(const DeltaMaker&) = delete;

  void add(std::span<const std::uint8_t> data, const Sink& out);
  void finish(const Sink& out);

 private:
  struct Job;
  std::shared_ptr<const Signature> signature_;
  std::unique_ptr<Job> job_;
};

// Reads `into.size()` bytes of the basis at `offset` (within the basis's
// size, which the patcher checks first); returns how many it read, fewer
// only where the basis ends early (the patcher then fails).
using BasisReader = std::function<std::size_t(std::int64_t offset, std::span<std::uint8_t> into)>;

// Applies one complete delta stream. The basis is `basisSize` bytes read
// through `basis` (no basis: size 0 and an empty reader; a delta that
// copies from it then fails with "The delta copies from a basis, but none
// was named"). The output may be at most `maxOutput` bytes.
class Patcher {
 public:
  Patcher(BasisReader basis, std::int64_t basisSize, std::int64_t maxOutput);
  ~Patcher();
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  // Raises EDeltaError for malformed input, a copy outside the basis, or
  // output beyond maxOutput; the exception of `basis` or `out` passes
  // through. After an exception the patcher may not be used again.
  void add(std::span<const std::uint8_t> delta, const Sink& out);
  // Raises EDeltaError "Malformed delta: it ends before its end command"
  // when the stream is incomplete.
  void finish(const Sink& out);
  // Bytes of output made so far.
  std::int64_t produced() const;

 private:
  struct Job;
  std::unique_ptr<Job> job_;
};

}  // namespace flk::delta
