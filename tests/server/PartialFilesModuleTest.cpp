// The module's sweeps of the partial files of resumable copies: at its start
// and on the host's hourly call, by the setting PartialFileDays; partial
// files survive the module.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "files/PartialFiles.h"
#include "server/ModuleFixture.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kDay = 24 * 60 * 60;

class PartialFilesModule : public test::ModuleTest {
 protected:
  std::string Journal() const { return Path("flkd.partials"); }
  // Writes a file last changed `days` ago and lists it as a partial file.
  std::string ListedPartial(const std::string& name, const std::string& content, std::time_t days) {
    const std::string path = Path(name);
    test::WriteFileDated(path, content, std::time(nullptr) - days * kDay);
    TPartialFiles(files_, Journal()).Add(path);
    return path;
  }
  std::unique_ptr<TAppSrv_Module> MakeModuleWith(const TStartOptions& aOptions) {
    return std::make_unique<TAppSrv_Module>(ModuleSettings(), nullptr, settings_, files_, aOptions);
  }
  bool Listed(const std::string& path) { return TPartialFiles(files_, Journal()).Contains(path); }
};

TEST_F(PartialFilesModule, StartDeletesListedPartialsOlderThanTheSettingAndEmptyOnes) {
  const std::string old = ListedPartial("old", "data", 8);
  const std::string young = ListedPartial("young", "data", 6);
  const std::string empty = ListedPartial("empty", "", 0);
  const std::string unlisted = Path("unlisted");
  test::WriteFileDated(unlisted, "data", std::time(nullptr) - 30 * kDay);

  module_ = MakeModuleWith(TStartOptions{});
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(unlisted));

  module_->Start();
  module_.reset();
  // Not a safe file: it survives the module and stays listed.
  EXPECT_EQ(test::ReadFile(young), "data");
  EXPECT_TRUE(Listed(young));
  EXPECT_FALSE(Listed(old));
  EXPECT_FALSE(Listed(empty));
}

TEST_F(PartialFilesModule, SettingAndReadOnlyDecideWhatTheStartDeletes) {
  const struct {
    const char* name;
    std::int32_t days;
    bool readOnly;
    bool twoDaysOldKept;
    bool twentyDaysOldKept;
  } cases[] = {
      {"default", kDefaultPartialFileDays, false, true, false},
      {"one day", 1, false, false, false},
      {"0: every one", 0, false, false, false},
      {"longest", kMaxPartialFileDays, false, true, true},
      {"read-only: none", 0, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string twoDays = ListedPartial("two days", "data", 2);
    const std::string twentyDays = ListedPartial("twenty days", "data", 20);
    TStartOptions options;
    options.PartialFileDays = c.days;
    options.ReadOnly = c.readOnly;
    MakeModuleWith(options).reset();
    EXPECT_EQ(fs::exists(twoDays), c.twoDaysOldKept);
    EXPECT_EQ(fs::exists(twentyDays), c.twentyDaysOldKept);
    fs::remove(twoDays);
    fs::remove(twentyDays);
  }
}

TEST_F(PartialFilesModule, SweepWhileRunningDeletesExpiredButNotEmptyPartials) {
  const std::string aging = ListedPartial("aging", "data", 6);
  const std::string emptied = ListedPartial("emptied", "data", 6);
  StartModule();
  ASSERT_TRUE(fs::exists(aging));
  ASSERT_TRUE(fs::exists(emptied));

  // While the module runs, one grows old and the other is emptied (as a
  // copy that starts its partial anew does).
  test::WriteFileDated(aging, "data", std::time(nullptr) - 8 * kDay);
  test::WriteFile(emptied, "");
  module_->SweepPartialFiles();
  EXPECT_FALSE(fs::exists(aging));
  EXPECT_TRUE(fs::exists(emptied));
}

}  // namespace
}  // namespace flk
