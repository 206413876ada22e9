// Which names the client may hand to the service: those whose client form
// the service takes back as the same name.

#include <gtest/gtest.h>

#include "client/RemoteNames.h"

namespace flk::client {
namespace {

TEST(RemoteNamesTest, OnlyNamesThatComeBackUnchangedCanBeNamed) {
  const struct {
    std::string_view path;
    bool canName;
    bool escaped;
  } kCases[] = {
      {"/srv/data/report.pdf", true, false},
      {"/srv/data/a:b", true, true},         // travels as a%3Ab, comes back as a:b
      {"/srv/data/a%3Ab", false, false},     // the service would take it as a:b
      {"/srv/data/100%", true, false},       // a "%" that starts no escape
      {"/srv/data/a%3ab", true, false},      // escapes are upper-case only
      {"/srv/data/what?", true, true},
      {"/srv/data/trailing ", true, true},   // a blank that ends a name travels as %20
      {"/srv/data/x%20", false, false},      // ... so a real "%20" there cannot be named
      {"/srv/data/x%20y", true, false},      // inside a name "%20" stays as it is
      {"/srv/data/caf\xE9", true, false},    // not UTF-8: "|E9", which no other name gives
      {"/srv/data/%7CE9", false, false},     // ... but its look-alike in escapes is taken as a byte
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(CanNameOnService(c.path), c.canName);
    EXPECT_EQ(HasEscapedForm(c.path), c.escaped);
  }
}

TEST(RemoteNamesTest, ANameTooLongToSendCannotBeNamed) {
  EXPECT_FALSE(CanNameOnService(std::string(40'000, 'a')));
}

}  // namespace
}  // namespace flk::client
