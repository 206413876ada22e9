// Chunked upload and safe copies: UploadStart, UploadStartWithQuery,
// UploadPart, UploadFinish and UploadAbort.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "files/AppSrvFunctions.h"
#include "files/SafeFilesList.h"
#include "rpc/RpcValue.h"
#include "support/DigestOracle.h"
#include "support/FaultyFileSystem.h"
#include "support/FileServiceFixture.h"
#include "support/RpcValuePrinter.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    bytes.push_back(static_cast<char>((i * 131 + seed * 7 + (i >> 9)) % 256));
  }
  return bytes;
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A day number for whole seconds since 1970, computed here.
TDateTime Day(std::int64_t seconds) { return test::DayNumberOf(seconds); }

class UploadTest : public ::testing::Test {
 protected:
  // On the real file system unless a fixture gives another.
  explicit UploadTest(FileSystem* fileSystem = nullptr) : env_(fileSystem) {}

  RpcValue Start(const std::string& path, bool safeCopy, bool withQuery = false) {
    RpcValue result = RpcValue::String("untouched");
    if (withQuery) {
      service_.UploadStartWithQuery(path, safeCopy, EDM_None, "", "user", ESC_Never, 0, result);
    } else {
      service_.UploadStart(path, safeCopy, EDM_None, "", "user", ESC_Never, 0, result);
    }
    return result;
  }
  RpcValue Part(const std::string& path, const std::string& data, std::int64_t pos,
                const std::string& hash, EHashMethod method) {
    RpcValue result = RpcValue::String("untouched");
    service_.UploadPart(path, Bytes(data), pos, hash, method, result);
    return result;
  }
  RpcValue Finish(const std::string& safe, const std::string& target, TDateTime mod,
                  TDateTime create, TDateTime access, std::int64_t attrs = 0) {
    RpcValue result;
    service_.UploadFinish(safe, target, "", attrs, mod, create, access, 0, result);
    return result;
  }

  test::TempDir dir_;
  test::ServiceEnvironment env_;
  TAppSrvFunctions& service_ = env_.functions();
};

// The fault-injecting disk, built before the service that uses it.
struct FaultyDisk {
  test::FaultyFileSystem disk_;
};

// UploadTest on a disk that fails where a test asks it to.
class UploadFaultTest : protected FaultyDisk, public UploadTest {
 protected:
  UploadFaultTest() : UploadTest(&disk_) {}
};

// Creation and truncation, and which names go into the safe-files list
// (DeleteSafeFiles removes exactly the listed ones).
TEST_F(UploadTest, StartCreatesOrEmptiesTheFile) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    bool exists;
    bool safeCopy;
    bool withQuery;
  };
  const Case cases[] = {
      {"new", false, false, false},
      {"existing", true, false, false},
      {"new-safe", false, true, false},
      {"existing-safe", true, true, true},
      {"new-query", false, false, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.file(c.name);
    if (c.exists) test::WriteFile(path, "old content");
    const RpcValue result = Start(path, c.safeCopy, c.withQuery);
    if (c.withQuery) {
      EXPECT_EQ(result.asRecord().count(), 1u) << c.name;
      EXPECT_EQ(result.asRecord().get("multipart"), RpcValue::Boolean(true)) << c.name;
    } else {
      EXPECT_TRUE(result.isNull()) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_size, 0) << c.name;
    if (!c.exists) {
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << c.name;
    }
  }
  env_.safeFiles().DeleteSafeFiles(false);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_.file(c.name)), !c.safeCopy) << c.name;
}

TEST_F(UploadTest, StartErrors) {
  const std::string folder = dir_.file("folder");
  fs::create_directory(folder);
  test::WriteFile(folder + "/inside", "kept");
  const std::string inMissing = dir_.file("missing/file");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {folder, "Cannot create file \"" + folder + "\". Is a directory"},
      {inMissing, "Cannot create file \"" + inMissing + "\". No such file or directory"},
  };
  for (const Case& c : cases) {
    for (const bool withQuery : {false, true}) {
      try {
        Start(c.path, true, withQuery);
        ADD_FAILURE() << c.path;
      } catch (const EFCreateError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_EQ(test::ReadFile(folder + "/inside"), "kept");
}

// Parts at positions, appended, beyond the end, with and without digests.
TEST_F(UploadTest, PartsAreWrittenAndVerified) {
  enum Digest { kNone, kUpper, kLower, kWrong, kWrongLastByte, kGarbage };
  struct Case {
    const char* name;
    std::string initial;
    std::string data;
    std::int64_t pos;
    Digest digest;
    EHashMethod method;
    std::string content;  // the file afterwards
    std::string error;    // the error value's text, "" for a null result
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"first part", "", "hello", 0, kUpper, EHM_MD5, "hello", ""},
      {"append, lower-case digest", "abc", "def", -1, kLower, EHM_MD5, "abcdef", ""},
      {"overwrite inside", "abcdef", "XY", 2, kUpper, EHM_SHA1, "abXYef", ""},
      {"beyond the end leaves a gap", "ab", "Z", 5, kLower, EHM_SHA256, "ab\0\0\0Z"s, ""},
      {"mismatch", "abcdef", "1234", 3, kWrong, EHM_MD5, "abc1234",
       "Written data is corrupt, pos=3, length=4, hashMethod=1"},
      {"mismatch appended", "ab", "cd", -1, kWrong, EHM_SHA256, "abcd",
       "Written data is corrupt, pos=-1, length=2, hashMethod=3"},
      {"no digest method", "ab", "cd", -1, kGarbage, EHM_None, "abcd", ""},
      {"unknown digest method", "ab", "cd", 0, kGarbage, static_cast<EHashMethod>(9), "cd", ""},
      {"no digest given", "ab", "cd", -1, kNone, EHM_MD5, "abcd", ""},
      {"empty part", "abc", "", 1, kWrong, EHM_MD5, "abc", ""},
      // Read back in several blocks: a match, and a mismatch in the last block.
      {"part of several blocks", "ab", Pattern(700'000, 3), 2, kUpper, EHM_SHA256,
       "ab" + Pattern(700'000, 3), ""},
      {"mismatch in the last block", "", Pattern(700'000, 4), 0, kWrongLastByte, EHM_SHA256,
       Pattern(700'000, 4), "Written data is corrupt, pos=0, length=700000, hashMethod=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("part");
    test::WriteFile(path, c.initial);
    std::string hash;
    switch (c.digest) {
      case kNone: break;
      case kUpper: hash = test::ToolDigest(c.method, c.data); break;
      case kLower:
        hash = test::ToolDigest(c.method, c.data);
        for (char& ch : hash) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        break;
      case kWrong: hash = test::ToolDigest(c.method, c.data + "x"); break;
      case kWrongLastByte: {
        std::string other = c.data;
        other.back() = static_cast<char>(other.back() ^ 1);
        hash = test::ToolDigest(c.method, other);
        break;
      }
      case kGarbage: hash = "not a digest"; break;
    }
    const RpcValue result = Part(path, c.data, c.pos, hash, c.method);
    if (c.error.empty()) {
      EXPECT_TRUE(result.isNull()) << result.typeName();
    } else {
      EXPECT_EQ(result, RpcValue::Exception(c.error));
    }
    EXPECT_EQ(test::ReadFile(path), c.content);
  }
}

// Parts arrive in any order; the finished file equals the uploaded one.
TEST_F(UploadTest, SafeUploadRoundTrip) {
  const std::string target = dir_.file("target.bin");
  const std::string safe = dir_.file("target.bin.tmp");
  test::WriteFile(target, "previous version");
  const std::string content = Pattern(5 * 65536 + 123, 3);
  constexpr std::size_t kPart = 65536;

  ASSERT_TRUE(Start(safe, true).isNull());
  for (const std::size_t index : {3u, 0u, 5u, 1u, 4u, 2u}) {
    const std::string part = content.substr(index * kPart, kPart);
    const RpcValue result = Part(safe, part, static_cast<std::int64_t>(index * kPart),
                                 test::ToolDigest(EHM_MD5, part), EHM_MD5);
    ASSERT_TRUE(result.isNull()) << index << ": " << result.asException();
    EXPECT_EQ(test::ReadFile(target), "previous version");  // untouched until finished
  }
  const RpcValue finished = Finish(safe, target, Day(1'600'000'000), 0, 0);
  EXPECT_EQ(finished.asRecord().get("errors"), RpcValue::Integer(0));
  EXPECT_FALSE(fs::exists(safe));
  EXPECT_EQ(test::ToolFileDigest(EHM_MD5, target), test::ToolDigest(EHM_MD5, content));
  EXPECT_EQ(test::RunStatTool(target, true).mod, 1'600'000'000);
}

TEST_F(UploadTest, FinishSteps) {
  enum Entry { kAbsent, kFile, kFolder, kFullFolder };
  enum Named { kBoth, kSafeOnly, kTargetOnly };
  enum Rename { kNoRenameError, kSafeMissing, kRenameFailed };
  struct Case {
    const char* name;
    Entry safe;
    Entry target;
    Named named;
    bool withDates;
    std::int32_t errors;
    Rename rename;
    std::string dateError;            // message of every date step, "" for none
    std::string targetContent;        // "" when the target is no file afterwards
    bool safeRemains;
    const char* datedEntry;           // "safe", "target" or nullptr
  };
  const std::string notFound = "The specified file was not found";
  const Case cases[] = {
      {"replaces the target", kFile, kFile, kBoth, true, 0, kNoRenameError, "", "new", false,
       "target"},
      {"new target", kFile, kAbsent, kBoth, true, 0, kNoRenameError, "", "new", false, "target"},
      {"only renames", kFile, kFile, kBoth, false, 0, kNoRenameError, "", "new", false, nullptr},
      {"safe file missing", kAbsent, kFile, kBoth, true, 1, kSafeMissing, "", "old", false,
       nullptr},
      {"safe name is a folder", kFolder, kFile, kBoth, true, 1, kSafeMissing, "", "old", true,
       nullptr},
      {"target is a folder with files", kFile, kFullFolder, kBoth, true, 1, kRenameFailed, "", "",
       true, nullptr},
      {"no safe name", kAbsent, kFile, kTargetOnly, true, 0, kNoRenameError, "", "old", false,
       "target"},
      {"no target name", kFile, kFile, kSafeOnly, true, 0, kNoRenameError, "", "old", true,
       "safe"},
      {"dates on a missing file", kAbsent, kAbsent, kTargetOnly, true, 112, kNoRenameError,
       notFound, "", false, nullptr},
  };
  constexpr std::int64_t kMod = 1'500'000'000;
  constexpr std::int64_t kAccess = 1'400'000'000;
  const auto make = [](const std::string& path, Entry entry, const char* content) {
    if (entry == kFile) test::WriteFile(path, content);
    if (entry == kFolder || entry == kFullFolder) fs::create_directory(path);
    if (entry == kFullFolder) test::WriteFile(path + "/inside", "kept");
  };

  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file(std::to_string(index++));
    fs::create_directory(folder);
    const std::string safe = folder + "/safe";
    const std::string target = folder + "/target";
    make(safe, c.safe, "new");
    make(target, c.target, "old");
    const timespec oldTimes[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, safe.c_str(), oldTimes, 0);
    ::utimensat(AT_FDCWD, target.c_str(), oldTimes, 0);

    const RpcValue result =
        Finish(c.named == kTargetOnly ? "" : safe, c.named == kSafeOnly ? "" : target,
               c.withDates ? Day(kMod) : 0.0, c.withDates ? Day(1'300'000'000) : 0.0,
               c.withDates ? Day(kAccess) : 0.0, c.withDates ? 0 : -1);

    TIOResultDetails details;
    details.MoveFromRtcRecord(result.asRecord());
    EXPECT_EQ(result.asRecord().count(), 9u);
    EXPECT_EQ(details.ErrorsMask, c.errors);
    const std::string renameText = c.rename == kSafeMissing
                                       ? "File does not exist to be renamed: " + safe
                                       : c.rename == kRenameFailed ? "Rename failed" : "";
    EXPECT_EQ(details.RenameError, renameText);
    EXPECT_EQ(details.DateModifiedError, c.dateError);
    EXPECT_EQ(details.DateCreatedError, c.dateError);
    EXPECT_EQ(details.DateAccessedError, c.dateError);
    EXPECT_EQ(details.SetAttribError, "");

    // Times first: reading a file may move its access time.
    for (const auto& [label, path] : {std::pair{"safe", safe}, std::pair{"target", target}}) {
      if (!fs::is_regular_file(path)) continue;
      const test::StatToolResult times = test::RunStatTool(path, true);
      const bool dated = c.datedEntry != nullptr && std::string(c.datedEntry) == label;
      EXPECT_EQ(times.mod, dated ? kMod : 1'000'000'000) << label;
      EXPECT_EQ(times.access, dated ? kAccess : 1'000'000'000) << label;
    }
    if (c.targetContent.empty()) {
      EXPECT_FALSE(fs::is_regular_file(target));
    } else {
      EXPECT_EQ(test::ReadFile(target), c.targetContent);
    }
    if (c.target == kFullFolder) {
      EXPECT_EQ(test::ReadFile(target + "/inside"), "kept");
    }
    EXPECT_EQ(fs::exists(safe), c.safeRemains);
  }
}

// What finish, abort and the end of the service do to the safe-files list.
TEST_F(UploadTest, SafeFilesListFollowsTheUploads) {
  const std::string twice = dir_.file("twice.tmp");
  const std::string failed = dir_.file("failed.tmp");
  const std::string aborted = dir_.file("aborted.tmp");
  const std::string unfinished = dir_.file("unfinished.tmp");
  const std::string plain = dir_.file("plain");
  const std::string folder = dir_.file("folder");
  fs::create_directory(folder);
  test::WriteFile(folder + "/inside", "kept");

  // Listed twice; one finish removes both entries.
  Start(twice, true);
  Start(twice, true);
  ASSERT_EQ(Finish(twice, dir_.file("twice"), 0, 0, 0).asRecord().get("errors"),
            RpcValue::Integer(0));
  // A refused rename keeps the temporary file and its entry.
  Start(failed, true);
  Part(failed, "data", 0, "", EHM_None);
  ASSERT_EQ(Finish(failed, folder, 0, 0, 0).asRecord().get("errors"), RpcValue::Integer(1));
  // Abort deletes the file and its entry; aborting a folder or a missing name
  // changes nothing.
  Start(aborted, true);
  for (const std::string& path : {aborted, folder, dir_.file("never")}) {
    RpcValue result = RpcValue::String("untouched");
    service_.UploadAbort(path, result);
    EXPECT_TRUE(result.isNull()) << path;
  }
  EXPECT_FALSE(fs::exists(aborted));
  EXPECT_EQ(test::ReadFile(folder + "/inside"), "kept");
  // Still running when the service stops.
  Start(unfinished, true);
  Part(unfinished, "partial", -1, "", EHM_None);
  Start(plain, false);

  // Names no longer listed get a file again; only listed files go.
  test::WriteFile(twice, "again");
  test::WriteFile(aborted, "again");
  env_.safeFiles().DeleteSafeFiles(false);  // as the service does when it stops
  EXPECT_TRUE(fs::exists(twice));
  EXPECT_TRUE(fs::exists(aborted));
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(folder + "/inside"));
}

TEST_F(UploadTest, PartOnAFileThatWasNotStarted) {
  const std::string missing = dir_.file("missing");
  const std::string folder = dir_.path().string();
  const std::string prefix = "The file cannot be uploaded because the upload was not started "
                             "correctly: Cannot open file \"";
  const std::size_t descriptors = OpenDescriptors();
  struct Case {
    std::string path;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {missing, "data", prefix + missing + "\". No such file or directory"},
      {missing, "", prefix + missing + "\". No such file or directory"},
      {folder, "data", prefix + folder + "\". Is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Part(c.path, c.data, 0, "", EHM_MD5), RpcValue::Exception(c.error)) << c.path;
  }
  EXPECT_FALSE(fs::exists(missing));  // the part never creates the file
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A full disk fails the part with the system's error; what was written
// before stays, other files are untouched and no descriptor is left open.
TEST_F(UploadFaultTest, FullDiskDuringAPart) {
  const std::string other = dir_.file("other");
  test::WriteFile(other, "other file");
  const std::string path = dir_.file("upload");
  const std::string first = Pattern(256 * 1024, 1);
  const std::string second = Pattern(2 * 1024 * 1024, 2);
  ASSERT_TRUE(Start(path, false).isNull());
  ASSERT_TRUE(Part(path, first, 0, test::ToolDigest(EHM_MD5, first), EHM_MD5).isNull());

  // Room for a quarter of the second part: the append writes that much and
  // fails; the disk is full for the write at 100,000.
  constexpr std::size_t kRoom = 512 * 1024;
  disk_.setFreeSpace(kRoom);
  const std::size_t descriptors = OpenDescriptors();
  for (const std::int64_t pos : {std::int64_t{-1}, std::int64_t{100'000}}) {
    try {
      Part(path, second, pos, test::ToolDigest(EHM_MD5, second), EHM_MD5);
      ADD_FAILURE() << "no error at " << pos;
    } catch (const EWriteError& e) {
      EXPECT_EQ(std::string(e.what()), "Stream write error. No space left on device");
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(test::ReadFile(other), "other file");
  const std::string written = test::ReadFile(path);
  ASSERT_GE(written.size(), 100'000u);
  EXPECT_EQ(written.substr(0, 100'000), first.substr(0, 100'000));
  // The bytes of the failed append that fitted stay too.
  EXPECT_EQ(written, first + second.substr(0, kRoom));
}

// A file the service may not open for writing (refused permission, a
// read-only file system, no descriptor left): the part is answered with the
// refusal as the error value, the file is left as it was and no descriptor
// stays open.
TEST_F(UploadFaultTest, PartOpenRefused) {
  const std::string path = dir_.file("upload");
  test::WriteFile(path, "started");
  const std::string prefix = "The file cannot be uploaded because the upload was not started "
                             "correctly: Cannot open file \"" + path + "\". ";
  struct Case {
    int error;
    std::string reason;
  };
  const Case cases[] = {
      {EACCES, "Permission denied"},
      {EROFS, "Read-only file system"},
      {EMFILE, "Too many open files"},
  };
  const std::size_t descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    disk_.failCall(test::FaultyFileSystem::Call::Open, c.error);
    EXPECT_EQ(Part(path, "data", 0, test::ToolDigest(EHM_MD5, "data"), EHM_MD5),
              RpcValue::Exception(prefix + c.reason));
    disk_.failCall(test::FaultyFileSystem::Call::Open, 0);
    EXPECT_EQ(test::ReadFile(path), "started");
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// Reading the written range back for the digest fails (EIO): the read error
// is raised, the written bytes stay. A part without a digest reads nothing
// back and is accepted.
TEST_F(UploadFaultTest, ReadBackErrorDuringAPart) {
  const std::string path = dir_.file("upload");
  test::WriteFile(path, "abc");
  disk_.failReads(true);
  try {
    Part(path, "defg", -1, test::ToolDigest(EHM_MD5, "defg"), EHM_MD5);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    EXPECT_EQ(std::string(e.what()), "Stream read error");
  }
  EXPECT_EQ(test::ReadFile(path), "abcdefg");
  EXPECT_TRUE(Part(path, "hi", -1, "", EHM_MD5).isNull());
  EXPECT_EQ(test::ReadFile(path), "abcdefghi");
}

// A step of UploadFinish that the disk refuses is reported in the result.
// A refused rename leaves both files as they were, sets no dates and keeps
// the temporary name listed (the end of the service deletes it); a refused
// date change is reported for each date that was to be set, after the
// rename was done.
TEST_F(UploadFaultTest, FinishStepsRefusedByTheDisk) {
  using Call = test::FaultyFileSystem::Call;
  struct Case {
    const char* name;
    Call call;
    int error;
    std::string details;  // the result's fields as "name=value ..."
    bool renamed;
  };
  const Case cases[] = {
      {"rename to another file system", Call::Rename, EXDEV,
       "errors=1 rename=Rename failed setcreated= setmodified= setaccessed= setattrib= "
       "setntfs= createhash= createdir=",
       false},
      {"rename without permission", Call::Rename, EACCES,
       "errors=1 rename=Rename failed setcreated= setmodified= setaccessed= setattrib= "
       "setntfs= createhash= createdir=",
       false},
      {"dates without permission", Call::SetTimes, EPERM,
       "errors=96 rename= setcreated= setmodified=Operation not permitted "
       "setaccessed=Operation not permitted setattrib= setntfs= createhash= createdir=",
       true},
  };
  constexpr std::int64_t kOld = 1'000'000'000;
  constexpr std::int64_t kMod = 1'500'000'000;
  constexpr std::int64_t kAccess = 1'400'000'000;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file(std::to_string(index++));
    fs::create_directory(folder);
    const std::string safe = folder + "/safe";
    const std::string target = folder + "/target";
    ASSERT_TRUE(Start(safe, true).isNull());
    ASSERT_TRUE(Part(safe, "new", 0, "", EHM_None).isNull());
    test::WriteFile(target, "old");
    const timespec oldTimes[2] = {{kOld, 0}, {kOld, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, safe.c_str(), oldTimes, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), oldTimes, 0), 0);

    disk_.failCall(c.call, c.error);
    const RpcValue result = Finish(safe, target, Day(kMod), Day(1'300'000'000), Day(kAccess));
    disk_.failCall(c.call, 0);

    std::string details;
    for (const auto& field : result.asRecord()) {
      if (!details.empty()) details += ' ';
      details += field.name + "=" + field.value.asString();
    }
    EXPECT_EQ(details, c.details);
    // Times first: reading a file may move its access time.
    const test::StatToolResult times = test::RunStatTool(target, true);
    EXPECT_EQ(times.mod, kOld);
    EXPECT_EQ(times.access, kOld);
    if (!c.renamed) {
      const test::StatToolResult safeTimes = test::RunStatTool(safe, true);
      EXPECT_EQ(safeTimes.mod, kOld);
      EXPECT_EQ(safeTimes.access, kOld);
    }
    EXPECT_EQ(test::ReadFile(target), c.renamed ? "new" : "old");
    EXPECT_EQ(fs::exists(safe), !c.renamed);
  }

  // Only the temporary files of the refused renames are still listed.
  for (int i = 0; i < index; ++i) test::WriteFile(dir_.file(std::to_string(i)) + "/safe", "again");
  env_.safeFiles().DeleteSafeFiles(false);
  for (int i = 0; i < index; ++i) {
    EXPECT_EQ(fs::exists(dir_.file(std::to_string(i)) + "/safe"), cases[i].renamed) << cases[i].name;
  }
}

}  // namespace
}  // namespace flk
