// The local side of flk's operands: patterns, joined paths and the checks
// of a local target before anything is copied.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/Operands.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

TEST(FlkOperands, PatternsAreSeenInTheLastComponentOnly) {
  const struct {
    const char* path;
    bool pattern;
  } cases[] = {
      {"/d/*.txt", true}, {"/d/a?", true},      {"/d/[ab]", true},   {"/d/x*/", true},
      {"/d*/a.txt", false}, {"/d/a.txt", false}, {"/d/a.txt/", false}, {"plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasPattern(c.path), c.pattern) << c.path;
}

TEST(FlkOperands, LocalPathsJoinWithOneSlash) {
  const struct {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"dl", "f", "dl/f"}, {"dl/", "f", "dl/f"}, {"dl//", "f", "dl/f"}, {"/", "f", "/f"}, {"", "f", "f"},
  };
  // Every trailing slash of the folder is dropped before a single one is added, so "dl//" gives
  // "dl/f". An empty folder gives the bare name, and "/" gives "/f" rather than "//f".
  for (const auto& c : cases) EXPECT_EQ(JoinLocalPath(c.folder, c.name), c.joined) << c.folder;
  // A trailing slash does not count as a component, so the base name of "a/b/" is "b" and not
  // empty.
  EXPECT_EQ(LocalBaseName("a/b/"), "b");
  EXPECT_EQ(WithoutTrailingSlash("/"), "/");
  EXPECT_TRUE(EndsWithSlash("a/"));
  EXPECT_FALSE(EndsWithSlash("a"));
}

// The temporary folder holds an existing folder, an existing file and a name that does not exist.
// "several" marks more than one source. "created" marks a copy that makes the target itself.
// Accepted cases check the folder flag and the path. Rejected ones expect an EOSError whose
// message contains the given fragment.
TEST(FlkOperands, ALocalTargetIsCheckedBeforeCopying) {
  const test::TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  test::WriteFile(dir.file("file"), "x");
  const std::string folder = dir.file("folder");
  const std::string file = dir.file("file");
  const std::string missing = dir.file("missing");
  const struct {
    std::string target;
    bool several;
    bool created;
    const char* error;  // nullptr: accepted
    // For an accepted target, whether the copies go into an existing folder rather than being
    // written under that name.
    bool folder;
  } cases[] = {
      {folder, true, false, nullptr, true},
      {folder + "/", false, false, nullptr, true},
      {missing, false, false, nullptr, false},  // names the copy itself
      {missing + "/", false, false, "No such folder: ", false},
      {missing, true, false, "No such folder: ", false},
      {missing, true, true, nullptr, false},  // folders copied with -r make it
      {missing + "/deeper", false, false, "No such folder: ", false},
      {file, true, true, " is not a folder", false},
      {file + "/", false, false, " is not a folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.several ? ", several" : "") + (c.created ? ", created" : ""));
    if (c.error == nullptr) {
      const CopyTarget target = CheckLocalTarget(c.target, c.several, c.created);
      EXPECT_EQ(target.folder, c.folder);
      // The accepted path is compared without a trailing slash, so "folder/" comes back as
      // "folder".
      EXPECT_EQ(target.path, WithoutTrailingSlash(c.target));
    } else {
      try {
        CheckLocalTarget(c.target, c.several, c.created);
        // ADD_FAILURE records the failure but lets the loop go on to the remaining cases.
        ADD_FAILURE() << "accepted";
      } catch (const EOSError& error) {
        EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace flk::client
