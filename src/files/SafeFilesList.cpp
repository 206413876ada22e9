#include "files/SafeFilesList.h"

#include <algorithm>
#include <mutex>

#include "files/LocalPaths.h"

namespace flk {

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
  for (const std::string& name : *FList) {
    // Failures are of no interest: whatever cannot be deleted stays.
    try {
      DeleteLocalFile(FFileSystem, name);
    } catch (const EFileOperationError&) {
    }
  }
  FList->clear();
  if (aFreeList) FList.reset();
}

}  // namespace flk
