#pragma once
// Runs a program and captures what it prints: to completion (RunProcess), or
// in the background for a test that signals it while it works
// (ChildProcess).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace flk::test {

struct ProcessResult {
  int exitStatus = -1;   // exit status, or -1 when the program did not exit normally
  std::string output;    // standard output and standard error, interleaved
  // Filled only with ProcessOptions::separateStreams.
  std::string standardOutput;
  std::string standardError;
};

struct ProcessOptions {
  // Argument zero as the program sees it; the executable path when empty.
  std::string argumentZero;
  // Runs the program under this user id (and its group) instead of ours.
  std::optional<uid_t> user;
  // The program is killed after this many seconds.
  int timeoutSeconds = 30;
  // "NAME=value" entries added to the environment the program inherits,
  // replacing inherited entries of the same name.
  std::vector<std::string> environment;
  // Standard output and standard error travel on two pipes and are kept
  // apart as well; `output` then holds them in the order they were read,
  // which is the order they were written only per stream.
  bool separateStreams = false;
};

// Our environment with the "NAME=value" entries `aExtra` added; inherited
// entries of the same name are replaced.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& aExtra);
// The texts as the null-terminated array execve takes; valid while `aTexts`
// lives unchanged.
std::vector<char*> ExecPointers(std::vector<std::string>& aTexts);

// A program started in the background with standard input on /dev/null.
// Not thread-safe.
class ChildProcess {
 public:
  // Starts `executable`; throws std::runtime_error when it cannot fork. A
  // program that cannot be run exits with 127 (126: the user switch failed).
  ChildProcess(const std::string& executable, const std::vector<std::string>& args,
               const ProcessOptions& options = {});
  // Kills the program with SIGKILL unless it has been waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Sends `signal` unless the program has been waited for.
  void Signal(int signal) const;
  // Reads what the program prints until it ends and collects its status;
  // kills it first when the options' time-out (counted from the start)
  // passes. Call once.
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  UniqueFd output_;  // standard output (and standard error unless separate)
  UniqueFd error_;   // standard error with separate streams, else none
  std::chrono::steady_clock::time_point deadline_;
  bool waited_ = false;
};

ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The user id of "nobody", or nullopt where there is no such user.
std::optional<uid_t> NobodyUser();

}  // namespace flk::test
