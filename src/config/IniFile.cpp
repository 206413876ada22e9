/*
 * Parses INI text into one Line record per line-feed-separated line, marking headers and key lines
 * and tagging each with its section, while keeping the raw text for output. Read and Write both go
 * through FindKey, which scans in file order and takes the first matching key in any section of
 * that name. Write edits a raw line in place or inserts new lines, and Text joins the raw lines
 * back together.
 */
#include "config/IniFile.h"

#include "base/Text.h"

namespace flk {

namespace {

bool IsComment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == ';' || trimmed.front() == '#');
}

}  // namespace

IniFile::IniFile(std::string_view text) {
  // Text reproduces a final line feed only when the input had one; empty input counts as having
  // one.
  endsWithLineFeed_ = text.empty() || text.back() == '\n';
  std::string currentSection;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    Line line;
    line.raw = std::string(text.substr(start, end - start));
    const std::string_view trimmed = TrimBlanks(line.raw);
    // Anything after the first ']' is ignored, so "[Main] x" names section Main.
    if (!trimmed.empty() && trimmed.front() == '[' && trimmed.find(']') != std::string_view::npos) {
      currentSection = std::string(TrimBlanks(trimmed.substr(1, trimmed.find(']') - 1)));
      line.isHeader = true;
    } else if (!IsComment(trimmed) && trimmed.find('=') != std::string_view::npos) {
      // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
      const auto equals = trimmed.find('=');
      line.isKey = true;
      line.key = std::string(TrimBlanks(trimmed.substr(0, equals)));
      line.value = std::string(TrimBlanks(trimmed.substr(equals + 1)));
    }
    line.section = currentSection;
    lines_.push_back(std::move(line));
    // For "a\n", end is 1 and start becomes 2, so no empty last line is added.
    start = end + 1;
  }
}

const IniFile::Line* IniFile::FindKey(std::string_view section, std::string_view key) const {
  for (const Line& line : lines_) {
    if (line.isKey && SameTextAscii(line.section, section) && SameTextAscii(line.key, key)) {
      return &line;
    }
  }
  return nullptr;
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
  if (const Line* line = FindKey(section, key)) return line->value;
  return std::nullopt;
}

void IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  if (const Line* found = FindKey(section, key)) {
    // FindKey returns a const pointer into lines_, and its offset gives back the mutable element.
    Line& line = lines_[static_cast<std::size_t>(found - lines_.data())];
    const bool hadCarriageReturn = !line.raw.empty() && line.raw.back() == '\r';
    // A trailing "\r" is kept so CRLF lines stay CRLF; blanks around the old '=' are dropped.
    line.raw = line.key + "=" + std::string(value) + (hadCarriageReturn ? "\r" : "");
    line.value = std::string(TrimBlanks(value));
    return;
  }

  Line added;
  added.raw = std::string(key) + "=" + std::string(value);
  added.section = std::string(section);
  added.isKey = true;
  added.key = std::string(key);
  added.value = std::string(TrimBlanks(value));

  // After the last non-blank line of the first section of that name.
  std::optional<std::size_t> insertAt;
  // For "[A]\nx=1\n\n[B]", a new key for A goes at index 2, ahead of the blank line.
  bool inSection = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].isHeader) {
      if (inSection) break;
      inSection = SameTextAscii(lines_[i].section, section);
      if (inSection) insertAt = i + 1;
    } else if (inSection && !TrimBlanks(lines_[i].raw).empty()) {
      insertAt = i + 1;
    }
  }
  if (insertAt) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insertAt), std::move(added));
    return;
  }

  // A blank line separates the new section from non-blank preceding text.
  if (!lines_.empty() && !TrimBlanks(lines_.back().raw).empty()) lines_.push_back(Line{});
  Line header;
  header.raw = "[" + std::string(section) + "]";
  header.section = std::string(section);
  header.isHeader = true;
  lines_.push_back(std::move(header));
  lines_.push_back(std::move(added));
  endsWithLineFeed_ = true;
}

std::string IniFile::Text() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    text += lines_[i].raw;
    // A line feed goes between lines, and after the last one only when endsWithLineFeed_ is set.
    if (i + 1 < lines_.size() || endsWithLineFeed_) text += '\n';
  }
  return text;
}

}  // namespace flk
