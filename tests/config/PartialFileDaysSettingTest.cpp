// The start option PartialFileDays: whole days from 0 to 3650, default 7;
// anything else falls back to the default and says so.

#include <gtest/gtest.h>

#include <string>

#include "config/ServiceSettings.h"
#include "support/TempDir.h"

namespace flk {
namespace {

TEST(PartialFileDaysSetting, RangeIsCheckedAndProblemsNamed) {
  test::TempDir dir;
  // The store reads flkd.cfg from this folder. With no file present, PartialFileDays gets the
  // default of 7 and no problem is recorded.
  SettingsStore store(dir.path().string() + "/");
  EXPECT_EQ(store.ReadStartOptions().PartialFileDays, 7);

  const struct {
    const char* value;
    std::int32_t days;
    bool problem;
  } cases[] = {
      {"0", 0, false},     {" 30 ", 30, false}, {"3650", 3650, false}, {"", 7, false},
      {"3651", 7, true},   {"-1", 7, true},     {"seven", 7, true},    {"2.5", 7, true},
      {"99999999999", 7, true},
  };
  // Blanks around a number are accepted, and an empty value counts as unset with no problem.
  // Values out of range, negative, non-numeric, fractional or too large for the type give 7 and
  // exactly one problem.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case rewrites the whole file, so only one value is present at a time.
    test::WriteFile(dir.file("flkd.cfg"), std::string("[FLKD]\nPartialFileDays=") + c.value + "\n");
    const TStartOptions options = store.ReadStartOptions();
    EXPECT_EQ(options.PartialFileDays, c.days);
    if (c.problem) {
      ASSERT_EQ(options.Problems.size(), 1u);
      EXPECT_EQ(options.Problems[0], std::string("Invalid setting PartialFileDays=\"") + c.value +
                                         "\": using 7 (whole days from 0 to 3650)");
    } else {
      EXPECT_TRUE(options.Problems.empty());
    }
  }
}

}  // namespace
}  // namespace flk
