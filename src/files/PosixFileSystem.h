#pragma once
// PosixFileSystem: FileSystem on the machine's own file systems, as the
// process's user sees them. Stateless; one object serves the whole program.
// Open opens without blocking (O_NONBLOCK), checks with fstat that it got a
// regular file, then switches the descriptor to blocking I/O; its streams
// fail with the texts of TFileStream.

#include "files/FileSystem.h"

namespace flk {

class PosixFileSystem final : public FileSystem {
 public:
  int Status(const std::string& path, bool followLinks, struct stat& status) override;
  std::unique_ptr<TStream> Open(const std::string& path, OpenMode mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int MakeFolder(const std::string& path) override;
  int RemoveFolder(const std::string& path) override;
  int SetTimes(const std::string& path, const timespec (&times)[2]) override;
  int ListFolder(const std::string& folder,
                 const std::function<void(const FolderEntry&)>& visit) override;
};

}  // namespace flk
