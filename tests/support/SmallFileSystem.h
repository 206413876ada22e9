#pragma once
// A small file system mounted for one test (tmpfs), so that a test can fill
// the disk cheaply. Mounting needs root; Mounted() tells whether it worked.

#include <string>

namespace flk::test {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `aSizeText` (for example "1m") on the existing
  // folder `aMountPoint`.
  SmallFileSystem(std::string aMountPoint, const std::string& aSizeText);
  // Unmounts it (lazily, so open files do not keep it).
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const noexcept { return mounted_; }

 private:
  std::string mountPoint_;
  bool mounted_ = false;
};

}  // namespace flk::test
