#include "files/SafeFilesList.h"

#include <algorithm>
#include <mutex>

#include "files/LocalPaths.h"

namespace flk {

namespace {

// Deletes the files that `aNames` lists, as DeleteSafeFiles says.
void DeleteListed(FileSystem& aFileSystem, const std::vector<std::string>& aNames) {
  for (const std::string& name : aNames) {
    // Failures are of no interest: whatever cannot be deleted stays.
    try {
      DeleteLocalFile(aFileSystem, name);
    } catch (const Exception&) {
      // "Delete failed", or a name outside the served folders.
    }
  }
}

}  // namespace

TSafeFilesList::TSafeFilesList(FileSystem& aFileSystem, const std::string& aJournalPath)
    : FFileSystem(aFileSystem) {
  if (aJournalPath.empty()) return;
  FJournal = std::make_unique<TSafeFilesJournal>(aJournalPath);
  DeleteListed(FFileSystem, FJournal->Previous());
  FJournal->Clear();
}

bool TSafeFilesList::AddSafeFile(const std::string& aFileName) {
  std::lock_guard lock(FLock);
  if (!FList) return false;
  FList->push_back(aFileName);
  if (FJournal) FJournal->Record(TSafeFilesJournal::EChange::Added, aFileName, *FList);
  return true;
}

bool TSafeFilesList::RemoveSafeFile(const std::string& aFileName) {
  std::lock_guard lock(FLock);
  if (!FList) return false;
  // Most removals (every delete and rename of the service) name nothing
  // listed; only a change is recorded.
  if (std::erase(*FList, aFileName) > 0 && FJournal) {
    FJournal->Record(TSafeFilesJournal::EChange::Removed, aFileName, *FList);
  }
  return true;
}

void TSafeFilesList::DeleteSafeFiles(bool aFreeList) {
  std::lock_guard lock(FLock);
  if (!FList) return;
  DeleteListed(FFileSystem, *FList);
  FList->clear();
  if (FJournal) FJournal->Clear();
  if (aFreeList) {
    FList.reset();
    if (FJournal) FJournal->Close();
  }
}

}  // namespace flk
