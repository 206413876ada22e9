// Chunked download: DownloadStart, Download and DownloadDeltaFinish.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/MemoryBudget.h"
#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "files/LocalPaths.h"
#include "rpc/RpcValue.h"
#include "rpc/TransferLimits.h"
#include "support/DigestOracle.h"
#include "support/FaultyFileSystem.h"
#include "support/FileServiceFixture.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

std::string Pattern(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) % 256));
  return bytes;
}

std::string AsText(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> FieldNames(const RpcRecord& record) {
  std::vector<std::string> names;
  for (const auto& field : record) names.push_back(field.name);
  return names;
}

constexpr double kSecond = 1.0 / 86400.0;

const std::vector<std::string> kPartFields = {"shadowcopymode", "data", "filesize", "partsize",
                                              "remaining", "hash"};
const std::vector<std::string> kLastPartFields = {
    "shadowcopymode", "data", "filesize", "partsize", "remaining",
    "attrs",          "mod",  "create",   "access",   "hash"};

class DownloadTest : public ::testing::Test {
 protected:
  // On the real file system unless a fixture gives another.
  explicit DownloadTest(FileSystem* fileSystem = nullptr) : env_(fileSystem) {}

  RpcValue Download(const std::string& path, std::int64_t partNum, std::int64_t partSize,
                    bool useArray, EHashMethod method = EHM_MD5,
                    EShadowCopyMode mode = ESC_Never) {
    RpcValue result;
    service_.Download(path, partNum, partSize, method, mode, "user", 0, useArray, result);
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

// DownloadTest on a disk that fails where a test asks it to.
class DownloadFaultTest : protected FaultyDisk, public DownloadTest {
 protected:
  DownloadFaultTest() : DownloadTest(&disk_) {}
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The parts of a 250-byte file, in both output forms.
TEST_F(DownloadTest, PartsOfA250ByteFile) {
  const std::string path = dir_.file("file.bin");
  const std::string content = Pattern(250);
  test::WriteFile(path, content);

  struct Case {
    std::int64_t partNum;
    std::int64_t partSize;
    bool useArray;
    std::int64_t start;      // first byte expected in "data"
    std::int64_t partsize;
    std::int64_t remaining;  // attribute and date fields when <= 0
  };
  const Case cases[] = {
      {1, 100, false, 0, 100, 150},
      {2, 100, false, 100, 100, 50},
      {3, 100, false, 200, 50, 0},
      {4, 100, false, 0, 0, -50},    // beyond the end
      {1, 100, true, 0, 100, 150},
      {3, 100, true, 200, 50, 0},
      {4, 100, true, 0, 0, -50},
      {2, 125, true, 125, 125, 0},   // exact multiple: the last part ends the file
      {1, 250, false, 0, 250, 0},
      {1, 4096, true, 0, 250, 0},    // part larger than the file
      {9, 4096, false, 0, 0, -32518},
      {1, 0, false, 0, 250, 0},      // part size 0, stream: the whole file
      {7, 0, false, 0, 250, 0},
      {1, 0, true, 0, 0, 250},       // part size 0, array: an empty part
      {1, kMaxTransferPartSize, true, 0, 250, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "part " << c.partNum << " size " << c.partSize
                                      << (c.useArray ? " array" : " stream"));
    const RpcValue result = Download(path, c.partNum, c.partSize, c.useArray);
    const RpcRecord& record = result.asRecord();
    EXPECT_EQ(FieldNames(record), c.remaining <= 0 ? kLastPartFields : kPartFields);
    const std::string expected = content.substr(static_cast<std::size_t>(c.start),
                                                 static_cast<std::size_t>(c.partsize));
    const RpcValue& data = record.get("data");
    EXPECT_EQ(data.kind(), c.useArray ? RpcValue::Kind::ByteArray : RpcValue::Kind::ByteStream);
    EXPECT_EQ(AsText(data.asByteArray()), expected);
    EXPECT_EQ(record.get("filesize"), RpcValue::LargeInt(250));
    EXPECT_EQ(record.get("partsize"), RpcValue::LargeInt(c.partsize));
    EXPECT_EQ(record.get("remaining"), RpcValue::LargeInt(c.remaining));
    EXPECT_EQ(record.get("hash"), RpcValue::String(test::ToolDigest(EHM_MD5, expected)));
    EXPECT_EQ(record.get("shadowcopymode"), RpcValue::Integer(ESC_Never));
  }
}

// Parts of several read blocks (of a few hundred KiB) and parts that end
// inside one: every byte is in place and the digest of each method covers
// the whole part, the short last part too.
TEST_F(DownloadTest, PartsSpanningSeveralReadBlocks) {
  const std::string path = dir_.file("large.bin");
  constexpr std::int64_t kSize = 2'500'000;
  const std::string content = Pattern(kSize);
  test::WriteFile(path, content);
  struct Case {
    std::int64_t partNum;
    std::int64_t partSize;
    EHashMethod method;
  };
  const Case cases[] = {
      {1, 1'000'000, EHM_SHA256},  // several blocks and a piece of one
      {3, 1'000'000, EHM_SHA256},  // the short last part
      {2, 262'144, EHM_MD5},       // exactly one block
      {1, kSize, EHM_SHA1},        // the whole file in one part
      {1, 0, EHM_SHA256},          // part size 0: the whole file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "part " << c.partNum << " size " << c.partSize);
    const RpcValue result = Download(path, c.partNum, c.partSize, false, c.method);
    const RpcRecord& record = result.asRecord();
    const std::int64_t start = (c.partNum - 1) * c.partSize;
    const std::int64_t count = c.partSize == 0 ? kSize : std::min(c.partSize, kSize - start);
    const std::string expected = content.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
    EXPECT_TRUE(AsText(record.get("data").asByteArray()) == expected);
    EXPECT_EQ(record.get("partsize"), RpcValue::LargeInt(count));
    EXPECT_EQ(record.get("remaining"), RpcValue::LargeInt(kSize - start - count));
    EXPECT_EQ(record.get("hash"), RpcValue::String(test::ToolDigest(c.method, expected)));
  }
}

// The attribute and date fields of the last part and of DownloadStart are
// the file's mode value and its times as UTC day numbers.
TEST_F(DownloadTest, LastPartAndStartCarryModeAndTimes) {
  const std::string path = dir_.file("dated");
  test::WriteFile(path, "0123456789");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // 2021-10-31 01:30:00 UTC falls into the hour that repeats in central
  // Europe; a detour through local time would shift it there.
  const timespec times[2] = {{1'000'000'000, 500'000'000}, {1'635'643'800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  RpcValue start;
  service_.DownloadStart(path, ESC_Always, "user", 0, start);
  const test::StatToolResult beforeRead = test::RunStatTool(path, true);
  const RpcValue last = Download(path, 1, 10, true);
  // Reading may move the access time.
  const test::StatToolResult afterRead = test::RunStatTool(path, true);

  const RpcRecord& startRecord = start.asRecord();
  EXPECT_EQ(FieldNames(startRecord),
            (std::vector<std::string>{"filename", "attrs", "mod", "create", "access"}));
  EXPECT_EQ(startRecord.get("filename"), RpcValue::WideString(path));
  EXPECT_EQ(startRecord.get("access").kind(), RpcValue::Kind::DateTime);
  EXPECT_NEAR(startRecord.get("access").asDateTime(), test::DayNumberOf(1'000'000'000),
              kSecond / 4);
  for (const auto& [record, oracle] : {std::pair{&startRecord, beforeRead},
                                     std::pair{&last.asRecord(), afterRead}}) {
    EXPECT_EQ(record->get("attrs"), RpcValue::LargeInt(0x4B00000));
    EXPECT_EQ(record->get("mod").kind(), RpcValue::Kind::DateTime);
    EXPECT_NEAR(record->get("mod").asDateTime(), test::DayNumberOf(1'635'643'800), kSecond / 4);
    EXPECT_NEAR(record->get("create").asDateTime(), test::DayNumberOf(oracle.change), kSecond / 4);
    EXPECT_NEAR(record->get("access").asDateTime(), test::DayNumberOf(oracle.access), kSecond / 4);
  }

  // Through a symbolic link the target's mode and times are reported.
  const std::string link = dir_.file("link");
  std::filesystem::create_symlink(path, link);
  RpcValue viaLink;
  service_.DownloadStart(link, ESC_Always, "user", 0, viaLink);
  EXPECT_EQ(viaLink.asRecord().get("attrs"), RpcValue::LargeInt(0x4B00000));
  EXPECT_EQ(viaLink.asRecord().get("mod"), startRecord.get("mod"));
}

TEST_F(DownloadTest, EmptyFileDigestsAndShadowMode) {
  const std::string empty = dir_.file("empty");
  test::WriteFile(empty, "");
  for (const bool useArray : {false, true}) {
    const RpcValue result = Download(empty, 1, 100, useArray);
    const RpcRecord& record = result.asRecord();
    EXPECT_EQ(FieldNames(record), kLastPartFields);
    EXPECT_TRUE(record.get("data").asByteArray().empty());
    EXPECT_EQ(record.get("filesize"), RpcValue::LargeInt(0));
    EXPECT_EQ(record.get("partsize"), RpcValue::LargeInt(0));
    EXPECT_EQ(record.get("remaining"), RpcValue::LargeInt(0));
    EXPECT_EQ(record.get("hash"), RpcValue::String("D41D8CD98F00B204E9800998ECF8427E"));
  }

  const std::string path = dir_.file("file");
  const std::string content = Pattern(1000);
  test::WriteFile(path, content);
  struct Case {
    EHashMethod method;
    std::string hash;
  };
  const Case cases[] = {
      {EHM_None, ""},
      {static_cast<EHashMethod>(17), ""},
      {EHM_SHA1, test::ToolDigest(EHM_SHA1, content.substr(300, 300))},
      {EHM_SHA256, test::ToolDigest(EHM_SHA256, content.substr(300, 300))},
  };
  for (const Case& c : cases) {
    for (const bool useArray : {false, true}) {
      const RpcValue result = Download(path, 2, 300, useArray, c.method);
      EXPECT_EQ(result.asRecord().get("hash"), RpcValue::String(c.hash)) << c.method;
    }
  }
  // The shadow-copy mode is only echoed, whatever its value.
  for (const auto mode : {ESC_Always, ESC_OnDemand, static_cast<EShadowCopyMode>(42)}) {
    const RpcValue result = Download(path, 1, 10, false, EHM_MD5, mode);
    EXPECT_EQ(result.asRecord().get("shadowcopymode"), RpcValue::Integer(mode));
  }
}

// Requests that would read from the wrong place or hold too much are refused
// before anything is read.
TEST_F(DownloadTest, InvalidPartRequestsAreRefused) {
  const std::string path = dir_.file("file");
  test::WriteFile(path, Pattern(250));
  // Larger than the limit, but sparse: nothing is written to disk.
  const std::string big = dir_.file("big");
  test::WriteFile(big, "");
  std::filesystem::resize_file(big, kMaxTransferPartSize + 1);

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const std::string& path;
    std::int64_t partNum;
    std::int64_t partSize;
    bool useArray;
    std::string message;
  };
  const Case cases[] = {
      {path, 0, 100, false, "Invalid part number 0: parts are numbered from 1"},
      {path, -3, 100, true, "Invalid part number -3: parts are numbered from 1"},
      {path, 1, -1, false, "Invalid part size -1: a part size cannot be negative"},
      {path, 2, -100, true, "Invalid part size -100: a part size cannot be negative"},
      {path, 1, kMaxTransferPartSize + 1, true, "Part size too large"},
      {path, 1, kMax, false, "Part size too large"},
      {path, kMax, 2, false, "Invalid part number " + std::to_string(kMax) +
                                 ": the part starts beyond any file"},
      {big, 1, 0, false, "Part size too large"},  // the whole file would be one part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "part " << c.partNum << " size " << c.partSize);
    try {
      Download(c.path, c.partNum, c.partSize, c.useArray);
      ADD_FAILURE() << "no error";
    } catch (const ETransferPartError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.className(), "ETransferPartError");
    }
  }

  // The same whole-file request with array output holds nothing, and parts
  // up to the limit of the big file are served.
  EXPECT_EQ(Download(big, 1, 0, true).asRecord().get("partsize"), RpcValue::LargeInt(0));
  const RpcValue tail = Download(big, 2, kMaxTransferPartSize, true, EHM_None);
  EXPECT_EQ(tail.asRecord().get("partsize"), RpcValue::LargeInt(1));
  EXPECT_EQ(tail.asRecord().get("remaining"), RpcValue::LargeInt(0));
}

TEST_F(DownloadTest, MissingFilesAndFolders) {
  const std::string missing = dir_.file("missing");
  const std::string inMissingFolder = dir_.file("nofolder/file");
  const std::string folder = dir_.path().string();
  struct Case {
    std::string path;
    std::string downloadMessage;
    std::string startMessage;
  };
  const Case cases[] = {
      {missing, "Cannot open file \"" + missing + "\". No such file or directory",
       "The specified file was not found"},
      {inMissingFolder, "Cannot open file \"" + inMissingFolder + "\". No such file or directory",
       "The specified path was not found"},
      {folder, "Cannot open file \"" + folder + "\". Is a directory",
       "The specified file was not found"},
  };
  for (const Case& c : cases) {
    for (const bool useArray : {false, true}) {
      try {
        Download(c.path, 1, 100, useArray);
        ADD_FAILURE() << c.path;
      } catch (const EFOpenError& e) {
        EXPECT_EQ(std::string(e.what()), c.downloadMessage);
      }
    }
    try {
      RpcValue result;
      service_.DownloadStart(c.path, ESC_Always, "user", 0, result);
      ADD_FAILURE() << c.path;
    } catch (const EPathCheckError& e) {
      EXPECT_EQ(std::string(e.what()), c.startMessage);
    }
  }
}

// A file that holds fewer bytes than its size promised (it shrank between
// the size query and the read) gives a read error, never a zero-filled part.
TEST_F(DownloadTest, FileShorterThanItsSizeIsAReadError) {
  // Kernel attribute files report a size of one page but hold a few bytes.
  const std::string path = "/sys/devices/system/cpu/online";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < 64) {
    GTEST_SKIP() << path << " is not available with a promised size";
  }
  for (const bool useArray : {false, true}) {
    try {
      Download(path, 1, 64, useArray);
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      EXPECT_EQ(std::string(e.what()), "Stream read error");
    }
  }
}

TEST_F(DownloadTest, DeltaFinishLeavesTheResultAlone) {
  const std::string existing = dir_.file("file");
  test::WriteFile(existing, "x");
  for (const std::string& path : {existing, dir_.file("missing"), std::string()}) {
    RpcValue result;
    service_.DownloadDeltaFinish(path, result);
    EXPECT_TRUE(result.isNull());
  }
}

// A disk that fails while a part is read (EIO): the read error is raised
// and the result is left as it was, never a part with missing or zeroed
// bytes; no descriptor stays open. The file itself is unharmed.
TEST_F(DownloadFaultTest, ReadErrorRaisesAndAnswersNoData) {
  const std::string path = dir_.file("file.bin");
  const std::string content = Pattern(250);
  test::WriteFile(path, content);
  struct Case {
    std::int64_t partNum;
    std::int64_t partSize;
    bool useArray;
  };
  const Case cases[] = {
      {1, 100, false},  // a part with more to come
      {3, 100, true},   // the last part
      {1, 0, false},    // the whole file
  };
  const std::size_t descriptors = OpenDescriptors();
  disk_.failReads(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "part " << c.partNum << " size " << c.partSize
                                      << (c.useArray ? " array" : " stream"));
    RpcValue result = RpcValue::String("untouched");
    try {
      service_.Download(path, c.partNum, c.partSize, EHM_MD5, ESC_Never, "user", 0, c.useArray,
                        result);
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      EXPECT_EQ(std::string(e.what()), "Stream read error");
    }
    EXPECT_EQ(result, RpcValue::String("untouched"));
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);

  disk_.failReads(false);
  const RpcValue again = Download(path, 3, 100, true);
  EXPECT_EQ(AsText(again.asRecord().get("data").asByteArray()), content.substr(200));
}

// A service on the real disk that buffers parts within a memory budget.
class DownloadBudgetTest : public ::testing::Test {
 protected:
  DownloadPart Part(std::int64_t partNum, std::int64_t partSize) {
    return service_.Download(file_, partNum, partSize, EHM_MD5, ESC_Never, true);
  }

  test::TempDir dir_;
  const std::string file_ = [this] {
    const std::string path = dir_.file("file.bin");
    test::WriteFile(path, Pattern(2'500));
    return path;
  }();
  MemoryBudget budget_{4'000};
  PosixFileSystem posix_;
  SettingsStore settings_{dir_.path().string() + "/"};
  FileService service_{FileServiceEnvironment{.fileSystem = posix_,
                                              .settings = settings_,
                                              .safeFiles = std::make_shared<TSafeFilesList>(posix_),
                                              .hasher = nullptr,
                                              .memoryBudget = &budget_}};
};

// Each part's bytes are held from the budget until the answer they belong
// to has been sent (the server's answer scope ends); without a scope they
// are given back at once, and an empty part holds nothing.
TEST_F(DownloadBudgetTest, PartBytesAreHeldUntilTheAnswerIsSent) {
  {
    AnswerMemoryScope answer;
    EXPECT_EQ(Part(1, 1'000).Data.size(), 1'000u);
    EXPECT_EQ(Part(3, 1'000).Data.size(), 500u);
    EXPECT_EQ(Part(9, 1'000).Data.size(), 0u);
    EXPECT_EQ(budget_.Held(), 1'500u);
    const std::vector<MemoryBudget::Reservation> kept = answer.Take();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].Size(), 1'000u);
    EXPECT_EQ(kept[1].Size(), 500u);
  }
  EXPECT_EQ(budget_.Held(), 0u);
  Part(1, 0);
  EXPECT_EQ(budget_.Held(), 0u);
}

// A part waits while the budget is used up, and goes on once bytes are
// given back.
TEST_F(DownloadBudgetTest, PartWaitsForTheBudget) {
  MemoryBudget::Reservation others = budget_.Acquire(4'000);
  std::atomic<bool> read{false};
  std::jthread reader([&] {
    AnswerMemoryScope answer;
    Part(1, 1'000);
    read = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(read);
  others.Release();
  reader.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(budget_.Held(), 0u);
}

}  // namespace
}  // namespace flk
