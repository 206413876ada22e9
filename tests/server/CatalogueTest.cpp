// The remote functions through the server module over TLS on loopback: what
// every adapter does with absent and malformed parameters, and the
// adapters' own rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "config/ServiceSettings.h"
#include "server/FunctionCatalogue.h"
#include "server/ModuleFixture.h"
#include "support/RpcValuePrinter.h"

namespace flk {
namespace {

using test::Params;

// Every parameter name any remote function reads.
const char* const kParameterNames[] = {
    "path", "ntfssectype", "filename", "oldfilename", "newfilename", "filenameorpath",
    "ntfssecurity", "attrs", "secret", "safecopy", "deltamethod", "modifiedhashvalue",
    "maxpatchfilesize", "pos", "data", "hash", "hashmethod", "safefilename", "mod", "create",
    "access", "part", "size", "dir", "variable", "oldpath", "newpath", "filesize", "username",
    "password", "action", "FLKMaddress", "resetpasswordtoblank", "FLKMport", "FLKDport",
    "cachesize", "mode", "abort", "md5hash", "flushdrive", "files", "makefolders", "maxbytes",
    "name", "prefix", "blocklen", "stop", "delta", "basis", "signature"};

// The functions that read no parameter at all.
const std::set<std::string> kWithoutParameters = {
    "fsdetails", "getsettings", "getshadowcopystate", "getversioninfo", "shutdownrequest",
    "requestransomdetectstate"};

// The functions that take an array of files and refuse any other kind with
// their own text.
const std::set<std::string> kBatches = {"putfiles", "getfiles", "setmode"};

RpcValue AllParametersSetTo(const RpcValue& aValue) {
  RpcValue params;
  RpcRecord& record = params.newRecord();
  for (const char* name : kParameterNames) record.set(name, aValue);
  return params;
}

class Catalogue : public test::LoggedOnModuleTest {
 protected:
  RpcValue Call(const std::string& aFunction, const RpcValue& aParams = RpcValue()) {
    return client_->execute(aFunction, aParams);
  }

  void ExpectServiceAlive() {
    const RpcValue result = Call("fileexists", Params({{"filename", RpcValue::WideString(ClientName(Path("flkd.cfg")))}}));
    EXPECT_FALSE(result.isType(RpcValue::Kind::Exception)) << result.asException();
  }
};

// The 44 functions, then the eight extensions.
TEST_F(Catalogue, RegistersTheFunctionsOnce) {
  std::set<std::string_view> names;
  for (const TCatalogueEntry& entry : FunctionCatalogue()) names.insert(entry.Name);
  EXPECT_EQ(FunctionCatalogue().size(), 52u);
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(FunctionCatalogue().front().Name, "list");
  EXPECT_EQ(FunctionCatalogue()[43].Name, "doesdriveexist");
  EXPECT_EQ(FunctionCatalogue()[44].Name, "putfiles");
  EXPECT_EQ(FunctionCatalogue()[45].Name, "getfiles");
  EXPECT_EQ(FunctionCatalogue()[46].Name, "setmode");
  EXPECT_EQ(FunctionCatalogue()[47].Name, "deltainfo");
  EXPECT_EQ(FunctionCatalogue()[51].Name, "deltamake");
}

// A value of a kind no parameter converts from: every function that reads a
// parameter answers with the conversion error and calls nothing. The
// extensions check their array of files themselves.
TEST_F(Catalogue, UnconvertibleParametersGiveTheConversionError) {
  RpcValue record;
  record.newRecord().setInteger("x", 1);
  RpcValue array;
  array.newArray().append(RpcValue::Integer(1));
  const RpcValue bytes = RpcValue::ByteArray(TBytes{'\x01', '\x02'});
  const std::pair<const char*, RpcValue> kinds[] = {{"Record", record}, {"Array", array}};
  for (const auto& [kindName, value] : kinds) {
    for (const TCatalogueEntry& entry : FunctionCatalogue()) {
      const std::string name(entry.Name);
      SCOPED_TRACE(name + " with " + kindName);
      const RpcValue result = Call(name, AllParametersSetTo(value));
      if (kWithoutParameters.count(name)) {
        EXPECT_FALSE(result.asException().ends_with("(EConvertError)")) << result.asException();
      } else if (kBatches.count(name) && value.isType(RpcValue::Kind::Record)) {
        EXPECT_TRUE(result.asException().starts_with("Invalid parameter: files must be an array of "))
            << result.asException();
        EXPECT_TRUE(result.asException().ends_with(" (EConvertError)")) << result.asException();
      } else if (name == "setmode") {
        // Its one parameter is an Array here: a call whose entry fails.
        EXPECT_EQ(result.asRecord().get("results").asArray().at(0).asWideString(),
                  "Invalid parameter: an entry of files is not a record (EConvertError)");
      } else {
        ASSERT_TRUE(result.isType(RpcValue::Kind::Exception)) << ::testing::PrintToString(result);
        EXPECT_TRUE(result.asException().starts_with(std::string("Cannot convert ") + kindName + " to "))
            << result.asException();
        EXPECT_TRUE(result.asException().ends_with(" (EConvertError)")) << result.asException();
      }
    }
  }
  // Bytes convert only to bytes: every function whose first parameter is not
  // bytes refuses them.
  for (const TCatalogueEntry& entry : FunctionCatalogue()) {
    const std::string name(entry.Name);
    if (kWithoutParameters.count(name)) continue;
    SCOPED_TRACE(name + " with bytes");
    const RpcValue result = Call(name, AllParametersSetTo(bytes));
    EXPECT_TRUE(result.asException().starts_with(kBatches.count(name) ? "Invalid parameter: files must be an array of "
                                                                      : "Cannot convert ByteArray to "))
        << ::testing::PrintToString(result);
  }
  ExpectServiceAlive();
}

// Absent, null and oversized parameters reach the operations, which refuse
// or serve them; none of them breaks the service. The management address
// stays empty so that "setsettings" makes no network connection.
TEST_F(Catalogue, AbsentNullAndHugeParametersNeverBreakTheService) {
  RpcValue huge = AllParametersSetTo(RpcValue::WideString(std::string(1 << 20, 'x')));
  huge.record().remove("FLKMaddress");
  // The extensions refuse a text for "files" before reading the others.
  for (const char* name : {"files", "makefolders", "maxbytes"}) huge.record().remove(name);
  const std::pair<const char*, RpcValue> cases[] = {
      {"absent", RpcValue()}, {"null", AllParametersSetTo(RpcValue())}, {"huge", huge}};
  for (const auto& [caseName, params] : cases) {
    for (const TCatalogueEntry& entry : FunctionCatalogue()) {
      SCOPED_TRACE(std::string(entry.Name) + " with " + caseName + " parameters");
      EXPECT_NO_THROW(Call(std::string(entry.Name), params));
      if (entry.Name == "logon") LogOn(*client_);  // these parameters log off
    }
    ExpectServiceAlive();
  }
  EXPECT_TRUE(std::filesystem::exists(Path("flkd.cfg")));
}

TEST_F(Catalogue, EnumerationsTakeTheLowByte) {
  test::WriteFile(Path("data"), "abc");
  const auto digest = [&](std::int32_t aMethod) {
    return Call("hash", Params({{"filename", RpcValue::WideString(ClientName(Path("data")))},
                                {"hash", RpcValue::Integer(aMethod)}}));
  };
  EXPECT_EQ(digest(259), digest(3));
  EXPECT_EQ(digest(259).asString(),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST_F(Catalogue, UploadPartWithoutPositionAppends) {
  test::WriteFile(Path("file"), "ab");
  const auto upload = [&](const std::string& aData, const RpcValue& aPos) {
    RpcValue params = Params({{"filename", RpcValue::WideString(ClientName(Path("file")))},
                              {"data", RpcValue::ByteArray(TBytes(aData.begin(), aData.end()))}});
    if (!aPos.isNull()) params.record().set("pos", aPos);
    const RpcValue result = Call("uploadpart", params);
    EXPECT_FALSE(result.isType(RpcValue::Kind::Exception)) << result.asException();
  };
  upload("cd", RpcValue());
  EXPECT_EQ(test::ReadFile(Path("file")), "abcd");
  upload("XY", RpcValue::LargeInt(0));
  EXPECT_EQ(test::ReadFile(Path("file")), "XYcd");
}

// Names are decoded from the client's form; "evalvariable" passes its text
// unchanged.
TEST_F(Catalogue, DecodesNamesButNotVariables) {
  std::filesystem::create_directory(Path("a:b"));
  test::WriteFile(Path("a:b") + "/inside", "");
  const RpcValue exists =
      Call("fileexists", Params({{"filename", RpcValue::WideString(ClientName(Path("a:b") + "/inside"))}}));
  EXPECT_TRUE(exists.asBoolean());
  EXPECT_NE(ClientName(Path("a:b")).find("%3A"), std::string::npos);

  EXPECT_EQ(Call("evalvariable", Params({{"variable", RpcValue::WideString("x%3Ay")}})).asString(),
            "x%3Ay");
}

TEST_F(Catalogue, AdaptersAddTheirOwnFields) {
  const RpcValue version = Call("getversioninfo");
  ASSERT_TRUE(version.isType(RpcValue::Kind::Record)) << ::testing::PrintToString(version);
  EXPECT_EQ(version.asRecord().get("versionasstring").asString(), "1.7.10");
  EXPECT_EQ(version.asRecord().get("tcptransfersport").asInteger(), port_ + 1);
  EXPECT_EQ(version.asRecord().get("loginmethod").asInteger(), ELM_Password);

  const RpcValue settings = Call("getsettings");
  ASSERT_TRUE(settings.asRecord().contains("impersonation"));
  EXPECT_EQ(settings.asRecord().get("impersonation"), RpcValue::Boolean(false));

  EXPECT_TRUE(Call("shutdownrequest").isNull());
  EXPECT_EQ(Call("setshadowcopymode", Params({{"mode", RpcValue::Integer(1)}})).asException(),
            "This function is not supported on this system!");

  // A management address switches the reported method, whatever the file
  // service wrote.
  test::WriteFile(Path("flkd.cfg"), "[FLKD]\nFLKM_Hostname=127.0.0.1\n");
  EXPECT_EQ(Call("getversioninfo").asRecord().get("loginmethod").asInteger(), ELM_FLKM);
}

// "secret" and "shadowcopymode" go into the caller's session, where the
// transfer channel finds them.
TEST_F(Catalogue, StoresTheSessionVariables) {
  test::WriteFile(Path("file"), "x");
  Call("downloadstart", Params({{"secret", RpcValue::WideString("s1")},
                                {"filename", RpcValue::WideString(ClientName(Path("file")))}}));
  Call("setshadowcopymode", Params({{"mode", RpcValue::Integer(2)}}));
  {
    const RpcSessionUse session = module_->FindSession(client_->sessionId());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->asText("secret"), "s1");
    EXPECT_EQ(session->asInteger("shadowcopymode"), 2);
  }
  // A later start without a secret empties it.
  Call("uploadstart", Params({{"filename", RpcValue::WideString(ClientName(Path("file")))}}));
  EXPECT_EQ(module_->FindSession(client_->sessionId())->asText("secret"), "");
}

}  // namespace
}  // namespace flk
