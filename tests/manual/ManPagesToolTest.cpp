// flk_manpages on the real help texts: the pages it writes hold every
// command and option of flk and all of flkd's manual, and flkd's SYNOPSIS
// is what its -h prints.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/HelpText.h"
#include "config/ProductVersion.h"
#include "config/ServiceSettings.h"
#include "host/CommandLine.h"
#include "host/DaemonManual.h"
#include "manual/ManPage.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace flk {
namespace {

using manual::EscapeText;

// The installed paths handed to the tool. The flkd page is checked for files built from them, such
// as the settings file under kSettingsDir and a link beside the daemon.
constexpr const char* kDaemonPath = "/usr/lib/ferrolink/flkd";
constexpr const char* kSettingsDir = "/etc/ferrolink";

// Each test gets its own temporary out_ folder, which WritePages fills with flk.1 and flkd.8.
class ManPagesTool : public ::testing::Test {
 protected:
  test::ProcessResult Run(const std::vector<std::string>& aArgs) {
    // FLK_MANPAGES_BINARY is the tool's path as the build defines it.
    return test::RunProcess(FLK_MANPAGES_BINARY, aArgs);
  }
  // Runs the tool as the build does; fails the test unless it succeeds.
  void WritePages() {
    // The date, daemon path and settings folder are required options. The output folder is the one
    // positional argument, as the refusal cases below show.
    const test::ProcessResult result = Run({"--date", "2026-12-14", "--daemon-path", kDaemonPath, "--settings-dir",
                                            kSettingsDir, out_.path().string()});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // A successful run prints nothing at all.
    EXPECT_EQ(result.output, "");
  }
  std::string Page(const std::string& aName) const { return test::ReadFile(out_.file(aName)); }

  test::TempDir out_;
};

// The position of `aText` in `aPage`; fails the test when it is missing.
std::size_t Find(const std::string& aPage, const std::string& aText, std::size_t aFrom = 0) {
  // Searching from aFrom lets a chain of calls check the order in which texts appear.
  const std::size_t at = aPage.find(aText, aFrom);
  EXPECT_NE(at, std::string::npos) << "missing: " << aText;
  // On a miss this returns aFrom rather than npos. The failure is recorded, but later chained
  // searches still start from the last place found.
  return at == std::string::npos ? aFrom : at;
}

std::vector<std::string> CommandsOfTheOverview() {
  std::vector<std::string> names;
  // Command names are the first word of each COMMANDS term.
  for (const std::string& term : manual::ListTerms(manual::ParseManual(client::OverviewHelp()), "COMMANDS")) {
    const std::string name = term.substr(0, term.find(' '));
    // One command may have several entries in a row (such as "marker init" and "marker check"), so
    // only adjacent repeats are dropped. A name that came back later would be listed twice.
    if (names.empty() || names.back() != name) names.push_back(name);
  }
  return names;
}

TEST_F(ManPagesTool, FlkPageHoldsEveryCommandAndOptionOfTheHelp) {
  WritePages();
  const std::string page = Page("flk.1");
  // The version field is built from ProductVersion, so the test follows whatever version the build
  // has.
  Find(page, ".TH \"FLK\" \"1\" \"2026\\-12\\-14\" \"Ferrolink " + ProductVersion() + "\" ");
  Find(page, ".SH \"NAME\"\nflk \\- browse, copy, verify and mirror files on a Ferrolink server\n");
  // This searches again from just past the first NAME heading. A second NAME would mean a
  // command's own help kept its NAME section in the page.
  EXPECT_EQ(page.find(".SH \"NAME\"", page.find(".SH \"NAME\"") + 1), std::string::npos)
      << "a command page kept its NAME";

  // Every command of the COMMANDS list, in its order, after the overview.
  const std::vector<std::string> commands = CommandsOfTheOverview();
  // A floor on the count, so a parse that finds few or no commands fails here rather than passing
  // the loops vacuously.
  ASSERT_GE(commands.size(), 10u);
  std::size_t at = Find(page, ".SH \"COMMAND DETAILS\"\n");
  // Each subsection is searched from the previous hit, so the page must hold the commands in the
  // overview's order, with SEE ALSO after the last one.
  for (const std::string& name : commands) at = Find(page, ".SS \"flk " + name + "\"\n", at);
  Find(page, ".SH \"SEE ALSO\"\nflkd(8)\n", at);

  // Every option of the overview and of the command pages: each OPTIONS
  // entry as a bold term, each "--name" anywhere as a copyable minus.
  std::vector<std::string_view> texts = {client::OverviewHelp()};
  // Every command taken from the overview is assumed to have its own help text.
  for (const std::string& name : commands) texts.push_back(*client::CommandHelp(name));
  // A long option here is two dashes, a lowercase letter, then lowercase letters, digits and
  // dashes.
  const std::regex longOption("--[a-z][a-z0-9-]*");
  std::set<std::string> options;
  for (const std::string_view text : texts) {
    for (const std::string& term : manual::ListTerms(manual::ParseManual(text), "OPTIONS")) {
      // Each OPTIONS term must appear, escaped, as a whole bold line.
      Find(page, "\\fB" + EscapeText(term) + "\\fR\n");
    }
    const std::string copy(text);
    // std::sregex_iterator walks a std::string, so the view is copied first.
    for (std::sregex_iterator it(copy.begin(), copy.end(), longOption), end; it != end; ++it) options.insert(it->str());
  }
  // A floor so that a change in the regex or the texts cannot empty the check below.
  EXPECT_GE(options.size(), 30u);
  // Every long option from any help text must appear in its escaped form, wherever it sits in the
  // page.
  for (const std::string& option : options) Find(page, EscapeText(option));
}

TEST_F(ManPagesTool, FlkdPageCallsTheInstalledProgramAndNamesEverySetting) {
  WritePages();
  const std::string page = Page("flkd.8");
  Find(page, ".TH \"FLKD\" \"8\" \"2026\\-12\\-14\" \"Ferrolink " + ProductVersion() + "\" ");
  Find(page, ".SH \"NAME\"\nflkd \\- serve this machine's files to Ferrolink backup and synchronisation clients\n");
  std::size_t at = 0;
  // The headings must come in this order, each searched from the position of the one before.
  for (const char* heading : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "SETTINGS", "SIGNALS", "EXIT STATUS",
                              "EXAMPLES", "SEE ALSO"}) {
    at = Find(page, ".SH \"" + std::string(heading) + "\"\n", at);
  }
  for (const char* option : {"\\fB\\-help, \\-h\\fR", "\\fB\\-password <NewPassword>\\fR",
                             "\\fB\\-port <NewListenPort>\\fR"}) {
    Find(page, option);
  }
  // The file beside the daemon path must be described as a link to the one in the settings folder,
  // joining the two paths given to the tool.
  Find(page, "\\fB/usr/lib/ferrolink/flkd.cfg\\fR\na link to /etc/ferrolink/flkd.cfg");
  for (const char* journal : {"flkd.cfg", "flkd.safefiles", "flkd.partials"}) {
    Find(page, "\\fB/etc/ferrolink/" + std::string(journal) + "\\fR\n");
  }
  Find(page, "/usr/lib/ferrolink/flkd \\-password ");
  Find(page, "flkd.cfg\nsystemctl enable \\-\\-now flkd\n");

  const std::vector<std::string> terms =
      manual::ListTerms(manual::ParseManual(DaemonManual(kDaemonPath, kSettingsDir)), "SETTINGS");
  std::string settings;
  // Joining with ", " and searching for the key plus a comma keeps a key from matching only the
  // start of a longer term, such as MarkerFile against MarkerFileHash.
  for (const std::string& term : terms) settings += term + ", ";
  for (const char* key : {"FLKD_Port", "SecureKey", "LocalHash", "FLKM_Hostname", "FLKM_Port", "FLKM_SecureKey",
                          "FLKM_ProbePassword", "ServeRoots", "ReadOnly", "LogLevel", "PartialFileDays",
                          "MaxConnections", "MaxChannelConnections", "MaxBufferedMiB", "MarkerFile",
                          "MarkerFileHash"}) {
    EXPECT_NE(settings.find(std::string(key) + ","), std::string::npos) << key << " is not described";
  }
}

TEST_F(ManPagesTool, FlkdSynopsisIsWhatHelpPrints) {
  WritePages();
  std::string synopsis;
  // Every usage line of -h becomes one line of the .nf block, prefixed with the program name and
  // escaped.
  for (const std::string_view line : kDaemonUsageLines) synopsis += "flkd " + EscapeText(line) + "\n";
  Find(Page("flkd.8"), ".SH \"SYNOPSIS\"\n.nf\n" + synopsis + ".fi\n");

  test::TempDir settings;
  // ProcessCommandLine needs a settings store, so an empty one in a temporary folder is used.
  SettingsStore store(settings.path().string() + "/");
  std::ostringstream usage;
  ASSERT_TRUE(ProcessCommandLine({"-h"}, store, usage));
  std::string expected = "Usage:\n";
  for (const std::string_view line : kDaemonUsageLines) expected += "  " + std::string(line) + "\n";
  // What -h prints: "Usage:", then each usage line indented by two spaces, then a blank line.
  EXPECT_EQ(usage.str(), expected + "\n");
}

// Misuse of the command line exits with 2, while a relative path exits with 1. Every message
// starts with the tool's name.
TEST_F(ManPagesTool, RefusesAWrongCommandLineAndWritesNothing) {
  const std::string out = out_.path().string();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--daemon-path", kDaemonPath, "--settings-dir", kSettingsDir, out}, 2, "are all needed"},
      {{"--date", "14.12.2026", "--daemon-path", kDaemonPath, "--settings-dir", kSettingsDir, out}, 2,
       "the date must be YYYY-MM-DD"},
      {{"--date", "2026-12-14", "--daemon-path", kDaemonPath, "--settings-dir", kSettingsDir}, 2, "one output folder"},
      {{"--date", "2026-12-14", "--daemon-path", kDaemonPath, "--settings-dir", kSettingsDir, out, "--x"}, 2,
       "unknown option --x"},
      {{"--date", "2026-12-14", "--date", "2026-12-15", "--daemon-path", kDaemonPath, "--settings-dir",
        kSettingsDir, out},
       2, "--date given twice"},
      {{"--date", "2026-12-14", "--daemon-path", "flkd", "--settings-dir", kSettingsDir, out}, 1, "absolute paths"},
  };
  for (const auto& c : cases) {
    const test::ProcessResult result = Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, c.status) << label;
    EXPECT_TRUE(result.output.starts_with("flk_manpages: ")) << label << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << label << result.output;
    // All cases share one out_ folder, so a page from any earlier case would also fail here.
    EXPECT_FALSE(std::filesystem::exists(out_.file("flk.1"))) << label;
    EXPECT_FALSE(std::filesystem::exists(out_.file("flkd.8"))) << label;
  }
}

}  // namespace
}  // namespace flk
