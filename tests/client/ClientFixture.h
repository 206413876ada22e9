#pragma once
// A client logged on to a server module started in this process, with the
// folders "local" and "remote" in the test's folder. The module works on
// `faultyFiles_`, the real file system unless a test injects failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client/ServerConnection.h"
#include "server/ModuleFixture.h"

namespace flk::test {

class LoggedOnClientTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StartModule(faultyFiles_);
    connection_ = std::make_unique<client::ServerConnection>(
        client::ConnectionSettings{"127.0.0.1", port_, kTestSecureKey, ""});
    ASSERT_TRUE(connection_->logOn(""));
    std::filesystem::create_directories(Path("local"));
    std::filesystem::create_directories(Path("remote"));
  }

  std::unique_ptr<client::ServerConnection> connection_;
};

}  // namespace flk::test
