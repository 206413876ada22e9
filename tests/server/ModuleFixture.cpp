#include "server/ModuleFixture.h"

#include "config/ServiceSettings.h"
#include "files/FuncInterface.h"

namespace flk::test {

void ModuleTest::SetUp() {
  SetProgramPath(dir_.file("flkd"));
  port_ = FreeTcpPortPair();
}

void ModuleTest::TearDown() { module_.reset(); }

TConfigRTCSettings ModuleTest::ModuleSettings() const {
  TConfigRTCSettings settings;
  settings.Encrypt = true;
  settings.Compress = true;
  settings.RTCTimeouts = true;
  settings.SocketTimeouts = true;
  settings.Port = port_;
  settings.Blocking = true;
  settings.MultiThreaded = true;
  settings.Threads = 8;
  settings.SecureKey = kTestSecureKey;
  return settings;
}

void ModuleTest::StartModule() {
  module_ = std::make_unique<TAppSrv_Module>(ModuleSettings(), nullptr,
                                             std::make_shared<TAppSrvFunctions>());
  module_->Start();
}

std::unique_ptr<RpcClient> ModuleTest::NewClient() const {
  RpcClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.encrypt = true;
  settings.secureKey = kTestSecureKey;
  settings.compress = true;
  return std::make_unique<RpcClient>(settings);
}

void ModuleTest::LogOn(RpcClient& aClient, const std::string& aPassword) const {
  const RpcValue result = aClient.call(
      "logon", Params({{"username", RpcValue::WideString("admin")},
                       {"password", RpcValue::WideString(aPassword)},
                       {"action", RpcValue::WideString("LOGIN")}}));
  ASSERT_TRUE(result.asBoolean()) << "logon failed";
}

std::string ModuleTest::ClientName(const std::string& aLocalPath) {
  return EncodeRemoteFileName(aLocalPath);
}

}  // namespace flk::test
