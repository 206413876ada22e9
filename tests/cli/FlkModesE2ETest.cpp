// Permission bits and the bandwidth limit through the real flk against the
// real daemon: get, put and mirror (in batches and one by one) keep each
// file's mode both ways; the daemon's "setmode" under ReadOnly and
// ServeRoots; --bwlimit slowing a copy down.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/FlkEndToEnd.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcClient.h"
#include "support/RpcParams.h"

namespace flk {
namespace {

using test::FlkE2E;
using test::FlkE2EServed;
using test::FlkResult;
using test::Params;

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
// The modes a copy keeps, an executable's and a read-only file's among them.
constexpr std::uint32_t kModes[] = {0600, 0640, 0750, 0755, 0700, 0444};

TEST_F(FlkE2EServed, GetAndPutKeepTheModeOnBothPaths) {
  // A small file goes in parts; one larger than a part on the channel, or
  // in parts with --no-channel.
  const struct {
    std::int64_t size;
    bool channel;
  } routes[] = {{100, true}, {5 * kMiB, true}, {5 * kMiB, false}};
  for (const auto& route : routes) {
    for (const std::uint32_t mode : kModes) {
      SCOPED_TRACE(std::to_string(route.size) + (route.channel ? " bytes, channel, " : " bytes, parts, ") + test::Octal(mode));
      test::WriteRandomFile(Local("source"), route.size, mode);
      fs::permissions(Local("source"), fs::perms(mode));
      std::vector<std::string> options;
      if (!route.channel) options.push_back("--no-channel");
      std::vector<std::string> put = options;
      put.insert(put.end(), {"put", Local("source"), Remote("copy")});
      const FlkResult putRun = Flk(put);
      ASSERT_EQ(putRun.status, 0) << putRun.err;
      EXPECT_EQ(test::Octal(test::PermissionBits(Remote("copy"))), test::Octal(mode));

      std::vector<std::string> get = options;
      get.insert(get.end(), {"get", Remote("copy"), Local("back")});
      const FlkResult getRun = Flk(get);
      ASSERT_EQ(getRun.status, 0) << getRun.err;
      EXPECT_EQ(test::Octal(test::PermissionBits(Local("back"))), test::Octal(mode));
    }
  }
}

TEST_F(FlkE2EServed, MirrorKeepsTheModeBothWaysInBatchesAndOneByOne) {
  const std::string tree = Local("tree");
  fs::create_directories(tree + "/sub");
  for (const std::uint32_t mode : kModes) {
    test::WriteFileWithMode(tree + "/f" + test::Octal(mode), "small " + test::Octal(mode), mode);
    test::WriteFileWithMode(tree + "/sub/g" + test::Octal(mode), "small " + test::Octal(mode), mode);
  }
  // Folders the copy makes get their source's bits too, a folder without
  // write permission only once it has been filled.
  fs::create_directories(tree + "/locked");
  test::WriteFile(tree + "/locked/inside", "inside");
  const struct {
    std::string name;
    std::uint32_t mode;
  } kFolders[] = {{"/sub", 0750}, {"/locked", 0555}};
  for (const auto& folder : kFolders) ASSERT_EQ(::chmod((tree + folder.name).c_str(), folder.mode), 0);
  for (const bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batches" : "one by one");
    const std::string remote = Remote(batches ? "batched" : "single");
    const std::string back = Local(batches ? "back-batched" : "back-single");
    fs::create_directory(back);
    std::vector<std::string> push = {"mirror", tree, remote};
    std::vector<std::string> pull = {"mirror", "--pull", back, remote};
    if (!batches) {
      push.insert(push.begin() + 1, "--no-batches");
      pull.insert(pull.begin() + 1, "--no-batches");
    }
    const FlkResult pushed = Flk(push);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    const FlkResult pulled = Flk(pull);
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    for (const std::uint32_t mode : kModes) {
      for (const std::string& name : {"/f" + test::Octal(mode), "/sub/g" + test::Octal(mode)}) {
        EXPECT_EQ(test::Octal(test::PermissionBits(remote + name)), test::Octal(mode)) << remote + name;
        EXPECT_EQ(test::Octal(test::PermissionBits(back + name)), test::Octal(mode)) << back + name;
      }
    }
    for (const auto& folder : kFolders) {
      EXPECT_EQ(test::Octal(test::PermissionBits(remote + folder.name)), test::Octal(folder.mode)) << folder.name;
      EXPECT_EQ(test::Octal(test::PermissionBits(back + folder.name)), test::Octal(folder.mode)) << folder.name;
    }
    EXPECT_EQ(test::ReadFile(back + "/locked/inside"), "inside");
  }
}

// The daemon as started: "setmode" is listed, obeys ReadOnly and the served
// folders, and refuses bits beyond 0777.
class FlkE2ESetMode : public FlkE2E {
 protected:
  // Starts the daemon with `aSettings` added to flkd.cfg and logs a client on.
  std::unique_ptr<RpcClient> StartWith(const std::string& aSettings) {
    test::WriteFile(daemon_.settingsFile(), test::ReadFile(daemon_.settingsFile()) + aSettings + "\n");
    if (!daemon_.StartServing()) return nullptr;
    std::unique_ptr<RpcClient> client = daemon_.Client();
    EXPECT_TRUE(client->execute("logon", Params({{"action", RpcValue::WideString("LOGIN")}})).asBoolean());
    return client;
  }

  // The error text of one "setmode" entry ("" when it was set), or the
  // whole call's error.
  static std::string SetMode(RpcClient& aClient, const std::string& aPath, std::int32_t aMode) {
    RpcValue files;
    files.newArray().append(
        Params({{"name", RpcValue::WideString(EncodeRemoteFileName(aPath))}, {"mode", RpcValue::Integer(aMode)}}));
    const RpcValue result = aClient.execute("setmode", Params({{"files", files}}));
    if (result.isType(RpcValue::Kind::Exception)) return result.asException();
    return result.asRecord().get("results").asArray().at(0).asString();
  }
};

TEST_F(FlkE2ESetMode, ServedFoldersConfineIt) {
  fs::create_directory(Remote("served"));
  test::WriteFileWithMode(Remote("served/inside"), "i", 0644);
  test::WriteFileWithMode(Remote("outside"), "o", 0600);
  fs::create_symlink(Remote("outside"), Remote("served/link"));
  const auto client = StartWith("ServeRoots=" + Remote("served"));
  ASSERT_TRUE(client);
  const TFLKDVersionInfo info = [&] {
    TFLKDVersionInfo read;
    read.PopulateFieldsFromRTC(client->execute("getversioninfo"));
    return read;
  }();
  EXPECT_TRUE(info.ListsExtension("setmode"));

  EXPECT_EQ(SetMode(*client, Remote("served/inside"), 0750), "");
  EXPECT_EQ(SetMode(*client, Remote("served/link"), 0666),
            "Access denied: \"" + Remote("served/link") + "\" is outside the served folders");
  EXPECT_EQ(SetMode(*client, Remote("outside"), 0666),
            "Access denied: \"" + Remote("outside") + "\" is outside the served folders");
  EXPECT_EQ(SetMode(*client, Remote("served/inside"), 04755),
            "Invalid mode 04755 for " + EncodeRemoteFileName(Remote("served/inside")) +
                ": only the permission bits 0 to 0777 may be set");
  EXPECT_EQ(test::Octal(test::PermissionBits(Remote("served/inside"))), "0750");
  EXPECT_EQ(test::Octal(test::PermissionBits(Remote("outside"))), "0600");
}

TEST_F(FlkE2ESetMode, ReadOnlyRefusesIt) {
  test::WriteFileWithMode(Remote("file"), "f", 0640);
  const auto client = StartWith("ReadOnly=1");
  ASSERT_TRUE(client);
  EXPECT_EQ(SetMode(*client, Remote("file"), 0600), "Access denied: the service is read-only (EAccessDenied)");
  EXPECT_EQ(test::Octal(test::PermissionBits(Remote("file"))), "0640");
}

TEST_F(FlkE2EServed, BandwidthLimitSlowsACopyDown) {
  test::WriteRandomFile(Remote("big"), 8 * kMiB, 8);
  const auto start = std::chrono::steady_clock::now();
  const FlkResult run = Flk({"--bwlimit", "2M", "get", Remote("big"), Local("big")});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(test::ToolFileDigest(EHM_SHA256, Local("big")), test::ToolFileDigest(EHM_SHA256, Remote("big")));
  // 8 MiB at 2 MiB/s (the channel's copy; the first part read before it
  // adds to it): at least about 4 s.
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 30.0);
}

}  // namespace
}  // namespace flk
