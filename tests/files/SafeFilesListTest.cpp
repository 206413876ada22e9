#include "files/SafeFilesList.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "files/PosixFileSystem.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

// True when the directory entry itself exists (a dangling link counts).
bool EntryExists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// What each kind of listed name leaves behind after DeleteSafeFiles.
TEST(SafeFilesListTest, DeleteRemovesListedFilesOnly) {
  test::TempDir dir;
  const auto f = [&dir](const char* name) { return dir.file(name); };
  test::WriteFile(f("plain"), "x");
  test::WriteFile(f("twice"), "x");
  test::WriteFile(f("unlisted"), "x");
  test::WriteFile(f("Case"), "x");
  test::WriteFile(f("target"), "x");
  fs::create_directory(f("folder"));
  fs::create_directory(f("linkedfolder"));
  fs::create_symlink(f("target"), f("link"));
  fs::create_symlink(f("gone"), f("dangling"));
  fs::create_symlink(f("linkedfolder"), f("folderlink"));

  PosixFileSystem posix;
  TSafeFilesList list(posix);
  for (const char* name :
       {"plain", "twice", "twice", "case", "never-created", "folder", "link", "dangling",
        "folderlink"}) {
    ASSERT_TRUE(list.AddSafeFile(f(name)));
  }
  ASSERT_TRUE(list.AddSafeFile(""));
  list.DeleteSafeFiles(false);

  struct Expectation {
    const char* name;
    bool exists;
  };
  const Expectation expectations[] = {
      {"plain", false},        // listed file
      {"twice", false},        // listed twice: deleted once, no error the second time
      {"unlisted", true},      //
      {"Case", true},          // only "case" was listed
      {"never-created", false},
      {"folder", true},        // folders are skipped
      {"link", false},         // a live link is removed itself...
      {"target", true},        // ...and its target stays
      {"dangling", true},      // a dangling link counts as absent
      {"folderlink", true},    // a link to a folder counts as a folder
      {"linkedfolder", true},
  };
  for (const auto& e : expectations) {
    EXPECT_EQ(EntryExists(f(e.name)), e.exists) << e.name;
  }

  // The list was emptied: a file re-created under a listed name survives.
  test::WriteFile(f("plain"), "x");
  list.DeleteSafeFiles(false);
  EXPECT_TRUE(EntryExists(f("plain")));
}

// The list order is observable through links: a link is removed only while
// its target still exists. "other" is never left listed.
TEST(SafeFilesListTest, DeletesInListOrderAndRemoveKeepsOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    bool linkSurvives;
  };
  const Case cases[] = {
      {"link first", {"link", "target"}, {}, false},
      {"target first", {"target", "link"}, {}, true},
      {"removal keeps the order", {"other", "link", "other", "target"}, {"other"}, false},
      {"removal of every copy", {"link", "link", "target", "link"}, {"link"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::WriteFile(dir.file("target"), "x");
    test::WriteFile(dir.file("other"), "x");
    fs::create_symlink(dir.file("target"), dir.file("link"));

    PosixFileSystem posix;
    TSafeFilesList list(posix);
    for (const auto& name : c.added) ASSERT_TRUE(list.AddSafeFile(dir.file(name)));
    for (const auto& name : c.removed) ASSERT_TRUE(list.RemoveSafeFile(dir.file(name)));
    list.DeleteSafeFiles(false);

    EXPECT_FALSE(EntryExists(dir.file("target")));
    EXPECT_EQ(EntryExists(dir.file("link")), c.linkSurvives);
    EXPECT_TRUE(EntryExists(dir.file("other")));
  }
}

TEST(SafeFilesListTest, RemoveMatchesExactTextOnly) {
  test::TempDir dir;
  test::WriteFile(dir.file("upload.tmp"), "x");
  PosixFileSystem posix;
  TSafeFilesList list(posix);
  ASSERT_TRUE(list.AddSafeFile(dir.file("upload.tmp")));
  for (const std::string& other :
       {dir.file("UPLOAD.tmp"), dir.file("upload.tm"), dir.file("upload.tmp "),
        dir.file("./upload.tmp"), std::string("upload.tmp")}) {
    EXPECT_TRUE(list.RemoveSafeFile(other)) << other;
  }
  list.DeleteSafeFiles(false);
  EXPECT_FALSE(EntryExists(dir.file("upload.tmp")));
}

TEST(SafeFilesListTest, FailedRemovalIsIgnored) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may delete from a read-only folder";
  test::TempDir dir;
  fs::create_directory(dir.file("locked"));
  test::WriteFile(dir.file("locked/upload"), "x");
  test::WriteFile(dir.file("after"), "x");
  fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);

  PosixFileSystem posix;
  TSafeFilesList list(posix);
  list.AddSafeFile(dir.file("locked/upload"));
  list.AddSafeFile(dir.file("after"));
  list.DeleteSafeFiles(false);
  EXPECT_TRUE(EntryExists(dir.file("locked/upload")));
  EXPECT_FALSE(EntryExists(dir.file("after")));
}

// A removal the disk refuses, whoever runs the test: nothing is raised, the
// file stays, and the name is forgotten with the rest of the list.
TEST(SafeFilesListTest, RefusedRemovalIsIgnoredAndForgotten) {
  test::TempDir dir;
  test::WriteFile(dir.file("upload"), "x");
  test::FaultyFileSystem disk;
  TSafeFilesList list(disk);
  ASSERT_TRUE(list.AddSafeFile(dir.file("upload")));
  disk.failCall(test::FaultyFileSystem::Call::Unlink, EACCES);
  EXPECT_NO_THROW(list.DeleteSafeFiles(false));
  EXPECT_TRUE(EntryExists(dir.file("upload")));

  disk.failCall(test::FaultyFileSystem::Call::Unlink, 0);
  list.DeleteSafeFiles(false);
  EXPECT_TRUE(EntryExists(dir.file("upload")));
}

TEST(SafeFilesListTest, FreedListDoesNothing) {
  test::TempDir dir;
  test::WriteFile(dir.file("listed"), "x");
  test::WriteFile(dir.file("late"), "x");
  PosixFileSystem posix;
  TSafeFilesList list(posix);
  ASSERT_TRUE(list.AddSafeFile(dir.file("listed")));
  list.DeleteSafeFiles(true);
  EXPECT_FALSE(EntryExists(dir.file("listed")));

  EXPECT_FALSE(list.AddSafeFile(dir.file("late")));
  EXPECT_FALSE(list.RemoveSafeFile(dir.file("late")));
  list.DeleteSafeFiles(true);
  list.DeleteSafeFiles(false);
  EXPECT_TRUE(EntryExists(dir.file("late")));
}

// Uploads that finish (add, remove, then the file appears under that name)
// run beside uploads that never finish (the file exists, then its name is
// added) while another thread keeps deleting. A lost or mangled removal
// would delete a finished file; a lost addition would leave an unfinished
// one behind after the final deletion.
TEST(SafeFilesListTest, ConcurrentAddRemoveWhileDeleting) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  test::TempDir dir;
  PosixFileSystem posix;
  TSafeFilesList list(posix);
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    while (!done.load()) list.DeleteSafeFiles(false);
  });
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kThreads; ++t) {
    uploaders.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string finished = dir.file("finished-" + std::to_string(t) + "-" + std::to_string(i));
        const std::string unfinished = dir.file("unfinished-" + std::to_string(t) + "-" + std::to_string(i));
        list.AddSafeFile(finished);
        list.AddSafeFile(finished);
        list.RemoveSafeFile(finished);
        test::WriteFile(finished, "x");
        test::WriteFile(unfinished, "x");
        list.AddSafeFile(unfinished);
      }
    });
  }
  for (auto& thread : uploaders) thread.join();
  done = true;
  deleter.join();
  list.DeleteSafeFiles(false);

  int finishedLeft = 0;
  int unfinishedLeft = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    (name.starts_with("finished-") ? finishedLeft : unfinishedLeft)++;
  }
  EXPECT_EQ(finishedLeft, kThreads * kRounds);
  EXPECT_EQ(unfinishedLeft, 0);
}

// Freeing the list while uploads add names: every addition that reported
// success has its file deleted, every one that reported failure keeps it.
TEST(SafeFilesListTest, ConcurrentAddWhileFreeing) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 400;
  test::TempDir dir;
  PosixFileSystem posix;
  TSafeFilesList list(posix);
  std::vector<std::vector<char>> accepted(kThreads, std::vector<char>(kRounds));
  std::atomic<int> added{0};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kThreads; ++t) {
    uploaders.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = dir.file(std::to_string(t) + "-" + std::to_string(i));
        test::WriteFile(name, "x");
        accepted[t][i] = list.AddSafeFile(name);
        added++;
      }
    });
  }
  // Free once about a quarter of the names are in, while the rest arrive.
  while (added.load() < kThreads * kRounds / 4) std::this_thread::yield();
  list.DeleteSafeFiles(true);
  for (auto& thread : uploaders) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_NE(EntryExists(dir.file(name)), static_cast<bool>(accepted[t][i])) << name;
    }
  }
}

// What the owner of a list does when the service stops: the file of an
// upload still listed goes, the file of a finished upload (its name removed)
// stays; once freed, the list takes no more names and deletes nothing more.
TEST(SafeFilesListTest, FreeingAtTheEndDeletesUnfinishedUploadsOnly) {
  test::TempDir dir;
  test::WriteFile(dir.file("unfinished"), "x");
  test::WriteFile(dir.file("finished"), "x");
  test::WriteFile(dir.file("after-free"), "x");
  PosixFileSystem posix;
  TSafeFilesList list(posix);
  ASSERT_TRUE(list.AddSafeFile(dir.file("unfinished")));
  ASSERT_TRUE(list.AddSafeFile(dir.file("finished")));
  ASSERT_TRUE(list.RemoveSafeFile(dir.file("finished")));
  list.DeleteSafeFiles(true);
  EXPECT_FALSE(EntryExists(dir.file("unfinished")));
  EXPECT_TRUE(EntryExists(dir.file("finished")));

  EXPECT_FALSE(list.AddSafeFile(dir.file("after-free")));
  list.DeleteSafeFiles(true);
  EXPECT_TRUE(EntryExists(dir.file("after-free")));
}

// ---------------------------------------------------------------- journal

// Runs `body` in a child process that then ends without any cleanup, as a
// crash ends a process.
void RunAndCrash(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
}

// A run of the service on one journal: files in a temporary folder, the
// journal in another (the settings folder).
class SafeFilesJournalTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return files_.file(name); }
  std::string Journal() const { return settings_.file("safefiles.journal"); }
  std::uintmax_t JournalSize() const { return fs::file_size(Journal()); }
  void CreateFiles(std::initializer_list<const char*> names) const {
    for (const char* name : names) test::WriteFile(File(name), "x");
  }

  test::TempDir files_;
  test::TempDir settings_;
  PosixFileSystem posix_;
};

// A run that ends without DeleteSafeFiles (a crash: the list is simply
// gone) leaves its list in the journal; the next list on that journal
// deletes exactly those files, by DeleteSafeFiles' rules, and starts an
// empty journal.
TEST_F(SafeFilesJournalTest, NextRunDeletesWhatACrashLeftListed) {
  CreateFiles({"unfinished", "finished", "unlisted", "target", "twice"});
  fs::create_directory(File("folder"));
  fs::create_symlink(File("target"), File("link"));
  RunAndCrash([&] {
    TSafeFilesList crashed(posix_, Journal());
    for (const char* name : {"unfinished", "finished", "twice", "twice", "folder", "link", "never"}) {
      crashed.AddSafeFile(File(name));
    }
    crashed.RemoveSafeFile(File("finished"));
    crashed.RemoveSafeFile(File("unlisted"));
  });
  EXPECT_TRUE(EntryExists(File("unfinished")));

  TSafeFilesList next(posix_, Journal());
  const struct {
    const char* name;
    bool exists;
  } expectations[] = {
      {"unfinished", false}, {"twice", false},  {"link", false},   {"target", true},
      {"finished", true},    {"unlisted", true}, {"folder", true},
  };
  for (const auto& e : expectations) EXPECT_EQ(EntryExists(File(e.name)), e.exists) << e.name;
  EXPECT_EQ(JournalSize(), 0u);

  // The next run's own list is recorded from scratch.
  CreateFiles({"second"});
  ASSERT_TRUE(next.AddSafeFile(File("second")));
  TSafeFilesList third(posix_, Journal());
  EXPECT_FALSE(EntryExists(File("second")));
  EXPECT_TRUE(EntryExists(File("finished")));
}

// Names may hold any byte, the record's separators included; a record cut
// short by a crash ends the replay without losing the records before it.
TEST_F(SafeFilesJournalTest, RecordsAnyNameAndStopsAtADamagedRecord) {
  const std::string odd[] = {"line\nfeed", "two  blanks ", "+3 x\n", "\xE9\xFF"};
  for (const std::string& name : odd) test::WriteFile(File(name), "x");
  CreateFiles({"after-damage"});
  RunAndCrash([&] {
    TSafeFilesList crashed(posix_, Journal());
    for (const std::string& name : odd) crashed.AddSafeFile(File(name));
  });
  {
    std::ofstream journal(Journal(), std::ios::app | std::ios::binary);
    journal << "+" << File("after-damage").size() << " " << File("after-damage");  // no line feed
  }
  TSafeFilesList next(posix_, Journal());
  for (const std::string& name : odd) EXPECT_FALSE(EntryExists(File(name))) << name;
  EXPECT_TRUE(EntryExists(File("after-damage")));
}

// A batch is listed and unlisted as a whole, with the same records single
// names get: a crash after a batch removal leaves only what is still listed.
TEST_F(SafeFilesJournalTest, BatchesAreRecordedLikeSingleNames) {
  CreateFiles({"a", "b", "c", "d", "single"});
  RunAndCrash([&] {
    TSafeFilesList crashed(posix_, Journal());
    crashed.AddSafeFile(File("single"));
    const std::vector<std::string> batch = {File("a"), File("b"), File("c"), File("d")};
    crashed.AddSafeFiles(batch);
    const std::vector<std::string> done = {File("b"), File("d"), File("unlisted")};
    crashed.RemoveSafeFiles(done);
  });
  TSafeFilesList next(posix_, Journal());
  for (const char* name : {"a", "c", "single"}) EXPECT_FALSE(EntryExists(File(name))) << name;
  for (const char* name : {"b", "d"}) EXPECT_TRUE(EntryExists(File(name))) << name;

  // Unlisting the whole list empties the journal.
  const std::vector<std::string> batch = {File("b"), File("d")};
  next.AddSafeFiles(batch);
  EXPECT_GT(JournalSize(), 0u);
  next.RemoveSafeFiles(batch);
  EXPECT_EQ(JournalSize(), 0u);
}

// Emptying the list empties the journal; so does DeleteSafeFiles, and a
// freed list records nothing more.
TEST_F(SafeFilesJournalTest, EmptyListLeavesAnEmptyJournal) {
  CreateFiles({"a", "b", "late"});
  TSafeFilesList list(posix_, Journal());
  ASSERT_TRUE(list.AddSafeFile(File("a")));
  ASSERT_TRUE(list.AddSafeFile(File("b")));
  EXPECT_GT(JournalSize(), 0u);
  ASSERT_TRUE(list.RemoveSafeFile(File("a")));
  ASSERT_TRUE(list.RemoveSafeFile(File("b")));
  EXPECT_EQ(JournalSize(), 0u);

  ASSERT_TRUE(list.AddSafeFile(File("a")));
  list.DeleteSafeFiles(true);
  EXPECT_EQ(JournalSize(), 0u);
  EXPECT_FALSE(list.AddSafeFile(File("late")));
  EXPECT_EQ(JournalSize(), 0u);
}

// A list that never empties (an upload left listed while many others come
// and go) keeps its journal small, and the journal stays true.
TEST_F(SafeFilesJournalTest, JournalOfAListThatNeverEmptiesStaysSmall) {
  CreateFiles({"abandoned", "done"});
  {
    TSafeFilesList list(posix_, Journal());
    ASSERT_TRUE(list.AddSafeFile(File("abandoned")));
    for (int i = 0; i < 5'000; ++i) {
      const std::string name = File("upload-" + std::to_string(i));
      ASSERT_TRUE(list.AddSafeFile(name));
      ASSERT_TRUE(list.RemoveSafeFile(name));
      EXPECT_LE(JournalSize(), static_cast<std::uintmax_t>(kSafeFilesJournalCompactionSize));
    }
    ASSERT_TRUE(list.AddSafeFile(File("done")));
    ASSERT_TRUE(list.RemoveSafeFile(File("done")));
  }
  TSafeFilesList next(posix_, Journal());
  EXPECT_FALSE(EntryExists(File("abandoned")));
  EXPECT_TRUE(EntryExists(File("done")));
}

// A journal that cannot be opened leaves a list that works in memory.
TEST_F(SafeFilesJournalTest, UnusableJournalLeavesTheListWorking) {
  CreateFiles({"a"});
  TSafeFilesList list(posix_, settings_.file("missing-folder/safefiles.journal"));
  ASSERT_TRUE(list.AddSafeFile(File("a")));
  list.DeleteSafeFiles(false);
  EXPECT_FALSE(EntryExists(File("a")));
}

}  // namespace
}  // namespace flk
