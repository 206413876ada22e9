// Permission bits through the façade: "setmode" (SetModes), the optional
// mode of a "putfiles" entry and the mode "getfiles" answers, with served
// folders and read-only, and the file system's own SetMode.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Text.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"
#include "support/FileServiceFixture.h"
#include "support/RpcValuePrinter.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

// The permission bits of `path` (links followed), read by the stat tool.
std::uint32_t ModeOf(const std::string& path) { return test::RunStatTool(path, true).mode & 07777; }

// The modes a copy must keep, an executable's among them.
constexpr std::uint32_t kModes[] = {0600, 0640, 0750, 0755, 0700, 0444, 0};

// The folders `names` made in `dir`, as served folders.
std::vector<std::string> MadeFolders(const test::TempDir& dir, const std::vector<std::string>& names) {
  std::vector<std::string> folders;
  for (const std::string& name : names) {
    fs::create_directory(dir.file(name));
    folders.push_back(dir.file(name));
  }
  return folders;
}

class ModesTest : public ::testing::Test {
 protected:
  explicit ModesTest(const std::vector<std::string>& roots = {}, bool readOnly = false)
      : env_(MadeFolders(dir_, roots), readOnly) {}

  std::string Path(const std::string& name) const { return dir_.file(name); }

  static TSetModeItem Change(const std::string& path, std::int64_t mode) {
    TSetModeItem item;
    item.Name = EncodeRemoteFileName(path);
    item.Filename = path;
    item.Mode = mode;
    return item;
  }

  // SetModes' results as texts, "" for an entry that was set.
  std::vector<std::string> SetModes(const std::vector<TSetModeItem>& items) {
    RpcValue result;
    env_.functions().SetModes(items, result);
    std::vector<std::string> texts;
    for (const RpcValue& outcome : result.asRecord().get("results").asArray()) texts.push_back(outcome.asString());
    EXPECT_EQ(texts.size(), items.size()) << testing::PrintToString(result);
    return texts;
  }

  // A "putfiles" entry of `content` at `path`, with `mode` when given.
  TPutFileItem Put(const std::string& path, const std::string& content, std::optional<std::int64_t> mode) {
    const TBytes& data = data_.emplace_back(content.begin(), content.end());
    TPutFileItem item;
    item.Name = EncodeRemoteFileName(path);
    item.Filename = path;
    item.Data = data;
    item.Mod = test::DayNumberOf(1'600'000'000);
    item.Hash = AsciiLowerCase(HashBytes(EDigestAlgorithm::SHA256, data));
    item.Mode = mode;
    return item;
  }

  std::vector<std::string> PutFiles(const std::vector<TPutFileItem>& items) {
    RpcValue result;
    env_.functions().PutFiles(items, false, result);
    std::vector<std::string> texts;
    for (const RpcValue& outcome : result.asRecord().get("results").asArray()) texts.push_back(outcome.asString());
    return texts;
  }

  test::TempDir dir_;
  test::StartOptionsService env_;
  std::deque<TBytes> data_;  // the bytes the entries point into
};

TEST_F(ModesTest, SetsTheBitsOfFilesAndFoldersThroughLinks) {
  fs::create_directory(Path("folder"));
  std::vector<TSetModeItem> items;
  for (const std::uint32_t mode : kModes) {
    const std::string path = Path("f" + test::Octal(mode));
    test::WriteFile(path, "x");
    items.push_back(Change(path, mode));
  }
  items.push_back(Change(Path("folder"), 0750));
  // A link is followed: its target changes, as chmod changes it.
  test::WriteFile(Path("target"), "t");
  fs::create_symlink(Path("target"), Path("link"));
  items.push_back(Change(Path("link"), 0604));

  for (const std::string& text : SetModes(items)) EXPECT_EQ(text, "");
  for (const std::uint32_t mode : kModes) EXPECT_EQ(test::Octal(ModeOf(Path("f" + test::Octal(mode)))), test::Octal(mode));
  EXPECT_EQ(test::Octal(ModeOf(Path("folder"))), "0750");
  EXPECT_EQ(test::Octal(ModeOf(Path("target"))), "0604");
  EXPECT_TRUE(fs::is_symlink(Path("link")));
}

TEST_F(ModesTest, EntriesFailAloneAndChangeNothing) {
  test::WriteFile(Path("file"), "x");
  fs::permissions(Path("file"), fs::perms(0640));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  TSetModeItem unreadable = Change(Path("file"), 0600);
  unreadable.Unreadable = std::make_exception_ptr(EConvertError("Cannot convert"));
  const std::string name = EncodeRemoteFileName(Path("file"));
  const struct {
    TSetModeItem item;
    std::string error;
  } cases[] = {
      // The set-user-ID, set-group-ID and sticky bits are refused, not dropped.
      {Change(Path("file"), 04755), "Invalid mode 04755 for " + name + ": only the permission bits 0 to 0777 may be set"},
      {Change(Path("file"), 02750), "Invalid mode 02750 for " + name + ": only the permission bits 0 to 0777 may be set"},
      {Change(Path("file"), 01777), "Invalid mode 01777 for " + name + ": only the permission bits 0 to 0777 may be set"},
      {Change(Path("file"), 01000), "Invalid mode 01000 for " + name + ": only the permission bits 0 to 0777 may be set"},
      {Change(Path("file"), -1), "Invalid mode -01 for " + name + ": only the permission bits 0 to 0777 may be set"},
      {Change(Path("file"), 0x100000000), "Invalid mode 040000000000 for " + name +
                                              ": only the permission bits 0 to 0777 may be set"},
      {Change(Path("missing"), 0600), "The specified path was not found (EDirectoryNotFoundException)"},
      {Change(Path("fifo"), 0666), "Not a regular file or folder: " + EncodeRemoteFileName(Path("fifo"))},
      {Change("", 0600), "Path is empty (EArgumentException)"},
      {unreadable, "Cannot convert (EConvertError)"},
  };
  std::vector<TSetModeItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  items.push_back(Change(Path("file"), 0604));  // a good entry after all of them
  const std::vector<std::string> texts = SetModes(items);
  ASSERT_EQ(texts.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(texts[i], cases[i].error);
  EXPECT_EQ(texts.back(), "");
  EXPECT_EQ(test::Octal(ModeOf(Path("file"))), "0604");
  EXPECT_EQ(test::Octal(ModeOf(Path("fifo"))), "0600");
}

TEST_F(ModesTest, TooManyEntriesAreRefusedAsAWhole) {
  test::WriteFile(Path("file"), "x");
  fs::permissions(Path("file"), fs::perms(0640));
  const std::vector<TSetModeItem> items(kMaxBatchFiles + 1, Change(Path("file"), 0600));
  RpcValue result;
  EXPECT_THROW(env_.functions().SetModes(items, result), ETooManyFiles);
  EXPECT_EQ(test::Octal(ModeOf(Path("file"))), "0640");
}

// putfiles: an entry's mode is the stored file's; without one it gets the
// mode of a new file; a mode out of range fails that entry, nothing written.
TEST_F(ModesTest, PutFilesGivesEachFileItsModeAndGetFilesAnswersIt) {
  std::vector<TPutFileItem> items;
  for (const std::uint32_t mode : kModes) items.push_back(Put(Path("p" + test::Octal(mode)), "content", mode));
  test::WriteFile(Path("replaced"), "old");
  fs::permissions(Path("replaced"), fs::perms(0666));
  items.push_back(Put(Path("replaced"), "new", 0600));
  items.push_back(Put(Path("plain"), "plain", std::nullopt));
  items.push_back(Put(Path("setuid"), "s", 04755));
  const std::vector<std::string> texts = PutFiles(items);
  ASSERT_EQ(texts.size(), items.size());
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i], "") << i;
  EXPECT_EQ(texts.back(), "Invalid mode 04755 for " + EncodeRemoteFileName(Path("setuid")) +
                              ": only the permission bits 0 to 0777 may be set");
  EXPECT_FALSE(fs::exists(Path("setuid")));

  for (const std::uint32_t mode : kModes) EXPECT_EQ(test::Octal(ModeOf(Path("p" + test::Octal(mode)))), test::Octal(mode));
  EXPECT_EQ(test::ReadFile(Path("replaced")), "new");
  EXPECT_EQ(test::Octal(ModeOf(Path("replaced"))), "0600");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(test::Octal(ModeOf(Path("plain"))), test::Octal(0666 & ~mask));

  std::vector<TGetFileItem> asked;
  for (const std::uint32_t mode : kModes) {
    const std::string path = Path("p" + test::Octal(mode));
    asked.push_back({EncodeRemoteFileName(path), path, nullptr});
  }
  RpcValue answer;
  env_.functions().GetFiles(asked, 0, answer);
  const RpcArray& files = answer.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), std::size(kModes)) << testing::PrintToString(answer);
  for (std::size_t i = 0; i < files.count(); ++i) {
    EXPECT_EQ(files.at(i).asRecord().get("mode"), RpcValue::Integer(static_cast<std::int32_t>(kModes[i])))
        << testing::PrintToString(files.at(i));
  }
}

// The hidden file of an entry with a mode is created for its owner alone,
// whatever the umask, so no one else can open it while its content is
// written.
TEST(PrivateCreation, CreatesForTheOwnerOnlyWhateverTheUmask) {
  test::TempDir dir;
  PosixFileSystem whole;
  PosixFileSystem confined({dir.path().string()}, false);
  const mode_t mask = ::umask(0);
  for (PosixFileSystem* fileSystem : {&whole, &confined}) {
    const std::string tag = fileSystem == &whole ? "whole" : "confined";
    SCOPED_TRACE(tag);
    fileSystem->Open(dir.file("private-" + tag), FileSystem::OpenMode::CreateNewPrivate);
    fileSystem->Open(dir.file("shared-" + tag), FileSystem::OpenMode::CreateNew);
    EXPECT_EQ(test::Octal(ModeOf(dir.file("private-" + tag))), "0600");
    EXPECT_EQ(test::Octal(ModeOf(dir.file("shared-" + tag))), "0666");
    EXPECT_THROW(fileSystem->Open(dir.file("private-" + tag), FileSystem::OpenMode::CreateNewPrivate), EFCreateError);
  }
  ::umask(mask);
}

// The mode a new file gets is read from the umask the process has when the
// file system is made.
TEST(PrivateCreation, TellsTheModeOfANewFile) {
  const mode_t mask = ::umask(027);
  const PosixFileSystem fileSystem;
  ::umask(mask);
  EXPECT_EQ(fileSystem.NewFileMode(), 0640u);
}

class ServedModesTest : public ModesTest {
 protected:
  ServedModesTest() : ModesTest({"served"}) {}
};

// A link within the served folders that leads outside, or a path outside,
// changes nothing there.
TEST_F(ServedModesTest, NothingOutsideTheServedFoldersChanges) {
  test::WriteFile(Path("outside"), "secret");
  fs::permissions(Path("outside"), fs::perms(0600));
  fs::create_symlink(Path("outside"), Path("served/link"));
  test::WriteFile(Path("served/inside"), "x");
  fs::create_symlink(Path("served/inside"), Path("served/good-link"));
  const std::vector<std::string> texts =
      SetModes({Change(Path("served/link"), 0666), Change(Path("outside"), 0666),
                Change(Path("served/../outside"), 0666), Change(Path("served/good-link"), 0640)});
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Access denied: \"" + Path("served/link") + "\" is outside the served folders");
  EXPECT_EQ(texts[1], "Access denied: \"" + Path("outside") + "\" is outside the served folders");
  EXPECT_EQ(texts[2], "Access denied: \"" + Path("served/../outside") + "\" is outside the served folders");
  EXPECT_EQ(texts[3], "");
  EXPECT_EQ(test::Octal(ModeOf(Path("outside"))), "0600");
  EXPECT_EQ(test::Octal(ModeOf(Path("served/inside"))), "0640");
}

class ReadOnlyModesTest : public ModesTest {
 protected:
  ReadOnlyModesTest() : ModesTest({}, true) {}
};

TEST_F(ReadOnlyModesTest, SetModeAndPutFilesWithModesAreRefusedAsAWhole) {
  test::WriteFile(Path("file"), "x");
  fs::permissions(Path("file"), fs::perms(0640));
  RpcValue result;
  const std::vector<TSetModeItem> items{Change(Path("file"), 0600)};
  try {
    env_.functions().SetModes(items, result);
    ADD_FAILURE() << "not refused: " << testing::PrintToString(result);
  } catch (const EAccessDenied& refusal) {
    EXPECT_EQ(std::string(refusal.what()), kReadOnlyRefusal);
  }
  EXPECT_THROW(PutFiles({Put(Path("file"), "new", 0600)}), EAccessDenied);
  // The file system refuses as a second line.
  EXPECT_EQ(env_.fileSystem().SetMode(Path("file"), 0600), EROFS);
  EXPECT_EQ(test::Octal(ModeOf(Path("file"))), "0640");
  EXPECT_EQ(test::ReadFile(Path("file")), "x");
}

}  // namespace
}  // namespace flk
