// The renderer of man pages: manual text in the help pages' layout in,
// man(7) roff out.

#include "manual/ManPage.h"

#include <gtest/gtest.h>

#include <string>

namespace flk::manual {
namespace {

// Shared title for the body tests. Body cuts off whatever the title renders, so these values never
// appear in an expected string.
const PageTitle kTitle{"TOOL", "1", "2026-12-14", "Tool 1.0", "Tool Manual"};

// The page of `aText` without its two title lines.
std::string Body(std::string_view aText) {
  ManPageWriter page(kTitle);
  // Right after construction the writer's text holds only the title part. AddSections appends to
  // it, so dropping a prefix of this length leaves just the body.
  const std::string title = page.text();
  // ParseManual and AddSections can both throw EManualLayout, and either exception reaches the
  // calling test.
  page.AddSections(ParseManual(aText));
  return page.text().substr(title.size());
}

// One rendering case: a label printed on failure, manual text in the help layout, and the exact
// roff expected for its body.
struct LayoutCase {
  const char* what;
  std::string text;
  std::string roff;
};

TEST(ManPage, RendersEachPartOfTheLayout) {
  // The .TP width is the description's column minus the body's 4-space indent. In "0    fine" the
  // description starts at column 9, so the width is 5. A term on its own line with its description
  // at column 17 gives 13. "--password-file F" is 17 characters, and one space before a
  // continuation at column 22 gives 18. A list that opens its section is wrapped in .PD 0/.PD. A
  // list after a paragraph gets no wrap.
  const LayoutCase cases[] = {
      {"the NAME section becomes one line",
       "NAME\n    tool - does\n    things\n",
       ".SH \"NAME\"\ntool \\- does things\n"},
      {"paragraph lines are filled; a blank line starts a new paragraph",
       "DESCRIPTION\n    One line\n    and the next.\n\n    Second.\n",
       ".SH \"DESCRIPTION\"\nOne line\nand the next.\n.PP\nSecond.\n"},
      {"a term, two spaces, its description, continued at its column",
       "EXIT STATUS\n    0    fine\n    130  stopped by a\n         signal\n",
       ".SH \"EXIT STATUS\"\n.PD 0\n.TP 5\n\\fB0\\fR\nfine\n.TP 5\n\\fB130\\fR\nstopped by a\nsignal\n.PD\n"},
      {"a term alone, its description on the deeper lines",
       "COMMANDS\n    get [-r] REMOTE... [LOCAL]\n                 copy files\n                 from it\n",
       ".SH \"COMMANDS\"\n.PD 0\n.TP 13\n\\fBget [\\-r] REMOTE... [LOCAL]\\fR\ncopy files\nfrom it\n.PD\n"},
      {"a term over lines ending in a comma",
       "OPTIONS\n    --exclude PATTERN,\n    --include-from FILE\n                filters\n",
       ".SH \"OPTIONS\"\n.PD 0\n.TP 12\n\\fB\\-\\-exclude PATTERN, \\-\\-include\\-from FILE\\fR\nfilters\n.PD\n"},
      {"one space before the column that the continuation shows",
       "OPTIONS\n    --password-file F read it\n                      from F\n",
       ".SH \"OPTIONS\"\n.PD 0\n.TP 18\n\\fB\\-\\-password\\-file F\\fR\nread it\nfrom F\n.PD\n"},
      {"one space before the column of the entry above",
       "OPTIONS\n    --delete    remove\n    --whole-fil copy whole\n",
       ".SH \"OPTIONS\"\n.PD 0\n.TP 12\n\\fB\\-\\-delete\\fR\nremove\n.TP 12\n\\fB\\-\\-whole\\-fil\\fR\ncopy whole\n.PD\n"},
      {"a list after a paragraph is set off from it, a paragraph after a list too",
       "OPTIONS\n    Before.\n\n    -a    all\n\n    After.\n",
       ".SH \"OPTIONS\"\nBefore.\n.TP 6\n\\fB\\-a\\fR\nall\n.PP\nAfter.\n"},
      {"a literal block keeps its lines and their relative indent",
       "FILTERS\n    Examples:\n\n        flk get -r \\\n            /srv .\n",
       ".SH \"FILTERS\"\nExamples:\n.PP\n.RS 4\n.nf\nflk get \\-r \\e\n    /srv .\n.fi\n.RE\n"},
      {"a literal block first in its section needs no paragraph break",
       "KEY\n        [nas]\n        host = a\n",
       ".SH \"KEY\"\n.RS 4\n.nf\n[nas]\nhost = a\n.fi\n.RE\n"},
      {"SYNOPSIS lines are kept as written",
       "SYNOPSIS\n    tool [-a]\n         [-b]\n    tool help\n",
       ".SH \"SYNOPSIS\"\n.nf\ntool [\\-a]\n     [\\-b]\ntool help\n.fi\n"},
      {"EXAMPLES lines are kept as written, literal blocks indented",
       "EXAMPLES\n    tool -n x\n    tool y\n\n    Then:\n\n        tool z\n",
       ".SH \"EXAMPLES\"\n.nf\ntool \\-n x\ntool y\n.fi\n.PP\n.nf\nThen:\n.fi\n.PP\n.RS 4\n.nf\ntool z\n.fi\n.RE\n"},
      {"backslashes, dashes and lines that would be requests are escaped",
       "NAMES\n    .flk-partial files\n    'a' and a\\b - c\n",
       ".SH \"NAMES\"\n\\&.flk\\-partial files\n\\&'a' and a\\eb \\- c\n"},
      {"a line that starts with a dot in a literal block is guarded too",
       "X\n        .hidden\n        'q'\n",
       ".SH \"X\"\n.RS 4\n.nf\n\\&.hidden\n\\&'q'\n.fi\n.RE\n"},
      {"headings with quotes are quoted arguments",
       "THE \"KEY\"\n    k\n",
       ".SH \"THE \\(dqKEY\\(dq\"\nk\n"},
  };
  // Each case gets a fresh writer through Body, so no state carries from one case to the next. The
  // label names the case that failed.
  for (const LayoutCase& c : cases) EXPECT_EQ(Body(c.text), c.roff) << c.what;
}

TEST(ManPage, WritesTheTitleLineFirst) {
  // The title fields are written as quoted arguments, with dashes and double quotes escaped the
  // same way as body text.
  const ManPageWriter page(PageTitle{"FLK", "1", "2026-12-14", "Ferrolink \"1\"", "Ferrolink Manual"});
  const std::string& text = page.text();
  // The page opens with a roff comment line. Only its marker is checked, not its content.
  ASSERT_TRUE(text.starts_with(".\\\" ")) << text;
  EXPECT_NE(text.find("\n.TH \"FLK\" \"1\" \"2026\\-12\\-14\" \"Ferrolink \\(dq1\\(dq\" \"Ferrolink Manual\"\n"),
            std::string::npos)
      << text;
}

TEST(ManPage, RendersSubsectionsWithLabelledParts) {
  ManPageWriter page(kTitle);
  const std::string title = page.text();
  // AddHeading writes a bare .SH with no body. The subsections that follow are set under it.
  page.AddHeading("COMMAND DETAILS");
  // In a subsection, each part's heading becomes a bold label in sentence case ("EXIT STATUS"
  // becomes "Exit status"). Its body sits inside .RS 4/.RE, and parts after the first are
  // separated by .PP.
  page.AddSubsection("tool get", ParseManual("SYNOPSIS\n    tool get X\n\nEXIT STATUS\n    -r    deep\n"));
  page.AddSubsection("tool put", ParseManual("DESCRIPTION\n    Puts.\n"));
  EXPECT_EQ(page.text().substr(title.size()),
            ".SH \"COMMAND DETAILS\"\n"
            ".SS \"tool get\"\n\\fBSynopsis\\fR\n.RS 4\n.nf\ntool get X\n.fi\n.RE\n"
            ".PP\n\\fBExit status\\fR\n.RS 4\n.PD 0\n.TP 6\n\\fB\\-r\\fR\ndeep\n.PD\n.RE\n"
            ".SS \"tool put\"\n\\fBDescription\\fR\n.RS 4\nPuts.\n.RE\n");
}

// Each malformed text must give a message naming the offending line and the reason. The message is
// matched as a substring, so it may carry more text.
TEST(ManPage, RefusesTextOutsideTheLayout) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"    text first\n", "line 1: text before the first heading"},
      {"NAME\n  two spaces\n", "line 2: indented less than the body's 4 spaces"},
      {"NAME\n\tx\n", "line 2: a tab"},
      {"NAME\n    x\n\nSee this\n", "line 4: text at column 0 that is not a heading"},
  };
  for (const auto& c : cases) {
    try {
      ParseManual(c.text);
      // Reached only when ParseManual accepted text it should have refused.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const EManualLayout& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  ManPageWriter page(kTitle);
  // Parsing alone accepts a list inside NAME. The refusal comes from the writer when it renders
  // the section.
  EXPECT_THROW(page.AddSections(ParseManual("NAME\n    tool - x\n\n    -a    b\n")), EManualLayout);
}

TEST(ManPage, ListsTheTermsOfOneSection) {
  const std::vector<Section> sections =
      ParseManual("OPTIONS\n    -a    all\n\nCOMMANDS\n    ls [-l]   list\n    marker init PATH\n"
                  "              place\n    marker check  check\n");
  // Terms come back in order and whole, including multi-word terms and one whose description sits
  // on the next line. An absent section yields an empty list.
  EXPECT_EQ(ListTerms(sections, "COMMANDS"),
            (std::vector<std::string>{"ls [-l]", "marker init PATH", "marker check"}));
  EXPECT_TRUE(ListTerms(sections, "FILES").empty());
}

}  // namespace
}  // namespace flk::manual
