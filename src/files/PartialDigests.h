#pragma once
// PartialDigests: the SHA-256 of what was written to each partial file so
// far, kept while the daemon runs, so that committing a partial file that
// was written window by window ("deltapatch") needs no second read of it.
//
// A running digest is trusted only while the file is exactly as its last
// window left it: the same file (device and inode), size and modification
// time to the nanosecond. Anything else (another writer, a restart, a
// window that failed) leaves no running digest, and the commit reads the
// file instead.
//
// Thread safety: every operation holds the object's one lock for a map
// lookup only; digests are computed outside it by the caller, which holds
// the digest it took exclusively.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "hashing/HashingAlg.h"

namespace flk {

class PartialDigests {
 public:
  // A running digest to continue at `pos` of the partial file `path` whose
  // status is now `status`: a new one at 0; else the kept one when it
  // covers exactly the bytes before `pos` of the file as it is; else none.
  // The kept one is taken out either way.
  std::optional<TPieceDigest> Take(const std::string& path, std::int64_t pos, const struct stat& status);
  // Keeps `digest` as the digest of the whole content of `path`, whose
  // status after the last write is `status`.
  void Keep(const std::string& path, TPieceDigest digest, const struct stat& status);

 private:
  // The most partial files with a running digest; beyond, one is dropped.
  static constexpr std::size_t kMaxEntries = 256;

  struct Entry {
    TPieceDigest digest;
    struct stat status;
  };

  std::mutex lock_;
  std::map<std::string, Entry> entries_;  // guarded by lock_
};

}  // namespace flk
