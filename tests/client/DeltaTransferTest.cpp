// Large files by delta and resumable copies against a server module in
// this process: deltas both ways with windows small enough that a file
// takes several, copies continued from partial files on either side (and
// started afresh when a partial is not a prefix of the file), a window
// whose content does not match its digest, whole copies when the delta is
// off, and mirror runs that use the delta and leave partial files alone.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/ClientFixture.h"
#include "client/DeltaCalls.h"
#include "client/DeltaTransfer.h"
#include "client/FileTransfer.h"
#include "client/Mirror.h"
#include "client/ServerConnection.h"
#include "delta/PartialFileName.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kFileSize = 3 * kMiB + 12345;
constexpr std::int64_t kWindow = 256 * 1024;
constexpr time_t kOldTime = 1'500'000'000;
constexpr time_t kNewTime = kOldTime + 3600;

using test::ModifiedTime;
using test::ReadFile;
using test::WriteFileDated;

// `aContent` with `aCount` blocks of 4 KiB replaced, spread over it.
std::string ChangeBlocks(std::string aContent, int aCount) {
  const std::size_t step = aContent.size() / static_cast<std::size_t>(aCount + 1);
  for (int i = 1; i <= aCount; ++i) {
    const std::string block = test::RandomBytes(4096, 1000 + static_cast<std::uint64_t>(i));
    aContent.replace(step * static_cast<std::size_t>(i), block.size(), block);
  }
  return aContent;
}

std::string PartialOf(const std::string& aTarget) {
  const std::filesystem::path target(aTarget);
  return (target.parent_path() / delta::PartialFileName(target.filename().string())).string();
}

std::int64_t SizeOf(const std::string& aPath) { return static_cast<std::int64_t>(std::filesystem::file_size(aPath)); }

// Sets the cancel flag once `aBytes` of the file have moved: the copy
// stops before its next window.
class CancelAfter final : public TransferObserver {
 public:
  CancelAfter(std::atomic<bool>& aCancel, std::int64_t aBytes) : cancel_(aCancel), left_(aBytes) {}
  void started(const std::string&, std::int64_t) override {}
  void advanced(std::int64_t aBytes) override {
    if ((left_ -= aBytes) <= 0) cancel_ = true;
  }
  void finished() override {}

 private:
  std::atomic<bool>& cancel_;
  std::atomic<std::int64_t> left_;
};

// Runs `aChange` when the copy starts counting the file's bytes a second
// time: a delta copy does so once the target's signature is made.
class AfterSignature final : public TransferObserver {
 public:
  explicit AfterSignature(std::function<void()> aChange) : change_(std::move(aChange)) {}
  void started(const std::string&, std::int64_t) override {
    if (++starts_ == 2) change_();
  }
  void advanced(std::int64_t) override {}
  void finished() override {}

 private:
  std::function<void()> change_;
  int starts_ = 0;
};

class DeltaTransferTest : public test::LoggedOnClientTest {
 protected:
  TransferOptions Options() const {
    TransferOptions options;
    options.deltaWindow = kWindow;
    options.cancel = &cancel_;
    return options;
  }

  // The partial files in the test's local and remote folders.
  std::vector<std::string> Partials() const {
    std::vector<std::string> found;
    for (const char* side : {"local", "remote"}) {
      for (const auto& entry : std::filesystem::directory_iterator(Path(side))) {
        if (delta::IsPartialFileName(entry.path().filename().string())) found.push_back(entry.path());
      }
    }
    return found;
  }

  std::atomic<bool> cancel_{false};
};

TEST_F(DeltaTransferTest, TheServiceListsTheDeltaFunctions) {
  EXPECT_TRUE(DeltaOffered(connection_->versionInfo()));
  struct Case {
    std::vector<std::string> extensions;
    bool offered;
  };
  const Case cases[] = {
      {{}, false},
      {{"putfiles", "getfiles", "setmode"}, false},
      {{"deltainfo", "deltasignature", "deltapatch", "deltacommit"}, false},
      {{"deltainfo", "deltasignature", "deltapatch", "deltacommit", "deltamake"}, true},
      {{"DeltaMake", "DELTAINFO", "deltasignature", "deltapatch", "deltacommit", "setmode"}, true},
  };
  for (const Case& c : cases) {
    TFLKDVersionInfo info;
    info.Extensions = c.extensions;
    EXPECT_EQ(DeltaOffered(info), c.offered) << testing::PrintToString(c.extensions);
  }
}

// A changed file goes as a delta against the old one in either direction,
// in several windows, and sends a small part of its size.
TEST_F(DeltaTransferTest, ChangedFilesTravelAsDeltasBothWays) {
  const std::string old = test::RandomBytes(kFileSize, 1);
  struct Case {
    const char* name;
    std::string changed;
  };
  const Case cases[] = {
      {"blocks changed", ChangeBlocks(old, 6)},
      {"64 KiB inserted in the middle",
       old.substr(0, old.size() / 2) + test::RandomBytes(64 * 1024, 2) + old.substr(old.size() / 2)},
      {"the end cut off", old.substr(0, old.size() - 300 * 1024)},
      {"grown at the end", old + test::RandomBytes(200 * 1024, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<std::int64_t>(c.changed.size());
    FileTransfer transfer(*connection_, Options());

    WriteFileDated(Path("remote/put"), old, kOldTime);
    WriteFileDated(Path("local/put"), c.changed, kNewTime);
    const TransferResult up = transfer.upload(Path("local/put"), Path("remote/put"));
    EXPECT_EQ(up.method, CopyMethod::Delta);
    EXPECT_EQ(up.bytes, size);
    EXPECT_GT(up.sent, 0);
    EXPECT_LT(up.sent, size / 8);
    EXPECT_TRUE(ReadFile(Path("remote/put")) == c.changed);
    EXPECT_EQ(ModifiedTime(Path("remote/put")), kNewTime);

    WriteFileDated(Path("remote/get"), c.changed, kNewTime);
    WriteFileDated(Path("local/get"), old, kOldTime);
    const TransferResult down = transfer.download(Path("remote/get"), Path("local/get"));
    EXPECT_EQ(down.method, CopyMethod::Delta);
    EXPECT_EQ(down.bytes, size);
    EXPECT_GT(down.sent, 0);
    EXPECT_LT(down.sent, size / 8);
    EXPECT_TRUE(ReadFile(Path("local/get")) == c.changed);
    EXPECT_EQ(ModifiedTime(Path("local/get")), kNewTime);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
  }
}

// Where the new content matches nothing of the old, the windows stop
// searching for matches after two of them and go literal (searching such
// data costs far more than sending it), and search again now and then: a
// file rewritten at its start still sends the unchanged rest by delta; one
// rewritten whole sends about its size. The copies are exact either way.
TEST_F(DeltaTransferTest, RewrittenContentGoesLiteralAndTheRestStillByDelta) {
  const std::string old = test::RandomBytes(kFileSize, 11);
  const std::int64_t rewritten = 4 * kWindow;
  struct Case {
    const char* name;
    std::string changed;
    std::int64_t leastSent;
    std::int64_t mostSent;
  };
  const Case cases[] = {
      {"rewritten at its start", test::RandomBytes(rewritten, 12) + old.substr(rewritten), rewritten,
       kFileSize - 2 * kWindow},
      {"rewritten whole", test::RandomBytes(kFileSize, 13), kFileSize, kFileSize + kFileSize / 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransfer transfer(*connection_, Options());
    WriteFileDated(Path("remote/put"), old, kOldTime);
    WriteFileDated(Path("local/put"), c.changed, kNewTime);
    const TransferResult up = transfer.upload(Path("local/put"), Path("remote/put"));
    EXPECT_EQ(up.method, CopyMethod::Delta);
    EXPECT_GE(up.sent, c.leastSent);
    EXPECT_LE(up.sent, c.mostSent);
    EXPECT_TRUE(ReadFile(Path("remote/put")) == c.changed);

    WriteFileDated(Path("remote/get"), c.changed, kNewTime);
    WriteFileDated(Path("local/get"), old, kOldTime);
    const TransferResult down = transfer.download(Path("remote/get"), Path("local/get"));
    EXPECT_EQ(down.method, CopyMethod::Delta);
    EXPECT_GE(down.sent, c.leastSent);
    EXPECT_TRUE(ReadFile(Path("local/get")) == c.changed);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
  }
}

// How the whole content of a new file travels: in literal windows, or on
// the channel (used for files larger than a part).
struct WholePath {
  const char* name;
  std::int64_t partSize;
  TransferPath path;
};
const WholePath kWholePaths[] = {
    {"windows", 4 * kMiB, TransferPath::Parts},
    {"channel", 64 * 1024, TransferPath::Channel},
};

// A new file goes whole into the partial file on either path, which then
// replaces the target.
TEST_F(DeltaTransferTest, NewFilesGoWholeThroughThePartialFile) {
  const std::string content = test::RandomBytes(kFileSize, 11);
  WriteFileDated(Path("local/source"), content, kNewTime);
  WriteFileDated(Path("remote/source"), content, kNewTime);
  for (const WholePath& whole : kWholePaths) {
    SCOPED_TRACE(whole.name);
    TransferOptions options = Options();
    options.partSize = whole.partSize;
    FileTransfer transfer(*connection_, options);
    const TransferResult up = transfer.upload(Path("local/source"), Path("remote/new"));
    EXPECT_EQ(up.method, CopyMethod::Whole);
    EXPECT_EQ(up.path, whole.path);
    EXPECT_GE(up.sent, kFileSize);
    EXPECT_TRUE(ReadFile(Path("remote/new")) == content);
    EXPECT_EQ(ModifiedTime(Path("remote/new")), kNewTime);

    const TransferResult down = transfer.download(Path("remote/source"), Path("local/new"));
    EXPECT_EQ(down.method, CopyMethod::Whole);
    EXPECT_EQ(down.path, whole.path);
    EXPECT_GE(down.sent, kFileSize);
    EXPECT_TRUE(ReadFile(Path("local/new")) == content);
    EXPECT_EQ(ModifiedTime(Path("local/new")), kNewTime);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
    std::filesystem::remove(Path("remote/new"));
    std::filesystem::remove(Path("local/new"));
  }
}

// An interrupted upload leaves the service's partial file; the next upload
// continues after it and sends the rest.
TEST_F(DeltaTransferTest, AnInterruptedUploadIsResumed) {
  const std::string content = test::RandomBytes(kFileSize, 4);
  WriteFileDated(Path("local/big"), content, kNewTime);
  const std::string target = Path("remote/big");
  for (const WholePath& whole : kWholePaths) {
    SCOPED_TRACE(whole.name);
    TransferOptions options = Options();
    options.partSize = whole.partSize;
    {
      cancel_ = false;
      CancelAfter cancel(cancel_, kMiB);
      FileTransfer transfer(*connection_, options);
      EXPECT_THROW(transfer.upload(Path("local/big"), target, &cancel), EInterrupted);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    ASSERT_TRUE(std::filesystem::exists(PartialOf(target)));
    const std::int64_t kept = SizeOf(PartialOf(target));
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, kFileSize);

    cancel_ = false;
    FileTransfer transfer(*connection_, options);
    const TransferResult again = transfer.upload(Path("local/big"), target);
    EXPECT_EQ(again.method, CopyMethod::Resumed);
    EXPECT_LE(again.sent, kFileSize - kept + 64 * 1024);
    EXPECT_TRUE(ReadFile(target) == content);
    EXPECT_EQ(ModifiedTime(target), kNewTime);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
    std::filesystem::remove(target);
  }
}

// An interrupted download keeps its local partial file and leaves the
// target as it was; the next download continues after it.
TEST_F(DeltaTransferTest, AnInterruptedDownloadIsResumed) {
  const std::string content = test::RandomBytes(kFileSize, 5);
  WriteFileDated(Path("remote/big"), content, kNewTime);
  const std::string target = Path("local/big");
  for (const WholePath& whole : kWholePaths) {
    SCOPED_TRACE(whole.name);
    TransferOptions options = Options();
    options.partSize = whole.partSize;
    test::WriteFile(target, "old");
    {
      cancel_ = false;
      CancelAfter cancel(cancel_, kMiB);
      FileTransfer transfer(*connection_, options);
      EXPECT_THROW(transfer.download(Path("remote/big"), target, &cancel), EInterrupted);
    }
    EXPECT_EQ(ReadFile(target), "old");
    ASSERT_TRUE(std::filesystem::exists(PartialOf(target)));
    const std::int64_t kept = SizeOf(PartialOf(target));
    EXPECT_GE(kept, kMiB);
    EXPECT_LT(kept, kFileSize);

    cancel_ = false;
    FileTransfer transfer(*connection_, options);
    const TransferResult again = transfer.download(Path("remote/big"), target);
    EXPECT_EQ(again.method, CopyMethod::Resumed);
    EXPECT_LE(again.sent, kFileSize - kept + 64 * 1024);
    EXPECT_TRUE(ReadFile(target) == content);
    EXPECT_EQ(ModifiedTime(target), kNewTime);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
  }
}

// A partial file that is not the start of the file (another file's, or
// longer than it) is not continued: the copy starts afresh and is right.
TEST_F(DeltaTransferTest, APartialFileThatIsNoPrefixIsStartedAfresh) {
  const std::string content = test::RandomBytes(kFileSize, 6);
  WriteFileDated(Path("local/source"), content, kNewTime);
  WriteFileDated(Path("remote/source"), content, kNewTime);
  struct Case {
    const char* name;
    std::string partial;
  };
  const Case cases[] = {
      {"other bytes", test::RandomBytes(kMiB, 7)},
      {"the file's start with one byte changed", content.substr(0, kMiB - 1) + "x"},
      {"longer than the file", content + "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransfer transfer(*connection_, Options());
    test::WriteFile(PartialOf(Path("remote/copy")), c.partial);
    const TransferResult up = transfer.upload(Path("local/source"), Path("remote/copy"));
    EXPECT_EQ(up.method, CopyMethod::Whole);
    EXPECT_GE(up.sent, kFileSize);
    EXPECT_TRUE(ReadFile(Path("remote/copy")) == content);

    test::WriteFile(PartialOf(Path("local/copy")), c.partial);
    const TransferResult down = transfer.download(Path("remote/source"), Path("local/copy"));
    EXPECT_EQ(down.method, CopyMethod::Whole);
    EXPECT_GE(down.sent, kFileSize);
    EXPECT_TRUE(ReadFile(Path("local/copy")) == content);
    EXPECT_EQ(Partials(), std::vector<std::string>{});
    std::filesystem::remove(Path("remote/copy"));
    std::filesystem::remove(Path("local/copy"));
  }
}

// The basis changes after its signature was made but keeps its size and
// date, so the delta builds other bytes than the source's: the window's
// digest does not match, the copy fails, the target keeps what it holds
// and a local partial file is removed.
TEST_F(DeltaTransferTest, AWindowThatDoesNotMatchItsDigestFailsTheCopy) {
  const std::string old = test::RandomBytes(kFileSize, 8);
  const std::string changed = ChangeBlocks(old, 3);
  const std::string rewritten = ChangeBlocks(old, 9);  // same size as old

  WriteFileDated(Path("remote/put"), old, kOldTime);
  WriteFileDated(Path("local/put"), changed, kNewTime);
  AfterSignature rewriteRemote([&] { WriteFileDated(Path("remote/put"), rewritten, kOldTime); });
  FileTransfer transfer(*connection_, Options());
  EXPECT_THROW(transfer.upload(Path("local/put"), Path("remote/put"), &rewriteRemote), ETransferError);
  EXPECT_TRUE(ReadFile(Path("remote/put")) == rewritten);

  WriteFileDated(Path("remote/get"), changed, kNewTime);
  WriteFileDated(Path("local/get"), old, kOldTime);
  AfterSignature rewriteLocal([&] { WriteFileDated(Path("local/get"), rewritten, kOldTime); });
  EXPECT_THROW(transfer.download(Path("remote/get"), Path("local/get"), &rewriteLocal), ETransferError);
  EXPECT_TRUE(ReadFile(Path("local/get")) == rewritten);
  EXPECT_FALSE(std::filesystem::exists(PartialOf(Path("local/get"))));
}

// With the delta off (--whole-file, and the one switch a service without
// the functions turns off too) changed files travel whole, as before, and
// no partial file is made.
TEST_F(DeltaTransferTest, WithoutTheDeltaFilesTravelWhole) {
  const std::string old = test::RandomBytes(kFileSize, 9);
  const std::string changed = ChangeBlocks(old, 2);
  TransferOptions options = Options();
  options.allowDelta = false;
  FileTransfer transfer(*connection_, options);
  WriteFileDated(Path("remote/copy"), old, kOldTime);
  WriteFileDated(Path("local/copy"), changed, kNewTime);
  const TransferResult up = transfer.upload(Path("local/copy"), Path("remote/copy"));
  EXPECT_EQ(up.method, CopyMethod::Whole);
  EXPECT_EQ(up.sent, kFileSize);
  EXPECT_TRUE(ReadFile(Path("remote/copy")) == changed);

  WriteFileDated(Path("local/copy"), old, kOldTime);
  const TransferResult down = transfer.download(Path("remote/copy"), Path("local/copy"));
  EXPECT_EQ(down.method, CopyMethod::Whole);
  EXPECT_EQ(down.sent, kFileSize);
  EXPECT_TRUE(ReadFile(Path("local/copy")) == changed);
  EXPECT_EQ(Partials(), std::vector<std::string>{});
}

// A mirror run copies a changed large file by delta and never copies,
// deletes or reports a file of the partial form on either side.
TEST_F(DeltaTransferTest, MirrorUsesTheDeltaAndLeavesPartialFilesAlone) {
  const std::string old = test::RandomBytes(kFileSize, 10);
  WriteFileDated(Path("local/large"), ChangeBlocks(old, 4), kNewTime);
  WriteFileDated(Path("remote/large"), old, kOldTime);
  const std::string localPartial = Path("local/" + delta::PartialFileName("other"));
  const std::string remotePartial = Path("remote/" + delta::PartialFileName("gone"));
  test::WriteFile(localPartial, "a partial file of the source side");
  test::WriteFile(remotePartial, "a partial file of the target side");
  MirrorOptions options;
  options.deleteExtra = true;
  options.transfers = Options();
  const MirrorReport report = RunMirror(*connection_, Path("local"), Path("remote"), options, {}, {});
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(report.skipped.empty());
  ASSERT_EQ(report.done.size(), 1u);
  EXPECT_EQ(report.done[0].path, "large");
  EXPECT_EQ(report.done[0].method, CopyMethod::Delta);
  EXPECT_EQ(report.bytesCopied, kFileSize);
  EXPECT_LT(report.bytesSent, kFileSize / 8);
  EXPECT_TRUE(ReadFile(Path("remote/large")) == ReadFile(Path("local/large")));
  EXPECT_TRUE(std::filesystem::exists(localPartial));
  EXPECT_TRUE(std::filesystem::exists(remotePartial));
  EXPECT_FALSE(std::filesystem::exists(Path("remote/" + delta::PartialFileName("other"))));
}

}  // namespace
}  // namespace flk::client
