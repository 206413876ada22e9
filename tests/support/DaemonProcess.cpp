/*
 * Runs the real daemon binary through a link in the test's folder and manages the one daemon that
 * start detaches. The constructor writes the settings file, Run or StartServing start the daemon,
 * and find locates it by scanning /proc. The resulting id is kept in pid_, which Terminate clears
 * after collecting the process and the destructor kills if it is still set. Client and
 * StartUnfinishedSafeCopy talk to the daemon over port_, so they are useful only once StartServing
 * has returned true.
 */
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "config/ServiceSettings.h"
#include "net/TcpProbe.h"
#include "support/Ports.h"
#include "support/RpcParams.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace flk::test {

namespace {

using namespace std::chrono_literals;

// One limit shared by three waits: the search for the detached daemon, waiting for it to accept
// connections, and Terminate's wait for its end.
constexpr std::chrono::milliseconds kStartLimit = 10s;

}  // namespace

bool DiscoveryPortFree() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kDiscoveryPort);
  // The address is value-initialized, so sin_addr is zero, the IPv4 wildcard; a successful bind
  // means nothing holds the port there, and closing the socket releases it at once.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

DaemonProcess::DaemonProcess(const std::string& aBinary, const std::filesystem::path& aFolder)
    : link_((aFolder / "flkd").string()), folder_(aFolder), port_(FreeTcpPortPair()) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::filesystem::create_symlink(aBinary, link_);
  // The settings file holds only the port, so every other setting takes the daemon's default.
  WriteFile(settingsFile(), "[FLKD]\nFLKD_Port=" + std::to_string(port_) + "\n");
}

DaemonProcess::~DaemonProcess() {
  // pid_ is above zero only between a successful search in Run and a Terminate that saw the
  // process end.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string DaemonProcess::settingsFile() const { return (folder_ / "flkd.cfg").string(); }

std::unique_ptr<RpcClient> DaemonProcess::Client() const {
  RpcClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.secureKey = std::string(kDefaultSecureKey);
  return std::make_unique<RpcClient>(settings);
}

std::unique_ptr<RpcClient> DaemonProcess::StartUnfinishedSafeCopy(const std::string& aTemporary) const {
  auto client = Client();
  // The first logon of a fresh daemon, with the empty password.
  EXPECT_TRUE(client->call("logon", Params({{"action", RpcValue::WideString("LOGIN")}})).asBoolean());
  // The upload is left open on purpose; the returned client keeps the session that holds it.
  client->call("uploadstart", Params({{"filename", RpcValue::WideString(EncodeRemoteFileName(aTemporary))},
                                      {"safecopy", RpcValue::Boolean(true)}}));
  return client;
}

ProcessResult DaemonProcess::Run(const std::vector<std::string>& aArgs, const ProcessOptions& aOptions) {
  ProcessResult result = RunProcess(link_, aArgs, aOptions);
  // Only a start without arguments that exits with 0 detaches; the predicate assigns pid_ on every
  // try, so it ends as the found id or -1.
  if (aArgs.empty() && result.exitStatus == 0) WaitUntil([&] { return (pid_ = find()) > 0; }, kStartLimit);
  return result;
}

bool DaemonProcess::StartServing(const ProcessOptions& aOptions) {
  if (!DiscoveryPortFree()) {
    ADD_FAILURE() << "another program holds the UDP discovery port " << kDiscoveryPort
                  << "; a daemon started now would serve nothing";
    return false;
  }
  const ProcessResult started = Run({}, aOptions);
  if (started.exitStatus != 0) {
    ADD_FAILURE() << "the daemon did not start (status " << started.exitStatus << "): " << started.output;
    return false;
  }
  if (pid_ <= 0) {
    ADD_FAILURE() << "the detached daemon was not found";
    return false;
  }
  // Each connection probe may itself take up to one second within the overall limit.
  if (!WaitUntil([&] { return net::CanConnect("127.0.0.1", port_, 1s); }, kStartLimit)) {
    ADD_FAILURE() << "the daemon does not accept connections on port " << port_;
    return false;
  }
  return true;
}

int DaemonProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // WNOHANG lets WaitUntil poll; status is meaningful only once waitpid returns the daemon's own
  // id.
  if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kStartLimit)) return -1;
  pid_ = -1;
  // A daemon ended by a signal, for example SIGKILL, yields -1, the same value as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t DaemonProcess::find() const {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit names under /proc are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argumentZero;
    // cmdline separates arguments with NUL, so reading up to the first NUL gives argument zero,
    // which must equal the full link path.
    std::getline(cmdline, argumentZero, '\0');
    if (argumentZero == link_) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

}  // namespace flk::test
