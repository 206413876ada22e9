/*
 * Mounts a size-limited tmpfs for the object's lifetime and unmounts it on destruction, but only
 * if this object mounted it.
 */
#include "support/SmallFileSystem.h"

#include <sys/mount.h>
#include <unistd.h>

namespace flk::test {

SmallFileSystem::SmallFileSystem(std::string aMountPoint, const std::string& aSizeText)
    : mountPoint_(std::move(aMountPoint)) {
  const std::string options = "size=" + aSizeText;
  // Without root no mount is tried; either way, failure just leaves mounted_ false.
  mounted_ = ::geteuid() == 0 && ::mount("flk-test", mountPoint_.c_str(), "tmpfs",
                                         MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

}  // namespace flk::test
