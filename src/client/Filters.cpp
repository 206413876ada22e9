#include "client/Filters.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/FileIO.h"

namespace flk::client {

namespace {

// The index of the "]" that closes the class opened at `aOpen`, npos when
// it is not closed (the matcher then takes "[" as itself).
std::size_t ClassEnd(std::string_view aPattern, std::size_t aOpen) {
  std::size_t i = aOpen + 1;
  if (i < aPattern.size() && (aPattern[i] == '!' || aPattern[i] == '^')) ++i;
  if (i < aPattern.size() && aPattern[i] == ']') ++i;  // a "]" first is a member
  while (i < aPattern.size() && aPattern[i] != ']') {
    if (aPattern[i] == '[' && i + 1 < aPattern.size() && aPattern[i + 1] == ':') {
      const std::size_t close = aPattern.find(":]", i + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
    } else {
      i += aPattern[i] == '\\' ? 2 : 1;
    }
  }
  return i < aPattern.size() ? i : std::string_view::npos;
}

// The pieces of `aPattern` between its runs of two or more "*" (outside
// classes and escapes), each with the number of "/" a text it matches must
// hold: with FNM_PATHNAME only a "/" of the pattern matches one.
std::vector<std::pair<std::string, std::size_t>> SplitAtDoubleStars(std::string_view aPattern) {
  std::vector<std::pair<std::string, std::size_t>> pieces(1);
  for (std::size_t i = 0; i < aPattern.size();) {
    auto& [piece, slashes] = pieces.back();
    const char c = aPattern[i];
    std::size_t length = 1;
    if (c == '\\' && i + 1 < aPattern.size()) {
      length = 2;
      slashes += aPattern[i + 1] == '/';
    } else if (c == '[') {
      const std::size_t end = ClassEnd(aPattern, i);
      if (end != std::string_view::npos) length = end - i + 1;
    } else if (c == '*' && i + 1 < aPattern.size() && aPattern[i + 1] == '*') {
      while (i < aPattern.size() && aPattern[i] == '*') ++i;
      pieces.emplace_back();
      continue;
    } else if (c == '/') {
      ++slashes;
    }
    piece.append(aPattern.substr(i, length));
    i += length;
  }
  return pieces;
}

bool FnMatch(const std::string& aPattern, std::string_view aText) {
  const std::string text(aText);
  return ::fnmatch(aPattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

// Matches `aText` against pieces that runs of "**" separate. Each "**"
// takes any text, so after a piece has matched, the next may start at any
// position from the least end a match of it can have.
bool MatchAcrossSlashes(const std::vector<std::pair<std::string, std::size_t>>& aPieces, std::string_view aText) {
  // slashesBefore[i]: the "/" in aText[0, i).
  std::vector<std::size_t> slashesBefore(aText.size() + 1, 0);
  for (std::size_t i = 0; i < aText.size(); ++i) slashesBefore[i + 1] = slashesBefore[i] + (aText[i] == '/');
  const auto fits = [&](const std::pair<std::string, std::size_t>& aPiece, std::size_t aStart, std::size_t aEnd) {
    return slashesBefore[aEnd] - slashesBefore[aStart] == aPiece.second &&
           FnMatch(aPiece.first, aText.substr(aStart, aEnd - aStart));
  };

  // The first piece is a prefix of the text.
  std::optional<std::size_t> from;
  for (std::size_t end = 0; end <= aText.size() && !from; ++end) {
    if (fits(aPieces.front(), 0, end)) from = end;
  }
  for (std::size_t piece = 1; piece + 1 < aPieces.size() && from; ++piece) {
    std::optional<std::size_t> leastEnd;
    for (std::size_t end = *from; end <= aText.size() && !leastEnd; ++end) {
      for (std::size_t start = *from; start <= end && !leastEnd; ++start) {
        if (fits(aPieces[piece], start, end)) leastEnd = end;
      }
    }
    from = leastEnd;
  }
  if (!from) return false;
  // The last piece is a suffix of the text.
  for (std::size_t start = *from; start <= aText.size(); ++start) {
    if (fits(aPieces.back(), start, aText.size())) return true;
  }
  return false;
}

constexpr std::string_view kExcludePrefix = "- ";
constexpr std::string_view kIncludePrefix = "+ ";

}  // namespace

void PathFilter::add(Kind aKind, std::string_view aPattern) {
  Rule rule;
  rule.kind = aKind;
  std::string_view pattern = aPattern;
  if (pattern.starts_with(kExcludePrefix)) {
    rule.kind = Kind::Exclude;
    pattern.remove_prefix(kExcludePrefix.size());
  } else if (pattern.starts_with(kIncludePrefix)) {
    rule.kind = Kind::Include;
    pattern.remove_prefix(kIncludePrefix.size());
  }
  if (pattern.size() > 1 && pattern.back() == '/') {
    rule.folderOnly = true;
    pattern.remove_suffix(1);
  }
  rule.wholePath = pattern.find('/') != std::string_view::npos;
  if (pattern.starts_with('/')) {
    rule.anchored = true;
    pattern.remove_prefix(1);
  }
  if (pattern.empty()) throw EFilterError("The pattern \"" + std::string(aPattern) + "\" names nothing");
  rule.pattern = pattern;
  rule.wildcards = pattern.find_first_of("*?[") != std::string_view::npos;
  if (rule.wildcards) {
    rule.pieces = SplitAtDoubleStars(pattern);
    for (const auto& [piece, slashes] : rule.pieces) {
      const int result = ::fnmatch(piece.c_str(), "", FNM_PATHNAME);
      if (result != 0 && result != FNM_NOMATCH) {
        throw EFilterError("The pattern \"" + std::string(aPattern) + "\" cannot be used");
      }
    }
    if (rule.pieces.size() > 1) {
      rule.wholePath = true;
      rule.startsWithDoubleStar = !rule.anchored && pattern.starts_with("**");
      rule.endsWithTripleStar = pattern.ends_with("***");
    } else {
      rule.pieces.clear();
    }
  }
  rules_.push_back(std::move(rule));
}

void PathFilter::addFromFile(Kind aKind, const std::string& aPath) {
  std::optional<std::string> content;
  try {
    content = ReadWholeFile(aPath);
  } catch (const EStreamError& error) {
    throw EFilterError(error.what());
  }
  if (!content) throw SystemError<EFilterError>(ENOENT, "Cannot open file", aPath);
  std::size_t number = 0;
  for (std::size_t start = 0; start <= content->size();) {
    std::size_t end = content->find_first_of("\r\n", start);
    if (end == std::string::npos) end = content->size();
    const std::string_view line = std::string_view(*content).substr(start, end - start);
    // A "\r\n" ends one line, not two.
    if (end < content->size() && (*content)[end] == '\r' && end + 1 < content->size() && (*content)[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    try {
      add(aKind, line);
    } catch (const EFilterError& error) {
      throw EFilterError(aPath + ", line " + std::to_string(number) + ": " + error.what());
    }
  }
}

bool PathFilter::excludes(std::string_view aPath, bool aIsFolder) const {
  for (const Rule& rule : rules_) {
    if (Matches(rule, aPath, aIsFolder)) return rule.kind == Kind::Exclude;
  }
  return false;
}

bool PathFilter::Matches(const Rule& aRule, std::string_view aPath, bool aIsFolder) {
  if (aRule.folderOnly && !aIsFolder) return false;
  std::string_view subject = aPath;
  if (!aRule.wholePath) subject = subject.substr(subject.rfind('/') + 1);  // npos + 1 == 0
  std::string text;
  if (aRule.startsWithDoubleStar) text = "/";  // so that "**/x" matches "x"
  text.append(subject);
  if (aRule.endsWithTripleStar && aIsFolder) text += '/';  // so that "x/***" matches the folder x

  const auto matches = [&](std::string_view aText) {
    if (!aRule.wildcards) return aText == aRule.pattern;
    if (!aRule.pieces.empty()) return MatchAcrossSlashes(aRule.pieces, aText);
    return FnMatch(aRule.pattern, aText);
  };
  if (matches(text)) return true;
  if (!aRule.wholePath || aRule.anchored || aRule.startsWithDoubleStar) return false;
  // Unanchored: any trailing run of whole components.
  for (std::size_t slash = text.find('/'); slash != std::string::npos; slash = text.find('/', slash + 1)) {
    if (matches(std::string_view(text).substr(slash + 1))) return true;
  }
  return false;
}

}  // namespace flk::client
