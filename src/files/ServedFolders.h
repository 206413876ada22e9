#pragma once
// ServedFolders: the folders a confined file system serves (the setting
// ServeRoots), and the test whether an object lies beneath one of them.
//
// The test works on open descriptors, not on path texts: a caller opens
// the object (an O_PATH descriptor, symbolic links followed as usual), asks
// whether that descriptor lies beneath a root, and then works through the
// descriptor, so that a link swapped in between cannot lead the use
// somewhere else than the check. Where an open object is now is read from
// its /proc/self/fd entry; an object whose place cannot be read there (no
// /proc, a deleted object) lies beneath no root.
//
// A root counts as beneath itself. Places are compared in whole path
// components: /srv/b is not beneath /srv/backup.
//
// Thread safety: constant after construction; any number of threads may
// use one object.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flk {

class ServedFolders {
 public:
  // No roots: not confined, every object is served.
  ServedFolders() = default;
  // The folders `aRoots` (absolute paths), each resolved once (links,
  // "." and ".." parts) to the place it has now. Throws Exception "Invalid
  // setting ServeRoots=\"ROOT\": REASON" for a root that is not an existing
  // folder.
  explicit ServedFolders(const std::vector<std::string>& aRoots);

  // True when roots were given.
  bool Confined() const noexcept { return !roots_.empty(); }

  // True when the place `aLocation` (an absolute path as the kernel shows
  // it: no "." or ".." parts, no doubled or trailing slash) is a root or
  // lies beneath one.
  bool Contains(std::string_view aLocation) const noexcept;
  // True when the open object `aFd` lies beneath a root now.
  bool Contains(int aFd) const;

  // Where the open object `aFd` is now; nullopt when that cannot be read
  // or the object has been deleted.
  static std::optional<std::string> LocationOf(int aFd);

 private:
  std::vector<std::string> roots_;  // resolved places
};

}  // namespace flk
