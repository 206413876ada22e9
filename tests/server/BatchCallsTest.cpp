// "putfiles" and "getfiles" through the server module over TLS on loopback:
// reading their parameters, whole-call errors, the logon check, their
// transfer lines, and the extensions "getversioninfo" lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/Text.h"
#include "config/FLKDCommon.h"
#include "server/ModuleFixture.h"
#include "support/DigestOracle.h"
#include "support/LogCapture.h"
#include "support/RpcValuePrinter.h"

namespace flk {
namespace {

using test::Params;

constexpr TDateTime kSomeDay = 45000.5;  // 2023-03-15 12:00

// Raw bytes of the text as a ByteArray, the kind that the "data" field must hold.
RpcValue Bytes(const std::string& aText) { return RpcValue::ByteArray(TBytes(aText.begin(), aText.end())); }
// Lower-case SHA-256 of the text from the test tool, as a WideString, which is the form sent and
// returned in "hash".
RpcValue Digest(const std::string& aText) {
  return RpcValue::WideString(AsciiLowerCase(test::ToolDigest(EHM_SHA256, aText)));
}

// client_ is a session that is already logged on, unlike the sessions NewClient() makes.
class BatchCalls : public test::LoggedOnModuleTest {
 protected:
  // A "putfiles" entry storing `aContent` at the local path `aPath`.
  RpcValue Entry(const std::string& aPath, const std::string& aContent) const {
    // The hash matches the content, so an unmodified entry passes the server's digest check.
    return Params({{"name", RpcValue::WideString(ClientName(aPath))},
                   {"data", Bytes(aContent)},
                   {"mod", RpcValue::DateTime(kSomeDay)},
                   {"hash", Digest(aContent)}});
  }
  // Takes the items by value and moves each one into the new array.
  static RpcValue ArrayOf(std::vector<RpcValue> aItems) {
    RpcValue array;
    RpcArray& items = array.newArray();
    for (RpcValue& item : aItems) items.append(std::move(item));
    return array;
  }
  // getfiles takes a plain array of names, not records.
  RpcValue Names(const std::vector<std::string>& aPaths) const {
    std::vector<RpcValue> names;
    for (const std::string& path : aPaths) names.push_back(RpcValue::WideString(ClientName(path)));
    return ArrayOf(std::move(names));
  }
};

// Per-entry results keep input order: null means stored, and text gives the reason for a failure.
// The spoiled entry is not written. getfiles reports a missing file in its own entry while the
// others are read.
TEST_F(BatchCalls, StoresAndReadsFilesWithOneTransferLineEach) {
  test::LogCapture capture(LogLevel::Info);
  RpcValue spoiled = Entry(Path("new/bad"), "bad");
  // Replaces the digest with one of other text, so the data no longer matches it.
  spoiled.record().set("hash", Digest("something else"));
  const RpcValue stored = client_->execute(
      "putfiles", Params({{"files", ArrayOf({Entry(Path("new/a"), "alpha"), spoiled, Entry(Path("new/b"), "beta")})},
                          {"makefolders", RpcValue::Boolean(true)}}));
  ASSERT_TRUE(stored.isType(RpcValue::Kind::Record)) << testing::PrintToString(stored);
  const RpcArray& results = stored.asRecord().get("results").asArray();
  ASSERT_EQ(results.count(), 3u);
  EXPECT_TRUE(results.at(0).isNull());
  EXPECT_EQ(results.at(1), RpcValue::WideString("The data of " + ClientName(Path("new/bad")) + " does not match its digest"));
  EXPECT_TRUE(results.at(2).isNull());
  EXPECT_EQ(test::ReadFile(Path("new/a")), "alpha");
  EXPECT_EQ(test::ReadFile(Path("new/b")), "beta");
  EXPECT_FALSE(std::filesystem::exists(Path("new/bad")));

  const RpcValue read = client_->execute(
      "getfiles", Params({{"files", Names({Path("new/a"), Path("new/missing"), Path("new/b")})},
                          {"maxbytes", RpcValue::LargeInt(0)}}));
  const RpcArray& files = read.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), 3u) << testing::PrintToString(read);
  EXPECT_EQ(files.at(0).asRecord().get("data"), Bytes("alpha"));
  EXPECT_EQ(files.at(0).asRecord().get("mod"), RpcValue::DateTime(45000.5));
  EXPECT_EQ(files.at(0).asRecord().get("hash").asString(), Digest("alpha").asString());
  EXPECT_EQ(files.at(1).asRecord().get("error").asString(),
            "The specified file was not found (EFileNotFoundException)");
  EXPECT_EQ(files.at(2).asRecord().get("size").asLargeInt(), 4);

  // One summary line per call. The 9 bytes are "alpha" plus "beta"; the failed entry's bytes are
  // not counted.
  const auto lines = capture.Matching(" batch ");
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  // regex_match must match the whole line; \d{3} requires exactly three decimals in the seconds.
  EXPECT_TRUE(std::regex_match(lines[0].text,
                               std::regex(R"(Upload batch finished: 2 files stored, 1 failed, 9 bytes in \d+\.\d{3} s, )"
                                          R"(user ".*" from \S+ \(putfiles\))")))
      << lines[0].text;
  EXPECT_TRUE(std::regex_match(lines[1].text,
                               std::regex(R"(Download batch finished: 2 files read, 1 failed, 9 bytes in .* \(getfiles\))")))
      << lines[1].text;
  for (const auto& line : lines) EXPECT_EQ(line.level, LogLevel::Info);
}

// What cannot be read of one entry fails that entry alone.
TEST_F(BatchCalls, UnreadableEntriesFailAlone) {
  RpcValue noDate = Entry(Path("nodate"), "x");
  noDate.record().remove("mod");
  RpcValue textData = Entry(Path("text"), "x");
  textData.record().set("data", RpcValue::WideString("x"));
  RpcValue longName = Entry(Path("long"), "x");
  // One byte over kMaxClientFileNameBytes.
  longName.record().set("name", RpcValue::WideString(std::string(kMaxClientFileNameBytes + 1, 'n')));
  const RpcValue result = client_->execute(
      "putfiles", Params({{"files", ArrayOf({RpcValue::Integer(7), noDate, textData, longName, Entry(Path("good"), "g")})}}));
  const RpcArray& results = result.asRecord().get("results").asArray();
  ASSERT_EQ(results.count(), 5u) << testing::PrintToString(result);
  EXPECT_EQ(results.at(0).asString(), "Invalid parameter: an entry of files is not a record (EConvertError)");
  EXPECT_EQ(results.at(1).asString(), "Missing modification date");
  EXPECT_EQ(results.at(2).asString(),
            "Invalid parameter: the data of " + ClientName(Path("text")) + " is not bytes (EConvertError)");
  EXPECT_EQ(results.at(3).asString(), "The specified path is too long (EPathTooLongException)");
  EXPECT_TRUE(results.at(4).isNull());
  EXPECT_FALSE(std::filesystem::exists(Path("nodate")));
  EXPECT_FALSE(std::filesystem::exists(Path("text")));
  EXPECT_EQ(test::ReadFile(Path("good")), "g");

  // In getfiles, an Integer where a name belongs yields an error record, and the following name is
  // still read.
  const RpcValue read = client_->execute(
      "getfiles", Params({{"files", ArrayOf({RpcValue::Integer(1), RpcValue::WideString(ClientName(Path("good")))})}}));
  const RpcArray& files = read.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), 2u) << testing::PrintToString(read);
  EXPECT_TRUE(files.at(0).asRecord().contains("error"));
  EXPECT_EQ(files.at(1).asRecord().get("data"), Bytes("g"));
}

TEST_F(BatchCalls, WholeCallErrors) {
  test::LogCapture capture(LogLevel::Info);
  // kMaxBatchFiles + 1 copies. The expected messages print 4097 and 4096, so these cases assume
  // the limit is 4096.
  std::vector<RpcValue> tooMany(kMaxBatchFiles + 1, Entry(Path("never"), "n"));
  std::vector<RpcValue> tooManyNames(kMaxBatchFiles + 1, RpcValue::WideString(ClientName(Path("never"))));
  const struct {
    const char* function;
    RpcValue params;
    std::string error;
  } cases[] = {
      {"putfiles", RpcValue(), "Invalid parameter: files must be an array of records (EConvertError)"},
      {"putfiles", Params({{"files", Entry(Path("never"), "n")}}),
       "Invalid parameter: files must be an array of records (EConvertError)"},
      {"getfiles", Params({{"files", RpcValue::WideString(ClientName(Path("never")))}}),
       "Invalid parameter: files must be an array of names (EConvertError)"},
      {"putfiles", Params({{"files", ArrayOf(tooMany)}}),
       "Too many files in one request: 4097 (at most 4096) (ETooManyFiles)"},
      {"getfiles", Params({{"files", ArrayOf(tooManyNames)}}),
       "Too many files in one request: 4097 (at most 4096) (ETooManyFiles)"},
      {"putfiles", Params({{"files", ArrayOf({Entry(Path("never"), "n")})}, {"makefolders", RpcValue::WideString("x")}}),
       "Cannot convert WideString \"x\" to Boolean (EConvertError)"},
  };
  // Each case must fail the whole call with an Exception value carrying the exact text, not
  // per-entry results.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RpcValue result = client_->execute(c.function, c.params);
    ASSERT_TRUE(result.isType(RpcValue::Kind::Exception)) << testing::PrintToString(result);
    EXPECT_EQ(result.asException(), c.error);
  }
  // No refused call may have written any file.
  EXPECT_FALSE(std::filesystem::exists(Path("never")));
  // Refused counts are logged as failed calls (the parameters that do not
  // convert are refused before the call is logged).
  EXPECT_EQ(capture.Matching("batch failed: 0 files").size(), 2u) << capture.Text();
}

// NewClient opens a session that has not logged on. The credentials check comes before any
// parameter is read, so nothing is written or read.
TEST_F(BatchCalls, ASessionNotLoggedOnIsRefusedFirst) {
  const std::unique_ptr<RpcClient> stranger = NewClient();
  const RpcValue put = stranger->execute("putfiles", Params({{"files", ArrayOf({Entry(Path("intruder"), "x")})}}));
  EXPECT_EQ(put.asException(), "Invalid user credentials!");
  // The file exists, so the refusal cannot come from a file-not-found error.
  test::WriteFile(Path("private"), "p");
  const RpcValue get = stranger->execute("getfiles", Params({{"files", Names({Path("private")})}}));
  EXPECT_EQ(get.asException(), "Invalid user credentials!");
  EXPECT_FALSE(std::filesystem::exists(Path("intruder")));
}

TEST_F(BatchCalls, VersionInfoListsTheExtensions) {
  const RpcValue version = client_->execute("getversioninfo");
  // Both the names and their order are compared.
  EXPECT_EQ(version.asRecord().get("extensions"),
            ArrayOf({RpcValue::WideString("putfiles"), RpcValue::WideString("getfiles"),
                     RpcValue::WideString("setmode"), RpcValue::WideString("deltainfo"),
                     RpcValue::WideString("deltasignature"), RpcValue::WideString("deltapatch"),
                     RpcValue::WideString("deltacommit"), RpcValue::WideString("deltamake")}));
  TFLKDVersionInfo info;
  // PopulateFieldsFromRTC copies the array into info.Extensions.
  info.PopulateFieldsFromRTC(version);
  EXPECT_EQ(info.Extensions, (std::vector<std::string>{"putfiles", "getfiles", "setmode", "deltainfo", "deltasignature",
                                                       "deltapatch", "deltacommit", "deltamake"}));

  // A peer without the field offers none; a field of another kind is an
  // error like any field that does not convert.
  RpcValue older = version;
  older.record().remove("extensions");
  info.PopulateFieldsFromRTC(older);
  EXPECT_TRUE(info.Extensions.empty());
  older.record().set("extensions", RpcValue::WideString("putfiles"));
  EXPECT_THROW(info.PopulateFieldsFromRTC(older), EConvertError);
}

}  // namespace
}  // namespace flk
