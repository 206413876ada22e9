/*
 * Checks the hidden name that PartialFileName derives from a target name, and the
 * IsPartialFileName test that recognises it. The first test compares each result with the fixed
 * prefix followed by the first 32 lower-case hex digits of the name's SHA-256, and confirms that
 * each result is recognised. The second test feeds strings that miss that form by letter case,
 * digit count, a non-hex digit or the prefix, and expects only the exact form to pass.
 */
#include <gtest/gtest.h>

#include <string>

#include "delta/PartialFileName.h"

namespace flk::delta {
namespace {

TEST(PartialFileNameTest, IsThePrefixAndTheNamesDigest) {
  struct Case {
    std::string target;
    std::string expected;
  };
  // Expected digits: the first 32 of `printf %s NAME | sha256sum`.
  const Case cases[] = {
      {"a.txt", ".flk-partial-18b7cb099a9ea3f50ba899b5ba81e0d3"},
      {"", ".flk-partial-e3b0c44298fc1c149afbf4c8996fb924"},
      {"disk image.qcow2", ".flk-partial-36c5a99075c599518b54422d62ba8c3f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(PartialFileName(c.target), c.expected);
    EXPECT_TRUE(IsPartialFileName(PartialFileName(c.target)));
  }
  // A 4000-byte name still gives the prefix plus 32 digits, so the partial name's length never
  // grows with the target's.
  const std::string longName(4000, 'x');
  EXPECT_EQ(PartialFileName(longName).size(), kPartialFilePrefix.size() + 32);
  // The digest is case-sensitive, so two names that differ only in case get distinct partial
  // files.
  EXPECT_NE(PartialFileName("a.txt"), PartialFileName("A.txt"));
}

TEST(PartialFileNameTest, RecognisesOnlyItsOwnForm) {
  struct Case {
    std::string name;
    bool partial;
  };
  const Case cases[] = {
      {".flk-partial-0123456789abcdef0123456789abcdef", true},
      {".flk-partial-0123456789ABCDEF0123456789abcdef", false},   // upper case
      {".flk-partial-0123456789abcdef0123456789abcde", false},    // 31 digits
      {".flk-partial-0123456789abcdef0123456789abcdef0", false},  // 33 digits
      {".flk-partial-0123456789abcdef0123456789abcdeg", false},   // not hex
      {".flk-partial-", false},
      {"flk-partial-0123456789abcdef0123456789abcdef0", false},  // no dot
      {".flk-partiaX-0123456789abcdef0123456789abcdef", false},
      {"a.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPartialFileName(c.name), c.partial);
  }
}

}  // namespace
}  // namespace flk::delta
