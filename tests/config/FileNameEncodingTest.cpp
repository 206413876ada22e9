#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>

#include "base/Text.h"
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

// A name of up to 24 pieces picked from `alphabet`.
std::string RandomName(std::mt19937& random, std::span<const std::string> alphabet) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::string name;
  for (int i = length(random); i > 0; --i) name += alphabet[pick(random)];
  return name;
}

// Any local name without "%" comes back unchanged, and its client form holds
// none of the characters the client's file system forbids.
TEST(FileNameEncoding, RoundTripsRandomNamesWithoutPercent) {
  const std::string alphabet[] = {"a", "B", " ", "/", ":", "*", "?", "\"", "<", ">", "|", "\\",
                                  "\xC3\xA9", "\xF0\x9F\x98\x80", ".", "0"};
  std::mt19937 random(20261213);
  for (int round = 0; round < 5000; ++round) {
    const std::string name = RandomName(random, alphabet);
    const std::string remote = EncodeRemoteFileName(name);
    ASSERT_EQ(DecodeRemoteFileName(remote), name) << "remote form: " << remote;
    ASSERT_EQ(remote.find_first_of("/:*?\"<>|"), std::string::npos) << remote;
  }
}

// Bytes that are not part of well-formed UTF-8 travel as "|" and two
// upper-case hexadecimal digits; well-formed sequences around them stay.
TEST(FileNameEncoding, EscapesBytesThatAreNotUtf8) {
  const NameCase cases[] = {
      {"f\xE9o", "f|E9o"},
      {"/d/\xFF\xFE", "\\d\\|FF|FE"},
      {"\xC3", "|C3"},                          // a sequence cut off at the end
      {"\xC3(", "|C3("},                        // a lead byte without its continuation
      {"\x80\xC3\xA9", "|80\xC3\xA9"},            // a stray continuation byte, then "é"
      {"\xC0\xAF", "|C0|AF"},                   // an overlong "/"
      {"\xED\xA0\x80", "|ED|A0|80"},             // a surrogate
      {"\xF4\x90\x80\x80", "|F4|90|80|80"},       // above U+10FFFF
      {"a|b\xE9", "a%7Cb|E9"},                   // a listed "|" stays "%7C"
      {"x\xE9 ", "x|E9%20"},                     // a blank that ends the name
  };
  for (const NameCase& c : cases) {
    const std::string remote = EncodeRemoteFileName(c.local);
    EXPECT_EQ(remote, c.remote) << c.remote;
    EXPECT_TRUE(IsValidUtf8(remote)) << c.remote;
    EXPECT_EQ(DecodeRemoteFileName(remote), c.local) << c.remote;
  }
}

// Decoding turns only "|" and two upper-case hexadecimal digits of a byte
// 80 to FF into that byte, in the same pass as the other escapes: an
// escaped "|" is a plain character and never starts a byte.
TEST(FileNameEncoding, DecodesByteEscapesOnlyWhereTheyAre) {
  const NameCase cases[] = {
      {"f\xE9o", "f|E9o"},
      {"|E9", "%7CE9"},      // the escape of "|", then "E9"
      {"|\xE9", "%7C|E9"},
      {"|e9", "|e9"},        // lower-case digits
      {"|G1", "|G1"},        // not a hexadecimal digit
      {"|7F", "|7F"},        // a byte below 80
      {"|00", "|00"},
      {"|E", "|E"},          // cut off
      {"|", "|"},
      {"|\xE9", "||E9"},     // the first "|" is followed by "|", the second starts a byte
      {"a/\xFF", "a\\|FF"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(DecodeRemoteFileName(c.remote), c.local) << c.remote;
}

// Any local name of UTF-8 fragments and stray bytes without "%" comes back
// unchanged, and its client form is UTF-8.
TEST(FileNameEncoding, RoundTripsRandomNamesWithStrayBytes) {
  const std::string alphabet[] = {"a", " ", "/", "|", "\\", "\xC3\xA9", "\xE9", "\xFF", "\x80",
                                  "\xC3", "\xED\xA0", "\xF0\x9F\x98\x80", "\xF0\x9F", "E", "9"};
  std::mt19937 random(20261214);
  for (int round = 0; round < 5000; ++round) {
    const std::string name = RandomName(random, alphabet);
    const std::string remote = EncodeRemoteFileName(name);
    ASSERT_TRUE(IsValidUtf8(remote)) << remote;
    ASSERT_EQ(DecodeRemoteFileName(remote), name) << "remote form: " << remote;
  }
}

// A client name longer than the limit is refused before it is decoded; one
// at the limit is decoded.
TEST(FileNameEncoding, RefusesNamesOverTheLengthLimit) {
  const std::string atLimit(kMaxClientFileNameBytes, 'a');
  EXPECT_EQ(DecodeRemoteFileName(atLimit), atLimit);
  for (const std::size_t size : {kMaxClientFileNameBytes + 1, std::size_t{100} << 20}) {
    SCOPED_TRACE(size);
    try {
      DecodeRemoteFileName(std::string(size, '\\'));
      ADD_FAILURE() << "no error";
    } catch (const EPathTooLongException& e) {
      EXPECT_EQ(e.message(), "The specified path is too long");
    }
  }
}

}  // namespace
}  // namespace flk
