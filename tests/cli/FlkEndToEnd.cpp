/*
 * Helpers for the flk end-to-end tests: the fixture runs the flk binary as a child process against
 * the test daemon on loopback, always putting host and port first, and free functions write,
 * time-stamp and compare files in the temporary tree. SetUp makes the "local" and "remote" folders
 * each test works in; the served fixture then starts the daemon, so a failed start ends the test
 * before its body runs. ExpectSameTree reads both trees into maps keyed by relative path and
 * compares them entry by entry.
 */
#include "cli/FlkEndToEnd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

namespace flk::test {

namespace {

// Caps every flk run, whether in the foreground or started in the background.
constexpr int kFlkTimeoutSeconds = 60;

ProcessOptions FlkOptions(const std::vector<std::string>& aEnvironment) {
  ProcessOptions options;
  options.separateStreams = true;
  options.environment = aEnvironment;
  options.timeoutSeconds = kFlkTimeoutSeconds;
  return options;
}

struct TreeItem {
  bool folder = false;
  std::string digest;
  std::int64_t modified = 0;
};

// Keys are relative to aRoot, so trees under different roots line up. Folders get no digest and
// time 0, so only their presence and kind are compared.
std::map<std::string, TreeItem> ReadTree(const std::string& aRoot) {
  std::map<std::string, TreeItem> items;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(aRoot)) {
    const std::string relative = std::filesystem::relative(entry.path(), aRoot).string();
    if (entry.is_directory()) {
      items[relative] = TreeItem{true, "", 0};
    } else {
      items[relative] = TreeItem{false, ToolFileDigest(EHM_SHA256, entry.path().string()), ModifiedOf(entry.path().string())};
    }
  }
  return items;
}

}  // namespace

Json FlkResult::json() const {
  // Parsing with exceptions off gives a discarded value for bad output instead of throwing, so the
  // test records a failure and goes on.
  Json document = Json::parse(out, nullptr, false);
  if (document.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << out;
    return nullptr;
  }
  return document;
}

void FlkE2E::SetUpTestSuite() {
  // Done once per suite: flk children inherit this process's environment, so the runner's own
  // values would otherwise reach them.
  for (const char* name : {"FLK_PASSWORD", "FLK_KEY", "FLK_NEW_PASSWORD"}) ::unsetenv(name);
}

void FlkE2E::SetUp() {
  std::filesystem::create_directory(dir_.path() / "local");
  std::filesystem::create_directory(dir_.path() / "remote");
}

FlkResult FlkE2E::Flk(const std::vector<std::string>& args, const std::vector<std::string>& environment) const {
  std::vector<std::string> line = {"--host", "127.0.0.1", "--port", std::to_string(daemon_.port())};
  line.insert(line.end(), args.begin(), args.end());
  const ProcessResult run = RunProcess(FLK_BINARY, line, FlkOptions(environment));
  return FlkResult{run.exitStatus, run.standardOutput, run.standardError};
}

std::unique_ptr<ChildProcess> FlkE2E::StartFlk(const std::vector<std::string>& args) const {
  std::vector<std::string> line = {"--host", "127.0.0.1", "--port", std::to_string(daemon_.port())};
  line.insert(line.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(FLK_BINARY, line, FlkOptions({}));
}

void FlkE2EServed::SetUp() {
  FlkE2E::SetUp();
  ASSERT_TRUE(daemon_.StartServing());
}

void WriteRandomFile(const std::string& path, std::int64_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string content(static_cast<std::size_t>(size), '\0');
  // Each 64-bit word fills eight bytes, low byte first, and the inner bound stops at the end. For
  // example, size 10 draws two words and uses only 2 bytes of the second.
  for (std::size_t i = 0; i < content.size(); i += 8) {
    const std::uint64_t word = random();
    for (std::size_t b = 0; b < 8 && i + b < content.size(); ++b) content[i + b] = static_cast<char>(word >> (8 * b));
  }
  WriteFile(path, content);
}

void SetModified(const std::string& path, std::int64_t unixSeconds) {
  // Access time is left as it is (UTIME_OMIT); the modification time is set to whole seconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "cannot set the time of " << path;
}

std::int64_t ModifiedOf(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "no status of " << path;
    return -1;
  }
  // Gives whole seconds only, the precision SetModified sets and ExpectSameTree compares.
  return status.st_mtim.tv_sec;
}

std::vector<std::string> TransferTemporaries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Matches, for example, ".report.flk-1" but not "report.flk-1", whose name does not start with
    // a dot.
    if (name.front() == '.' && name.find(".flk-") != std::string::npos) names.push_back(name);
  }
  return names;
}

void ExpectSameTree(const std::string& expected, const std::string& actual) {
  const std::map<std::string, TreeItem> want = ReadTree(expected);
  const std::map<std::string, TreeItem> have = ReadTree(actual);
  for (const auto& [path, item] : want) {
    const auto found = have.find(path);
    if (found == have.end()) {
      ADD_FAILURE() << path << " is missing in " << actual;
      continue;
    }
    EXPECT_EQ(found->second.folder, item.folder) << path;
    EXPECT_EQ(found->second.digest, item.digest) << path;
    EXPECT_EQ(found->second.modified, item.modified) << path;
  }
  // This second pass finds entries only present in actual; the first pass covered missing and
  // differing ones.
  for (const auto& [path, item] : have) {
    if (!want.contains(path)) ADD_FAILURE() << path << " is extra in " << actual;
  }
}

}  // namespace flk::test
