/*
 * Runs programs for tests. ChildProcess forks and execs with a merged environment, an optional
 * user switch and stdin from /dev/null, and captures stdout and stderr through pipes. Wait drains
 * the pipes until end of file or until the deadline set at construction, then reaps the child.
 * RunProcess combines the two, and the destructor kills and reaps a child that was never waited
 * for.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace flk::test {

namespace {

// The name is the text before the first '='; an entry without one is all name.
std::string NameOf(const std::string& aEntry) { return aEntry.substr(0, aEntry.find('=')); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& aExtra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    // Example: with the extra "HOME=/tmp", the parent's HOME entry is dropped and the extra is
    // appended at the end.
    for (const std::string& extra : aExtra) replaced = replaced || NameOf(extra) == NameOf(text);
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), aExtra.begin(), aExtra.end());
  return entries;
}

std::vector<char*> ExecPointers(std::vector<std::string>& aTexts) {
  std::vector<char*> pointers;
  // The pointers point into aTexts, which must outlive them unchanged; execve needs the closing
  // null.
  for (std::string& text : aTexts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args,
                           const ProcessOptions& options)
    : deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds)) {
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv;
  argv.push_back(options.argumentZero.empty() ? executable : options.argumentZero);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvPointers = ExecPointers(argv);
  std::vector<std::string> environment = ChildEnvironment(options.environment);
  std::vector<char*> environmentPointers = ExecPointers(environment);

  std::optional<gid_t> group;
  if (options.user) {
    const passwd* entry = ::getpwuid(*options.user);
    // Looked up before fork because getpwuid is not async-signal-safe; a uid without an entry
    // doubles as its group.
    group = entry ? entry->pw_gid : *options.user;
  }

  Pipe outputPipe = MakePipe();
  Pipe errorPipe = options.separateStreams ? MakePipe() : Pipe{};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(outputPipe.write.get(), 1);
    ::dup2(options.separateStreams ? errorPipe.write.get() : outputPipe.write.get(), 2);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    // If open returned 0, that descriptor already is stdin and must stay open.
    if (devNull > 0) ::close(devNull);
    // Exit 126 marks a failed user switch and 127 a failed execve, so a test can tell the two
    // apart.
    if (options.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*group) != 0 || ::setuid(*options.user) != 0) {
        ::_exit(126);
      }
    }
    ::execve(executable.c_str(), argvPointers.data(), environmentPointers.data());
    ::_exit(127);
  }
  output_ = std::move(outputPipe.read);
  error_ = std::move(errorPipe.read);
}

ChildProcess::~ChildProcess() {
  // A child that was never waited for is killed and reaped so no zombie remains.
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::Signal(int signal) const {
  // After Wait the pid may belong to another process, so no signal is sent.
  if (!waited_) ::kill(pid_, signal);
}

ProcessResult ChildProcess::Wait() {
  ProcessResult result;
  struct Stream {
    UniqueFd& fd;
    std::string* separate;
  };
  // The combined output gets every byte; standardOutput gets stdout only when stderr has its own
  // pipe, and standardError gets what that pipe delivers.
  Stream streams[] = {{output_, error_.valid() ? &result.standardOutput : nullptr},
                      {error_, &result.standardError}};
  char buffer[4096];
  while (output_.valid() || error_.valid()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // On timeout the child is killed and the loop left; the waitpid below still reaps it.
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    pollfd ready[2] = {{output_.get(), POLLIN, 0}, {error_.get(), POLLIN, 0}};
    // A poll timeout or interruption loops back to recheck the deadline.
    if (::poll(ready, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0) continue;
      const ssize_t n = ::read(streams[i].fd.get(), buffer, sizeof buffer);
      // End of file or a read error closes that stream; the loop ends once both are closed.
      if (n <= 0) {
        streams[i].fd.reset();
        continue;
      }
      result.output.append(buffer, static_cast<std::size_t>(n));
      if (streams[i].separate) streams[i].separate->append(buffer, static_cast<std::size_t>(n));
    }
  }

  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  // A child ended by a signal, including the timeout kill, leaves exitStatus at its default.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  return ChildProcess(executable, args, options).Wait();
}

std::optional<uid_t> NobodyUser() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return entry->pw_uid;
}

}  // namespace flk::test
