// flk: the command-line client of the Ferrolink service.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/HelpText.h"

namespace {

using namespace flk::client;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Set by SIGINT or SIGTERM: the running command stops soon and cleans up.
// A second signal ends the program at once (the handler resets itself).
std::atomic<bool> gCancel{false};

void OnStopSignal(int) { gCancel.store(true); }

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

// Prints "flk: [COMMAND: ]MESSAGE" as one line on standard error.
void PrintError(const std::string& aCommand, std::string aMessage) {
  std::replace(aMessage.begin(), aMessage.end(), '\n', ' ');
  std::replace(aMessage.begin(), aMessage.end(), '\r', ' ');
  std::cout.flush();
  std::cerr << "flk: " << (aCommand.empty() ? "" : aCommand + ": ") << aMessage << std::endl;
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
    return kExitFailure;
  }
}
