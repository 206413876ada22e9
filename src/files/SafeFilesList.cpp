#include "files/SafeFilesList.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace flk {

namespace {

// Removes `name` when it denotes something that exists and is not a folder.
// stat() follows symbolic links, so a dangling link or a link to a folder is
// left alone; unlink() removes a link itself, never its target, and never a
// folder even if one appeared since the test. Failures are of no interest.
void DeleteIfFile(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    (void)::unlink(name.c_str());
  }
}

}  // namespace

bool TSafeFilesList::AddSafeFile(const std::string& aFileName) {
  std::lock_guard lock(FLock);
  if (!FList) return false;
  FList->push_back(aFileName);
  return true;
}

bool TSafeFilesList::RemoveSafeFile(const std::string& aFileName) {
  std::lock_guard lock(FLock);
  if (!FList) return false;
  std::erase(*FList, aFileName);
  return true;
}

void TSafeFilesList::DeleteSafeFiles(bool aFreeList) {
  std::lock_guard lock(FLock);
  if (!FList) return;
  for (const std::string& name : *FList) DeleteIfFile(name);
  FList->clear();
  if (aFreeList) FList.reset();
}

namespace {

// Never destroyed, so that whatever runs late in program exit (another
// object's destructor, a thread not yet stopped) still finds a valid list,
// freed by then, instead of a destroyed one.
TSafeFilesList& ProcessSafeFiles() {
  static TSafeFilesList* const list = new TSafeFilesList();
  return *list;
}

// Deletes the files of unfinished uploads when the program exits normally,
// unless the server module did so already. Being a namespace-scope object
// it also creates the list during start-up, before main.
struct TExitCleanup {
  TExitCleanup() { ProcessSafeFiles(); }
  ~TExitCleanup() { ProcessSafeFiles().DeleteSafeFiles(true); }
};
const TExitCleanup gExitCleanup;

}  // namespace

bool AddSafeFile(const std::string& aFileName) {
  return ProcessSafeFiles().AddSafeFile(aFileName);
}

bool RemoveSafeFile(const std::string& aFileName) {
  return ProcessSafeFiles().RemoveSafeFile(aFileName);
}

void DeleteSafeFiles(bool aFreeList) { ProcessSafeFiles().DeleteSafeFiles(aFreeList); }

}  // namespace flk
