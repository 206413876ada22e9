// "setmode" through the server module over TLS on loopback: reading its
// entries, whole-call errors, the logon check and its one log line; the
// "mode" of "putfiles" entries and of "getfiles" answers as they travel.

#include <gtest/gtest.h>
#include <sys/stat.h>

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

namespace fs = std::filesystem;
using test::Params;

// Moves each given item into a new RPC array, keeping their order; an empty vector gives an empty
// array.
RpcValue ArrayOf(std::vector<RpcValue> aItems) {
  RpcValue array;
  RpcArray& items = array.newArray();
  for (RpcValue& item : aItems) items.append(std::move(item));
  return array;
}

class ModeCalls : public test::LoggedOnModuleTest {
 protected:
  // Builds one entry record from the path's client-side name and the given mode value; some tests
  // pass a mode of the wrong type on purpose.
  RpcValue Change(const std::string& aPath, RpcValue aMode) const {
    return Params({{"name", RpcValue::WideString(ClientName(aPath))}, {"mode", std::move(aMode)}});
  }
};

TEST_F(ModeCalls, SetsModesEntryByEntryWithOneLogLine) {
  test::LogCapture capture(LogLevel::Info);
  test::WriteFile(Path("a"), "a");
  test::WriteFile(Path("b"), "b");
  fs::permissions(Path("b"), fs::perms(0644));
  // The entry is built with a mode and then stripped of it, which gives a record that has a name
  // but no "mode" field.
  RpcValue noMode = Change(Path("b"), RpcValue::Integer(0));
  noMode.record().remove("mode");
  // Five entries, each answered on its own: a good Integer mode, a bare Integer that is not a
  // record, a record without a mode, a text mode and a LargeInt mode. The call carries on past the
  // failing ones.
  const RpcValue result = client_->execute(
      "setmode", Params({{"files", ArrayOf({Change(Path("a"), RpcValue::Integer(0750)), RpcValue::Integer(7), noMode,
                                            Change(Path("b"), RpcValue::WideString("x")),
                                            Change(Path("b"), RpcValue::LargeInt(0600))})}}));
  // The call answers with a record, not an exception, so errors in single entries do not fail the
  // whole call.
  ASSERT_TRUE(result.isType(RpcValue::Kind::Record)) << testing::PrintToString(result);
  const RpcArray& results = result.asRecord().get("results").asArray();
  ASSERT_EQ(results.count(), 5u) << testing::PrintToString(result);
  // Results line up with the entries by index: null means the entry succeeded, and a failing entry
  // carries its message text.
  EXPECT_TRUE(results.at(0).isNull());
  EXPECT_EQ(results.at(1).asString(), "Invalid parameter: an entry of files is not a record (EConvertError)");
  EXPECT_EQ(results.at(2).asString(), "Missing mode for " + ClientName(Path("b")));
  EXPECT_TRUE(results.at(3).asString().ends_with("(EConvertError)")) << results.at(3).asString();
  EXPECT_TRUE(results.at(4).isNull());
  // Only entries 0 and 4 succeeded, so a has 0750 and b ends at 0600. This shows a LargeInt mode
  // is applied just like an Integer one.
  EXPECT_EQ(test::PermissionBits(Path("a")), 0750u);
  EXPECT_EQ(test::PermissionBits(Path("b")), 0600u);

  // The whole batch gets one log line, not one per entry; its counts of 2 set and 3 failed match
  // the five results above.
  const auto lines = capture.Matching("Mode batch");
  ASSERT_EQ(lines.size(), 1u) << capture.Text();
  EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(Mode batch finished: 2 modes set, 3 failed in \d+\.\d{3} s, )"
                                                         R"(user ".*" from \S+ \(setmode\))")))
      << lines[0].text;
  EXPECT_EQ(lines[0].level, LogLevel::Info);
}

TEST_F(ModeCalls, WholeCallErrorsAndTheLogonCheck) {
  test::LogCapture capture(LogLevel::Info);
  test::WriteFile(Path("file"), "x");
  fs::permissions(Path("file"), fs::perms(0640));
  // One entry more than the limit. The expected error text below names 4097 against at most 4096.
  const std::vector<RpcValue> tooMany(kMaxBatchFiles + 1, Change(Path("file"), RpcValue::Integer(0600)));
  const struct {
    RpcValue params;
    std::string error;
  } cases[] = {
      {RpcValue(), "Invalid parameter: files must be an array of records (EConvertError)"},
      {Params({{"files", Change(Path("file"), RpcValue::Integer(0600))}}),
       "Invalid parameter: files must be an array of records (EConvertError)"},
      {Params({{"files", ArrayOf(tooMany)}}), "Too many files in one request: 4097 (at most 4096) (ETooManyFiles)"},
  };
  // Each of these parameter forms is refused as a whole with an exception, so no results array
  // comes back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const RpcValue result = client_->execute("setmode", c.params);
    ASSERT_TRUE(result.isType(RpcValue::Kind::Exception)) << testing::PrintToString(result);
    EXPECT_EQ(result.asException(), c.error);
  }
  // This client is new and has made no logon, so its call is refused and the file keeps 0640.
  const std::unique_ptr<RpcClient> stranger = NewClient();
  const RpcValue refused =
      stranger->execute("setmode", Params({{"files", ArrayOf({Change(Path("file"), RpcValue::Integer(0666))})}}));
  EXPECT_EQ(refused.asException(), "Invalid user credentials!");
  EXPECT_EQ(test::PermissionBits(Path("file")), 0640u);
  // Only the call refused after its entries were counted is logged.
  EXPECT_EQ(capture.Matching("Mode batch failed: 0 modes set, 0 failed").size(), 1u) << capture.Text();
}

TEST_F(ModeCalls, PutFilesTakesAndGetFilesAnswersModes) {
  // Builds a "putfiles" entry from the content, a fixed modification time and the lower-case
  // SHA-256 digest of the content. The "mode" field is added only when the given value is not
  // null.
  const auto entry = [&](const std::string& aPath, const std::string& aContent, RpcValue aMode) {
    RpcValue params = Params({{"name", RpcValue::WideString(ClientName(aPath))},
                              {"data", RpcValue::ByteArray(TBytes(aContent.begin(), aContent.end()))},
                              {"mod", RpcValue::DateTime(45000.5)},
                              {"hash", RpcValue::WideString(AsciiLowerCase(test::ToolDigest(EHM_SHA256, aContent)))}});
    if (!aMode.isNull()) params.record().set("mode", std::move(aMode));
    return params;
  };
  // The entries carry modes 0600 and 0755, a text mode that must fail, and no mode at all.
  const RpcValue stored = client_->execute(
      "putfiles", Params({{"files", ArrayOf({entry(Path("private"), "p", RpcValue::Integer(0600)),
                                             entry(Path("tool"), "t", RpcValue::Integer(0755)),
                                             entry(Path("text"), "x", RpcValue::WideString("rw")),
                                             entry(Path("plain"), "q", RpcValue())})}}));
  const RpcArray& results = stored.asRecord().get("results").asArray();
  ASSERT_EQ(results.count(), 4u) << testing::PrintToString(stored);
  EXPECT_TRUE(results.at(0).isNull());
  EXPECT_TRUE(results.at(1).isNull());
  EXPECT_TRUE(results.at(2).asString().ends_with("(EConvertError)")) << results.at(2).asString();
  EXPECT_TRUE(results.at(3).isNull());
  // The entry whose mode failed to convert left no file behind, so its mode is rejected before
  // anything is written.
  EXPECT_FALSE(fs::exists(Path("text")));
  EXPECT_EQ(test::PermissionBits(Path("private")), 0600u);
  EXPECT_EQ(test::PermissionBits(Path("tool")), 0755u);

  const RpcValue names =
      ArrayOf({RpcValue::WideString(ClientName(Path("private"))), RpcValue::WideString(ClientName(Path("tool")))});
  const RpcValue read = client_->execute("getfiles", Params({{"files", names}}));
  const RpcArray& files = read.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), 2u) << testing::PrintToString(read);
  // "getfiles" answers each mode as an Integer holding the same bits that "putfiles" set.
  EXPECT_EQ(files.at(0).asRecord().get("mode"), RpcValue::Integer(0600));
  EXPECT_EQ(files.at(1).asRecord().get("mode"), RpcValue::Integer(0755));
}

}  // namespace
}  // namespace flk
