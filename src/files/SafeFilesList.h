#pragma once
// The safe-files list: the temporary names that safe-copy uploads write to
// before renaming onto their target. Names still listed when the service
// stops belong to uploads that never finished; DeleteSafeFiles removes those
// files.
//
// Thread safety: every operation takes the list's lock for its whole run;
// DeleteSafeFiles keeps it while it deletes, so an Add or Remove that comes
// meanwhile waits until the deletion is over.

#include <optional>
#include <string>
#include <vector>

#include "base/FixedCriticalSection.h"

namespace flk {

class TSafeFilesList {
 public:
  TSafeFilesList() = default;
  TSafeFilesList(const TSafeFilesList&) = delete;
  TSafeFilesList& operator=(const TSafeFilesList&) = delete;
  // Forgets the names; deletes no file.
  ~TSafeFilesList() = default;

  // Appends `aFileName`, also when an equal name is already listed. False,
  // recording nothing, once the list has been freed.
  bool AddSafeFile(const std::string& aFileName);

  // Removes every entry equal to `aFileName` (exact, case-sensitive
  // comparison of the whole text); the others keep their order. True also
  // when nothing was listed under that name; false once the list has been
  // freed.
  bool RemoveSafeFile(const std::string& aFileName);

  // Deletes, in list order, every listed name that denotes an existing entry
  // that is not a folder, symbolic links followed for that test: a link to a
  // file is removed itself (its target stays), a link whose target is missing
  // or a folder is left alone, as are absent names and folders. Failures are
  // ignored and nothing is reported. Then empties the list and, with
  // `aFreeList`, frees it: from then on every operation does nothing and Add
  // and Remove return false. Does nothing once the list has been freed.
  void DeleteSafeFiles(bool aFreeList);

 private:
  TFixedCriticalSection FLock;
  // Guarded by FLock. nullopt once freed.
  std::optional<std::vector<std::string>> FList{std::in_place};
};

// The process-wide list, which the upload, delete and rename operations and
// the server module use. It exists from program start; at program exit it
// runs DeleteSafeFiles(true) once more (nothing when already freed). Calls
// made after that find a freed list. Same contracts as the members above.
bool AddSafeFile(const std::string& aFileName);
bool RemoveSafeFile(const std::string& aFileName);
void DeleteSafeFiles(bool aFreeList);

}  // namespace flk
