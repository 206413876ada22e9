/*
 * Builds the console texts of a detaching start and the daemon's one-line start log entry. The
 * inputs are the settings record and the start facts, and each function only concatenates strings
 * without keeping any state.
 */
#include "host/StartMessages.h"

#include "base/Log.h"
#include "config/ProductVersion.h"

namespace flk {

std::string ListeningMessage(const TFLKDConfigRecord& aSettings) {
  std::string text = "Server listening on port " + std::to_string(aSettings.FLKD_Port) +
                     "\nUse [-help | -h] for help\n";
  if (aSettings.LocalPassword.empty()) {
    text +=
        "WARNING! No password has been set. You can set the password using the -password option "
        "(e.g -password myNewPass)\n";
  }
  // This line depends on LogonGuardOf, not on the empty password, so it is decided separately from
  // the WARNING above.
  if (LogonGuardOf(aSettings) == ELogonGuard::ThisMachineOnly) {
    text += "Until a password is set, logons are accepted only from this machine.\n";
  }
  return text + "\n";
}

std::string BusyPortMessage(std::int32_t aPort, std::string_view aDetail) {
  std::string text = "Error starting server on port " + std::to_string(aPort) +
                     ". Port is already in use or Ferrolink is already running\n";
  // An empty detail adds nothing, so the busy-port line is followed directly by the final empty
  // line.
  if (!aDetail.empty()) text.append(aDetail).append("\n");
  return text + "\n";
}

std::string StartLogLine(const TStartFacts& aFacts) {
  std::string line = "flkd " + std::string(ProductVersion()) + " started: HTTP port " +
                     std::to_string(aFacts.HttpPort) + ", channel port " +
                     std::to_string(aFacts.ChannelPort) + ", discovery UDP port " +
                     std::to_string(aFacts.DiscoveryPort) + "; settings " +
                     QuoteForLog(aFacts.SettingsFile) + "; ";
  // There is no default case, so an ELogonGuard value outside these three appends nothing between
  // the two separators.
  switch (LogonGuardOf(aFacts.Settings)) {
    case ELogonGuard::Password:
      line += "password set";
      break;
    case ELogonGuard::ThisMachineOnly:
      line += "no password: logons from this machine only";
      break;
    case ELogonGuard::ManagementService:
      line += "management service " + QuoteForLog(aFacts.Settings.FLKM_Address) + ":" +
              std::to_string(aFacts.Settings.FLKM_Port);
      break;
  }
  line += "; serving ";
  if (aFacts.Options.ServeRoots.empty()) line += "whole machine";
  // Each root is quoted, and every root after the first is preceded by ", ". With no roots the
  // loop adds nothing after "whole machine".
  for (std::size_t i = 0; i < aFacts.Options.ServeRoots.size(); ++i) {
    line += (i == 0 ? "" : ", ") + QuoteForLog(aFacts.Options.ServeRoots[i]);
  }
  line += aFacts.Options.ReadOnly ? "; read-only" : "; read-write";
  return line;
}

}  // namespace flk
