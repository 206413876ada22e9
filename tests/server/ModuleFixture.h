#pragma once
// A server module started in-process on free loopback ports, with its
// settings store on a temporary folder, and clients that talk to it over
// TLS.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "config/ServiceSettings.h"
#include "files/PosixFileSystem.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"
#include "server/AppServer_Module.h"
#include "support/FaultyFileSystem.h"
#include "support/Ports.h"
#include "support/RpcParams.h"
#include "support/TempDir.h"

namespace flk::test {

inline constexpr char kTestSecureKey[] = "00112233445566778899AABBCCDDEEFF";

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings the module is created with (before StartModule).
  TConfigRTCSettings ModuleSettings() const;
  // A module on the test's settings store and `aFileSystem`.
  std::unique_ptr<TAppSrv_Module> MakeModule(const TConfigRTCSettings& aSettings,
                                             IAppSrvCallbacks* aCallbacks, FileSystem& aFileSystem);
  std::unique_ptr<TAppSrv_Module> MakeModule(const TConfigRTCSettings& aSettings,
                                             IAppSrvCallbacks* aCallbacks = nullptr) {
    return MakeModule(aSettings, aCallbacks, files_);
  }
  // Creates and starts module_ with ModuleSettings() on `aFileSystem`.
  void StartModule(FileSystem& aFileSystem);
  void StartModule() { StartModule(files_); }
  // A client of the module; `aLocalAddress`: the loopback address it
  // connects from (empty: the system's choice).
  std::unique_ptr<RpcClient> NewClient(const std::string& aLocalAddress = "") const;
  // Logs `aClient` on with the local password (none is set in a fresh
  // settings folder); fails the test when the logon fails.
  void LogOn(RpcClient& aClient, const std::string& aPassword = "") const;
  std::string Path(const std::string& aName) const { return dir_.file(aName); }
  // A local path in the client's form.
  static std::string ClientName(const std::string& aLocalPath);

  // The settings file ("flkd.cfg") lives in dir_ too.
  TempDir dir_;
  SettingsStore settings_{dir_.path().string() + "/"};
  // The real file system, and one that fails where a test asks it to.
  PosixFileSystem files_;
  FaultyFileSystem faultyFiles_;
  std::uint16_t port_ = 0;
  // Declared last: destroyed before what it uses.
  std::unique_ptr<TAppSrv_Module> module_;
};

// A started module on the real file system and a client logged on to it.
class LoggedOnModuleTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StartModule();
    client_ = NewClient();
    LogOn(*client_);
  }

  std::unique_ptr<RpcClient> client_;
};

}  // namespace flk::test
