// Many small files in one call: PutFiles and GetFiles, through the façade
// (so that the entries' error texts are checked as clients get them).

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/MemoryBudget.h"
#include "base/Text.h"
#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "files/SafeFilesList.h"
#include "rpc/RpcValue.h"
#include "support/FaultyFileSystem.h"
#include "support/FileServiceFixture.h"
#include "support/RpcValuePrinter.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 31 + seed * 7) % 251));
  return bytes;
}

// The lower-case SHA-256 of `bytes`, by the crypto library's one-shot call
// (the service digests through its own hashing code).
std::string Sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// The modification time of `path` in whole seconds, read by the system.
std::int64_t ModSeconds(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim.tv_sec;
}

// Whole seconds since 1970 of a day number, and back, computed here.
constexpr std::int64_t kSomeTime = 1'600'000'000;
TDateTime Day(std::int64_t seconds) { return test::DayNumberOf(seconds); }

// The names in `folder` that start with a "." (the hidden files of a call).
std::vector<std::string> HiddenNames(const std::string& folder) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) hidden.push_back(entry.path().string());
  }
  return hidden;
}

// A file service on a file system that fails where a test asks (the real
// one otherwise), with a journal for its safe-files list and a memory
// budget, and the façade in front of it.
class BatchTest : public ::testing::Test {
 protected:
  explicit BatchTest(FileSystem* fileSystem = nullptr, bool readOnly = false)
      : fileSystem_(fileSystem != nullptr ? *fileSystem : faulty_),
        safeFiles_(std::make_shared<TSafeFilesList>(fileSystem_, Journal())),
        service_(std::make_shared<FileService>(FileServiceEnvironment{
            .fileSystem = fileSystem_,
            .settings = settings_,
            .safeFiles = safeFiles_,
            .hasher = nullptr,
            .memoryBudget = &budget_,
            .readOnly = readOnly})),
        functions_(service_) {}

  std::string Journal() const { return settingsDir_.file("flkd.safefiles"); }
  std::uintmax_t JournalSize() const { return fs::file_size(Journal()); }
  std::string Path(const std::string& name) const { return dir_.file(name); }

  // An entry that stores `content` at `path` with the right digest.
  TPutFileItem Entry(const std::string& path, const std::string& content, std::int64_t mod = kSomeTime) {
    const TBytes& data = data_.emplace_back(content.begin(), content.end());
    TPutFileItem item;
    item.Name = EncodeRemoteFileName(path);
    item.Filename = path;
    item.Data = data;
    item.Mod = Day(mod);
    item.Hash = Sha256(content);
    return item;
  }

  // The "results" of PutFiles as texts, "" for a file stored.
  std::vector<std::string> Put(const std::vector<TPutFileItem>& items, bool makeFolders = false) {
    RpcValue result;
    functions_.PutFiles(items, makeFolders, result);
    std::vector<std::string> texts;
    for (const RpcValue& outcome : result.asRecord().get("results").asArray()) {
      EXPECT_TRUE(outcome.isNull() || outcome.isType(RpcValue::Kind::WideString)) << testing::PrintToString(outcome);
      texts.push_back(outcome.asString());
    }
    EXPECT_EQ(texts.size(), items.size());
    return texts;
  }

  RpcValue Get(const std::vector<std::string>& paths, std::int64_t maxBytes = 0) {
    std::vector<TGetFileItem> items;
    for (const std::string& path : paths) items.push_back({EncodeRemoteFileName(path), path, nullptr});
    RpcValue result;
    functions_.GetFiles(items, maxBytes, result);
    return result;
  }

  test::TempDir dir_;
  test::TempDir settingsDir_;
  SettingsStore settings_{settingsDir_.path().string() + "/"};
  test::FaultyFileSystem faulty_;
  MemoryBudget budget_{64 * 1024 * 1024};
  FileSystem& fileSystem_;
  std::shared_ptr<TSafeFilesList> safeFiles_;
  std::shared_ptr<FileService> service_;
  TAppSrvFunctions functions_;
  std::deque<TBytes> data_;  // the bytes the entries point into
};

TEST_F(BatchTest, StoresManyFilesWithTheirDatesAndReadsThemBack) {
  fs::create_directory(Path("sub"));
  std::vector<TPutFileItem> items;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < 300; ++i) {
    const std::string path = Path(i % 2 == 0 ? "f" + std::to_string(i) : "sub/f" + std::to_string(i));
    items.push_back(Entry(path, Pattern(i * 37 % 5000, i), kSomeTime + i));
    paths.push_back(path);
  }
  test::WriteFile(paths[3], "an older content that is replaced");
  items.push_back(Entry(Path("empty"), ""));
  paths.push_back(Path("empty"));

  const std::vector<std::string> results = Put(items);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "") << paths[i];
  for (unsigned i = 0; i < 300; ++i) {
    EXPECT_EQ(test::ReadFile(paths[i]), Pattern(i * 37 % 5000, i)) << paths[i];
    EXPECT_EQ(ModSeconds(paths[i]), kSomeTime + i) << paths[i];
  }
  EXPECT_EQ(HiddenNames(dir_.path().string()), std::vector<std::string>());
  EXPECT_EQ(JournalSize(), 0u);

  const RpcValue answer = Get(paths);
  const RpcArray& files = answer.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const RpcRecord& file = files.at(i).asRecord();
    const std::string content = test::ReadFile(paths[i]);
    ASSERT_TRUE(file.get("data").isType(RpcValue::Kind::ByteArray)) << paths[i];
    EXPECT_EQ(std::string(file.get("data").asByteArray().begin(), file.get("data").asByteArray().end()), content);
    EXPECT_EQ(file.get("size"), RpcValue::LargeInt(static_cast<std::int64_t>(content.size())));
    EXPECT_EQ(file.get("mod"), RpcValue::DateTime(Day(ModSeconds(paths[i]))));
    EXPECT_EQ(file.get("hash").asString(), Sha256(content));
    EXPECT_FALSE(file.contains("error"));
  }
}

TEST_F(BatchTest, EntriesOfOneNameAreStoredInOrder) {
  const std::vector<std::string> results =
      Put({Entry(Path("same"), "first", kSomeTime), Entry(Path("same"), "second", kSomeTime + 60)});
  EXPECT_EQ(results, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(test::ReadFile(Path("same")), "second");
  EXPECT_EQ(ModSeconds(Path("same")), kSomeTime + 60);
}

// Each entry that fails leaves its target as it was, and the entries around
// it are stored.
TEST_F(BatchTest, AFailedEntryChangesNothingAndTheOthersAreStored) {
  fs::create_directory(Path("folder"));
  test::WriteFile(Path("folder/inside"), "kept");
  test::WriteFile(Path("target"), "old");
  struct Case {
    const char* label;
    std::function<void(TPutFileItem&)> spoil;
    std::string expected;  // the result text; %N stands for the name sent
  };
  const Case cases[] = {
      {"wrong digest", [](TPutFileItem& e) { e.Hash = Sha256("other"); }, "The data of %N does not match its digest"},
      {"no digest", [](TPutFileItem& e) { e.Hash.clear(); }, "The data of %N does not match its digest"},
      {"upper-case digest", [](TPutFileItem& e) { e.Hash = AsciiUpperCase(e.Hash); }, ""},
      {"target is a folder",
       [this](TPutFileItem& e) { e.Filename = Path("folder"); },
       "Cannot create file \"" + Path("folder") + "\". Is a directory (EFCreateError)"},
      {"missing folder",
       [this](TPutFileItem& e) { e.Filename = Path("missing/file"); },
       "The specified path was not found (EDirectoryNotFoundException)"},
      {"empty path", [](TPutFileItem& e) { e.Filename.clear(); }, "Path is empty (EArgumentException)"},
      {"NUL in the path",
       [this](TPutFileItem& e) { e.Filename = Path("a") + std::string(1, '\0') + "b"; },
       "Invalid characters in path (EArgumentException)"},
      {"unreadable entry",
       [](TPutFileItem& e) { e.Unreadable = std::make_exception_ptr(EOperationRefused("Missing modification date")); },
       "Missing modification date"},
      {"date outside the years 1 to 9999",
       [](TPutFileItem& e) { e.Mod = 1e9; },
       "Cannot set the modification date of \"%P\". Invalid argument (EOSError)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<TPutFileItem> items = {Entry(Path("before"), "b"), Entry(Path("target"), "new"),
                                       Entry(Path("after"), "a")};
    c.spoil(items[1]);
    std::string expected = c.expected;
    if (const auto at = expected.find("%N"); at != std::string::npos) expected.replace(at, 2, items[1].Name);
    if (const auto at = expected.find("%P"); at != std::string::npos) expected.replace(at, 2, items[1].Filename);

    EXPECT_EQ(Put(items), (std::vector<std::string>{"", expected, ""}));
    EXPECT_EQ(test::ReadFile(Path("before")), "b");
    EXPECT_EQ(test::ReadFile(Path("after")), "a");
    EXPECT_EQ(test::ReadFile(Path("target")), expected.empty() ? "new" : "old");
    EXPECT_EQ(test::ReadFile(Path("folder/inside")), "kept");
    EXPECT_FALSE(fs::exists(Path("missing")));
    EXPECT_EQ(HiddenNames(dir_.path().string()), std::vector<std::string>());
    EXPECT_EQ(JournalSize(), 0u);
    test::WriteFile(Path("target"), "old");
  }
}

TEST_F(BatchTest, MakeFoldersCreatesTheMissingFolders) {
  const std::vector<TPutFileItem> items = {Entry(Path("a/b/c/one"), "1"), Entry(Path("a/b/c/two"), "2"),
                                           Entry(Path("a/three"), "3")};
  EXPECT_EQ(Put(items, true), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(test::ReadFile(Path("a/b/c/one")), "1");
  EXPECT_EQ(test::ReadFile(Path("a/b/c/two")), "2");
  EXPECT_EQ(test::ReadFile(Path("a/three")), "3");
  // New folders get the current time, not the files' dates.
  EXPECT_GT(ModSeconds(Path("a/b")), kSomeTime + 1'000'000);

  // A file where a folder should be fails that entry alone.
  test::WriteFile(Path("plain"), "x");
  EXPECT_EQ(Put({Entry(Path("plain/inner"), "i"), Entry(Path("a/four"), "4")}, true),
            (std::vector<std::string>{"Could not create directory: " + Path("plain"), ""}));
  EXPECT_EQ(test::ReadFile(Path("plain")), "x");
}

TEST_F(BatchTest, WholeCallErrorsWriteNothing) {
  std::vector<TPutFileItem> many(kMaxBatchFiles + 1, Entry(Path("never"), "n"));
  RpcValue result;
  try {
    functions_.PutFiles(many, false, result);
    ADD_FAILURE() << "more than 4096 entries were accepted";
  } catch (const ETooManyFiles& e) {
    EXPECT_STREQ(e.what(), "Too many files in one request: 4097 (at most 4096)");
  }
  std::vector<TGetFileItem> names(kMaxBatchFiles + 1, TGetFileItem{"x", Path("x"), nullptr});
  EXPECT_THROW(functions_.GetFiles(names, 0, result), ETooManyFiles);
  EXPECT_FALSE(fs::exists(Path("never")));

  // Exactly the limit is served (entries that fail their check, so that
  // the disk is not needed to show it).
  many.pop_back();
  for (TPutFileItem& item : many) item.Hash = Sha256("other");
  const std::vector<std::string> results = Put(many);
  ASSERT_EQ(results.size(), kMaxBatchFiles);
  EXPECT_EQ(results.back(), "The data of " + many.back().Name + " does not match its digest");
}

// A write that fails (a full disk), a date or a rename refused by the file
// system: the entry fails, its target stays as it was and its hidden file
// is gone.
TEST_F(BatchTest, FailedWritesLeaveNoHalfWrittenFile) {
  test::WriteFile(Path("second"), "old content");
  const std::string big = Pattern(10'000, 1);
  faulty_.setFreeSpace(10'000 + 500);
  // The second fills the disk; the third, empty, needs no space.
  std::vector<std::string> results =
      Put({Entry(Path("first"), big), Entry(Path("second"), big), Entry(Path("third"), "")});
  EXPECT_EQ(results[0], "");
  EXPECT_TRUE(results[1].ends_with("No space left on device (EWriteError)")) << results[1];
  EXPECT_EQ(results[2], "");
  EXPECT_EQ(test::ReadFile(Path("third")), "");
  EXPECT_EQ(test::ReadFile(Path("first")), big);
  EXPECT_EQ(test::ReadFile(Path("second")), "old content");
  faulty_.setFreeSpace(1'000'000);

  for (const auto call : {test::FaultyFileSystem::Call::SetTimes, test::FaultyFileSystem::Call::Rename}) {
    faulty_.failCall(call, EIO);
    results = Put({Entry(Path("second"), "new")});
    faulty_.failCall(call, 0);
    EXPECT_TRUE(results[0].find("Input/output error") != std::string::npos) << results[0];
    EXPECT_EQ(test::ReadFile(Path("second")), "old content");
  }
  EXPECT_EQ(HiddenNames(dir_.path().string()), std::vector<std::string>());
  EXPECT_EQ(JournalSize(), 0u);
}

// The hidden file is created exclusively: an entry of that name (a file, or
// a link to one outside) is never written through.
TEST_F(BatchTest, HiddenFilesNeverTouchExistingEntries) {
  // Every name the service could choose cannot be squatted in advance; what
  // matters is that creating the hidden file never opens an existing one.
  test::WriteFile(Path("existing"), "mine");
  EXPECT_THROW(fileSystem_.Open(Path("existing"), FileSystem::OpenMode::CreateNew), EFCreateError);
  fs::create_symlink(Path("existing"), Path("link"));
  EXPECT_THROW(fileSystem_.Open(Path("link"), FileSystem::OpenMode::CreateNew), EFCreateError);
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  EXPECT_THROW(fileSystem_.Open(Path("dangling"), FileSystem::OpenMode::CreateNew), EFCreateError);
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_EQ(test::ReadFile(Path("existing")), "mine");
}

TEST_F(BatchTest, GetFilesSplitsAnswersAtMaxBytes) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(Path("p" + std::to_string(i)));
    test::WriteFile(paths.back(), Pattern(10'000, i));
  }
  // Ask as a client does: again for the rest until every entry came back.
  std::vector<std::size_t> answerSizes;
  std::size_t next = 0;
  for (int round = 0; round < 10 && next < paths.size(); ++round) {
    const RpcValue answer = Get(std::vector<std::string>(paths.begin() + next, paths.end()), 25'000);
    const RpcArray& files = answer.asRecord().get("files").asArray();
    ASSERT_GE(files.count(), 1u);
    for (const RpcValue& file : files) {
      const TBytes& data = file.asRecord().get("data").asByteArray();
      EXPECT_EQ(std::string(data.begin(), data.end()), Pattern(10'000, static_cast<unsigned>(next)));
      ++next;
    }
    answerSizes.push_back(files.count());
  }
  EXPECT_EQ(answerSizes, (std::vector<std::size_t>{2, 2, 1}));

  // A file above maxbytes is answered with an error, which costs the
  // answer no bytes.
  const RpcValue refused = Get({paths[0], paths[1]}, 5'000);
  const RpcArray& errors = refused.asRecord().get("files").asArray();
  ASSERT_EQ(errors.count(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(errors.at(i).asRecord().get("error").asString(),
              EncodeRemoteFileName(paths[i]) + " is larger than one answer may hold (5000 bytes); use download");
  }
}

TEST_F(BatchTest, GetFilesAnswersEachBadEntryAlone) {
  test::WriteFile(Path("good"), "good");
  fs::create_directory(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const RpcValue answer = Get({Path("fifo"), Path("good"), Path("folder"), Path("missing"),
                               Path("nofolder/file"), "", Path("good")});
  const RpcArray& files = answer.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), 7u) << testing::PrintToString(answer);
  const auto error = [&](std::size_t i) { return files.at(i).asRecord().get("error").asString(); };
  EXPECT_EQ(error(0), "Not a regular file: " + EncodeRemoteFileName(Path("fifo")));
  EXPECT_EQ(error(2), "Not a regular file: " + EncodeRemoteFileName(Path("folder")));
  EXPECT_EQ(error(3), "The specified file was not found (EFileNotFoundException)");
  EXPECT_EQ(error(4), "The specified path was not found (EDirectoryNotFoundException)");
  EXPECT_EQ(error(5), "Path is empty (EArgumentException)");
  for (const std::size_t good : {1u, 6u}) {
    EXPECT_FALSE(files.at(good).asRecord().contains("error"));
    EXPECT_EQ(files.at(good).asRecord().get("size").asLargeInt(), 4);
  }
}

// The default limit is 16 MiB, also for a maxbytes above it; a file larger
// than that is refused without being read.
TEST_F(BatchTest, GetFilesLimitsOneAnswerTo16MiB) {
  const std::string limitText = std::to_string(kMaxBatchAnswerBytes);
  test::WriteFile(Path("large"), std::string(static_cast<std::size_t>(kMaxBatchAnswerBytes) + 1, 'L'));
  test::WriteFile(Path("fits"), std::string(static_cast<std::size_t>(kMaxBatchAnswerBytes), 'F'));
  for (const std::int64_t maxBytes : {std::int64_t{0}, std::int64_t{-5}, kMaxBatchAnswerBytes * 4}) {
    SCOPED_TRACE(maxBytes);
    const RpcValue answer = Get({Path("large"), Path("fits"), Path("fits")}, maxBytes);
    const RpcArray& files = answer.asRecord().get("files").asArray();
    ASSERT_EQ(files.count(), 2u);
    EXPECT_EQ(files.at(0).asRecord().get("error").asString(),
              EncodeRemoteFileName(Path("large")) + " is larger than one answer may hold (" + limitText +
                  " bytes); use download");
    EXPECT_EQ(files.at(1).asRecord().get("size").asLargeInt(), kMaxBatchAnswerBytes);
  }
}

// The bytes of an answer stay reserved from the memory budget until the
// answer is sent.
TEST_F(BatchTest, GetFilesKeepsItsBytesReservedForTheAnswer) {
  test::WriteFile(Path("a"), Pattern(3'000, 1));
  test::WriteFile(Path("b"), Pattern(4'000, 2));
  {
    AnswerMemoryScope scope;
    Get({Path("a"), Path("b")});
    EXPECT_EQ(budget_.Held(), 7'000u);
  }
  EXPECT_EQ(budget_.Held(), 0u);
}

class ReadOnlyBatchTest : public BatchTest {
 protected:
  ReadOnlyBatchTest() : BatchTest(nullptr, true) {}
};

TEST_F(ReadOnlyBatchTest, StoringIsRefusedAndReadingServed) {
  test::WriteFile(Path("file"), "old");
  std::vector<TPutFileItem> items = {Entry(Path("file"), "new"), Entry(Path("other"), "o")};
  RpcValue result;
  try {
    functions_.PutFiles(items, true, result);
    ADD_FAILURE() << "a read-only service stored files";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.message(), kReadOnlyRefusal);
  }
  EXPECT_EQ(test::ReadFile(Path("file")), "old");
  EXPECT_FALSE(fs::exists(Path("other")));
  const RpcValue answer = Get({Path("file")});
  const RpcArray& files = answer.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), 1u);
  EXPECT_EQ(files.at(0).asRecord().get("size").asLargeInt(), 3);
}

// Served folders: a path outside is refused for that entry, named as the
// client named it; the file outside stays as it was.
class ServedBatchTest : public BatchTest {
 protected:
  ServedBatchTest() : BatchTest(&served_) {}
  test::TempDir outside_;
  test::TempDir root_;
  PosixFileSystem served_{{root_.path().string()}, false};
};

TEST_F(ServedBatchTest, PathsOutsideTheServedFoldersAreRefusedAlone) {
  const std::string outside = outside_.file("secret");
  test::WriteFile(outside, "outside");
  fs::create_symlink(outside_.path(), root_.file("escape"));
  const std::vector<std::string> results = Put(
      {Entry(root_.file("inside"), "in"), Entry(outside, "overwritten"), Entry(root_.file("escape/secret"), "via link"),
       Entry(outside_.file("new/file"), "n")},
      true);
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "Access denied: \"" + outside + "\" is outside the served folders");
  EXPECT_EQ(results[2], "Access denied: \"" + root_.file("escape/secret") + "\" is outside the served folders");
  EXPECT_TRUE(results[3].starts_with("Access denied: ")) << results[3];
  EXPECT_EQ(test::ReadFile(outside), "outside");
  EXPECT_FALSE(fs::exists(outside_.file("new")));
  EXPECT_EQ(HiddenNames(outside_.path().string()), std::vector<std::string>());
  EXPECT_EQ(HiddenNames(root_.path().string()), std::vector<std::string>());
  // Confined, a hidden file is not created through a link either.
  fs::create_symlink(outside_.file("target"), root_.file("dangling"));
  EXPECT_THROW(served_.Open(root_.file("dangling"), FileSystem::OpenMode::CreateNew), EFCreateError);
  EXPECT_THROW(served_.Open(root_.file("inside"), FileSystem::OpenMode::CreateNew), EFCreateError);
  EXPECT_FALSE(fs::exists(outside_.file("target")));
  EXPECT_EQ(test::ReadFile(root_.file("inside")), "in");

  const RpcValue answer = Get({outside, root_.file("inside")});
  const RpcArray& files = answer.asRecord().get("files").asArray();
  ASSERT_EQ(files.count(), 2u);
  EXPECT_EQ(files.at(0).asRecord().get("error").asString(),
            "Access denied: \"" + outside + "\" is outside the served folders");
  EXPECT_EQ(files.at(1).asRecord().get("size").asLargeInt(), 2);
}

}  // namespace
}  // namespace flk
