#pragma once
// Runs a program to completion and captures what it prints.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace flk::test {

struct ProcessResult {
  int exitStatus = -1;   // exit status, or -1 when the program did not exit normally
  std::string output;    // standard output and standard error, interleaved
};

struct ProcessOptions {
  // Argument zero as the program sees it; the executable path when empty.
  std::string argumentZero;
  // Runs the program under this user id (and its group) instead of ours.
  std::optional<uid_t> user;
  // The program is killed after this many seconds.
  int timeoutSeconds = 30;
};

ProcessResult RunProcess(const std::string& executable, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The user id of "nobody", or nullopt where there is no such user.
std::optional<uid_t> NobodyUser();

}  // namespace flk::test
