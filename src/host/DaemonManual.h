#pragma once
// The manual of flkd, and the usage lines its -h prints, kept in one place
// so that the man page flkd(8) cannot drift from the program.

#include <array>
#include <string>
#include <string_view>

namespace flk {

// The forms of flkd's command line, without the program's name: what -h
// prints under "Usage:" and what the manual's SYNOPSIS shows after "flkd".
inline constexpr std::array<std::string_view, 2> kDaemonUsageLines = {
    "[-help | -h]",
    "[-password <NewPassword>] [-port <NewListenPort>]",
};

// flkd's manual as plain text in the layout of flk's help pages
// (manual/ManPage.h): NAME, SYNOPSIS, DESCRIPTION, OPTIONS, FILES,
// SETTINGS, SIGNALS, EXIT STATUS, EXAMPLES and SEE ALSO. `aProgramPath` is
// where flkd is installed ("/usr/lib/ferrolink/flkd"), by which the text
// calls it; `aSettingsFolder` the folder its flkd.cfg beside the program
// links into ("/etc/ferrolink"). Throws Exception when either path is not
// absolute.
std::string DaemonManual(std::string_view aProgramPath, std::string_view aSettingsFolder);

}  // namespace flk
