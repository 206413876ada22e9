/*
 * Tests the local-path helpers: turning POSIX mode bits and local attribute flags into client
 * attribute numbers, deciding which names count as hidden, turning file times into day-number
 * date-times, and checking a path as a file, folder or entry. The four converters are checked
 * against fixed tables. CheckPath and CheckPathStatus run through a PosixFileSystem against a real
 * temporary tree, so every CheckPath case depends on the files and links built at the start of
 * that test. Each table loop streams the failing input into its message.
 */
#include "files/LocalPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "files/PosixFileSystem.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

TEST(LocalPathsTest, ModeToClientAttr) {
  struct Case {
    std::uint32_t mode;
    std::int64_t expected;
  };
  // The nine permission bits land in bits 20 to 28 in reverse order, and set-uid, set-gid and
  // sticky sit above them. For example 0644 is owner read 0x100000 + owner write 0x200000 + group
  // read 0x800000 + others read 0x4000000 = 0x4B00000. The file type adds its own bit: 0x10
  // folder, 0x80 FIFO, 0x8 character device, 0x8000 block device, 0x20000 link, 0x40000 socket,
  // and nothing for a regular file.
  const Case cases[] = {
      {S_IFREG | 0644, 0x4B00000},
      {S_IFDIR | 0755, 0x16F00010},
      {S_IFREG | 0000, 0},
      {S_IFREG | 0001, 0x10000000},  // others execute is the highest permission bit
      {S_IFREG | 0400, 0x100000},    // owner read the lowest
      {S_IFIFO | 0600, 0x80 | 0x100000 | 0x200000},
      {S_IFCHR | 0000, 0x8},
      {S_IFBLK | 0000, 0x8000},
      {S_IFLNK | 0000, 0x20000},
      {S_IFSOCK | 0000, 0x40000},
      {S_IFREG | S_ISUID, 0x20000000},
      {S_IFREG | S_ISGID, 0x40000000},
      {S_IFDIR | S_ISVTX | 0777, 0x10 | 0x1FF00000LL | 0x80000000LL},
      {S_IFREG | 07777, 0xFFF00000LL},
  };
  for (const Case& c : cases) {
    // std::oct prints the mode in octal, so a failure reads like 100644 rather than a decimal
    // number.
    EXPECT_EQ(ModeToClientAttr(c.mode), c.expected) << std::oct << c.mode;
  }
}

TEST(LocalPathsTest, LocalAttrToClientAttr) {
  struct Case {
    std::int32_t local;
    std::int64_t expected;
  };
  // Each flag is expected to map to its own client value, and a combination maps to the sum of its
  // parts. kLocalAttrUnreadable is the one input that gives -1.
  const Case cases[] = {
      {0, 0},
      {LA_ReadOnly, 1},
      {LA_Hidden, 2},
      {LA_System, 4},
      {LA_Directory, 16},
      {LA_Archive, 32},
      {LA_Temporary, 256},
      {LA_Compressed, 2048},
      {LA_Encrypted, 16384},
      {LA_Virtual, 65536},
      {LA_SymLink, 131072},
      {LA_SymLink | LA_Directory | LA_Hidden | LA_ReadOnly, 131072 + 16 + 2 + 1},
      {kLocalAttrUnreadable, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalAttrToClientAttr(c.local), c.expected) << c.local;
}

TEST(LocalPathsTest, HiddenNames) {
  struct Case {
    const char* name;
    bool hidden;
  };
  // The cases expect hidden only for a leading dot with at least four characters after counting
  // UTF-8 characters rather than bytes. ".abc" and "...." are hidden, while ".ab", "..." and the
  // dot entries are not.
  const Case cases[] = {
      {".abc", true},       {"..ab", true},   {".ab", false},   {"...", false},
      {".", false},         {"..", false},    {"", false},      {"abcd", false},
      {"a.bc", false},      {"....", true},
      {".\xC3\xA4" "b", false},  // ".äb": four bytes, three characters
      {".\xC3\xA4" "bc", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHiddenName(c.name), c.hidden) << c.name;
}

TEST(LocalPathsTest, FileTimeIsUtcWholeSeconds) {
  struct Case {
    timespec time;
    TDateTime expected;
  };
  // The epoch maps to day 25569. Then 1'698'543'000 s is 19659 whole days plus 5400 s, and 5400 s
  // is 0.0625 of a day, giving 45228.0625.
  const Case cases[] = {
      {{0, 0}, 25569.0},
      {{86400 + 43200, 999'999'999}, 25570.5},  // the nanoseconds are dropped
      {{-86400, 0}, 25568.0},
      {{1'698'543'000, 0}, 45228.0625},  // 2023-10-29 01:30:00 UTC
  };
  for (const Case& c : cases) EXPECT_EQ(FileTimeToDateTime(c.time), c.expected) << c.time.tv_sec;
}

// Every check on the same small tree. `expected` is "" when the check passes,
// else "<class>: <message>".
TEST(LocalPathsTest, CheckPath) {
  test::TempDir dir;
  const auto f = [&dir](const std::string& name) { return dir.file(name); };
  test::WriteFile(f("file"), "x");
  fs::create_directory(f("folder"));
  // The tree has a file, a folder, a link to each, a link to a missing name, and a link named
  // "loop" that points at itself, so resolving it never ends.
  fs::create_symlink(f("file"), f("filelink"));
  fs::create_symlink(f("folder"), f("folderlink"));
  fs::create_symlink(f("missing"), f("dangling"));
  fs::create_symlink(f("loop"), f("loop"));

  const std::string kEmpty = "EArgumentException: Path is empty";
  const std::string kInvalid = "EArgumentException: Invalid characters in path";
  const std::string kTooLong = "EPathTooLongException: The specified path is too long";
  const std::string kPath = "EDirectoryNotFoundException: The specified path was not found";
  const std::string kFile = "EFileNotFoundException: The specified file was not found";
  // The prefix names an existing file, so only the embedded NUL can make this path fail.
  const std::string nul = f("file") + std::string(1, '\0') + "x";
  // About 3,000 characters of mostly two bytes each: within the character
  // limit, beyond what the system takes.
  std::string wide = dir.path().string();
  // Each component is 100 two-byte characters, or 200 bytes, which stays under the 255-byte name
  // limit. Only the total length can trigger the refusal.
  for (int component = 0; component < 30; ++component) {
    wide += '/';
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA4";  // "ä"
  }

  struct Case {
    std::string path;
    EPathCheck check;
    std::string expected;
  };
  // A missing last name gives the file error for File checks and the path error for Folder and
  // Entry checks. A link, even a dangling or looping one, is judged by what it resolves to.
  const Case cases[] = {
      {"", EPathCheck::File, kEmpty},
      {"", EPathCheck::Folder, kEmpty},
      {nul, EPathCheck::File, kInvalid},
      {nul, EPathCheck::Entry, kInvalid},
      {f(std::string(kMaxPathLength, 'a')), EPathCheck::Entry, kTooLong},
      // Over the byte limit: refused before any other test looks at it.
      {std::string(kMaxClientFileNameBytes + 1, '\0'), EPathCheck::File, kTooLong},
      {std::string(std::size_t{8} << 20, '/'), EPathCheck::Folder, kTooLong},
      {wide, EPathCheck::Folder, kTooLong},
      {f(std::string(300, 'n')), EPathCheck::Entry, kTooLong},  // a name over 255 bytes
      {f("file"), EPathCheck::File, ""},
      {f("file"), EPathCheck::Folder, kPath},
      {f("file"), EPathCheck::Entry, ""},
      {f("folder"), EPathCheck::File, kFile},
      {f("folder"), EPathCheck::Folder, ""},
      {f("folder/"), EPathCheck::Folder, ""},
      {f("folder"), EPathCheck::Entry, ""},
      {f("missing"), EPathCheck::File, kFile},
      {f("missing"), EPathCheck::Folder, kPath},
      {f("missing"), EPathCheck::Entry, kPath},
      {f("nofolder/file"), EPathCheck::File, kPath},
      {f("file/sub"), EPathCheck::File, kPath},  // the folder part is a file
      {f("folder/missing"), EPathCheck::File, kFile},
      {f("filelink"), EPathCheck::File, ""},
      {f("folderlink"), EPathCheck::Folder, ""},
      {f("folderlink"), EPathCheck::File, kFile},
      {f("dangling"), EPathCheck::File, kFile},
      {f("dangling"), EPathCheck::Entry, kPath},
      {f("loop"), EPathCheck::File, kFile},
      {f("loop"), EPathCheck::Entry, kPath},
      {f("folderlink/../file"), EPathCheck::File, ""},
  };
  PosixFileSystem posix;
  for (const Case& c : cases) {
    std::string got;
    try {
      // CheckPath reports a failure only by throwing EPathCheckError. If nothing is thrown, got
      // stays "" and matches a passing case.
      CheckPath(posix, c.path, c.check);
    } catch (const EPathCheckError& e) {
      got = std::string(e.className()) + ": " + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.path.substr(0, 200) << " check " << static_cast<int>(c.check);
  }
}

TEST(LocalPathsTest, CheckPathStatusReturnsTheFollowedStatus) {
  test::TempDir dir;
  test::WriteFile(dir.file("file"), "12345");
  fs::create_symlink(dir.file("file"), dir.file("link"));
  PosixFileSystem posix;
  // The returned status is the target's: a regular file of five bytes, the length of "12345". It
  // is not the link's own status.
  const struct stat status = CheckPathStatus(posix, dir.file("link"), EPathCheck::File);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 5);
}

}  // namespace
}  // namespace flk
