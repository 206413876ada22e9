#pragma once
// The flk program end to end: a real daemon in a temporary folder on
// loopback, and flk run as its own process against it, as a user runs it.
// Remote paths are this machine's paths, so a test prepares and checks the
// service's files directly in the folder "remote" and its own in "local".

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DaemonProcess.h"
#include "support/DigestOracle.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace flk::test {

using Json = nlohmann::json;

// What one run of flk gave.
struct FlkResult {
  int status = -1;  // exit status; -1 when flk did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
  // Standard output as JSON; adds a test failure and gives null when it is
  // not one JSON document.
  Json json() const;
};

// The daemon is set up (free port, settings file) but not started, so a
// test can change its settings or start it as another user first.
class FlkE2E : public ::testing::Test {
 protected:
  // flk reads FLK_PASSWORD, FLK_KEY and FLK_NEW_PASSWORD: those of the
  // person running the tests must not reach it.
  static void SetUpTestSuite();
  void SetUp() override;

  // Runs flk with "--host 127.0.0.1 --port PORT" before `args`, and the
  // "NAME=value" entries `environment` added to its environment.
  FlkResult Flk(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) const;
  // The same, started in the background.
  std::unique_ptr<ChildProcess> StartFlk(const std::vector<std::string>& args) const;

  std::string Local(const std::string& name) const { return dir_.file("local/" + name); }
  std::string Remote(const std::string& name) const { return dir_.file("remote/" + name); }

  TempDir dir_;
  DaemonProcess daemon_{FLKD_BINARY, dir_.path()};
};

// The same with the daemon started, without a password.
class FlkE2EServed : public FlkE2E {
 protected:
  void SetUp() override;
};

// `size` bytes of content fixed by `seed` into `path`, replacing the file.
void WriteRandomFile(const std::string& path, std::int64_t size, unsigned seed);
void SetModified(const std::string& path, std::int64_t unixSeconds);
std::int64_t ModifiedOf(const std::string& path);
// The names in `folder` of the temporary files of transfers ("." NAME
// ".flk-" ...).
std::vector<std::string> TransferTemporaries(const std::string& folder);
// Adds a test failure for every difference between two trees: an entry
// missing on one side, a folder against a file, file content or
// modification time.
void ExpectSameTree(const std::string& expected, const std::string& actual);

}  // namespace flk::test
