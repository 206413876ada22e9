#pragma once
// A server module started in-process on free loopback ports, with its
// settings in a temporary folder, and clients that talk to it over TLS.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"
#include "server/AppServer_Module.h"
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
  void StartModule();
  std::unique_ptr<RpcClient> NewClient() const;
  // Logs `aClient` on with the local password (none is set in a fresh
  // settings folder); fails the test when the logon fails.
  void LogOn(RpcClient& aClient, const std::string& aPassword = "") const;
  std::string Path(const std::string& aName) const { return dir_.file(aName); }
  // A local path in the client's form.
  static std::string ClientName(const std::string& aLocalPath);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TAppSrv_Module> module_;
};

}  // namespace flk::test
