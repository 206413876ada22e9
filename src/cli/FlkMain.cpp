// flk: the command-line client of the Ferrolink service.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/HelpText.h"
#include "cli/Output.h"
#include "config/ProductVersion.h"

namespace {

using namespace flk::client;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A command that a signal stopped exits with 128 + the signal's number, as
// the shell reports a program the signal ended: 130 for SIGINT, 143 for
// SIGTERM.
constexpr int kExitSignalBase = 128;

// Set by SIGINT or SIGTERM: the running command stops soon and cleans up.
// A second signal ends the program at once (the handler resets itself).
std::atomic<bool> gCancel{false};
// The first of those signals that arrived; 0 while none did.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");

void OnStopSignal(int aSignal) {
  int none = 0;
  gStopSignal.compare_exchange_strong(none, aSignal);
  gCancel.store(true);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A connection the server closed shows as an error of the write.
  signal(SIGPIPE, SIG_IGN);
}

// Prints "flk: [COMMAND: ]MESSAGE" as one line on standard error, without
// the internal error name the service appends.
void PrintError(const std::string& aCommand, std::string aMessage) {
  aMessage = Printable(ForDisplay(std::move(aMessage)));
  std::cout.flush();
  std::cerr << "flk: " << (aCommand.empty() ? "" : aCommand + ": ") << aMessage << std::endl;
}

// The status of a command that failed: 128 + the signal when a stop signal
// came first (the failure is then the command stopping), else 1.
int FailureStatus() {
  const int stopSignal = gStopSignal.load();
  return stopSignal != 0 ? kExitSignalBase + stopSignal : kExitFailure;
}

// "flk 1.7.10 (protocol 1.7.10)", or the same as a JSON object. The
// protocol is named by the service version whose functions, extensions and
// capability thresholds this client knows: the version this tree's service
// reports in "getversioninfo".
void PrintVersion(bool aJson) {
  const std::string version = flk::ProductVersion();
  if (aJson) {
    PrintJson(Json{{"program", "flk"}, {"version", version}, {"protocol", version}});
  } else {
    std::cout << "flk " << version << " (protocol " << version << ")\n";
  }
}

const CommandEntry* FindCommand(std::string_view aName) {
  for (const CommandEntry& entry : AllCommands()) {
    if (entry.name == aName) return &entry;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  InstallSignalHandlers();
  std::string command;
  try {
    Invocation invocation = ParseInvocation(argc, argv);
    command = invocation.command;
    if (invocation.options.help) {
      invocation.args =
          command.empty() || command == "help" ? std::vector<std::string>{} : std::vector<std::string>{command};
      invocation.command = command = "help";
    } else if (invocation.options.version) {
      PrintVersion(invocation.options.json);
      std::cout.flush();
      return std::cout.good() ? 0 : kExitFailure;
    }
    if (command.empty()) throw EUsageError("no command given");
    const CommandEntry* entry = FindCommand(command);
    if (entry == nullptr) throw EUsageError("unknown command \"" + command + "\"");
    CommandContext context(std::move(invocation), gCancel);
    entry->run(context, context.args());
    std::cout.flush();
    return std::cout.good() ? 0 : kExitFailure;
  } catch (const EUsageError& error) {
    const bool known = !command.empty() && command != "help" && CommandHelp(command).has_value();
    PrintError("", std::string(error.what()) + " (see: flk help" + (known ? " " + command : "") + ")");
    return kExitUsage;
  } catch (const std::exception& error) {
    PrintError(command, error.what());
    return FailureStatus();
  }
}
