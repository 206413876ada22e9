// Permission bits kept by the client library against a server module in
// this process: whole-file copies on both paths and both directions, batch
// copies, the remote temporary file's mode while its content arrives, the
// typed "setmode" call, and keepModes off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/BatchCopy.h"
#include "client/FileTransfer.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"
#include "client/ClientFixture.h"
#include "support/RawTcpClient.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

namespace fs = std::filesystem;

// 64 KiB parts, so a file of 3 * kPartSize + 5 bytes spans four parts.
constexpr std::int64_t kPartSize = 64 * 1024;
// The modes a copy keeps, an executable's among them.
constexpr std::uint32_t kModes[] = {0600, 0640, 0750, 0755, 0700, 0444};

// The modes of the remote temporary files of an upload each time some of
// its content has moved.
class TemporaryModes final : public TransferObserver {
 public:
  // On each advanced call, names in folder_ containing ".flk-" are taken as the upload's temporary
  // files, and their permission bits are appended to seen.
  explicit TemporaryModes(std::string aFolder) : folder_(std::move(aFolder)) {}
  void started(const std::string&, std::int64_t) override {}
  void advanced(std::int64_t) override {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().find(".flk-") != std::string::npos) seen.push_back(test::PermissionBits(entry.path()));
    }
  }
  void finished() override {}
  std::vector<std::uint32_t> seen;

 private:
  std::string folder_;
};

class ClientModes : public test::LoggedOnClientTest {
 protected:
  // useChannel picks one of the two whole-file copy paths; keepModes is on unless a test turns it
  // off.
  TransferOptions Options(bool aChannel, bool aKeepModes = true) const {
    TransferOptions options;
    options.partSize = kPartSize;
    options.useChannel = aChannel;
    options.keepModes = aKeepModes;
    return options;
  }

};

TEST_F(ClientModes, WholeFileCopiesKeepTheModeBothWays) {
  // Each mode is tried with a 10-byte file and a multi-part file over both paths; the service must
  // first offer modes.
  ASSERT_TRUE(RemoteFiles::ModesOffered(connection_->versionInfo()));
  for (const bool channel : {true, false}) {
    for (const std::int64_t size : {std::int64_t{10}, 3 * kPartSize + 5}) {
      for (const std::uint32_t mode : kModes) {
        SCOPED_TRACE((channel ? "channel, " : "parts, ") + std::to_string(size) + " bytes, mode " +
                     std::to_string(mode));
        test::WriteFileWithMode(Path("local/source"), test::RandomBytes(static_cast<std::size_t>(size), mode), mode);
        // The targets exist with other modes, which the copies replace.
        test::WriteFileWithMode(Path("remote/copy"), "old", 0666);
        test::WriteFileWithMode(Path("local/back"), "old", 0666);
        FileTransfer transfer(*connection_, Options(channel));
        TemporaryModes observer(Path("remote"));
        transfer.upload(Path("local/source"), Path("remote/copy"), &observer);
        EXPECT_EQ(test::PermissionBits(Path("remote/copy")), mode);
        // While its content arrived, the temporary file gave group and
        // others no more than the target has.
        ASSERT_FALSE(observer.seen.empty());
        // The temporary file has the target's mode plus owner read and write: 0444 shows as 0644,
        // while 0750 stays 0750.
        for (const std::uint32_t seen : observer.seen) EXPECT_EQ(seen, mode | 0600);

        // Downloading over a 0666 file must restore the mode exactly and return the same content.
        transfer.download(Path("remote/copy"), Path("local/back"));
        EXPECT_EQ(test::PermissionBits(Path("local/back")), mode);
        EXPECT_EQ(test::ReadFile(Path("local/back")), test::ReadFile(Path("local/source")));
      }
    }
  }
}

TEST_F(ClientModes, WithoutKeepModesNewFilesGetTheUsualModeAndReplacedOnesKeepTheirs) {
  // umask can only be read by setting it, so it is set to zero and restored at once; with a mask
  // of 022, 0666 & ~mask is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  test::WriteFileWithMode(Path("local/source"), "private", 0600);
  FileTransfer transfer(*connection_, Options(false, false));
  transfer.upload(Path("local/source"), Path("remote/new"));
  EXPECT_EQ(test::PermissionBits(Path("remote/new")), 0666 & ~mask);
  test::WriteFileWithMode(Path("remote/old"), "x", 0604);
  // A download to a new local file gets the default mode whatever the remote's 0604; downloading
  // over the existing 0640 file below leaves 0640.
  transfer.download(Path("remote/old"), Path("local/new"));
  EXPECT_EQ(test::PermissionBits(Path("local/new")), 0666 & ~mask);
  test::WriteFileWithMode(Path("local/kept"), "y", 0640);
  transfer.download(Path("remote/old"), Path("local/kept"));
  EXPECT_EQ(test::PermissionBits(Path("local/kept")), 0640u);
}

TEST_F(ClientModes, BatchesKeepTheModeBothWaysUnlessTurnedOff) {
  std::vector<BatchFile> files;
  for (const std::uint32_t mode : kModes) {
    const std::string name = "f" + std::to_string(mode);
    test::WriteFileWithMode(Path("local/" + name), name, mode);
    files.push_back({Path("local/" + name), Path("remote/" + name)});
  }
  // One copier pushes all six files, then pulls them back after the local copies are removed; each
  // outcome's error must be empty and each mode must match.
  BatchCopier batches(*connection_, kPartSize, Options(false));
  for (const BatchOutcome& outcome : batches.push(files)) EXPECT_EQ(outcome.error, "");
  for (const std::uint32_t mode : kModes) EXPECT_EQ(test::PermissionBits(Path("remote/f" + std::to_string(mode))), mode);

  for (const BatchFile& file : files) fs::remove(file.local);
  for (const BatchOutcome& outcome : batches.pull(files, 0)) EXPECT_EQ(outcome.error, "");
  for (const std::uint32_t mode : kModes) EXPECT_EQ(test::PermissionBits(Path("local/f" + std::to_string(mode))), mode);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With keepModes off, a pushed 0750 file and a pulled 0700 file both get 0666 & ~mask.
  BatchCopier plain(*connection_, kPartSize, Options(false, false));
  const std::vector<BatchFile> one{{Path("local/f" + std::to_string(0750)), Path("remote/plain")}};
  for (const BatchOutcome& outcome : plain.push(one)) EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(test::PermissionBits(Path("remote/plain")), 0666 & ~mask);
  const std::vector<BatchFile> back{{Path("local/plain"), Path("remote/f" + std::to_string(0700))}};
  for (const BatchOutcome& outcome : plain.pull(back, 0)) EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(test::PermissionBits(Path("local/plain")), 0666 & ~mask);
}

TEST_F(ClientModes, SetModesAnswersEachEntry) {
  test::WriteFileWithMode(Path("remote/a"), "a", 0644);
  RemoteFiles remote(*connection_);
  const std::vector<ModeChange> changes{{Path("remote/a"), 0700}, {Path("remote/missing"), 0600}};
  // setModes answers each change in order: nullopt on success, otherwise the service's error text;
  // a missing entry does not stop the others.
  const std::vector<std::optional<std::string>> outcome = remote.setModes(changes);
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_FALSE(outcome[0]);
  EXPECT_EQ(outcome[1].value_or(""), "The specified path was not found (EDirectoryNotFoundException)");
  EXPECT_EQ(test::PermissionBits(Path("remote/a")), 0700u);
  // 04700 carries the set-user-ID bit; setMode throws and the mode stays 0700.
  EXPECT_THROW(remote.setMode(Path("remote/a"), 04700), ERemoteError);
  EXPECT_EQ(test::PermissionBits(Path("remote/a")), 0700u);
}

TEST(PermissionBits, OfTheServiceModeValue) {
  const struct {
    std::int64_t value;
    std::uint32_t bits;
  } cases[] = {
      {0x4B00000, 0644},  {0x16F00010, 0755}, {0x300000, 0600}, {0x10000000, 0001},
      {0x100000, 0400},   {0xE0000000, 07000}, {0x20000, 0},    {0x1FF00000, 0777},
  };
  // Each service mode value must give the expected bits from PermissionBitsOf; a failure prints
  // the value in hex.
  for (const auto& c : cases) EXPECT_EQ(PermissionBitsOf(c.value), c.bits) << std::hex << c.value;
}

}  // namespace
}  // namespace flk::client
