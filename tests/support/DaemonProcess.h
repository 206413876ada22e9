#pragma once
// The real daemon binary, run the way an administrator runs it: through a
// symbolic link "flkd" in a folder of the test's, so that its settings file
// flkd.cfg lives beside the link.
//
// A start without arguments detaches: the started process exits and the
// daemon runs on in its own session. The constructor makes the test process
// a child subreaper, so the detached daemon becomes its child; it is found
// as the process whose argument zero is the link, stopped with SIGTERM by
// Terminate and with SIGKILL when the object goes. The daemon binds the
// fixed UDP discovery port, so tests that start one must not run at the
// same time as other such tests.
//
// Not thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/FLKDCommon.h"
#include "rpc/RpcClient.h"
#include "support/Process.h"

namespace flk::test {

// True when nothing holds the discovery port on the IPv4 wildcard address.
// A daemon that cannot bind it serves nothing at all.
bool DiscoveryPortFree();

class DaemonProcess {
 public:
  // Links `aBinary` as `aFolder`/flkd and writes `aFolder`/flkd.cfg with
  // FLKD_Port set to a free port P (P + 1, the transfer channel, free too).
  // The folder must exist and hold neither file yet.
  DaemonProcess(const std::string& aBinary, const std::filesystem::path& aFolder);
  // Kills a daemon that is still running and collects it.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const std::string& link() const noexcept { return link_; }
  std::string settingsFile() const;
  std::uint16_t port() const noexcept { return port_; }
  // The detached daemon, or -1 when none was started or it was stopped.
  pid_t pid() const noexcept { return pid_; }

  // Runs the link with `aArgs` in the foreground (a change of the settings
  // by command line, or with no arguments a start) and returns what it
  // printed. A start that exits with status 0 is followed by a search of up
  // to ten seconds for the detached daemon, whose id pid() then gives.
  ProcessResult Run(const std::vector<std::string>& aArgs = {}, const ProcessOptions& aOptions = {});
  // Starts the daemon (as `aOptions.user` when set) and waits up to ten
  // seconds until it accepts connections on port(). False, with the reason
  // added as a test failure, when it does not, or when another program
  // holds the discovery port (the daemon would then serve nothing).
  bool StartServing(const ProcessOptions& aOptions = {});
  // Sends SIGTERM to the daemon and waits up to ten seconds for its end.
  // Returns its exit status; -1 when it was ended by a signal, or when none
  // runs, or when it did not end in time (pid() then still names it).
  int Terminate();
  // A process whose argument zero is the link (any daemon of this folder,
  // started by Run or otherwise), or -1 when none runs.
  pid_t find() const;

  // A client of the daemon's HTTP port on 127.0.0.1 with the built-in key.
  std::unique_ptr<RpcClient> Client() const;
  // A client logged on with the empty password (a daemon's first run) that
  // has started a safe copy to `aTemporary` and never finishes it; a failed
  // step is added as a test failure.
  std::unique_ptr<RpcClient> StartUnfinishedSafeCopy(const std::string& aTemporary) const;

 private:
  std::string link_;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace flk::test
