// The ransomware marker: InitRansomDetection and RequestRansomDetectState.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Text.h"
#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "rpc/RpcValue.h"
#include "support/DigestOracle.h"
#include "support/FileServiceFixture.h"
#include "support/Process.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The characters are copied byte for byte, control bytes included.
TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

// Builds the reply RequestRansomDetectState is expected to give. Tests compare whole values, so
// the kinds must match: the digest is a plain string and the error and file name are wide strings.
RpcValue StateReply(ERansomDetectState state, ERansomDetectUnsafeReason reason,
                    const std::string& error, const std::string& filename,
                    const std::string& md5hash) {
  RpcValue reply;
  RpcRecord& record = reply.newRecord();
  record.setInteger("state", state);
  record.setInteger("reason", reason);
  record.setWideString("error", error);
  record.setWideString("filename", filename);
  record.setString("md5hash", md5hash);
  return reply;
}

class MarkerTest : public ::testing::Test {
 protected:
  RpcValue Init(const std::string& name, const std::string& hash, const std::string& data) {
    // The "untouched" seed separates a call that never sets its result from one that sets null or
    // an exception.
    RpcValue result = RpcValue::String("untouched");
    service_.InitRansomDetection(name, hash, Bytes(data), result);
    return result;
  }
  RpcValue Check() {
    RpcValue result;
    service_.RequestRansomDetectState(result);
    return result;
  }
  // Stores `data` at `name` with its correct digest; returns the digest.
  std::string Store(const std::string& name, const std::string& data) {
    // The digest comes from test::ToolDigest rather than from the service's own hashing. Store
    // only records a failure through EXPECT and still returns the digest.
    const std::string hash = test::ToolDigest(EHM_MD5, data);
    const RpcValue result = Init(name, hash, data);
    EXPECT_TRUE(result.isNull()) << result.asException();
    return hash;
  }

  TMarkerSettings ReadMarkerSettings() { return env_.settings().ReadMarkerSettings(); }
  void WriteMarkerSettings(const std::string& name, const std::string& hash) {
    env_.settings().WriteMarkerSettings(name, hash);
  }
  // The path of flkd.cfg in the settings folder; one test puts a folder at this path to make the
  // settings unreadable.
  std::string cfg() const { return env_.settingsDir().file("flkd.cfg"); }

  test::TempDir dir_;
  test::ServiceEnvironment env_;
  // Members are built in declaration order, so env_ exists before this reference binds to its
  // functions. Declaring service_ first would bind it to an object not yet built.
  TAppSrvFunctions& service_ = env_.functions();
};

TEST_F(MarkerTest, StoreAndCheck) {
  const std::string marker = dir_.file("marker.dat");
  const std::string data = "marker content \x01\x02";
  const std::string hash = Store(marker, data);
  EXPECT_EQ(test::ReadFile(marker), data);
  EXPECT_EQ(ReadMarkerSettings().MarkerFile, marker);
  EXPECT_EQ(Check(), StateReply(ERS_Safe, ERR_None, "", marker, hash));

  // A lower-case digest is accepted and stored as given.
  const std::string lower = AsciiLowerCase(test::ToolDigest(EHM_MD5, "other"));
  // A second store under the same name replaces both the content and the stored digest.
  EXPECT_TRUE(Init(marker, lower, "other").isNull());
  EXPECT_EQ(ReadMarkerSettings().MarkerFileHash, lower);
  EXPECT_EQ(Check(), StateReply(ERS_Safe, ERR_None, "", marker, lower));
}

// A store whose digest does not match keeps the earlier marker in force.
TEST_F(MarkerTest, WrongDigestLeavesTheSettings) {
  const std::string marker = dir_.file("marker");
  const std::string hash = Store(marker, "first");
  const std::string second = dir_.file("second");
  const std::string wrong = test::ToolDigest(EHM_MD5, "something else");
  EXPECT_EQ(Init(second, wrong, "second data"),
            RpcValue::Exception(
                "Written ransomware marker file data is corrupt, expected hash value was \"" +
                wrong + "\" but got \"" + test::ToolDigest(EHM_MD5, "second data") + "\""));
  // The data is still written to the new name, yet the check still reports the first marker and
  // its digest.
  EXPECT_EQ(test::ReadFile(second), "second data");
  EXPECT_EQ(Check(), StateReply(ERS_Safe, ERR_None, "", marker, hash));
}

TEST_F(MarkerTest, RefusalsWriteNothing) {
  const std::string marker = dir_.file("marker");
  const std::string earlier = dir_.file("earlier");
  const std::string hash = Store(earlier, "earlier");
  struct Case {
    std::string name;
    std::string hash;
    std::string data;
    std::string error;
  };
  // The messages show the order of the checks: missing data is reported even when the name is also
  // empty, and an empty digest is reported before an empty name. A missing parent folder fails at
  // creation, and that folder is not made.
  const Case cases[] = {
      {marker, "ABC", "", "No data has been uploaded for the ransomware marker file"},
      {"", "", "data", "Marker file hash value cannot be empty"},
      {marker, "", "data", "Marker file hash value cannot be empty"},
      {"", "ABC", "data", "Marker file name cannot be empty"},
      {"", "ABC", "", "No data has been uploaded for the ransomware marker file"},
      {dir_.file("missing/marker"), "ABC", "data",
       "The ransomware marker file could not be created: Cannot create file \"" +
           dir_.file("missing/marker") + "\". No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const RpcValue result = Init(c.name, c.hash, c.data);
    EXPECT_EQ(result.kind(), RpcValue::Kind::Exception);
    // starts_with lets the message carry further text after the expected prefix.
    EXPECT_TRUE(result.asException().starts_with(c.error)) << result.asException();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(dir_.file("missing")));
    EXPECT_EQ(ReadMarkerSettings().MarkerFile, earlier);
    EXPECT_EQ(ReadMarkerSettings().MarkerFileHash, hash);
  }
}

TEST_F(MarkerTest, ClearDeletesTheMarker) {
  // Nothing set up: both keys are written empty.
  EXPECT_TRUE(Init("", "", "").isNull());
  const std::string settings = test::ReadFile(cfg());
  EXPECT_NE(settings.find("MarkerFile="), std::string::npos) << settings;
  EXPECT_NE(settings.find("MarkerFileHash="), std::string::npos) << settings;
  EXPECT_EQ(Check(), StateReply(ERS_NoInit, ERR_None, "", "", ""));

  const std::string marker = dir_.file("marker");
  const std::string other = dir_.file("other");
  Store(other, "other");
  Store(marker, "marker");
  // Clearing deletes only the file the settings currently name.
  EXPECT_TRUE(Init("", "", "").isNull());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(other));  // an earlier marker under another name stays
  EXPECT_EQ(ReadMarkerSettings().MarkerFile, "");
  EXPECT_EQ(ReadMarkerSettings().MarkerFileHash, "");
  EXPECT_EQ(Check(), StateReply(ERS_NoInit, ERR_None, "", "", ""));

  // A stored name that is a folder is left alone.
  const std::string folder = dir_.file("folder");
  fs::create_directory(folder);
  WriteMarkerSettings(folder, "ABC");
  // Clearing succeeds even though the stored name is a folder.
  EXPECT_TRUE(Init("", "", "").isNull());
  EXPECT_TRUE(fs::is_directory(folder));
}

// What the check reports after the marker was changed on disk.
TEST_F(MarkerTest, CheckFindsChangedMarkers) {
  const std::string marker = dir_.file("marker");
  const std::string folder = dir_.file("folder");
  fs::create_directory(folder);
  const std::string data = "0123456789";
  const std::string hash = test::ToolDigest(EHM_MD5, data);
  struct Case {
    const char* name;
    std::string storedName;
    std::string storedHash;
    std::string content;  // written to `marker` first; "-" for no file
    RpcValue reply;
  };
  // Each case writes the settings directly, bypassing InitRansomDetection, so the check sees only
  // the disk and the settings. A lower-case stored digest still counts as safe. An empty digest
  // with a name set gives a mismatch, but an empty name gives NoInit whatever the digest. A folder
  // under the stored name counts as missing.
  const Case cases[] = {
      {"intact", marker, hash, data, StateReply(ERS_Safe, ERR_None, "", marker, hash)},
      {"stored lower case", marker, AsciiLowerCase(hash), data,
       StateReply(ERS_Safe, ERR_None, "", marker, AsciiLowerCase(hash))},
      {"deleted", marker, hash, "-",
       StateReply(ERS_Unsafe, ERR_MarkerNotFound, "Ransomware marker file does not exist", marker,
                  hash)},
      {"one byte changed", marker, hash, "0123456789"s.replace(4, 1, "X"),
       StateReply(ERS_Unsafe, ERR_MarkerHashMismatch, "Ransomware marker file hash mismatch",
                  marker, hash)},
      {"emptied", marker, hash, "",
       StateReply(ERS_Unsafe, ERR_MarkerHashMismatch, "Ransomware marker file hash mismatch",
                  marker, hash)},
      {"empty stored digest", marker, "", data,
       StateReply(ERS_Unsafe, ERR_MarkerHashMismatch, "Ransomware marker file hash mismatch",
                  marker, "")},
      {"a folder", folder, hash, "-",
       StateReply(ERS_Unsafe, ERR_MarkerNotFound, "Ransomware marker file does not exist", folder,
                  hash)},
      {"hash without a name", "", hash, data, StateReply(ERS_NoInit, ERR_None, "", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker is removed before each case so that no content carries over from the case before.
    fs::remove(marker);
    if (c.content != "-") test::WriteFile(marker, c.content);
    WriteMarkerSettings(c.storedName, c.storedHash);
    EXPECT_EQ(Check(), c.reply);
  }
}

TEST_F(MarkerTest, CheckReportsUnreadableSettingsAndMarkers) {
  // The settings file cannot be read: a folder stands in its place.
  fs::create_directory(cfg());
  // When the settings cannot be read, the reply carries no file name or digest.
  EXPECT_EQ(Check(), StateReply(ERS_Error, ERR_Other,
                                "Failed to read Ferrolink ransomware detection settings!", "", ""));
  // Removing the empty folder restores a state where the settings can be read, before the part
  // that may be skipped.
  fs::remove(cfg());

  // The marker cannot be read by the service's user.
  const auto nobody = test::NobodyUser();
  // Without root or the user nobody, the test stops here, after the settings check has already
  // run.
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string marker = dir_.file("marker");
  const std::string hash = Store(marker, "secret marker");
  // Only the marker is closed to nobody: the settings file and both folders stay readable and
  // traversable, so the failure comes from opening the marker.
  ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(cfg().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env_.settingsDir().path().c_str(), 0755), 0);

  const test::ChildResult child = test::RunAsUser(*nobody, [&] {
    RpcValue result;
    service_.RequestRansomDetectState(result);
    const RpcRecord& record = result.asRecord();
    std::ostringstream out;
    // The child returns text, so the reply is flattened into numbers and strings joined by "|".
    out << record.get("state").asInteger() << "|" << record.get("reason").asInteger() << "|"
        << record.get("error").asString() << "|" << record.get("filename").asString() << "|"
        << record.get("md5hash").asString();
    return out.str();
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_EQ(child.output, "3|3|Cannot open file \"" + marker + "\". Permission denied|" + marker +
                              "|" + hash);
}

// Stores and checks run under one lock: a check never pairs one store's
// digest with another store's file.
TEST_F(MarkerTest, ConcurrentStoresAndChecksStayConsistent) {
  const std::string marker = dir_.file("marker");
  // The two contents differ in length, so a check that read a file while it was partly rewritten
  // would match neither digest.
  const std::string contents[2] = {std::string(20'000, 'a'), std::string(30'000, 'b')};
  const std::string hashes[2] = {test::ToolDigest(EHM_MD5, contents[0]),
                                 test::ToolDigest(EHM_MD5, contents[1])};
  Store(marker, contents[0]);

  std::atomic<bool> storing{true};
  std::atomic<int> unsafe{0};
  std::atomic<int> failedStores{0};
  std::thread writer([&] {
    for (int i = 1; i <= 40; ++i) {
      RpcValue result;
      // i starts at 1, so the first write switches to contents[1], and the stores then alternate.
      service_.InitRansomDetection(marker, hashes[i % 2], Bytes(contents[i % 2]), result);
      if (!result.isNull()) ++failedStores;
    }
    storing = false;
  });
  int checks = 0;
  // The cap ends the loop even if the writer never clears storing.
  while (storing && checks < 100'000) {
    ++checks;
    RpcValue result;
    service_.RequestRansomDetectState(result);
    // Any state other than Safe counts, errors included.
    if (result.asRecord().get("state").asInteger() != ERS_Safe) ++unsafe;
  }
  writer.join();
  EXPECT_EQ(failedStores, 0);
  EXPECT_EQ(unsafe, 0) << "of " << checks << " checks";
}

}  // namespace
}  // namespace flk
