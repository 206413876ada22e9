/*
 * Checks the MD5, SHA-1 and SHA-256 routines against published digests and against each other,
 * through the byte, ordinal, stream and piece entry points. TRecordingStream wraps a memory
 * stream, logs the size of each Read and can throw on a chosen read. TStoppingStream serves a
 * gigabyte of zeros and raises a stop request after a set number of reads. From the logged reads,
 * the tests pin down several behaviours: the block reading pattern, where the stream position
 * ends, how read errors and stop requests unwind, and that unknown ordinals read nothing.
 */
#include "hashing/HashingAlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"
#include "support/TempDir.h"

namespace flk {
namespace {

// Pairs the stream and byte overloads of one algorithm's Hash, so each test can compare a stream
// digest with the digest of the same bytes given whole.
struct TAlgorithmCase {
  const char* name;
  int ordinal;  // EHashMethod value
  std::string (*stream)(TStream&, std::int64_t, bool);
  std::string (*bytes)(const TBytes&);
};

// Kept in ordinal order, because tests find a row as kAlgorithms[ordinal - 1]; a new method must
// keep that order and numbering.
const TAlgorithmCase kAlgorithms[] = {
    {"MD5", 1, &TMD5Hash::Hash, &TMD5Hash::Hash},
    {"SHA-1", 2, &TSHA1Hash::Hash, &TSHA1Hash::Hash},
    {"SHA-256", 3, &TSHA256Hash::Hash, &TSHA256Hash::Hash},
};

// Deterministic bytes that are not a short repeating pattern.
TBytes PatternBytes(std::size_t count, std::uint32_t seed = 1) {
  TBytes bytes(count);
  // The seed is scaled and offset by one before mixing; each round applies three shift-xor steps
  // to the state and keeps its top byte as the output byte.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// Copies bytes [from, to); callers keep from <= to <= size, which the range cases ensure by
// clamping their expected ends to the data length.
TBytes Slice(const TBytes& bytes, std::size_t from, std::size_t to) {
  return TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// A memory stream that records the byte count of every Read it is asked for
// and, when told, fails the read with the given index (0 = the first) the
// way a file stream reports an I/O error.
class TRecordingStream final : public TStream {
 public:
  // The default failingRead of -1 never equals a request count, so no read fails unless one is
  // chosen.
  explicit TRecordingStream(TBytes bytes, int failingRead = -1)
      : inner_(std::move(bytes)), failingRead_(failingRead) {}

  std::int64_t Read(void* buffer, std::int64_t count) override {
    // The check runs before the count is recorded, so after a failure requests.size() equals the
    // index of the failing read and the failed read is absent from the log.
    if (static_cast<int>(requests.size()) == failingRead_) throw EReadError("Stream read error");
    requests.push_back(count);
    return inner_.Read(buffer, count);
  }
  void Write(const void* buffer, std::int64_t count) override { inner_.Write(buffer, count); }
  std::int64_t Seek(std::int64_t offset, Origin origin) override {
    return inner_.Seek(offset, origin);
  }
  std::int64_t Size() override { return inner_.Size(); }

  // Lets tests hash the full contents directly, without going through Read or moving the position.
  const TBytes& Bytes() const { return inner_.Bytes(); }

  std::vector<std::int64_t> requests;

 private:
  TMemoryStream inner_;
  int failingRead_;
};

// Expected texts are written in upper case, so comparing them also checks
// the case of the output.
TEST(HashingAlgTest, PublishedVectorsInEveryForm) {
  const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string kMillionA(1'000'000, 'a');
  struct Vector {
    int ordinal;
    std::string input;
    const char* expected;
  };
  const Vector vectors[] = {
      // RFC 1321, appendix A.5.
      {1, "", "D41D8CD98F00B204E9800998ECF8427E"},
      {1, "a", "0CC175B9C0F1B6A831C399E269772661"},
      {1, "abc", "900150983CD24FB0D6963F7D28E17F72"},
      {1, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {1, "abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {1, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
      // FIPS 180 examples, and the empty message.
      {2, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {2, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {2, k448Bits, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {2, kMillionA, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {3, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {3, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {3, k448Bits, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {3, kMillionA, "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  for (const auto& v : vectors) {
    const TAlgorithmCase& algorithm = kAlgorithms[v.ordinal - 1];
    // Only the first 20 bytes of the input go into the trace, which keeps the million-byte message
    // readable.
    SCOPED_TRACE(std::string(algorithm.name) + " of " + std::to_string(v.input.size()) +
                 " bytes \"" + v.input.substr(0, 20) + "\"");
    const TBytes data(v.input.begin(), v.input.end());

    EXPECT_EQ(algorithm.bytes(data), v.expected);
    EXPECT_EQ(HashBytesWith(v.ordinal, data), v.expected);
    EXPECT_EQ(HashBytesWith(v.ordinal, std::span<const std::uint8_t>(data)), v.expected);

    TMemoryStream whole(data);
    // A size of -1 means up to the end of the stream; the exact-size call below, with leave false,
    // must give the same digest.
    EXPECT_EQ(algorithm.stream(whole, -1, true), v.expected);
    TMemoryStream exact(data);
    EXPECT_EQ(HashStreamWith(v.ordinal, exact, static_cast<std::int64_t>(data.size()), false),
              v.expected);

    // Fed in pieces, the last one short.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      TPieceDigest digest = TPieceDigest::ForMethod(v.ordinal);
      for (std::size_t at = 0; at < data.size(); at += piece) {
        // The last subspan is min(piece, size - at) bytes: for "abc" in pieces of 7 it is one
        // 3-byte add, and for the empty input the loop never runs, so the digest covers no data.
        digest.Add(std::span(data).subspan(at, std::min(piece, data.size() - at)));
      }
      EXPECT_EQ(digest.FinalText(), v.expected) << "pieces of " << piece;
    }
  }
  // Tests the empty-span overload on its own, since the vectors above always pass a span over a
  // TBytes.
  EXPECT_EQ(TMD5Hash::Hash(std::span<const std::uint8_t>()), "D41D8CD98F00B204E9800998ECF8427E");
}

// Ranges of a 300,000-byte stream: what gets digested and where the stream
// is left, for every algorithm.
TEST(HashingAlgTest, StreamRangeAndPosition) {
  constexpr std::int64_t kLength = 300'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t start, size;
    bool leave;
    std::int64_t from, to, endPosition;
  };
  // Each row gives the start, the size and the leave flag, then the expected digested range [from,
  // to) and the final position. With leave true the stream ends at to; with leave false it returns
  // to start, even when start lies past the end, as in the second negative-size row.
  const Case cases[] = {
      {"size 0 reads nothing", 1000, 0, true, 1000, 1000, 1000},
      {"size 0, position kept", 1000, 0, false, 1000, 1000, 1000},
      {"negative size at the end", kLength, -1, true, kLength, kLength, kLength},
      {"negative size past the end", kLength + 10, -5, false, kLength, kLength, kLength + 10},
      {"negative size from the start", 0, -1, true, 0, kLength, kLength},
      {"negative size, position kept", 12345, -1, false, 12345, kLength, 12345},
      {"one block, unaligned start", 5, 131072, true, 5, 131077, 131077},
      {"size past the end", 299000, 5000, true, 299000, kLength, kLength},
      {"size past the end, position kept", 299000, 5000, false, 299000, kLength, 299000},
      {"largest size", 0, kMax, true, 0, kLength, kLength},
  };
  const TBytes data = PatternBytes(kLength);
  for (const auto& algorithm : kAlgorithms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(algorithm.name) + ": " + c.name);
      TRecordingStream stream(data);
      stream.SetPosition(c.start);
      const std::string text = algorithm.stream(stream, c.size, c.leave);
      EXPECT_EQ(text, algorithm.bytes(Slice(data, c.from, c.to)));
      EXPECT_EQ(stream.Position(), c.endPosition);
      // A zero size must not touch the stream at all, not even with a zero-byte read.
      if (c.size == 0) {
        EXPECT_TRUE(stream.requests.empty());
      }
    }
  }
}

TEST(HashingAlgTest, ReadsFullBlocksThenOneRemainder) {
  // The block size the stream hashers are expected to read in: every read is a full block except
  // the last, which carries the remainder.
  constexpr std::int64_t B = 131072;
  struct Case {
    std::int64_t start, size;
    std::vector<std::int64_t> requests;
  };
  // For example, {3, 3 * B + 7} gives three full blocks and then a 7-byte tail; the unaligned
  // start does not shift the block boundaries.
  const Case cases[] = {
      {0, 1, {1}},
      {0, B - 1, {B - 1}},
      {0, B, {B}},
      {0, B + 1, {B, 1}},
      {0, 2 * B, {B, B}},
      {3, 3 * B + 7, {B, B, B, 7}},
      {B + 5, -1, {B, B, B - 5}},  // to the end: the size left, not the stream size
  };
  const TBytes data = PatternBytes(4 * B);
  for (const auto& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", size " + std::to_string(c.size));
    // A negative size runs to the end of the 4 * B data.
    const std::int64_t end = c.size < 0 ? 4 * B : c.start + c.size;
    TRecordingStream stream(data);
    stream.SetPosition(c.start);
    EXPECT_EQ(TSHA1Hash::Hash(stream, c.size, true),
              TSHA1Hash::Hash(Slice(data, static_cast<std::size_t>(c.start),
                                    static_cast<std::size_t>(end))));
    EXPECT_EQ(stream.requests, c.requests);
    EXPECT_EQ(stream.Position(), end);
  }
}

// 100 MiB + 1 byte: one full slice of 800 blocks and a slice of one byte,
// with the digest of the same bytes fed at once.
TEST(HashingAlgTest, SliceBoundaryDigestEqualsOneShot) {
  // 800 blocks of 131072 bytes make 104,857,600 bytes, so the one extra byte forces an 801st read
  // of 1 byte at index 800.
  constexpr std::int64_t kSize = 104'857'601;
  TRecordingStream stream(PatternBytes(static_cast<std::size_t>(kSize), 7));
  for (const auto& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    // The stream is shared across algorithms, so each pass rewinds it and clears the read log.
    stream.SetPosition(0);
    stream.requests.clear();
    EXPECT_EQ(algorithm.stream(stream, kSize, true), algorithm.bytes(stream.Bytes()));
    ASSERT_EQ(stream.requests.size(), 801u);
    EXPECT_EQ(stream.requests[799], 131072);
    EXPECT_EQ(stream.requests[800], 1);
    EXPECT_EQ(stream.Position(), kSize);
  }
}

TEST(HashingAlgTest, FileStreamAgreesWithArray) {
  test::TempDir dir;
  const TBytes data = PatternBytes(3 * 131072 + 17, 3);
  test::WriteFile(dir.file("data"), std::string(data.begin(), data.end()));

  for (const auto& algorithm : kAlgorithms) {
    SCOPED_TRACE(algorithm.name);
    // A fresh file stream per algorithm starts at 0. The second call then hashes bytes 1000 to
    // 201000 and must leave the file back at 1000.
    TFileStream file(dir.file("data"), TFileStream::Mode::OpenRead);
    EXPECT_EQ(algorithm.stream(file, -1, true), algorithm.bytes(data));
    EXPECT_EQ(file.Position(), static_cast<std::int64_t>(data.size()));

    file.SetPosition(1000);
    EXPECT_EQ(algorithm.stream(file, 200000, false), algorithm.bytes(Slice(data, 1000, 201000)));
    EXPECT_EQ(file.Position(), 1000);
  }
}

TEST(HashingAlgTest, ReadErrorPropagatesAndRestoresPosition) {
  struct Case {
    int failingRead;
    bool leave;
  };
  // Read 0 fails before any data is digested; read 2 fails after two full blocks of the 500,000
  // bytes. The position is checked only in the restore cases, since the test makes no claim about
  // where the stream stays when leave is set.
  const Case cases[] = {{0, false}, {2, false}, {0, true}, {2, true}};
  for (const auto& algorithm : kAlgorithms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(algorithm.name) + ", read " + std::to_string(c.failingRead) +
                   (c.leave ? ", leave" : ", restore"));
      TRecordingStream stream(PatternBytes(500'000), c.failingRead);
      stream.SetPosition(10);
      try {
        algorithm.stream(stream, -1, c.leave);
        ADD_FAILURE() << "no error";
      } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
      }
      if (!c.leave) {
        EXPECT_EQ(stream.Position(), 10);
      }
      // No read follows the failure, so the log holds exactly the reads made before it.
      EXPECT_EQ(stream.requests.size(), static_cast<std::size_t>(c.failingRead));
    }
  }
}

// A gigabyte of zeros, served without memory, that requests a stop once it
// has served `stopAfterReads` reads.
class TStoppingStream final : public TStream {
 public:
  TStoppingStream(std::stop_source& stop, int stopAfterReads)
      : stop_(stop), stopAfterReads_(stopAfterReads) {}

  std::int64_t Read(void* buffer, std::int64_t count) override {
    // Zero-fills at most the bytes left in the gigabyte, so a read at or past the end returns 0.
    const std::int64_t n = std::min(count, kSize - position_);
    std::memset(buffer, 0, static_cast<std::size_t>(n));
    position_ += n;
    // The counter is incremented before the comparison, so a stopAfterReads of 0 never matches
    // here; that case has to request the stop up front.
    if (++reads == stopAfterReads_) stop_.request_stop();
    return n;
  }
  void Write(const void*, std::int64_t) override { throw EWriteError("read only"); }
  std::int64_t Seek(std::int64_t offset, Origin origin) override {
    // Origin::Beginning counts from 0, Origin::End from the gigabyte, and any other origin from
    // the current position.
    position_ = (origin == Origin::Beginning ? 0 : origin == Origin::End ? kSize : position_) + offset;
    return position_;
  }
  std::int64_t Size() override { return kSize; }

  int reads = 0;

 private:
  static constexpr std::int64_t kSize = std::int64_t{1} << 30;
  std::stop_source& stop_;
  const int stopAfterReads_;
  std::int64_t position_ = 0;
};

// A stop request is seen before the next block is read: no block follows
// it, and the stream is put back as after a read error.
TEST(HashingAlgTest, StopRequestEndsTheDigestBetweenBlocks) {
  for (const int stopAfterReads : {0, 1, 3}) {
    SCOPED_TRACE("stop after read " + std::to_string(stopAfterReads));
    std::stop_source stop;
    // With 0, the stop is already requested before hashing starts, so not even the first block may
    // be read.
    if (stopAfterReads == 0) stop.request_stop();
    TStoppingStream stream(stop, stopAfterReads);
    stream.SetPosition(5);
    try {
      HashStreamWith(EHM_SHA256, stream, -1, false, stop.get_token());
      ADD_FAILURE() << "no error";
    } catch (const EOperationStopped& e) {
      EXPECT_EQ(e.message(), kOperationStoppedText);
    }
    // Exactly stopAfterReads reads happened, so the block after the stop request was never asked
    // for.
    EXPECT_EQ(stream.reads, stopAfterReads);
    EXPECT_EQ(stream.Position(), 5);
  }
}

TEST(HashingAlgTest, OrdinalOutsideOneToThreeYieldsEmptyWithoutReading) {
  for (const int ordinal : {0, 4, -1, 1000}) {
    SCOPED_TRACE("ordinal " + std::to_string(ordinal));
    TRecordingStream stream(PatternBytes(1000));
    stream.SetPosition(100);
    // No read and an unchanged position of 100, even with leave true, show that the call returns
    // before it touches the stream.
    EXPECT_EQ(HashStreamWith(ordinal, stream, -1, true), "");
    EXPECT_TRUE(stream.requests.empty());
    EXPECT_EQ(stream.Position(), 100);
    EXPECT_EQ(HashBytesWith(ordinal, stream.Bytes()), "");
    TPieceDigest digest = TPieceDigest::ForMethod(ordinal);
    digest.Add(stream.Bytes());
    EXPECT_EQ(digest.FinalText(), "");
  }
}

// Each test runs in a process of its own, so the threads here also race on
// the first use of every algorithm.
TEST(HashingAlgTest, ConcurrentCallsAgree) {
  const TBytes data = PatternBytes(200'000, 5);
  std::vector<std::string> expected;
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Even rounds leave the stream at its end and odd rounds restore it; the digest must not
    // depend on which.
    threads.emplace_back([&data, &result] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& algorithm : kAlgorithms) {
          TMemoryStream stream(data);
          result.push_back(algorithm.stream(stream, -1, round % 2 == 0));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Built after the joins, in the same round-then-algorithm order each thread used, so whole
  // vectors can be compared.
  for (int round = 0; round < 20; ++round) {
    for (const auto& algorithm : kAlgorithms) expected.push_back(algorithm.bytes(data));
  }
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace flk
