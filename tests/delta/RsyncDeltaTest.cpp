/*
 * Exercises the delta layer end to end. SignatureMaker turns an old file into signature bytes, and
 * Signature::Parse checks and loads them into a shared Signature. DeltaMaker compares a new file
 * against that signature and emits a delta stream, and Patcher replays the delta against the old
 * file, read through a BasisReader, to rebuild the new one. All three jobs take input through add
 * calls and then one finish call, each writing to a Sink, which Drive wraps. Other tests
 * hand-build bad signatures and deltas and check the exact EDeltaError texts, the output and block
 * limits, and how ChooseBlockLength and CheckBlockLength pick and vet block lengths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delta/RsyncDelta.h"

namespace flk::delta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Each draw of the seeded generator fills 8 bytes, and the last draw copies only what is left:
// size 13 takes 8 bytes, then 5. Any size therefore works, and the same seed always gives the same
// bytes, so cases can be rebuilt exactly.
Bytes RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

Bytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes joined;
  for (const auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// Takes the half-open range [from, to), so `to` must be at least `from` and at most the size.
std::span<const std::uint8_t> Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return std::span<const std::uint8_t>(bytes).subspan(from, to - from);
}

// Feeds `input` to a job in pieces of an odd size, so that pieces end
// inside blocks and commands.
template <class Job>
Bytes Drive(Job& job, std::span<const std::uint8_t> input, std::size_t piece = 100'003) {
  Bytes output;
  const Sink sink = [&output](std::span<const std::uint8_t> bytes) {
    output.insert(output.end(), bytes.begin(), bytes.end());
  };
  // The last piece is shorter: for example, 250,000 bytes go in as 100,003, 100,003 and 49,994. No
  // piece is sent for empty input, but finish still runs once, so an empty file still yields a
  // complete stream.
  for (std::size_t at = 0; at < input.size(); at += piece) {
    job.add(input.subspan(at, std::min(piece, input.size() - at)), sink);
  }
  job.finish(sink);
  return output;
}

Bytes Sign(std::span<const std::uint8_t> file, std::uint32_t blockLength) {
  // The last argument marks this as the first window of the file. Here the whole file is one
  // window; the window test passes true only for the window at offset 0.
  SignatureMaker maker(static_cast<std::int64_t>(file.size()), blockLength, true);
  return Drive(maker, file);
}

Bytes MakeDelta(const std::shared_ptr<const Signature>& signature,
                std::span<const std::uint8_t> file) {
  DeltaMaker maker(signature);
  return Drive(maker, file);
}

// The lambda captures `basis` by reference, so those bytes must outlive the Patcher. It returns
// fewer bytes than asked when the basis ends, and it assumes the offset is never past the basis
// size.
BasisReader ReaderOf(const Bytes& basis) {
  return [&basis](std::int64_t offset, std::span<std::uint8_t> into) {
    const std::size_t count =
        std::min(into.size(), basis.size() - static_cast<std::size_t>(offset));
    std::memcpy(into.data(), basis.data() + offset, count);
    return count;
  };
}

Bytes Patch(std::span<const std::uint8_t> delta, const Bytes& basis, std::int64_t maxOutput,
            std::size_t piece = 100'003) {
  Patcher patcher(ReaderOf(basis), static_cast<std::int64_t>(basis.size()), maxOutput);
  Bytes output = Drive(patcher, delta, piece);
  // Cross-checks the patcher's own count against the bytes the sink actually received.
  EXPECT_EQ(patcher.produced(), static_cast<std::int64_t>(output.size()));
  return output;
}

// A delta stream written by hand: the delta magic, then commands (or, not
// a delta, just the numbers put).
struct DeltaWriter {
  // Without the magic, the writer holds bare numbers. It is used that way for signature headers
  // and for an end command sent as a separate piece.
  explicit DeltaWriter(bool withMagic = true) {
    if (withMagic) put(0x72730236, 4);
  }
  Bytes bytes;
  // Writes `width` bytes, most significant first: put(0x1234, 2) pushes 0x12 and then 0x34. Bits
  // above the width are dropped.
  DeltaWriter& put(std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
      bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // COPY with 4-byte offset and 4-byte length.
  DeltaWriter& copy(std::uint32_t offset, std::uint32_t length) {
    return put(0x4F, 1).put(offset, 4).put(length, 4);
  }
  // LITERAL with a 4-byte length, followed by `data`.
  DeltaWriter& literal(std::uint32_t length, std::span<const std::uint8_t> data) {
    put(0x43, 1).put(length, 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  DeltaWriter& end() { return put(0, 1); }
};

// A signature header and `records` block records of zeros.
Bytes SignatureBytes(std::uint32_t magic, std::uint32_t blockLength, std::uint32_t strongLength,
                     std::size_t records, std::size_t extra = 0) {
  DeltaWriter writer(false);
  writer.put(magic, 4).put(blockLength, 4).put(strongLength, 4);
  // Appends zero bytes for `records` records of 4 + strongLength bytes each, then `extra` more.
  // For example, 2 records with 8-byte sums add 24 bytes after the 12-byte header.
  writer.bytes.resize(writer.bytes.size() + records * (4 + strongLength) + extra);
  return writer.bytes;
}

constexpr std::uint32_t kRkBlake2Magic = 0x72730147;
constexpr std::uint32_t kBlake2Magic = 0x72730137;

// --- Round trips ---------------------------------------------------------

TEST(RsyncDeltaTest, RoundTripsRebuildTheNewFile) {
  // 4 MiB + 1000 is not a multiple of the 2048-byte block length chosen for it, so the old file
  // ends in a short block.
  const Bytes base = RandomBytes(4 * MiB + 1000, 1);
  const Bytes extra = RandomBytes(512 * KiB, 2);
  Bytes scattered = base;
  for (std::size_t block = 0; block < 10; ++block) {
    const Bytes fresh = RandomBytes(4 * KiB, 100 + block);
    // Ten 4 KiB changes sit 409 KiB apart, each starting 3 KiB into its stride. Their 40 KiB is
    // about 1 % of the 4 MiB file, as the case's label says.
    std::copy(fresh.begin(), fresh.end(), scattered.begin() + block * 409 * KiB + 3 * KiB);
  }
  struct Case {
    std::string name;
    Bytes oldFile;
    Bytes newFile;
    // The delta's most bytes as a share of the new file (0: not checked).
    double maxDeltaShare;
  };
  const Case cases[] = {
      {"changed scattered blocks (1 %)", base, scattered, 0.03},
      {"insertion in the middle", base,
       Concat(
           {Slice(base, 0, 2 * MiB), Slice(extra, 0, 64 * KiB), Slice(base, 2 * MiB, base.size())}),
       0.03},
      {"truncation", base, Bytes(base.begin(), base.begin() + 3 * MiB + 17), 0.01},
      {"growth", base, Concat({base, extra}), 0.15},
      {"empty old file", {}, extra, 0},
      {"old larger than new", base,
       Concat({Slice(base, MiB, 2 * MiB), Slice(base, 3 * MiB, 3 * MiB + 512 * KiB)}), 0.05},
      {"identical", base, base, 0.01},
      {"new empty", base, {}, 0},
      {"both empty", {}, {}, 0},
  };
  // Each case signs the old file with the block length chosen for its size, makes the delta, and
  // patches with a limit of exactly the new size, so any extra output would throw.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = Signature::Parse(
        Sign(c.oldFile, ChooseBlockLength(static_cast<std::int64_t>(c.oldFile.size()))));
    const Bytes delta = MakeDelta(signature, c.newFile);
    EXPECT_EQ(Patch(delta, c.oldFile, static_cast<std::int64_t>(c.newFile.size())), c.newFile);
    if (c.maxDeltaShare > 0) {
      EXPECT_LE(static_cast<double>(delta.size()),
                c.maxDeltaShare * static_cast<double>(c.newFile.size()));
    }
    // Even an empty new file gets a stream (magic and end command), which must stay within 16
    // bytes.
    if (c.newFile.empty()) {
      EXPECT_LE(delta.size(), 16u);
    }
  }
}

TEST(RsyncDeltaTest, WindowSignaturesJoinedAreTheWholeSignature) {
  const Bytes file = RandomBytes(MiB + 777, 3);
  const std::uint32_t blockLength = 2048;
  const Bytes whole = Sign(file, blockLength);

  // Windows span 64 whole blocks (131,072 bytes), so every window except the last starts on a
  // block boundary. With 1,049,353 bytes that makes 9 windows, the last of 777 bytes.
  const std::size_t window = 64 * blockLength;
  Bytes joined;
  for (std::size_t at = 0; at < file.size(); at += window) {
    // Only the first window passes true; the joined output must equal the single-pass signature
    // byte for byte.
    SignatureMaker maker(static_cast<std::int64_t>(file.size()), blockLength, at == 0);
    const Bytes part = Drive(maker, Slice(file, at, std::min(file.size(), at + window)), 5000);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, whole);

  const auto signature = Signature::Parse(joined);
  EXPECT_EQ(signature->blockLength(), blockLength);
  // The count rounds up: (1,049,353 + 2047) / 2048 = 513, the last block holding 777 bytes.
  EXPECT_EQ(signature->blockCount(),
            static_cast<std::int64_t>((file.size() + blockLength - 1) / blockLength));
}

TEST(RsyncDeltaTest, DeltasOfConsecutiveWindowsPatchedAloneJoinToTheNewFile) {
  const Bytes oldFile = RandomBytes(2 * MiB, 4);
  Bytes newFile =
      Concat({Slice(oldFile, 0, MiB), RandomBytes(10'000, 5), Slice(oldFile, MiB, oldFile.size())});
  // The flipped byte lies in the old data moved after the 10,000-byte insertion, so one block
  // there no longer matches.
  newFile[1'500'000] ^= 0xFF;
  const auto signature = Signature::Parse(Sign(oldFile, 2048));

  // Each 300,000-byte slice of the new file gets its own delta and is patched alone with its own
  // output limit, so each delta must stand without the others.
  const std::size_t window = 300'000;  // not a multiple of the block length
  Bytes joined;
  for (std::size_t at = 0; at < newFile.size(); at += window) {
    const std::size_t end = std::min(newFile.size(), at + window);
    const Bytes delta = MakeDelta(signature, Slice(newFile, at, end));
    const Bytes part = Patch(delta, oldFile, static_cast<std::int64_t>(end - at));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, newFile);
}

TEST(RsyncDeltaTest, EmptySignatureGivesLiteralDeltasThatNeedNoBasis) {
  // Empty hands out one shared instance rather than a new signature per call.
  EXPECT_EQ(Signature::Empty().get(), Signature::Empty().get());
  EXPECT_EQ(Signature::Empty()->blockCount(), 0);

  const Bytes file = RandomBytes(MiB + 5, 6);
  const Bytes delta = MakeDelta(Signature::Empty(), file);
  // With no blocks to match, the delta is all literal data; its overhead must stay under 64 KiB
  // for a file of about 1 MiB.
  EXPECT_LE(delta.size(), file.size() + 64 * KiB);
  // No reader and a basis size of 0 are enough, since a literal-only delta never copies.
  Patcher patcher({}, 0, static_cast<std::int64_t>(file.size()));
  EXPECT_EQ(Drive(patcher, delta), file);
}

TEST(RsyncDeltaTest, SharedSignatureServesDeltaMakersOnSeveralThreads) {
  const Bytes oldFile = RandomBytes(MiB, 7);
  Bytes newFile = oldFile;
  newFile[500'000] ^= 1;
  const auto signature = Signature::Parse(Sign(oldFile, 2048));
  const Bytes expected = MakeDelta(signature, newFile);
  std::vector<Bytes> deltas(4);
  {
    // The jthreads join when this block ends, before the deltas are compared; all four read the
    // same shared signature at once.
    std::vector<std::jthread> threads;
    for (Bytes& delta : deltas) {
      threads.emplace_back([&] { delta = MakeDelta(signature, newFile); });
    }
  }
  for (const Bytes& delta : deltas) EXPECT_EQ(delta, expected);
}

TEST(RsyncDeltaTest, PatchesWhenInputEndsAsTheOutputBufferFills) {
  // Output of a power of two (as large as any job's buffer) ends exactly
  // where a piece of input ends; the rest of the delta comes later.
  for (const std::size_t length : {256 * KiB, MiB, 2 * MiB}) {
    SCOPED_TRACE(length);
    const Bytes data = RandomBytes(length, 16);
    DeltaWriter writer;
    writer.literal(static_cast<std::uint32_t>(length), data);
    Bytes output;
    const Sink sink = [&output](std::span<const std::uint8_t> bytes) {
      output.insert(output.end(), bytes.begin(), bytes.end());
    };
    Patcher patcher({}, 0, 4 * MiB);
    // The literal fills the output buffer exactly as this piece ends, and the end command arrives
    // only in the next add.
    patcher.add(writer.bytes, sink);
    patcher.add(DeltaWriter(false).end().bytes, sink);
    patcher.finish(sink);
    EXPECT_EQ(output, data);
  }
}

// --- Bad input -----------------------------------------------------------

TEST(RsyncDeltaTest, MalformedDeltasRaiseDeltaErrors) {
  const Bytes basis = RandomBytes(64 * KiB, 8);
  // The new file is the basis plus 3000 random bytes, so the valid delta holds both copies and a
  // literal.
  const Bytes valid =
      MakeDelta(Signature::Parse(Sign(basis, 2048)), Concat({basis, RandomBytes(3000, 9)}));
  const Bytes literal = RandomBytes(100, 10);
  struct Case {
    std::string name;
    Bytes delta;
    std::size_t basisSize;  // of `basis`; 0: no basis
    std::int64_t maxOutput;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, 0, MiB, "Malformed delta: it ends before its end command"},
      {"truncated before the end command", Bytes(valid.begin(), valid.end() - 1), basis.size(), MiB,
       "Malformed delta: it ends before its end command"},
      {"truncated within a literal", Bytes(valid.begin(), valid.end() - 100), basis.size(), MiB,
       "Malformed delta: it ends before its end command"},
      {"garbage", RandomBytes(5000, 11), basis.size(), MiB, "Malformed delta: bad magic number"},
      {"a signature's magic", SignatureBytes(kRkBlake2Magic, 2048, 8, 1), basis.size(), MiB,
       "Malformed delta: bad magic number"},
      {"reserved command", DeltaWriter().put(0x60, 1).end().bytes, basis.size(), MiB,
       "Malformed delta: invalid command"},
      {"bytes after the end command", Concat({valid, literal}), basis.size(), MiB,
       "Malformed delta: bytes after its end command"},
      {"copy past the basis", DeltaWriter().copy(4096, 8192).end().bytes, 6000, MiB,
       "The delta reads past the end of its basis (offset 4096, length 8192, basis 6000 bytes)"},
      {"copy without a basis", DeltaWriter().copy(0, 10).end().bytes, 0, MiB,
       "The delta copies from a basis, but none was named"},
      {"tiny delta copying a lot",
       [] {
         DeltaWriter writer;
         for (int i = 0; i < 100; ++i) writer.copy(0, 64 * KiB);
         return writer.end().bytes;
       }(),
       basis.size(), MiB, "The delta makes more than 1048576 bytes"},
      {"literal beyond the output limit", DeltaWriter().literal(1u << 30, literal).bytes, 0, 50,
       "The delta makes more than 50 bytes"},
      {"valid but longer than allowed", valid, basis.size(), 64 * KiB,
       "The delta makes more than 65536 bytes"},
  };
  // librsync's own error lines are kept off standard error.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader sees only basisSize bytes (6000 in the copy-past case), matching the size the
    // patcher is told.
    const Bytes basisPart(basis.begin(), basis.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(c.basisSize, basis.size())));
    // A basis size of 0 gives an empty reader, which the patcher takes as no basis named.
    Patcher patcher(c.basisSize == 0 ? BasisReader{} : ReaderOf(basisPart),
                    static_cast<std::int64_t>(c.basisSize), c.maxOutput);
    try {
      Drive(patcher, c.delta, 1000);
      ADD_FAILURE() << "no error";
    } catch (const EDeltaError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // Even after failing, the patcher has produced at most one byte beyond its limit.
    EXPECT_LE(patcher.produced(), c.maxOutput + 1);
    // The patcher stays failed.
    EXPECT_THROW(patcher.add(literal, [](std::span<const std::uint8_t>) {}), EDeltaError);
  }
  // librsync's own error lines must not leak to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RsyncDeltaTest, BasisFailuresPassThroughThePatcher) {
  const Bytes basis = RandomBytes(64 * KiB, 12);
  const Bytes delta = MakeDelta(Signature::Parse(Sign(basis, 2048)), basis);
  const Sink drop = [](std::span<const std::uint8_t>) {};

  // The basis ends early.
  Patcher shortBasis([](std::int64_t, std::span<std::uint8_t> into) { return into.size() / 2; },
                     static_cast<std::int64_t>(basis.size()), MiB);
  try {
    Drive(shortBasis, delta);
    ADD_FAILURE() << "no error";
  } catch (const EDeltaError& error) {
    EXPECT_THAT(error.what(), HasSubstr("The basis ended early"));
  }

  // The reader's own exception, and the sink's, come out unchanged.
  Patcher failingBasis(
      [](std::int64_t, std::span<std::uint8_t>) -> std::size_t { throw EReadError("disk gone"); },
      static_cast<std::int64_t>(basis.size()), MiB);
  EXPECT_THROW(Drive(failingBasis, delta), EReadError);

  Patcher failingSink(ReaderOf(basis), static_cast<std::int64_t>(basis.size()), MiB);
  EXPECT_THROW(
      failingSink.add(delta, [](std::span<const std::uint8_t>) { throw EWriteError("disk full"); }),
      EWriteError);
  // After the sink threw, the patcher is failed, and finish raises EDeltaError rather than
  // completing.
  EXPECT_THROW(failingSink.finish(drop), EDeltaError);
}

TEST(RsyncDeltaTest, MalformedSignaturesRaiseDeltaErrors) {
  const Bytes valid = Sign(RandomBytes(100 * KiB, 13), 2048);
  struct Case {
    std::string name;
    Bytes signature;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, "Malformed signature: it ends within its header"},
      {"part of a header", Bytes(valid.begin(), valid.begin() + 11),
       "Malformed signature: it ends within its header"},
      {"garbage", RandomBytes(1000, 14), "Malformed signature: bad magic number"},
      {"a delta", DeltaWriter().end().bytes, "Malformed signature: it ends within its header"},
      {"a delta's magic", SignatureBytes(0x72730236, 2048, 8, 2),
       "Malformed signature: bad magic number"},
      {"MD4", SignatureBytes(0x72730136, 2048, 8, 2),
       "Malformed signature: MD4 signatures are not accepted"},
      {"rolling MD4", SignatureBytes(0x72730146, 2048, 8, 2),
       "Malformed signature: MD4 signatures are not accepted"},
      {"block length too small", SignatureBytes(kRkBlake2Magic, 511, 8, 2),
       "Malformed signature: invalid block length 511"},
      {"block length too large", SignatureBytes(kRkBlake2Magic, kMaxBlockLength + 1, 8, 2),
       "Malformed signature: invalid block length 1048577"},
      {"block length zero", SignatureBytes(kRkBlake2Magic, 0, 8, 2),
       "Malformed signature: invalid block length 0"},
      {"strong length zero", SignatureBytes(kRkBlake2Magic, 2048, 0, 2),
       "Malformed signature: invalid strong sum length 0"},
      {"strong length 33", SignatureBytes(kRkBlake2Magic, 2048, 33, 2),
       "Malformed signature: invalid strong sum length 33"},
      {"partial record", Bytes(valid.begin(), valid.end() - 1),
       "Malformed signature: it ends within a block's sums"},
      {"too many blocks", SignatureBytes(kRkBlake2Magic, 2048, 1, kMaxSignatureBlocks + 1),
       "Malformed signature: more than 1048576 blocks"},
      {"too large", Bytes(kMaxSignatureBytes + 1, 0x72),
       "Signature too large: 50331649 bytes (at most 50331648)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Signature::Parse(c.signature);
      ADD_FAILURE() << "no error";
    } catch (const EDeltaError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(RsyncDeltaTest, AcceptsSignaturesWithinTheLimits) {
  struct Case {
    std::string name;
    Bytes signature;
    std::int64_t blocks;
  };
  const Case cases[] = {
      {"header only", SignatureBytes(kRkBlake2Magic, 2048, 8, 0), 0},
      {"plain BLAKE2", SignatureBytes(kBlake2Magic, 512, 32, 3), 3},
      {"largest block, one-byte sums", SignatureBytes(kRkBlake2Magic, kMaxBlockLength, 1, 5), 5},
      {"most blocks", SignatureBytes(kRkBlake2Magic, 2048, 1, kMaxSignatureBlocks),
       kMaxSignatureBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = Signature::Parse(c.signature);
    EXPECT_EQ(signature->blockCount(), c.blocks);
    // A delta against it is made and applies without a basis when nothing matches.
    const Bytes file = RandomBytes(10'000, 15);
    Patcher patcher({}, 0, 10'000);
    EXPECT_EQ(Drive(patcher, MakeDelta(signature, file)), file);
  }
}

// --- Block lengths -------------------------------------------------------

TEST(RsyncDeltaTest, ChoosesBlockLengthsByFileSize) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  // The length doubles just past each size boundary shown: 2048 up to GiB/2, 4096 up to GiB, 8192
  // beyond. It is capped at kMaxBlockLength for the largest files.
  const std::pair<std::int64_t, std::uint32_t> cases[] = {
      {0, 2048},
      {MiB, 2048},
      {GiB / 2, 2048},
      {GiB / 2 + 1, 4096},
      {GiB, 4096},
      {GiB + 1, 8192},
      {256 * GiB, kMaxBlockLength},
      {4096 * GiB, kMaxBlockLength},
  };
  for (const auto& [size, length] : cases) {
    SCOPED_TRACE(size);
    EXPECT_EQ(ChooseBlockLength(size), length);
    // At 1024 GiB, kMaxBlockLength blocks already reach kMaxSignatureBlocks (1024 GiB / 1 MiB =
    // 1,048,576). Larger files exceed the block limit even at the longest block, so they are not
    // checked.
    if (size <= 1024 * GiB) {
      EXPECT_NO_THROW(CheckBlockLength(ChooseBlockLength(size), size));
    }
  }
}

TEST(RsyncDeltaTest, ChecksBlockLengths) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  struct Case {
    std::uint32_t length;
    std::int64_t size;
    bool valid;
  };
  const Case cases[] = {
      {2048, GiB, true},
      {512, 0, true},
      {511, 0, false},
      {0, 0, false},
      {kMaxBlockLength, 0, true},
      {kMaxBlockLength + 1, 0, false},
      {512, GiB / 2, true},       // exactly kMaxSignatureBlocks blocks
      {512, GiB / 2 + 1, false},  // one block more
      {4096, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + std::to_string(c.size));
    if (c.valid) {
      EXPECT_NO_THROW(CheckBlockLength(c.length, c.size));
    } else {
      EXPECT_THROW(CheckBlockLength(c.length, c.size), EDeltaError);
      // The SignatureMaker constructor applies the same check and refuses the same pairs.
      EXPECT_THROW(SignatureMaker(c.size, c.length, true), EDeltaError);
    }
  }
  try {
    // The message names both the length and the file size.
    CheckBlockLength(511, 100);
    ADD_FAILURE() << "no error";
  } catch (const EDeltaError& error) {
    EXPECT_STREQ(error.what(), "Invalid block length 511 for a file of 100 bytes");
  }
}

}  // namespace
}  // namespace flk::delta
