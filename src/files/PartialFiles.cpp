#include "files/PartialFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Log.h"
#include "files/SafeFilesJournal.h"

namespace flk {

namespace {

// The journal names paths of any user's files: only the service's user
// reads it.
constexpr unsigned kJournalMode = 0600;

// The listed paths of the journal at `path`; an unreadable journal is
// logged and read as an empty list (its files are then never swept, which
// loses nothing of any copy).
std::set<std::string> ReadJournal(const std::string& path) {
  try {
    const std::vector<std::string> list = ReplayJournalRecords(ReadWholeFile(path).value_or(std::string()));
    return {list.begin(), list.end()};
  } catch (const std::exception& error) {
    LogWarning("Cannot read the list of partial files: " + std::string(error.what()));
    return {};
  }
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& status) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Whole days, for the log.
long long DaysOf(std::chrono::system_clock::duration age) {
  return std::chrono::duration_cast<std::chrono::days>(age).count();
}

}  // namespace

TPartialFiles::TPartialFiles(FileSystem& fileSystem, std::string journalPath)
    : fileSystem_(fileSystem), journalPath_(std::move(journalPath)), paths_(ReadJournal(journalPath_)) {}

void TPartialFiles::Add(const std::string& path) {
  std::lock_guard lock(lock_);
  if (!paths_.insert(path).second) return;
  try {
    WriteJournal();
  } catch (...) {
    paths_.erase(path);
    throw;
  }
}

void TPartialFiles::Remove(const std::string& path) noexcept {
  std::lock_guard lock(lock_);
  paths_.erase(path);  // the journal follows with the next change or sweep
}

bool TPartialFiles::Contains(const std::string& path) const {
  std::lock_guard lock(lock_);
  return paths_.contains(path);
}

std::size_t TPartialFiles::Sweep(std::chrono::system_clock::time_point now, std::chrono::seconds maxAge,
                                 bool atStart) {
  std::lock_guard lock(lock_);
  std::size_t deleted = 0;
  bool changed = false;
  for (auto it = paths_.begin(); it != paths_.end();) {
    switch (SweepOne(*it, now, maxAge, atStart)) {
      case Outcome::Kept:
        ++it;
        continue;
      case Outcome::Deleted:
        ++deleted;
        break;
      case Outcome::Gone:
        break;
    }
    it = paths_.erase(it);
    changed = true;
  }
  if (changed) TryWriteJournal();
  return deleted;
}

TPartialFiles::Outcome TPartialFiles::SweepOne(const std::string& path, std::chrono::system_clock::time_point now,
                                               std::chrono::seconds maxAge, bool atStart) {
  struct stat status {};
  int error = 0;
  try {
    error = fileSystem_.Status(path, false, status);
  } catch (const Exception& refusal) {
    // A path outside the served folders: it stays listed for a service
    // that serves it again.
    LogWarning("Cannot inspect the partial file " + QuoteForLog(path) + ": " + refusal.what());
    return Outcome::Kept;
  }
  if (error == ENOENT || error == ENOTDIR) return Outcome::Gone;
  if (error != 0) {
    LogWarning("Cannot inspect the partial file " + QuoteForLog(path) + ": " + SystemErrorText(error));
    return Outcome::Kept;
  }
  // Something else took the name: it is no partial file of the service.
  if (!S_ISREG(status.st_mode)) return Outcome::Gone;

  const auto age = now - ModificationTime(status);
  const bool expired = age > maxAge;
  const bool empty = atStart && status.st_size == 0;
  if (!expired && !empty) return Outcome::Kept;

  try {
    error = fileSystem_.Unlink(path);
  } catch (const Exception& refusal) {
    LogWarning("Cannot delete the partial file " + QuoteForLog(path) + ": " + refusal.what());
    return Outcome::Kept;
  }
  if (error == ENOENT) return Outcome::Gone;
  if (error != 0) {
    LogWarning("Cannot delete the partial file " + QuoteForLog(path) + ": " + SystemErrorText(error));
    return Outcome::Kept;
  }
  LogInfo("Deleted the partial file " + QuoteForLog(path) +
          (expired ? " (unchanged for " + std::to_string(DaysOf(age)) + " days)" : std::string(" (empty)")));
  return Outcome::Deleted;
}

void TPartialFiles::WriteJournal() {
  const std::vector<std::string> list(paths_.begin(), paths_.end());
  ReplaceFileAtomically(journalPath_, JournalRecordsOf(list), kJournalMode);
}

void TPartialFiles::TryWriteJournal() noexcept {
  try {
    WriteJournal();
  } catch (const std::exception& error) {
    // The journal names files that are no longer listed; the next start's
    // sweep finds them gone or deletes them when they are old.
    LogWarning("Cannot write the list of partial files: " + std::string(error.what()));
  }
}

}  // namespace flk
