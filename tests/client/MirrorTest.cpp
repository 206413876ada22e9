// Mirror's choice of entries against a server module in this process, over
// TLS on loopback: include and exclude rules on both sides, the entries it
// skips and reports (links, special files, names the service cannot tell
// apart), and what it tells a progress observer.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "client/Mirror.h"
#include "client/ServerConnection.h"
#include "client/ClientFixture.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

namespace fs = std::filesystem;

// Every file WriteFile makes carries this fixed modification time instead of the time of writing.
constexpr time_t kOldTime = 1'500'000'000;  // 2017-07-14

using test::ReadFile;

void WriteFile(const std::string& aPath, const std::string& aContent) {
  // Missing parent folders are created first, so tests can write nested paths such as
  // "src/build/kept.c" in one call.
  fs::create_directories(fs::path(aPath).parent_path());
  test::WriteFileDated(aPath, aContent, kOldTime);
}

// The entries below `aRoot` by relative path; folders end with "/".
std::set<std::string> EntriesOf(const std::string& aRoot) {
  std::set<std::string> entries;
  // The iterator does not follow links into folders; a link to a folder gets no slash because
  // is_directory follows the link while is_symlink does not. The set makes comparisons independent
  // of listing order.
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string path = fs::relative(entry.path(), aRoot).string();
    entries.insert(entry.is_directory() && !entry.is_symlink() ? path + "/" : path);
  }
  return entries;
}

// Maps each skipped path to its reason; emplace refuses a second entry for the same path, which
// fails the test rather than silently dropping the later reason.
std::map<std::string, std::string> SkippedOf(const MirrorReport& aReport) {
  std::map<std::string, std::string> skipped;
  for (const Skipped& item : aReport.skipped) {
    EXPECT_TRUE(skipped.emplace(item.path, item.reason).second) << "reported twice: " << item.path;
  }
  return skipped;
}

class MirrorTest : public test::LoggedOnClientTest {
 protected:
  // Push mirrors the fixture's "local" folder onto "remote", Pull the other way; both go through
  // Run.
  MirrorReport Push(MirrorOptions aOptions = {}) { return Run(false, std::move(aOptions)); }
  MirrorReport Pull(MirrorOptions aOptions = {}) { return Run(true, std::move(aOptions)); }

  MirrorReport Run(bool aPull, MirrorOptions aOptions) {
    aOptions.pull = aPull;
    // The cancel flag is never set in these tests, so no run is cancelled.
    aOptions.transfers.cancel = &cancel_;
    return RunMirror(*connection_, Path("local"), Path("remote"), aOptions, {}, {});
  }

  std::atomic<bool> cancel_{false};
};

// Both directions start from emptied trees. On the target, excluded entries survive deletion
// (old.tmp, build/ and build/stale.o) while gone.txt is deleted; notes.tmp and build/out.o are not
// copied; src/build/kept.c is copied because "/build/" is anchored at the top. Excluded entries
// are not reported as skipped.
TEST_F(MirrorTest, ExcludedEntriesAreNeitherCopiedNorDeletedInBothDirections) {
  for (const bool pull : {false, true}) {
    SCOPED_TRACE(pull ? "pull" : "push");
    const std::string source = Path(pull ? "remote" : "local");
    const std::string target = Path(pull ? "local" : "remote");
    fs::remove_all(source);
    fs::remove_all(target);
    WriteFile(source + "/keep.txt", "k");
    WriteFile(source + "/notes.tmp", "t");
    WriteFile(source + "/build/out.o", "o");
    WriteFile(source + "/src/build/kept.c", "c");  // only the top "build" is excluded
    WriteFile(source + "/src/main.c", "m");
    WriteFile(target + "/old.tmp", "target's own, excluded");
    WriteFile(target + "/build/stale.o", "target's own, in an excluded folder");
    WriteFile(target + "/gone.txt", "not excluded: deleted");

    MirrorOptions options;
    options.deleteExtra = true;
    options.filter.add(PathFilter::Kind::Exclude, "*.tmp");
    options.filter.add(PathFilter::Kind::Exclude, "/build/");
    const MirrorReport report = Run(pull, options);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_TRUE(report.skipped.empty());
    EXPECT_EQ(EntriesOf(target), (std::set<std::string>{"build/", "build/stale.o", "keep.txt", "old.tmp", "src/",
                                                        "src/build/", "src/build/kept.c", "src/main.c"}));
    EXPECT_EQ(ReadFile(target + "/old.tmp"), "target's own, excluded");
  }
}

// With filterBase "photos", the filter sees local/raw as "photos/raw", so the anchored rule drops
// it, while edited/raw, seen as "photos/edited/raw", is copied.
TEST_F(MirrorTest, TheFilterSeesTheMirroredFolderUnderItsBaseName) {
  WriteFile(Path("local/raw/a.nef"), "raw");
  WriteFile(Path("local/edited/raw/b.jpg"), "jpg");
  MirrorOptions options;
  options.filter.add(PathFilter::Kind::Exclude, "/photos/raw/");
  options.filterBase = "photos";
  Push(options);
  EXPECT_EQ(EntriesOf(Path("remote")), (std::set<std::string>{"edited/", "edited/raw/", "edited/raw/b.jpg"}));
}

TEST_F(MirrorTest, SourceLinksAndSpecialFilesAreSkippedAndReportedAndTheirTargetsKept) {
  WriteFile(Path("local/file"), "f");
  fs::create_symlink("file", Path("local/link"));
  ASSERT_EQ(::mkfifo(Path("local/fifo").c_str(), 0600), 0);
  fs::create_directories(Path("local/ignored"));
  ASSERT_EQ(::mkfifo(Path("local/ignored/fifo").c_str(), 0600), 0);  // in an excluded folder: not seen
  WriteFile(Path("remote/link"), "a file where the source has a link");

  MirrorOptions options;
  options.deleteExtra = true;
  options.filter.add(PathFilter::Kind::Exclude, "ignored");
  // Pushing with deletion: the link and the fifo are reported, the remote regular file named
  // "link" is neither replaced nor deleted, and the fifo inside the excluded folder is never
  // reported.
  const MirrorReport pushed = Push(options);
  EXPECT_EQ(SkippedOf(pushed), (std::map<std::string, std::string>{{"fifo", kSkippedSpecial}, {"link", kSkippedLink}}));
  EXPECT_EQ(ReadFile(Path("remote/link")), "a file where the source has a link");
  EXPECT_EQ(EntriesOf(Path("remote")), (std::set<std::string>{"file", "link"}));

  // Pulling, the service's link is the source's; the local ones are the
  // target's and are not reported.
  fs::create_symlink("file", Path("remote/remote-link"));
  const MirrorReport pulled = Pull();
  EXPECT_EQ(SkippedOf(pulled), (std::map<std::string, std::string>{{"remote-link", kSkippedLink}}));
  // symlink_status inspects the name itself, so this also holds against a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("local/remote-link"))));
}

// A local name is skipped when the service would read it back as a different one; a folder with
// such a name is not entered, so "inner" is neither copied nor reported.
TEST_F(MirrorTest, LocalNamesTheServiceWouldTakeForOthersAreSkipped) {
  WriteFile(Path("local/a:b"), "colon");           // travels escaped, comes back the same
  WriteFile(Path("local/a%3Ab"), "percent text");  // the service would take it for "a:b"
  WriteFile(Path("local/d%3Ae/inner"), "inside");  // a folder of such a name: not entered
  const MirrorReport report = Push();
  EXPECT_EQ(SkippedOf(report),
            (std::map<std::string, std::string>{{"a%3Ab", kSkippedLocalName}, {"d%3Ae", kSkippedLocalName}}));
  EXPECT_EQ(EntriesOf(Path("remote")), (std::set<std::string>{"a:b"}));
  EXPECT_EQ(ReadFile(Path("remote/a:b")), "colon");
}

TEST_F(MirrorTest, NamesTheServiceListsAlikeAreLeftAloneOnBothSides) {
  // Both are listed as "a:b"; "x%3Ay" alone is listed as "x:y", which the
  // service does not find; "c:d" is what it is listed as.
  WriteFile(Path("remote/a:b"), "real colon");
  WriteFile(Path("remote/a%3Ab"), "percent text");
  WriteFile(Path("remote/x%3Ay"), "percent text alone");
  WriteFile(Path("remote/c:d"), "confirmed");
  fs::create_directories(Path("remote/e:f/sub"));
  WriteFile(Path("remote/e:f/sub/g"), "in a confirmed folder");
  WriteFile(Path("local/a:b"), "local, must stay");

  MirrorOptions options;
  options.deleteExtra = true;
  // Pulling with deletion: both names listed as "a:b" and the unfound "x:y" are skipped for the
  // reasons shown, the local "a:b" is neither overwritten nor deleted, and the confirmed "c:d" and
  // the "e:f" tree are copied.
  const MirrorReport pulled = Pull(options);
  const std::map<std::string, std::string> expected = {{"a:b", kSkippedSameListedName},
                                                       {"x:y", kSkippedUnconfirmedName}};
  EXPECT_EQ(SkippedOf(pulled), expected);
  EXPECT_TRUE(pulled.failed.empty());
  EXPECT_EQ(EntriesOf(Path("local")), (std::set<std::string>{"a:b", "c:d", "e:f/", "e:f/sub/", "e:f/sub/g"}));
  EXPECT_EQ(ReadFile(Path("local/a:b")), "local, must stay");
  EXPECT_EQ(ReadFile(Path("local/c:d")), "confirmed");

  // Pushing back with deletion: the confirmed names are the local ones, the
  // others are not touched.
  fs::remove(Path("local/c:d"));
  // Local c:d is gone and its name is confirmed, so the push deletes it remotely; every skipped
  // name keeps its remote file and content.
  const MirrorReport pushed = Push(options);
  EXPECT_EQ(SkippedOf(pushed), expected);
  EXPECT_EQ(EntriesOf(Path("remote")),
            (std::set<std::string>{"a%3Ab", "a:b", "e:f/", "e:f/sub/", "e:f/sub/g", "x%3Ay"}));
  EXPECT_EQ(ReadFile(Path("remote/a:b")), "real colon");
  EXPECT_EQ(ReadFile(Path("remote/a%3Ab")), "percent text");
}

// Records what a run tells its observer, from any thread.
class RecordingObserver final : public MirrorObserver {
 public:
  // Each callback takes the lock because a run may call the observer from several threads; planned
  // stores its totals and counts its calls.
  void planned(std::int64_t aFiles, std::int64_t aBytes) override {
    std::lock_guard guard(lock_);
    ++plannedCalls;
    plannedFiles = aFiles;
    plannedBytes = aBytes;
  }
  void copying(const std::string& aPath, std::int64_t aSize) override {
    std::lock_guard guard(lock_);
    // copying must follow exactly one planned call.
    EXPECT_EQ(plannedCalls, 1) << "copying before planned";
    copyingBytes += aSize;
    begun.insert(aPath);
  }
  void advanced(std::int64_t aBytes) override {
    std::lock_guard guard(lock_);
    advancedBytes += aBytes;
  }
  void fileDone(const std::string& aPath) override {
    std::lock_guard guard(lock_);
    // A second fileDone for the same path fails the test.
    EXPECT_TRUE(done.insert(aPath).second) << "done twice: " << aPath;
  }

  int plannedCalls = 0;
  std::int64_t plannedFiles = 0;
  std::int64_t plannedBytes = 0;
  std::int64_t copyingBytes = 0;
  std::int64_t advancedBytes = 0;
  std::set<std::string> begun;
  std::set<std::string> done;

 private:
  std::mutex lock_;
};

// large exceeds kLargestBatchedFile, so it is copied on its own even with batches on; the twenty
// small files hold 100 to 119 bytes, 2190 in all. Each pass empties remote, so every file and byte
// must reach the observer again.
TEST_F(MirrorTest, TheObserverHearsOfEveryCopiedFileAndByte) {
  const std::int64_t large = kLargestBatchedFile + 12345;  // copied on its own
  WriteFile(Path("local/large"), std::string(static_cast<std::size_t>(large), 'L'));
  std::set<std::string> files = {"large"};
  std::int64_t bytes = large;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "small/f" + std::to_string(i);
    WriteFile(Path("local/" + name), std::string(static_cast<std::size_t>(100 + i), 's'));
    files.insert(name);
    bytes += 100 + i;
  }
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    fs::remove_all(Path("remote"));
    fs::create_directories(Path("remote"));
    RecordingObserver observer;
    MirrorOptions options;
    options.batches = batches;
    options.observer = &observer;
    const MirrorReport report = Push(options);
    // report.done also counts the "small" folder, hence one more than the files.
    EXPECT_EQ(report.done.size(), files.size() + 1);  // and the folder
    EXPECT_EQ(observer.plannedCalls, 1);
    EXPECT_EQ(observer.plannedFiles, static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(observer.plannedBytes, bytes);
    EXPECT_EQ(observer.copyingBytes, bytes);
    EXPECT_EQ(observer.advancedBytes, bytes);
    EXPECT_EQ(observer.done, files);
    // With batches, only "large" is checked by name in begun; one by one, begun must hold exactly
    // the files.
    EXPECT_TRUE(observer.begun.contains("large"));
    if (!batches) {
      EXPECT_EQ(observer.begun, files);
    }
  }

  // Nothing to copy: told so once; a dry run tells nothing.
  RecordingObserver idle;
  // After the passes remote matches local, so this push plans zero files and finishes none.
  MirrorOptions options;
  options.observer = &idle;
  Push(options);
  EXPECT_EQ(idle.plannedCalls, 1);
  EXPECT_EQ(idle.plannedFiles, 0);
  EXPECT_TRUE(idle.done.empty());
  RecordingObserver dry;
  options.observer = &dry;
  options.dryRun = true;
  WriteFile(Path("local/new"), "n");
  Push(options);
  // Although it has a new file to copy, the dry run never calls planned.
  EXPECT_EQ(dry.plannedCalls, 0);
}

// small and large sit on either side of kLargestBatchedFile, so with batches on both the batched
// and the single-file pull run; after failReads(true) both fail, yet planned counts both and
// fileDone is still called for each.
TEST_F(MirrorTest, TheObserverHearsOfFailedFilesToo) {
  WriteFile(Path("remote/small"), "s");
  WriteFile(Path("remote/large"), std::string(static_cast<std::size_t>(kLargestBatchedFile) + 1, 'L'));
  faultyFiles_.failReads(true);
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    RecordingObserver observer;
    MirrorOptions options;
    options.batches = batches;
    options.observer = &observer;
    const MirrorReport report = Pull(options);
    EXPECT_EQ(report.failed.size(), 2u);
    EXPECT_EQ(observer.plannedFiles, 2);
    EXPECT_EQ(observer.done, (std::set<std::string>{"large", "small"}));
  }
}

}  // namespace
}  // namespace flk::client
