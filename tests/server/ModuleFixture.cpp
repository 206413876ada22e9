/*
 * Builds the server module under test and the clients that talk to it. SetUp chooses the port
 * before anything reads it. ModuleSettings turns on encryption, compression, both kinds of
 * timeouts and eight blocking threads on that port, with the shared test key. MakeModule joins
 * those settings with the test's settings store and a chosen file system, and StartModule keeps
 * the result in module_ and starts it. NewClient reaches the same port with the same key and
 * compression, so its calls match the module's settings, and TearDown destroys the module.
 */
#include "server/ModuleFixture.h"

namespace flk::test {

// port_ has to be set here, before any test calls ModuleSettings or NewClient, because both copy
// it.
void ModuleTest::SetUp() { port_ = FreeTcpPortPair(); }

// Resetting here stops the module while the settings store, the file systems and the temporary
// folder it was built on still exist.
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
  // The module and every client from NewClient must use this same key, or the encrypted channel
  // between them fails.
  settings.SecureKey = kTestSecureKey;
  return settings;
}

std::unique_ptr<TAppSrv_Module> ModuleTest::MakeModule(const TConfigRTCSettings& aSettings,
                                                       IAppSrvCallbacks* aCallbacks,
                                                       FileSystem& aFileSystem) {
  return std::make_unique<TAppSrv_Module>(aSettings, aCallbacks, settings_, aFileSystem);
}

void ModuleTest::StartModule(FileSystem& aFileSystem) {
  module_ = MakeModule(ModuleSettings(), nullptr, aFileSystem);
  module_->Start();
}

std::unique_ptr<RpcClient> ModuleTest::NewClient(const std::string& aLocalAddress) const {
  RpcClientSettings settings;
  settings.host = "127.0.0.1";
  settings.localAddress = aLocalAddress;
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
  // An ASSERT inside a void helper returns only from LogOn, not from the test that called it, so
  // that test keeps running after the failure has been recorded.
  ASSERT_TRUE(result.asBoolean()) << "logon failed";
}

std::string ModuleTest::ClientName(const std::string& aLocalPath) {
  return EncodeRemoteFileName(aLocalPath);
}

}  // namespace flk::test
