// Many small files to a call, against a server module in this process over
// TLS on loopback: the typed "putfiles" and "getfiles" calls, and mirror's
// use of them beside whole-file copies, with failures of single files.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "client/FileBatches.h"
#include "client/Mirror.h"
#include "client/ServerConnection.h"
#include "client/ClientFixture.h"
#include "support/LogCapture.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

namespace fs = std::filesystem;

constexpr time_t kOldTime = 1'500'000'000;  // 2017-07-14

using test::ModifiedTime;
using test::ReadFile;

void WriteFile(const std::string& aPath, const std::string& aContent, time_t aModified = kOldTime) {
  test::WriteFileDated(aPath, aContent, aModified);
}

TBytes Bytes(const std::string& aText) { return TBytes(aText.begin(), aText.end()); }
std::string Text(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

// Paths below `aRoot` (relative) that look like a transfer's temporary file.
std::vector<std::string> TemporaryFiles(const std::string& aRoot) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    if (entry.path().filename().string().find(".flk-") != std::string::npos) {
      names.push_back(fs::relative(entry.path(), aRoot).string());
    }
  }
  return names;
}

// The files below `aRoot` by relative path: content and modification time.
std::map<std::string, std::pair<std::string, time_t>> FilesOf(const std::string& aRoot) {
  std::map<std::string, std::pair<std::string, time_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), aRoot).string()] = {ReadFile(entry.path()), ModifiedTime(entry.path())};
  }
  return files;
}

// Files stored or read by the batch calls, as the service logged them.
std::int64_t BatchFilesLogged(const test::LogCapture& aLog, const char* aFunction) {
  std::int64_t files = 0;
  for (const auto& line : aLog.Matching(aFunction)) {
    const std::size_t colon = line.text.find(": ");
    if (colon != std::string::npos) files += std::stoll(line.text.substr(colon + 2));
  }
  return files;
}

// Sets the process's file size limit (writes beyond it fail with EFBIG)
// while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t aBytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{aBytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t savedSignal_;
};

class BatchTest : public test::LoggedOnClientTest {
 protected:
  // `aCount` files of 1 to 16 KiB in folders of 100 below `aRoot`, with
  // old modification times that differ from file to file.
  void MakeSmallFiles(const std::string& aRoot, int aCount) {
    for (int i = 0; i < aCount; ++i) {
      const std::string folder = aRoot + "/d" + std::to_string(i / 100);
      fs::create_directories(folder);
      const std::size_t size = 1024 + static_cast<std::size_t>(i * 7919 % (15 * 1024));
      WriteFile(folder + "/f" + std::to_string(i), test::RandomBytes(size, static_cast<std::uint64_t>(i)),
                kOldTime + i);
    }
  }

  MirrorReport Mirror(const std::string& aLocal, const std::string& aRemote, MirrorOptions aOptions) {
    aOptions.transfers.cancel = &cancel_;
    return RunMirror(*connection_, aLocal, aRemote, aOptions, {}, {});
  }

  std::atomic<bool> cancel_{false};
};

TEST_F(BatchTest, PutStoresEachFileWithItsTimeAndAnswersEachEntryOnItsOwn) {
  ASSERT_TRUE(RemoteFileBatches::Offered(connection_->versionInfo()));
  fs::create_directories(Path("remote/folder/inside"));
  WriteFile(Path("remote/old"), "old content", kOldTime + 99);
  const std::vector<FileToPut> files = {
      {Path("remote/a"), Bytes("first a"), UnixToDateTime(kOldTime), std::nullopt},
      {Path("remote/folder"), Bytes("not over a folder"), UnixToDateTime(kOldTime), std::nullopt},
      {Path("remote/none/x"), Bytes("no such folder"), UnixToDateTime(kOldTime), std::nullopt},
      {Path("remote/old"), Bytes("new content"), UnixToDateTime(kOldTime + 1), std::nullopt},
      {Path("remote/empty"), {}, UnixToDateTime(kOldTime + 2), std::nullopt},
      {Path("remote/a"), Bytes("second a"), UnixToDateTime(kOldTime + 3), std::nullopt},
  };
  const auto results = RemoteFileBatches(*connection_).put(files);
  ASSERT_EQ(results.size(), files.size());
  const bool fails[] = {false, true, true, false, false, false};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(results[i].has_value(), fails[i]) << files[i].path << ": " << results[i].value_or("stored");
  }
  EXPECT_EQ(ReadFile(Path("remote/a")), "second a");
  EXPECT_EQ(ModifiedTime(Path("remote/a")), kOldTime + 3);
  EXPECT_EQ(ReadFile(Path("remote/old")), "new content");
  EXPECT_EQ(ModifiedTime(Path("remote/old")), kOldTime + 1);
  EXPECT_EQ(ReadFile(Path("remote/empty")), "");
  EXPECT_TRUE(fs::is_directory(Path("remote/folder/inside")));
  EXPECT_FALSE(fs::exists(Path("remote/none")));
  EXPECT_EQ(TemporaryFiles(Path("remote")), std::vector<std::string>());

  // Asked to, the service makes the missing folder first.
  const std::vector<FileToPut> again = {files[2]};
  EXPECT_EQ(RemoteFileBatches(*connection_).put(again, true), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(ReadFile(Path("remote/none/x")), "no such folder");
}

TEST_F(BatchTest, GetReadsEveryFileAskingAgainForWhatAnAnswerLeftOut) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    paths.push_back(Path("remote/f" + std::to_string(i)));
    WriteFile(paths.back(), test::RandomBytes(1000, static_cast<std::uint64_t>(i)), kOldTime + i);
  }
  // Errors of single entries among good ones.
  paths.insert(paths.begin() + 3, Path("remote/missing"));
  paths.insert(paths.begin() + 7, Path("remote"));
  test::LogCapture log;
  // At most two files fit into one answer: ten answers or more.
  const std::vector<FileGot> got = RemoteFileBatches(*connection_).get(paths, 2500);
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool bad = i == 3 || i == 7;
    EXPECT_EQ(got[i].error.has_value(), bad) << paths[i] << ": " << got[i].error.value_or("read");
    if (bad) continue;
    EXPECT_EQ(Text(got[i].data), ReadFile(paths[i])) << paths[i];
    EXPECT_EQ(DateTimeToUnix(got[i].modified), ModifiedTime(paths[i])) << paths[i];
  }
  EXPECT_GE(log.Matching("(getfiles)").size(), 10u) << log.Text();

  // More names than one request may carry take several requests.
  const std::vector<std::string> many(kMaxBatchFiles + 1, Path("remote/missing"));
  const std::vector<FileGot> none = RemoteFileBatches(*connection_).get(many);
  ASSERT_EQ(none.size(), many.size());
  EXPECT_TRUE(none.back().error.has_value());
}

TEST_F(BatchTest, MirrorCopiesSmallFilesInBatchesAndLargeOnesOnTheirOwn) {
  const std::string tree = Path("local/tree");
  MakeSmallFiles(tree, 250);
  const std::string large[] = {"d0/large-1", "d2/large-2"};
  WriteFile(tree + "/" + large[0], test::RandomBytes(kLargestBatchedFile + 1, 1));
  WriteFile(tree + "/" + large[1], test::RandomBytes(3 * kLargestBatchedFile, 2));
  const auto source = FilesOf(tree);
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    const std::string remote = Path(batches ? "remote/batches" : "remote/single");
    const std::string back = Path(batches ? "local/batches" : "local/single");
    MirrorOptions options;
    options.batches = batches;
    // The large files go on the channel, at the same time as each other
    // and as the small ones.
    options.transfers.partSize = 64 * 1024;
    test::LogCapture log;

    const MirrorReport pushed = Mirror(tree, remote, options);
    EXPECT_TRUE(pushed.failed.empty());
    EXPECT_EQ(pushed.done.size(), source.size() + 3);  // files and folders
    EXPECT_EQ(FilesOf(remote), source);
    EXPECT_EQ(BatchFilesLogged(log, "(putfiles)"), batches ? 250 : 0);

    options.pull = true;
    const MirrorReport pulled = Mirror(back, remote, options);
    EXPECT_TRUE(pulled.failed.empty());
    EXPECT_EQ(FilesOf(back), source);
    EXPECT_EQ(BatchFilesLogged(log, "(getfiles)"), batches ? 250 : 0);
    EXPECT_EQ(TemporaryFiles(remote), std::vector<std::string>());
    EXPECT_EQ(TemporaryFiles(back), std::vector<std::string>());

    // Nothing left to do either way.
    EXPECT_TRUE(Mirror(back, remote, options).done.empty());
  }
}

TEST_F(BatchTest, MirrorPushReportsEachFileTheServiceCouldNotStoreAndCopiesTheRest) {
  const std::string tree = Path("local/tree");
  MakeSmallFiles(tree, 300);
  const auto source = FilesOf(tree);
  fs::create_directories(Path("remote/m"));
  // The disk fills up after about a third of the tree.
  faultyFiles_.setFreeSpace(800 * 1024);
  std::set<std::string> failed;
  const MirrorReport report =
      RunMirror(*connection_, tree, Path("remote/m"), MirrorOptions{}, {},
                [&](const MirrorReport::Failure& aFailure) { failed.insert(aFailure.path); });
  EXPECT_EQ(failed.size(), report.failed.size());
  EXPECT_GT(failed.size(), 0u);
  EXPECT_LT(failed.size(), source.size());
  // Every file is whole with its time, or absent and reported.
  const auto stored = FilesOf(Path("remote/m"));
  for (const auto& [path, file] : source) {
    const auto found = stored.find(path);
    if (failed.contains(path)) {
      EXPECT_EQ(found, stored.end()) << path;
    } else {
      ASSERT_NE(found, stored.end()) << path;
      EXPECT_EQ(found->second, file) << path;
    }
  }
  EXPECT_EQ(TemporaryFiles(Path("remote/m")), std::vector<std::string>());

  // With room again, the next run copies exactly what failed.
  faultyFiles_.setFreeSpace(std::numeric_limits<std::int64_t>::max());
  const MirrorReport again = Mirror(tree, Path("remote/m"), MirrorOptions{});
  EXPECT_TRUE(again.failed.empty());
  std::set<std::string> copied;
  for (const MirrorAction& action : again.done) copied.insert(action.path);
  EXPECT_EQ(copied, failed);
  EXPECT_EQ(FilesOf(Path("remote/m")), source);
}

TEST_F(BatchTest, MirrorPullReportsEachFileThatCannotBeWrittenAndLeavesItsTargetAsItWas) {
  fs::create_directories(Path("remote/m"));
  fs::create_directories(Path("local/m"));
  WriteFile(Path("remote/m/small-1"), std::string(100, 'a'));
  WriteFile(Path("remote/m/large"), std::string(64 * 1024, 'b'), kOldTime + 5);
  WriteFile(Path("remote/m/small-2"), std::string(200, 'c'));
  WriteFile(Path("local/m/large"), "old content", kOldTime + 1);
  std::vector<std::string> failed;
  MirrorOptions options;
  options.pull = true;
  MirrorReport report;
  {
    // Writes beyond 16 KiB fail here, as on a disk that is full.
    const FileSizeLimit limit(16 * 1024);
    report = RunMirror(*connection_, Path("local/m"), Path("remote/m"), options, {},
                       [&](const MirrorReport::Failure& aFailure) { failed.push_back(aFailure.path); });
  }
  EXPECT_EQ(failed, std::vector<std::string>{"large"});
  EXPECT_EQ(report.done.size(), 2u);
  EXPECT_EQ(ReadFile(Path("local/m/small-1")), std::string(100, 'a'));
  EXPECT_EQ(ReadFile(Path("local/m/small-2")), std::string(200, 'c'));
  EXPECT_EQ(ReadFile(Path("local/m/large")), "old content");
  EXPECT_EQ(ModifiedTime(Path("local/m/large")), kOldTime + 1);
  EXPECT_EQ(TemporaryFiles(Path("local/m")), std::vector<std::string>());
}

TEST_F(BatchTest, AnInterruptedPullLeavesNoFileHalfWritten) {
  MakeSmallFiles(Path("remote/tree"), 2000);
  std::atomic<int> copied{0};
  MirrorOptions options;
  options.pull = true;
  options.workers = 2;  // most batches are still to come when it stops
  options.transfers.cancel = &cancel_;
  EXPECT_THROW(RunMirror(*connection_, Path("local/copy"), Path("remote/tree"), options,
                         [&](const MirrorAction& aAction) {
                           if (aAction.kind == MirrorAction::Kind::Copy && ++copied == 50) cancel_ = true;
                         },
                         {}),
               EInterrupted);
  const auto source = FilesOf(Path("remote/tree"));
  const auto local = FilesOf(Path("local/copy"));
  EXPECT_LT(local.size(), source.size());
  for (const auto& [path, file] : local) EXPECT_EQ(file, source.at(path)) << path;
  EXPECT_EQ(TemporaryFiles(Path("local/copy")), std::vector<std::string>());
}

}  // namespace
}  // namespace flk::client
