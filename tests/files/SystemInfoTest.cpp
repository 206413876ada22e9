// System information, the service's settings and the functions this
// platform answers trivially, with a temporary settings folder and the
// management-service stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "rpc/RpcValue.h"
#include "support/ManagementStandIn.h"
#include "support/Ports.h"
#include "support/Process.h"
#include "support/RpcValuePrinter.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

// The kernel's version description as the uname tool prints it.
std::string KernelVersionByTool() {
  // Runs the tool with -v so the expected platform name comes from outside the service; a nonzero
  // exit records a failure but still returns whatever output was captured.
  const test::ProcessResult run = test::RunProcess("/usr/bin/uname", {"-v"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  std::string text = run.output;
  // Only one trailing newline is dropped, the one the tool ends its line with, so the text can be
  // compared with the service's value.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Builds the record GetSettings is expected to answer: address and password digest as wide
// strings, the two ports as integers, and cachesize set to 0 whatever a test passed to
// SetSettings.
RpcValue Settings(const std::string& aAddress, std::int32_t aFLKMPort, std::int32_t aFLKDPort,
                  const std::string& aPasswordDigest) {
  RpcValue value;
  RpcRecord& fields = value.newRecord();
  fields.setWideString("FLKMaddress", aAddress);
  fields.setInteger("FLKMport", aFLKMPort);
  fields.setInteger("FLKDport", aFLKDPort);
  fields.setWideString("password", aPasswordDigest);
  fields.setLargeInt("cachesize", 0);
  return value;
}

class SystemInfoTest : public ::testing::Test {
 protected:
  // The settings file inside the environment's settings folder; tests write and read it directly
  // to check what SetSettings stores or leaves alone.
  std::string cfg() const { return env_.settingsDir().file("flkd.cfg"); }

  RpcValue Get() {
    RpcValue result;
    service_.GetSettings(result);
    return result;
  }
  RpcValue Set(const std::string& aAddress, const std::string& aPassword, bool aReset, std::int32_t aFLKMPort,
               std::int32_t aFLKDPort, std::int64_t aCacheSize) {
    // The result starts as a string so that a call that never touches it cannot pass for success,
    // which the tests check as a null RpcValue().
    RpcValue result = RpcValue::String("not set");
    service_.SetSettings(aAddress, aPassword, aReset, aFLKMPort, aFLKDPort, aCacheSize, result);
    return result;
  }

  // Members are initialised in declaration order, so service_ binds to env_ only after env_ is
  // built.
  test::TempDir dir_;
  test::ServiceEnvironment env_;
  TAppSrvFunctions& service_ = env_.functions();
};

TEST_F(SystemInfoTest, FSDetails) {
  RpcValue expected;
  RpcRecord& fields = expected.newRecord();
  // Every field is fixed except platformname, which must match the uname output; volume is a
  // one-character string holding a NUL.
  fields.setInteger("platform", 5);
  fields.setString("platformname", KernelVersionByTool());
  fields.setBoolean("driveletters", false);
  fields.setString("slash", "/");
  fields.setString("volume", std::string(1, '\0'));
  fields.setBoolean("casesensitive", false);

  RpcValue result;
  service_.FSDetails(result);
  EXPECT_EQ(result, expected);
}

TEST_F(SystemInfoTest, GetVersionInfo) {
  RpcValue expected;
  RpcRecord& fields = expected.newRecord();
  fields.setInteger("platform", 5);
  fields.setString("platformname", KernelVersionByTool());
  fields.setString("versionasstring", "1.7.10");
  fields.setInteger("major", 1);
  fields.setInteger("minor", 7);
  fields.setInteger("release", 10);
  fields.setInteger("build", 0);
  // The port passed to GetVersionInfo is echoed back in this field, 8081 in this test.
  fields.setInteger("tcptransfersport", 8081);
  RpcArray& extensions = fields.newArray("extensions");
  extensions.append(RpcValue::WideString("putfiles"));
  extensions.append(RpcValue::WideString("getfiles"));
  extensions.append(RpcValue::WideString("setmode"));
  for (const char* name : {"deltainfo", "deltasignature", "deltapatch", "deltacommit", "deltamake"}) {
    extensions.append(RpcValue::WideString(name));
  }

  RpcValue result;
  service_.GetVersionInfo(8081, result);
  EXPECT_EQ(result, expected);
}

TEST_F(SystemInfoTest, GetSettingsOfAFreshInstallation) {
  // Without a settings file the defaults come back (ports 8100 and 8080, empty address and
  // password), and reading does not create the file.
  EXPECT_EQ(Get(), Settings("", 8100, 8080, ""));
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(SystemInfoTest, SetSettingsRules) {
  // The seeded file names a management host and port plus an unrelated key; each step passes an
  // empty address, and KeepMe must survive every write.
  test::WriteFile(cfg(), "[FLKD]\nFLKM_Hostname=mgmt.example\nFLKM_Port=8200\nKeepMe=1\n");
  struct Step {
    const char* what;
    const char* password;
    bool reset;
    std::int32_t flkmPort, flkdPort;
    std::int64_t cacheSize;
    RpcValue expected;
  };
  // Steps run in order on the state the previous one stored: step 2 passes ports 0 and an empty
  // password, yet expects 8300, 9000 and the digest of pw1 kept from step 1.
  const Step steps[] = {
      {"empty address clears it, values are stored, the cache size is not", "pw1", false, 8300, 9000, 500,
       Settings("", 8300, 9000, HashLocalPassword("pw1"))},
      {"empty password keeps the old one, port 0 keeps the ports", "", false, 0, 0, 0,
       Settings("", 8300, 9000, HashLocalPassword("pw1"))},
      {"negative ports keep the ports", "", false, -1, -8080, 0,
       Settings("", 8300, 9000, HashLocalPassword("pw1"))},
      {"a new password replaces the old one", "pw2", false, 8100, 8080, 0,
       Settings("", 8100, 8080, HashLocalPassword("pw2"))},
      {"reset clears the password, even with one given", "pw3", true, 8100, 8080, 0,
       Settings("", 8100, 8080, "")},
  };
  for (const Step& s : steps) {
    // A successful SetSettings answers a null value.
    EXPECT_EQ(Set("", s.password, s.reset, s.flkmPort, s.flkdPort, s.cacheSize), RpcValue()) << s.what;
    EXPECT_EQ(Get(), s.expected) << s.what;
  }
  EXPECT_NE(test::ReadFile(cfg()).find("KeepMe=1"), std::string::npos);
}

// A service port above 65535 is refused before anything else, the
// management probe included; 65535 is taken.
TEST_F(SystemInfoTest, SetSettingsRefusesServicePortsAbove65535) {
  test::WriteFile(cfg(), "[FLKD]\nFLKD_Port=9000\n");
  // Nothing listens on this port, so had the port check come after the management probe, the call
  // would fail with the connection error instead of the port message.
  const std::int32_t refused = test::FreeTcpPortPair();  // a probe there would fail otherwise
  // Checks just over the limit, a value far over it and the largest int32, so a check that
  // overflowed would show.
  for (const std::int32_t port : {65536, 70000, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(Set("127.0.0.1", "pw", false, refused, port, 0),
              RpcValue::Exception("Invalid service port " + std::to_string(port) +
                                  ": a port is at most 65535"))
        << port;
  }
  // After the refusals the file is identical byte for byte.
  EXPECT_EQ(test::ReadFile(cfg()), "[FLKD]\nFLKD_Port=9000\n");
  // The limit itself is accepted and stored, with an empty address and management port 0.
  EXPECT_EQ(Set("", "", false, 0, 65535, 0), RpcValue());
  EXPECT_EQ(Get().asRecord().get("FLKDport").asInteger(), 65535);
}

TEST_F(SystemInfoTest, UnreachableManagementServiceChangesNothing) {
  test::WriteFile(cfg(), "[FLKD]\nFLKD_Port=9000\nLocalHash=ABC\n");
  const std::int32_t refused = test::FreeTcpPortPair();  // nothing listens there
  // With an address given, both a port with no listener and port 0 end in the same connection
  // error, so port 0 does not skip the probe.
  for (const std::int32_t port : {refused, 0}) {
    EXPECT_EQ(Set("127.0.0.1", "pw", false, port, 7000, 0), RpcValue::Exception("Error connecting to FLKM!"))
        << port;
  }
  // The failed probe leaves the file unchanged, stored password digest included.
  EXPECT_EQ(test::ReadFile(cfg()), "[FLKD]\nFLKD_Port=9000\nLocalHash=ABC\n");
}

TEST_F(SystemInfoTest, SetSettingsProbesTheManagementService) {
  test::WriteFile(cfg(), "[FLKD]\nFLKM_ProbePassword=abcdefgh\n");
  test::ManagementStandIn management({});  // knows no user: the probe's verdict is "no"
  const std::int32_t port = management.port();

  EXPECT_EQ(Set("127.0.0.1", "", false, port, 0, 0), RpcValue());
  const std::optional<test::VerifyRequest> probe = management.lastRequest();
  ASSERT_TRUE(probe);
  // The probe uses this fixed user name and takes its password from FLKM_ProbePassword in the
  // settings file.
  EXPECT_EQ(probe->username, "pinguser");
  EXPECT_EQ(probe->password, "abcdefgh");
  EXPECT_EQ(Get(), Settings("127.0.0.1", port, 8080, ""));

  using Answer = test::ManagementStandIn::Answer;
  struct Failure {
    Answer answer;
    const char* text;
    const char* error;
  };
  // An error value's text is passed on to the caller as is; a record where a wide string is
  // expected is reported as a type error.
  const Failure failures[] = {
      {Answer::ErrorValue, "Probe refused", "Probe refused"},
      {Answer::RecordValue, "", "Expecting WideString. Unknown result type: Record"},
  };
  // Snapshot taken after the successful probe; neither failure may change the file.
  const std::string before = test::ReadFile(cfg());
  for (const Failure& f : failures) {
    management.setAnswer(f.answer, f.text);
    EXPECT_EQ(Set("127.0.0.1", "pw", false, port, 7000, 0), RpcValue::Exception(f.error)) << f.error;
    EXPECT_EQ(test::ReadFile(cfg()), before) << f.error;
  }
}

TEST_F(SystemInfoTest, SettingsStoreErrorsBecomeErrorValues) {
  // A folder in place of the settings file makes both reading and writing fail, and each failure
  // comes back as an error value, not a raised exception.
  fs::create_directory(cfg());
  EXPECT_EQ(Get(), RpcValue::Exception("Failed to read Ferrolink settings!"));
  EXPECT_EQ(Set("", "pw", false, 8100, 8080, 0), RpcValue::Exception("Failed to write Ferrolink settings!"));
}

TEST_F(SystemInfoTest, FunctionsWithoutWorkOnThisPlatform) {
  const std::string existing = dir_.file("existing");
  test::WriteFile(existing, "x");
  const RpcValue unsupported = RpcValue::Exception("This function is not supported on this system!");

  RpcValue result;
  service_.SetShadowCopyMode(ESC_Always, "user", result);
  EXPECT_EQ(result, unsupported);
  result = RpcValue();
  service_.GetShadowCopyState("", result);
  EXPECT_EQ(result, unsupported);

  // Delta queries answer null both for an existing file and for a missing name.
  for (const std::string& name : {existing, dir_.file("missing")}) {
    result = RpcValue();
    service_.QueryDelta(name, false, result);
    EXPECT_EQ(result, RpcValue()) << name;
    service_.RequestDeltaHash(name, "", ESC_Never, result);
    EXPECT_EQ(result, RpcValue()) << name;
  }
}

TEST_F(SystemInfoTest, DoesDriveExist) {
  fs::create_directory(dir_.file("dir"));
  test::WriteFile(dir_.file("file"), "x");
  fs::create_directory_symlink(dir_.file("dir"), dir_.file("link-to-dir"));
  fs::create_symlink(dir_.file("file"), dir_.file("link-to-file"));
  fs::create_symlink(dir_.file("gone"), dir_.file("dangling"));
  struct Case {
    const char* name;
    bool exists;
  };
  // Only a folder, or a link that resolves to one, counts as existing; a file, a link to a file, a
  // dangling link and a missing name do not, flush changes no answer and nodisk is false in each
  // case.
  const Case cases[] = {{"dir", true},           {"link-to-dir", true}, {"file", false},
                        {"link-to-file", false}, {"dangling", false},   {"missing", false}};
  for (const Case& c : cases) {
    for (const bool flush : {false, true}) {
      RpcValue expected;
      expected.newRecord().setBoolean("exists", c.exists);
      expected.record().setBoolean("nodisk", false);
      RpcValue result;
      service_.DoesDriveExist(dir_.file(c.name), flush, result);
      EXPECT_EQ(result, expected) << c.name << " flush " << flush;
    }
  }
}

}  // namespace
}  // namespace flk
