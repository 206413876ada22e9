// The delta extensions ("deltainfo", "deltasignature", "deltapatch",
// "deltacommit", "deltamake") through the server module over TLS on
// loopback: a put by signature, delta windows and commit; a get by delta
// windows; bad input, which leaves the target as it was and removes the
// partial file; served folders and read-only; a large file's signature made
// in the background; their log lines and their place in the extensions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/Text.h"
#include "config/FLKDCommon.h"
#include "delta/PartialFileName.h"
#include "delta/RsyncDelta.h"
#include "files/PosixFileSystem.h"
#include "hashing/HashingAlg.h"
#include "server/ModuleFixture.h"
#include "support/LogCapture.h"
#include "support/RpcValuePrinter.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using test::Params;

// One mebibyte. The test files and the get and put windows are sized in it, so 3 * kMiB is 3145728
// bytes.
constexpr std::int64_t kMiB = 1024 * 1024;
// 2001-09-09T01:46:40Z and a day later.
constexpr std::time_t kOldDate = 1'000'000'000;
// Exactly 86400 seconds after kOldDate. Every commit here sets it, so a target whose time is still
// kOldDate shows that no commit reached it.
constexpr std::time_t kNewDate = 1'000'086'400;

// A view of the string's bytes, not a copy. It is valid only while aText lives unchanged. Callers
// pass temporaries such as BytesOf(DeltaOf(...)) straight into a call, which ends before the
// temporary is destroyed.
std::span<const std::uint8_t> BytesOf(const std::string& aText) {
  return {reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size()};
}

// Copies the text into a ByteArray value, the kind the delta calls take for "delta" and
// "signature".
RpcValue Bin(const std::string& aText) { return RpcValue::ByteArray(TBytes(aText.begin(), aText.end())); }

// The server reports digests in lowercase hex, so answers compare against this directly. The put
// test sends it uppercased to the commit.
std::string Sha256(const std::string& aText) {
  return AsciiLowerCase(HashBytes(EDigestAlgorithm::SHA256, BytesOf(aText)));
}

// The content is fixed by the seed through std::mt19937, keeping the low byte of each output. Each
// test's data is the same from run to run, and different seeds give unrelated content.
std::string RandomBytes(std::size_t aCount, unsigned aSeed) {
  std::mt19937 engine(aSeed);
  std::string bytes(aCount, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
  return bytes;
}

// The whole signature of `aBasis`, as a client makes it.
std::string SignatureOf(const std::string& aBasis, std::uint32_t aBlockLength) {
  std::string signature;
  // The maker hands its output to this sink in pieces; each piece is appended to the result.
  const delta::Sink collect = [&](std::span<const std::uint8_t> aOut) { signature.append(aOut.begin(), aOut.end()); };
  // The basis size is given before any byte, and the whole basis is then fed in one add. finish
  // writes out whatever the maker still holds, so without it the signature would be incomplete.
  delta::SignatureMaker maker(static_cast<std::int64_t>(aBasis.size()), aBlockLength, true);
  maker.add(BytesOf(aBasis), collect);
  maker.finish(collect);
  return signature;
}

// One delta stream of `aWindow` against `aSignature` (empty: literal only).
std::string DeltaOf(const std::string& aSignature, const std::string& aWindow) {
  std::string delta;
  const delta::Sink collect = [&](std::span<const std::uint8_t> aOut) { delta.append(aOut.begin(), aOut.end()); };
  // An empty signature means the delta can copy nothing, so every byte of the window goes as a
  // literal. Otherwise the signature is parsed, and any malformed text fails here rather than at
  // the server.
  delta::DeltaMaker maker(aSignature.empty() ? delta::Signature::Empty() : delta::Signature::Parse(BytesOf(aSignature)));
  maker.add(BytesOf(aWindow), collect);
  maker.finish(collect);
  return delta;
}

// `aDelta` applied to `aBasis`, as a client patches a download.
std::string Patched(const std::string& aBasis, const std::string& aDelta) {
  std::string out;
  const delta::Sink collect = [&](std::span<const std::uint8_t> aOut) { out.append(aOut.begin(), aOut.end()); };
  // The patcher pulls basis bytes through this reader, which copies from aBasis at aOffset. The
  // count is clamped to what remains: a 10-byte basis, offset 8 and a 4-byte buffer give 2 bytes.
  delta::Patcher patcher(
      [&](std::int64_t aOffset, std::span<std::uint8_t> aInto) {
        const std::size_t count = std::min(aInto.size(), aBasis.size() - static_cast<std::size_t>(aOffset));
        std::copy_n(aBasis.data() + aOffset, count, reinterpret_cast<char*>(aInto.data()));
        return count;
      },
      static_cast<std::int64_t>(aBasis.size()), 256 * kMiB);
  // The whole delta goes in one add, and finish flushes the rebuilt bytes. The result is the
  // window the delta describes, which the get test compares with the server's digest.
  patcher.add(BytesOf(aDelta), collect);
  patcher.finish(collect);
  return out;
}

// Turns a ByteArray answer field ("data" or "delta") back into a string, so it can be compared and
// patched.
std::string TextOf(const RpcValue& aBytes) {
  const TBytes& bytes = aBytes.asByteArray();
  return std::string(bytes.begin(), bytes.end());
}

// The parameters and paths every test of the delta calls uses.
class DeltaCallsBase {
 protected:
  static RpcValue NameOf(const std::string& aPath) { return RpcValue::WideString(EncodeRemoteFileName(aPath)); }
  // The partial file lives in the target's own folder, under the name delta::PartialFileName gives
  // the target's file name. The tests check its existence, content and permissions at this path.
  static std::string PartialOf(const std::string& aPath) {
    const fs::path path(aPath);
    return (path.parent_path() / delta::PartialFileName(path.filename().string())).string();
  }
  // The target's current size and modification time, as the "basis" record of a patch. Changing
  // either field makes the server refuse the patch as made against a changed file, as the
  // bad-input cases show.
  static RpcValue BasisOf(const std::string& aPath) {
    return Params({{"size", RpcValue::LargeInt(static_cast<std::int64_t>(fs::file_size(aPath)))},
                   {"mod", RpcValue::DateTime(UnixToDateTime(test::ModifiedTime(aPath)))}});
  }
  // The "size" sent is the window's length, the number of bytes the delta must produce. A null
  // basis names none, so a delta that copies blocks is refused.
  static RpcValue Patch(const std::string& aPath, std::int64_t aPos, const std::string& aWindow,
                        const std::string& aDelta, RpcValue aBasis = RpcValue()) {
    return Params({{"name", NameOf(aPath)},
                   {"pos", RpcValue::LargeInt(aPos)},
                   {"size", RpcValue::LargeInt(static_cast<std::int64_t>(aWindow.size()))},
                   {"delta", Bin(aDelta)},
                   {"basis", std::move(aBasis)}});
  }
  // The date is always kNewDate. A null hash makes the commit check the size only, and a null mode
  // keeps the target's permission bits.
  static RpcValue Commit(const std::string& aPath, const std::string& aContent, RpcValue aHash, RpcValue aMode) {
    return Params({{"name", NameOf(aPath)},
                   {"size", RpcValue::LargeInt(static_cast<std::int64_t>(aContent.size()))},
                   {"hash", std::move(aHash)},
                   {"mod", RpcValue::DateTime(UnixToDateTime(kNewDate))},
                   {"mode", std::move(aMode)}});
  }
};

class DeltaCalls : public test::LoggedOnModuleTest, protected DeltaCallsBase {
 protected:
  // Returns the raw answer. A server error comes back as an Exception-kind value rather than a
  // thrown C++ exception, so tests can inspect its text.
  RpcValue Call(const std::string& aFunction, const RpcValue& aParams) {
    return client_->execute(aFunction, aParams);
  }
  // A call that must be answered with a record.
  RpcRecord Answer(const std::string& aFunction, const RpcValue& aParams) {
    const RpcValue result = Call(aFunction, aParams);
    EXPECT_TRUE(result.isType(RpcValue::Kind::Record)) << aFunction << ": " << testing::PrintToString(result);
    return result.isType(RpcValue::Kind::Record) ? result.asRecord() : RpcRecord();
  }
};

// A put as the client makes it: the target's signature, deltas of windows
// of the new content patched into the partial file, the commit with the
// whole digest, date and mode. The target stays as it was until the
// commit; the deltas hold only what changed; one log line per call.
TEST_F(DeltaCalls, PutBySignatureWindowsAndCommit) {
  // Collects the log lines at Info level and above for this test's lifetime, so the per-call
  // "Delta call finished" lines can be counted.
  test::LogCapture capture(LogLevel::Info);
  const std::string target = Path("disk.img");
  // old is 3 MiB of random bytes. now overwrites three 4096-byte runs with 'x' and inserts 65536
  // new bytes at 2 MiB, so it is 3211264 bytes long. The insertion shifts every later block, which
  // the signature matching must still find.
  const std::string old = RandomBytes(3 * kMiB, 1);
  std::string now = old;
  for (std::size_t at : {100'000u, 1'500'000u, 2'900'000u}) std::fill_n(now.begin() + at, 4096, 'x');
  now.insert(2 * kMiB, RandomBytes(64 * 1024, 2));
  // The date and mode are set here so that deltainfo can be checked against known values, and so
  // the commit's own date and mode are visibly different.
  test::WriteFileDated(target, old, kOldDate);
  fs::permissions(target, fs::perms(0644));

  // Before any patch there is no partial: "partialsize" is present but null, while "partialhash"
  // is missing from the record altogether.
  const RpcRecord info = Answer("deltainfo", Params({{"name", NameOf(target)}}));
  EXPECT_EQ(info.get("size").asLargeInt(), 3 * kMiB);
  EXPECT_EQ(info.get("mod"), RpcValue::DateTime(UnixToDateTime(kOldDate)));
  EXPECT_EQ(info.get("mode"), RpcValue::Integer(0644));
  EXPECT_EQ(info.get("partialname").asWideString(), ClientName(PartialOf(target)));
  EXPECT_TRUE(info.get("partialsize").isNull());
  EXPECT_EQ(info.find("partialhash"), nullptr);

  // The library's rule for the block length, as a client would choose it for a 3 MiB file. The
  // server echoes the same length back.
  const std::uint32_t blockLength = delta::ChooseBlockLength(3 * kMiB);
  const RpcRecord signed_ = Answer("deltasignature", Params({{"name", NameOf(target)},
                                                            {"blocklen", RpcValue::Integer(blockLength)}}));
  // A file of this size is answered in one call: state "done" with the whole signature. sigsize
  // equal to the data's length confirms that nothing is left to fetch.
  EXPECT_EQ(signed_.get("state").asString(), "done");
  EXPECT_EQ(signed_.get("size").asLargeInt(), 3 * kMiB);
  EXPECT_EQ(signed_.get("blocklen"), RpcValue::Integer(blockLength));
  const std::string signature = TextOf(signed_.get("data"));
  EXPECT_EQ(signed_.get("sigsize").asLargeInt(), static_cast<std::int64_t>(signature.size()));
  EXPECT_EQ(signature, SignatureOf(old, blockLength));

  // With 1 MiB windows the 3211264 bytes give four patches, at 0, 1, 2 and 3 MiB; the last one
  // holds 65536 bytes. Every window's delta is made against the whole signature, so it can copy
  // blocks from anywhere in the target.
  std::int64_t sent = 0;
  const std::int64_t window = kMiB;
  for (std::int64_t pos = 0; pos < static_cast<std::int64_t>(now.size()); pos += window) {
    const std::string piece = now.substr(pos, window);
    const std::string delta = DeltaOf(signature, piece);
    sent += static_cast<std::int64_t>(delta.size());
    // The basis record echoes the size and date from the signature answer. This lets the server
    // confirm the target is still the file the signature describes.
    const RpcRecord patched = Answer(
        "deltapatch", Patch(target, pos, piece, delta,
                            Params({{"size", signed_.get("size")}, {"mod", signed_.get("mod")}})));
    EXPECT_EQ(patched.get("hash").asString(), Sha256(piece)) << "window at " << pos;
  }
  // Only the three 4096-byte runs and the 65536 inserted bytes travel as literals, about 77 KiB
  // plus overhead. The limit is 321126 bytes.
  EXPECT_LT(sent, static_cast<std::int64_t>(now.size()) / 10) << "the deltas copy the unchanged blocks";
  EXPECT_EQ(test::ReadFile(target), old) << "the target is untouched until the commit";
  // The partial is created private, 0600, whatever mode the target has.
  EXPECT_EQ(test::PermissionBits(PartialOf(target)), 0600u);

  // A resuming client's view. "prefixhash" covers the target's first MiB, which is still old
  // content. "partialsize" and "partialhash" describe the partial, now holding all of now.
  const RpcRecord resumable = Answer("deltainfo", Params({{"name", NameOf(target)}, {"prefix", RpcValue::LargeInt(kMiB)}}));
  EXPECT_EQ(resumable.get("prefixhash").asString(), Sha256(old.substr(0, kMiB)));
  EXPECT_EQ(resumable.get("partialsize").asLargeInt(), static_cast<std::int64_t>(now.size()));
  EXPECT_EQ(resumable.get("partialhash").asString(), Sha256(now));

  // The digest is sent uppercased and still accepted. Mode 0640 differs from the target's 0644, so
  // the commit is seen to apply it.
  const RpcValue committed = Call("deltacommit", Commit(target, now, RpcValue::String(AsciiUpperCase(Sha256(now))),
                                                         RpcValue::Integer(0640)));
  ASSERT_TRUE(committed.isType(RpcValue::Kind::Record)) << testing::PrintToString(committed);
  // A successful commit answers with an empty record.
  EXPECT_EQ(committed.asRecord().count(), 0u);
  EXPECT_EQ(test::ReadFile(target), now);
  EXPECT_EQ(test::ModifiedTime(target), kNewDate);
  EXPECT_EQ(test::PermissionBits(target), 0640u);
  EXPECT_FALSE(fs::exists(PartialOf(target)));

  // Rounds the window count up: (3211264 + 1048575) / 1048576 = 4.
  const std::size_t windows = (now.size() + window - 1) / window;
  // Two deltainfo calls, one deltasignature and one commit make 4 lines. Each patch adds one more,
  // for 8 in all.
  EXPECT_EQ(capture.Matching("Delta call finished: ").size(), 4 + windows) << capture.Text();
  const auto commits = capture.Matching("(deltacommit)");
  ASSERT_EQ(commits.size(), 1u) << capture.Text();
  // The commit line moves no bytes over the call itself. It counts the file's bytes, the time with
  // three decimals, the user, the peer and the function name.
  EXPECT_TRUE(std::regex_match(commits[0].text,
                               std::regex("Delta call finished: \".*disk\\.img\", 0 bytes received, 0 bytes sent, " +
                                          std::to_string(now.size()) + R"( file bytes in \d+\.\d{3} s, user ".*" from \S+ \(deltacommit\))")))
      << commits[0].text;
  // The content digest was sent and checked, yet never written to the log.
  EXPECT_EQ(capture.Text().find(Sha256(now)), std::string::npos) << "no digest in the log";
}

// A commit without a mode keeps the target's permission bits; one without
// a hash checks the size only. An empty partial made by an empty patch is
// private and reported with its size and without a digest.
TEST_F(DeltaCalls, EmptyPartialAndCommitWithoutHashOrMode) {
  const std::string target = Path("script");
  test::WriteFileWithMode(target, "old", 0750);
  // An empty window at position 0 with an empty delta still creates the partial. It answers with
  // the digest of no bytes.
  const RpcRecord created = Answer("deltapatch", Patch(target, 0, "", ""));
  EXPECT_EQ(created.get("hash").asString(), Sha256(""));
  ASSERT_TRUE(fs::exists(PartialOf(target)));
  EXPECT_EQ(fs::file_size(PartialOf(target)), 0u);
  EXPECT_EQ(test::PermissionBits(PartialOf(target)), 0600u);
  // An empty partial reports its size 0, not null, but carries no "partialhash".
  const RpcRecord info = Answer("deltainfo", Params({{"name", NameOf(target)}}));
  ASSERT_FALSE(info.get("partialsize").isNull());
  EXPECT_EQ(info.get("partialsize").asLargeInt(), 0);
  EXPECT_EQ(info.find("partialhash"), nullptr);

  const std::string content = "new content";
  // The patch restarts at 0 with a literal delta of the new content. The commit with neither hash
  // nor mode replaces the content and keeps the target's 0750.
  Answer("deltapatch", Patch(target, 0, content, DeltaOf("", content)));
  Answer("deltacommit", Commit(target, content, RpcValue(), RpcValue()));
  EXPECT_EQ(test::ReadFile(target), content);
  EXPECT_EQ(test::PermissionBits(target), 0750u);

  // With no target there is no mode to keep. The file gets the file system's mode for new files,
  // or 0644 when it has none.
  const std::string fresh = Path("fresh");
  Answer("deltapatch", Patch(fresh, 0, content, DeltaOf("", content)));
  Answer("deltacommit", Commit(fresh, content, RpcValue(), RpcValue()));
  EXPECT_EQ(test::PermissionBits(fresh), files_.NewFileMode().value_or(0644));
  // For a name that does not exist, the call still answers. Its size, date and mode are present
  // and null.
  const RpcRecord gone = Answer("deltainfo", Params({{"name", NameOf(Path("none"))}}));
  EXPECT_TRUE(gone.get("size").isNull());
  EXPECT_TRUE(gone.get("mod").isNull());
  EXPECT_TRUE(gone.get("mode").isNull());
}

// A commit checks the partial's content as it is: the digest kept from its
// windows counts only while nobody else changed the file, so a byte changed
// behind the windows' back (same size) is caught, and the copy refused.
TEST_F(DeltaCalls, CommitCatchesAPartialChangedBehindTheWindows) {
  const std::string target = Path("kept");
  const std::string content = RandomBytes(64 * 1024, 3);
  // Two windows of 40000 and 24536 bytes. The second starts at 40000, the partial's size after the
  // first, which is the only position a resume accepts.
  Answer("deltapatch", Patch(target, 0, content.substr(0, 40000), DeltaOf("", content.substr(0, 40000))));
  Answer("deltapatch", Patch(target, 40000, content.substr(40000), DeltaOf("", content.substr(40000))));
  {
    // The partial is changed on disk without the service: the lowest bit of byte 100 is flipped,
    // and the size stays 65536.
    std::fstream partial(PartialOf(target), std::ios::in | std::ios::out | std::ios::binary);
    partial.seekp(100);
    partial.put(static_cast<char>(content[100] ^ 1));
  }
  // The digest kept from the windows would still match, so only a fresh read of the partial can
  // catch the change. The refusal removes the partial, and the target is never created.
  const RpcValue refused = Call("deltacommit", Commit(target, content, RpcValue::String(Sha256(content)), RpcValue()));
  ASSERT_TRUE(refused.isType(RpcValue::Kind::Exception)) << testing::PrintToString(refused);
  EXPECT_EQ(refused.asException(), "The data of " + EncodeRemoteFileName(target) + " does not match its digest");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(PartialOf(target)));

  // Unchanged, the same windows commit.
  Answer("deltapatch", Patch(target, 0, content.substr(0, 40000), DeltaOf("", content.substr(0, 40000))));
  // Rebuilt from position 0 after the removal, the same two windows now commit.
  Answer("deltapatch", Patch(target, 40000, content.substr(40000), DeltaOf("", content.substr(40000))));
  Answer("deltacommit", Commit(target, content, RpcValue::String(Sha256(content)), RpcValue()));
  EXPECT_EQ(test::ReadFile(target), content);
}

// A get as the client makes it: windows of "deltamake" against the local
// basis's signature (and against none, literal, in small windows), patched
// locally, each checked by its digest, the file's state the same in each.
TEST_F(DeltaCalls, GetByDeltaWindows) {
  test::LogCapture capture(LogLevel::Info);
  const std::string source = Path("mail.db");
  // old is what the client holds and now is what the server holds. now overwrites 8192 bytes with
  // 'y' and deletes 50000 bytes at 2000000, so it is 3095728 bytes long.
  const std::string old = RandomBytes(3 * kMiB, 3);
  std::string now = old;
  std::fill_n(now.begin() + 700'000, 8192, 'y');
  now.erase(2'000'000, 50'000);
  test::WriteFileDated(source, now, kNewDate);
  fs::permissions(source, fs::perms(0600));

  // Asks for windows from pos onward, patches each against old, and checks the window's length
  // (end minus pos) and its digest. Every answer must report the same size, date and mode. The
  // loop stops once end reaches the file's size.
  const auto get = [&](const std::string& aSignature, std::int64_t aMaxBytes) {
    std::string rebuilt;
    std::int64_t pos = 0;
    std::int64_t wire = 0;
    int windows = 0;
    // The cap of 100 windows ends the loop if end never reaches the size.
    while (windows < 100) {
      ++windows;
      const RpcRecord made = Answer("deltamake", Params({{"name", NameOf(source)},
                                                        {"signature", Bin(aSignature)},
                                                        {"pos", RpcValue::LargeInt(pos)},
                                                        {"maxbytes", RpcValue::LargeInt(aMaxBytes)}}));
      EXPECT_EQ(made.get("size").asLargeInt(), static_cast<std::int64_t>(now.size()));
      EXPECT_EQ(made.get("mod"), RpcValue::DateTime(UnixToDateTime(kNewDate)));
      EXPECT_EQ(made.get("mode"), RpcValue::Integer(0600));
      const std::string delta = TextOf(made.get("delta"));
      wire += static_cast<std::int64_t>(delta.size());
      const std::string window = Patched(old, delta);
      const std::int64_t end = made.get("end").asLargeInt();
      EXPECT_EQ(static_cast<std::int64_t>(window.size()), end - pos);
      EXPECT_EQ(made.get("hash").asString(), Sha256(window));
      rebuilt += window;
      pos = end;
      if (end >= static_cast<std::int64_t>(now.size())) break;
    }
    return std::make_tuple(rebuilt, wire, windows);
  };
  // With maxbytes 0 a single window covers the whole file. Only the changed 8192 bytes and the
  // block around the deletion go as literals, well under a tenth.
  const auto [byDelta, deltaWire, deltaWindows] = get(SignatureOf(old, 2048), 0);
  EXPECT_EQ(byDelta, now);
  EXPECT_EQ(deltaWindows, 1);
  EXPECT_LT(deltaWire, static_cast<std::int64_t>(now.size()) / 10);

  // Without a signature everything is literal, so the wire carries at least the file's size. The 1
  // MiB answer limit splits the roughly 3 MiB into at least three windows.
  const auto [literal, literalWire, literalWindows] = get("", kMiB);
  EXPECT_EQ(literal, now);
  EXPECT_GE(literalWindows, 3) << "the answer's limit ends each window";
  EXPECT_GE(literalWire, static_cast<std::int64_t>(now.size()));

  // At the end: an empty window.
  const RpcRecord atEnd = Answer("deltamake", Params({{"name", NameOf(source)},
                                                     {"signature", Bin("")},
                                                     {"pos", RpcValue::LargeInt(static_cast<std::int64_t>(now.size()))}}));
  // A window starting at the end has end equal to the size. Its digest is that of no bytes, and
  // its delta rebuilds nothing.
  EXPECT_EQ(atEnd.get("end").asLargeInt(), static_cast<std::int64_t>(now.size()));
  EXPECT_EQ(atEnd.get("hash").asString(), Sha256(""));
  EXPECT_EQ(Patched(old, TextOf(atEnd.get("delta"))), "");
  EXPECT_FALSE(capture.Matching("(deltamake)").empty()) << capture.Text();
}

// Bad input of every kind: a clear error; the target as it was; the partial
// removed, or left alone where the call refused before touching it.
TEST_F(DeltaCalls, BadInputLeavesTheTargetAndRemovesThePartial) {
  const std::string target = Path("target");
  const std::string old = RandomBytes(64 * 1024, 4);
  const std::string signature = SignatureOf(old, 1024);
  const std::string name = ClientName(target);
  // Ten bytes, so cases that start with a partial resume at position 10. A case that leaves the
  // partial alone must show exactly these bytes afterwards.
  const std::string partialContent = "0123456789";
  enum class Partial { None, Removed, LeftAlone };
  struct Case {
    const char* what;
    bool withPartial;
    std::function<RpcValue()> call;  // runs the call, after the set-up
    std::string error;               // the whole error, or its start when it ends in "..."
    Partial after;
  };
  // Ten literal bytes followed by old's first 5000 bytes. Its delta copies whole 1024-byte blocks
  // from the basis, which the basis and no-basis cases need.
  const std::string windowText = "abcdefghij" + old.substr(0, 5000);
  const std::vector<Case> cases = {
      {"malformed delta at the start", false,
       [&] { return Call("deltapatch", Patch(target, 0, "0123456789", "not a delta")); },
       "Malformed delta...", Partial::Removed},
      {"malformed delta after a resume", true,
       [&] { return Call("deltapatch", Patch(target, 10, "0123456789", "not a delta")); },
       "Malformed delta...", Partial::Removed},
      {"basis changed since the signature", true,
       [&] {
         // The target's real size, but a date one second later than its real kOldDate. The server
         // sees the basis as changed since the signature.
         RpcValue basis = BasisOf(target);
         basis.record().set("mod", RpcValue::DateTime(UnixToDateTime(kOldDate + 1)));
         return Call("deltapatch", Patch(target, 10, windowText, DeltaOf(signature, windowText), basis));
       },
       name + " changed since its signature was made", Partial::Removed},
      {"a copy without a basis", false,
       [&] { return Call("deltapatch", Patch(target, 0, windowText, DeltaOf(signature, windowText))); },
       "The delta copies from a basis, but none was named (EDeltaError)", Partial::Removed},
      {"more output than the size", false,
       [&] { return Call("deltapatch", Patch(target, 0, "12345", DeltaOf("", "123456"))); },
       "The delta makes more than 5 bytes (EDeltaError)", Partial::Removed},
      {"less output than the size", false,
       [&] { return Call("deltapatch", Patch(target, 0, "1234567", DeltaOf("", "123456"))); },
       "The delta makes 6 bytes, not 7 (EDeltaError)", Partial::Removed},
      {"a window above the limit", true,
       [&] {
         // One byte over kMaxDeltaWindow. It is refused before the partial is opened, so the
         // partial's 10 bytes stay as they were.
         RpcValue params = Patch(target, 10, "", "");
         params.record().set("size", RpcValue::LargeInt(kMaxDeltaWindow + 1));
         return Call("deltapatch", params);
       },
       "Invalid window size 67108865 (0 to 67108864 bytes)", Partial::LeftAlone},
      {"a position that is not the partial's size", true,
       [&] { return Call("deltapatch", Patch(target, 4, "x", DeltaOf("", "x"))); },
       "The partial file of " + name + " holds 10 bytes, not 4", Partial::LeftAlone},
      {"a position without a partial", false,
       [&] { return Call("deltapatch", Patch(target, 4, "x", DeltaOf("", "x"))); },
       "There is no partial file of " + name, Partial::None},
      {"a commit whose digest differs", true,
       [&] { return Call("deltacommit", Commit(target, partialContent, RpcValue::String(Sha256("other")), RpcValue())); },
       "The data of " + name + " does not match its digest", Partial::Removed},
      {"a commit of another size", true,
       [&] { return Call("deltacommit", Commit(target, "12345", RpcValue(), RpcValue())); },
       "The partial file of " + name + " holds 10 bytes, not 5", Partial::Removed},
      {"a commit with a set-user-ID mode", true,
       [&] { return Call("deltacommit", Commit(target, partialContent, RpcValue(), RpcValue::Integer(04755))); },
       "Invalid mode 04755 for " + name + ": only the permission bits 0 to 0777 may be set", Partial::LeftAlone},
      {"a commit without a partial", false,
       [&] { return Call("deltacommit", Commit(target, partialContent, RpcValue(), RpcValue())); },
       "There is no partial file of " + name, Partial::None},
      {"a malformed signature", false,
       [&] {
         // Text that does not parse as a signature fails before any file is read, so no partial is
         // involved.
         return Call("deltamake", Params({{"name", NameOf(target)}, {"signature", Bin("not a signature")},
                                          {"pos", RpcValue::LargeInt(0)}}));
       },
       "Malformed signature...", Partial::None},
      {"a position beyond the end", false,
       [&] {
         // One byte past the 65536-byte target. A position equal to the size would be accepted as
         // an empty window.
         return Call("deltamake", Params({{"name", NameOf(target)}, {"signature", Bin("")},
                                          {"pos", RpcValue::LargeInt(65537)}}));
       },
       "Position 65537 is beyond the end of " + name + " (65536 bytes)", Partial::None},
      {"an invalid block length", false,
       [&] {
         // 100 is not a block length the server accepts for a 64 KiB file. The refusal comes from
         // the delta library, so its text ends in "(EDeltaError)".
         return Call("deltasignature", Params({{"name", NameOf(target)}, {"blocklen", RpcValue::Integer(100)}}));
       },
       "Invalid block length 100 for a file of 65536 bytes (EDeltaError)", Partial::None},
      {"a folder", false,
       [&] { return Call("deltainfo", Params({{"name", NameOf(Path("folder"))}})); },
       "Not a regular file: " + ClientName(Path("folder")), Partial::None},
      {"a missing folder", false,
       [&] { return Call("deltainfo", Params({{"name", NameOf(Path("nowhere/file"))}})); },
       "The specified path was not found (EDirectoryNotFoundException)", Partial::None},
  };
  // The folder must exist for the "a folder" case, which expects "Not a regular file" rather than
  // a missing-path error.
  fs::create_directory(Path("folder"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same target content and date, with no partial left over from the
    // case before.
    test::WriteFileDated(target, old, kOldDate);
    fs::remove(PartialOf(target));
    // The 10-byte partial is made through the service itself, so it is listed as that service's
    // own partial.
    if (c.withPartial) {
      // A partial as an earlier call of this service leaves it.
      Answer("deltapatch", Patch(target, 0, partialContent, DeltaOf("", partialContent)));
    }
    const RpcValue result = c.call();
    ASSERT_TRUE(result.isType(RpcValue::Kind::Exception)) << testing::PrintToString(result);
    // Library errors carry variable detail, so only their start and the "(EDeltaError)" suffix are
    // checked. All other errors must match in full.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(result.asException().starts_with(c.error.substr(0, c.error.size() - 3))) << result.asException();
      EXPECT_TRUE(result.asException().ends_with("(EDeltaError)")) << result.asException();
    } else {
      EXPECT_EQ(result.asException(), c.error);
    }
    // No case may alter the target, neither its content nor its date.
    EXPECT_EQ(test::ReadFile(target), old);
    EXPECT_EQ(test::ModifiedTime(target), kOldDate);
    switch (c.after) {
      case Partial::None:
      case Partial::Removed:
        EXPECT_FALSE(fs::exists(PartialOf(target)));
        break;
      case Partial::LeftAlone:
        EXPECT_EQ(test::ReadFile(PartialOf(target)), partialContent);
        break;
    }
  }
}

// The signature of a file above the in-call limit is made by a background
// job: polled until it is done, then handed out in pieces; the last piece
// drops the job, and a stop drops a running one.
TEST_F(DeltaCalls, LargeSignatureInTheBackground) {
  const std::string large = Path("sparse");
  // 4096 bytes over the largest size whose signature is made within the call, so the first request
  // must start a background job.
  const std::int64_t size = kLargestInCallSignatureSize + 4096;
  {
    // Resizing an empty file makes one of zeros. This is why the expected signature is built from
    // a string of zero bytes.
    test::WriteFile(large, "");
    fs::resize_file(large, static_cast<std::uintmax_t>(size));
  }
  const std::uint32_t blockLength = delta::ChooseBlockLength(size);
  // The same parameters are reused for every poll, so each call finds the same job.
  const RpcValue poll = Params({{"name", NameOf(large)}, {"blocklen", RpcValue::Integer(blockLength)}});
  RpcRecord answer;
  bool sawRunning = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 50 ms for up to 120 seconds. While the job runs, each answer reports the file's
  // size and how much has been hashed, never more than the size.
  while (std::chrono::steady_clock::now() < deadline) {
    answer = Answer("deltasignature", poll);
    if (answer.get("state").asString() != "running") break;
    sawRunning = true;
    EXPECT_EQ(answer.get("size").asLargeInt(), size);
    EXPECT_LE(answer.get("done").asLargeInt(), size);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(sawRunning) << "the first call starts the job";
  ASSERT_EQ(answer.get("state").asString(), "done");
  EXPECT_EQ(answer.get("size").asLargeInt(), size);
  // The first "done" answer carries the first piece of the signature and the total length in
  // sigsize.
  std::string signature = TextOf(answer.get("data"));
  const std::int64_t total = answer.get("sigsize").asLargeInt();
  // Each further request asks from the end of what has arrived. At most 16 more pieces are
  // fetched, so a server that never finishes cannot loop the test forever.
  for (int pieces = 0; static_cast<std::int64_t>(signature.size()) < total && pieces < 16; ++pieces) {
    RpcValue next = poll;
    next.record().set("pos", RpcValue::LargeInt(static_cast<std::int64_t>(signature.size())));
    signature += TextOf(Answer("deltasignature", next).get("data"));
  }
  // The signature assembled from the pieces must equal one made locally in a single pass over the
  // same zeros.
  EXPECT_EQ(signature, SignatureOf(std::string(static_cast<std::size_t>(size), '\0'), blockLength));

  // The job was dropped with its last byte: the next call starts anew,
  // and a stop drops it.
  EXPECT_EQ(Answer("deltasignature", poll).get("state").asString(), "running");
  // The poll above started a fresh job, and the same parameters with "stop" drop it.
  RpcValue stop = poll;
  stop.record().set("stop", RpcValue::Boolean(true));
  EXPECT_EQ(Answer("deltasignature", stop).get("state").asString(), "stopped");
}

TEST_F(DeltaCalls, ListedAfterTheOtherExtensions) {
  // The version record is parsed as a client parses it, so the check covers the extension list the
  // client would see, in its order.
  const RpcValue version = Call("getversioninfo", RpcValue());
  TFLKDVersionInfo info;
  info.PopulateFieldsFromRTC(version);
  EXPECT_EQ(info.Extensions, (std::vector<std::string>{"putfiles", "getfiles", "setmode", "deltainfo", "deltasignature",
                                                       "deltapatch", "deltacommit", "deltamake"}));
  // A second client that has not logged on is refused even the read-only deltainfo.
  const std::unique_ptr<RpcClient> stranger = NewClient();
  EXPECT_EQ(stranger->execute("deltainfo", Params({{"name", NameOf(Path("x"))}})).asException(),
            "Invalid user credentials!");
}

// Served folders and read-only, on a module started with those options.
class DeltaLimits : public test::ModuleTest, protected DeltaCallsBase {
 protected:
  // The module is built only when a test calls this, after the test has laid out its files. The
  // module is given *fileSystem_, which therefore lives in the fixture as long as the module does.
  void Start(const std::vector<std::string>& aRoots, bool aReadOnly) {
    fileSystem_ = std::make_unique<PosixFileSystem>(aRoots, aReadOnly);
    TStartOptions options;
    options.ServeRoots = aRoots;
    options.ReadOnly = aReadOnly;
    module_ = std::make_unique<TAppSrv_Module>(ModuleSettings(), nullptr, settings_, *fileSystem_, options);
    module_->Start();
    client_ = NewClient();
    LogOn(*client_);
  }
  // Drops this fixture's client before the base class's TearDown runs.
  void TearDown() override {
    client_.reset();
    ModuleTest::TearDown();
  }

  std::unique_ptr<PosixFileSystem> fileSystem_;
  std::unique_ptr<RpcClient> client_;
};

TEST_F(DeltaLimits, ReadOnlyRefusesPatchAndCommitOnly) {
  const std::string target = Path("file");
  test::WriteFileDated(target, "content", kOldDate);
  // The partial is written before the module starts. This tests whether a read-only service leaves
  // an existing partial in place.
  test::WriteFile(PartialOf(target), "content");
  Start({}, true);
  const std::string refusal = "Access denied: the service is read-only";
  EXPECT_EQ(client_->execute("deltapatch", Patch(target, 0, "abc", DeltaOf("", "abc"))).asException(), refusal);
  EXPECT_EQ(client_->execute("deltacommit", Commit(target, "content", RpcValue(), RpcValue())).asException(), refusal);
  EXPECT_EQ(test::ReadFile(target), "content");
  EXPECT_EQ(test::ReadFile(PartialOf(target)), "content");

  // Reads are still served: deltainfo sees the 7-byte partial, and a signature and a literal delta
  // are produced.
  const RpcValue info = client_->execute("deltainfo", Params({{"name", NameOf(target)}}));
  EXPECT_EQ(info.asRecord().get("partialsize").asLargeInt(), 7) << testing::PrintToString(info);
  const RpcValue signature = client_->execute(
      "deltasignature", Params({{"name", NameOf(target)}, {"blocklen", RpcValue::Integer(512)}}));
  EXPECT_EQ(signature.asRecord().get("state").asString(), "done") << testing::PrintToString(signature);
  const RpcValue made = client_->execute(
      "deltamake", Params({{"name", NameOf(target)}, {"signature", Bin("")}, {"pos", RpcValue::LargeInt(0)}}));
  EXPECT_EQ(Patched("", TextOf(made.asRecord().get("delta"))), "content") << testing::PrintToString(made);
}

TEST_F(DeltaLimits, ServedFoldersRefuseWhatLiesOutside) {
  fs::create_directory(Path("served"));
  fs::create_directory(Path("outside"));
  const std::string outside = Path("outside/file");
  test::WriteFileDated(outside, "secret", kOldDate);
  // A link inside the served folder that points to the file outside it.
  fs::create_symlink(outside, Path("served/link"));
  test::WriteFile(Path("served/inside"), "inside");
  Start({Path("served")}, false);

  // Every delta call names the outside file directly. Each must be refused with the same text,
  // which quotes the local path.
  const std::pair<const char*, RpcValue> calls[] = {
      {"deltainfo", Params({{"name", NameOf(outside)}})},
      {"deltasignature", Params({{"name", NameOf(outside)}, {"blocklen", RpcValue::Integer(512)}})},
      {"deltapatch", Patch(outside, 0, "abc", DeltaOf("", "abc"))},
      {"deltacommit", Commit(outside, "secret", RpcValue(), RpcValue())},
      {"deltamake", Params({{"name", NameOf(outside)}, {"signature", Bin("")}, {"pos", RpcValue::LargeInt(0)}})},
  };
  for (const auto& [function, params] : calls) {
    SCOPED_TRACE(function);
    const RpcValue result = client_->execute(function, params);
    ASSERT_TRUE(result.isType(RpcValue::Kind::Exception)) << testing::PrintToString(result);
    EXPECT_EQ(result.asException(), "Access denied: \"" + outside + "\" is outside the served folders");
  }
  // The refused patch and commit created nothing beside the outside file and did not change it.
  EXPECT_FALSE(fs::exists(PartialOf(outside)));
  EXPECT_EQ(test::ReadFile(outside), "secret");
  // A link inside that leads outside reads nothing there.
  const RpcValue viaLink = client_->execute(
      "deltamake", Params({{"name", NameOf(Path("served/link"))}, {"signature", Bin("")}, {"pos", RpcValue::LargeInt(0)}}));
  // The link lies inside the served folder by name, yet is refused because it leads outside. The
  // error still quotes the link's own path.
  EXPECT_EQ(viaLink.asException(), "Access denied: \"" + Path("served/link") + "\" is outside the served folders");
  const RpcValue inside = client_->execute("deltainfo", Params({{"name", NameOf(Path("served/inside"))}}));
  EXPECT_EQ(inside.asRecord().get("size").asLargeInt(), 6) << testing::PrintToString(inside);
}

// The real file system, whose streams of partial files call `onWrite`
// after each write: a stop that comes while a patch writes.
class StopWhileWriting final : public FileSystem {
 public:
  // Streams hold a reference to this member, not a copy. The test can therefore set it after a
  // file is opened, but the file system must outlive every stream it opened.
  std::function<void()> onWrite;

  int Status(const std::string& aPath, bool aFollow, struct stat& aStatus) override {
    return real_.Status(aPath, aFollow, aStatus);
  }
  // Both open calls pass through Watched, so partial files are observed however the service opens
  // them.
  std::unique_ptr<TStream> Open(const std::string& aPath, OpenMode aMode) override {
    return Watched(aPath, real_.Open(aPath, aMode));
  }
  std::unique_ptr<TStream> OpenWithStatus(const std::string& aPath, OpenMode aMode, struct stat& aStatus) override {
    return Watched(aPath, real_.OpenWithStatus(aPath, aMode, aStatus));
  }
  void ReplaceFile(const std::string& aPath, const std::string& aContent, unsigned aMode) override {
    real_.ReplaceFile(aPath, aContent, aMode);
  }
  int Rename(const std::string& aFrom, const std::string& aTo) override { return real_.Rename(aFrom, aTo); }
  int Unlink(const std::string& aPath) override { return real_.Unlink(aPath); }
  int MakeFolder(const std::string& aPath) override { return real_.MakeFolder(aPath); }
  int RemoveFolder(const std::string& aPath) override { return real_.RemoveFolder(aPath); }
  int SetTimes(const std::string& aPath, const timespec (&aTimes)[2]) override { return real_.SetTimes(aPath, aTimes); }
  int SetMode(const std::string& aPath, unsigned aMode) override { return real_.SetMode(aPath, aMode); }
  int Truncate(const std::string& aPath, std::int64_t aSize) override { return real_.Truncate(aPath, aSize); }
  std::optional<unsigned> NewFileMode() const override { return real_.NewFileMode(); }
  int ListFolder(const std::string& aFolder, const std::function<void(const FolderEntry&)>& aVisit) override {
    return real_.ListFolder(aFolder, aVisit);
  }

 private:
  class Stream final : public TStream {
   public:
    Stream(std::unique_ptr<TStream> aInner, const std::function<void()>& aOnWrite)
        : inner_(std::move(aInner)), onWrite_(aOnWrite) {}
    std::int64_t Read(void* aBuffer, std::int64_t aCount) override { return inner_->Read(aBuffer, aCount); }
    // The callback runs after the inner write returns, so the bytes written so far are already in
    // the file when the stop arrives.
    void Write(const void* aBuffer, std::int64_t aCount) override {
      inner_->Write(aBuffer, aCount);
      if (onWrite_) onWrite_();
    }
    std::int64_t Seek(std::int64_t aOffset, Origin aOrigin) override { return inner_->Seek(aOffset, aOrigin); }
    std::int64_t Size() override { return inner_->Size(); }

   private:
    std::unique_ptr<TStream> inner_;
    // A reference into the owning file system's onWrite.
    const std::function<void()>& onWrite_;
  };
  // Only paths whose file name is a partial file name are wrapped. Targets and every other file
  // get the real stream unchanged.
  std::unique_ptr<TStream> Watched(const std::string& aPath, std::unique_ptr<TStream> aStream) {
    if (!delta::IsPartialFileName(fs::path(aPath).filename().string())) return aStream;
    return std::make_unique<Stream>(std::move(aStream), onWrite);
  }

  PosixFileSystem real_;
};

// The partial file's fate in the registry: a stop during a patch cuts it
// back to where the patch began and keeps it listed for a resume; a failed
// patch removes and unlists it; a commit unlists it.
TEST(DeltaPatchOnTheService, StopCutsThePartialBackAndFailureUnlistsIt) {
  test::TempDir dir;
  StopWhileWriting files;
  SettingsStore settings(dir.path().string() + "/");
  // The registry of partial files keeps its list in "flkd.partials", in the temporary folder.
  const auto partials = std::make_shared<TPartialFiles>(files, dir.file("flkd.partials"));
  // The service is built directly on the watching file system, with no hasher, signature jobs or
  // memory budget. The test can then call DeltaPatch and DeltaCommit without the module.
  const auto service = std::make_shared<FileService>(FileServiceEnvironment{
      .fileSystem = files,
      .settings = settings,
      .safeFiles = std::make_shared<TSafeFilesList>(files),
      .hasher = nullptr,
      .partials = partials,
      .signatures = nullptr,
      .memoryBudget = nullptr,
      .readOnly = false});
  // The client's form of the name, and the local path it stands for.
  const TDeltaFile file{EncodeRemoteFileName(dir.file("big")), dir.file("big")};
  const std::string partial = dir.file(delta::PartialFileName("big"));
  const std::string start = "0123456789";
  // A 10-byte first window creates the partial and adds it to the registry.
  service->DeltaPatch(file, 0, static_cast<std::int64_t>(start.size()), BytesOf(DeltaOf("", start)), std::nullopt);
  EXPECT_TRUE(partials->Contains(partial));

  const std::string rest = RandomBytes(static_cast<std::size_t>(3 * kMiB), 5);
  const std::string literal = DeltaOf("", rest);
  // A 3 MiB literal window resuming at 10. Its size makes the patch write several times, which
  // gives the stop a write to land on.
  const auto patchRest = [&] {
    service->DeltaPatch(file, 10, static_cast<std::int64_t>(rest.size()), BytesOf(literal), std::nullopt);
  };
  // Three bytes that are not a delta fail the patch. The partial is removed from disk and from the
  // registry.
  EXPECT_THROW(service->DeltaPatch(file, 10, 5, BytesOf(std::string("bad")), std::nullopt), delta::EDeltaError);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(partials->Contains(partial));

  // The partial was removed, so the 10 bytes are patched again from position 0. Then every write
  // from now on calls Stop on the service.
  service->DeltaPatch(file, 0, static_cast<std::int64_t>(start.size()), BytesOf(DeltaOf("", start)), std::nullopt);
  files.onWrite = [&] { service->Stop(); };
  // The stop ends the patch with EOperationStopped. The partial is cut back to the 10 bytes it
  // held when the patch began and stays listed, so a client can resume at 10.
  EXPECT_THROW(patchRest(), EOperationStopped);
  EXPECT_EQ(test::ReadFile(partial), start);
  EXPECT_TRUE(partials->Contains(partial));
  EXPECT_FALSE(fs::exists(dir.file("big")));

  // Commits the 10 bytes with an empty digest text and no mode. The target appears with them, and
  // the partial leaves the registry.
  service->DeltaCommit(file, static_cast<std::int64_t>(start.size()), "", UnixToDateTime(kNewDate), std::nullopt);
  EXPECT_EQ(test::ReadFile(dir.file("big")), start);
  EXPECT_FALSE(partials->Contains(partial));
}

}  // namespace
}  // namespace flk
