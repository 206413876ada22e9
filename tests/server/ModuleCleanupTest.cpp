// What destroying the server module leaves behind. A test binary of its own:
// destroying a module frees the process's safe-files list for good, so no
// other module may have been destroyed in this process before.

#include <gtest/gtest.h>

#include <filesystem>

#include "files/FuncInterface.h"
#include "files/SafeFilesList.h"
#include "hashing/HashThread.h"
#include "net/TcpProbe.h"
#include "server/ModuleFixture.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

class ModuleCleanup : public test::ModuleTest {};

// The module's hasher serves the process while the module lives; the
// temporary files of unfinished safe uploads go with the module.
TEST_F(ModuleCleanup, RemovesTheHasherAndUnfinishedUploads) {
  StartModule();
  EXPECT_TRUE(ProcessHasher());
  const std::string unfinished = Path("upload.tmp");
  test::WriteFile(unfinished, "partial");
  ASSERT_TRUE(AddSafeFile(unfinished));

  module_.reset();
  EXPECT_FALSE(ProcessHasher());
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  EXPECT_FALSE(net::CanConnect("127.0.0.1", port_, 2s));
}

}  // namespace
}  // namespace flk
