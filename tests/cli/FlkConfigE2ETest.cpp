// flk as a user starts it: host aliases from the config file, FLK_HOST, an
// IPv6 literal, --version, and the exit status of a copy stopped by a
// signal.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cli/FlkEndToEnd.h"
#include "config/ProductVersion.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::FlkE2EServed;
using test::FlkResult;

namespace fs = std::filesystem;

class FlkConfigE2E : public FlkE2EServed {
 protected:
  // Runs flk with exactly `args` (no --host or --port of the fixture's),
  // with XDG_CONFIG_HOME in the test's folder and `environment` added.
  FlkResult Run(const std::vector<std::string>& args, std::vector<std::string> environment = {}) const {
    test::ProcessOptions options;
    options.separateStreams = true;
    options.timeoutSeconds = 60;
    environment.push_back("XDG_CONFIG_HOME=" + dir_.file("config"));
    environment.push_back("FLK_HOST=");
    options.environment = environment;
    const test::ProcessResult run = test::RunProcess(FLK_BINARY, args, options);
    return FlkResult{run.exitStatus, run.standardOutput, run.standardError};
  }

  void WriteConfig(const std::string& text) const {
    fs::create_directories(dir_.path() / "config" / "flk");
    test::WriteFile(dir_.file("config/flk/config"), text);
  }

  // A password file with the daemon's first-run password (empty).
  std::string PasswordFile(mode_t mode) const {
    const std::string path = dir_.file("password");
    test::WriteFile(path, "\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
};

TEST_F(FlkConfigE2E, AnAliasOfTheConfigFileNamesHostPortAndPasswordFile) {
  const std::string password = PasswordFile(0600);
  WriteConfig("[box]\nhost = 127.0.0.1\nport = " + std::to_string(daemon_.port()) + "\npassword-file = " + password +
              "\n");
  for (const auto& [args, environment] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"--host", "box", "info", "--json"}, {}},
           {{"info", "--json"}, {"FLK_HOST=box"}},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args) + ::testing::PrintToString(environment));
    const FlkResult run = Run(args, environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.json()["host"], "127.0.0.1");
    EXPECT_EQ(run.json()["port"], daemon_.port());
  }

  // A password file others may read is refused before anything is sent.
  ASSERT_EQ(::chmod(password.c_str(), 0644), 0);
  const FlkResult open = Run({"--host", "box", "info"});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err, "flk: info: The password file \"" + password + "\" named in the config file \"" +
                          dir_.file("config/flk/config") + "\" is readable by others (mode 0644); make it 0600\n");
  // Given on the command line instead, the file is the user's own choice.
  const FlkResult explicitFile = Run({"--host", "box", "--password-file", password, "info"});
  EXPECT_EQ(explicitFile.status, 0) << explicitFile.err;

  WriteConfig("[box]\nport = 0\n");
  const FlkResult badPort = Run({"--host", "box", "info"});
  EXPECT_EQ(badPort.status, 1);
  EXPECT_NE(badPort.err.find("section [box]: port \"0\""), std::string::npos) << badPort.err;
}

TEST_F(FlkConfigE2E, ConnectsToAnIpv6Literal) {
  const std::string port = std::to_string(daemon_.port());
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> environment;
  } cases[] = {
      {{"--host", "[::1]:" + port, "info", "--json"}, {}},
      {{"--host", "::1", "--port", port, "info", "--json"}, {}},
      {{"info", "--json"}, {"FLK_HOST=[::1]:" + port}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.environment));
    const FlkResult run = Run(c.args, c.environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.json()["host"], "::1");
    EXPECT_EQ(run.json()["port"], daemon_.port());
  }
  // Messages write the address in brackets.
  const FlkResult text = Run({"--host", "::1", "--port", port, "info"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("service:        [::1]:" + port + "\n"), std::string::npos) << text.out;
}

TEST_F(FlkConfigE2E, VersionNeedsNoService) {
  // 192.0.2.1 is a documentation address: nothing answers there.
  const FlkResult text = Run({"--host", "192.0.2.1", "--version"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "flk " + ProductVersion() + " (protocol " + ProductVersion() + ")\n");

  const FlkResult json = Run({"info", "--version", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.json(),
            (test::Json{{"program", "flk"}, {"version", ProductVersion()}, {"protocol", ProductVersion()}}));
}

// A sparse file of 1 GiB: made at once, yet long enough to copy that a
// test can stop the copy half-way.
void MakeBigFile(const std::string& aPath) {
  test::WriteFile(aPath, "");
  fs::resize_file(aPath, 1024LL * 1024 * 1024);
}

// Waits up to 30 seconds until a transfer temporary file in `aFolder` has
// grown to 8 MiB: the copy is then well under way.
bool CopyUnderWay(const std::string& aFolder) {
  return test::WaitUntil(
      [&] {
        for (const std::string& name : test::TransferTemporaries(aFolder)) {
          std::error_code error;
          const auto size = fs::file_size(fs::path(aFolder) / name, error);
          if (!error && size >= 8u * 1024 * 1024) return true;
        }
        return false;
      },
      30s, 5ms);
}

// Stopped by SIGINT or SIGTERM, flk cleans up as before, says so, and exits
// with 128 + the signal's number as the shell expects.
TEST_F(FlkConfigE2E, ACopyStoppedByASignalExitsWith128PlusTheSignal) {
  MakeBigFile(Remote("big"));
  const std::string target = Local("target");
  const struct {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    // Whole: an interrupted copy by delta keeps its partial file.
    auto flk = StartFlk({"get", "--whole-file", Remote("big"), target});
    const bool midway = CopyUnderWay(Local(""));
    flk->Signal(c.signal);
    const test::ProcessResult run = flk->Wait();
    ASSERT_TRUE(midway) << run.output;
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.standardError, "flk: get: Interrupted\n");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(test::TransferTemporaries(Local("")).empty());
  }
}

}  // namespace
}  // namespace flk
