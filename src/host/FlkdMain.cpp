// flkd: the Ferrolink daemon's entry point.
//
// Started by the service manager (parent process 1, or no visible parent)
// the program runs its servers in the foreground at once. Started from a
// shell it prints its banner and, given arguments, updates its settings and
// exits; without arguments it checks that its port is free, detaches from
// the terminal and runs until SIGTERM.

#include <fcntl.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/ProductVersion.h"
#include "config/ServiceSettings.h"
#include "host/CommandLine.h"
#include "files/PosixFileSystem.h"
#include "host/WorkerThread.h"

namespace {

// Transfer parts of several MiB come and go on many request threads. Blocks
// from this size up are mapped for themselves and handed back to the system
// when freed, instead of staying in each thread's allocator pool (which kept
// hundreds of MiB after a few large transfers).
constexpr int kOwnMappingThreshold = 1024 * 1024;

// Descriptors the daemon needs beside its connections: files open for
// transfers and digests, listeners, the settings file.
constexpr rlim_t kDescriptorsBesideConnections = 1024;
// How long an orderly stop may take before the process ends without
// finishing it (a thread stuck in the kernel, e.g. on a hung network mount,
// cannot be stopped otherwise). Unfinished uploads are cleaned up at the
// next start from the safe-files journal.
constexpr auto kStopDeadline = std::chrono::milliseconds(4500);

// Posted by the SIGTERM handler, waited for by the main thread.
sem_t StopEvent;

void PrintBanner(std::ostream& aOut) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  aOut << "Ferrolink for Linux " << flk::ProductVersion() << ", (c) " << (local.tm_year + 1900)
       << "\n\n";
}

// Handles a command line; always ends the program with status 0.
int RunCommandLine(const std::vector<std::string>& aArgs, flk::SettingsStore& aStore) {
  try {
    if (!flk::ProcessCommandLine(aArgs, aStore, std::cout)) {
      std::cout << "Invalid option, try -h for help\n";
    }
  } catch (const std::exception& error) {
    std::cout << error.what() << " Try running Ferrolink using \"sudo\"\n";
  }
  std::cout.flush();
  return 0;
}

// Sets the stop event on SIGTERM; any other signal routed here is ignored.
// Posting only while the count is 0 makes several SIGTERMs act as one.
void SignalHandler(int aSignal) {
  if (aSignal != SIGTERM) return;
  const int savedErrno = errno;
  int count = 0;
  if (::sem_getvalue(&StopEvent, &count) == 0 && count == 0) ::sem_post(&StopEvent);
  errno = savedErrno;
}

void InstallSignalHandlers() {
  ::signal(SIGCHLD, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Closes every descriptor and puts /dev/null on 0, 1 and 2.
void ReplaceDescriptors() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit >= 0) {
    for (long fd = limit; fd >= 0; --fd) ::close(static_cast<int>(fd));
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup(null);
    ::dup(null);
  }
}

// Leaves the terminal: the parent exits with status 0 at once, the child
// goes on in a new session with /dev/null as its standard streams.
void Detach() {
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) throw flk::Exception("Error forking the process");
  if (child > 0) ::_exit(0);
  if (::setsid() < 0) throw flk::Exception("Impossible to create an independent session");
  InstallSignalHandlers();
  ReplaceDescriptors();
}

// Raises the soft descriptor limit (and the hard one, where the process may)
// so that both servers can hold their most connections at once.
void RaiseDescriptorLimit(flk::SettingsStore& aStore) {
  flk::TConfigRTCSettings limits;
  try {
    aStore.ReadServiceLimits(limits);
  } catch (const std::exception&) {
    // The servers report unreadable settings when they start.
  }
  const rlim_t wanted = static_cast<rlim_t>(limits.MaxConnections) +
                        static_cast<rlim_t>(limits.MaxChannelConnections) + kDescriptorsBesideConnections;
  rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur >= wanted) return;
  rlimit raised{wanted, std::max(wanted, current.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  raised = {std::min(wanted, current.rlim_max), current.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &raised);
}

// Ends the process if the orderly stop has not finished by the deadline.
void StartStopDeadline() {
  std::thread([] {
    std::this_thread::sleep_for(kStopDeadline);
    ::_exit(1);
  }).detach();
}

// Runs the servers on the worker thread until the stop event is set.
int RunUntilStopped(flk::SettingsStore& aStore) {
  try {
    ::sem_init(&StopEvent, 0, 0);
    RaiseDescriptorLimit(aStore);
    {
      const flk::TStartOptions options = aStore.ReadStartOptions();
      flk::PosixFileSystem fileSystem(options.ServeRoots, options.ReadOnly);
      flk::TWorkerThread worker(aStore, fileSystem, options);
      while (::sem_wait(&StopEvent) != 0 && errno == EINTR) {
      }
      StartStopDeadline();
      worker.Terminate();
      worker.WaitFor();
    }
    ::sem_destroy(&StopEvent);
    return 0;
  } catch (...) {
    return 1;
  }
}

// The start from a shell without arguments.
int StartDetached(flk::SettingsStore& aStore) {
  const flk::TWorkerThread::TServerTest test = flk::TWorkerThread::TestServer(aStore);
  const std::int32_t port = test.Settings.FLKD_Port;
  if (!test.PortFree) {
    std::cout << "Error starting server on port " << port
              << ". Port is already in use or Ferrolink is already running\n\n";
    return 1;
  }
  std::cout << "Server listening on port " << port << "\n"
            << "Use [-help | -h] for help\n";
  if (test.Settings.LocalPassword.empty()) {
    std::cout << "WARNING! No password has been set. You can set the password using the -password "
                 "option (e.g -password myNewPass)\n";
  }
  std::cout << "\n";
  Detach();
  return RunUntilStopped(aStore);
}

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingThreshold);
  flk::SettingsStore settings(flk::SettingsFolderOf(argc > 0 && argv[0] != nullptr ? argv[0] : ""));

  if (::getppid() < 2) return RunUntilStopped(settings);

  PrintBanner(std::cout);
  if (argc > 1) return RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), settings);
  try {
    return StartDetached(settings);
  } catch (const std::exception& error) {
    // Unhandled start-up errors: settings unreadable, fork or setsid failed.
    std::cerr << "flkd: " << error.what() << "\n";
    return 1;
  }
}
