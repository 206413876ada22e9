#pragma once
// The safe-files list: the temporary names that safe-copy uploads write to
// before renaming onto their target. Names still listed when the service
// stops belong to uploads that never finished; DeleteSafeFiles removes those
// files. The server module owns the service's list and lends it to the file
// service; it deletes the files left when it is destroyed.
//
// With a journal (files/SafeFilesJournal.h) the list also survives a crash
// of the process: every change is recorded with one small write, and a new
// list on the same journal first deletes the files that the earlier run
// left listed.
//
// Thread safety: every operation takes the list's lock for its whole run
// (the journal's write included); DeleteSafeFiles keeps it while it
// deletes, so an Add or Remove that comes meanwhile waits until the
// deletion is over.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/FixedCriticalSection.h"
#include "files/FileSystem.h"
#include "files/SafeFilesJournal.h"

namespace flk {

class TSafeFilesList {
 public:
  // Deletes through `aFileSystem`, which must outlive the list. With a
  // journal path (the settings folder's journal of this list), deletes what
  // the journal there lists from an earlier run, as DeleteSafeFiles deletes,
  // then records this list in it from scratch; without one the list is
  // kept in memory only.
  explicit TSafeFilesList(FileSystem& aFileSystem, const std::string& aJournalPath = {});
  TSafeFilesList(const TSafeFilesList&) = delete;
  TSafeFilesList& operator=(const TSafeFilesList&) = delete;
  // Forgets the names; deletes no file. A journal keeps them for the next
  // run, as after a crash.
  ~TSafeFilesList() = default;

  // Appends `aFileName`, also when an equal name is already listed. False,
  // recording nothing, once the list has been freed.
  bool AddSafeFile(const std::string& aFileName);

  // Appends every name of `aFileNames` in order, as AddSafeFile does, with
  // one journal write for all of them.
  bool AddSafeFiles(std::span<const std::string> aFileNames);

  // Removes every entry equal to `aFileName` (exact, case-sensitive
  // comparison of the whole text); the others keep their order. True also
  // when nothing was listed under that name; false once the list has been
  // freed.
  bool RemoveSafeFile(const std::string& aFileName);

  // RemoveSafeFile of every name of `aFileNames`, with one journal write
  // for all of them.
  bool RemoveSafeFiles(std::span<const std::string> aFileNames);

  // Deletes, in list order, every listed name that denotes an existing entry
  // that is not a folder, symbolic links followed for that test: a link to a
  // file is removed itself (its target stays), a link whose target is missing
  // or a folder is left alone, as are absent names and folders. Failures are
  // ignored and nothing is reported. Then empties the list (and the journal)
  // and, with `aFreeList`, frees it: from then on every operation does
  // nothing and Add and Remove return false. Does nothing once the list has
  // been freed.
  void DeleteSafeFiles(bool aFreeList);

 private:
  FileSystem& FFileSystem;
  TFixedCriticalSection FLock;
  // Guarded by FLock. nullopt once freed.
  std::optional<std::vector<std::string>> FList{std::in_place};
  // Guarded by FLock. Null without a journal.
  std::unique_ptr<TSafeFilesJournal> FJournal;
};

}  // namespace flk
