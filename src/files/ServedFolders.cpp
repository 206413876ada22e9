#include "files/ServedFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/UniqueFd.h"

namespace flk {

namespace {

// What the kernel appends to the place of an object that was deleted.
constexpr std::string_view kDeletedSuffix = " (deleted)";

[[noreturn]] void ThrowInvalidRoot(const std::string& aRoot, int aError) {
  throw Exception("Invalid setting ServeRoots=\"" + aRoot + "\": " + SystemErrorText(aError));
}

}  // namespace

ServedFolders::ServedFolders(const std::vector<std::string>& aRoots) {
  for (const std::string& root : aRoots) {
    const UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) ThrowInvalidRoot(root, errno);
    std::optional<std::string> place = LocationOf(folder.get());
    if (!place) ThrowInvalidRoot(root, errno != 0 ? errno : ENOENT);
    roots_.push_back(std::move(*place));
  }
}

bool ServedFolders::Contains(std::string_view aLocation) const noexcept {
  for (const std::string& root : roots_) {
    if (!aLocation.starts_with(root)) continue;
    // "/" ends in a slash already; any other root must end at a component
    // boundary of the place.
    if (aLocation.size() == root.size() || root.back() == '/' || aLocation[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool ServedFolders::Contains(int aFd) const {
  const std::optional<std::string> place = LocationOf(aFd);
  return place && Contains(*place);
}

std::optional<std::string> ServedFolders::LocationOf(int aFd) {
  const std::string link = ProcPathOf(aFd);
  std::string place(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), place.data(), place.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < place.size()) {
      place.resize(static_cast<std::size_t>(length));
      break;
    }
    // A place longer than the buffer: read it again with more room.
    place.assign(place.size() * 2, '\0');
  }
  if (place.empty() || place.front() != '/') return std::nullopt;  // outside this process's root
  if (place.ends_with(kDeletedSuffix)) {
    // The suffix may also be part of a real name; a deleted object has no
    // links left.
    struct stat status {};
    if (::fstat(aFd, &status) != 0 || status.st_nlink == 0) return std::nullopt;
  }
  return place;
}

}  // namespace flk
