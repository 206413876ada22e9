// A read-only service: every remote function that would change a file,
// folder, date or setting answers "Access denied: the service is
// read-only" in the shape of its other refusals and changes nothing;
// reading works as before; the file system refuses changes on its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "files/FileSystem.h"
#include "files/PosixFileSystem.h"
#include "rpc/RpcValue.h"
#include "support/FileServiceFixture.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using Kind = RpcValue::Kind;

// Every entry beneath `folder` with its content (files), "/" (folders) or
// link text, and its modification time.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    // lstat reads the entry itself, so a link is dated by its own time and not by its target's.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // A link that leads to a regular file records its target's content, because is_regular_file
    // follows links; every other entry records "/".
    std::string value = entry.is_regular_file() ? test::ReadFile(entry.path()) : "/";
    // The modification time is added to the value, so a changed date shows in the comparison even
    // when the content is the same.
    entries[entry.path().string()] = value + " @" + std::to_string(status.st_mtime);
  }
  return entries;
}

class ReadOnlyTest : public ::testing::Test {
 protected:
  // "file" holds the 7 bytes that the download and read tests below expect.
  ReadOnlyTest() {
    fs::create_directories(f("folder"));
    fs::create_directories(f("empty"));
    test::WriteFile(f("file"), "content");
    test::WriteFile(f("safe"), "copy");
  }
  std::string f(const std::string& name) const { return dir_.file(name); }

  test::TempDir dir_;
  // No served folders, and the service is read-only. remote_ must be declared after env_, because
  // it is bound to env_ when the fixture is made.
  test::StartOptionsService env_{{}, true};
  TAppSrvFunctions& remote_ = env_.functions();
};

TEST_F(ReadOnlyTest, EveryChangingFunctionIsRefusedAndChangesNothing) {
  // ErrorValue: the result is an exception value holding the refusal. Raised: EAccessDenied is
  // thrown. FailedSteps: the result is a record with a nonzero ErrorsMask, and each step message
  // that is filled in is the refusal.
  enum Shape { ErrorValue, Raised, FailedSteps };
  struct Case {
    const char* function;
    std::function<void(RpcValue&)> call;
    Shape shape;
  };
  // One date used for every date argument.
  const TDateTime day = 45000.0;
  const Case cases[] = {
      {"delete", [&](RpcValue& r) { remote_.Delete(f("file"), r); }, ErrorValue},
      {"uploadabort", [&](RpcValue& r) { remote_.UploadAbort(f("file"), r); }, ErrorValue},
      {"rename", [&](RpcValue& r) { remote_.Rename(f("file"), f("renamed"), r); }, ErrorValue},
      {"makedir", [&](RpcValue& r) { remote_.MakeDir(f("new"), 0, 0, 0, 0, "", 0, r); }, ErrorValue},
      {"rmdir", [&](RpcValue& r) { remote_.RmDir(f("empty"), r); }, ErrorValue},
      {"movedir", [&](RpcValue& r) { remote_.MoveDir(f("folder"), f("moved"), r); }, ErrorValue},
      {"setattrs", [&](RpcValue& r) { remote_.SetAttrs(f("file"), 1, r); }, ErrorValue},
      {"setdirattrs", [&](RpcValue& r) { remote_.SetDirAttrs(f("folder"), 1, r); }, ErrorValue},
      {"setdates", [&](RpcValue& r) { remote_.SetDates(f("file"), day, day, day, r); }, FailedSteps},
      {"setdirdates", [&](RpcValue& r) { remote_.SetDirDates(f("folder"), day, 0, day, r); }, FailedSteps},
      {"uploadstart",
       [&](RpcValue& r) { remote_.UploadStart(f("file"), true, EDM_None, "", "", ESC_Never, 0, r); }, Raised},
      {"uploadstartwithquery",
       [&](RpcValue& r) { remote_.UploadStartWithQuery(f("up"), false, EDM_None, "", "", ESC_Never, 0, r); },
       Raised},
      {"uploadpart", [&](RpcValue& r) { remote_.UploadPart(f("file"), TBytes{'x'}, 0, "", EHM_None, r); },
       ErrorValue},
      {"uploadfinish with a rename",
       [&](RpcValue& r) { remote_.UploadFinish(f("safe"), f("file"), "", 0, day, 0, 0, 0, r); }, FailedSteps},
      {"uploadfinish with dates",
       [&](RpcValue& r) { remote_.UploadFinish("", f("file"), "", 0, day, 0, 0, 0, r); }, FailedSteps},
      {"setsettings", [&](RpcValue& r) { remote_.SetSettings("", "pw", false, 8100, 9000, 1, r); }, ErrorValue},
      {"initransomdetection (store)",
       [&](RpcValue& r) { remote_.InitRansomDetection(f("marker"), "ab", TBytes{'m'}, r); }, ErrorValue},
      {"initransomdetection (clear)", [&](RpcValue& r) { remote_.InitRansomDetection("", "", TBytes{}, r); },
       ErrorValue},
  };
  env_.settings().WriteMarkerSettings(f("file"), "ab");
  const auto before = Snapshot(dir_.path());
  // Kept so the port can be compared after "setsettings" asks for port 8100.
  TFLKDConfigRecord settingsBefore = env_.service().GetSettings();
  const std::string refusal(kReadOnlyRefusal);
  for (const Case& c : cases) {
    RpcValue result;
    std::string raised;
    // Only EAccessDenied is caught; any other exception escapes and fails the test.
    try {
      c.call(result);
    } catch (const EAccessDenied& e) {
      raised = e.message();
    }
    switch (c.shape) {
      case ErrorValue:
        ASSERT_TRUE(result.isType(Kind::Exception)) << c.function;
        EXPECT_EQ(result.asException(), refusal) << c.function;
        break;
      case Raised:
        EXPECT_EQ(raised, refusal) << c.function;
        break;
      case FailedSteps: {
        ASSERT_TRUE(result.isType(Kind::Record)) << c.function;
        TIOResultDetails details;
        details.MoveFromRtcRecord(result.record());
        EXPECT_NE(details.ErrorsMask, 0) << c.function;
        // A step that reported no error leaves its message empty, so only the messages that are
        // filled in are compared.
        for (const std::string* message : {&details.RenameError, &details.DateModifiedError,
                                           &details.DateCreatedError, &details.DateAccessedError}) {
          if (!message->empty()) {
            EXPECT_EQ(*message, refusal) << c.function;
          }
        }
        break;
      }
    }
  }
  // After every refused call, no entry beneath the folder has a new content, a new date, or
  // appears or disappears.
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(env_.settings().ReadMarkerSettings().MarkerFile, f("file"));
  EXPECT_EQ(env_.service().GetSettings().FLKD_Port, settingsBefore.FLKD_Port);
  // Refused at the service level as well, without leaving a file behind.
  EXPECT_THROW(env_.service().CreateForReceiving(f("channel")), EAccessDenied);
  EXPECT_FALSE(fs::exists(f("channel")));
}

TEST_F(ReadOnlyTest, ReadingWorksAsBefore) {
  RpcValue result;
  remote_.Download(f("file"), 1, 0, EHM_None, ESC_Never, "", 0, true, result);
  ASSERT_TRUE(result.isType(Kind::Record));
  // 7 is the length of "content".
  EXPECT_EQ(result.record().get("filesize").asLargeInt(), 7);
  remote_.List(dir_.path().string(), 0, result);
  EXPECT_TRUE(result.isType(Kind::Array));
  remote_.Hash(f("file"), EHM_MD5, result);
  EXPECT_FALSE(result.asString().empty());
  char buffer[16];
  // The stream opened for sending reads all 7 bytes, which fit in the 16-byte buffer.
  EXPECT_EQ(env_.service().OpenForSending(f("file"))->Read(buffer, sizeof buffer), 7);
}

TEST(ReadOnlyFileSystem, RefusesEveryChangeWithEROFS) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  test::WriteFile(dir.file("file"), "content");
  // The file system on its own: no roots, and read-only set.
  PosixFileSystem files({}, true);
  // The access and modification times to set, both one second after the epoch.
  const timespec times[2] = {{1, 0}, {1, 0}};
  struct Case {
    const char* call;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"Rename", [&] { return files.Rename(dir.file("file"), dir.file("renamed")); }},
      {"Unlink", [&] { return files.Unlink(dir.file("file")); }},
      {"MakeFolder", [&] { return files.MakeFolder(dir.file("new")); }},
      {"RemoveFolder", [&] { return files.RemoveFolder(dir.file("folder")); }},
      {"SetTimes", [&] { return files.SetTimes(dir.file("file"), times); }},
  };
  const auto before = Snapshot(dir.path());
  // These calls report EROFS as their return value instead of raising it.
  for (const Case& c : cases) EXPECT_EQ(c.run(), EROFS) << c.call;
  // Opening for writing, creating and replacing raise instead.
  EXPECT_THROW(files.Open(dir.file("file"), FileSystem::OpenMode::ReadWrite), EFOpenError);
  EXPECT_THROW(files.Open(dir.file("new"), FileSystem::OpenMode::Create), EFCreateError);
  EXPECT_THROW(files.ReplaceFile(dir.file("file"), "x", 0644), EFCreateError);
  EXPECT_EQ(Snapshot(dir.path()), before);
  // Opening for reading is still allowed.
  EXPECT_NO_THROW(files.Open(dir.file("file"), FileSystem::OpenMode::Read));
}

}  // namespace
}  // namespace flk
