// How flk shows text it did not write itself.

#include <gtest/gtest.h>

#include "cli/Output.h"

namespace flk::client {
namespace {

TEST(OutputTest, ServiceMessagesLoseOnlyTheTrailingErrorName) {
  const struct {
    std::string message;
    std::string shown;
  } kCases[] = {
      {"Cannot create file \"/d/x\". Permission denied (EFCreateError)", "Cannot create file \"/d/x\". Permission denied"},
      {"No such file: /d/x", "No such file: /d/x"},
      {"Disk (E) full (nearly)", "Disk (E) full (nearly)"},    // not a name at the end
      {"Odd name (Eab-c)", "Odd name (Eab-c)"},                // not a name: "-"
      {"Only (EOSError) inside", "Only (EOSError) inside"},    // not at the end
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ForDisplay(c.message), c.shown) << c.message;
}

TEST(OutputTest, ControlCharactersBecomeQuestionMarks) {
  EXPECT_EQ(Printable("a\x1b[2Jb\nc\rd\te\x7f" "f"), "a?[2Jb?c?d?e?f");
  EXPECT_EQ(Printable("caf\xC3\xA9 100%"), "caf\xC3\xA9 100%");  // UTF-8 and other text stay
}

}  // namespace
}  // namespace flk::client
