#pragma once
// PosixFileSystem: FileSystem on the machine's own file systems, as the
// process's user sees them. Stateless; one object serves the whole program.
// Open opens without blocking (O_NONBLOCK), checks with fstat that it got a
// regular file, then switches the descriptor to blocking I/O; its streams
// fail with the texts of TFileStream.

#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "files/FileSystem.h"

namespace flk {

class PosixFileSystem final : public FileSystem {
 public:
  // The whole machine, read and write.
  PosixFileSystem() = default;
  // Only what lies beneath `aServeRoots` (absolute folders; empty: the
  // whole machine); with `aReadOnly` every change is refused. Throws
  // Exception "Invalid setting ServeRoots=\"ROOT\": REASON" for a root that
  // cannot be opened as a folder.
  PosixFileSystem(const std::vector<std::string>& aServeRoots, bool aReadOnly);

  int Status(const std::string& path, bool followLinks, struct stat& status) override;
  std::unique_ptr<TStream> Open(const std::string& path, OpenMode mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int MakeFolder(const std::string& path) override;
  int RemoveFolder(const std::string& path) override;
  int SetTimes(const std::string& path, const timespec (&times)[2]) override;
  int ListFolder(const std::string& folder,
                 const std::function<void(const FolderEntry&)>& visit) override;

 private:
  // A served folder: its path as resolved when the daemon started, and a
  // descriptor (O_PATH) that stays open. Constant after construction.
  struct ServeRoot {
    std::string path;
    UniqueFd folder;
  };
  std::vector<ServeRoot> roots_;
  bool readOnly_ = false;
};

}  // namespace flk
