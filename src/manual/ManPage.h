#pragma once
// Man pages in man(7) roff, rendered from manual text written in the plain
// layout of a program's help pages, so that one text serves both.
//
// The layout (spaces only, no tabs):
//   - A heading is a line at column 0 without lower-case letters ("NAME",
//     "EXIT STATUS"); every other non-blank line belongs to the section it
//     opens and is indented at least 4 spaces (the body indent).
//   - Blank lines split the body into groups. A group of lines at the body
//     indent is a paragraph, filled when rendered.
//   - A list entry is a term at the body indent and its description: on the
//     same line after two or more spaces, or on the following, deeper
//     indented lines (the term alone on its line, or over several lines at
//     the body indent of which all but the last end in ","). Deeper lines
//     right after an entry continue its description. Where the description
//     column is known (from the lines that continue it, or from the entry
//     before in the same group), one space before that column is enough.
//   - A group that starts deeper than the body indent is a literal block,
//     kept as written (relative indentation included).
//   - In SYNOPSIS and EXAMPLES, every group is kept line by line as written.
//
// The renderer knows nothing of any particular program: it renders any text
// in this layout.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"

namespace flk::manual {

// Text that does not follow the layout; the message names the line.
FLK_DECLARE_EXCEPTION(EManualLayout, Exception);

enum class BlockKind {
  kParagraph,  // filled text
  kLines,      // lines kept as written at the body indent (SYNOPSIS, EXAMPLES)
  kLiteral,    // lines kept as written, indented further than the body
  kList,       // list entries
};

struct ListEntry {
  std::string term;                      // one line, even when written over several
  std::vector<std::string> description;  // its lines, without their indent
  std::size_t column = 0;                // the description column, counted from the body indent
};

struct Block {
  BlockKind kind = BlockKind::kParagraph;
  // kParagraph: the lines without their indent; kLines and kLiteral: the
  // lines less the indent of the block's least indented line.
  std::vector<std::string> lines;
  std::vector<ListEntry> entries;  // kList only
};

struct Section {
  std::string heading;
  std::vector<Block> blocks;
};

// The sections of `aText`, in order. Throws EManualLayout for text before
// the first heading, a tab, a body line indented less than 4 spaces, or a
// line at column 0 with lower-case letters.
std::vector<Section> ParseManual(std::string_view aText);

// The terms of the list entries of the section headed `aHeading`, in order;
// empty when there is no such section.
std::vector<std::string> ListTerms(const std::vector<Section>& aSections, std::string_view aHeading);

// What the page's title line (.TH) says.
struct PageTitle {
  std::string name;     // "FLK"
  std::string section;  // "1"
  std::string date;     // "2026-12-14"
  std::string source;   // the product and its version
  std::string manual;   // the manual's title
};

// Writes one man page: the title line on construction, then sections,
// headings and subsections in the order they are added.
//
// Sections render as .SH, paragraphs as .PP (filled), list entries as .TP
// with the term in bold and the text's own description column as the
// indent, literal blocks as .nf/.fi within .RS/.RE, SYNOPSIS and EXAMPLES
// lines as .nf/.fi. The NAME section becomes its one line ("flk \- does
// this"). Text is escaped: "\" as \e, every "-" as \- (an ASCII minus, so
// options copy and paste), and a line that would start with "." or "'" is
// guarded with \&.
class ManPageWriter {
 public:
  explicit ManPageWriter(const PageTitle& aTitle);

  // Each section as .SH HEADING and its body. Throws EManualLayout when a
  // NAME section holds anything but text.
  void AddSections(const std::vector<Section>& aSections);
  // A section heading (.SH) whose body follows as subsections.
  void AddHeading(std::string_view aHeading);
  // .SS TITLE, then each of `aSections` as a bold label in sentence case
  // ("Exit status") with its body indented beneath.
  void AddSubsection(std::string_view aTitle, const std::vector<Section>& aSections);

  // The page so far.
  const std::string& text() const noexcept { return text_; }

 private:
  void AddNameSection(const Section& aSection);
  void AddBlocks(const std::vector<Block>& aBlocks);
  void AddListEntry(const ListEntry& aEntry);
  // Lines kept as written, within .nf/.fi.
  void AddUnfilled(const std::vector<std::string>& aLines);
  // Starts a new paragraph unless the block follows a heading or a label.
  void BreakParagraph();
  // A request or macro line, as given.
  void Request(std::string_view aLine);
  // A line of text, escaped and guarded.
  void TextLine(std::string_view aText);

  std::string text_;
  // False right after a heading or label: the next block needs no .PP.
  bool inParagraphs_ = false;
};

// `aText` escaped for roff text: "\" as \e and "-" as \-.
std::string EscapeText(std::string_view aText);

}  // namespace flk::manual
