// The commands about the service itself: discover, info, folders, eval,
// settings, marker.

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/Commands.h"
#include "cli/Operands.h"
#include "cli/Output.h"
#include "client/Discovery.h"
#include "client/LocalFiles.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"

namespace flk::client {

namespace {

// Indexed by the ECommonDirectories value in RunFolders, so the order of these 21 names must
// follow that enum from ECD_Home to ECD_SharedRingtonesPath.
constexpr const char* kFolderNames[] = {"Home",           "Temp",      "Documents",       "SharedDocuments",
                                        "Library",        "Cache",     "Public",          "Pictures",
                                        "SharedPictures", "Camera",    "SharedCamera",    "Music",
                                        "SharedMusic",    "Movies",    "SharedMovies",    "Alarms",
                                        "SharedAlarms",   "Downloads", "SharedDownloads", "Ringtones",
                                        "SharedRingtones"};

std::string_view LoginMethodName(ELoginMethod aMethod) {
  switch (aMethod) {
    case ELM_Password:
      return "password";
    case ELM_FLKM:
      return "management service";
    case ELM_Impersonation:
      return "impersonation";
    case ELM_FLKMWithImpersonation:
      return "management service with impersonation";
  }
  // Reached for any value outside the four cases handled above.
  return "unknown";
}

std::string_view MarkerStateName(ERansomDetectState aState) {
  switch (aState) {
    case ERS_Safe:
      return "safe";
    case ERS_Unsafe:
      return "unsafe";
    case ERS_NoInit:
      return "not set up";
    case ERS_Error:
      return "error";
  }
  return "unknown";
}

// A password typed twice on the terminal, or read from a file.
std::string NewPassword(const CommandArguments& aArgs) {
  // The file wins over the environment. The --new-password flag itself carries no value, so
  // without either source this is a usage error.
  if (const auto file = aArgs.value("--new-password-file")) return FirstLineOfFile(*file, "new password");
  const char* text = std::getenv("FLK_NEW_PASSWORD");
  if (text != nullptr) return text;
  throw EUsageError("settings set: --new-password needs FLK_NEW_PASSWORD or --new-password-file");
}

// What `aChange` would do to `aCurrent`: a line for each setting it
// changes ("would set the service port to 9999"), or the JSON document of
// the settings it would give.
void PrintPlannedChange(CommandContext& aContext, const RemoteSettings& aCurrent, const SettingsChange& aChange) {
  ItemPrinter printer("settings", aContext.options());
  // Starts from the service's current settings and applies only the fields the change sets. The
  // JSON document then shows the complete resulting settings, with dryRun always true.
  RemoteSettings planned = aCurrent;
  if (aChange.managementAddress) {
    planned.managementAddress = *aChange.managementAddress;
    printer.item("would set the management address to \"" + planned.managementAddress + "\"");
  }
  if (aChange.managementPort) {
    planned.managementPort = *aChange.managementPort;
    printer.item("would set the management port to " + std::to_string(planned.managementPort));
  }
  if (aChange.servicePort) {
    planned.servicePort = *aChange.servicePort;
    printer.item("would set the service port to " + std::to_string(planned.servicePort));
  }
  // Both password flags are not checked against each other here; RunSettings has already rejected
  // that combination.
  if (aChange.newPassword) {
    planned.passwordSet = true;
    printer.item("would set a new password");
  }
  if (aChange.resetPassword) {
    planned.passwordSet = false;
    printer.item("would reset the password");
  }
  printer.document(Json{{"managementAddress", planned.managementAddress},
                        {"managementPort", planned.managementPort},
                        {"port", planned.servicePort},
                        {"passwordSet", planned.passwordSet},
                        {"dryRun", true}});
  printer.finish(false, 1);
}

}  // namespace

void RunDiscover(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("discover", aArgs, {}, {"--wait"}, 0, 1);
  // --wait accepts 1 to 60000 milliseconds and defaults to 2000.
  const std::int64_t waitMilliseconds = args.number("--wait", 1, 60'000).value_or(2'000);
  // With no operand, the query goes to the limited broadcast address.
  const std::string address = args.operands().empty() ? "255.255.255.255" : args.operand(0);
  const std::vector<DiscoveredService> services = Discover(address, std::chrono::milliseconds(waitMilliseconds));
  if (aContext.json()) {
    Json list = Json::array();
    for (const DiscoveredService& s : services) {
      list.push_back(Json{{"host", s.host}, {"address", s.address}, {"port", s.port}});
    }
    PrintJson(list);
    return;
  }
  for (const DiscoveredService& s : services) std::cout << Printable(s.host) << "  " << s.address << ":" << s.port << '\n';
  // No answer only prints a note on standard error; nothing is thrown, so the command itself does
  // not fail.
  if (services.empty()) std::cerr << "flk: discover: no service answered from " << address << '\n';
}

void RunInfo(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("info", aArgs, {}, {}, 0, 0);
  ServerConnection& connection = aContext.connection();
  const TFLKDVersionInfo& version = connection.versionInfo();
  // Unlike discover, this opens the logged-on connection through the context before anything is
  // printed.
  const TFileSystemDetails fs = RemoteFiles(connection).fileSystemDetails();
  if (aContext.json()) {
    // The JSON form also carries the numeric platform and the case-sensitivity flag, which the
    // text form leaves out.
    PrintJson(Json{
        {"host", connection.settings().host},
        {"port", connection.settings().port},
        {"version", version.VersionAsString},
        {"platform", static_cast<int>(version.Platform)},
        {"platformName", version.PlatformName},
        {"transferPort", version.TCPTransfersPort},
        {"loginMethod", LoginMethodName(version.LoginMethod)},
        {"fileSystem", {{"slash", fs.Slash}, {"driveLetters", fs.DriveLetters}, {"caseSensitive", fs.CaseSensitive}}}});
    return;
  }
  std::cout << "service:        " << connection.where() << '\n'
            << "version:        " << version.VersionAsString << '\n'
            << "platform:       " << version.PlatformName << '\n'
            << "transfer port:  " << (version.TCPTransfersPort > 0 ? std::to_string(version.TCPTransfersPort) : "none")
            << '\n'
            << "login method:   " << LoginMethodName(version.LoginMethod) << '\n'
            << "path separator: " << fs.Slash << '\n'
            << "drive letters:  " << (fs.DriveLetters ? "yes" : "no") << '\n';
}

void RunFolders(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("folders", aArgs, {}, {}, 0, 0);
  RemoteFiles files(aContext.connection());
  Json list = Json::array();
  // Walks every common folder from ECD_Home to ECD_SharedRingtonesPath, asking the service for
  // each path in turn.
  for (int dir = ECD_Home; dir <= ECD_SharedRingtonesPath; ++dir) {
    const std::string path = files.commonDir(static_cast<ECommonDirectories>(dir));
    if (aContext.json()) {
      list.push_back(Json{{"name", kFolderNames[dir]}, {"path", path}});
    } else {
      // Pads each name to 18 columns, so paths line up. For example, "Home" gets 14 spaces. The
      // longest names have 15 letters, which keeps the count positive.
      std::cout << kFolderNames[dir] << std::string(18 - std::string_view(kFolderNames[dir]).size(), ' ')
                << (path.empty() ? "(not set)" : Printable(path)) << '\n';
    }
  }
  if (aContext.json()) PrintJson(list);
}

void RunEval(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("eval", aArgs, {}, {}, 1, 1);
  // The operand is sent to the service as it is; only the returned value is made printable for the
  // text output.
  const std::string value = RemoteFiles(aContext.connection()).evalVariable(args.operand(0));
  if (aContext.json()) {
    PrintJson(Json{{"text", args.operand(0)}, {"value", value}});
  } else {
    std::cout << Printable(value) << '\n';
  }
}

void RunSettings(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("settings", aArgs, {"--new-password", "--reset-password"},
                              {"--management-address", "--management-port", "--service-port", "--new-password-file"}, 0,
                              1);
  std::optional<SettingsChange> change;
  // Without an operand the command only shows the settings. The single allowed operand "set" turns
  // the options into a change.
  if (!args.operands().empty()) {
    if (args.operand(0) != "set") throw EUsageError("settings: unknown operand \"" + args.operand(0) + "\"");
    change.emplace();
    change->managementAddress = args.value("--management-address");
    if (const auto port = args.number("--management-port", 1, 65535)) {
      change->managementPort = static_cast<std::int32_t>(*port);
    }
    if (const auto port = args.number("--service-port", 1, 65535)) {
      change->servicePort = static_cast<std::int32_t>(*port);
    }
    change->resetPassword = args.has("--reset-password");
    // A new password is asked for either by the flag, with its text from the environment, or by
    // --new-password-file.
    const bool newPassword = args.has("--new-password") || args.value("--new-password-file");
    if (change->resetPassword && newPassword) {
      throw EUsageError("settings set: --reset-password and a new password exclude each other");
    }
    if (newPassword) change->newPassword = NewPassword(args);
    // A "set" that would change nothing is rejected before the connection is opened.
    if (!change->managementAddress && !change->managementPort && !change->servicePort && !change->newPassword &&
        !change->resetPassword) {
      throw EUsageError("settings set: nothing to change");
    }
  }
  RemoteFiles files(aContext.connection());
  // A dry run reads the current settings and prints what the change would give, returning before
  // changeSettings is ever called.
  if (change && aContext.options().dryRun) return PrintPlannedChange(aContext, files.settings(), *change);
  if (change) files.changeSettings(*change);
  // Settings are read again after a change, so the output shows what the service now holds.
  const RemoteSettings settings = files.settings();
  if (aContext.json()) {
    PrintJson(Json{{"managementAddress", settings.managementAddress},
                   {"managementPort", settings.managementPort},
                   {"port", settings.servicePort},
                   {"passwordSet", settings.passwordSet}});
    return;
  }
  std::cout << "management address: "
            << (settings.managementAddress.empty() ? "(none: local password)" : settings.managementAddress) << '\n'
            << "management port:    " << settings.managementPort << '\n'
            << "service port:       " << settings.servicePort << '\n'
            << "password set:       " << (settings.passwordSet ? "yes" : "no") << '\n';
}

void RunMarker(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("marker", aArgs, {}, {}, 1, 2);
  const std::string& action = args.operand(0);
  // "init" needs exactly a path after it and "check" needs nothing. Any other combination is a
  // usage error.
  const bool init = action == "init" && args.operands().size() == 2;
  if (!init && !(action == "check" && args.operands().size() == 1)) {
    throw EUsageError("marker: use \"marker init PATH\" or \"marker check\"");
  }
  RemoteFiles files(aContext.connection());
  if (init) {
    const std::string& path = args.operand(1);
    RequireNameable(path);
    ItemPrinter printer("marker", aContext.options());
    if (printer.dryRun()) {
      const std::string folder = SplitRemotePath(path).first;
      // A dry run only checks that the marker's parent folder exists.
      if (!files.dirExists(folder)) throw ERemoteError("No such folder: " + folder);
    } else {
      // The content is a fixed first line followed by 32 lines, each of two RandomHex() values,
      // sent to initMarker as bytes.
      std::string text = "Ferrolink ransomware marker file: do not change, move or delete.\n";
      for (int line = 0; line < 32; ++line) text += RandomHex() + RandomHex() + "\n";
      files.initMarker(path, TBytes(text.begin(), text.end()));
    }
    printer.item(std::string(printer.dryRun() ? "would create " : "created ") + path);
    Json document{{"action", "created"}, {"path", path}};
    if (printer.dryRun()) document["dryRun"] = true;
    printer.document(std::move(document));
    // Returns here, so the state check below runs only for "check".
    return printer.finish(false, 1);
  }
  const TRansomDetectionRec state = files.markerState();
  if (aContext.json()) {
    PrintJson(Json{{"state", MarkerStateName(state.State)},
                   {"reason", static_cast<int>(state.Reason)},
                   {"error", state.Error},
                   {"path", state.Filename}});
  } else {
    std::cout << MarkerStateName(state.State) << (state.Filename.empty() ? "" : "  " + Printable(state.Filename))
              << '\n';
  }
  // The state is printed first and the throw follows, so an unsafe or failed check still shows its
  // line while the command exits as failed.
  if (state.State == ERS_Unsafe || state.State == ERS_Error) {
    throw ECommandFailed(state.Error + (state.Filename.empty() ? "" : " (" + state.Filename + ")"));
  }
}

}  // namespace flk::client
