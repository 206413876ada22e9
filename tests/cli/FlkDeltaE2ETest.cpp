// Copies that send only what changed, and copies that continue where an
// interrupted one stopped, through the real flk against the real daemon:
// changed, inserted, cut and added bytes both ways, what --whole-file and
// an unchanged file send, a target that changes under a copy, SIGINT and
// SIGKILL of flk and SIGKILL of the daemon followed by a copy that resumes,
// mirror leaving partial files alone, and the daemon's start deleting the
// partial files nobody resumed.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/FlkEndToEnd.h"
#include "delta/PartialFileName.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::FlkE2EServed;
using test::FlkResult;
using test::Json;

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kKiB = 1024;
// 2001-02-03T04:05:06Z: the old version's time; the new one's is later.
constexpr std::int64_t kOldTime = 981173106;
constexpr std::int64_t kNewTime = kOldTime + 1000;

std::string RandomBytes(std::int64_t aSize, unsigned aSeed) {
  std::mt19937_64 random(aSeed);
  std::string bytes(static_cast<std::size_t>(aSize), '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t word = random();
    for (std::size_t b = 0; b < 8 && i + b < bytes.size(); ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

void WriteDated(const std::string& aPath, const std::string& aContent, std::int64_t aTime) {
  test::WriteFile(aPath, aContent);
  test::SetModified(aPath, aTime);
}

// WriteDated through a new file renamed over `aPath`, so that a reader sees
// either the old file or the new one whole.
void ReplaceDated(const std::string& aPath, const std::string& aContent, std::int64_t aTime) {
  WriteDated(aPath + "~new", aContent, aTime);
  fs::rename(aPath + "~new", aPath);
}

std::string Digest(const std::string& aPath) { return test::ToolFileDigest(EHM_SHA256, aPath); }

std::string PartialOf(const std::string& aTarget) {
  const fs::path target(aTarget);
  return (target.parent_path() / delta::PartialFileName(target.filename().string())).string();
}

// The names of the partial files in `aFolder`.
std::vector<std::string> Partials(const std::string& aFolder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(aFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(delta::kPartialFilePrefix)) names.push_back(name);
  }
  return names;
}

std::int64_t SizeOf(const std::string& aPath) {
  std::error_code error;
  const auto size = fs::file_size(aPath, error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

// Waits up to 30 seconds until `aPath` holds at least `aBytes` bytes.
bool GrowsTo(const std::string& aPath, std::int64_t aBytes) {
  return test::WaitUntil([&] { return SizeOf(aPath) >= aBytes; }, 30s, 5ms);
}

// The size of `aPath` once it has stayed the same for half a second (at
// most ten seconds): whoever wrote it has stopped.
std::int64_t SettledSize(const std::string& aPath) {
  std::int64_t last = -2;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t now = SizeOf(aPath);
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(500ms);
  }
  ADD_FAILURE() << aPath << " keeps changing";
  return last;
}

// ---------------------------------------------------------------- what changed

// Overwrites 4 KiB at `aCount` places spread over the content.
std::string ChangeBlocks(std::string aContent, int aCount) {
  const std::string block = RandomBytes(4 * kKiB, 99);
  const std::size_t step = aContent.size() / static_cast<std::size_t>(aCount);
  for (int i = 0; i < aCount; ++i) aContent.replace(static_cast<std::size_t>(i) * step + 777, block.size(), block);
  return aContent;
}

struct ChangeCase {
  const char* name;
  std::int64_t oldSize;
  std::function<std::string(const std::string&)> newContent;
  // "delta" when only the changes should travel (then at most `maxSent`
  // of the new size is on the wire), "whole" when the whole file should.
  const char* method;
  double maxSent;
};

const std::vector<ChangeCase>& ChangeCases() {
  static const std::vector<ChangeCase> cases = {
      {"16 scattered blocks changed", 12 * kMiB, [](const std::string& o) { return ChangeBlocks(o, 16); }, "delta",
       0.10},
      {"64 KiB inserted in the middle", 12 * kMiB,
       [](const std::string& o) {
         return o.substr(0, o.size() / 2) + RandomBytes(64 * kKiB, 5) + o.substr(o.size() / 2);
       },
       "delta", 0.10},
      {"cut to its first half", 12 * kMiB, [](const std::string& o) { return o.substr(0, o.size() / 2); }, "delta",
       0.10},
      {"grown by a quarter", 12 * kMiB, [](const std::string& o) { return o + RandomBytes(3 * kMiB, 6); }, "delta",
       0.30},
      {"old file larger than the new", 24 * kMiB,
       [](const std::string& o) { return ChangeBlocks(o.substr(8 * kMiB, 4 * kMiB), 2); }, "delta", 0.15},
      // Put and get work in windows of 32 MiB: changes on both sides of the
      // first boundary, and in the last, shorter window.
      {"changes across a window boundary", 40 * kMiB,
       [](const std::string& o) {
         std::string n = o;
         for (const std::int64_t at : {32 * kMiB - 2 * kKiB, 32 * kMiB + 5 * kKiB, 39 * kMiB}) {
           n.replace(static_cast<std::size_t>(at), 4 * kKiB, RandomBytes(4 * kKiB, 7));
         }
         return n;
       },
       "delta", 0.05},
      {"empty old file", 0, [](const std::string&) { return RandomBytes(6 * kMiB, 8); }, "whole", 0},
      {"old file below the threshold", 512 * kKiB, [](const std::string& o) { return o + RandomBytes(6 * kMiB, 9); },
       "whole", 0},
      {"new file below the threshold", 6 * kMiB, [](const std::string& o) { return o.substr(0, 512 * kKiB); }, "whole",
       0},
  };
  return cases;
}

// Checks one copy's --json document against its case; the copy is `aCopy`
// of `aSource` (content and modification time).
void ExpectCopied(const FlkResult& aRun, const ChangeCase& aCase, const std::string& aSource,
                  const std::string& aCopy) {
  ASSERT_EQ(aRun.status, 0) << aRun.err;
  const Json document = aRun.json();
  const std::int64_t size = SizeOf(aSource);
  EXPECT_EQ(document["size"], size);
  EXPECT_EQ(document["method"], aCase.method) << document.dump();
  ASSERT_TRUE(document["sent"].is_number_integer()) << document.dump();
  const std::int64_t sent = document["sent"];
  if (std::string_view(aCase.method) == "delta") {
    EXPECT_LE(sent, static_cast<std::int64_t>(aCase.maxSent * static_cast<double>(size)))
        << "sent " << sent << " of " << size;
    EXPECT_GT(sent, 0);
  } else {
    EXPECT_GE(sent, size);
  }
  EXPECT_EQ(Digest(aCopy), Digest(aSource));
  EXPECT_EQ(test::ModifiedOf(aCopy), test::ModifiedOf(aSource));
}

TEST_F(FlkE2EServed, PutAndGetSendOnlyWhatChanged) {
  const auto& cases = ChangeCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ChangeCase& c = cases[i];
    const std::string old = RandomBytes(c.oldSize, static_cast<unsigned>(100 + i));
    const std::string changed = c.newContent(old);
    {
      SCOPED_TRACE(std::string("put: ") + c.name);
      const std::string source = Local("new-" + std::to_string(i));
      const std::string target = Remote("put-" + std::to_string(i));
      WriteDated(target, old, kOldTime);
      WriteDated(source, changed, kNewTime);
      ExpectCopied(Flk({"put", "--json", source, target}), c, source, target);
    }
    {
      SCOPED_TRACE(std::string("get: ") + c.name);
      const std::string source = Remote("new-" + std::to_string(i));
      const std::string target = Local("get-" + std::to_string(i));
      WriteDated(target, old, kOldTime);
      WriteDated(source, changed, kNewTime);
      ExpectCopied(Flk({"get", "--json", source, target}), c, source, target);
    }
  }
  EXPECT_EQ(Partials(Remote("")), std::vector<std::string>{});
  EXPECT_EQ(Partials(Local("")), std::vector<std::string>{});
  EXPECT_EQ(test::TransferTemporaries(Remote("")), std::vector<std::string>{});
  EXPECT_EQ(test::TransferTemporaries(Local("")), std::vector<std::string>{});
}

// --whole-file turns the delta off, and a file of the same size and time
// is copied whole as before; -v says what was sent and how.
TEST_F(FlkE2EServed, WholeFileAndUnchangedFilesTravelWhole) {
  const std::string old = RandomBytes(12 * kMiB, 1);
  const std::string changed = ChangeBlocks(old, 4);
  WriteDated(Remote("whole"), old, kOldTime);
  WriteDated(Local("whole"), changed, kNewTime);
  WriteDated(Local("whole-back"), old, kOldTime);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string source, target;
  } runs[] = {
      {"put --whole-file",
       {"put", "--json", "--whole-file", Local("whole"), Remote("whole")},
       Local("whole"),
       Remote("whole")},
      {"get --whole-file",
       {"get", "--json", "--whole-file", Remote("whole"), Local("whole-back")},
       Remote("whole"),
       Local("whole-back")},
      {"put unchanged", {"put", "--json", Local("whole"), Remote("whole")}, Local("whole"), Remote("whole")},
      {"get unchanged", {"get", "--json", Remote("whole"), Local("whole-back")}, Remote("whole"), Local("whole-back")},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const FlkResult result = Flk(run.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.json()["method"], "whole");
    EXPECT_GE(result.json()["sent"], 12 * kMiB);
    EXPECT_EQ(Digest(run.target), Digest(run.source));
  }

  WriteDated(Local("whole"), ChangeBlocks(changed, 3), kNewTime + 1);
  const FlkResult verbose = Flk({"-v", "put", Local("whole"), Remote("whole")});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_TRUE(
      std::regex_search(verbose.out + verbose.err, std::regex(R"(sent [0-9.]+ [KM]iB of [0-9.]+ MiB \(delta\))")))
      << verbose.out << verbose.err;
  EXPECT_EQ(Digest(Remote("whole")), Digest(Local("whole")));
}

// 72 MiB alike but for 4 MiB in each of the first two windows of 32 MiB
// and 1 MiB in the last: a put over `aOld` goes in three windows, each
// taking seconds at 2 MiB/s.
std::string ChangedInEachWindow(const std::string& aOld) {
  static constexpr std::pair<std::int64_t, std::int64_t> kChanges[] = {
      {8 * kMiB, 4 * kMiB}, {40 * kMiB, 4 * kMiB}, {66 * kMiB, kMiB}};
  std::string changed = aOld;
  for (const auto& [at, length] : kChanges) {
    changed.replace(static_cast<std::size_t>(at), static_cast<std::size_t>(length),
                    RandomBytes(length, static_cast<unsigned>(at / kMiB)));
  }
  return changed;
}

// The service's target changes after flk took its signature: the put
// fails clearly, the target keeps what was written to it, and no partial
// file stays behind. A get whose source changes between two windows starts
// once more from zero and gets the new content.
TEST_F(FlkE2EServed, ABasisThatChangesUnderTheCopy) {
  // The partial file appears with the first window; the third comes
  // seconds after the change, whatever the second saw.
  const std::string old = RandomBytes(72 * kMiB, 1);
  WriteDated(Remote("basis"), old, kOldTime);
  WriteDated(Local("basis"), ChangedInEachWindow(old), kNewTime);
  auto put = StartFlk({"--bwlimit", "2M", "put", Local("basis"), Remote("basis")});
  const bool patching = GrowsTo(PartialOf(Remote("basis")), 1);
  ReplaceDated(Remote("basis"), "rewritten meanwhile", kNewTime + 5);
  const test::ProcessResult putRun = put->Wait();
  ASSERT_TRUE(patching) << putRun.output;
  EXPECT_EQ(putRun.exitStatus, 1) << putRun.output;
  EXPECT_NE(putRun.standardError.find("changed since its signature was made"), std::string::npos)
      << putRun.standardError;
  EXPECT_EQ(test::ReadFile(Remote("basis")), "rewritten meanwhile");
  EXPECT_EQ(Partials(Remote("")), std::vector<std::string>{});
  EXPECT_EQ(test::TransferTemporaries(Remote("")), std::vector<std::string>{});

  // A get's windows hold 32 MiB of delta each: for three of them the source
  // shares only its first 4 MiB with the local old version.
  WriteDated(Remote("source"), old.substr(0, 4 * kMiB) + RandomBytes(68 * kMiB, 2), kNewTime);
  WriteDated(Local("target"), old, kOldTime);
  auto get = StartFlk({"--bwlimit", "16M", "get", "--json", Remote("source"), Local("target")});
  const bool windowed = GrowsTo(PartialOf(Local("target")), 1);
  // Close to the local old version, so the second start is quick.
  ReplaceDated(Remote("source"), ChangeBlocks(old, 4), kNewTime + 7);
  const test::ProcessResult getRun = get->Wait();
  ASSERT_TRUE(windowed) << getRun.output;
  ASSERT_EQ(getRun.exitStatus, 0) << getRun.output;
  EXPECT_EQ(Digest(Local("target")), Digest(Remote("source")));
  EXPECT_EQ(test::ModifiedOf(Local("target")), kNewTime + 7);
  EXPECT_EQ(Partials(Local("")), std::vector<std::string>{});
}

// ---------------------------------------------------------------- interrupted and resumed

// Checks a copy that continued from a partial file of `aPartialSize` bytes.
void ExpectResumed(const FlkResult& aRun, std::int64_t aPartialSize, const std::string& aSource,
                   const std::string& aCopy) {
  ASSERT_EQ(aRun.status, 0) << aRun.err;
  const Json document = aRun.json();
  const std::int64_t size = SizeOf(aSource);
  EXPECT_EQ(document["method"], "resumed") << document.dump();
  EXPECT_EQ(document["size"], size);
  // The rest and some requests besides.
  EXPECT_LE(document["sent"], size - aPartialSize + kMiB) << document.dump();
  EXPECT_EQ(Digest(aCopy), Digest(aSource));
  EXPECT_EQ(test::ModifiedOf(aCopy), test::ModifiedOf(aSource));
}

// flk stopped half-way keeps the partial file (on the service for a put,
// beside the local target for a get), and the next copy of the same file
// continues from it; both on a new target (the content goes whole, and the
// partial file grows as it arrives) and, for a put, over an old version
// (the content goes in windows of 32 MiB, so the partial file grows by
// windows).
TEST_F(FlkE2EServed, AnInterruptedCopyResumes) {
  const struct {
    bool put;
    int signal;
    bool oldTarget;
    std::int64_t size;
    const char* bandwidth;
    std::int64_t stopAt;  // the partial file's size when flk is stopped
  } cases[] = {
      {true, SIGINT, false, 32 * kMiB, "8M", 8 * kMiB},  {true, SIGKILL, false, 32 * kMiB, "8M", 8 * kMiB},
      {false, SIGINT, false, 32 * kMiB, "8M", 8 * kMiB}, {false, SIGKILL, false, 32 * kMiB, "8M", 8 * kMiB},
      {true, SIGINT, true, 72 * kMiB, "2M", 32 * kMiB},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    const std::string direction = c.put ? "put" : "get";
    SCOPED_TRACE(direction + (c.signal == SIGINT ? ", SIGINT" : ", SIGKILL") +
                 (c.oldTarget ? ", old target" : ", new target"));
    const std::string name = direction + std::to_string(seed);
    const std::string source = c.put ? Local(name) : Remote(name);
    const std::string target = c.put ? Remote(name) : Local(name);
    const std::string content = RandomBytes(c.size, ++seed);
    WriteDated(source, content, kNewTime);
    if (c.oldTarget) WriteDated(target, ChangedInEachWindow(content), kOldTime);

    auto flk = StartFlk({"--bwlimit", c.bandwidth, direction, source, target});
    const bool halfWay = GrowsTo(PartialOf(target), c.stopAt);
    flk->Signal(c.signal);
    const test::ProcessResult run = flk->Wait();
    ASSERT_TRUE(halfWay) << run.output;
    if (c.signal == SIGINT) {
      EXPECT_EQ(run.exitStatus, 130);
      EXPECT_EQ(run.standardError, "flk: " + direction + ": Interrupted\n");
    }
    const std::int64_t kept = SettledSize(PartialOf(target));
    EXPECT_GE(kept, c.stopAt);
    EXPECT_LT(kept, c.size);
    if (c.oldTarget) {
      EXPECT_EQ(test::ModifiedOf(target), kOldTime);
    }

    ExpectResumed(Flk({direction, "--json", source, target}), kept, source, target);
    EXPECT_EQ(Partials(Remote("")), std::vector<std::string>{});
    EXPECT_EQ(Partials(Local("")), std::vector<std::string>{});
  }
}

// The daemon killed during a put: its partial file survives the restart
// and the next put continues from it.
TEST_F(FlkE2EServed, APutResumesAfterTheDaemonWasKilled) {
  constexpr std::int64_t kSize = 32 * kMiB;
  WriteDated(Local("big"), RandomBytes(kSize, 1), kNewTime);
  auto flk = StartFlk({"--bwlimit", "8M", "put", Local("big"), Remote("big")});
  const bool halfWay = GrowsTo(PartialOf(Remote("big")), 8 * kMiB);
  const pid_t daemon = daemon_.pid();
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
  const test::ProcessResult run = flk->Wait();
  ASSERT_TRUE(halfWay) << run.output;
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_FALSE(fs::exists(Remote("big")));
  const std::int64_t kept = SizeOf(PartialOf(Remote("big")));
  EXPECT_GE(kept, 8 * kMiB);

  ASSERT_TRUE(daemon_.StartServing());
  EXPECT_EQ(SizeOf(PartialOf(Remote("big"))), kept);
  ExpectResumed(Flk({"put", "--json", Local("big"), Remote("big")}), kept, Local("big"), Remote("big"));
}

// A partial file whose content no longer matches the start of the source
// is not resumed from: the copy starts again and is right.
TEST_F(FlkE2EServed, APartialOfOtherContentIsNotResumed) {
  constexpr std::int64_t kSize = 24 * kMiB;
  for (const bool put : {true, false}) {
    const std::string direction = put ? "put" : "get";
    SCOPED_TRACE(direction);
    const std::string source = put ? Local("f") : Remote("f");
    const std::string target = put ? Remote("f") : Local("f");
    WriteDated(source, RandomBytes(kSize, 1), kNewTime);
    auto flk = StartFlk({"--bwlimit", "8M", direction, source, target});
    const bool halfWay = GrowsTo(PartialOf(target), 4 * kMiB);
    flk->Signal(SIGINT);
    const test::ProcessResult run = flk->Wait();
    ASSERT_TRUE(halfWay) << run.output;
    ASSERT_GT(SettledSize(PartialOf(target)), 0);

    WriteDated(source, RandomBytes(kSize, 2), kNewTime + 1);
    const FlkResult again = Flk({direction, "--json", source, target});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.json()["method"], "whole");
    EXPECT_EQ(Digest(target), Digest(source));
    EXPECT_EQ(Partials(Remote("")), std::vector<std::string>{});
    EXPECT_EQ(Partials(Local("")), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- mirror

// Mirror sends changed large files as deltas, and never copies or deletes
// a file of the partial form on either side.
TEST_F(FlkE2EServed, MirrorUsesTheDeltaAndLeavesPartialFilesAlone) {
  const std::string tree = Local("tree");
  fs::create_directories(tree);
  const std::string old = RandomBytes(12 * kMiB, 1);
  WriteDated(tree + "/large", old, kOldTime);
  WriteDated(tree + "/small", "small", kOldTime);
  const std::string localPartial = tree + "/" + delta::PartialFileName("other");
  test::WriteFile(localPartial, "a partial of the source side");
  const FlkResult first = Flk({"mirror", "--json", tree, Remote("m")});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.json()["copied"], 2);
  EXPECT_FALSE(fs::exists(Remote("m/" + delta::PartialFileName("other"))));

  const std::string remotePartial = Remote("m/" + delta::PartialFileName("gone"));
  test::WriteFile(remotePartial, "a partial of the target side");
  WriteDated(tree + "/large", ChangeBlocks(old, 8), kNewTime);
  const FlkResult second = Flk({"mirror", "--json", "--delete", tree, Remote("m")});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.json()["copied"], 1);
  EXPECT_EQ(second.json()["deleted"], 0);
  EXPECT_EQ(Digest(Remote("m/large")), Digest(tree + "/large"));
  EXPECT_EQ(test::ModifiedOf(Remote("m/large")), kNewTime);
  EXPECT_TRUE(fs::exists(localPartial));
  EXPECT_TRUE(fs::exists(remotePartial));
  EXPECT_FALSE(fs::exists(Remote("m/" + delta::PartialFileName("other"))));
}

// ---------------------------------------------------------------- the service's partial files over time

// Partial files of the service that nobody resumed are deleted at the
// daemon's start once older than PartialFileDays (default 7), and empty
// ones at once; younger ones survive.
TEST_F(FlkE2EServed, TheStartDeletesPartialFilesNobodyResumed) {
  const char* names[] = {"eight-days", "six-days", "emptied"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    WriteDated(Local(name), RandomBytes(16 * kMiB, 1), kNewTime);
    auto flk = StartFlk({"--bwlimit", "4M", "put", Local(name), Remote(name)});
    const bool started = GrowsTo(PartialOf(Remote(name)), kMiB);
    flk->Signal(SIGKILL);
    flk->Wait();
    ASSERT_TRUE(started);
    SettledSize(PartialOf(Remote(name)));
  }
  ASSERT_EQ(daemon_.Terminate(), 0);
  const std::string journal = (dir_.path() / "flkd.partials").string();
  ASSERT_TRUE(fs::exists(journal));
  const std::string listed = test::ReadFile(journal);
  for (const char* name : names) EXPECT_NE(listed.find(PartialOf(Remote(name))), std::string::npos) << name;

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  constexpr std::int64_t kDay = 24 * 3600;
  test::SetModified(PartialOf(Remote("eight-days")), now - 8 * kDay);
  test::SetModified(PartialOf(Remote("six-days")), now - 6 * kDay);
  fs::resize_file(PartialOf(Remote("emptied")), 0);

  ASSERT_TRUE(daemon_.StartServing());
  EXPECT_FALSE(fs::exists(PartialOf(Remote("eight-days"))));
  EXPECT_TRUE(fs::exists(PartialOf(Remote("six-days"))));
  EXPECT_FALSE(fs::exists(PartialOf(Remote("emptied"))));
  ASSERT_EQ(daemon_.Terminate(), 0);

  test::WriteFile(daemon_.settingsFile(), test::ReadFile(daemon_.settingsFile()) + "PartialFileDays=5\n");
  ASSERT_TRUE(daemon_.StartServing());
  EXPECT_FALSE(fs::exists(PartialOf(Remote("six-days"))));
  EXPECT_EQ(Partials(Remote("")), std::vector<std::string>{});
}

}  // namespace
}  // namespace flk
