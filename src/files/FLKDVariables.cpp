/*
 * Expands token text into paths and environment values, and finds the home, temporary and
 * desktop-configured folders it needs. EvaluateVariables replaces the version token first, then
 * each folder token through XdgFolder, which locates user-dirs.dirs from HomeFolder and reads one
 * key with ReadUserDirsFile and FindValue. Whatever %NAME% pairs are left go from FindPercentNames
 * to ReplaceEnvironmentVariables. Every substitution goes through ReplaceVariable, which matches
 * tokens in any letter case with FindTextAscii. Nothing is cached, so each call sees the current
 * environment and configuration file.
 */
#include "files/FLKDVariables.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/FileIO.h"
#include "base/Text.h"
#include "config/ProductVersion.h"

namespace flk {

namespace {

// Compared exactly, letter case included, unlike every other token here.
constexpr std::string_view kTestText = "%FLK_VARIABLES_TEST%";
constexpr std::string_view kVersionToken = "%FLK_VERSION%";
// Removed wherever it first occurs in a name, not only at its start: "X_FLK_ENV_Y" looks up the
// variable "X_Y".
constexpr std::string_view kEnvironmentPrefix = "FLK_ENV_";

// The tokens that stand for a configured folder, in the order they are
// replaced.
struct FolderToken {
  std::string_view token;
  EXdgFolder folder;
};
// Both APPDATA tokens resolve to the Download folder, and each entry present in the text causes
// its own read of the configuration file.
constexpr FolderToken kFolderTokens[] = {
    {"%FLK_LOCAL_APPDATA%", EXdgFolder::Download},  {"%FLK_COMMON_MUSIC%", EXdgFolder::Music},
    {"%FLK_COMMON_PICTURES%", EXdgFolder::Pictures}, {"%FLK_COMMON_VIDEO%", EXdgFolder::Videos},
    {"%FLK_COMMON_APPDATA%", EXdgFolder::Download}, {"%FLK_MYMUSIC%", EXdgFolder::Music},
    {"%FLK_MYVIDEO%", EXdgFolder::Videos},          {"%FLK_MYPICTURES%", EXdgFolder::Pictures},
};

// The tokens that "%FLK_VARIABLES_TEST%" reports, in order.
constexpr std::string_view kKnownTokens[] = {
    "%FLK_VERSION%", "%FLK_DESKTOP%", "%FLK_PROGRAMS%", "%FLK_PERSONAL%", "%FLK_FAVORITES%",
    "%FLK_STARTUP%", "%FLK_RECENT%", "%FLK_SENDTO%", "%FLK_STARTMENU%",
    "%FLK_DESKTOPDIRECTORY%", "%FLK_NETHOOD%", "%FLK_FONTS%", "%FLK_TEMPLATES%",
    "%FLK_COMMON_STARTMENU%", "%FLK_COMMON_PROGRAMS%", "%FLK_COMMON_STARTUP%",
    "%FLK_COMMON_DESKTOPDIRECTORY%", "%FLK_APPDATA%", "%FLK_PRINTHOOD%", "%FLK_LOCAL_APPDATA%",
    "%FLK_ALTSTARTUP%", "%FLK_COMMON_ALTSTARTUP%", "%FLK_COMMON_FAVORITES%",
    "%FLK_INTERNET_CACHE%", "%FLK_COOKIES%", "%FLK_HISTORY%", "%FLK_PROFILE%",
    "%FLK_COMMON_MUSIC%", "%FLK_COMMON_PICTURES%", "%FLK_COMMON_VIDEO%", "%FLK_CDBURN_AREA%",
    "%FLK_WINDOWS%", "%FLK_PROGRAM_FILES%", "%FLK_PROGRAM_FILESX86%",
    "%FLK_PROGRAM_FILES_COMMON%", "%FLK_PROGRAM_FILES_COMMONX86%", "%FLK_SYSTEM%",
    "%FLK_SYSTEMX86%", "%FLK_COMMON_APPDATA%", "%FLK_MYMUSIC%", "%FLK_MYVIDEO%",
    "%FLK_MYPICTURES%",
};
constexpr std::string_view kTestLineEnd = "\n\r";

// Gives the middle of the configuration key: Music becomes "XDG_MUSIC_DIR". The empty result is
// reached only for values outside the enumeration.
std::string_view XdgName(EXdgFolder aFolder) {
  switch (aFolder) {
    case EXdgFolder::Desktop: return "DESKTOP";
    case EXdgFolder::Download: return "DOWNLOAD";
    case EXdgFolder::Templates: return "TEMPLATES";
    case EXdgFolder::PublicShare: return "PUBLICSHARE";
    case EXdgFolder::Documents: return "DOCUMENTS";
    case EXdgFolder::Music: return "MUSIC";
    case EXdgFolder::Pictures: return "PICTURES";
    case EXdgFolder::Videos: return "VIDEOS";
  }
  return {};
}

// The value of environment variable `aName`, nullopt when it is not set.
std::optional<std::string> Environment(const std::string& aName) {
  const char* value = std::getenv(aName.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Position of the first occurrence of `aNeedle` (not empty) in `aText` at
// or after `aFrom`, ignoring ASCII letter case; npos when there is none.
std::size_t FindTextAscii(std::string_view aText, std::string_view aNeedle, std::size_t aFrom = 0) {
  // The empty-needle guard matters because std::search would report an empty needle as a hit at
  // aFrom. aFrom equal to the size is allowed and searches an empty range.
  if (aNeedle.empty() || aFrom > aText.size()) return std::string_view::npos;
  const auto hit = std::search(aText.begin() + aFrom, aText.end(), aNeedle.begin(), aNeedle.end(),
                               [](char a, char b) { return AsciiToLower(a) == AsciiToLower(b); });
  return hit == aText.end() ? std::string_view::npos : static_cast<std::size_t>(hit - aText.begin());
}

// `aFolder` and `aName` joined with one "/".
std::string JoinPath(const std::string& aFolder, std::string_view aName) {
  std::string path = aFolder;
  // "/home/u" with ".config/user-dirs.dirs" gives "/home/u/.config/user-dirs.dirs"; a folder
  // already ending in "/" gets no second one.
  if (path.empty() || path.back() != '/') path += '/';
  path += aName;
  return path;
}

// The content of the folder configuration file `aPath`; nullopt when there
// is no file there.
std::optional<std::string> ReadUserDirsFile(const std::string& aPath) {
  struct stat status {};
  if (::stat(aPath.c_str(), &status) != 0) {
    // Other stat failures, such as a permission error, fall through so the read itself reports
    // them rather than giving "no folder".
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  } else if (S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return ReadWholeFile(aPath);
}

// The value of the first line named `aKey` (any letter case) in the
// name=value lines of `aContent`; nullopt when no line has that name.
std::optional<std::string_view> FindValue(std::string_view aContent, std::string_view aKey) {
  while (!aContent.empty()) {
    const auto lineEnd = aContent.find('\n');
    std::string_view line = aContent.substr(0, lineEnd);
    // A last line without a newline is still examined, and the loop ends after it.
    aContent = lineEnd == std::string_view::npos ? std::string_view() : aContent.substr(lineEnd + 1);
    // Accepts files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto equals = line.find('=');
    // The name is compared whole, with no trimming, so "XDG_MUSIC_DIR =value" does not match.
    if (equals != std::string_view::npos && SameTextAscii(line.substr(0, equals), aKey)) {
      return line.substr(equals + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- folders

std::string HomeFolder() {
  if (std::optional<std::string> home = Environment("HOME"); home && !home->empty()) return *home;
  // sysconf returns -1 when there is no fixed limit; the buffer then falls back to 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  constexpr long kDefaultBufferSize = 16384;
  if (size <= 0) size = kDefaultBufferSize;
  std::string buffer(static_cast<std::size_t>(size), '\0');
  passwd entry {};
  passwd* found = nullptr;
  // A lookup error and a user with no entry both give "", as does a missing home field.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

std::string TempFolder() {
  for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
    if (std::optional<std::string> value = Environment(name)) return *value;
  }
  return "/tmp";
}

std::string XdgFolder(EXdgFolder aFolder) {
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  const std::optional<std::string> configHome = Environment("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME="/cfg" the file is "/cfg/user-dirs.dirs"; an empty value counts as unset.
  const std::string file = configHome && !configHome->empty()
                               ? JoinPath(*configHome, "user-dirs.dirs")
                               : JoinPath(home, ".config/user-dirs.dirs");
  const std::optional<std::string> content = ReadUserDirsFile(file);
  if (!content) return {};
  const std::string key = "XDG_" + std::string(XdgName(aFolder)) + "_DIR";
  const std::optional<std::string_view> found = FindValue(*content, key);
  if (!found || found->empty()) return {};

  std::string value(*found);
  constexpr std::string_view kHomeVariable = "$HOME";
  // Only the first "$HOME" is replaced, and replacement happens before quotes are stripped.
  if (const auto at = FindTextAscii(value, kHomeVariable); at != std::string::npos) {
    value.replace(at, kHomeVariable.size(), home);
  }
  // "\"$HOME/Music\"" with home "/home/u" becomes "\"/home/u/Music\"" and then "/home/u/Music".
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// ---------------------------------------------------------------- variables

std::string EvaluateVariables(const std::string& aText) {
  if (aText == kTestText) {
    std::string report;
    for (const std::string_view token : kKnownTokens) {
      // Tokens with no folder or version mapping still reach the environment step, so a variable
      // named like the token (e.g. FLK_DESKTOP) would supply its expansion.
      report += EvaluateVariables(std::string(token));
      report += kTestLineEnd;
    }
    return report;
  }
  std::string text = aText;
  // The presence check avoids computing the version, or reading the configuration file for folder
  // tokens, when the token is absent.
  if (FindTextAscii(text, kVersionToken) != std::string::npos) {
    ReplaceVariable(text, kVersionToken, ProductVersion(), false);
  }
  for (const FolderToken& entry : kFolderTokens) {
    if (FindTextAscii(text, entry.token) != std::string::npos) {
      ReplaceVariable(text, entry.token, XdgFolder(entry.folder), true);
    }
  }
  // Runs on the already expanded text, so an unconfigured folder token left in place is also
  // looked up as an environment variable.
  ReplaceEnvironmentVariables(text, FindPercentNames(text));
  return text;
}

void ReplaceVariable(std::string& aText, std::string_view aToken, std::string aValue,
                     bool aAddDelimiter) {
  std::size_t hit = FindTextAscii(aText, aToken);
  // An empty value keeps the token, which is how an unconfigured folder leaves its token.
  if (hit == std::string::npos || aValue.empty()) return;
  // "/home/u/Music" becomes "/home/u/Music/", so "%FLK_MYMUSIC%Albums" expands to
  // "/home/u/Music/Albums".
  if (aAddDelimiter && aValue.back() != '/') aValue += '/';
  std::string replaced;
  std::size_t done = 0;
  while (hit != std::string::npos) {
    replaced.append(aText, done, hit - done);
    replaced += aValue;
    done = hit + aToken.size();
    // The search continues in the original text after the hit, so a value containing the token is
    // never replaced again and cannot loop.
    hit = FindTextAscii(aText, aToken, done);
  }
  replaced.append(aText, done, std::string::npos);
  aText = std::move(replaced);
}

std::vector<std::string> FindPercentNames(std::string_view aText) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (true) {
    const auto open = aText.find('%', from);
    if (open == std::string_view::npos) break;
    const auto close = aText.find('%', open + 1);
    if (close == std::string_view::npos) break;
    // In "a%%b%" the empty pair at 1..2 is skipped with from set to 2, so the second "%" opens the
    // pair that yields "b".
    if (close == open + 1) {
      from = close;
      continue;
    }
    const std::string_view name = aText.substr(open + 1, close - open - 1);
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& seen) { return SameTextAscii(seen, name); });
    if (!known) names.emplace_back(name);
    // Starting after the closing "%" keeps it from opening the next pair: "%a%b%c%" yields "a" and
    // "c", not "b".
    from = close + 1;
  }
  return names;
}

void ReplaceEnvironmentVariables(std::string& aText, const std::vector<std::string>& aNames) {
  for (const std::string& name : aNames) {
    std::string variable = name;
    if (const auto at = FindTextAscii(variable, kEnvironmentPrefix); at != std::string::npos) {
      variable.erase(at, kEnvironmentPrefix.size());
    }
    // A name that was only the prefix becomes empty and is skipped.
    if (variable.empty() || variable.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      continue;
    }
    if (std::optional<std::string> value = Environment(variable); value && !value->empty()) {
      // The token is rebuilt from the first spelling found, but ReplaceVariable matches any letter
      // case, so every case variant of it is replaced too.
      ReplaceVariable(aText, "%" + name + "%", std::move(*value), true);
    }
  }
}

}  // namespace flk
