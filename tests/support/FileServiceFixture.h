#pragma once
// Test helpers for the file service: an independent oracle of file
// metadata, a way to run a piece of a test as another user, and a file
// service with served folders or read-only.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "support/TempDir.h"

namespace flk::test {

// What the stat tool reports about `path`, read through a symbolic link with
// `follow`: an oracle independent of the code under test. Fails the calling
// test when the tool fails.
struct StatToolResult {
  std::uint32_t mode = 0;    // st_mode
  std::int64_t size = 0;
  std::int64_t mod = 0;      // seconds since 1970
  std::int64_t change = 0;
  std::int64_t access = 0;
};
StatToolResult RunStatTool(const std::string& path, bool follow);

// Seconds since 1970 as a day number, computed here rather than by the code
// under test.
TDateTime DayNumberOf(std::int64_t unixSeconds);

struct ChildResult {
  // 0 when `body` returned, 1 when it threw, -1 when the child did not end
  // normally, 126 when it could not become the user.
  int exitStatus = -1;
  // What `body` returned, or the message of what it threw.
  std::string output;
};

// Runs `body` in a forked child process under user id `user` (with that
// user's group and no supplementary groups) and waits for it. Needs the
// privilege to change user; the parent's state is untouched.
ChildResult RunAsUser(uid_t user, const std::function<std::string()>& body);

// A file service as the daemon makes it from its start options: the real
// file system limited to `roots` (empty: the whole machine) and, with
// `readOnly`, refusing changes both in the service and in the file system.
// Settings live in their own temporary folder; there is no background
// hasher.
class StartOptionsService {
 public:
  StartOptionsService(const std::vector<std::string>& roots, bool readOnly);
  StartOptionsService(const StartOptionsService&) = delete;
  StartOptionsService& operator=(const StartOptionsService&) = delete;

  PosixFileSystem& fileSystem() noexcept { return fileSystem_; }
  SettingsStore& settings() noexcept { return settings_; }
  FileService& service() noexcept { return *service_; }
  TAppSrvFunctions& functions() noexcept { return functions_; }

 private:
  TempDir settingsDir_;
  PosixFileSystem fileSystem_;
  SettingsStore settings_;
  std::shared_ptr<FileService> service_;
  TAppSrvFunctions functions_;
};

}  // namespace flk::test
