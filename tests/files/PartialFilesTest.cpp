/*
 * Tests TPartialFiles, a list of partial-file paths that it records in a journal file so that a
 * later instance on the same journal sees the same list. Add, Remove and Contains change or query
 * the list. Sweep is given a time, an age limit and an at-start flag; it deletes the listed files
 * that are due, unlists them and returns how many it deleted. The tests check how the journal is
 * kept, how its damage is handled, and what each sweep leaves on the disk, in the list and in the
 * log.
 */
#include "files/PartialFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/Log.h"
#include "files/PosixFileSystem.h"
#include "support/FaultyFileSystem.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// Every file of a test is dated kThen; sweeps happen at kThen + an age.
constexpr std::time_t kThen = 1'700'000'000;
// A file older than this is due; one exactly this old is not, as the "exactly the limit" case
// shows.
constexpr seconds kWeek = hours(24 * 7);

// The sweep time for a file dated kThen that is `age` old.
system_clock::time_point After(system_clock::duration age) { return system_clock::from_time_t(kThen) + age; }

class PartialFilesTest : public ::testing::Test {
 protected:
  // The journal lives in the test's own temporary folder, so each test starts without one.
  std::string Journal() const { return dir_.file("flkd.partials"); }
  std::string Path(const std::string& name) const { return dir_.file(name); }

  test::TempDir dir_;
  PosixFileSystem posix_;
};

TEST_F(PartialFilesTest, ListIsKeptInTheJournalAcrossInstances) {
  // Names may hold any byte, a line feed included.
  const std::string odd = Path("line\nfeed \xff");
  {
    TPartialFiles partials(posix_, Journal());
    EXPECT_FALSE(partials.Contains(Path("a")));
    partials.Add(Path("a"));
    partials.Add(Path("b"));
    // Adding a listed path again keeps it listed once: the single Remove of "b" below is enough to
    // unlist it.
    partials.Add(Path("b"));
    partials.Add(odd);
    // Removing a path that was never listed does nothing and raises nothing.
    partials.Remove(Path("never listed"));
  }
  // The journal is made readable and writable by its owner alone.
  EXPECT_EQ(fs::status(Journal()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    TPartialFiles partials(posix_, Journal());
    EXPECT_TRUE(partials.Contains(Path("a")));
    EXPECT_TRUE(partials.Contains(Path("b")));
    EXPECT_TRUE(partials.Contains(odd));
    partials.Remove(Path("a"));
    partials.Remove(Path("b"));
    EXPECT_FALSE(partials.Contains(Path("a")));
    // Removals reach the journal with the next change.
    partials.Add(Path("c"));
  }
  // This third instance reads the journal as the Add of "c" left it, so the removals of "a" and
  // "b" are there.
  TPartialFiles partials(posix_, Journal());
  EXPECT_FALSE(partials.Contains(Path("a")));
  EXPECT_FALSE(partials.Contains(Path("b")));
  EXPECT_TRUE(partials.Contains(odd));
  EXPECT_TRUE(partials.Contains(Path("c")));
}

TEST_F(PartialFilesTest, DamagedJournalKeepsWhatPrecedesTheDamage) {
  // The first record, "+<length> <path>\n", is whole. The second declares 99 bytes, but the file
  // ends before them, so the replay stops there and keeps only "a".
  test::WriteFile(Journal(), "+" + std::to_string(Path("a").size()) + " " + Path("a") + "\n+99 short\n");
  TPartialFiles partials(posix_, Journal());
  EXPECT_TRUE(partials.Contains(Path("a")));
  EXPECT_FALSE(partials.Contains("short"));
}

TEST_F(PartialFilesTest, FailedJournalWriteLeavesThePathUnlisted) {
  // The folder does not exist, so the journal cannot be written. Add must then raise and leave the
  // path out of the list, keeping the list and the journal in step.
  TPartialFiles partials(posix_, dir_.file("missing folder/flkd.partials"));
  EXPECT_THROW(partials.Add(Path("a")), EFCreateError);
  EXPECT_FALSE(partials.Contains(Path("a")));
}

// One listed entry, swept once: what stays on the disk and in the list.
TEST_F(PartialFilesTest, SweepDeletesExpiredAndAtStartEmptyFiles) {
  // What stands at the listed path when the sweep runs: a dated file, nothing, or a folder.
  enum class Entry { File, Missing, Folder };
  const struct Case {
    const char* name;
    Entry entry;
    const char* content;
    system_clock::duration age;
    seconds maxAge;
    bool atStart;
    bool deleted;  // the sweep deleted it
    bool listed;   // still listed afterwards
  } cases[] = {
      {"old", Entry::File, "data", kWeek + seconds(1), kWeek, false, true, false},
      {"old at start", Entry::File, "data", kWeek + seconds(1), kWeek, true, true, false},
      {"exactly the limit", Entry::File, "data", kWeek, kWeek, false, false, true},
      {"young", Entry::File, "data", hours(1), kWeek, true, false, true},
      {"young empty at start", Entry::File, "", seconds(1), kWeek, true, true, false},
      {"young empty while running", Entry::File, "", seconds(1), kWeek, false, false, true},
      {"old empty while running", Entry::File, "", kWeek + seconds(1), kWeek, false, true, false},
      {"any age with a limit of 0", Entry::File, "data", seconds(1), seconds(0), false, true, false},
      {"already gone", Entry::Missing, "", seconds(0), kWeek, true, false, false},
      {"folder took the name", Entry::Folder, "", kWeek * 2, kWeek, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    if (c.entry == Entry::File) test::WriteFileDated(path, c.content, kThen);
    if (c.entry == Entry::Folder) fs::create_directory(path);
    // Each case gets its own journal, so it starts with no entries left from the cases before it.
    const std::string journal = Path(std::string(c.name) + ".partials");
    test::LogCapture log;
    {
      TPartialFiles partials(posix_, journal);
      partials.Add(path);
      // Each case lists a single path, so the count is 1 when it was deleted and 0 otherwise.
      EXPECT_EQ(partials.Sweep(After(c.age), c.maxAge, c.atStart), c.deleted ? 1u : 0u);
      EXPECT_EQ(partials.Contains(path), c.listed);
    }
    // A fresh instance must read from the journal the same answer the sweeping instance gave.
    EXPECT_EQ(TPartialFiles(posix_, journal).Contains(path), c.listed) << "journal";
    // symlink_status looks at the entry itself, so a folder that took the name still counts as
    // present.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.entry != Entry::Missing && !c.deleted);
    // Each deletion logs exactly one line with the quoted path; the cases that keep the file log
    // none.
    EXPECT_EQ(log.Matching("Deleted the partial file " + QuoteForLog(path)).size(), c.deleted ? 1u : 0u)
        << log.Text();
  }
}

TEST_F(PartialFilesTest, FileThatCannotBeDeletedOrInspectedStaysListed) {
  test::FaultyFileSystem faulty;
  const std::string path = Path("partial");
  test::WriteFileDated(path, "data", kThen);
  TPartialFiles partials(faulty, Journal());
  partials.Add(path);
  test::LogCapture log;

  // Unlink now fails with EACCES. The sweep deletes nothing, keeps the path listed, leaves the
  // file and logs a warning.
  faulty.failCall(test::FaultyFileSystem::Call::Unlink, EACCES);
  EXPECT_EQ(partials.Sweep(After(kWeek * 2), kWeek, false), 0u);
  EXPECT_TRUE(partials.Contains(path));
  EXPECT_TRUE(fs::exists(path));
  // An error code of 0 clears the fault.
  faulty.failCall(test::FaultyFileSystem::Call::Unlink, 0);

  // With Status failing, the file's age cannot be read, so the file is neither deleted nor
  // unlisted.
  faulty.failCall(test::FaultyFileSystem::Call::Status, EIO);
  EXPECT_EQ(partials.Sweep(After(kWeek * 2), kWeek, false), 0u);
  EXPECT_TRUE(partials.Contains(path));
  faulty.failCall(test::FaultyFileSystem::Call::Status, 0);

  // Each failed sweep logs exactly one line naming the path, in the order of the failures.
  const auto warnings = log.Matching(QuoteForLog(path));
  ASSERT_EQ(warnings.size(), 2u) << log.Text();
  EXPECT_EQ(warnings[0].level, LogLevel::Warning);
  EXPECT_NE(warnings[0].text.find("Cannot delete the partial file"), std::string::npos);
  EXPECT_NE(warnings[0].text.find(SystemErrorText(EACCES)), std::string::npos);
  EXPECT_NE(warnings[1].text.find(SystemErrorText(EIO)), std::string::npos);

  // Once the file system lets it go, the next sweep deletes it.
  EXPECT_EQ(partials.Sweep(After(kWeek * 2), kWeek, false), 1u);
  EXPECT_FALSE(partials.Contains(path));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace flk
