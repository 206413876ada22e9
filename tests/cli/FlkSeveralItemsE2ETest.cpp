// flk's commands on several items against a running daemon: several
// sources, remote patterns, folders with -r and the trailing-slash rule,
// dry runs, -q and -v, checks of a target before data moves, and names the
// service cannot tell apart.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cli/FlkEndToEnd.h"

namespace flk {
namespace {

using test::FlkE2EServed;
using test::FlkResult;
using test::Json;

namespace fs = std::filesystem;

// Each test runs the flk command line through Flk(...) against the daemon's served folder (Remote)
// and a local scratch area (Local). It then checks the exit status, the exact text on standard
// output and error, and the trees left behind. Snapshot records every entry under a root, so a
// test can prove that a failing or dry run changed nothing by comparing before and after. Names
// reduces a snapshot to its paths. The FlkE2EItems fixture adds two builders, MakeRemoteFolder and
// MakeLocalTree, which a test calls first. Table-driven cases run in order, so a later case can
// read what an earlier one wrote.
constexpr std::int64_t kMiB = 1024 * 1024;
// 2001-02-03T04:05:06Z
constexpr std::int64_t kOldTime = 981173106;

// Counts newline characters, so a last line without "\n" is not counted: "a\nb\n" gives 2 and
// "a\nb" gives 1.
std::size_t Lines(const std::string& aText) { return std::count(aText.begin(), aText.end(), '\n'); }

bool Holds(const std::string& aText, const std::string& aPart) { return aText.find(aPart) != std::string::npos; }

// Every file and folder below `aRoot`: folders as "/", files by content.
std::map<std::string, std::string> Snapshot(const std::string& aRoot) {
  // The keys are paths relative to aRoot, such as "sub/s.txt". Since this is a std::map, two
  // snapshots compare equal regardless of the order the iterator walks in. The iterator throws if
  // aRoot does not exist, so callers must check first when a folder may be absent.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(aRoot)) {
    const std::string relative = fs::relative(entry.path(), aRoot).string();
    entries[relative] = entry.is_directory() ? "/" : test::ReadFile(entry.path().string());
  }
  return entries;
}

// Fixture for the item tests: it inherits the running daemon and the Remote/Local path helpers,
// and adds the two shared trees.
class FlkE2EItems : public FlkE2EServed {
 protected:
  // remote/d holding a.txt, b.txt, c.log, .hidden.txt and the folder sub/
  // (with s.txt); all files with old times.
  void MakeRemoteFolder() {
    fs::create_directories(Remote("d/sub"));
    // "sub/s.txt" joins into the subfolder. Each file's content is its own name, so a.txt and
    // b.txt hold 5 bytes each, which is the "(5 B)" in the dry-run test.
    for (const char* name : {"a.txt", "b.txt", "c.log", ".hidden.txt", "sub/s.txt"}) {
      test::WriteFileDated(Remote(std::string("d/") + name), name, kOldTime);
    }
  }
  // local/tree holding one.txt and the folder inner/ (with two.txt).
  std::string MakeLocalTree() {
    fs::create_directories(Local("tree/inner"));
    // one.txt and two.txt hold 3 bytes each, 6 B in all, which is the "2 copied (6 B)" summary in
    // QuietAndVerboseOutput.
    test::WriteFileDated(Local("tree/one.txt"), "one", kOldTime);
    test::WriteFileDated(Local("tree/inner/two.txt"), "two", kOldTime);
    return Local("tree");
  }
};

TEST_F(FlkE2EItems, SeveralSourcesGoIntoAnExistingFolder) {
  MakeRemoteFolder();
  fs::create_directory(Local("dl"));
  // With more than one source, the last argument must be an existing folder, and each file keeps
  // its own name inside it.
  const FlkResult get = Flk({"get", Remote("d/a.txt"), Remote("d/b.txt"), Local("dl")});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(test::ReadFile(Local("dl/a.txt")), "a.txt");
  EXPECT_EQ(test::ReadFile(Local("dl/b.txt")), "b.txt");
  // One output line per file copied.
  EXPECT_EQ(Lines(get.out), 2u) << get.out;

  fs::create_directory(Remote("up"));
  // With --json and several sources, the output is an array with one document per item in argument
  // order, so index 1 belongs to b.txt.
  const FlkResult put = Flk({"put", "--json", Local("dl/a.txt"), Local("dl/b.txt"), Remote("up")});
  ASSERT_EQ(put.status, 0) << put.err;
  const Json documents = put.json();
  ASSERT_TRUE(documents.is_array());
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[1]["target"], Remote("up/b.txt"));
  EXPECT_EQ(test::ReadFile(Remote("up/b.txt")), "b.txt");

  const FlkResult rm = Flk({"rm", Remote("up/a.txt"), Remote("up/b.txt")});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_TRUE(fs::is_empty(Remote("up")));
}

TEST_F(FlkE2EItems, SeveralSourcesNeedAFolderAsTheTarget) {
  MakeRemoteFolder();
  test::WriteFile(Local("file"), "x");
  test::WriteFile(Remote("file"), "x");
  // Each case must end with status 1, name its phrase on standard error and print nothing on
  // standard output. The third case shows that a pattern expanding to several files needs a folder
  // target too.
  const struct {
    std::vector<std::string> args;
    std::string phrase;
  } cases[] = {
      {{"get", Remote("d/a.txt"), Remote("d/b.txt"), Local("file")}, Local("file") + " is not a folder"},
      {{"get", Remote("d/a.txt"), Remote("d/b.txt"), Local("new")}, "No such folder: " + Local("new")},
      {{"get", Remote("d/*.txt"), Local("new")}, "No such folder: " + Local("new")},
      {{"put", Local("file"), Local("file"), Remote("file")}, Remote("file") + " is not a folder"},
      {{"put", Local("file"), Local("file"), Remote("new")}, "No such folder: " + Remote("new")},
  };
  // Taken before any case runs, and compared at the end, so a case that wrote anything before
  // failing would show up.
  const auto remoteBefore = Snapshot(Remote(""));
  const auto localBefore = Snapshot(Local(""));
  for (const auto& c : cases) {
    const FlkResult run = Flk(c.args);
    EXPECT_EQ(run.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(Holds(run.err, c.phrase)) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(Snapshot(Remote("")), remoteBefore);
  EXPECT_EQ(Snapshot(Local("")), localBefore);
}

// Each item is attempted; each failure is one line, and the command ends
// with a count and status 1.
TEST_F(FlkE2EItems, EachItemIsAttemptedAndFailuresAreCounted) {
  MakeRemoteFolder();
  // Order matters here: a.txt is removed, "missing" and the folder fail, and b.txt after them is
  // still removed, so a failure does not stop the loop.
  const FlkResult rm = Flk({"rm", Remote("d/a.txt"), Remote("d/missing"), Remote("d/sub"), Remote("d/b.txt")});
  EXPECT_EQ(rm.status, 1);
  EXPECT_FALSE(fs::exists(Remote("d/a.txt")));
  EXPECT_FALSE(fs::exists(Remote("d/b.txt")));
  // One line per failure, in argument order, followed by the count line "2 of 4 items failed".
  EXPECT_EQ(rm.err, "flk: rm: No such file: " + Remote("d/missing") + "\nflk: rm: " + Remote("d/sub") +
                        " is a folder (use rmdir)\nflk: rm: 2 of 4 items failed\n");

  fs::create_directory(Local("dl"));
  // The missing source comes first, yet c.log is still copied. The JSON array lists only the one
  // copy done, and standard error holds 2 lines: the failure and the count.
  const FlkResult get = Flk({"get", "--json", Remote("d/missing"), Remote("d/c.log"), Local("dl")});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(test::ReadFile(Local("dl/c.log")), "c.log");
  EXPECT_EQ(get.json().size(), 1u) << "the copy done is listed";
  EXPECT_EQ(Lines(get.err), 2u) << get.err;
}

TEST_F(FlkE2EItems, PatternsMatchOnTheServicesListing) {
  MakeRemoteFolder();
  // A name holding bracket characters, used below to show that an existing name is not read as a
  // pattern.
  test::WriteFile(Remote("d/x[1].txt"), "literal");
  fs::create_directory(Local("dl"));
  // "?" matches exactly one character, so of d's entries only a.txt and b.txt match. x[1].txt,
  // c.log and .hidden.txt do not.
  const FlkResult get = Flk({"get", "--json", Remote("d/?.txt"), Local("dl")});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.json().size(), 2u) << "a pattern gives an array, even of one";
  EXPECT_EQ(Snapshot(Local("dl")), (std::map<std::string, std::string>{{"a.txt", "a.txt"}, {"b.txt", "b.txt"}}));

  // Both kinds of empty expansion give status 1, but a missing folder is reported as the folder
  // and not as "No match".
  const struct {
    std::vector<std::string> args;
    int status;
    std::string phrase;  // on standard error
  } failures[] = {
      {{"rm", Remote("d/*.none")}, 1, "No match for " + Remote("d/*.none")},
      {{"rm", Remote("missing/*.txt")}, 1, "No such folder: " + Remote("missing")},
  };
  for (const auto& c : failures) {
    const FlkResult run = Flk(c.args);
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(Holds(run.err, c.phrase)) << run.err;
  }

  // A name that exists is taken literally, even with pattern characters.
  ASSERT_EQ(Flk({"rm", Remote("d/x[1].txt")}).status, 0);
  EXPECT_FALSE(fs::exists(Remote("d/x[1].txt")));

  // "*" leaves names with a leading dot alone, as the shell does, and
  // folders are no files.
  const FlkResult rm = Flk({"rm", Remote("d/*")});
  EXPECT_EQ(rm.status, 1);
  EXPECT_TRUE(Holds(rm.err, Remote("d/sub") + " is a folder (use rmdir)")) << rm.err;
  EXPECT_EQ(Snapshot(Remote("d")),
            (std::map<std::string, std::string>{
                {".hidden.txt", ".hidden.txt"}, {"sub", "/"}, {"sub/s.txt", "sub/s.txt"}}));
  // Only .hidden.txt is left to match among d's files, and the run reports no failure.
  ASSERT_EQ(Flk({"rm", Remote("d/.*")}).status, 0);
  EXPECT_FALSE(fs::exists(Remote("d/.hidden.txt")));
}

// rsync's rule: "SRC/" copies what SRC holds, "SRC" the folder itself.
TEST_F(FlkE2EItems, RecursiveCopiesFollowTheTrailingSlashRule) {
  const std::string tree = MakeLocalTree();
  fs::create_directory(Remote("in"));
  fs::create_directory(Local("back"));
  // The cases share state: both get cases read Remote("in/tree"), which the first put case made.
  // The second and third targets do not exist beforehand; each is created and receives tree's
  // contents, with or without a trailing slash on the target.
  const struct {
    std::vector<std::string> args;
    std::string copy;      // where the tree's copy is expected
    std::string original;  // the tree copied
  } cases[] = {
      {{"put", "-r", tree, Remote("in")}, Remote("in/tree"), tree},
      {{"put", "-r", tree + "/", Remote("in/contents")}, Remote("in/contents"), tree},
      {{"put", "--recursive", tree + "/", Remote("in/new/")}, Remote("in/new"), tree},
      {{"get", "-r", Remote("in/tree"), Local("back")}, Local("back/tree"), tree},
      {{"get", "-r", Remote("in/tree/"), Local("back/contents")}, Local("back/contents"), tree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const FlkResult run = Flk(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Without -v, a recursive copy prints a single summary line.
    EXPECT_EQ(Lines(run.out), 1u) << "a summary: " << run.out;
    // The tree holds two files, one.txt and two.txt.
    EXPECT_TRUE(Holds(run.out, "2 copied")) << run.out;
    test::ExpectSameTree(c.original, c.copy);
  }

  // Without -r a folder fails the same way in both directions.
  for (const auto& args : {std::vector<std::string>{"put", tree, Remote("in")},
                           std::vector<std::string>{"get", Remote("in/tree"), Local("back")}}) {
    const FlkResult run = Flk(args);
    EXPECT_EQ(run.status, 1);
    // args[0] is the subcommand and args[1] the folder source, so the expected text is, for
    // example, "flk: put: <tree> is a folder (use -r)".
    EXPECT_EQ(run.err, "flk: " + args[0] + ": " + args[1] + " is a folder (use -r)\n");
  }
}

// Folders appear as entries of their own, such as "inner" next to "inner/two.txt".
std::set<std::string> Names(const std::string& aRoot) {
  std::set<std::string> names;
  for (const auto& [name, content] : Snapshot(aRoot)) names.insert(name);
  return names;
}

// The filter options act in their order; "/NAME/..." anchors at the folder
// copied, or at the root when its contents are.
TEST_F(FlkE2EItems, FiltersApplyInTheirOrder) {
  const std::string tree = MakeLocalTree();
  // Adds three .log files, one of them inside inner, so that both the *.log rules and the inner/
  // rules have something to act on.
  for (const char* name : {"keep.log", "drop.log", "inner/x.log"}) test::WriteFile(tree + "/" + name, name);
  // The rules file holds a "#" comment line and one exclude rule, so --exclude-from must skip the
  // comment.
  test::WriteFile(Local("rules"), "# the inner folder\n- inner/\n");
  const std::set<std::string> allButInner = {"drop.log", "keep.log", "one.txt"};
  // The first rule that matches an entry decides. In case 1, keep.log meets its include before
  // *.log and survives; in case 2, the exclude comes first and it goes. Case 3 copies the folder
  // tree itself, so the anchor includes /tree; case 4 copies tree's contents, so /inner/ anchors
  // at the root. The get case reads c/tree from case 3 (drop.log, keep.log, one.txt), and *.txt
  // leaves the two logs.
  const struct {
    std::vector<std::string> args;
    std::string copy;
    std::set<std::string> names;
  } cases[] = {
      {{"put", "-r", "--include", "keep.log", "--exclude", "*.log", tree, Remote("a")},
       Remote("a/tree"),
       {"inner", "inner/two.txt", "keep.log", "one.txt"}},
      {{"put", "-r", "--exclude", "*.log", "--include", "keep.log", tree, Remote("b")},
       Remote("b/tree"),
       {"inner", "inner/two.txt", "one.txt"}},
      {{"put", "-r", "--exclude", "/tree/inner/", tree, Remote("c")}, Remote("c/tree"), allButInner},
      {{"put", "-r", "--exclude", "/inner/", tree + "/", Remote("d")}, Remote("d"), allButInner},
      {{"put", "-r", "--exclude-from", Local("rules"), tree, Remote("e")}, Remote("e/tree"), allButInner},
      {{"get", "-r", "--exclude", "*.txt", Remote("c/tree"), Local("back")},
       Local("back/tree"),
       {"drop.log", "keep.log"}},
      {{"mirror", "--exclude", "*.log", tree, Remote("m")}, Remote("m"), {"inner", "inner/two.txt", "one.txt"}},
  };
  for (const auto& c : cases) {
    const FlkResult run = Flk(c.args);
    ASSERT_EQ(run.status, 0) << ::testing::PrintToString(c.args) << run.err;
    EXPECT_EQ(Names(c.copy), c.names) << ::testing::PrintToString(c.args);
  }
  // A missing rules file fails with status 1 before the target is created.
  const FlkResult missing = Flk({"put", "-r", "--exclude-from", Local("none"), tree, Remote("f")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(Remote("f")));
}

// The same filter options keep the same entries as rsync keeps when it
// copies the same folder (where rsync is installed).
TEST_F(FlkE2EItems, FiltersKeepWhatRsyncKeeps) {
  const std::string rsync = "/usr/bin/rsync";
  if (::access(rsync.c_str(), X_OK) != 0) GTEST_SKIP() << "rsync is not installed";
  const std::string tree = MakeLocalTree();
  // Names chosen so that each filter below has a match: nested folders, dot names, names starting
  // with c or i, and a name with brackets.
  for (const char* name : {"a.log", "inner/b.log", "deep/er/c.txt", "deep/er/d.log", "deep/e.txt", ".hidden",
                           "inner/.cache/f", "cache/g.txt", "x[1].txt"}) {
    fs::create_directories(fs::path(tree + "/" + name).parent_path());
    test::WriteFile(tree + "/" + name, name);
  }
  fs::create_directories(tree + "/empty");
  const std::vector<std::vector<std::string>> kFilters = {
      {"--exclude", "*.log"},
      {"--exclude", "inner/"},
      {"--exclude", "/tree/deep/"},
      {"--exclude", "/deep/"},  // anchored at the copied folder's parent: matches nothing
      {"--include", "*.txt", "--include", "*/", "--exclude", "*"},
      {"--exclude", "**/er/*.txt"},
      {"--exclude", "deep/**"},
      {"--exclude", "deep/***"},
      {"--exclude", "d?ep"},
      {"--exclude", "[ci]*"},
      {"--exclude", ".*"},
      {"--exclude", "x[[]1].txt"},
      {"--exclude", "*/"},
      {"--include", "inner/", "--include", "inner/**", "--exclude", "*"},
  };
  for (std::size_t i = 0; i < kFilters.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(kFilters[i]));
    // Each filter gets its own target on each side, so no run sees another's output.
    const std::string copied = Remote("flk" + std::to_string(i));
    const std::string byRsync = Local("rsync" + std::to_string(i));
    std::vector<std::string> flkArgs = {"put", "-r"};
    std::vector<std::string> rsyncArgs = {"-r"};
    // Values come in option/value pairs. flk takes them as two arguments, while rsync takes them
    // joined, as "--exclude=*.log".
    for (std::size_t k = 0; k + 1 < kFilters[i].size(); k += 2) {
      flkArgs.insert(flkArgs.end(), {kFilters[i][k], kFilters[i][k + 1]});
      rsyncArgs.push_back(kFilters[i][k] + "=" + kFilters[i][k + 1]);
    }
    flkArgs.insert(flkArgs.end(), {tree, copied});
    // The source has no trailing slash, so rsync creates byRsync/tree, just as flk creates
    // copied/tree.
    rsyncArgs.insert(rsyncArgs.end(), {tree, byRsync + "/"});
    const FlkResult run = Flk(flkArgs);
    ASSERT_EQ(run.status, 0) << run.err;
    const test::ProcessResult reference = test::RunProcess(rsync, rsyncArgs);
    ASSERT_EQ(reference.exitStatus, 0) << reference.output;
    // A filter that excludes the folder itself leaves nothing on both sides.
    const auto namesBelow = [](const std::string& aFolder) {
      // Returns an empty set for an absent folder instead of letting Snapshot throw.
      return fs::exists(aFolder) ? Names(aFolder) : std::set<std::string>{};
    };
    EXPECT_EQ(namesBelow(copied + "/tree"), namesBelow(byRsync + "/tree"));
    // Compared separately because an absent folder and an empty one both give an empty name set.
    EXPECT_EQ(fs::exists(copied + "/tree"), fs::exists(byRsync + "/tree"));
  }
}

// Symbolic links inside a copied folder are skipped and counted; one named
// on the command line is followed, as cp does.
TEST_F(FlkE2EItems, SymbolicLinksInAFolderAreSkippedAndCounted) {
  const std::string tree = MakeLocalTree();
  // The link target is relative and refers to one.txt in the same folder.
  fs::create_symlink("one.txt", tree + "/link");
  const FlkResult normal = Flk({"put", "-r", tree, Remote("n")});
  ASSERT_EQ(normal.status, 0) << normal.err;
  // The link is the only entry skipped, and the summary counts it.
  EXPECT_TRUE(Holds(normal.out, ", 1 skipped, ")) << normal.out;
  EXPECT_FALSE(fs::exists(Remote("n/tree/link")));

  const FlkResult verbose = Flk({"-v", "put", "-r", tree, Remote("v")});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_TRUE(Holds(verbose.out, "skipped link (symbolic link)\n")) << verbose.out;

  // A link named directly as the source is read through: the copy holds "one" and is a regular
  // file.
  ASSERT_EQ(Flk({"put", tree + "/link", Remote("followed")}).status, 0);
  EXPECT_EQ(test::ReadFile(Remote("followed")), "one");
  EXPECT_FALSE(fs::is_symlink(Remote("followed")));
}

// -n: the same checks, a "would" line per item, nothing changed.
TEST_F(FlkE2EItems, DryRunsChangeNothing) {
  MakeRemoteFolder();
  const std::string tree = MakeLocalTree();
  fs::create_directory(Local("dl"));
  const struct {
    std::vector<std::string> args;
    std::string line;  // expected on standard output
  } cases[] = {
      {{"get", Remote("d/a.txt"), Remote("d/b.txt"), Local("dl")},
       "would copy " + Remote("d/b.txt") + " -> " + Local("dl/b.txt") + " (5 B)"},
      {{"get", "-r", Remote("d"), Local("dl")}, "would copy sub/s.txt"},
      {{"put", tree + "/one.txt", Remote("d")}, "would copy " + tree + "/one.txt -> " + Remote("d/one.txt") + " (3 B)"},
      {{"put", "-r", tree, Remote("d")}, "would create folder inner"},
      {{"rm", Remote("d/*.txt")}, "would remove " + Remote("d/b.txt")},
      {{"mkdir", Remote("d/new/deeper")}, "would create " + Remote("d/new/deeper")},
      {{"rmdir", Remote("d/sub")}, ""},
      {{"mv", Remote("d/a.txt"), Remote("d/sub")}, "would move " + Remote("d/a.txt") + " -> " + Remote("d/sub/a.txt")},
      {{"mirror", "--delete", tree, Remote("d")}, "would delete c.log"},
      {{"marker", "init", Remote("d/marker")}, "would create " + Remote("d/marker")},
      {{"settings", "set", "--service-port", "9999"}, "would set the service port to 9999"},
  };
  const auto remoteBefore = Snapshot(Remote(""));
  const auto localBefore = Snapshot(Local(""));
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-n");
    const FlkResult run = Flk(args);
    // d/sub still holds s.txt here, so rmdir has no "would" line to check.
    if (c.args[0] == "rmdir") {
      // A folder that is not empty fails as it would without -n.
      EXPECT_EQ(run.status, 1) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(args) << run.err;
    EXPECT_TRUE(Holds(run.out, c.line + "\n")) << ::testing::PrintToString(args) << "\n" << run.out;
  }
  EXPECT_EQ(Snapshot(Remote("")), remoteBefore);
  EXPECT_EQ(Snapshot(Local("")), localBefore);
  // Checked again after the loop, since the loop skipped the rmdir checks.
  EXPECT_EQ(Flk({"-n", "rmdir", Remote("d/sub")}).status, 1);
  // With s.txt gone, d/sub is empty, so the dry rmdir now succeeds, reports dryRun and still
  // leaves the folder.
  fs::remove(Remote("d/sub/s.txt"));
  const FlkResult empty = Flk({"-n", "--json", "rmdir", Remote("d/sub")});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.json()["dryRun"], true);
  EXPECT_TRUE(fs::exists(Remote("d/sub")));
}

TEST_F(FlkE2EItems, QuietAndVerboseOutput) {
  const std::string tree = MakeLocalTree();
  const struct {
    std::vector<std::string> args;
    // Holds(out, "") is always true, so an empty expectation checks only the line count.
    std::string out;  // "" or a line expected
    std::size_t lines;
  } cases[] = {
      {{"-q", "put", tree + "/one.txt", Remote("one.txt")}, "", 0},
      {{"-q", "put", "-r", tree, Remote("q")}, "", 0},
      {{"-v", "put", "-r", tree, Remote("v")}, "copied inner/two.txt", 4},
      {{"put", "-r", tree, Remote("n")}, "2 copied (6 B), 1 folder created, 0 unchanged, 0 skipped, 0 failed", 1},
      {{"mirror", tree + "/inner", Remote("m")},
       "1 copied (3 B), 0 folders created, 0 deleted, 0 unchanged, 0 skipped, 0 failed",
       1},
      {{"-v", "rm", Remote("one.txt")}, "removed " + Remote("one.txt"), 1},
      {{"rm", Remote("q/tree/one.txt")}, "", 0},
      {{"-v", "mkdir", Remote("made")}, "created " + Remote("made"), 1},
  };
  for (const auto& c : cases) {
    const FlkResult run = Flk(c.args);
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.args) << run.err;
    // None of these runs writes to standard error.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Lines(run.out), c.lines) << ::testing::PrintToString(c.args) << "\n" << run.out;
    EXPECT_TRUE(Holds(run.out, c.out)) << ::testing::PrintToString(c.args) << "\n" << run.out;
  }
  // -q keeps the errors.
  const FlkResult failed = Flk({"-q", "rm", Remote("missing")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "flk: rm: No such file: " + Remote("missing") + "\n");
}

// The target's folder is checked before any data is sent: a large file
// never reaches the service.
TEST_F(FlkE2EItems, APutIntoAMissingFolderFailsBeforeSending) {
  const std::string big = Local("big");
  test::WriteFile(big, "");
  // 2048 MiB, so sending any of the data would take long and leave traces in the served folder.
  fs::resize_file(big, 2048 * kMiB);
  const struct {
    std::string target;
    std::string phrase;
  } cases[] = {
      {Remote("missing/"), "No such folder: " + Remote("missing")},
      {Remote("missing/name"), "No such folder: " + Remote("missing")},
  };
  for (const auto& c : cases) {
    const FlkResult run = Flk({"put", big, c.target});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "flk: put: " + c.phrase + "\n");
    // No transfer temporaries and an empty served root show that no bytes reached the service.
    EXPECT_TRUE(test::TransferTemporaries(Remote("")).empty());
    EXPECT_TRUE(fs::is_empty(Remote("")));
  }
  // The same for a local target of get.
  test::WriteFile(Remote("small"), "small");
  // The trailing slash names a folder, which is missing, so nothing is written locally.
  const FlkResult get = Flk({"get", Remote("small"), Local("none/")});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.err, "flk: get: No such folder: " + Local("none") + "\n");
}

// A target folder given with a trailing slash joins with one "/".
TEST_F(FlkE2EItems, AFolderWithATrailingSlashJoinsOnce) {
  test::WriteFile(Remote("f.bin"), "data");
  fs::create_directory(Local("dl"));
  // Adding "/" to Local("dl") gives a target that already ends in a slash.
  const FlkResult run = Flk({"get", Remote("f.bin"), Local("dl") + "/"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The arrow line must show ".../dl/f.bin", not "dl//f.bin".
  EXPECT_TRUE(Holds(run.out, " -> " + Local("dl/f.bin") + ": ")) << run.out;
  EXPECT_EQ(test::ReadFile(Local("dl/f.bin")), "data");
}

// "a:b" and a file really named "a%3Ab" look alike to the service: flk
// acts on neither by the escaped name and skips both in a pattern's
// matches.
TEST_F(FlkE2EItems, NamesTheServiceCannotTellApartAreLeftAlone) {
  fs::create_directory(Remote("d"));
  test::WriteFile(Remote("d/a:b"), "colon");
  test::WriteFile(Remote("d/a%3Ab"), "escaped");
  test::WriteFile(Remote("d/ab"), "plain");
  // The escaped name is refused outright, with status 1, even though a file of that name exists.
  const FlkResult escaped = Flk({"rm", Remote("d/a%3Ab")});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_TRUE(Holds(escaped.err, Remote("d/a%3Ab") + ": the service would take this name for another one"))
      << escaped.err;

  // "a*" matches a:b, a%3Ab and ab. Only ab is removed; the look-alike pair is skipped with an
  // error, hence status 1.
  const FlkResult pattern = Flk({"rm", Remote("d/a*")});
  EXPECT_EQ(pattern.status, 1);
  EXPECT_TRUE(Holds(pattern.err, Remote("d/a:b") + ": two entries of its folder list as this name")) << pattern.err;
  EXPECT_EQ(Snapshot(Remote("d")), (std::map<std::string, std::string>{{"a:b", "colon"}, {"a%3Ab", "escaped"}}));
}

}  // namespace
}  // namespace flk
