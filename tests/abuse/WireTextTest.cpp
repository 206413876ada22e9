// Every str the daemon sends is valid UTF-8, also when what it sends back
// came from bytes that are not: names on disk travel in their "|XX" form
// (and can be used in that form), other texts get U+FFFD.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "AttackBodies.h"
#include "DaemonAttackTest.h"
#include "LegitimateClient.h"
#include "base/Text.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcCodec.h"
#include "rpc/RpcMessages.h"
#include "rpc/RpcValue.h"
#include "support/RpcParams.h"
#include "support/TempDir.h"

namespace flk::test {
namespace {

// The first text in `aValue`, a str or a record's field name at any depth,
// that is not valid UTF-8.
std::optional<std::string> FirstInvalidText(const RpcValue& aValue) {
  switch (aValue.kind()) {
    case RpcValue::Kind::String:
    case RpcValue::Kind::WideString:
      if (!IsValidUtf8(aValue.asString())) return aValue.asString();
      return std::nullopt;
    case RpcValue::Kind::Record:
      for (const RpcRecord::Field& field : aValue.asRecord()) {
        if (!IsValidUtf8(field.name)) return field.name;
        if (auto invalid = FirstInvalidText(field.value)) return invalid;
      }
      return std::nullopt;
    case RpcValue::Kind::Array:
      for (const RpcValue& item : aValue.asArray()) {
        if (auto invalid = FirstInvalidText(item)) return invalid;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A call's result as text, or "error: TEXT".
std::string TextOf(const RpcValue& aResult) {
  return aResult.kind() == RpcValue::Kind::Exception ? "error: " + aResult.asException() : aResult.asString();
}

// The answer body, decoded as it is (no text conversion), of the call
// request `aBody` sent in `aClient`'s session.
RpcValue RawCall(RpcClient& aClient, const std::string& aBody) {
  HttpHeaders headers;
  headers.set("Content-Type", "application/msgpack");
  const HttpResponse answer = aClient.request("POST", "/TEST", headers, TBytes(aBody.begin(), aBody.end()));
  if (answer.status != 200) throw std::runtime_error("status " + std::to_string(answer.status));
  return DecodeRpcValue(answer.body);
}

class WireText : public DaemonAttackTest {};

TEST_F(WireText, ANameThatIsNotUtf8IsListedInItsBarHexFormAndAddressableByIt) {
  ASSERT_TRUE(Start());
  const std::string folder = dir_.file("names");
  std::filesystem::create_directory(folder);
  WriteFile(folder + "/f\xE9o", "abc");
  WriteFile(folder + "/plain", "x");
  auto client = LoggedOnClient(ClientSettings());

  const TBytes request =
      EncodeCallRequest("list", Params({{"path", RpcValue::WideString(EncodeRemoteFileName(folder))}}));
  const RpcValue answer = RawCall(*client, std::string(request.begin(), request.end()));
  EXPECT_EQ(FirstInvalidText(answer), std::nullopt);
  std::set<std::string> names;
  for (const RpcValue& entry : answer.asRecord().get("result").asArray()) {
    names.insert(entry.asRecord().get("name").asString());
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "f|E9o", "plain"}));

  const RpcValue listed = RpcValue::WideString(EncodeRemoteFileName(folder) + "\\f|E9o");
  EXPECT_EQ(TextOf(client->execute("fileexists", Params({{"filename", listed}}))), "True");
  EXPECT_EQ(TextOf(client->execute("hash", Params({{"filename", listed}, {"hash", RpcValue::Integer(EHM_MD5)}}))),
            "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(TextOf(client->execute("delete", Params({{"filename", listed}}))), "");
  EXPECT_FALSE(std::filesystem::exists(folder + "/f\xE9o"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/plain"));
}

// Texts the daemon echoes from a request: an unknown function's name, a
// folder name in an error value.
TEST_F(WireText, EchoedBytesThatAreNotUtf8ComeBackAsUtf8) {
  ASSERT_TRUE(Start());
  auto client = LoggedOnClient(ClientSettings());
  const struct {
    const char* name;
    std::string request;
    std::string start;
    std::string end;
  } cases[] = {
      {"unknown function", CallWithText("\xFF\xFE\xFD\xFC", "path", ""), "Function \"", "\" not found."},
      {"folder that cannot be removed",
       CallWithText("rmdir", "path", EncodeRemoteFileName(dir_.path().string()) + "\\d\xFF"),
       "Could not delete directory: ", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const RpcValue answer = RawCall(*client, row.request);
    EXPECT_EQ(FirstInvalidText(answer), std::nullopt);
    const std::string error = answer.asRecord().get("error").asString();
    EXPECT_TRUE(error.starts_with(row.start) && error.ends_with(row.end)) << error;
    EXPECT_TRUE(IsValidUtf8(error)) << error;
  }
}

}  // namespace
}  // namespace flk::test
