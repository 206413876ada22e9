/*
 * Keeps one ransomware marker file and its expected MD5. Init stores a verified file, clears the
 * stored marker, or refuses a request with only some of its three inputs. Check reads the saved
 * name and hash back from settings_ and hashes the file to report whether it is missing, changed
 * or intact. Both take lock_, so Store and Clear, reached only through Init, never overlap a
 * Check.
 */
#include "ransom/RansomDetection.h"

#include <exception>
#include <mutex>

#include "base/Exception.h"
#include "base/Text.h"
#include "base/FixedCriticalSection.h"
#include "config/ServiceSettings.h"
#include "hashing/HashingAlg.h"

namespace flk {

namespace {

constexpr unsigned kMarkerFileMode = 0644;

}  // namespace

// The file is read back through files_ and exactly data.size() bytes are hashed. The name and hash
// go to settings only when the digests match case-insensitively, so a bad write keeps the old
// settings even though the file was already replaced.
void RansomMarker::Store(const std::string& filename, const std::string& md5Hash,
                         const TBytes& data) {
  try {
    // Only creation errors become EOperationRefused; any other exception passes up unchanged.
    files_.replace(filename, std::string(data.begin(), data.end()), kMarkerFileMode);
  } catch (const EFCreateError& e) {
    throw EOperationRefused(std::string("The ransomware marker file could not be created: ") + e.what());
  }
  const std::unique_ptr<TStream> written = files_.openForReading(filename);
  const std::string computed = HashStream(EDigestAlgorithm::MD5, *written,
                                          static_cast<std::int64_t>(data.size()), true, stop_);
  if (!SameTextAscii(computed, md5Hash)) {
    throw EOperationRefused("Written ransomware marker file data is corrupt, expected hash value was \"" +
                            md5Hash + "\" but got \"" + computed + "\"");
  }
  settings_.WriteMarkerSettings(filename, md5Hash);
}

void RansomMarker::Clear() {
  const TMarkerSettings stored = settings_.ReadMarkerSettings();
  // An empty saved name means no marker was set; the settings are reset either way.
  if (!stored.MarkerFile.empty()) files_.remove(stored.MarkerFile);
  settings_.WriteMarkerSettings("", "");
}

void RansomMarker::Init(const std::string& filename, const std::string& md5Hash,
                        const TBytes& data) {
  std::lock_guard lock(lock_);
  // All three given stores, all three empty clears. Otherwise the refusal names the first missing
  // part, checked as data, then hash, then name: a name and hash without data give "No data has
  // been uploaded".
  if (!data.empty() && !md5Hash.empty() && !filename.empty()) {
    Store(filename, md5Hash, data);
    return;
  }
  if (data.empty() && md5Hash.empty() && filename.empty()) {
    Clear();
    return;
  }
  if (data.empty()) throw EOperationRefused("No data has been uploaded for the ransomware marker file");
  if (md5Hash.empty()) throw EOperationRefused("Marker file hash value cannot be empty");
  throw EOperationRefused("Marker file name cannot be empty");
}

TRansomDetectionRec RansomMarker::Check() {
  std::lock_guard lock(lock_);
  // When the file exists and matches, no branch below changes State, so it keeps rec's initial
  // value.
  TRansomDetectionRec rec;
  try {
    const TMarkerSettings stored = settings_.ReadMarkerSettings();
    rec.Filename = stored.MarkerFile;
    rec.MD5HashValue = stored.MarkerFileHash;
    if (rec.Filename.empty()) {
      rec.State = ERS_NoInit;
      rec.MD5HashValue.clear();
    } else if (!files_.isFile(rec.Filename)) {
      rec.State = ERS_Unsafe;
      rec.Reason = ERR_MarkerNotFound;
      rec.Error = "Ransomware marker file does not exist";
    } else if (const std::string digest = HashStream(EDigestAlgorithm::MD5,
                                                     *files_.openForReading(rec.Filename), -1, true, stop_);
               rec.MD5HashValue.empty() || !SameTextAscii(digest, rec.MD5HashValue)) {
      // The whole file is hashed (length -1). An empty saved hash counts as a mismatch, although
      // the file is still hashed first.
      rec.State = ERS_Unsafe;
      rec.Reason = ERR_MarkerHashMismatch;
      rec.Error = "Ransomware marker file hash mismatch";
    }
  } catch (const std::exception& e) {
    // Any std::exception, from settings, file access or hashing, becomes ERS_Error with its
    // message instead of leaving Check.
    rec.State = ERS_Error;
    rec.Reason = ERR_Other;
    rec.Error = e.what();
  }
  return rec;
}

}  // namespace flk
