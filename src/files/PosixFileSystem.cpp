#include "files/PosixFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/Exception.h"
#include "base/UniqueFd.h"

namespace flk {

namespace {

// The reason Open gives for a path that is not a regular file.
constexpr std::string_view kNotRegularFile = "Not a regular file";
bool HasNul(const std::string& path) noexcept { return path.find('\0') != std::string::npos; }

int Outcome(int result) noexcept { return result == 0 ? 0 : errno; }

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The text of the symbolic link `name` in the folder `folderFd`; "" when
// it cannot be read.
std::string LinkText(int folderFd, const char* name) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(folderFd, name, buffer, sizeof buffer);
  // A text that fills the buffer may have been cut off.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Reads entry `name` of the open folder `folderFd` into `entry`. An entry
// that is not a link is examined once: its own status is also the status
// that following links gives.
void ReadEntry(int folderFd, const char* name, FolderEntry& entry) {
  entry.name = name;
  entry.haveOwnStatus = ::fstatat(folderFd, name, &entry.ownStatus, AT_SYMLINK_NOFOLLOW) == 0;
  const bool isLink = entry.haveOwnStatus && S_ISLNK(entry.ownStatus.st_mode);
  if (isLink) {
    entry.haveTargetStatus = ::fstatat(folderFd, name, &entry.targetStatus, 0) == 0;
  } else {
    entry.targetStatus = entry.ownStatus;
    entry.haveTargetStatus = entry.haveOwnStatus;
  }
  entry.writable = entry.haveOwnStatus && ::faccessat(folderFd, name, W_OK, 0) == 0;
  entry.linkText = isLink && entry.haveTargetStatus ? LinkText(folderFd, name) : std::string();
}

// The error of an Open that failed for `reason`: EFCreateError "Cannot
// create file "<path>". <reason>" for Create, else EFOpenError "Cannot open
// file ...".
[[noreturn]] void ThrowOpenError(FileSystem::OpenMode mode, const std::string& path,
                                 std::string_view reason) {
  const bool create = mode == FileSystem::OpenMode::Create;
  std::string message = create ? "Cannot create file \"" : "Cannot open file \"";
  message.append(path).append("\". ").append(reason);
  if (create) throw EFCreateError(message);
  throw EFOpenError(message);
}

// Opens `path` for `mode` without waiting: O_NONBLOCK makes the open of a
// FIFO without a peer (or of a device that would wait) return at once.
// Returns the descriptor, or an invalid one with `error` set.
UniqueFd OpenWithoutWaiting(const std::string& path, FileSystem::OpenMode mode, int& error) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (mode) {
    case FileSystem::OpenMode::Read: flags |= O_RDONLY; break;
    case FileSystem::OpenMode::ReadWrite: flags |= O_RDWR; break;
    case FileSystem::OpenMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  if (HasNul(path)) {
    error = EINVAL;
    return UniqueFd();
  }
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), flags, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) error = errno;
  return fd;
}

}  // namespace

PosixFileSystem::PosixFileSystem(const std::vector<std::string>& aServeRoots, bool aReadOnly)
    : readOnly_(aReadOnly) {
  for (const std::string& root : aServeRoots) {
    UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
      throw Exception("Invalid setting ServeRoots=\"" + root + "\": " + SystemErrorText(errno));
    }
    char resolved[PATH_MAX];
    if (::realpath(root.c_str(), resolved) == nullptr) {
      throw Exception("Invalid setting ServeRoots=\"" + root + "\": " + SystemErrorText(errno));
    }
    roots_.push_back({resolved, std::move(folder)});
  }
}

int PosixFileSystem::Status(const std::string& path, bool followLinks, struct stat& status) {
  if (HasNul(path)) return EINVAL;
  return Outcome(followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status));
}

std::unique_ptr<TStream> PosixFileSystem::Open(const std::string& path, OpenMode mode) {
  int error = 0;
  UniqueFd fd = OpenWithoutWaiting(path, mode, error);
  if (!fd.valid()) ThrowOpenError(mode, path, SystemErrorText(error));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) ThrowOpenError(mode, path, SystemErrorText(errno));
  if (S_ISDIR(status.st_mode)) ThrowOpenError(mode, path, SystemErrorText(EISDIR));
  if (!S_ISREG(status.st_mode)) ThrowOpenError(mode, path, kNotRegularFile);
  // Reads and writes of a regular file wait for the disk as usual.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ThrowOpenError(mode, path, SystemErrorText(errno));
  }
  return std::make_unique<TFileStream>(std::move(fd), path);
}

int PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  return Outcome(::rename(from.c_str(), to.c_str()));
}

int PosixFileSystem::Unlink(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return Outcome(::unlink(path.c_str()));
}

int PosixFileSystem::MakeFolder(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return Outcome(::mkdir(path.c_str(), 0777));
}

int PosixFileSystem::RemoveFolder(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  return Outcome(::rmdir(path.c_str()));
}

int PosixFileSystem::SetTimes(const std::string& path, const timespec (&times)[2]) {
  if (HasNul(path)) return EINVAL;
  return Outcome(::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

int PosixFileSystem::ListFolder(const std::string& folder,
                                const std::function<void(const FolderEntry&)>& visit) {
  if (HasNul(folder)) return EINVAL;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  const int folderFd = fd.get();
  DirHandle dir(::fdopendir(folderFd));
  if (!dir) return errno;
  fd.release();  // the folder stream owns the descriptor now

  errno = 0;
  const dirent* entry = ::readdir(dir.get());
  if (entry == nullptr) return errno;
  FolderEntry visited;
  for (; entry != nullptr; entry = ::readdir(dir.get())) {
    ReadEntry(folderFd, entry->d_name, visited);
    visit(visited);
  }
  return 0;
}

}  // namespace flk
