/*
 * Checks shared records: the version record's capability tests and how it is filled from an RPC
 * record, the per-step error record and its round trip through an RPC record, and how host names
 * lose a ".local" suffix. The Version helper varies only the version numbers and platform, so each
 * capability case is a pair of versions one step apart.
 */
#include <gtest/gtest.h>

#include "config/FLKDCommon.h"
#include "config/HostName.h"
#include "rpc/RpcValue.h"

namespace flk {
namespace {

TFLKDVersionInfo Version(std::int32_t major, std::int32_t minor, std::int32_t release,
                         TPlatform platform = TPlatform::Linux) {
  TFLKDVersionInfo info;
  info.Major = major;
  info.Minor = minor;
  info.Release = release;
  // Build is nonzero so a later check can see that filling from a record without it resets it to
  // 0.
  info.Build = 999;
  info.Platform = platform;
  return info;
}

using Test = bool (TFLKDVersionInfo::*)() const noexcept;

struct CapabilityCase {
  const char* name;
  Test test;
  // This is the version just below the first one with the capability, on the platform that
  // capability needs.
  TFLKDVersionInfo justBelow;
  TFLKDVersionInfo first;
};

TEST(VersionInfo, CapabilitiesStartAtTheirVersion) {
  const CapabilityCase cases[] = {
      {"ImprovedTransfers", &TFLKDVersionInfo::SupportsImprovedTransfers, Version(1, 0, 11), Version(1, 0, 12)},
      {"ListsFromSnapshot", &TFLKDVersionInfo::SupportsListsFromSnapshot,
       Version(1, 0, 24, TPlatform::Windows), Version(1, 0, 25, TPlatform::Windows)},
      {"ListsFolderCheck", &TFLKDVersionInfo::SupportsListsFolderCheck, Version(1, 0, 24), Version(1, 0, 25)},
      {"AsyncHashing", &TFLKDVersionInfo::SupportsAsyncHashing, Version(1, 0, 29), Version(1, 0, 30)},
      {"MultipartTransfers", &TFLKDVersionInfo::SupportsMultipartTransfers, Version(1, 1, 0), Version(1, 1, 1)},
      {"SHA1Hashing", &TFLKDVersionInfo::SupportsSHA1Hashing, Version(1, 2, 3), Version(1, 2, 4)},
      {"SHA256Hashing", &TFLKDVersionInfo::SupportsSHA256Hashing, Version(1, 3, 9), Version(1, 3, 10)},
      {"Shutdown", &TFLKDVersionInfo::SupportsShutdown, Version(1, 3, 10, TPlatform::Android),
       Version(1, 3, 11, TPlatform::Android)},
      {"DeltaCopy", &TFLKDVersionInfo::SupportsDeltaCopy, Version(1, 3, 10, TPlatform::Windows),
       Version(1, 3, 11, TPlatform::Windows)},
      {"RansomDetection", &TFLKDVersionInfo::SupportsRansomDetection, Version(1, 3, 20), Version(1, 3, 21)},
      {"TCPTransfers", &TFLKDVersionInfo::SupportsTCPTransfers, Version(1, 4, 99), Version(1, 5, 0)},
      {"DriveExistCheck", &TFLKDVersionInfo::SupportsDriveExistCheck, Version(1, 6, 99), Version(1, 7, 0)},
  };
  for (const CapabilityCase& c : cases) {
    EXPECT_FALSE((c.justBelow.*c.test)()) << c.name;
    EXPECT_TRUE((c.first.*c.test)()) << c.name;
    // The next minor version with release 0 must keep the capability, so the check compares the
    // whole version and not the release alone; for example, DriveExistCheck starts at 1.7.0 and
    // holds at 1.8.0.
    TFLKDVersionInfo later = c.first;
    later.Minor += 1;
    later.Release = 0;
    EXPECT_TRUE((later.*c.test)()) << c.name << " on a later minor version";
    // 0.99.99 is below every first version in the table, on the same platform.
    EXPECT_FALSE((Version(0, 99, 99, c.first.Platform).*c.test)()) << c.name << " on major 0";
  }
}

TEST(VersionInfo, PlatformBoundCapabilitiesNeedTheirPlatform) {
  // On Linux even 2.0.0 lacks the capabilities whose cases above use Windows or Android, while
  // capabilities tied to no platform are granted by version.
  const TFLKDVersionInfo linux2 = Version(2, 0, 0, TPlatform::Linux);
  EXPECT_FALSE(linux2.SupportsListsFromSnapshot());
  EXPECT_FALSE(linux2.SupportsShutdown());
  EXPECT_FALSE(linux2.SupportsDeltaCopy());
  EXPECT_TRUE(linux2.SupportsTCPTransfers());
  EXPECT_TRUE(linux2.SupportsDriveExistCheck());
  // 1.4.99 lies between the first RansomDetection version (1.3.21) and the first TCPTransfers
  // version (1.5.0).
  const TFLKDVersionInfo v1499 = Version(1, 4, 99);
  EXPECT_TRUE(v1499.SupportsRansomDetection());
  EXPECT_FALSE(v1499.SupportsTCPTransfers());
}

TEST(VersionInfo, PopulatesFromARecord) {
  RpcValue value;
  RpcRecord& rec = value.newRecord();
  // Field names match in any case, and release arrives as a string yet still fills the integer
  // Release.
  rec.setInteger("Platform", 5);
  rec.setWideString("platformname", "Linux");
  rec.setWideString("versionasstring", "1.7.10");
  rec.setInteger("major", 1);
  rec.setInteger("minor", 7);
  rec.setWideString("release", "10");
  rec.setInteger("tcptransfersport", 8081);
  rec.setInteger("loginmethod", 1);

  // The record starts with stale values, so fields absent from the input must be reset, not kept.
  TFLKDVersionInfo info = Version(9, 9, 9);
  info.GCMID = "stale";
  info.PopulateFieldsFromRTC(value);
  EXPECT_EQ(info.Platform, TPlatform::Linux);
  EXPECT_EQ(info.PlatformName, "Linux");
  EXPECT_EQ(info.VersionAsString, "1.7.10");
  EXPECT_EQ(info.Major, 1);
  EXPECT_EQ(info.Minor, 7);
  EXPECT_EQ(info.Release, 10);
  EXPECT_EQ(info.Build, 0);     // absent
  EXPECT_EQ(info.GCMID, "");    // absent
  EXPECT_EQ(info.TCPTransfersPort, 8081);
  EXPECT_EQ(info.LoginMethod, ELM_FLKM);
  EXPECT_TRUE(info.SupportsTCPTransfers());
}

TEST(VersionInfo, RefusesValuesThatAreNotNumbers) {
  RpcValue value;
  // A nested record where major should be a number throws EConvertError, and so does an input that
  // is not a record at all.
  value.newRecord().newRecord("major");
  TFLKDVersionInfo info;
  EXPECT_THROW(info.PopulateFieldsFromRTC(value), EConvertError);
  EXPECT_THROW(info.PopulateFieldsFromRTC(RpcValue::Integer(3)), EConvertError);
}

TEST(IOResultDetails, KeepsOneMessagePerStepBit) {
  TIOResultDetails details;
  details.Init();
  // kSetAttrib is bit 2, as the expected mask below shows.
  details.AddError(TIOResultDetails::kSetAttrib, "first");
  details.AddError(4, "ntfs one");
  details.AddError(4, "ntfs two");
  details.AddError(16 | 32, "two bits at once");  // only the mask changes
  details.AddError(64);
  EXPECT_EQ(details.ErrorsMask, 2 | 4 | 16 | 32 | 64);
  // A later message for the same bit replaces the earlier one.
  EXPECT_EQ(details.SetNTFSError, "ntfs two");
  EXPECT_EQ(details.DateCreatedError, "");
  EXPECT_TRUE(details.HasDateAccessedError());
  EXPECT_FALSE(details.HasRenameError());

  RpcValue value;
  details.MoveToRtcRecord(value.newRecord());
  const RpcRecord& rec = value.asRecord();
  const char* expectedOrder[] = {"errors", "rename", "setcreated", "setmodified", "setaccessed",
                                 "setattrib", "setntfs", "createhash", "createdir"};
  // The record holds the mask and every message field, empty or not, in this fixed order.
  ASSERT_EQ(rec.count(), std::size(expectedOrder));
  for (std::size_t i = 0; i < rec.count(); ++i) EXPECT_EQ(rec.nameAt(i), expectedOrder[i]);
  EXPECT_TRUE(rec.get("errors").isType(RpcValue::Kind::Integer));
  // The mask is an integer and the messages are wide strings.
  EXPECT_TRUE(rec.get("rename").isType(RpcValue::Kind::WideString));
  EXPECT_EQ(rec.get("setattrib").asWideString(), "first");

  TIOResultDetails back;
  // Reading back restores both the mask and the messages.
  back.MoveFromRtcRecord(rec);
  EXPECT_EQ(back.ErrorsMask, details.ErrorsMask);
  EXPECT_EQ(back.SetNTFSError, "ntfs two");
  EXPECT_EQ(back.SetAttribError, "first");

  // Init clears the mask and every message.
  details.Init();
  EXPECT_EQ(details.ErrorsMask, 0);
  EXPECT_EQ(details.SetAttribError, "");
}

TEST(LocalHostName, CutsBeforeTheFirstDotLocal) {
  EXPECT_EQ(StripLocalSuffix("box.local"), "box");
  EXPECT_EQ(StripLocalSuffix("box.localdomain"), "box");
  // Only the first ".local" counts, matched with its case, and everything from it on is dropped,
  // so "box.localdomain" also gives "box".
  EXPECT_EQ(StripLocalSuffix("a.local.b.local"), "a");
  EXPECT_EQ(StripLocalSuffix("box.LOCAL"), "box.LOCAL");
  EXPECT_EQ(StripLocalSuffix("server"), "server");
  // The machine's own name comes back already stripped.
  EXPECT_EQ(LocalHostName().find(".local"), std::string::npos);
}

}  // namespace
}  // namespace flk
