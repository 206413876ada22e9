#include "files/SafeFilesList.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>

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
  return AddSafeFiles(std::span(&aFileName, 1));
}

bool TSafeFilesList::AddSafeFiles(std::span<const std::string> aFileNames) {
  std::lock_guard lock(FLock);
  if (!FList) return false;
  if (aFileNames.empty()) return true;
  FList->insert(FList->end(), aFileNames.begin(), aFileNames.end());
  if (FJournal) FJournal->Record(TSafeFilesJournal::EChange::Added, aFileNames, *FList);
  return true;
}

bool TSafeFilesList::RemoveSafeFile(const std::string& aFileName) {
  return RemoveSafeFiles(std::span(&aFileName, 1));
}

bool TSafeFilesList::RemoveSafeFiles(std::span<const std::string> aFileNames) {
  std::lock_guard lock(FLock);
  if (!FList) return false;
  // Most removals (every delete and rename of the service) name nothing
  // listed; only a change is recorded.
  // One pass over the list, whatever the number of names.
  const std::unordered_set<std::string_view> names(aFileNames.begin(), aFileNames.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> removed;  // each name that was listed, once
  std::erase_if(*FList, [&](const std::string& listed) {
    if (!names.contains(listed)) return false;
    if (seen.insert(listed).second) removed.push_back(listed);
    return true;
  });
  if (!removed.empty() && FJournal) {
    FJournal->Record(TSafeFilesJournal::EChange::Removed, removed, *FList);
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
