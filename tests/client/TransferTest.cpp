// Whole-file transfers and mirroring against a server module in this
// process, over TLS on loopback: both paths, both directions, and what a
// failed or interrupted transfer leaves behind.


#include <atomic>
#include <filesystem>
#include <iterator>

#include "client/FileTransfer.h"
#include "client/Mirror.h"
#include "client/ServerConnection.h"
#include "client/ClientFixture.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

// The sizes in the first test fall on each edge of part splitting: empty, one byte, exactly one
// part, one byte over a part, and three parts plus seven bytes.
constexpr std::int64_t kPartSize = 64 * 1024;
constexpr time_t kOldTime = 1'500'000'000;  // 2017-07-14

using test::ModifiedTime;
using test::ReadFile;

// Files get the fixed old time by default, so a test can check that a copy carries this time and
// not the time it was written.
void WriteFile(const std::string& aPath, const std::string& aContent, time_t aModified = kOldTime) {
  test::WriteFileDated(aPath, aContent, aModified);
}

// Names in `aFolder` that look like a transfer's temporary file.
std::vector<std::string> TemporaryFiles(const std::string& aFolder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
    const std::string name = entry.path().filename();
    // Any name holding ".flk-" counts, wherever it appears; an empty result after a transfer means
    // no temporary file was left in that folder.
    if (name.find(".flk-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Sets the cancel flag once the first bytes have moved: the transfer is
// interrupted in the middle.
class InterruptAfterFirstBytes final : public TransferObserver {
 public:
  explicit InterruptAfterFirstBytes(std::atomic<bool>& aCancel) : cancel_(aCancel) {}
  void started(const std::string&, std::int64_t) override {}
  // Each progress call sets the flag, so the first bytes moved are enough; the transfer must then
  // see the flag and throw.
  void advanced(std::int64_t) override { cancel_ = true; }
  void finished() override {}

 private:
  // This refers to the fixture's flag, the same one Options hands to each transfer, so the
  // observer must not outlive the fixture.
  std::atomic<bool>& cancel_;
};

class FileTransferTest : public test::LoggedOnClientTest {
 protected:
  // The expectations below show that the channel is used only when the file is larger than one
  // part. Smaller files go by parts even when aChannel is true.
  TransferOptions Options(bool aChannel) const {
    TransferOptions options;
    options.partSize = kPartSize;
    options.partsInFlight = 3;
    options.useChannel = aChannel;
    // Transfers read this flag to know when to stop. Tests that reuse the fixture must set it back
    // to false before each case.
    options.cancel = &cancel_;
    return options;
  }

  std::atomic<bool> cancel_{false};
};

TEST_F(FileTransferTest, CopiesBothWaysOnBothPathsKeepingTheModificationTime) {
  const std::int64_t sizes[] = {0, 1, kPartSize, kPartSize + 1, 3 * kPartSize + 7};
  for (const bool channel : {true, false}) {
    for (const std::int64_t size : sizes) {
      const std::string label = (channel ? "channel, " : "parts, ") + std::to_string(size) + " bytes";
      // Seeding the generator with the size gives each case its own content, and the same content
      // on every run.
      const std::string content = test::RandomBytes(static_cast<std::size_t>(size), static_cast<std::uint64_t>(size));
      const std::string source = Path("local/source");
      const std::string remote = Path("remote/copy");
      const std::string back = Path("local/back");
      WriteFile(source, content);
      // The target already exists with other content and a later time, so the upload must replace
      // both rather than keep either.
      WriteFile(remote, "old content that must be replaced", kOldTime + 99);
      FileTransfer transfer(*connection_, Options(channel));

      const TransferResult up = transfer.upload(source, remote);
      EXPECT_EQ(up.bytes, size) << label;
      // For example, on the channel kPartSize bytes expects Parts, while kPartSize + 1 expects
      // Channel.
      EXPECT_EQ(up.path, channel && size > kPartSize ? TransferPath::Channel : TransferPath::Parts) << label;
      EXPECT_EQ(ReadFile(remote), content) << label;
      EXPECT_EQ(ModifiedTime(remote), kOldTime) << label;

      const TransferResult down = transfer.download(remote, back);
      EXPECT_EQ(down.bytes, size) << label;
      // A download of the same size under the same options must take the same path as the upload.
      EXPECT_EQ(down.path, up.path) << label;
      EXPECT_EQ(ReadFile(back), content) << label;
      EXPECT_EQ(ModifiedTime(back), kOldTime) << label;
      // This runs after both directions, so neither side may keep a temporary file after a
      // successful transfer.
      EXPECT_TRUE(TemporaryFiles(Path("remote")).empty()) << label;
      EXPECT_TRUE(TemporaryFiles(Path("local")).empty()) << label;
    }
  }
}

// Parts that the client reads, writes and digests in several blocks, and
// a short last part, on the parts path both ways (a file this large would
// otherwise go by the delta functions).
TEST_F(FileTransferTest, PartsOfSeveralBlocksArriveWhole) {
  // Two full parts plus 12345 bytes leaves a short third part, and each 600 KiB part spans several
  // of the client's blocks.
  constexpr std::int64_t kLargePart = 600 * 1024;
  const std::string content = test::RandomBytes(2 * kLargePart + 12345, 7);
  WriteFile(Path("local/source"), content);
  TransferOptions options = Options(false);
  options.partSize = kLargePart;
  // Without this flag, a file of this size would not stay on the parts path.
  options.allowDelta = false;
  FileTransfer transfer(*connection_, options);
  EXPECT_EQ(transfer.upload(Path("local/source"), Path("remote/copy")).bytes,
            static_cast<std::int64_t>(content.size()));
  // EXPECT_TRUE on == is used so that a failure does not print more than a megabyte of random
  // bytes.
  EXPECT_TRUE(ReadFile(Path("remote/copy")) == content);
  EXPECT_EQ(transfer.download(Path("remote/copy"), Path("local/back")).path, TransferPath::Parts);
  EXPECT_TRUE(ReadFile(Path("local/back")) == content);
}

TEST_F(FileTransferTest, AFailedOrInterruptedUploadLeavesTheTargetAsItWas) {
  const std::string source = Path("local/source");
  WriteFile(source, test::RandomBytes(4 * kPartSize, 4));
  // A folder that is not empty cannot be replaced by the finished file.
  std::filesystem::create_directories(Path("remote/folder/inside"));
  // This target must still read "old" after both interrupted cases.
  WriteFile(Path("remote/target"), "old");
  struct Case {
    const char* name;
    std::string target;
    bool channel;
    bool interrupt;
  };
  const Case cases[] = {
      {"rename refused, channel", Path("remote/folder"), true, false},
      {"rename refused, parts", Path("remote/folder"), false, false},
      {"interrupted, channel", Path("remote/target"), true, true},
      {"interrupted, parts", Path("remote/target"), false, true},
      {"missing folder", Path("remote/none/target"), false, false},
  };
  for (const Case& c : cases) {
    // An interrupted case leaves the flag set. Without this reset, the next transfer would be
    // cancelled at once.
    cancel_ = false;
    InterruptAfterFirstBytes interrupt(cancel_);
    FileTransfer transfer(*connection_, Options(c.channel));
    // Only the interrupt cases get the observer. The others must fail on their own, through the
    // refused rename or the missing folder.
    EXPECT_ANY_THROW(transfer.upload(source, c.target, c.interrupt ? &interrupt : nullptr)) << c.name;
    EXPECT_TRUE(TemporaryFiles(Path("remote")).empty()) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Path("remote/folder/inside")));
  EXPECT_EQ(ReadFile(Path("remote/target")), "old");
  // The missing parent folder is not created, not even in part.
  EXPECT_FALSE(std::filesystem::exists(Path("remote/none")));
}

TEST_F(FileTransferTest, AFailedOrInterruptedDownloadLeavesTheLocalTargetAsItWas) {
  WriteFile(Path("remote/big"), test::RandomBytes(4 * kPartSize, 4));
  const std::string target = Path("local/target");
  WriteFile(target, "old");
  struct Case {
    const char* name;
    std::string remote;
    bool channel;
    bool interrupt;
  };
  const Case cases[] = {
      {"missing file", Path("remote/none"), true, false},
      {"a folder", Path("remote"), false, false},
      {"interrupted, channel", Path("remote/big"), true, true},
      {"interrupted, parts", Path("remote/big"), false, true},
  };
  for (const Case& c : cases) {
    cancel_ = false;
    InterruptAfterFirstBytes interrupt(cancel_);
    FileTransfer transfer(*connection_, Options(c.channel));
    EXPECT_ANY_THROW(transfer.download(c.remote, target, c.interrupt ? &interrupt : nullptr)) << c.name;
    // In every case the local file keeps its old content, so a download must not replace the
    // target until it has all the bytes.
    EXPECT_EQ(ReadFile(target), "old") << c.name;
    EXPECT_TRUE(TemporaryFiles(Path("local")).empty()) << c.name;
  }
  // The channel is usable again after an interrupted transfer.
  cancel_ = false;
  FileTransfer transfer(*connection_, Options(true));
  // After two interrupted cases on the same connection, a full download must still succeed and
  // must still take the channel path.
  EXPECT_EQ(transfer.download(Path("remote/big"), target).path, TransferPath::Channel);
  EXPECT_EQ(ReadFile(target), ReadFile(Path("remote/big")));
}

TEST_F(FileTransferTest, MirrorReportsConflictsAndDeletesNestedFolders) {
  std::filesystem::create_directories(Path("local/tree/keep"));
  WriteFile(Path("local/tree/keep/f"), "f");
  WriteFile(Path("local/tree/clash"), "a file here");
  std::filesystem::create_directories(Path("remote/tree/clash"));
  std::filesystem::create_directories(Path("remote/tree/gone/deeper"));
  WriteFile(Path("remote/tree/gone/deeper/x"), "x");

  MirrorOptions options;
  options.deleteExtra = true;
  options.transfers = Options(true);
  std::vector<std::string> failures;
  // The fourth argument is left empty. The callback collects the relative path of each failure.
  const MirrorReport report = RunMirror(*connection_, Path("local/tree"), Path("remote/tree"), options, {},
                                        [&](const MirrorReport::Failure& f) { failures.push_back(f.path); });
  // Only "clash" fails: the local file cannot replace the remote folder of the same name, and
  // deleteExtra does not remove that folder either.
  EXPECT_EQ(failures, std::vector<std::string>{"clash"});
  EXPECT_EQ(ReadFile(Path("remote/tree/keep/f")), "f");
  // deleteExtra removes a remote folder that is missing locally, together with its nested folder
  // and file.
  EXPECT_FALSE(std::filesystem::exists(Path("remote/tree/gone")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("remote/tree/clash")));

  // Nothing left to do, apart from the conflict.
  const MirrorReport again = RunMirror(*connection_, Path("local/tree"), Path("remote/tree"), options, {}, {});
  // A second run with nothing changed copies nothing, yet it reports the clash again.
  EXPECT_TRUE(again.done.empty());
  EXPECT_EQ(again.failed.size(), 1u);
}

}  // namespace
}  // namespace flk::client
