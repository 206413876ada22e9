#include "manual/ManPage.h"

#include <algorithm>
#include <optional>

namespace flk::manual {

namespace {

constexpr std::size_t kBodyIndent = 4;
// How much further than the body a literal block is indented on the page.
constexpr std::string_view kLiteralIndent = "4";

// One non-blank body line.
struct Line {
  std::size_t number;     // 1-based, for messages
  std::size_t indent;     // spaces before the text
  std::string_view text;  // without the indent and trailing blanks
};

[[noreturn]] void ThrowLayout(std::size_t aLine, std::string_view aWhy) {
  throw EManualLayout("Manual text, line " + std::to_string(aLine) + ": " + std::string(aWhy));
}

bool IsHeading(std::string_view aText) {
  return std::none_of(aText.begin(), aText.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Sections whose lines are kept as written.
bool KeepsLines(std::string_view aHeading) { return aHeading == "SYNOPSIS" || aHeading == "EXAMPLES"; }

// `aLines` with the least indent among them removed from each.
std::vector<std::string> KeptLines(const std::vector<Line>& aLines) {
  std::size_t base = aLines.front().indent;
  for (const Line& line : aLines) base = std::min(base, line.indent);
  std::vector<std::string> kept;
  for (const Line& line : aLines) kept.push_back(std::string(line.indent - base, ' ') + std::string(line.text));
  return kept;
}

// Appends the lines from `aIndex` on that lie deeper than the body indent
// (an entry's continuation) to `aEntry`, moving `aIndex` past them.
void ReadContinuation(const std::vector<Line>& aGroup, std::size_t& aIndex, ListEntry& aEntry) {
  while (aIndex < aGroup.size() && aGroup[aIndex].indent > kBodyIndent) {
    aEntry.description.emplace_back(aGroup[aIndex++].text);
  }
}

// The entry split at `aColumn` when `aText` has a space just before that
// column and text at it; nullopt otherwise.
std::optional<ListEntry> SplitAtColumn(std::string_view aText, std::size_t aColumn) {
  if (aColumn < 2 || aText.size() <= aColumn || aText[aColumn - 1] != ' ' || aText[aColumn] == ' ') {
    return std::nullopt;
  }
  const std::size_t termEnd = aText.find_last_not_of(' ', aColumn - 1);
  if (termEnd == std::string_view::npos) return std::nullopt;
  return ListEntry{std::string(aText.substr(0, termEnd + 1)), {std::string(aText.substr(aColumn))}, aColumn};
}

// The list entry that starts at line `aIndex` of `aGroup` (a line at the
// body indent), moving `aIndex` past it; nullopt, and `aIndex` unchanged,
// when the line is not a term. `aKnownColumn` is the description column of
// the entry before in the group, 0 when there is none.
std::optional<ListEntry> ReadListEntry(const std::vector<Line>& aGroup, std::size_t& aIndex,
                                       std::size_t aKnownColumn) {
  const std::string_view first = aGroup[aIndex].text;
  // A term, two or more spaces, the description.
  if (const std::size_t gap = first.find("  "); gap != std::string_view::npos) {
    if (std::optional<ListEntry> entry = SplitAtColumn(first, first.find_first_not_of(' ', gap))) {
      ++aIndex;
      ReadContinuation(aGroup, aIndex, *entry);
      return entry;
    }
  }
  // A term over lines ending in ",", then deeper lines with the description.
  std::size_t last = aIndex;
  while (aGroup[last].text.back() == ',' && last + 1 < aGroup.size() &&
         aGroup[last + 1].indent == kBodyIndent) {
    ++last;
  }
  if (last + 1 < aGroup.size() && aGroup[last + 1].indent > kBodyIndent) {
    const std::size_t column = aGroup[last + 1].indent - kBodyIndent;
    std::optional<ListEntry> entry = last == aIndex ? SplitAtColumn(first, column) : std::nullopt;
    if (!entry) {
      entry = ListEntry{std::string(first), {}, column};
      for (std::size_t i = aIndex + 1; i <= last; ++i) entry->term.append(" ").append(aGroup[i].text);
    }
    aIndex = last + 1;
    ReadContinuation(aGroup, aIndex, *entry);
    return entry;
  }
  // A term and its description on one line, at the column of the list.
  if (aKnownColumn != 0) {
    if (std::optional<ListEntry> entry = SplitAtColumn(first, aKnownColumn)) {
      ++aIndex;
      return entry;
    }
  }
  return std::nullopt;
}

// The block that `aLine` goes into: the last one of `aSection` when it is
// of `aKind` and belongs to the current group (from `aGroupStart` on), else
// a new one.
Block& BlockFor(Section& aSection, std::size_t aGroupStart, BlockKind aKind) {
  if (aSection.blocks.size() <= aGroupStart || aSection.blocks.back().kind != aKind) {
    aSection.blocks.push_back(Block{aKind, {}, {}});
  }
  return aSection.blocks.back();
}

// Adds the blocks of one group (lines between blank lines) to `aSection`.
void AddGroup(Section& aSection, const std::vector<Line>& aGroup) {
  if (aGroup.front().indent > kBodyIndent || KeepsLines(aSection.heading)) {
    const BlockKind kind = aGroup.front().indent > kBodyIndent ? BlockKind::kLiteral : BlockKind::kLines;
    aSection.blocks.push_back(Block{kind, KeptLines(aGroup), {}});
    return;
  }
  const std::size_t groupStart = aSection.blocks.size();
  std::size_t index = 0;
  std::size_t column = 0;
  while (index < aGroup.size()) {
    // Here every line is at the body indent: deeper lines after one make it
    // a term and are read with its entry.
    if (std::optional<ListEntry> entry = ReadListEntry(aGroup, index, column)) {
      column = entry->column;
      BlockFor(aSection, groupStart, BlockKind::kList).entries.push_back(std::move(*entry));
      continue;
    }
    column = 0;
    BlockFor(aSection, groupStart, BlockKind::kParagraph).lines.emplace_back(aGroup[index].text);
    ++index;
  }
}

std::string SentenceCase(std::string_view aHeading) {
  std::string text(aHeading);
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
  return text;
}

// `aText` as a quoted macro argument.
std::string Quoted(std::string_view aText) {
  std::string quoted = "\"";
  for (const char c : EscapeText(aText)) {
    if (c == '"') {
      quoted += "\\(dq";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string EscapeText(std::string_view aText) {
  std::string escaped;
  escaped.reserve(aText.size() + aText.size() / 8);
  for (const char c : aText) {
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::vector<Section> ParseManual(std::string_view aText) {
  std::vector<Section> sections;
  std::vector<Line> group;
  const auto endGroup = [&] {
    if (!group.empty()) AddGroup(sections.back(), group);
    group.clear();
  };
  std::size_t number = 0;
  while (!aText.empty()) {
    const std::size_t end = std::min(aText.find('\n'), aText.size());
    std::string_view text = aText.substr(0, end);
    aText.remove_prefix(std::min(end + 1, aText.size()));
    ++number;
    if (text.find('\t') != std::string_view::npos) ThrowLayout(number, "a tab; indent with spaces");
    const std::size_t last = text.find_last_not_of(' ');
    if (last == std::string_view::npos) {
      endGroup();
      continue;
    }
    text = text.substr(0, last + 1);
    const std::size_t indent = text.find_first_not_of(' ');
    if (indent == 0) {
      if (!IsHeading(text)) ThrowLayout(number, "text at column 0 that is not a heading");
      endGroup();
      sections.push_back(Section{std::string(text), {}});
      continue;
    }
    if (sections.empty()) ThrowLayout(number, "text before the first heading");
    if (indent < kBodyIndent) ThrowLayout(number, "indented less than the body's 4 spaces");
    group.push_back(Line{number, indent, text.substr(indent)});
  }
  endGroup();
  return sections;
}

std::vector<std::string> ListTerms(const std::vector<Section>& aSections, std::string_view aHeading) {
  std::vector<std::string> terms;
  for (const Section& section : aSections) {
    if (section.heading != aHeading) continue;
    for (const Block& block : section.blocks) {
      for (const ListEntry& entry : block.entries) terms.push_back(entry.term);
    }
  }
  return terms;
}

ManPageWriter::ManPageWriter(const PageTitle& aTitle) {
  Request(".\\\" Generated from the program's own help text; edit that text, not this page.");
  Request(".TH " + Quoted(aTitle.name) + " " + Quoted(aTitle.section) + " " + Quoted(aTitle.date) + " " +
          Quoted(aTitle.source) + " " + Quoted(aTitle.manual));
  // Words are not hyphenated (options and paths would break) and lines are
  // not stretched to the right margin.
  Request(".nh");
  Request(".ad l");
}

void ManPageWriter::AddSections(const std::vector<Section>& aSections) {
  for (const Section& section : aSections) {
    if (section.heading == "NAME") {
      AddNameSection(section);
      continue;
    }
    AddHeading(section.heading);
    AddBlocks(section.blocks);
  }
}

void ManPageWriter::AddHeading(std::string_view aHeading) {
  Request(".SH " + Quoted(aHeading));
  inParagraphs_ = false;
}

void ManPageWriter::AddSubsection(std::string_view aTitle, const std::vector<Section>& aSections) {
  Request(".SS " + Quoted(aTitle));
  inParagraphs_ = false;
  for (const Section& section : aSections) {
    BreakParagraph();
    TextLine("\\fB" + EscapeText(SentenceCase(section.heading)) + "\\fR");
    Request(".RS 4");
    inParagraphs_ = false;
    AddBlocks(section.blocks);
    Request(".RE");
    inParagraphs_ = true;
  }
}

void ManPageWriter::AddNameSection(const Section& aSection) {
  std::string line;
  for (const Block& block : aSection.blocks) {
    if (block.kind != BlockKind::kParagraph) throw EManualLayout("Manual text: NAME holds more than one line of text");
    for (const std::string& text : block.lines) line.append(line.empty() ? "" : " ").append(text);
  }
  AddHeading(aSection.heading);
  TextLine(EscapeText(line));
  inParagraphs_ = true;
}

void ManPageWriter::AddBlocks(const std::vector<Block>& aBlocks) {
  for (const Block& block : aBlocks) {
    switch (block.kind) {
      case BlockKind::kParagraph:
        BreakParagraph();
        for (const std::string& line : block.lines) TextLine(EscapeText(line));
        break;
      case BlockKind::kLines:
        BreakParagraph();
        AddUnfilled(block.lines);
        break;
      case BlockKind::kLiteral:
        BreakParagraph();
        Request(".RS " + std::string(kLiteralIndent));
        AddUnfilled(block.lines);
        Request(".RE");
        break;
      case BlockKind::kList: {
        // As compact as the text: no space between the entries of a list,
        // nor between a heading or label and the list right beneath it.
        const std::size_t compactFrom = inParagraphs_ ? 1 : 0;
        for (std::size_t i = 0; i < block.entries.size(); ++i) {
          if (i == compactFrom) Request(".PD 0");
          AddListEntry(block.entries[i]);
        }
        if (block.entries.size() > compactFrom) Request(".PD");
        break;
      }
    }
    inParagraphs_ = true;
  }
}

void ManPageWriter::AddListEntry(const ListEntry& aEntry) {
  Request(".TP " + std::to_string(aEntry.column));
  TextLine("\\fB" + EscapeText(aEntry.term) + "\\fR");
  for (const std::string& line : aEntry.description) TextLine(EscapeText(line));
}

void ManPageWriter::AddUnfilled(const std::vector<std::string>& aLines) {
  Request(".nf");
  for (const std::string& line : aLines) TextLine(EscapeText(line));
  Request(".fi");
}

void ManPageWriter::BreakParagraph() {
  if (inParagraphs_) Request(".PP");
}

void ManPageWriter::Request(std::string_view aLine) { text_.append(aLine).append("\n"); }

void ManPageWriter::TextLine(std::string_view aText) {
  if (!aText.empty() && (aText.front() == '.' || aText.front() == '\'')) text_.append("\\&");
  text_.append(aText).append("\n");
}

}  // namespace flk::manual
