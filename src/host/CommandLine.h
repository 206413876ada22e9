#pragma once
// The command line of flkd: -help/-h, -password and -port.
//
// A switch is an argument that begins with "-"; names compare without
// regard to letter case and only the first occurrence of each counts.
// -password and -port take their value from the rest of the argument
// ("-port9000", with an optional ":" as in "-port:9000") or, when the
// argument is exactly the switch, from the next argument unless that
// begins with "-" (then the value is empty).

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/ServiceSettings.h"

namespace flk {

// True when an argument is exactly "-" followed by `aName`.
bool HasSwitch(const std::vector<std::string>& aArgs, const std::string& aName);

// The value of switch `aName`, or nullopt when the switch is not given.
std::optional<std::string> FindSwitchValue(const std::vector<std::string>& aArgs,
                                           const std::string& aName);

// Handles the arguments (program name excluded): reads the settings, prints
// the usage, or updates the password and port and writes the settings.
// Messages go to `aOut`. Returns whether anything was acted on. Settings
// errors propagate to the caller.
bool ProcessCommandLine(const std::vector<std::string>& aArgs, SettingsStore& aStore,
                        std::ostream& aOut);

}  // namespace flk
