// The flkd command line, through the real binary started by a symbolic link
// in a temporary folder, so that its settings file lives there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "support/Process.h"
#include "support/TempDir.h"

namespace flk {
namespace {

// The expected banner ends with the current local year, read at the moment the output is checked.
std::string Banner() {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  return "Ferrolink for Linux 1.7.10, (c) " + std::to_string(local.tm_year + 1900) + "\n\n";
}

const std::string kUsage =
    "Usage:\n  [-help | -h]\n  [-password <NewPassword>] [-port <NewListenPort>]\n\n";
const std::string kUpdated = "Settings have been updated and will be used on the next server restart\n\n";
const std::string kInvalidOption = "Invalid option, try -h for help\n";
// MD5 of "pw".
const std::string kPwDigest = "8FE4C11451281C094A6578E6DDBF5EED";

class FlkdCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link sits in the fixture's temporary folder, and cfg() is the settings file beside it;
    // each test gets its own fixture and folder.
    std::filesystem::create_symlink(FLKD_BINARY, link());
  }

  std::string link() const { return dir_.file("flkd"); }
  std::string cfg() const { return dir_.file("flkd.cfg"); }
  // Runs the binary through the link, so argument zero names the temporary folder unless the
  // options override it.
  test::ProcessResult Run(const std::vector<std::string>& args, test::ProcessOptions options = {}) {
    return test::RunProcess(link(), args, options);
  }

  test::TempDir dir_;
};

struct CommandLineCase {
  std::vector<std::string> args;
  std::string output;     // after the banner
  std::string fileText;   // the settings file afterwards; empty: no file
};

TEST_F(FlkdCommandLine, HandlesEachSwitchFormAndExitsZero) {
  // The FLKM defaults that every written file starts with; each case appends the FLKD keys it
  // expects.
  const std::string written = "[FLKD]\nFLKM_Hostname=\nFLKM_Port=8100\n";
  // Switches ignore case and take a separated, colon or joined value, while "--help", "/h" and
  // bare words are rejected. -password without a value stores an empty LocalHash, and a second
  // -password is ignored. A bad port after a password still saves the password.
  const CommandLineCase cases[] = {
      {{"-help"}, kUsage, ""},
      {{"-H"}, kUsage, ""},
      {{"--help"}, kInvalidOption, ""},
      {{"/h"}, kInvalidOption, ""},
      {{"help"}, kInvalidOption, ""},
      {{"-help", "-password", "pw"}, kUsage, ""},
      {{"-password"}, kUpdated, written + "FLKD_Port=8080\nLocalHash=\n"},
      {{"-password", "-port", "9000"}, kUpdated, written + "FLKD_Port=9000\nLocalHash=\n"},
      {{"-port:9000"}, kUpdated, written + "FLKD_Port=9000\n"},
      {{"-PORT9000"}, kUpdated, written + "FLKD_Port=9000\n"},
      {{"-port", "abc"}, "Port value 'abc' is invalid!\n" + kInvalidOption, ""},
      {{"-port", "-1"}, "Port value '' is invalid!\n" + kInvalidOption, ""},
      {{"-port:-1"}, "Port value '-1' is invalid!\n" + kInvalidOption, ""},
      // Ports of 0 or less are never written.
      {{"-port", "0"}, kUpdated, written},
      {{"-port:-7"}, kUpdated, written},
      {{"-password", "pw", "-port", "abc"}, "Port value 'abc' is invalid!\n" + kUpdated,
       written + "FLKD_Port=8080\nLocalHash=" + kPwDigest + "\n"},
      {{"-password:pw", "-password", "other"}, kUpdated,
       written + "FLKD_Port=8080\nLocalHash=" + kPwDigest + "\n"},
  };
  for (const CommandLineCase& c : cases) {
    // Removing the file first keeps each case from seeing the settings left by the one before.
    std::filesystem::remove(cfg());
    const test::ProcessResult result = Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 0) << label;
    EXPECT_EQ(result.output, Banner() + c.output) << label;
    if (c.fileText.empty()) {
      EXPECT_FALSE(std::filesystem::exists(cfg())) << label;
    } else {
      EXPECT_EQ(test::ReadFile(cfg()), c.fileText) << label;
    }
  }
}

TEST_F(FlkdCommandLine, PasswordChangesKeepTheRestOfTheFile) {
  // Starts from a file with an extra SecureKey entry, to show that it and the key order survive
  // and that the missing FLKM keys are appended at the end.
  test::WriteFile(cfg(), "[FLKD]\nFLKD_Port=7000\nLocalHash=" + kPwDigest + "\nSecureKey=MINE\n");
  EXPECT_EQ(Run({"-port", "7001"}).output, Banner() + kUpdated);
  EXPECT_EQ(test::ReadFile(cfg()),
            "[FLKD]\nFLKD_Port=7001\nLocalHash=" + kPwDigest +
                "\nSecureKey=MINE\nFLKM_Hostname=\nFLKM_Port=8100\n");
  Run({"-password"});
  // A bare -password clears the stored digest.
  EXPECT_NE(test::ReadFile(cfg()).find("LocalHash=\n"), std::string::npos);
}

TEST_F(FlkdCommandLine, SettingsFailuresPrintTheHintAndExitZero) {
  // A folder where the settings file should be makes the read fail.
  std::filesystem::create_directory(cfg());
  test::ProcessResult result = Run({"-port", "9000"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            Banner() + "Failed to read Ferrolink settings! Try running Ferrolink using \"sudo\"\n");

  // Argument zero decides the folder; one below a plain file cannot be made.
  std::filesystem::remove(cfg());
  test::WriteFile(dir_.file("plain"), "");
  test::ProcessOptions options;
  options.argumentZero = dir_.file("plain/sub/flkd");
  result = Run({"-h"}, options);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.output.find("Not a directory Try running Ferrolink using \"sudo\"\n"),
            std::string::npos)
      << result.output;
}

TEST_F(FlkdCommandLine, UnwritableSettingsFolderPrintsTheHint) {
  test::ProcessOptions options;
  // Root ignores folder permissions, so for root the folder mode alone would not stop the write.
  if (::geteuid() == 0) {
    // Root writes anywhere; run the program as an unprivileged user in a
    // folder that user may read but not change.
    options.user = test::NobodyUser();
    if (!options.user) GTEST_SKIP() << "no unprivileged user to run as";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  } else {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0555));
  }
  const test::ProcessResult result = Run({"-password", "pw"}, options);
  // The messages tie 126 to a failed user switch and 127 to an unreachable binary; either would
  // make the expectations below meaningless.
  ASSERT_NE(result.exitStatus, 126) << "could not switch user";
  ASSERT_NE(result.exitStatus, 127) << "the binary is not reachable for the unprivileged user";
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output,
            Banner() + "Failed to write Ferrolink settings! Try running Ferrolink using \"sudo\"\n");
  // The failed write leaves no partial settings file behind.
  EXPECT_FALSE(std::filesystem::exists(cfg()));
}

}  // namespace
}  // namespace flk
