// flk's copies against a running daemon: get and put on both transfer
// paths, what an interrupted or failed copy leaves behind, mirror, and
// discovery.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cli/FlkEndToEnd.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::FlkE2E;
using test::FlkE2EServed;
using test::FlkResult;
using test::Json;

namespace fs = std::filesystem;

// These tests copy files with get, put and mirror through the served folder, then check SHA-256
// digests, modification times and whole trees on both sides. WithPath builds argument lists that
// force whole-file copies and choose the channel or the parts path. CopyUnderWay watches the
// transfer temporaries so a test can signal a running flk mid-copy, and MakeBigFile makes a file
// long enough to interrupt. FlkE2EMirror wraps mirror with --json. The discovery test starts
// serving itself.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kPartSize = 4 * kMiB;
// 2001-02-03T04:05:06Z
constexpr std::int64_t kOldTime = 981173106;

// aArgs[0] is the subcommand, so --whole-file goes right after it, while --no-channel goes in
// front as a global option. {"put", "a", "b"} without the channel becomes {"--no-channel", "put",
// "--whole-file", "a", "b"}. Reversing the two inserts would put --whole-file before the
// subcommand.
std::vector<std::string> WithPath(bool aChannel, std::vector<std::string> aArgs) {
  // Whole files: these copies are about the channel and the parts (a
  // large copy by delta or from a partial file is tested on its own).
  aArgs.insert(aArgs.begin() + 1, "--whole-file");
  if (!aChannel) aArgs.insert(aArgs.begin(), "--no-channel");
  return aArgs;
}

// Waits up to 30 seconds until a transfer temporary file that is not one of
// `aBefore` has grown to 8 MiB in `aFolder`: the copy is then well under way.
bool CopyUnderWay(const std::string& aFolder, const std::vector<std::string>& aBefore) {
  // Names in aBefore are skipped: a temporary left by an earlier case (a SIGKILL run's stays until
  // the daemon stops) must not count as this copy.
  return test::WaitUntil(
      [&] {
        for (const std::string& name : test::TransferTemporaries(aFolder)) {
          if (std::find(aBefore.begin(), aBefore.end(), name) != aBefore.end()) continue;
          // A temporary can vanish between listing and sizing; an error then just means "not yet".
          std::error_code error;
          const auto size = fs::file_size(fs::path(aFolder) / name, error);
          if (!error && size >= static_cast<std::uintmax_t>(8 * kMiB)) return true;
        }
        return false;
      },
      30s, 5ms);
}

// A sparse file of 1 GiB: made at once, yet long enough to copy that a
// test can stop the copy half-way.
void MakeBigFile(const std::string& aPath) {
  test::WriteFile(aPath, "");
  fs::resize_file(aPath, 1024 * kMiB);
}

TEST_F(FlkE2EServed, PutAndGetKeepContentAndModificationTime) {
  const std::int64_t sizes[] = {0, 1, kPartSize + 1, 64 * kMiB};
  const std::string source = Local("source");
  for (const std::int64_t size : sizes) {
    for (const bool channel : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (channel ? " bytes, channel" : " bytes, parts"));
      // For example, size 1 with the channel uses "parts", kPartSize + 1 with the channel uses
      // "channel", and any size without it uses "parts".
      const std::string expectedPath = channel && size > kPartSize ? "channel" : "parts";
      // Content and time differ from case to case, and from the second case
      // on both targets exist: each copy must replace them.
      test::WriteRandomFile(source, size, static_cast<unsigned>(2 * size + channel));
      // Each case gets a distinct time: size 1 with the channel gives kOldTime + 3, and 64 MiB
      // (67108864, remainder 864) without it gives kOldTime + 1728. A time not carried over would
      // therefore be caught.
      const std::int64_t time = kOldTime + 2 * (size % 1000) + channel;
      test::SetModified(source, time);
      const std::string digest = test::ToolFileDigest(EHM_SHA256, source);

      const FlkResult put = Flk(WithPath(channel, {"put", "--json", source, Remote("copy")}));
      ASSERT_EQ(put.status, 0) << put.err;
      EXPECT_EQ(put.json()["bytes"], size);
      EXPECT_EQ(put.json()["path"], expectedPath);
      EXPECT_EQ(test::ToolFileDigest(EHM_SHA256, Remote("copy")), digest);
      EXPECT_EQ(test::ModifiedOf(Remote("copy")), time);

      // Local("back") is rewritten by every case, so an earlier copy cannot pass for this one.
      const FlkResult get = Flk(WithPath(channel, {"get", "--json", Remote("copy"), Local("back")}));
      ASSERT_EQ(get.status, 0) << get.err;
      EXPECT_EQ(get.json()["bytes"], size);
      EXPECT_EQ(get.json()["path"], expectedPath);
      EXPECT_EQ(test::ToolFileDigest(EHM_SHA256, Local("back")), digest);
      EXPECT_EQ(test::ModifiedOf(Local("back")), time);
    }
  }
  // After all copies, no temporary remains on either side.
  EXPECT_TRUE(test::TransferTemporaries(Remote("")).empty());
  EXPECT_TRUE(test::TransferTemporaries(Local("")).empty());
}

TEST_F(FlkE2EServed, PutAndGetIntoFoldersKeepTheName) {
  test::WriteFile(Local("note.txt"), "note");
  fs::create_directory(Remote("in"));
  fs::create_directory(Local("out"));
  ASSERT_EQ(Flk({"put", Local("note.txt"), Remote("in")}).status, 0);
  EXPECT_EQ(test::ReadFile(Remote("in/note.txt")), "note");
  ASSERT_EQ(Flk({"get", Remote("in/note.txt"), Local("out")}).status, 0);
  EXPECT_EQ(test::ReadFile(Local("out/note.txt")), "note");
}

// A copy stopped half-way, by SIGINT (flk cleans up) or SIGKILL (the
// service deletes the temporary file when it stops), leaves the target as
// it was.
TEST_F(FlkE2EServed, AnInterruptedPutLeavesTheTargetAsItWas) {
  const std::string target = Remote("target");
  test::WriteFile(target, "old content");
  const std::string big = Local("big");
  MakeBigFile(big);
  const struct {
    int signal;
    bool channel;
  } cases[] = {{SIGINT, true}, {SIGINT, false}, {SIGKILL, true}, {SIGKILL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal == SIGINT ? "SIGINT" : "SIGKILL") + (c.channel ? ", channel" : ", parts"));
    // Temporaries already present, from an earlier SIGKILL case, are excluded from the wait.
    const std::vector<std::string> before = test::TransferTemporaries(Remote(""));
    auto flk = StartFlk(WithPath(c.channel, {"put", big, target}));
    const bool midway = CopyUnderWay(Remote(""), before);
    // The signal is sent and the process waited for even when the wait timed out, so flk is reaped
    // before the ASSERT can end the test.
    flk->Signal(c.signal);
    const test::ProcessResult run = flk->Wait();
    ASSERT_TRUE(midway) << run.output;
    EXPECT_EQ(test::ReadFile(target), "old content");
    // Only SIGINT lets flk clean up, so only then are status 130, the message and the removal of
    // its temporary checked.
    if (c.signal == SIGINT) {
      EXPECT_EQ(run.exitStatus, 130);
      EXPECT_EQ(run.standardError, "flk: put: Interrupted\n");
      EXPECT_TRUE(test::TransferTemporaries(Remote("")).empty());
    }
  }
  // Stopping the daemon is what removes the temporaries left by the SIGKILL cases.
  EXPECT_EQ(daemon_.Terminate(), 0);
  EXPECT_TRUE(test::TransferTemporaries(Remote("")).empty());
  EXPECT_EQ(test::ReadFile(target), "old content");
}

TEST_F(FlkE2EServed, AFailedGetLeavesTheLocalTargetAsItWas) {
  const std::string target = Local("target");
  // A missing source creates no local target.
  ASSERT_EQ(Flk({"get", Remote("missing"), target}).status, 1);
  EXPECT_FALSE(fs::exists(target));

  test::WriteFile(target, "old content");
  ASSERT_EQ(Flk({"get", Remote("missing"), target}).status, 1);
  EXPECT_EQ(test::ReadFile(target), "old content");

  MakeBigFile(Remote("big"));
  for (const bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel" : "parts");
    auto flk = StartFlk(WithPath(channel, {"get", Remote("big"), target}));
    // The local side had no temporaries before, so an empty list is passed.
    const bool midway = CopyUnderWay(Local(""), {});
    flk->Signal(SIGINT);
    const test::ProcessResult run = flk->Wait();
    ASSERT_TRUE(midway) << run.output;
    EXPECT_EQ(run.exitStatus, 130);
    EXPECT_EQ(run.standardError, "flk: get: Interrupted\n");
    EXPECT_EQ(test::ReadFile(target), "old content");
  }
  EXPECT_TRUE(test::TransferTemporaries(Local("")).empty());
}

class FlkE2EMirror : public FlkE2EServed {
 protected:
  // tree/a.txt, tree/sub/b.txt, tree/sub/deeper/c.bin and tree/empty/,
  // with old modification times.
  std::string MakeTree() {
    const std::string root = Local("tree");
    fs::create_directories(root + "/sub/deeper");
    fs::create_directories(root + "/empty");
    test::WriteFile(root + "/a.txt", "a");
    test::WriteFile(root + "/sub/b.txt", "bb");
    test::WriteRandomFile(root + "/sub/deeper/c.bin", 100'000, 3);
    for (const char* file : {"/a.txt", "/sub/b.txt", "/sub/deeper/c.bin"}) test::SetModified(root + file, kOldTime);
    return root;
  }

  // Prepends "mirror --json". It uses EXPECT rather than ASSERT, so a failed run is reported while
  // the caller still receives the parsed output.
  Json Mirror(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), {"mirror", "--json"});
    const FlkResult run = Flk(aArgs);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.json();
  }
};

// Builds one expected entry of a mirror result's "actions" array.
Json Action(const std::string& aAction, const std::string& aPath) {
  return Json{{"action", aAction}, {"path", aPath}};
}

TEST_F(FlkE2EMirror, CopiesOnlyWhatIsNewOrChanged) {
  const std::string tree = MakeTree();
  const Json first = Mirror({tree, Remote("m")});
  EXPECT_EQ(first["copied"], 3);
  EXPECT_EQ(first["foldersCreated"], 3);
  EXPECT_EQ(first["failed"], Json::array());
  test::ExpectSameTree(tree, Remote("m"));

  // A second run, with sizes and times equal, copies nothing and lists no actions.
  const Json second = Mirror({tree, Remote("m")});
  EXPECT_EQ(second["copied"], 0);
  EXPECT_EQ(second["unchanged"], 3);
  EXPECT_EQ(second["actions"], Json::array());

  // New content and a current time, so only b.txt differs.
  test::WriteFile(tree + "/sub/b.txt", "changed");
  const Json third = Mirror({tree, Remote("m")});
  EXPECT_EQ(third["copied"], 1);
  EXPECT_EQ(third["actions"], Json::array({Action("copy", "sub/b.txt")}));
  test::ExpectSameTree(tree, Remote("m"));
}

TEST_F(FlkE2EMirror, DeleteRemovesWhatTheSourceLacks) {
  const std::string tree = MakeTree();
  Mirror({tree, Remote("m")});
  test::WriteFile(Remote("m/x"), "extra");
  fs::create_directories(Remote("m/y/z"));
  test::WriteFile(Remote("m/y/z/file"), "extra");

  // Without --delete, extra entries on the target stay.
  EXPECT_EQ(Mirror({tree, Remote("m")})["deleted"], 0);
  EXPECT_TRUE(fs::exists(Remote("m/y/z/file")));

  const Json deleting = Mirror({"--delete", tree, Remote("m")});
  // Four extras: the file x, the folders y and y/z, and the file y/z/file.
  EXPECT_EQ(deleting["deleted"], 4);
  EXPECT_EQ(deleting["failed"], Json::array());
  test::ExpectSameTree(tree, Remote("m"));
}

TEST_F(FlkE2EMirror, DryRunListsThePlanAndChangesNothing) {
  const std::string tree = MakeTree();
  // The plan reports the same counts a real first run would, yet m is never created.
  const Json plan = Mirror({"--dry-run", tree, Remote("m")});
  EXPECT_EQ(plan["dryRun"], true);
  EXPECT_EQ(plan["copied"], 3);
  EXPECT_EQ(plan["foldersCreated"], 3);
  EXPECT_FALSE(fs::exists(Remote("m")));

  Mirror({tree, Remote("m")});
  test::WriteFile(tree + "/a.txt", "new");
  test::WriteFile(Remote("m/x"), "extra");
  const FlkResult text = Flk({"mirror", "--dry-run", "--delete", tree, Remote("m")});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("would copy a.txt\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("would delete x\n"), std::string::npos) << text.out;
  EXPECT_EQ(test::ReadFile(Remote("m/a.txt")), "a");
  EXPECT_TRUE(fs::exists(Remote("m/x")));
}

TEST_F(FlkE2EMirror, PullBringsTheLocalTreeUpToDate) {
  const std::string tree = MakeTree();
  // Moves the local tree into the served folder, so it becomes the remote source.
  fs::rename(tree, Remote("source"));
  // With --pull, the first path is the local target and the second the remote source.
  const Json first = Mirror({"--pull", Local("copy"), Remote("source")});
  EXPECT_EQ(first["copied"], 3);
  test::ExpectSameTree(Remote("source"), Local("copy"));

  test::WriteFile(Remote("source/sub/b.txt"), "changed");
  const Json second = Mirror({"--pull", Local("copy"), Remote("source")});
  EXPECT_EQ(second["actions"], Json::array({Action("copy", "sub/b.txt")}));
  test::ExpectSameTree(Remote("source"), Local("copy"));
}

TEST_F(FlkE2EMirror, ChecksumFindsAChangeOfSameSizeAndTime) {
  const std::string tree = MakeTree();
  Mirror({tree, Remote("m")});
  // "z" has the same 1-byte size as "a", and the time is reset to the old one, so size and time
  // alone show no change.
  test::WriteFile(Remote("m/a.txt"), "z");
  test::SetModified(Remote("m/a.txt"), kOldTime);

  EXPECT_EQ(Mirror({tree, Remote("m")})["copied"], 0);
  EXPECT_EQ(test::ReadFile(Remote("m/a.txt")), "z");
  const Json checked = Mirror({"--checksum", tree, Remote("m")});
  EXPECT_EQ(checked["actions"], Json::array({Action("copy", "a.txt")}));
  EXPECT_EQ(test::ReadFile(Remote("m/a.txt")), "a");
}

// Small files travel many to a request, larger ones on their own; with
// --no-batches every file on its own. Either way both trees end up alike,
// times included.
TEST_F(FlkE2EMirror, SmallAndLargeFilesBothWaysWithAndWithoutBatches) {
  const std::string tree = Local("tree");
  // 300 files spread over d0, d1 and d2 (i / 100), sized from 1024 to 1024 + 53 * 299 = 16871
  // bytes, each with its own time. One large file makes 301 files in all.
  for (int i = 0; i < 300; ++i) {
    const std::string folder = tree + "/d" + std::to_string(i / 100);
    fs::create_directories(folder);
    const std::string file = folder + "/f" + std::to_string(i);
    test::WriteRandomFile(file, 1024 + i * 53, static_cast<unsigned>(i));
    test::SetModified(file, kOldTime + i);
  }
  test::WriteRandomFile(tree + "/d1/large", 6 * kMiB, 7);
  test::SetModified(tree + "/d1/large", kOldTime);
  for (const char* mode : {"", "--no-batches"}) {
    // An empty mode string means the default, batched run.
    SCOPED_TRACE(*mode ? mode : "batches");
    const std::string remote = Remote(*mode ? "single" : "batches");
    const std::string back = Local(*mode ? "single" : "batches");
    std::vector<std::string> push = {tree, remote};
    std::vector<std::string> pull = {"--pull", back, remote};
    if (*mode) {
      push.insert(push.begin(), mode);
      pull.insert(pull.begin(), mode);
    }
    const Json pushed = Mirror(push);
    EXPECT_EQ(pushed["copied"], 301);
    EXPECT_EQ(pushed["failed"], Json::array());
    test::ExpectSameTree(tree, remote);

    const Json pulled = Mirror(pull);
    EXPECT_EQ(pulled["copied"], 301);
    EXPECT_EQ(pulled["foldersCreated"], 3);
    test::ExpectSameTree(tree, back);

    // i = 250 lies in d2, and the rewrite changes its size, so a pull must copy just that file.
    test::WriteFile(remote + "/d2/f250", "changed");
    const Json again = Mirror(pull);
    EXPECT_EQ(again["actions"], Json::array({Action("copy", "d2/f250")}));
    EXPECT_EQ(test::ReadFile(back + "/d2/f250"), "changed");
  }
}

TEST_F(FlkE2E, DiscoverListsTheService) {
  ASSERT_TRUE(daemon_.StartServing());
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string host = name;
  // find gives npos when ".local" is absent, and substr(0, npos) keeps the whole name.
  host = host.substr(0, host.find(".local"));

  const FlkResult run = Flk({"discover", "--json", "--wait", "1000", "127.0.0.1"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json(), Json::array({Json{{"host", host}, {"address", "127.0.0.1"}, {"port", daemon_.port()}}}));
}

}  // namespace
}  // namespace flk
