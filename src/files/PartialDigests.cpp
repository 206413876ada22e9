/*
 * Keeps a running SHA-256 per partial file, keyed by path, so writing can continue a digest
 * instead of rereading the file. Take removes the path's entry under the lock, then returns a new
 * digest at 0, or the kept one only when it still matches the file.
 */
#include "files/PartialDigests.h"

#include <utility>

namespace flk {

namespace {

// Whether `now` is the file `then` described, unchanged since.
bool Unchanged(const struct stat& then, const struct stat& now) {
  return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_size == now.st_size &&
         then.st_mtim.tv_sec == now.st_mtim.tv_sec && then.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

}  // namespace

std::optional<TPieceDigest> PartialDigests::Take(const std::string& path, std::int64_t pos,
                                                 const struct stat& status) {
  std::optional<Entry> kept;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // The entry is removed even when `pos` is 0, so restarting at 0 drops the old digest.
    if (const auto found = entries_.find(path); found != entries_.end()) {
      kept.emplace(std::move(found->second));
      entries_.erase(found);
    }
  }
  if (pos == 0) return TPieceDigest(EDigestAlgorithm::SHA256);
  if (!kept || status.st_size != pos || !Unchanged(kept->status, status)) return std::nullopt;
  return std::move(kept->digest);
}

void PartialDigests::Keep(const std::string& path, TPieceDigest digest, const struct stat& status) {
  const std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(path);
  // When full, the entry dropped is the first in path order, not the oldest.
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.emplace(path, Entry{std::move(digest), status});
}

}  // namespace flk
