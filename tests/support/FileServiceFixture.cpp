/*
 * Gives tests an outside view of file metadata through the system stat program and plain
 * arithmetic, runs a function as another user in a forked child whose text comes back through a
 * pipe, and builds a FileService from a root-limited file system and a settings store in a
 * temporary folder.
 */
#include "support/FileServiceFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/Process.h"

namespace flk::test {

namespace {

// Writes all of `text` to `fd`, ignoring failures (the reader then sees
// less).
void WriteAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // An interrupted write is retried; an error or a zero-byte write ends the loop with the rest
    // unwritten.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

StatToolResult RunStatTool(const std::string& path, bool follow) {
  std::vector<std::string> args;
  if (follow) args.push_back("-L");
  args.insert(args.end(), {"-c", "%f %s %Y %Z %X", path});
  const ProcessResult run = RunProcess("/usr/bin/stat", args);
  if (run.exitStatus != 0) ADD_FAILURE() << "stat " << path << ": " << run.output;
  StatToolResult result;
  std::istringstream fields(run.output);
  // The mode comes as hex from %f; the stream is switched back to decimal for the size and the
  // three times in seconds.
  fields >> std::hex >> result.mode >> std::dec >> result.size >> result.mod >> result.change >>
      result.access;
  return result;
}

TDateTime DayNumberOf(std::int64_t unixSeconds) {
  // Example: 86400 seconds gives 25570.0 and 43200 gives 25569.5.
  return 25569.0 + static_cast<double>(unixSeconds) / 86400.0;
}

ChildResult RunAsUser(uid_t user, const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const passwd* entry = ::getpwuid(user);
  // Without a passwd entry the user id doubles as the group id.
  const gid_t group = entry ? entry->pw_gid : user;

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Supplementary groups and the group id are changed before setuid, since once the child is the
    // user it could no longer change them; _exit keeps the child from running the parent's exit
    // handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(126);
    int status = 0;
    try {
      WriteAll(pipeFds[1], body());
    } catch (const std::exception& e) {
      WriteAll(pipeFds[1], e.what());
      status = 1;
    }
    ::_exit(status);
  }
  ::close(pipeFds[1]);

  ChildResult result;
  char buffer[4096];
  // End of file arrives once the child exits, because the parent has already closed its own write
  // end.
  while (true) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exitStatus at -1.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// Members are built in declaration order, so the temporary folder exists before the settings store
// takes its path, and the file system exists before the service refers to it.
StartOptionsService::StartOptionsService(const std::vector<std::string>& roots, bool readOnly)
    : fileSystem_(roots, readOnly),
      settings_(settingsDir_.path().string() + "/"),
      service_(std::make_shared<FileService>(FileServiceEnvironment{
          .fileSystem = fileSystem_,
          .settings = settings_,
          .safeFiles = std::make_shared<TSafeFilesList>(fileSystem_),
          .hasher = nullptr,
          .memoryBudget = nullptr,
          .readOnly = readOnly})),
      functions_(service_) {}

}  // namespace flk::test
