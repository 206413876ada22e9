#pragma once
// Test helpers for the file service: a TAppSrvFunctions that can be created
// before the server module brings the remaining operations, and a way to run
// a piece of a test as another user.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "files/FuncInterface.h"

namespace flk::test {

// TAppSrvFunctions with the operations that arrive with the server module
// (system information, settings, shadow copies, deltas, drives): each of
// those throws Exception("not part of this test").
class TTestFileService final : public TAppSrvFunctions {
 public:
  void FSDetails(RpcValue& aResult) override;
  void GetSettings(RpcValue& aResult) override;
  void SetSettings(const std::string& aFLKMaddress, const std::string& aPassword,
                   bool aResetPasswordToBlank, std::int32_t aFLKMport, std::int32_t aFLKDport,
                   std::int64_t aCacheSize, RpcValue& aResult) override;
  void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser,
                         RpcValue& aResult) override;
  void GetShadowCopyState(const std::string& aSessionUser, RpcValue& aResult) override;
  void GetVersionInfo(std::int32_t aTCPServerPort, RpcValue& aResult) override;
  void QueryDelta(const std::string& aFilename, bool aAbort, RpcValue& aResult) override;
  void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                        EShadowCopyMode aShadowCopyMode, RpcValue& aResult) override;
  void DoesDriveExist(const std::string& aPath, bool aFlushDrive, RpcValue& aResult) override;
};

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

}  // namespace flk::test
