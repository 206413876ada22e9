/*
 * Unit tests for the base utilities: the Base64 codec, 32-bit integer parsing, UTF-8 to UTF-16
 * conversion, ReplaceAll, day-number and Unix-second conversion, file stream errors, atomic file
 * replacement, and log quoting and rate limiting. Each test calls the library directly with fixed
 * inputs and checks exact outputs or exception types. File tests work only inside a TempDir they
 * create. The log test installs a LogCapture at Info level, and its rate-limit check relies on
 * real sleeps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/Base64.h"
#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Log.h"
#include "base/Stream.h"
#include "base/Text.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace flk {
namespace {

// The pairs cover each padding case: one input byte gives two '=', two bytes give one, three give
// none. The last pair puts '/' in the output.
TEST(Base64, RoundTripsAndRefusesWhatIsNotCanonical) {
  const std::pair<std::string, std::string> encoded[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe/", "//4v"}};
  for (const auto& [bytes, text] : encoded) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
  // Decoding refuses rather than repairs: missing or extra padding, padding that starts the text,
  // whitespace or a newline anywhere, and '-' from the URL alphabet all give nullopt.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm9v====", "=Zm9"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

// Surrounding spaces and one leading '+' are accepted. A hex literal is read as a 32-bit pattern,
// so 0xFFFFFFFF gives -1, while decimal 2147483648 is out of range and refused.
TEST(Text, ParseInt32AcceptsDecimalAndHexOnly) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"8080", 8080},   {" 8080 ", 8080},    {"+7", 7},         {"-1", -1},
      {"0x1F90", 8080}, {"0X1f90", 8080},    {"0xFFFFFFFF", -1}, {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt}, {"0x100000000", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt}, {"12a", std::nullopt}, {"0x", std::nullopt}, {"0x-1", std::nullopt},
      {"+-1", std::nullopt}, {"1 2", std::nullopt}, {"$1F", std::nullopt},
  };
  // The quotes in the failure message make the leading and trailing spaces of a case visible.
  for (const Case& c : cases) EXPECT_EQ(ParseInt32(c.text), c.value) << '"' << c.text << '"';
}

TEST(Text, Utf8ToUtf16CountsCodeUnitsAndReplacesMalformedBytes) {
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9"), u"a\u00E9");
  // U+1F600 lies outside the Basic Multilingual Plane, so it becomes a surrogate pair, two UTF-16
  // code units, as the next line checks.
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);
  // The literal is split in two because a C++ hex escape takes every following hex digit, so
  // "\xFFb" would be a single escape. The one bad byte becomes one U+FFFD and 'b' survives.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");                 // truncated sequence
  // The three bytes of an encoded surrogate each become a U+FFFD, rather than one replacement for
  // the whole sequence.
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_TRUE(IsValidUtf8("d\xC3\xA9j\xC3\xA0"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));  // overlong "/"
}

// Scanning resumes after the inserted text. With "%%3A3A", the match at index 1 gives "%" + ":" +
// "3A", and the "%3A" this forms is not replaced again. "aaa" doubles each 'a' once instead of
// looping.
TEST(Text, ReplaceAllDoesNotRescanReplacedText) {
  EXPECT_EQ(ReplaceAll("%%3A3A", "%3A", ":"), "%:3A");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(DateTime, ConvertsBetweenDayNumbersAndUnixSeconds) {
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(DateTimeToUnix(25569.0), 0);
  // 2020-01-15 12:00:00 UTC, exactly noon.
  EXPECT_EQ(DateTimeToUnix(43845.5), 1579089600);
  // 1.0 is 1899-12-31T00:00:00Z.
  EXPECT_EQ(DateTimeToUnix(1.0), -2209075200);
  // Every second of a day survives the trip through floating point.
  for (std::int64_t s = 1700000000; s < 1700000000 + 86400; s += 7) {
    // Stepping by 7 seconds samples a whole day, and ASSERT stops at the first second that does
    // not survive the round trip.
    ASSERT_EQ(DateTimeToUnix(UnixToDateTime(s)), s);
  }
  // Before 1970 a fraction belongs to the earlier second.
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(-10, 500'000'000)), -10);
  // NaN, infinity and values far outside the int64 range give no value instead of a converted
  // number.
  EXPECT_FALSE(DateTimeToUnix(std::nan("")).has_value());
  EXPECT_FALSE(DateTimeToUnix(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(DateTimeToUnix(1e300).has_value());
}

TEST(FileStream, ReportsOpenErrorsWithTheSystemDescription) {
  test::TempDir dir;
  try {
    // The constructor must throw, so reaching FAIL means the missing file was opened.
    TFileStream stream(dir.file("missing"), TFileStream::Mode::OpenRead);
    FAIL();
  } catch (const EFOpenError& error) {
    // The message joins the quoted path with the system's description of the error.
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + dir.file("missing") + "\". No such file or directory");
  }
  // A directory cannot be opened for reading as a file, and creating a file in a folder that does
  // not exist throws the separate create error.
  EXPECT_THROW(TFileStream(dir.path().string(), TFileStream::Mode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.file("no/such"), TFileStream::Mode::Create), EFCreateError);
}

// A name with a NUL byte would reach the system cut short, naming another
// file: it is refused and that other file is left alone.
TEST(FileStream, RefusesNamesWithANulByte) {
  test::TempDir dir;
  test::WriteFile(dir.file("a"), "keep");
  // std::string(1, '\0') is needed because a NUL inside a string literal would end the C string at
  // that point, leaving the name without its "b" suffix.
  const std::string name = dir.file("a") + std::string(1, '\0') + "b";
  EXPECT_THROW(TFileStream(name, TFileStream::Mode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(name, TFileStream::Mode::OpenReadWrite), EFOpenError);
  EXPECT_THROW(TFileStream(name, TFileStream::Mode::Create), EFCreateError);
  // Neither the read nor the write attempt reached "a", so its content is unchanged.
  EXPECT_EQ(test::ReadFile(dir.file("a")), "keep");
}

TEST(FileIO, ReplacesAtomicallyKeepingModeAndRemovingTheTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir.file("f");
  // A missing file gives an empty optional rather than an exception, while a directory (checked
  // below) throws.
  EXPECT_FALSE(ReadWholeFile(path).has_value());
  ReplaceFileAtomically(path, "one", 0600);
  EXPECT_EQ(ReadWholeFile(path), "one");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask 07777 drops the file-type bits, so only the permission bits are compared. A new file
  // gets the mode passed in.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ::chmod(path.c_str(), 0644);
  // When the file already exists, its current mode 0644 is kept and the 0600 argument is ignored.
  ReplaceFileAtomically(path, std::string(200000, 'x'), 0600);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadWholeFile(path)->size(), 200000u);

  // A folder in the way: the write fails and leaves nothing behind.
  std::filesystem::create_directory(dir.file("d"));
  EXPECT_THROW(ReplaceFileAtomically(dir.file("d"), "x", 0600), EWriteError);
  EXPECT_THROW(ReadWholeFile(dir.file("d")), EFOpenError);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Two entries are "f" and "d", so the failed replacement left no temporary file behind.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace flk

namespace flk {
namespace {

// QuoteForLog wraps the text in double quotes and escapes '"' and '\' with a backslash. Control
// bytes, DEL and bytes that are not valid UTF-8 become uppercase \xHH, while valid multibyte UTF-8
// stays as it is. An embedded newline therefore cannot start a forged log line.
TEST(Log, QuoteForLogKeepsPeerTextOnOneLineAndInsideItsQuotes) {
  const struct {
    std::string_view text;
    const char* quoted;
  } cases[] = {
      {"alice", "\"alice\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\nFailed logon from 10.0.0.1", "\"x\\x0AFailed logon from 10.0.0.1\""},
      {std::string_view("\x00\x7F\r", 3), "\"\\x00\\x7F\\x0D\""},
      {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \\xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteForLog(c.text), c.quoted) << c.text;
  // The second argument keeps the first 3 bytes, and the "..." goes after the closing quote.
  EXPECT_EQ(QuoteForLog("abcdef", 3), "\"abc\"...");
}

TEST(Log, LevelsFilterAndRateLimitCountsWhatItLeftOut) {
  EXPECT_EQ(ParseLogLevel(" WARNING "), LogLevel::Warning);
  EXPECT_FALSE(ParseLogLevel("verbose"));
  // No capture is installed yet, so no level is enabled.
  EXPECT_FALSE(LogEnabled(LogLevel::Error));  // no sink: nothing is written

  test::LogCapture capture(LogLevel::Info);
  LogDebug("not written");
  LogInfo("written");
  LogRateLimit limit(2, std::chrono::milliseconds(50));
  for (int i = 0; i < 5; ++i) limit.Write(LogLevel::Warning, "refused");
  // One Info line plus 2 of the 5 "refused" writes: the limit passes 2 per 50 ms window and counts
  // the other 3.
  ASSERT_EQ(capture.Lines().size(), 3u) << capture.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // After 60 ms the window has passed, so this write is logged and reports the 3 writes it left
  // out.
  limit.Write(LogLevel::Warning, "refused");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u) << capture.Text();
  EXPECT_EQ(lines[0].text, "written");
  EXPECT_EQ(lines[2].text, "refused");
  EXPECT_EQ(lines[3].text, "refused (3 similar events not logged)");
}

}  // namespace
}  // namespace flk
