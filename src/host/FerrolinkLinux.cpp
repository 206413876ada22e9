// flkd: the Ferrolink daemon's entry point.
//
// Started by the service manager (parent process 1, or no visible parent)
// the program runs in the foreground at once. Started from a shell it prints
// its banner and, given arguments, updates its settings and exits.

#include <unistd.h>

#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "config/DeviceInfoFMX.h"
#include "config/ServiceSettings.h"
#include "host/CommandLine.h"

namespace {

void PrintBanner(std::ostream& aOut) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  aOut << "Ferrolink for Linux " << flk::ProductVersion() << ", (c) " << (local.tm_year + 1900)
       << "\n\n";
}

// Handles a command line; always ends the program with status 0.
int RunCommandLine(const std::vector<std::string>& aArgs) {
  try {
    if (!flk::ProcessCommandLine(aArgs, std::cout)) {
      std::cout << "Invalid option, try -h for help\n";
    }
  } catch (const std::exception& error) {
    std::cout << error.what() << " Try running Ferrolink using \"sudo\"\n";
  }
  std::cout.flush();
  return 0;
}

// Runs the servers until the process is told to stop.
int RunUntilStopped() {
  std::cout << "The server is not part of this build yet; only the command line is available.\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  flk::SetProgramPath(argc > 0 && argv[0] != nullptr ? argv[0] : "");

  if (::getppid() < 2) return RunUntilStopped();

  PrintBanner(std::cout);
  if (argc > 1) return RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  return RunUntilStopped();
}
