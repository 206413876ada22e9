// flk_manpages: writes the man pages flk.1 and flkd.8 from the programs' own
// help texts (cli/HelpText.h, host/DaemonManual.h), so that the pages say
// what `flk help` and flkd's manual say.
//
//   flk_manpages --date YYYY-MM-DD --daemon-path PATH --settings-dir DIR OUTDIR
//
// The date is the release's; PATH is where flkd is installed and DIR the
// folder its settings link leads to. Exit status: 0 when both pages were
// written, 1 when that failed, 2 for a wrong command line.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/FileIO.h"
#include "cli/HelpText.h"
#include "config/ProductVersion.h"
#include "host/DaemonManual.h"
#include "manual/ManPage.h"

namespace {

using flk::manual::ManPageWriter;
using flk::manual::PageTitle;
using flk::manual::Section;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr unsigned kPageMode = 0644;
constexpr std::string_view kUsage =
    "Usage: flk_manpages --date YYYY-MM-DD --daemon-path PATH --settings-dir DIR OUTDIR\n";

using flk::Exception;

// A wrong command line; the message says what is wrong.
FLK_DECLARE_EXCEPTION(EUsage, Exception);

struct Arguments {
  std::string date;
  std::string daemonPath;
  std::string settingsDir;
  std::string outputDir;
};

bool IsIsoDate(std::string_view aText) {
  if (aText.size() != 10 || aText[4] != '-' || aText[7] != '-') return false;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (i != 4 && i != 7 && (aText[i] < '0' || aText[i] > '9')) return false;
  }
  return true;
}

// The command line; throws EUsage when an option is missing, repeated or
// unknown, the date is not YYYY-MM-DD, or there is not exactly one OUTDIR.
Arguments ParseArguments(const std::vector<std::string>& aArgs) {
  Arguments arguments;
  std::vector<std::string> operands;
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    std::string* value = nullptr;
    if (aArgs[i] == "--date") value = &arguments.date;
    if (aArgs[i] == "--daemon-path") value = &arguments.daemonPath;
    if (aArgs[i] == "--settings-dir") value = &arguments.settingsDir;
    if (value == nullptr) {
      if (aArgs[i].starts_with("-")) throw EUsage("unknown option " + aArgs[i]);
      operands.push_back(aArgs[i]);
      continue;
    }
    if (!value->empty()) throw EUsage(aArgs[i] + " given twice");
    if (i + 1 == aArgs.size() || aArgs[i + 1].empty()) throw EUsage(aArgs[i] + " needs a value");
    *value = aArgs[++i];
  }
  if (arguments.date.empty() || arguments.daemonPath.empty() || arguments.settingsDir.empty()) {
    throw EUsage("--date, --daemon-path and --settings-dir are all needed");
  }
  if (!IsIsoDate(arguments.date)) throw EUsage("the date must be YYYY-MM-DD, not \"" + arguments.date + "\"");
  if (operands.size() != 1) throw EUsage("give one output folder");
  arguments.outputDir = operands.front();
  return arguments;
}

PageTitle Title(std::string aName, std::string aSection, const Arguments& aArguments) {
  return PageTitle{std::move(aName), std::move(aSection), aArguments.date, "Ferrolink " + flk::ProductVersion(),
                   "Ferrolink Manual"};
}

// The commands of flk in the order of the overview's COMMANDS list (each
// entry's first word, once). Throws Exception for a name without a
// page, and for a page the list does not name (it would be left out).
std::vector<std::string> CommandNames(const std::vector<Section>& aOverview) {
  std::vector<std::string> names;
  for (const std::string& term : flk::manual::ListTerms(aOverview, "COMMANDS")) {
    const std::string name = term.substr(0, term.find(' '));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (!flk::client::CommandHelp(name)) {
      throw Exception("flk's COMMANDS list names \"" + name + "\", which has no help page");
    }
    names.push_back(name);
  }
  if (names.empty()) throw Exception("flk's overview lists no COMMANDS");
  for (const std::string_view page : flk::client::CommandPageNames()) {
    if (std::find(names.begin(), names.end(), page) == names.end()) {
      throw Exception("flk's help page of \"" + std::string(page) + "\" is not in its COMMANDS list");
    }
  }
  return names;
}

// flk(1): the overview, then each command's page (less its NAME) as a
// subsection of COMMAND DETAILS, then SEE ALSO.
std::string FlkPage(const Arguments& aArguments) {
  const std::vector<Section> overview = flk::manual::ParseManual(flk::client::OverviewHelp());
  ManPageWriter page(Title("FLK", "1", aArguments));
  page.AddSections(overview);
  page.AddHeading("COMMAND DETAILS");
  for (const std::string& name : CommandNames(overview)) {
    std::vector<Section> sections = flk::manual::ParseManual(*flk::client::CommandHelp(name));
    std::erase_if(sections, [](const Section& aSection) { return aSection.heading == "NAME"; });
    page.AddSubsection("flk " + name, sections);
  }
  page.AddSections(flk::manual::ParseManual("SEE ALSO\n    flkd(8)\n"));
  return page.text();
}

// flkd(8), calling the program by its installed path.
std::string FlkdPage(const Arguments& aArguments) {
  ManPageWriter page(Title("FLKD", "8", aArguments));
  page.AddSections(flk::manual::ParseManual(flk::DaemonManual(aArguments.daemonPath, aArguments.settingsDir)));
  return page.text();
}

void WritePages(const Arguments& aArguments) {
  // Both texts first, so that an error leaves no page behind.
  const std::string flk = FlkPage(aArguments);
  const std::string flkd = FlkdPage(aArguments);
  const std::filesystem::path folder(aArguments.outputDir);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw flk::SystemError(error.value(), "Cannot create folder", aArguments.outputDir);
  flk::ReplaceFileAtomically((folder / "flk.1").string(), flk, kPageMode);
  flk::ReplaceFileAtomically((folder / "flkd.8").string(), flkd, kPageMode);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    WritePages(ParseArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc)));
    return 0;
  } catch (const EUsage& error) {
    std::cerr << "flk_manpages: " << error.what() << "\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "flk_manpages: " << error.what() << "\n";
    return kExitFailure;
  }
}
