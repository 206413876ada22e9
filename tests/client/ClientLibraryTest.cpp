// The client library's pure logic: the mirror plan, remote paths, batches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/FileBatches.h"
#include "client/Mirror.h"
#include "client/RemoteFiles.h"

namespace flk::client {
namespace {

using Kind = MirrorAction::Kind;

// Turns a plan into one string of "kind path; " items, so a whole plan, order included, is checked
// in one comparison; an empty plan gives an empty string. The names are indexed by the integer
// value of the kind, so they must stay in the order of the Kind values.
std::string Describe(const std::vector<MirrorAction>& aActions) {
  std::string text;
  for (const MirrorAction& action : aActions) {
    static constexpr const char* kNames[] = {"mkdir", "copy", "delete", "rmdir", "conflict"};
    text += std::string(kNames[static_cast<int>(action.kind)]) + " " + action.path + "; ";
  }
  return text;
}

// A file entry has false as its first field, then a size and a time; a folder has true and a size
// and time of zero.
TreeEntry File(std::int64_t aSize, std::int64_t aModified) { return TreeEntry{false, aSize, aModified}; }
TreeEntry Folder() { return TreeEntry{true, 0, 0}; }

TEST(MirrorPlan, CopiesWhatIsNewOrChangedAndDeletesChildrenFirst) {
  struct Case {
    const char* name;
    Tree source;
    Tree target;
    bool deleteExtra;
    std::string expected;
  };
  // In byte order "x-1" sorts between "x" and "x/y", since '-' comes before '/'. The expected plan
  // still removes x only after x/y/z, x/y and x-1. The same order puts "d-x" between "d" and "d/f"
  // in the last case, and the file "d-x/g" under that conflict is still left out.
  const Case cases[] = {
      {"empty target gets folders before their files",
       {{"a", Folder()}, {"a/b", Folder()}, {"a/b/f", File(1, 10)}, {"g", File(2, 10)}},
       {},
       false,
       "mkdir a; mkdir a/b; copy a/b/f; copy g; "},
      {"unchanged tree needs nothing",
       {{"a", Folder()}, {"a/f", File(5, 10)}},
       {{"a", Folder()}, {"a/f", File(5, 10)}},
       true,
       ""},
      {"a different size or time is a change; folder times are not compared",
       {{"a", Folder()}, {"a/size", File(5, 10)}, {"a/time", File(5, 11)}, {"a/same", File(5, 10)}},
       {{"a", TreeEntry{true, 0, 99}}, {"a/size", File(6, 10)}, {"a/time", File(5, 10)}, {"a/same", File(5, 10)}},
       false,
       "copy a/size; copy a/time; "},
      {"extra entries stay without --delete",
       {{"f", File(1, 1)}},
       {{"f", File(1, 1)}, {"x", Folder()}, {"x/y", File(1, 1)}},
       false,
       ""},
      {"extra entries go children first with --delete",
       {{"f", File(1, 1)}},
       {{"f", File(1, 1)}, {"x", Folder()}, {"x/y", Folder()}, {"x/y/z", File(1, 1)}, {"x-1", File(1, 1)}},
       true,
       "delete x/y/z; rmdir x/y; delete x-1; rmdir x; "},
      {"a file against a folder is a conflict and nothing inside is touched",
       {{"d", Folder()}, {"d/f", File(1, 1)}, {"e", File(1, 1)}},
       {{"d", File(3, 1)}, {"e", Folder()}, {"e/g", File(1, 1)}},
       false,
       "conflict d; conflict e; "},
      {"conflicts that sort between a folder and its content",
       {{"d", Folder()}, {"d-x", Folder()}, {"d-x/g", File(1, 1)}, {"d/f", File(1, 1)}},
       {{"d", File(1, 1)}, {"d-x", File(1, 1)}},
       false,
       "conflict d; conflict d-x; "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(PlanMirror(c.source, c.target, c.deleteExtra)), c.expected) << c.name;
  }
}

// The callback is asked only for files of equal size and returns whether their contents match. So
// "same" differs in time yet is left alone, "differs" matches in size and time yet is copied, and
// "sized" is copied without a call.
TEST(MirrorPlan, ComparesContentInsteadOfTimesWhenAsked) {
  const Tree source{{"same", File(4, 1)}, {"differs", File(4, 1)}, {"sized", File(4, 1)}};
  const Tree target{{"same", File(4, 9)}, {"differs", File(4, 1)}, {"sized", File(5, 1)}};
  std::vector<std::string> asked;
  const auto plan = PlanMirror(source, target, false, [&](const std::string& aPath) {
    asked.push_back(aPath);
    return aPath == "same";
  });
  EXPECT_EQ(Describe(plan), "copy differs; copy sized; ");
  // Files of different size are copied without reading their content.
  EXPECT_EQ(asked, (std::vector<std::string>{"differs", "same"}));
}

// A trailing slash is dropped before splitting, the root's parent is "/", a bare name has "." as
// its folder, and joining never doubles the slash.
TEST(RemotePaths, SplitAndJoin) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  const Case cases[] = {{"/a/b", "/a", "b"}, {"/b", "/", "b"}, {"/a/b/", "/a", "b"}, {"b", ".", "b"}};
  for (const Case& c : cases) {
    const auto [folder, name] = SplitRemotePath(c.path);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  EXPECT_EQ(JoinRemotePath("/", "x"), "/x");
  EXPECT_EQ(JoinRemotePath("/a", "x"), "/a/x");
  EXPECT_EQ(JoinRemotePath("/a/", "x"), "/a/x");
}

// Each batch is a half-open range of indexes into the sizes. With a limit of 100 bytes, {50, 50,
// 1} closes the first batch at exactly 100 and starts {2, 3} with the 1. The 500 in {10, 500, 10}
// ends the batch before it and stands alone.
TEST(FileBatches, SplitByEntriesAndBytesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::size_t maxEntries;
    std::int64_t maxBytes;
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  };
  const Case cases[] = {
      {"nothing", {}, 4, 100, {}},
      {"all in one", {10, 20, 30}, 4, 100, {{0, 3}}},
      {"bytes exactly at the limit stay together", {50, 50, 1}, 4, 100, {{0, 2}, {2, 3}}},
      {"the entry count", {1, 1, 1, 1, 1}, 2, 100, {{0, 2}, {2, 4}, {4, 5}}},
      {"an item above the limit gets its own batch", {10, 500, 10}, 4, 100, {{0, 1}, {1, 2}, {2, 3}}},
      {"empty files count against the entries only", {0, 0, 0, 100, 0}, 3, 100, {{0, 3}, {3, 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitIntoBatches(c.sizes, c.maxEntries, c.maxBytes), c.expected) << c.name;
  }
}

// Both "getfiles" and "putfiles" must appear, in any letter case; other names do not matter.
TEST(FileBatches, OfferedOnlyWhenTheServiceListsBothFunctions) {
  struct Case {
    std::vector<std::string> extensions;
    bool offered;
  };
  const Case cases[] = {
      {{}, false},
      {{"putfiles"}, false},
      {{"getfiles", "other"}, false},
      {{"getfiles", "putfiles"}, true},
      {{"PutFiles", "GETFILES"}, true},
  };
  for (const Case& c : cases) {
    TFLKDVersionInfo info;
    info.Extensions = c.extensions;
    EXPECT_EQ(RemoteFileBatches::Offered(info), c.offered) << testing::PrintToString(c.extensions);
  }
}

}  // namespace
}  // namespace flk::client
