#pragma once
// TPartialFiles: the registry of the service's partial files.
//
// A resumable copy writes into a partial file beside its target (delta/
// PartialFileName.h) and renames it over the target once the copy is
// complete and verified. A copy that is interrupted leaves the partial
// file, and the next copy of the same file continues from it. Unlike the
// temporaries of the safe-files list, partial files survive stops and
// restarts; the registry lists every partial file the service made in a
// journal (flkd.partials beside flkd.cfg), so that those nobody resumes can be found and deleted once
// their last change is older than the setting PartialFileDays, without
// walking the disk.
//
// The journal holds the list in the records of the safe-files journal
// (files/SafeFilesJournal.h, JournalRecordsOf) and is replaced whole and
// flushed (ReplaceFileAtomically, mode 0600) when a file is listed and
// when a sweep changed the list, so a crash of the process or the machine
// leaves the old or the new list; a file unlisted after its commit stays
// named there until then (see Remove).
//
// Thread safety: every operation holds the registry's one lock; the lock
// is never held across anything but the journal write and, in Sweep, the
// status and deletion of listed files.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

#include "files/FileSystem.h"

namespace flk {

class TPartialFiles {
 public:
  // Reads the journal at `journalPath` (a missing file is an empty list;
  // one that cannot be read is logged and taken for an empty one).
  // Files are inspected and deleted through `fileSystem`, which must
  // outlive the registry.
  TPartialFiles(FileSystem& fileSystem, std::string journalPath);
  TPartialFiles(const TPartialFiles&) = delete;
  TPartialFiles& operator=(const TPartialFiles&) = delete;

  // Lists `path` (a local path; listing one listed already changes
  // nothing). Raises the journal's write error, and then `path` is not
  // listed.
  void Add(const std::string& path);
  // Unlists `path`, after the caller renamed or deleted the file. The
  // journal is written with the next change or sweep (until then it still
  // names the path, which a sweep after a restart finds gone): writing it
  // here would flush it to the disk right after a large file was renamed,
  // and wait for that file's content too.
  void Remove(const std::string& path) noexcept;
  bool Contains(const std::string& path) const;

  // Deletes the listed files whose last modification is older than
  // `maxAge` before `now`, and with `atStart` also the empty ones (there is
  // nothing in them to resume); unlists those and the ones no longer
  // there (or no longer regular files: something else took the name). A
  // file that cannot be inspected or deleted (a refusal of the file system
  // included) stays listed and is logged as a warning; each deletion is
  // logged at info level. The journal is written once, when anything was
  // unlisted; a failed write is logged. Returns how many files were
  // deleted.
  std::size_t Sweep(std::chrono::system_clock::time_point now, std::chrono::seconds maxAge, bool atStart);

 private:
  enum class Outcome { Kept, Deleted, Gone };
  // Sweep's decision and deletion for one listed path; with lock_ held.
  Outcome SweepOne(const std::string& path, std::chrono::system_clock::time_point now, std::chrono::seconds maxAge,
                   bool atStart);
  // Replaces the journal by paths_; raises the write's error. With lock_
  // held.
  void WriteJournal();
  // WriteJournal, logging a failure. With lock_ held.
  void TryWriteJournal() noexcept;

  FileSystem& fileSystem_;
  const std::string journalPath_;
  mutable std::mutex lock_;
  std::set<std::string> paths_;  // guarded by lock_
};

}  // namespace flk
