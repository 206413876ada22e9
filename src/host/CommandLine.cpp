/*
 * Turns flkd's arguments into actions. HasSwitch and FindSwitchValue scan the argument list for
 * switches. ProcessCommandLine uses them to print the usage, or to store a new password digest and
 * service port through the SettingsStore.
 */
#include "host/CommandLine.h"

#include "base/Text.h"
#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"
#include "host/DaemonManual.h"

namespace flk {

namespace {

// Stands for a port that does not parse; a value that parses to -1 is refused the same way.
constexpr std::int32_t kInvalidPort = -1;

bool IsSwitch(const std::string& aArg) { return !aArg.empty() && aArg.front() == '-'; }

void PrintUsage(std::ostream& aOut) {
  aOut << "Usage:\n";
  for (const std::string_view line : kDaemonUsageLines) aOut << "  " << line << "\n";
  aOut << "\n";
}

}  // namespace

bool HasSwitch(const std::vector<std::string>& aArgs, const std::string& aName) {
  for (const std::string& arg : aArgs) {
    // substr(1) drops the "-"; the rest must equal the name in full, so "-helpme" is not -help.
    if (IsSwitch(arg) && SameTextAscii(std::string_view(arg).substr(1), aName)) return true;
  }
  return false;
}

std::optional<std::string> FindSwitchValue(const std::vector<std::string>& aArgs,
                                           const std::string& aName) {
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& arg = aArgs[i];
    // A prefix match only: the value is whatever follows the name, so "-port9000" yields "9000".
    if (!IsSwitch(arg) || !StartsWithTextAscii(std::string_view(arg).substr(1), aName)) continue;
    // The prefix match guarantees the argument is at least 1 + aName.size() long.
    std::string_view rest = std::string_view(arg).substr(1 + aName.size());
    if (!rest.empty()) {
      // Only one ":" is dropped: "-port::9000" yields ":9000".
      if (rest.front() == ':') rest.remove_prefix(1);
      return std::string(rest);
    }
    if (i + 1 < aArgs.size() && !IsSwitch(aArgs[i + 1])) return aArgs[i + 1];
    // An exact switch with no usable next argument yields an empty string, which for -password
    // means a blank password.
    return std::string();
  }
  return std::nullopt;
}

bool ProcessCommandLine(const std::vector<std::string>& aArgs, SettingsStore& aStore,
                        std::ostream& aOut) {
  TFLKDConfigRecord config;
  // Read before anything else, so a settings error throws even for -help.
  aStore.ReadSettings(config);

  // Help wins over every other switch, and nothing is written.
  if (HasSwitch(aArgs, "help") || HasSwitch(aArgs, "h")) {
    PrintUsage(aOut);
    return true;
  }

  bool changed = false;
  if (const auto password = FindSwitchValue(aArgs, "password")) {
    config.ResetPasswordToBlank = password->empty();
    config.LocalPassword = HashLocalPassword(*password);
    changed = true;
  }
  if (const auto port = FindSwitchValue(aArgs, "port")) {
    const std::int32_t value = ParseInt32(*port).value_or(kInvalidPort);
    if (value == kInvalidPort) {
      aOut << "Port value '" << *port << "' is invalid!\n";
    } else {
      config.FLKD_Port = value;
      changed = true;
    }
  }
  // Reached when no known switch was given or the port was refused; the callers in main then print
  // the invalid-option hint.
  if (!changed) return false;

  aStore.WriteSettings(config);
  aOut << "Settings have been updated and will be used on the next server restart\n\n";
  return true;
}

}  // namespace flk
