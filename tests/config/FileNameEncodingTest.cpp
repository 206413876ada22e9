#include <gtest/gtest.h>

#include <random>

#include "config/FLKDCommon.h"

namespace flk {
namespace {

struct NameCase {
  const char* local;
  const char* remote;
};

TEST(FileNameEncoding, EncodesLocalNamesForTheClient) {
  const NameCase cases[] = {
      {"/home/u/a:b", "\\home\\u\\a%3Ab"},
      {"/x/name  ", "\\x\\name%20%20"},
      {"/x/a b/c", "\\x\\a b\\c"},
      {"/x/dir /f", "\\x\\dir%20\\f"},
      {"a%3Ab", "a%3Ab"},
      {"*?\"<>|", "%2A%3F%22%3C%3E%7C"},
      {"x\\y", "x%5Cy"},
      {" /  /", "%20\\%20%20\\"},
      {"a b", "a b"},
      {"", ""},
      {"/d\xC3\xA9j\xC3\xA0 vu ", "\\d\xC3\xA9j\xC3\xA0 vu%20"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(EncodeRemoteFileName(c.local), c.remote) << c.local;
}

TEST(FileNameEncoding, DecodesClientNames) {
  const NameCase cases[] = {
      {"/home/u/a:b", "\\home\\u\\a%3Ab"},
      {"C:/data", "C%3A\\data"},
      {"a%20b/c", "a%20b\\c"},
      {"a /c", "a%20\\c"},
      {"x\\y", "x%5Cy"},
      {"a:b", "a%3Ab"},
      {"a%3ab", "a%3ab"},  // lower-case escapes stay as they are
      {"/x/name  ", "\\x\\name%20%20"},
      {"a%20b ", "a%20b%20"},  // only the run that ends the component becomes a blank
      {"%2", "%2"},
      {"", ""},
  };
  for (const NameCase& c : cases) EXPECT_EQ(DecodeRemoteFileName(c.remote), c.local) << c.remote;
}

TEST(FileNameEncoding, PercentInALocalNameDoesNotSurviveTheRoundTrip) {
  EXPECT_EQ(DecodeRemoteFileName(EncodeRemoteFileName("a%3Ab")), "a:b");
}

// Any local name without "%" comes back unchanged, and its client form holds
// none of the characters the client's file system forbids.
TEST(FileNameEncoding, RoundTripsRandomNamesWithoutPercent) {
  const std::string alphabet[] = {"a", "B", " ", "/", ":", "*", "?", "\"", "<", ">", "|", "\\",
                                  "\xC3\xA9", "\xF0\x9F\x98\x80", ".", "0"};
  std::mt19937 random(20261213);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    for (int i = length(random); i > 0; --i) name += alphabet[pick(random)];
    const std::string remote = EncodeRemoteFileName(name);
    ASSERT_EQ(DecodeRemoteFileName(remote), name) << "remote form: " << remote;
    ASSERT_EQ(remote.find_first_of("/:*?\"<>|"), std::string::npos) << remote;
  }
}

}  // namespace
}  // namespace flk
