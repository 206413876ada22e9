#include "ransom/RansomDetection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Text.h"
#include "base/FixedCriticalSection.h"
#include "config/ServiceSettings.h"
#include "hashing/HashThread.h"
#include "hashing/HashingAlg.h"

namespace flk {

namespace {

constexpr unsigned kMarkerFileMode = 0644;

TFixedCriticalSection& MarkerLock() {
  static TFixedCriticalSection lock;
  return lock;
}

// True when `aPath` names an existing entry that is not a folder, symbolic
// links followed (a dangling link counts as absent).
bool IsExistingNonFolder(const std::string& aPath) {
  struct stat st {};
  return ::stat(aPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string StoreMarker(const std::string& aFilename, const std::string& aMD5Hash,
                        const TBytes& aData) {
  try {
    ReplaceFileAtomically(aFilename, std::string(aData.begin(), aData.end()), kMarkerFileMode);
  } catch (const EFCreateError& e) {
    return std::string("The ransomware marker file could not be created: ") + e.what();
  }
  TFileStream written(aFilename, TFileStream::Mode::OpenRead);
  const std::string computed =
      TMD5Hash::Hash(written, static_cast<std::int64_t>(aData.size()), true);
  if (!SameTextAscii(computed, aMD5Hash)) {
    return "Written ransomware marker file data is corrupt, expected hash value was \"" +
           aMD5Hash + "\" but got \"" + computed + "\"";
  }
  WriteMarkerSettings(aFilename, aMD5Hash);
  return {};
}

void ClearMarker() {
  const TMarkerSettings stored = ReadMarkerSettings();
  if (!stored.MarkerFile.empty() && IsExistingNonFolder(stored.MarkerFile)) {
    ::unlink(stored.MarkerFile.c_str());
  }
  WriteMarkerSettings("", "");
}

}  // namespace

std::string InitRansomMarker(const std::string& aFilename, const std::string& aMD5Hash,
                             const TBytes& aData) {
  std::lock_guard lock(MarkerLock());
  if (!aData.empty() && !aMD5Hash.empty() && !aFilename.empty()) {
    return StoreMarker(aFilename, aMD5Hash, aData);
  }
  if (aData.empty() && aMD5Hash.empty() && aFilename.empty()) {
    ClearMarker();
    return {};
  }
  if (aData.empty()) return "No data has been uploaded for the ransomware marker file";
  if (aMD5Hash.empty()) return "Marker file hash value cannot be empty";
  return "Marker file name cannot be empty";
}

TRansomDetectionRec CheckRansomMarker() {
  std::lock_guard lock(MarkerLock());
  TRansomDetectionRec rec;
  try {
    const TMarkerSettings stored = ReadMarkerSettings();
    rec.Filename = stored.MarkerFile;
    rec.MD5HashValue = stored.MarkerFileHash;
    if (rec.Filename.empty()) {
      rec.State = ERS_NoInit;
      rec.MD5HashValue.clear();
    } else if (!IsExistingNonFolder(rec.Filename)) {
      rec.State = ERS_Unsafe;
      rec.Reason = ERR_MarkerNotFound;
      rec.Error = "Ransomware marker file does not exist";
    } else if (const std::string digest = HashWholeFile(rec.Filename, EHM_MD5);
               rec.MD5HashValue.empty() || !SameTextAscii(digest, rec.MD5HashValue)) {
      rec.State = ERS_Unsafe;
      rec.Reason = ERR_MarkerHashMismatch;
      rec.Error = "Ransomware marker file hash mismatch";
    }
  } catch (const std::exception& e) {
    rec.State = ERS_Error;
    rec.Reason = ERR_Other;
    rec.Error = e.what();
  }
  return rec;
}

}  // namespace flk
