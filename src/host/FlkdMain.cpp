// flkd: the Ferrolink daemon's entry point.
//
// Started by the service manager (parent process 1, or no visible parent)
// the program runs its servers in the foreground at once, logs to standard
// error, tells the manager when it is ready (READY=1) and when it stops
// (STOPPING=1), and stops on SIGTERM. Started from a shell it prints its
// banner and, given arguments, updates its settings and exits; without
// arguments it checks that its port is free and forks: the child detaches
// from the terminal, logs to syslog and starts the servers, and the parent
// waits until the child has bound all three ports (or failed to), prints
// the outcome and exits with 0 (running) or 1 (nothing left running).

#include <fcntl.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "config/ProductVersion.h"
#include "config/ServiceSettings.h"
#include "files/PosixFileSystem.h"
#include "host/CommandLine.h"
#include "host/ReadinessPipe.h"
#include "host/ServiceManager.h"
#include "host/StartMessages.h"
#include "host/WorkerThread.h"
#include "server/AppServer_Module.h"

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

// How long the parent of a detaching start waits for the child's report.
// Binding three ports takes milliseconds; opening the served folders on a
// hung network mount could take for ever, and the parent must end.
constexpr auto kStartReportLimit = std::chrono::seconds(60);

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

// Closes every descriptor but `aKeep` (3 or above) and puts /dev/null on 0,
// 1 and 2.
void ReplaceDescriptors(int aKeep) {
  const auto keep = static_cast<unsigned>(aKeep);
  if (::close_range(0, keep - 1, 0) != 0 || ::close_range(keep + 1, UINT_MAX, 0) != 0) {
    // A kernel without close_range: one by one, up to the descriptor limit.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = limit; fd >= 0; --fd) {
      if (fd != aKeep) ::close(static_cast<int>(fd));
    }
  }
  // Descriptor 0, the lowest free one; then 1 and 2 as copies of it.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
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

// Who hears how the run goes: the service manager, or the parent of a
// detaching start.
class StartObserver {
 public:
  virtual ~StartObserver() = default;
  // All three ports are bound.
  virtual void Started() = 0;
  virtual void Failed(const flk::TStartFailure& aFailure) = 0;
  // The orderly stop begins.
  virtual void Stopping() = 0;
};

class ServiceManagerObserver final : public StartObserver {
 public:
  void Started() override { flk::NotifyServiceManager("READY=1"); }
  // The manager sees the exit status.
  void Failed(const flk::TStartFailure&) override {}
  void Stopping() override { flk::NotifyServiceManager("STOPPING=1"); }
};

class ParentObserver final : public StartObserver {
 public:
  explicit ParentObserver(flk::TReadinessPipe& aPipe) : pipe_(aPipe) {}
  void Started() override { pipe_.ReportStarted(); }
  void Failed(const flk::TStartFailure& aFailure) override { pipe_.ReportFailed(aFailure); }
  void Stopping() override {}

 private:
  flk::TReadinessPipe& pipe_;
};

// Logs a failed start, tells `aObserver`; returns the exit status 1.
int StartFailed(const flk::TStartFailure& aFailure, StartObserver& aObserver) {
  flk::LogError("Start failed: " + aFailure.Reason);
  aObserver.Failed(aFailure);
  flk::LogInfo("flkd stopped: the start failed");
  return 1;
}

// The file system and the worker of a running daemon, in the order they
// must be made and freed.
struct RunningServers {
  RunningServers(flk::SettingsStore& aStore, const flk::TStartOptions& aOptions)
      : FileSystem(aOptions.ServeRoots, aOptions.ReadOnly), Worker(aStore, FileSystem, aOptions) {}
  flk::PosixFileSystem FileSystem;
  flk::TWorkerThread Worker;
};

// The start log line, and a warning when the channel key is still the
// built-in one, which every copy of the program knows.
void LogStart(flk::SettingsStore& aStore, const flk::TFLKDConfigRecord& aSettings,
              const flk::TStartOptions& aOptions, bool aDefaultSecureKey) {
  flk::TStartFacts facts;
  facts.HttpPort = aSettings.FLKD_Port;
  facts.ChannelPort = flk::TransferPortFor(static_cast<std::uint16_t>(aSettings.FLKD_Port));
  facts.DiscoveryPort = flk::kDiscoveryPort;
  facts.SettingsFile = aStore.SettingsFileName();
  facts.Settings = aSettings;
  facts.Options = aOptions;
  flk::LogInfo(flk::StartLogLine(facts));
  if (aDefaultSecureKey) {
    flk::LogWarning("SecureKey is the built-in default key, which every copy of the program knows: "
                    "set a key of your own in the settings and in the clients");
  }
}

// Starts the servers (both start paths), tells `aObserver`, runs until
// SIGTERM and stops them. Returns the exit status: 0 after an orderly stop,
// 1 when the start failed.
int RunUntilStopped(flk::SettingsStore& aStore, const flk::TStartOptions& aOptions,
                    StartObserver& aObserver) {
  RaiseDescriptorLimit(aStore);
  for (const std::string& problem : aOptions.Problems) flk::LogWarning(problem);
  std::unique_ptr<RunningServers> servers;
  flk::TFLKDConfigRecord settings;
  bool defaultSecureKey = false;
  try {
    aStore.ReadSettings(settings);
    defaultSecureKey = aStore.ReadSecureKeys().SecureKey == flk::kDefaultSecureKey;
    servers = std::make_unique<RunningServers>(aStore, aOptions);
  } catch (const std::exception& error) {
    return StartFailed(flk::TStartFailure{0, error.what()}, aObserver);
  }
  if (const std::optional<flk::TStartFailure> failure = servers->Worker.WaitUntilStarted()) {
    return StartFailed(*failure, aObserver);
  }
  LogStart(aStore, settings, aOptions, defaultSecureKey);
  aObserver.Started();

  while (::sem_wait(&StopEvent) != 0 && errno == EINTR) {
  }
  flk::LogInfo("flkd stopping: SIGTERM");
  aObserver.Stopping();
  StartStopDeadline();
  servers->Worker.Terminate();
  servers->Worker.WaitFor();
  servers.reset();
  flk::LogInfo("flkd stopped: SIGTERM");
  return 0;
}

// The start by the service manager: standard error is the log (with level
// prefixes when it is the journal), standard output stays silent.
int RunService(flk::SettingsStore& aStore) {
  const std::shared_ptr<flk::LogSink> log = flk::MakeStandardErrorLogSink(flk::StandardErrorIsJournal());
  flk::SetLogSink(log);
  InstallSignalHandlers();
  ServiceManagerObserver observer;
  flk::TStartOptions options;
  try {
    options = aStore.ReadStartOptions();
  } catch (const std::exception& error) {
    return StartFailed(flk::TStartFailure{0, error.what()}, observer);
  }
  flk::SetLogSink(log, options.Level);
  return RunUntilStopped(aStore, options, observer);
}

// The child of a detaching start: a new session, the stop signal, /dev/null
// on the standard streams, the log to syslog; reports its start on `aPipe`.
int RunDetachedChild(flk::SettingsStore& aStore, const flk::TStartOptions& aOptions,
                     flk::TReadinessPipe& aPipe) {
  aPipe.CloseReadEnd();
  if (::setsid() < 0) {
    aPipe.ReportFailed(flk::TStartFailure{0, "Impossible to create an independent session"});
    return 1;
  }
  InstallSignalHandlers();
  ReplaceDescriptors(aPipe.WriteEnd());
  flk::SetLogSink(flk::MakeSyslogLogSink("flkd"), aOptions.Level);
  ParentObserver observer(aPipe);
  return RunUntilStopped(aStore, aOptions, observer);
}

// The start from a shell without arguments. Forks before any thread runs;
// the parent prints what the child reports and exits, leaving no child
// behind when the start failed. Errors before the fork (settings unreadable
// or refused, fork failed) propagate.
int StartDetached(flk::SettingsStore& aStore) {
  const flk::TWorkerThread::TServerTest test = flk::TWorkerThread::TestServer(aStore);
  if (!test.PortFree) {
    std::cout << flk::BusyPortMessage(test.Settings.FLKD_Port);
    return 1;
  }
  const flk::TStartOptions options = aStore.ReadStartOptions();
  flk::TReadinessPipe pipe;
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) throw flk::Exception("Error forking the process");
  if (child == 0) return RunDetachedChild(aStore, options, pipe);

  pipe.CloseWriteEnd();
  const flk::TReadinessPipe::TReport report = pipe.WaitForReport(kStartReportLimit);
  if (!report.Failure) {
    std::cout << flk::ListeningMessage(test.Settings);
    return 0;
  }
  if (!report.Received) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (report.Failure->Port != 0) {
    // The specified line names the service's port; the detail line names
    // the port that could not be bound.
    std::cout << flk::BusyPortMessage(test.Settings.FLKD_Port, report.Failure->Reason);
  } else {
    std::cerr << "flkd: " << report.Failure->Reason << "\n";
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingThreshold);
  ::sem_init(&StopEvent, 0, 0);
  flk::SettingsStore settings(flk::SettingsFolderOf(argc > 0 && argv[0] != nullptr ? argv[0] : ""));

  if (::getppid() < 2) {
    try {
      return RunService(settings);
    } catch (const std::exception& error) {
      // An error of the orderly stop.
      flk::LogError(std::string("flkd stopped: ") + error.what());
      return 1;
    }
  }

  PrintBanner(std::cout);
  if (argc > 1) return RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), settings);
  try {
    return StartDetached(settings);
  } catch (const std::exception& error) {
    // Unhandled start-up errors: settings unreadable or refused, fork
    // failed; in the detached child, an error of the orderly stop.
    flk::LogError(std::string("flkd stopped: ") + error.what());
    std::cerr << "flkd: " << error.what() << "\n";
    return 1;
  }
}
