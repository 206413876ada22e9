#include "delta/RsyncDelta.h"

#include <librsync.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace flk::delta {

namespace {

// librsync writes its errors to standard error unless told otherwise; its
// outcome codes say all this wrapper needs. Called before librsync runs
// anything that could log (rs_sig_args, any job).
void DropTrace(rs_loglevel, const char*) {}

void SilenceLibrsync() {
  static std::once_flag once;
  std::call_once(once, [] { rs_trace_to(DropTrace); });
}

// A signature's header: magic number, block length, strong sum length, each
// 4 bytes big-endian.
constexpr std::size_t kSignatureHeaderBytes = 12;
// Output buffers: large, so that a long delta or patch costs few iterations.
constexpr std::size_t kOutputBufferBytes = 1024 * 1024;
constexpr std::size_t kSignatureOutputBufferBytes = 256 * 1024;

std::uint32_t ReadBigEndian32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::string ResultText(rs_result result) { return rs_strerror(result); }

struct JobDeleter {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using JobPtr = std::unique_ptr<rs_job_t, JobDeleter>;

JobPtr CheckedJob(rs_job_t* job) {
  SilenceLibrsync();
  if (job == nullptr) throw EDeltaError("librsync could not start a job (out of memory)");
  return JobPtr(job);
}

// Drives one librsync job through rs_job_iter: input as it is given, output
// through the buffer to the sink, outside librsync's frames. Subclasses say
// how a failure reads and may limit or filter the output.
class JobDriver {
 public:
  JobDriver(rs_job_t* job, std::size_t bufferBytes)
      : job_(CheckedJob(job)),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(bufferBytes)),
        bufferBytes_(bufferBytes) {}
  virtual ~JobDriver() = default;
  JobDriver(const JobDriver&) = delete;
  JobDriver& operator=(const JobDriver&) = delete;

  // Feeds `input` (the end of the input when `eof`) and runs the job until
  // it needs more input or has ended.
  void feed(std::span<const std::uint8_t> input, bool eof, const Sink& out) {
    if (broken_) throw EDeltaError("The job failed before and cannot go on");
    try {
      run(input, eof, out);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 protected:
  // One step of the job; a subclass may hold a lock around it.
  virtual rs_result iterate(rs_buffers_t& buffers) { return rs_job_iter(job_.get(), &buffers); }
  // The most output bytes the next iteration may make (at least 1).
  virtual std::size_t room() const { return bufferBytes_; }
  // Raises what a callback stored during the last iteration, if anything.
  virtual void rethrowStored() {}
  // Raises the error for a librsync failure.
  [[noreturn]] virtual void fail(rs_result result) = 0;
  // Raises the error for input that went on after the job ended.
  [[noreturn]] virtual void trailing() = 0;
  // Hands a piece of output on.
  virtual void deliver(std::span<const std::uint8_t> piece, const Sink& out) { out(piece); }

 private:
  void run(std::span<const std::uint8_t> input, bool eof, const Sink& out) {
    if (done_) {
      if (!input.empty()) trailing();
      return;
    }
    rs_buffers_t buffers{};
    // librsync does not write through next_in.
    buffers.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
    buffers.avail_in = input.size();
    buffers.eof_in = eof ? 1 : 0;
    for (;;) {
      const std::size_t space = std::min(bufferBytes_, room());
      buffers.next_out = reinterpret_cast<char*>(buffer_.get());
      buffers.avail_out = space;
      const std::size_t inputBefore = buffers.avail_in;
      const rs_result result = iterate(buffers);
      const std::size_t made = space - buffers.avail_out;
      rethrowStored();
      if (result != RS_DONE && result != RS_BLOCKED) fail(result);
      if (made > 0) deliver({buffer_.get(), made}, out);
      if (result == RS_DONE) {
        done_ = true;
        if (buffers.avail_in > 0) trailing();
        return;
      }
      const bool progress = made > 0 || buffers.avail_in < inputBefore;
      if (!eof && buffers.avail_in == 0 && (buffers.avail_out > 0 || !progress)) {
        return;  // all input taken: the job waits for more
      }
      if (!progress) {
        // Blocked at the end of the input: the stream is incomplete. (Before
        // the end librsync takes all input it is given.)
        fail(eof ? RS_INPUT_ENDED : RS_INTERNAL_ERROR);
      }
    }
  }

  JobPtr job_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // librsync fills it; never zeroed
  std::size_t bufferBytes_;
  bool done_ = false;
  bool broken_ = false;
};

}  // namespace

// --- Block lengths -------------------------------------------------------

std::vector<std::uint8_t> SignWholeFile(std::int64_t fileSize, std::uint32_t blockLength,
                                        const WindowSigner& signWindow) {
  const std::int64_t half = fileSize / 2 / blockLength * blockLength;
  if (half < kParallelSignatureHalf) return signWindow(0, fileSize, true);
  std::vector<std::uint8_t> second;
  std::exception_ptr secondError;
  std::vector<std::uint8_t> signature;
  {
    std::jthread secondHalf([&] {
      try {
        second = signWindow(half, fileSize - half, false);
      } catch (...) {
        secondError = std::current_exception();
      }
    });
    signature = signWindow(0, half, true);
  }
  if (secondError) std::rethrow_exception(secondError);
  signature.insert(signature.end(), second.begin(), second.end());
  return signature;
}

std::uint32_t ChooseBlockLength(std::int64_t fileSize) {
  constexpr std::int64_t kTargetBlocks = std::int64_t{1} << 18;
  std::uint32_t length = 2048;
  while (length < kMaxBlockLength && fileSize > kTargetBlocks * length) length *= 2;
  return length;
}

void CheckBlockLength(std::uint32_t blockLength, std::int64_t fileSize) {
  const bool valid = blockLength >= kMinBlockLength && blockLength <= kMaxBlockLength &&
                     fileSize >= 0 &&
                     (fileSize + blockLength - 1) / blockLength <= kMaxSignatureBlocks;
  if (!valid) {
    throw EDeltaError("Invalid block length " + std::to_string(blockLength) + " for a file of " +
                      std::to_string(fileSize) + " bytes");
  }
}

// --- SignatureMaker ------------------------------------------------------

struct SignatureMaker::Job final : JobDriver {
  Job(rs_job_t* job, bool withHeader)
      : JobDriver(job, kSignatureOutputBufferBytes), skip(withHeader ? 0 : kSignatureHeaderBytes) {}

  [[noreturn]] void fail(rs_result result) override {
    throw EDeltaError("Could not make the signature: " + ResultText(result));
  }
  [[noreturn]] void trailing() override {
    throw EDeltaError("Input after the end of the signature");
  }
  // Drops the header of a window after the first.
  void deliver(std::span<const std::uint8_t> piece, const Sink& out) override {
    const std::size_t dropped = std::min(skip, piece.size());
    skip -= dropped;
    if (dropped < piece.size()) out(piece.subspan(dropped));
  }

  std::size_t skip;
};

namespace {

rs_job_t* BeginSignature(std::int64_t fileSize, std::uint32_t blockLength) {
  SilenceLibrsync();
  CheckBlockLength(blockLength, fileSize);
  rs_magic_number magic = RS_RK_BLAKE2_SIG_MAGIC;
  std::size_t length = blockLength;
  std::size_t strongLength = static_cast<std::size_t>(-1);  // the least that is safe
  const rs_result result = rs_sig_args(fileSize, &magic, &length, &strongLength);
  if (result != RS_DONE) {
    throw EDeltaError("Could not make the signature: " + ResultText(result));
  }
  return rs_sig_begin(length, strongLength, magic);
}

}  // namespace

SignatureMaker::SignatureMaker(std::int64_t fileSize, std::uint32_t blockLength, bool withHeader)
    : job_(std::make_unique<Job>(BeginSignature(fileSize, blockLength), withHeader)) {}

SignatureMaker::~SignatureMaker() = default;

void SignatureMaker::add(std::span<const std::uint8_t> data, const Sink& out) {
  job_->feed(data, false, out);
}

void SignatureMaker::finish(const Sink& out) { job_->feed({}, true, out); }

// --- Signature -----------------------------------------------------------

namespace {

// Loads a signature into librsync's structure; it has no output.
class SignatureLoader final : public JobDriver {
 public:
  explicit SignatureLoader(rs_signature_t** sums) : JobDriver(rs_loadsig_begin(sums), 64) {}

  [[noreturn]] void fail(rs_result result) override {
    switch (result) {
      case RS_BAD_MAGIC:
        throw EDeltaError("Malformed signature: bad magic number");
      case RS_INPUT_ENDED:
        throw EDeltaError("Malformed signature: it ends within a block's sums");
      case RS_MEM_ERROR:
        throw EDeltaError("Out of memory loading a signature");
      default:
        throw EDeltaError("Malformed signature: " + ResultText(result));
    }
  }
  [[noreturn]] void trailing() override {
    throw EDeltaError("Malformed signature: bytes after its end");
  }
};

[[noreturn]] void Malformed(const std::string& what) {
  throw EDeltaError("Malformed signature: " + what);
}

// Checks everything librsync would take on trust or use to size memory.
void ValidateSignature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxSignatureBytes) {
    throw EDeltaError("Signature too large: " + std::to_string(bytes.size()) + " bytes (at most " +
                      std::to_string(kMaxSignatureBytes) + ")");
  }
  if (bytes.size() < kSignatureHeaderBytes) Malformed("it ends within its header");
  const std::uint32_t magic = ReadBigEndian32(bytes.data());
  if (magic == RS_MD4_SIG_MAGIC || magic == RS_RK_MD4_SIG_MAGIC) {
    Malformed("MD4 signatures are not accepted");
  }
  if (magic != RS_BLAKE2_SIG_MAGIC && magic != RS_RK_BLAKE2_SIG_MAGIC) {
    Malformed("bad magic number");
  }
  const std::uint32_t blockLength = ReadBigEndian32(bytes.data() + 4);
  if (blockLength < kMinBlockLength || blockLength > kMaxBlockLength) {
    Malformed("invalid block length " + std::to_string(blockLength));
  }
  const std::uint32_t strongLength = ReadBigEndian32(bytes.data() + 8);
  if (strongLength < 1 || strongLength > RS_MAX_STRONG_SUM_LENGTH) {
    Malformed("invalid strong sum length " + std::to_string(strongLength));
  }
  const std::size_t sums = bytes.size() - kSignatureHeaderBytes;
  const std::size_t record = 4 + strongLength;
  if (sums % record != 0) Malformed("it ends within a block's sums");
  if (static_cast<std::int64_t>(sums / record) > kMaxSignatureBlocks) {
    Malformed("more than " + std::to_string(kMaxSignatureBlocks) + " blocks");
  }
}

}  // namespace

std::shared_ptr<const Signature> Signature::Parse(std::span<const std::uint8_t> bytes) {
  ValidateSignature(bytes);
  std::shared_ptr<Signature> signature(new Signature());
  {
    SignatureLoader loader(&signature->sums_);
    loader.feed(bytes, true, [](std::span<const std::uint8_t>) {});
  }
  if (signature->sums_ == nullptr) Malformed("it could not be read");
  const rs_result indexed = rs_build_hash_table(signature->sums_);
  if (indexed != RS_DONE) {
    throw EDeltaError("Could not index the signature: " + ResultText(indexed));
  }
  const std::size_t record = 4 + ReadBigEndian32(bytes.data() + 8);
  signature->blockLength_ = ReadBigEndian32(bytes.data() + 4);
  signature->blockCount_ =
      static_cast<std::int64_t>((bytes.size() - kSignatureHeaderBytes) / record);
  return signature;
}

std::shared_ptr<const Signature> Signature::Empty() {
  static const std::shared_ptr<const Signature> empty = [] {
    std::array<std::uint8_t, kSignatureHeaderBytes> header{};
    const auto put = [&header](std::size_t at, std::uint32_t value) {
      for (std::size_t i = 0; i < 4; ++i) {
        header[at + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
      }
    };
    put(0, RS_RK_BLAKE2_SIG_MAGIC);
    put(4, 2048);
    put(8, RS_MAX_STRONG_SUM_LENGTH);
    return Parse(header);
  }();
  return empty;
}

Signature::~Signature() {
  if (sums_ != nullptr) rs_free_sumset(sums_);
}

// --- DeltaMaker ----------------------------------------------------------

struct DeltaMaker::Job final : JobDriver {
  Job(rs_signature_t* sums, std::mutex& scanning)
      : JobDriver(rs_delta_begin(sums), kOutputBufferBytes), scanning(scanning) {}

  rs_result iterate(rs_buffers_t& buffers) override {
    const std::lock_guard lock(scanning);
    return JobDriver::iterate(buffers);
  }

  [[noreturn]] void fail(rs_result result) override {
    throw EDeltaError("Could not make the delta: " + ResultText(result));
  }
  [[noreturn]] void trailing() override { throw EDeltaError("Input after the end of the delta"); }

  std::mutex& scanning;
};

DeltaMaker::DeltaMaker(std::shared_ptr<const Signature> signature)
    : signature_(std::move(signature)) {
  if (!signature_) throw EDeltaError("A delta needs a signature");
  // librsync takes the signature as non-const: it updates its lookup
  // counters, under signature_->scanning_.
  job_ = std::make_unique<Job>(signature_->sums_, signature_->scanning_);
}

DeltaMaker::~DeltaMaker() = default;

void DeltaMaker::add(std::span<const std::uint8_t> data, const Sink& out) {
  job_->feed(data, false, out);
}

void DeltaMaker::finish(const Sink& out) { job_->feed({}, true, out); }

// --- Patcher -------------------------------------------------------------

struct Patcher::Job final : JobDriver {
  Job(BasisReader reader, std::int64_t size, std::int64_t limit)
      : JobDriver(rs_patch_begin(&Job::CopyFromBasis, this), BufferBytes(limit)),
        basis(std::move(reader)),
        basisSize(std::max<std::int64_t>(size, 0)),
        maxOutput(std::max<std::int64_t>(limit, 0)) {}

  // No larger than the output allowed (and one byte more).
  static std::size_t BufferBytes(std::int64_t limit) {
    return limit >= static_cast<std::int64_t>(kOutputBufferBytes)
               ? kOutputBufferBytes
               : static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)) + 1;
  }

  // librsync's copy callback: never lets an exception into librsync's
  // frames; it keeps it for rethrowStored.
  static rs_result CopyFromBasis(void* opaque, rs_long_t pos, std::size_t* len, void** buf) {
    auto* self = static_cast<Job*>(opaque);
    try {
      self->copy(pos, *len, static_cast<std::uint8_t*>(*buf));
      return RS_DONE;
    } catch (...) {
      self->stored = std::current_exception();
      return RS_IO_ERROR;
    }
  }

  void copy(std::int64_t offset, std::size_t length, std::uint8_t* into) {
    if (!basis) throw EDeltaError("The delta copies from a basis, but none was named");
    if (offset < 0 || length > static_cast<std::uint64_t>(basisSize) ||
        offset > basisSize - static_cast<std::int64_t>(length)) {
      throw EDeltaError("The delta reads past the end of its basis (offset " +
                        std::to_string(offset) + ", length " + std::to_string(length) + ", basis " +
                        std::to_string(basisSize) + " bytes)");
    }
    const std::size_t read = basis(offset, {into, length});
    if (read < length) {
      throw EDeltaError("The basis ended early: " + std::to_string(read) + " of " +
                        std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                        " (it should hold " + std::to_string(basisSize) + " bytes)");
    }
  }

  // One byte more than allowed, so that output beyond the limit shows.
  std::size_t room() const override {
    const std::int64_t remaining = maxOutput - produced;  // >= 0: deliver checks
    return remaining >= static_cast<std::int64_t>(kOutputBufferBytes)
               ? kOutputBufferBytes
               : static_cast<std::size_t>(remaining) + 1;
  }

  void rethrowStored() override {
    if (stored) std::rethrow_exception(std::exchange(stored, nullptr));
  }

  [[noreturn]] void fail(rs_result result) override {
    switch (result) {
      case RS_BAD_MAGIC:
        throw EDeltaError("Malformed delta: bad magic number");
      case RS_INPUT_ENDED:
        throw EDeltaError("Malformed delta: it ends before its end command");
      case RS_CORRUPT:
        throw EDeltaError("Malformed delta: invalid command");
      case RS_MEM_ERROR:
        throw EDeltaError("Out of memory applying a delta");
      default:
        throw EDeltaError("Malformed delta: " + ResultText(result));
    }
  }
  [[noreturn]] void trailing() override {
    throw EDeltaError("Malformed delta: bytes after its end command");
  }

  void deliver(std::span<const std::uint8_t> piece, const Sink& out) override {
    produced += static_cast<std::int64_t>(piece.size());
    if (produced > maxOutput) {
      throw EDeltaError("The delta makes more than " + std::to_string(maxOutput) + " bytes");
    }
    out(piece);
  }

  BasisReader basis;
  std::int64_t basisSize;
  std::int64_t maxOutput;
  std::int64_t produced = 0;
  std::exception_ptr stored;
};

Patcher::Patcher(BasisReader basis, std::int64_t basisSize, std::int64_t maxOutput)
    : job_(std::make_unique<Job>(std::move(basis), basisSize, maxOutput)) {}

Patcher::~Patcher() = default;

void Patcher::add(std::span<const std::uint8_t> delta, const Sink& out) {
  job_->feed(delta, false, out);
}

void Patcher::finish(const Sink& out) { job_->feed({}, true, out); }

std::int64_t Patcher::produced() const { return job_->produced; }

}  // namespace flk::delta
