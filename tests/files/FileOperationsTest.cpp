// File and folder operations of the file service on temporary folder trees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/AppSrvFunctions.h"
#include "files/LocalPaths.h"
#include "files/SafeFilesList.h"
#include "rpc/RpcValue.h"
#include "support/FileServiceFixture.h"
#include "support/Process.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using Kind = RpcValue::Kind;

// True when the directory entry itself exists (a dangling link counts).
bool EntryExists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the entry without following it, so a link to a missing target still
  // counts; the error_code overload reports a missing entry as not_found instead of throwing.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Appends a NUL byte and one more character, so "folder" becomes "folder", NUL, "x"; a C string
// would end at the NUL, and tests use this to check that such a name is refused rather than cut
// short.
std::string WithNul(const std::string& path) { return path + std::string(1, '\0') + "x"; }

// A result as text: "null", "exception: <text>", or "<kind>: <value>".
std::string Describe(const RpcValue& value) {
  // Null is checked before the exception kind, so a null result never reaches asString.
  if (value.isNull()) return "null";
  if (value.isType(Kind::Exception)) return "exception: " + value.asException();
  return std::string(value.typeName()) + ": " + value.asString();
}

// What an operation raised as "<class>: <message>", "" when it raised nothing.
std::string Raised(const std::function<void()>& operation) {
  // Only the project's Exception type is caught; any other thrown type escapes and fails the
  // calling test.
  try {
    operation();
  } catch (const Exception& e) {
    return std::string(e.className()) + ": " + e.what();
  }
  // An empty string means the operation returned normally; tests compare it against an expected
  // message.
  return {};
}

class FileOperationsTest : public ::testing::Test {
 protected:
  // Full path of a name inside the test's temporary folder; nested names such as "a/b" work the
  // same way.
  std::string f(const std::string& name) const { return dir_.file(name); }

  test::TempDir dir_;
  test::ServiceEnvironment env_;
  // Bound to env_, which is declared earlier and so is constructed first; moving this member above
  // env_ would bind it to an unbuilt object.
  TAppSrvFunctions& service_ = env_.functions();
};

// ---------------------------------------------------------------- delete and rename

TEST_F(FileOperationsTest, Delete) {
  // These entries are made once and shared by all cases below, so the case order matters: the link
  // is deleted before its target.
  test::WriteFile(f("file"), "x");
  test::WriteFile(f("target"), "x");
  fs::create_directory(f("folder"));
  fs::create_symlink(f("target"), f("link"));
  fs::create_symlink(f("missing"), f("dangling"));
  fs::create_symlink(f("folder"), f("folderlink"));

  struct Case {
    std::string path;
    std::string result;
    bool existsAfter;
  };
  const Case cases[] = {
      {f("file"), "null", false},
      {f("missing"), "null", false},
      {f("folder"), "null", true},      // folders are not deleted
      {f("folderlink"), "null", true},  // a link to a folder counts as a folder
      {f("link"), "null", false},       // the link goes...
      {f("target"), "null", false},     // ...and its target was still there
      {f("dangling"), "null", true},    // a dangling link counts as absent
      {"", "null", false},
      {WithNul(f("folder")), "exception: Delete failed", true},
  };
  for (const Case& c : cases) {
    // Recorded before each call, so for the link case the check below can show the target existed
    // before the call and still exists after it.
    const bool targetExisted = EntryExists(f("target"));
    RpcValue result;
    service_.Delete(c.path, result);
    EXPECT_EQ(Describe(result), c.result) << c.path;
    // The empty path has no entry to look for, so only its result is checked.
    if (!c.path.empty()) {
      // Cuts a NUL-carrying path at its NUL, so the check is made on the real folder the name
      // would have hit; a path without a NUL is kept whole because find returns npos.
      EXPECT_EQ(EntryExists(c.path.substr(0, c.path.find('\0'))), c.existsAfter) << c.path;
    }
    if (c.path == f("link")) {
      EXPECT_TRUE(targetExisted && EntryExists(f("target")));
    }
  }
}

TEST_F(FileOperationsTest, DeleteWithoutPermissionFails) {
  const auto nobody = test::NobodyUser();
  // Root is needed to run the child as another user; without both conditions the test is skipped
  // rather than failed.
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  // With 0755 the other user can reach the file but cannot change the folder's entries, and the
  // file itself is writable (0666), so the refusal comes only from the folder's missing write bit.
  fs::permissions(dir_.path(), fs::perms(0755));
  test::WriteFile(f("file"), "x");
  fs::permissions(f("file"), fs::perms(0666));
  // The lambda runs as the other user, and the text it returns comes back as child.output.
  const test::ChildResult child = test::RunAsUser(*nobody, [&] {
    RpcValue result;
    service_.Delete(f("file"), result);
    return Describe(result);
  });
  EXPECT_EQ(child.output, "exception: Delete failed");
  EXPECT_TRUE(EntryExists(f("file")));
}

TEST_F(FileOperationsTest, Rename) {
  struct Case {
    const char* name;
    std::function<void(const std::string& from, const std::string& to)> setUp;
    std::string result;
    std::string contentAfter;  // of the target when it is a file, "" otherwise
    bool sourceStays;
  };
  const auto file = [](const std::string& path, const char* content) { test::WriteFile(path, content); };
  const Case cases[] = {
      {"onto an existing file",
       [&](auto& from, auto& to) { file(from, "new"); file(to, "old"); }, "null", "new", false},
      {"onto a new name", [&](auto& from, auto&) { file(from, "new"); }, "null", "new", false},
      {"missing source", [&](auto&, auto& to) { file(to, "old"); }, "exception: Rename failed", "old",
       false},
      {"file onto a folder",
       [&](auto& from, auto& to) { file(from, "new"); fs::create_directory(to); },
       "exception: Rename failed", "", true},
      {"folder onto an empty folder",
       [](auto& from, auto& to) { fs::create_directory(from); fs::create_directory(to); }, "null",
       "", false},
      {"folder onto a folder with content",
       [&](auto& from, auto& to) {
         fs::create_directory(from);
         fs::create_directory(to);
         file(to + "/keep", "k");
       },
       "exception: Rename failed", "", true},
      {"folder onto a file",
       [&](auto& from, auto& to) { fs::create_directory(from); file(to, "old"); },
       "exception: Rename failed", "old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so entries left by one case cannot change the next.
    test::TempDir dir;
    const std::string from = dir.file("from"), to = dir.file("to");
    c.setUp(from, to);
    RpcValue result;
    service_.Rename(from, to, result);
    EXPECT_EQ(Describe(result), c.result);
    EXPECT_EQ(EntryExists(from), c.sourceStays);
    // Only file targets have content to compare; folder cases leave contentAfter empty and skip
    // this check.
    if (!c.contentAfter.empty()) {
      EXPECT_EQ(test::ReadFile(to), c.contentAfter);
    }
    // The non-empty target folder still holds its entry, so the failed rename neither emptied nor
    // replaced it.
    if (c.name == std::string("folder onto a folder with content")) {
      EXPECT_TRUE(EntryExists(to + "/keep"));
    }
  }

  RpcValue result;
  test::WriteFile(f("from"), "x");
  // A NUL in the target name must make the whole call fail: the source stays, and no entry named
  // by the part before the NUL appears.
  service_.Rename(f("from"), WithNul(f("to")), result);
  EXPECT_EQ(Describe(result), "exception: Rename failed");
  EXPECT_TRUE(EntryExists(f("from")));
  EXPECT_FALSE(EntryExists(f("to")));
}

// Deleting or renaming a listed safe-copy name takes it off the list, so
// the files later created under that name survive the stop-time clean-up.
TEST_F(FileOperationsTest, DeleteAndRenameTakeNamesOffTheSafeFilesList) {
  test::WriteFile(f("deleted"), "x");
  test::WriteFile(f("renamed"), "x");
  test::WriteFile(f("listed"), "x");
  TSafeFilesList& safeFiles = env_.safeFiles();
  // All three names are listed first; Delete and Rename below must take their names off this list.
  for (const char* name : {"deleted", "renamed", "listed"}) ASSERT_TRUE(safeFiles.AddSafeFile(f(name)));
  RpcValue result;
  service_.Delete(f("deleted"), result);
  service_.Rename(f("renamed"), f("target"), result);
  // New files go under the old names; they must survive the clean-up below, which still removes
  // the untouched listed file.
  test::WriteFile(f("deleted"), "y");
  test::WriteFile(f("renamed"), "y");
  safeFiles.DeleteSafeFiles(false);
  EXPECT_TRUE(EntryExists(f("deleted")));
  EXPECT_TRUE(EntryExists(f("renamed")));
  // The rename's new name was never listed, so the clean-up leaves it alone.
  EXPECT_TRUE(EntryExists(f("target")));
  EXPECT_FALSE(EntryExists(f("listed")));
}

// ---------------------------------------------------------------- folders

// The record of a composite operation with no failed step.
std::string NoErrors() {
  // DescribeDetails prints fields in record order, so this text also fixes the field order that
  // the record must have.
  return "errors=0 rename= setcreated= setmodified= setaccessed= setattrib= setntfs= "
         "createhash= createdir=";
}
// A record prints as space-separated name=value pairs in field order, e.g. fields errors 0 and
// rename empty give "errors=0 rename="; any other value falls back to Describe.
std::string DescribeDetails(const RpcValue& value) {
  if (!value.isType(Kind::Record)) return Describe(value);
  std::string text;
  for (const auto& field : value.asRecord()) {
    if (!text.empty()) text += ' ';
    text += field.name + "=" + field.value.asString();
  }
  return text;
}

TEST_F(FileOperationsTest, MakeDirCreatesMissingParents) {
  fs::create_directory(f("a"));
  // Under umask 027 the expected 0750 equals 0777 & ~027, so the check shows that each new level
  // is made under the process umask.
  const mode_t oldMask = ::umask(027);
  RpcValue result;
  service_.MakeDir(f("a/b/c"), 0.0, 0.0, 0.0, -1, "", 0, result);
  ::umask(oldMask);
  EXPECT_EQ(DescribeDetails(result), NoErrors());
  // Both the missing parent b and the final c are checked, not only the leaf.
  for (const char* created : {"a/b", "a/b/c"}) {
    EXPECT_EQ(test::RunStatTool(f(created), false).mode, static_cast<std::uint32_t>(S_IFDIR | 0750))
        << created;
  }
}

TEST_F(FileOperationsTest, MakeDirOnAnExistingFolderSetsItsDates) {
  fs::create_directory(f("folder"));
  fs::create_symlink(f("folder"), f("folderlink"));
  const std::int64_t seconds = 1'500'000'000;
  // The same time is set through the folder itself, through a link to it and through a name with a
  // trailing slash; each must reach the real folder.
  for (const char* path : {"folder", "folderlink", "folder/"}) {
    RpcValue result;
    service_.MakeDir(f(path), test::DayNumberOf(seconds), 0.0, 0.0, 0, "", 0, result);
    EXPECT_EQ(DescribeDetails(result), NoErrors()) << path;
    // The time is always read from the real folder, so the link case shows the call followed the
    // link.
    EXPECT_EQ(test::RunStatTool(f("folder"), false).mod, seconds) << path;
  }
}

TEST_F(FileOperationsTest, MakeDirFailures) {
  test::WriteFile(f("file"), "x");
  // An existing file, a path that runs through a file and a NUL-carrying name each fail, and the
  // message holds the full path as given, NUL part included.
  for (const std::string& path : {f("file"), f("file/sub"), WithNul(f("new"))}) {
    RpcValue result;
    service_.MakeDir(path, 0.0, 0.0, 0.0, 0, "", 0, result);
    EXPECT_EQ(Describe(result), "exception: Could not create directory: " + path);
  }
  // The NUL-carrying name was refused rather than cut down to "new".
  EXPECT_FALSE(EntryExists(f("new")));
  RpcValue result;
  // The empty path is the one case that throws instead of returning an exception value.
  EXPECT_EQ(Raised([&] { service_.MakeDir("", 0.0, 0.0, 0.0, 0, "", 0, result); }),
            "EInOutError: Unable to create directory");
}

TEST_F(FileOperationsTest, RmDir) {
  fs::create_directory(f("empty"));
  fs::create_directory(f("full"));
  test::WriteFile(f("full/file"), "x");
  fs::create_directory(f("target"));
  fs::create_symlink(f("target"), f("link"));
  test::WriteFile(f("file"), "x");
  struct Case {
    std::string path;
    bool removed;
  };
  // Only the real empty folder is removed; a full folder, a link to a folder (with or without a
  // trailing slash), a file, a missing name and the empty path all fail.
  const Case cases[] = {
      {f("empty"), true}, {f("full"), false}, {f("missing"), false}, {f("link"), false},
      {f("link/"), false}, {f("file"), false}, {"", false},
  };
  for (const Case& c : cases) {
    RpcValue result;
    service_.RmDir(c.path, result);
    // Each failure names the path exactly as given, e.g. "Could not delete directory: " followed
    // by f("link/").
    EXPECT_EQ(Describe(result), c.removed ? "null" : "exception: Could not delete directory: " + c.path);
    // The entry remains after a failure, except for the missing name and the empty path, which
    // never had an entry.
    EXPECT_EQ(EntryExists(c.path), !c.removed && c.path != f("missing") && !c.path.empty()) << c.path;
  }
  // The failed removal through the link left the folder it points to untouched.
  EXPECT_TRUE(EntryExists(f("target")));
}

TEST_F(FileOperationsTest, MoveDirMovesTheTree) {
  fs::create_directories(f("source/inner"));
  test::WriteFile(f("source/inner/file"), "content");
  // The link is relative, so the check below can show that its text is kept as is rather than
  // resolved.
  fs::create_symlink("inner/file", f("source/link"));
  RpcValue result;
  // Neither new nor new/deeper exists yet; the move creates them.
  service_.MoveDir(f("source"), f("new/deeper/moved"), result);
  EXPECT_EQ(Describe(result), "null");
  EXPECT_FALSE(EntryExists(f("source")));
  EXPECT_EQ(test::ReadFile(f("new/deeper/moved/inner/file")), "content");
  EXPECT_EQ(fs::read_symlink(f("new/deeper/moved/link")), "inner/file");
}

TEST_F(FileOperationsTest, MoveDirChecks) {
  fs::create_directories(f("source/inner"));
  fs::create_directory(f("other"));
  fs::create_symlink(f("other"), f("otherlink"));
  test::WriteFile(f("file"), "keep");
  const std::string kNotFound = "exception: The specified path was not found";
  const std::string kExists = "exception: The specified directory already exists";
  const std::string kSame = "exception: The source directory is the same as the destination directory";
  struct Case {
    std::string from, to, result;
  };
  // Every case is expected to fail, so they all share one tree, and the checks after the loop show
  // that none of them changed it.
  const Case cases[] = {
      {f("missing"), f("new"), kNotFound},
      {f("file"), f("new"), kNotFound},
      {"", f("new"), "exception: Path is empty"},
      {f("source"), "", "exception: Path is empty"},
      {f("source"), WithNul(f("new")), "exception: Invalid characters in path"},
      {f("source"), f("other"), kExists},
      {f("source"), f("otherlink"), kExists},
      {f("source"), f("source"), kSame},
      {f("source"), f("source/"), kSame},
      {f("source"), f("file"), "exception: Cannot move directory \"" + f("source") + "\" to \"" +
                                   f("file") + "\". Not a directory"},
      // Into its own tree: the parent made for it is removed again.
      {f("source"), f("source/inner/made/moved"),
       "exception: Cannot move directory \"" + f("source") + "\" to \"" +
           f("source/inner/made/moved") + "\". Invalid argument"},
  };
  for (const Case& c : cases) {
    RpcValue result;
    service_.MoveDir(c.from, c.to, result);
    EXPECT_EQ(Describe(result), c.result) << c.from << " -> " << c.to;
  }
  // The source tree is still in place after all the failed moves.
  EXPECT_TRUE(fs::is_directory(f("source/inner")));
  EXPECT_FALSE(EntryExists(f("source/inner/made")));
  EXPECT_EQ(test::ReadFile(f("file")), "keep");
  EXPECT_FALSE(EntryExists(f("new")));
}

TEST_F(FileOperationsTest, Exists) {
  test::WriteFile(f("file"), "x");
  fs::create_directory(f("folder"));
  fs::create_symlink(f("folder"), f("folderlink"));
  fs::create_symlink(f("file"), f("filelink"));
  fs::create_symlink(f("missing"), f("dangling"));
  // The link names itself, so following it never reaches an entry; both checks must answer false
  // rather than raise.
  fs::create_symlink(f("loop"), f("loop"));
  struct Case {
    std::string path;
    bool dirExists, fileExists;
  };
  // Both checks follow links: folderlink counts as a folder and filelink as a file, while dangling
  // and loop count as neither.
  const Case cases[] = {
      {f("file"), false, true},       {f("folder"), true, false},   {f("folder/"), true, false},
      {f("folderlink"), true, false}, {f("filelink"), false, true}, {f("dangling"), false, false},
      {f("missing"), false, false},   {f("loop"), false, false},    {"", false, false},
      {WithNul(f("file")), false, false},
      {f("file/"), false, false},  // a file does not take a trailing "/"
  };
  for (const Case& c : cases) {
    RpcValue dirResult, fileResult;
    service_.DirExists(c.path, dirResult);
    service_.FileExists(c.path, fileResult);
    // Each answer is a Boolean value, never an exception, even for the empty and NUL-carrying
    // paths.
    EXPECT_EQ(dirResult, RpcValue::Boolean(c.dirExists)) << c.path;
    EXPECT_EQ(fileResult, RpcValue::Boolean(c.fileExists)) << c.path;
  }
}

// ---------------------------------------------------------------- attributes

TEST_F(FileOperationsTest, AttributeValues) {
  test::WriteFile(f("file"), "x");
  fs::permissions(f("file"), fs::perms(0644));
  fs::create_directory(f("folder"));
  fs::permissions(f("folder"), fs::perms(0755));
  test::WriteFile(f("private"), "x");
  fs::permissions(f("private"), fs::perms(0600));
  // The link points to a 0600 file, unlike the 0644 file above, so its value differs from the
  // plain file's.
  fs::create_symlink(f("private"), f("link"));

  RpcValue result;
  service_.GetAttrs(f("file"), result);
  EXPECT_EQ(result, RpcValue::LargeInt(0x4B00000));
  service_.GetDirAttrs(f("folder"), result);
  EXPECT_EQ(result, RpcValue::LargeInt(0x16F00010));
  service_.GetDirAttrs(f("file"), result);  // any entry
  EXPECT_EQ(result, RpcValue::LargeInt(0x4B00000));
  service_.GetAttrs(f("link"), result);  // the target's mode, never the link bit
  EXPECT_EQ(result, RpcValue::LargeInt(0x300000));

  // Failures are thrown, not returned: GetAttrs treats a folder as a missing file, and a missing
  // parent folder gives the path message instead.
  const std::string kFile = "EFileNotFoundException: The specified file was not found";
  const std::string kPath = "EDirectoryNotFoundException: The specified path was not found";
  EXPECT_EQ(Raised([&] { service_.GetAttrs(f("missing"), result); }), kFile);
  EXPECT_EQ(Raised([&] { service_.GetAttrs(f("folder"), result); }), kFile);
  EXPECT_EQ(Raised([&] { service_.GetAttrs(f("nofolder/file"), result); }), kPath);
  EXPECT_EQ(Raised([&] { service_.GetDirAttrs(f("missing"), result); }), kPath);
  EXPECT_EQ(Raised([&] { service_.GetAttrs("", result); }), "EArgumentException: Path is empty");
}

TEST_F(FileOperationsTest, AttributeAndSecurityWritesChangeNothing) {
  test::WriteFile(f("file"), "x");
  fs::permissions(f("file"), fs::perms(0640));
  // An existing file, a missing one and the empty path all get the same answers, so no answer
  // depends on the path.
  for (const std::string& path : {f("file"), f("missing"), std::string()}) {
    // The result starts as an integer, so the check shows the call overwrote it with null.
    RpcValue result = RpcValue::Integer(5);
    service_.SetAttrs(path, 0x1, result);
    EXPECT_TRUE(result.isNull());
    result = RpcValue::Integer(5);
    service_.SetDirAttrs(path, -1, result);
    EXPECT_TRUE(result.isNull());
    service_.GetNTFSSecurity(path, 3, result);
    EXPECT_EQ(result, RpcValue::String(""));
    service_.SetNTFSSecurity(path, "O:BAG:BA", 3, result);
    EXPECT_EQ(result, RpcValue::Exception("This function is not supported on this system!"));
  }
  // The file keeps its 0640 mode even though SetAttrs asked for another value.
  EXPECT_EQ(test::RunStatTool(f("file"), false).mode, static_cast<std::uint32_t>(S_IFREG | 0640));
}

// ---------------------------------------------------------------- dates

TEST_F(FileOperationsTest, SetAndGetDates) {
  test::WriteFile(f("file"), "x");
  const std::int64_t mod = 1'000'000'000, access = 1'200'000'000;
  RpcValue result;
  // A fraction of a second is dropped.
  service_.SetDates(f("file"), test::DayNumberOf(mod) + 0.9 / 86400, 0.0,
                    test::DayNumberOf(access), result);
  // The 0.9 / 86400 added to the day number is 0.9 s as a fraction of a day, and the exact whole
  // second read back below shows it was dropped.
  EXPECT_EQ(DescribeDetails(result), NoErrors());
  const test::StatToolResult status = test::RunStatTool(f("file"), false);
  EXPECT_EQ(status.mod, mod);
  EXPECT_EQ(status.access, access);

  service_.GetDates(f("file"), result);
  ASSERT_TRUE(result.isType(Kind::Record));
  const RpcRecord& dates = result.asRecord();
  // Exactly three fields, in the order mod, create, access.
  ASSERT_EQ(dates.count(), 3u);
  const char* names[] = {"mod", "create", "access"};
  // The create field is expected to match the status change time that the stat tool reported.
  const std::int64_t expected[] = {mod, status.change, access};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dates.nameAt(i), names[i]);
    EXPECT_EQ(dates.valueAt(i), RpcValue::DateTime(test::DayNumberOf(expected[i]))) << names[i];
  }
}

// Each time is set alone: the other one stays.
TEST_F(FileOperationsTest, SetDatesKeepsTheOtherTime) {
  test::WriteFile(f("file"), "x");
  // utimensat takes the access time first and then the modification time, so the file starts with
  // access 1'100'000'000 and modification 1'000'000'000.
  const timespec start[2] = {{1'100'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f("file").c_str(), start, 0), 0);
  RpcValue result;
  // Only the modification time is given, so the access time must keep its start value.
  service_.SetDates(f("file"), test::DayNumberOf(1'300'000'000), 0.0, 0.0, result);
  test::StatToolResult status = test::RunStatTool(f("file"), false);
  EXPECT_EQ(status.mod, 1'300'000'000);
  EXPECT_EQ(status.access, 1'100'000'000);
  // Now only the access time is given, so the modification time keeps the value just set.
  service_.SetDates(f("file"), 0.0, 0.0, test::DayNumberOf(1'400'000'000), result);
  status = test::RunStatTool(f("file"), false);
  EXPECT_EQ(status.mod, 1'300'000'000);
  EXPECT_EQ(status.access, 1'400'000'000);
}

// 0.0 (absent), 1.0 (unreadable), anything below and NaN change nothing and
// run no check; the creation time is only checked.
TEST_F(FileOperationsTest, SetDatesSkips) {
  test::WriteFile(f("file"), "x");
  const timespec start[2] = {{1'100'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f("file").c_str(), start, 0), 0);
  // Also records the status change time, which any time write would move; if it stays equal, no
  // case wrote anything.
  const test::StatToolResult before = test::RunStatTool(f("file"), false);
  struct Case {
    std::string path;
    TDateTime mod, create, access;
  };
  const Case cases[] = {
      {f("file"), 0.0, 0.0, 0.0},
      {f("file"), 1.0, 1.0, 1.0},
      {f("file"), -5.0, 0.5, NAN},
      {f("file"), 0.0, 45000.0, 0.0},   // creation only
      {f("missing"), 1.0, 0.0, -1.0},   // skipped, so not even checked
  };
  for (const Case& c : cases) {
    RpcValue result;
    service_.SetDates(c.path, c.mod, c.create, c.access, result);
    // Every case, the missing file included, gives a record with no errors.
    EXPECT_EQ(DescribeDetails(result), NoErrors()) << c.mod << " " << c.create << " " << c.access;
  }
  const test::StatToolResult after = test::RunStatTool(f("file"), false);
  EXPECT_EQ(after.mod, before.mod);
  EXPECT_EQ(after.access, before.access);
  EXPECT_EQ(after.change, before.change);
}

TEST_F(FileOperationsTest, SetDatesFailuresGoIntoTheRecord) {
  test::WriteFile(f("file"), "x");
  fs::create_directory(f("folder"));
  const TDateTime day = test::DayNumberOf(1'000'000'000);
  const std::string kFile = "The specified file was not found";
  const std::string kPath = "The specified path was not found";
  // Builds the record expected when all three date steps fail with the same text; rename and the
  // other fields stay empty.
  const auto all = [](const std::string& text) {
    return "errors=112 rename= setcreated=" + text + " setmodified=" + text + " setaccessed=" +
           text + " setattrib= setntfs= createhash= createdir=";
  };
  struct Case {
    bool folderVariant;
    std::string path;
    TDateTime mod, create, access;
    std::string expected;
  };
  // Failures go into the record as text and are never thrown; the file call on a folder reads as a
  // missing file, and the folder call on a file reads as a missing path.
  const Case cases[] = {
      {false, f("missing"), day, day, day, all(kFile)},
      {false, f("nofolder/file"), day, day, day, all(kPath)},
      {false, f("folder"), day, day, day, all(kFile)},
      {false, "", day, day, day, all("Path is empty")},
      {true, f("missing"), day, day, day, all(kPath)},
      {true, f("file"), day, day, day, all(kPath)},
      {false, f("missing"), day, 0.0, 0.0,
       "errors=32 rename= setcreated= setmodified=" + kFile +
           " setaccessed= setattrib= setntfs= createhash= createdir="},
      // A date beyond the year 9999 cannot be set.
      {false, f("file"), 1e9, 0.0, 0.0,
       "errors=32 rename= setcreated= setmodified=Invalid argument setaccessed= setattrib= "
       "setntfs= createhash= createdir="},
  };
  for (const Case& c : cases) {
    RpcValue result;
    // folderVariant picks SetDirDates, which reports the path message even for a missing name.
    if (c.folderVariant) {
      service_.SetDirDates(c.path, c.mod, c.create, c.access, result);
    } else {
      service_.SetDates(c.path, c.mod, c.create, c.access, result);
    }
    EXPECT_EQ(DescribeDetails(result), c.expected) << c.path;
  }
}

TEST_F(FileOperationsTest, DatesFollowLinks) {
  test::WriteFile(f("file"), "x");
  fs::create_directory(f("folder"));
  fs::create_symlink(f("file"), f("filelink"));
  fs::create_symlink(f("folder"), f("folderlink"));
  // Read before any date is set; the last check holds only if this reports the link entry itself,
  // because the target's time changes.
  const std::int64_t linkMod = test::RunStatTool(f("filelink"), false).mod;
  const TDateTime day = test::DayNumberOf(1'000'000'000);
  RpcValue result;
  // Both setters go through links; the targets' times are checked below.
  service_.SetDates(f("filelink"), day, 0.0, 0.0, result);
  EXPECT_EQ(DescribeDetails(result), NoErrors());
  service_.SetDirDates(f("folderlink"), day, 0.0, 0.0, result);
  EXPECT_EQ(DescribeDetails(result), NoErrors());
  EXPECT_EQ(test::RunStatTool(f("file"), false).mod, 1'000'000'000);
  EXPECT_EQ(test::RunStatTool(f("folder"), false).mod, 1'000'000'000);
  EXPECT_EQ(test::RunStatTool(f("filelink"), false).mod, linkMod);

  service_.GetDirDates(f("folderlink"), result);
  // GetDirDates follows the folder link and reports the day just set.
  EXPECT_EQ(result.asRecord().get("mod"), RpcValue::DateTime(day));
  // GetDates refuses a folder and GetDirDates refuses a file, each by throwing.
  EXPECT_EQ(Raised([&] { service_.GetDates(f("folder"), result); }),
            "EFileNotFoundException: The specified file was not found");
  EXPECT_EQ(Raised([&] { service_.GetDirDates(f("file"), result); }),
            "EDirectoryNotFoundException: The specified path was not found");
}

// Names that are valid on this file system but not UTF-8 are handled like
// any other name.
TEST_F(FileOperationsTest, NamesThatAreNotUtf8) {
  // The name goes in as raw bytes, and the same bytes are used for every call below.
  const std::string odd = f("odd\xFF\xFEname");
  test::WriteFile(odd, "x");
  RpcValue result;
  service_.GetAttrs(odd, result);
  EXPECT_TRUE(result.isType(Kind::LargeInt));
  // Rename, and then Delete of the new name, must both work on the exact bytes.
  service_.Rename(odd, odd + "2", result);
  EXPECT_TRUE(result.isNull());
  service_.Delete(odd + "2", result);
  EXPECT_TRUE(result.isNull());
  // Nothing is left under the renamed name, so Delete hit that entry.
  EXPECT_FALSE(EntryExists(odd + "2"));
}

}  // namespace
}  // namespace flk
