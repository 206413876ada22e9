// Include and exclude rules: a table of rules over a small tree, each case
// also checked against the list rsync makes for the same rules on the same
// tree (where rsync is installed), and the rules read from files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/Filters.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

using Kind = PathFilter::Kind;

// The tree, parents first; folders end with "/".
const std::vector<std::string> kTree = {
    "a/",   "a/b/",  "a/b/c.txt", "a/b/d.log", "a/foo",  "a/x.txt", "data[1].txt",
    "foo/", "foo/f", "top.txt",   "x/",        "x/foo/", "x/foo/g", "x/foo.txt",
};

// One rule as the tests write it: the kind it is added with and its pattern text, which may begin
// with a "- " or "+ " prefix that picks the kind instead, as the last table case shows.
struct Rule {
  Kind kind;
  std::string pattern;
};

// Adds the rules in the given order, which matters because the first matching rule decides; a
// pattern the filter refuses makes add throw EFilterError.
PathFilter FilterOf(const std::vector<Rule>& aRules) {
  PathFilter filter;
  for (const Rule& rule : aRules) filter.add(rule.kind, rule.pattern);
  return filter;
}

// The entries of kTree a walk keeps: an excluded folder is not descended into.
std::vector<std::string> Kept(const PathFilter& aFilter) {
  std::vector<std::string> kept;
  // Excluded folders keep their trailing slash, so the prefix test below matches only entries
  // inside them: "a/b/" covers "a/b/c.txt" but not a sibling such as "a/bc".
  std::vector<std::string> excludedFolders;
  // Relies on kTree listing each folder before its contents, so a folder is excluded before any
  // entry inside it is reached.
  for (const std::string& entry : kTree) {
    const bool folder = entry.back() == '/';
    // The filter gets the path without its trailing slash and is told separately whether it is a
    // folder: "a/b/" is asked about as "a/b" with folder true.
    const std::string path = folder ? entry.substr(0, entry.size() - 1) : entry;
    const bool insideExcluded = std::any_of(excludedFolders.begin(), excludedFolders.end(),
                                            [&](const std::string& aFolder) { return path.starts_with(aFolder); });
    if (insideExcluded) continue;
    // An excluded folder is recorded so its contents are skipped without asking the filter, as a
    // walk would not descend into it; an excluded file is simply dropped.
    if (aFilter.excludes(path, folder)) {
      if (folder) excludedFolders.push_back(entry);
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

// The entries rsync copies from kTree made on disk with the same rules, in
// kTree's form; nullopt when rsync is not installed.
std::optional<std::vector<std::string>> KeptByRsync(const std::vector<Rule>& aRules) {
  // Looked up once per process; an empty string means no candidate was executable, and then every
  // call returns nullopt and the table test checks only its own expectations.
  static const std::string rsync = [] {
    for (const char* candidate : {"/usr/bin/rsync", "/bin/rsync", "/usr/local/bin/rsync"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  if (rsync.empty()) return std::nullopt;
  // The tree is rebuilt in a fresh temporary folder on each call, with one byte in each file, so
  // rsync sees the entries Kept walks.
  test::TempDir dir;
  for (const std::string& entry : kTree) {
    if (entry.back() == '/') {
      std::filesystem::create_directories(dir.file("src/" + entry));
    } else {
      test::WriteFile(dir.file("src/" + entry), "x");
    }
  }
  // A recursive dry run copies nothing and prints each entry's name relative to the source,
  // folders with a trailing slash, which is kTree's form.
  std::vector<std::string> args = {"-r", "--dry-run", "--out-format=%n"};
  for (const Rule& rule : aRules) {
    // Rules go to rsync in the order they were added to the filter, prefixes included, so both
    // sides apply first-match to the same sequence.
    args.push_back((rule.kind == Kind::Exclude ? "--exclude=" : "--include=") + rule.pattern);
  }
  // The trailing slash on the source makes rsync list its contents, not the src folder itself, so
  // names start below src as kTree's do.
  args.push_back(dir.file("src") + "/");
  args.push_back(dir.file("dst") + "/");
  const test::ProcessResult result = test::RunProcess(rsync, args);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  std::vector<std::string> kept;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    // Blank lines and "./", the source folder itself, are not kTree entries.
    if (!line.empty() && line != "./") kept.push_back(line);
  }
  // Sorted because rsync's order need not be kTree's parents-first order; byte order, for one,
  // puts "x/foo.txt" before "x/foo/", since "." sorts before "/".
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Each case names the behaviour it shows, its rules, and the entries Kept must return in kTree
// order; when rsync is found, the same rules also go through it.
TEST(PathFilterTest, RulesKeepWhatRsyncKeeps) {
  const Kind X = Kind::Exclude;
  const Kind I = Kind::Include;
  const struct {
    const char* name;
    std::vector<Rule> rules;
    std::vector<std::string> kept;
  } kCases[] = {
      {"no rules", {}, kTree},
      {"star: last component, any folder",
       {{X, "*.txt"}},
       {"a/", "a/b/", "a/b/d.log", "a/foo", "foo/", "foo/f", "x/", "x/foo/", "x/foo/g"}},
      {"plain name: file and folders of that name, folders with their content",
       {{X, "foo"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/x.txt", "data[1].txt", "top.txt", "x/", "x/foo.txt"}},
      {"trailing slash: folders only",
       {{X, "foo/"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "top.txt", "x/", "x/foo.txt"}},
      {"leading slash: anchored at the root",
       {{X, "/foo"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "top.txt", "x/", "x/foo/", "x/foo/g",
        "x/foo.txt"}},
      {"inner slash: trailing components of the path",
       {{X, "b/c.txt"}},
       {"a/", "a/b/", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/",
        "x/foo/g", "x/foo.txt"}},
      {"inner slash, anchored: from the root only", {{X, "/b/c.txt"}}, kTree},
      {"inner slash with wildcards",
       {{X, "a/*/c.txt"}},
       {"a/", "a/b/", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/",
        "x/foo/g", "x/foo.txt"}},
      {"star does not cross a slash", {{X, "/a*c.txt"}}, kTree},
      {"double star crosses slashes",
       {{X, "/a**c.txt"}},
       {"a/", "a/b/", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/",
        "x/foo/g", "x/foo.txt"}},
      {"double star first: at any depth, the top included",
       {{X, "**/foo"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/x.txt", "data[1].txt", "top.txt", "x/", "x/foo.txt"}},
      {"anchored double star: below the top only",
       {{X, "/**/foo"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/x.txt", "data[1].txt", "foo/", "foo/f", "top.txt", "x/",
        "x/foo.txt"}},
      {"folder and everything beneath it",
       {{X, "a/***"}},
       {"data[1].txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/", "x/foo/g", "x/foo.txt"}},
      {"everything beneath, the folder kept",
       {{X, "x/**"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "foo/", "foo/f", "top.txt", "x/"}},
      {"question mark and classes",
       {{X, "?oo"}, {X, "[!a-f]*"}, {X, "[[:alpha:]].log"}},
       {"a/", "a/b/", "a/b/c.txt", "data[1].txt"}},
      {"a class that names a folder excludes its content",
       {{X, "[ab]"}},
       {"data[1].txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/", "x/foo/g", "x/foo.txt"}},
      {"escaped wildcard",
       {{X, "data\\[1\\]*"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/foo", "a/x.txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/",
        "x/foo/g", "x/foo.txt"}},
      {"brackets are a class, not themselves", {{X, "data[1].txt"}}, kTree},
      {"no wildcard: compared as text",
       {{X, "/a/b/c.txt"}, {X, "/a/b/d"}},
       {"a/", "a/b/", "a/b/d.log", "a/foo", "a/x.txt", "data[1].txt", "foo/", "foo/f", "top.txt", "x/", "x/foo/",
        "x/foo/g", "x/foo.txt"}},
      {"first matching rule wins: folders and text files only",
       {{I, "*/"}, {I, "*.txt"}, {X, "*"}},
       {"a/", "a/b/", "a/b/c.txt", "a/x.txt", "data[1].txt", "foo/", "top.txt", "x/", "x/foo/", "x/foo.txt"}},
      {"an excluded folder hides an included file", {{I, "*.txt"}, {X, "*"}}, {"data[1].txt", "top.txt"}},
      {"include first keeps what a later exclude names",
       {{I, "/x/foo/"}, {X, "foo"}},
       {"a/", "a/b/", "a/b/c.txt", "a/b/d.log", "a/x.txt", "data[1].txt", "top.txt", "x/", "x/foo/", "x/foo/g",
        "x/foo.txt"}},
      {"\"- \" and \"+ \" prefixes choose the kind",
       {{I, "- *.log"}, {X, "+ a/foo"}, {X, "foo"}},
       {"a/", "a/b/", "a/b/c.txt", "a/foo", "a/x.txt", "data[1].txt", "top.txt", "x/", "x/foo.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> kept = Kept(FilterOf(c.rules));
    EXPECT_EQ(kept, c.kept);
    if (const auto rsyncKept = KeptByRsync(c.rules)) {
      // Only the set of entries has to agree with rsync, so a sorted copy is compared with its
      // sorted list.
      std::vector<std::string> sorted = kept;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, *rsyncKept) << "differs from rsync";
    }
  }
}

// A default filter reports itself empty and excludes nothing; any single rule, even an include of
// everything, makes it non-empty.
TEST(PathFilterTest, AnEmptyFilterExcludesNothing) {
  const PathFilter filter;
  EXPECT_TRUE(filter.empty());
  EXPECT_FALSE(filter.excludes("a/b", false));
  PathFilter one;
  one.add(Kind::Include, "*");
  EXPECT_FALSE(one.empty());
}

// These patterns name no path: empty, a lone slash, or a kind prefix followed by nothing or a lone
// slash; add must throw and leave the filter empty, adding no rule.
TEST(PathFilterTest, PatternsThatNameNothingAreRefused) {
  for (const char* pattern : {"", "/", "- ", "+ /"}) {
    SCOPED_TRACE(pattern);
    PathFilter filter;
    EXPECT_THROW(filter.add(Kind::Exclude, pattern), EFilterError);
    EXPECT_TRUE(filter.empty());
  }
}

TEST(PathFilterTest, ReadsOnePatternALineSkippingBlanksAndComments) {
  test::TempDir dir;
  // Lines starting with "#" or ";" and blank lines are skipped, "\r\n" endings are trimmed, and
  // the last line has no newline; "+ d.log" comes before "*.log", so its include wins for that
  // name.
  test::WriteFile(dir.file("rules"), "# a comment\n\n; another\r\n+ d.log\r\n*.log\r\n/build/\nlast.tmp");
  PathFilter filter;
  filter.addFromFile(Kind::Exclude, dir.file("rules"));
  EXPECT_FALSE(filter.excludes("a/b/d.log", false));  // the include before
  EXPECT_TRUE(filter.excludes("a/b/z.log", false));   // "\r" is no part of the pattern
  // The trailing slash in "/build/" makes the rule match only a folder, so a file of the same name
  // is not excluded.
  EXPECT_TRUE(filter.excludes("build", true));
  EXPECT_FALSE(filter.excludes("build", false));
  EXPECT_TRUE(filter.excludes("last.tmp", false));  // a last line without an end
  EXPECT_FALSE(filter.excludes("# a comment", false));
  EXPECT_FALSE(filter.excludes("; another", false));
}

// A missing file's error names the path and carries the system's reason; a folder given as the
// file also throws; and a pattern that names nothing, here "/" on the second line, is reported
// with its line number.
TEST(PathFilterTest, APatternFileThatCannotBeReadIsAClearError) {
  test::TempDir dir;
  PathFilter filter;
  try {
    filter.addFromFile(Kind::Include, dir.file("missing"));
    FAIL() << "no error";
  } catch (const EFilterError& error) {
    EXPECT_NE(std::string(error.what()).find(dir.file("missing")), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
  EXPECT_THROW(filter.addFromFile(Kind::Include, dir.path().string()), EFilterError);  // a folder
  test::WriteFile(dir.file("bad"), "ok\n/\n");
  try {
    filter.addFromFile(Kind::Include, dir.file("bad"));
    FAIL() << "no error";
  } catch (const EFilterError& error) {
    EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace flk::client
