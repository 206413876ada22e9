#pragma once
// Which paths of a transfer take part in it: an ordered list of include and
// exclude rules with shell patterns, as people who copy trees with the
// common command-line tools write them.
//
// A path is relative to the transfer root, "/" separated, without a leading
// "/" ("photos/raw/a.jpg"). The rules are tried in the order they were
// added; the first whose pattern matches decides; a path no rule matches is
// included. Whoever walks a tree does not descend into an excluded folder,
// so everything beneath it is excluded with it.
//
// Patterns:
//   *        any run of characters except "/"
//   **       any run of characters, "/" included
//   ?        one character except "/"
//   [...]    one character of a class ("[a-z]", "[!0-9]", "[[:digit:]]")
//   \c       the character c itself (only in a pattern with a wildcard;
//            a pattern without one is compared as plain text)
//   /x       a leading "/" anchors the pattern at the transfer root
//   x/       a trailing "/" matches folders only
//   x/***    the folder x and everything beneath it
// A pattern holding a "/" (other than a trailing one) or "**" is matched
// against the whole path: anchored, from its start; otherwise against any
// trailing run of whole components ("b/c" matches "a/b/c", not "ab/c"). A
// pattern "**..." may match from the very start ("**/x" matches "x"). Any
// other pattern is matched against the last component only. A pattern that
// starts with "- " or "+ " is an exclude or an include rule whatever the
// kind it was added as.
//
// Not thread-safe while rules are added; `excludes` may then be called from
// any number of threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace flk::client {

// A pattern that cannot be used, or a pattern file that cannot be read.
FLK_DECLARE_EXCEPTION(EFilterError, Exception);

class PathFilter {
 public:
  enum class Kind { Exclude, Include };

  // Appends one rule. Throws EFilterError for a pattern that names nothing
  // (empty, or only "/") or that the pattern matcher refuses.
  void add(Kind aKind, std::string_view aPattern);
  // Appends a rule for each line of the file `aPath`, in order; blank lines
  // and lines starting with "#" or ";" are skipped, a line ends at "\n" or
  // "\r". Throws EFilterError when the file cannot be read (with the
  // system's reason) or a line is a pattern `add` refuses (with its number).
  void addFromFile(Kind aKind, const std::string& aPath);

  bool empty() const noexcept { return rules_.empty(); }

  // True when `aPath` (see above) is excluded; `aIsFolder` says whether it
  // names a folder (a symbolic link is not one).
  bool excludes(std::string_view aPath, bool aIsFolder) const;

 private:
  struct Rule {
    Kind kind;
    std::string pattern;      // without the anchoring "/" and the trailing "/"
    bool anchored = false;    // began with "/"
    bool folderOnly = false;  // ended with "/"
    bool wholePath = false;   // holds a "/" or "**": matched against the whole path
    bool wildcards = false;   // holds "*", "?" or "["; else compared as text
    // With "**": the parts between its runs of "*" (at least two), each with
    // the number of "/" a text it matches holds. Empty without.
    std::vector<std::pair<std::string, std::size_t>> pieces;
    bool startsWithDoubleStar = false;
    bool endsWithTripleStar = false;  // a folder matches as "x/"
  };

  static bool Matches(const Rule& aRule, std::string_view aPath, bool aIsFolder);

  std::vector<Rule> rules_;
};

}  // namespace flk::client
