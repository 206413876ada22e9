#include "files/PosixFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Log.h"
#include "base/UniqueFd.h"

namespace flk {

namespace {

// The reason Open gives for a path that is not a regular file.
constexpr std::string_view kNotRegularFile = "Not a regular file";
bool HasNul(const std::string& path) noexcept { return path.find('\0') != std::string::npos; }

int Outcome(int result) noexcept { return result == 0 ? 0 : errno; }

// Refusals of paths outside the served folders are logged, a few a minute:
// a peer can ask for any number of them.
LogRateLimit gRefusalLog(10, std::chrono::minutes(1));

// The refusal of `path`, logged.
EAccessDenied Refusal(const std::string& path) {
  gRefusalLog.Write(LogLevel::Warning, "Refused a path outside the served folders: " + QuoteForLog(path));
  return OutsideServedFolders(path);
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// openat() of `path` relative to `folder`, again after an interruption;
// a file it creates gets `mode` less the umask. Returns the descriptor, or
// an invalid one with `error` set.
UniqueFd OpenRetrying(int folder, const char* path, int flags, int& error, mode_t mode = 0666) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::openat(folder, path, flags, mode));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) error = errno;
  return fd;
}

// The text of the symbolic link `name` in the folder `folderFd`; "" when
// it cannot be read.
std::string LinkText(int folderFd, const char* name) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(folderFd, name, buffer, sizeof buffer);
  // A text that fills the buffer may have been cut off.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

// The status and write access of the target of link `name` in `folderFd`
// into `entry`. Confined, only a target that lies beneath a root is
// examined, through the descriptor that was checked.
void ReadLinkTarget(int folderFd, const char* name, const ServedFolders& roots, FolderEntry& entry) {
  if (!roots.Confined()) {
    entry.haveTargetStatus = ::fstatat(folderFd, name, &entry.targetStatus, 0) == 0;
    entry.writable = ::faccessat(folderFd, name, W_OK, 0) == 0;
    return;
  }
  const UniqueFd target(::openat(folderFd, name, O_PATH | O_CLOEXEC));
  entry.haveTargetStatus = target.valid() && roots.Contains(target.get()) &&
                           ::fstat(target.get(), &entry.targetStatus) == 0;
  entry.writable = entry.haveTargetStatus && ::access(ProcPathOf(target.get()).c_str(), W_OK) == 0;
}

// Reads entry `name` of the open folder `folderFd` into `entry`. An entry
// that is not a link is examined once: its own status is also the status
// that following links gives.
void ReadEntry(int folderFd, const char* name, const ServedFolders& roots, FolderEntry& entry) {
  entry.name = name;
  entry.haveOwnStatus = ::fstatat(folderFd, name, &entry.ownStatus, AT_SYMLINK_NOFOLLOW) == 0;
  entry.writable = false;
  entry.linkText.clear();
  if (!entry.haveOwnStatus) {
    entry.haveTargetStatus = false;
    return;
  }
  if (S_ISLNK(entry.ownStatus.st_mode)) {
    ReadLinkTarget(folderFd, name, roots, entry);
    if (entry.haveTargetStatus) entry.linkText = LinkText(folderFd, name);
    return;
  }
  entry.targetStatus = entry.ownStatus;
  entry.haveTargetStatus = true;
  // Confined, a link swapped in meanwhile is not followed.
  entry.writable = ::faccessat(folderFd, name, W_OK, roots.Confined() ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

// The error of an Open that failed for `reason`: EFCreateError "Cannot
// create file "<path>". <reason>" for Create, else EFOpenError "Cannot open
// file ...".
[[noreturn]] void ThrowOpenError(FileSystem::OpenMode mode, const std::string& path,
                                 std::string_view reason) {
  const bool create = mode == FileSystem::OpenMode::Create || mode == FileSystem::OpenMode::CreateNew ||
                      mode == FileSystem::OpenMode::CreateNewPrivate;
  std::string message = create ? "Cannot create file \"" : "Cannot open file \"";
  message.append(path).append("\". ").append(reason);
  if (create) throw EFCreateError(message);
  throw EFOpenError(message);
}

// The flags that open a file for `mode` without waiting: O_NONBLOCK makes
// the open of a FIFO without a peer (or of a device that would wait) return
// at once.
int OpenFlags(FileSystem::OpenMode mode) noexcept {
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (mode) {
    case FileSystem::OpenMode::Read: return flags | O_RDONLY;
    case FileSystem::OpenMode::ReadWrite: return flags | O_RDWR;
    case FileSystem::OpenMode::Create: return flags | O_RDWR | O_CREAT | O_TRUNC;
    case FileSystem::OpenMode::CreateNew:
    case FileSystem::OpenMode::CreateNewPrivate: return flags | O_RDWR | O_CREAT | O_EXCL;
  }
  return flags;
}

// The mode a file that Open creates for `mode` gets, less the umask.
mode_t CreationMode(FileSystem::OpenMode mode) noexcept {
  return mode == FileSystem::OpenMode::CreateNewPrivate ? 0600 : 0666;
}

}  // namespace

PosixFileSystem::PosixFileSystem(const std::vector<std::string>& aServeRoots, bool aReadOnly)
    : roots_(aServeRoots), readOnly_(aReadOnly) {}

// ---------------------------------------------------------------- confinement

UniqueFd PosixFileSystem::Reach(const std::string& path, bool followLinks, int& error,
                                const std::string& refused) const {
  UniqueFd object(::open(path.c_str(), O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (object.valid()) {
    if (!roots_.Contains(object.get())) throw Refusal(refused);
    return object;
  }
  error = errno;
  // Why the path cannot be opened is said only when the way to it starts
  // beneath a root: the nearest folder on it that opens must lie there.
  for (std::string folder = FolderOf(path);; folder = FolderOf(folder)) {
    const UniqueFd nearest(::open(folder.c_str(), O_PATH | O_CLOEXEC));
    if (nearest.valid()) {
      if (!roots_.Contains(nearest.get())) throw Refusal(refused);
      break;
    }
    if (folder == "/" || folder == ".") break;
  }
  return UniqueFd();
}

PosixFileSystem::CheckedEntry PosixFileSystem::ReachEntry(const std::string& path, int& error) const {
  CheckedEntry entry;
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) {
    // "" names nothing; "/" is its own entry in no folder.
    if (path.empty()) {
      error = ENOENT;
      return entry;
    }
    entry.name = ".";
    entry.folder = Reach("/", true, error, path);
    return entry;
  }
  const std::size_t slash = path.rfind('/', last);
  entry.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  entry.folder = Reach(folder, true, error, path);
  return entry;
}

UniqueFd PosixFileSystem::OpenConfined(const std::string& path, int flags, int& error, mode_t mode) const {
  const UniqueFd object = Reach(path, true, error, path);
  if (object.valid() && (flags & O_EXCL) != 0) {
    error = EEXIST;
    return UniqueFd();
  }
  if (object.valid()) return OpenRetrying(AT_FDCWD, ProcPathOf(object.get()).c_str(), flags & ~O_CREAT, error);
  if ((flags & O_CREAT) == 0 || error != ENOENT) return UniqueFd();
  const CheckedEntry entry = ReachEntry(path, error);
  if (!entry.folder.valid()) return UniqueFd();
  // A link put in place meanwhile is not followed.
  return OpenRetrying(entry.folder.get(), entry.name.c_str(), flags | O_NOFOLLOW, error, mode);
}

// ---------------------------------------------------------------- calls

int PosixFileSystem::Status(const std::string& path, bool followLinks, struct stat& status) {
  if (HasNul(path)) return EINVAL;
  if (!roots_.Confined()) {
    return Outcome(followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status));
  }
  int error = 0;
  const UniqueFd object = Reach(path, followLinks, error, path);
  if (!object.valid()) return error;
  return Outcome(::fstatat(object.get(), "", &status, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW));
}

std::unique_ptr<TStream> PosixFileSystem::Open(const std::string& path, OpenMode mode) {
  struct stat status {};
  return OpenWithStatus(path, mode, status);
}

std::unique_ptr<TStream> PosixFileSystem::OpenWithStatus(const std::string& path, OpenMode mode,
                                                         struct stat& status) {
  if (HasNul(path)) ThrowOpenError(mode, path, SystemErrorText(EINVAL));
  if (readOnly_ && mode != OpenMode::Read) ThrowOpenError(mode, path, SystemErrorText(EROFS));
  int error = 0;
  UniqueFd fd = roots_.Confined()
                    ? OpenConfined(path, OpenFlags(mode), error, CreationMode(mode))
                    : OpenRetrying(AT_FDCWD, path.c_str(), OpenFlags(mode), error, CreationMode(mode));
  if (!fd.valid()) ThrowOpenError(mode, path, SystemErrorText(error));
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

void PosixFileSystem::ReplaceFile(const std::string& path, const std::string& content,
                                  unsigned newFileMode) {
  if (HasNul(path)) throw SystemError<EFCreateError>(EINVAL, "Cannot create file", path);
  if (readOnly_) throw SystemError<EFCreateError>(EROFS, "Cannot create file", path);
  if (!roots_.Confined()) {
    ReplaceFileAtomically(path, content, newFileMode);
    return;
  }
  // A link is followed: the file it leads to is replaced, where it was
  // found to be.
  int error = 0;
  std::string target = path;
  struct stat kept {};
  bool exists = false;
  if (const UniqueFd object = Reach(path, true, error, path); object.valid()) {
    std::optional<std::string> place = ServedFolders::LocationOf(object.get());
    if (place) target = std::move(*place);
    exists = ::fstat(object.get(), &kept) == 0;
  }
  const CheckedEntry entry = ReachEntry(target, error);
  if (!entry.folder.valid()) throw SystemError<EFCreateError>(error, "Cannot create file", path);
  ReplaceFileInFolder(entry.folder.get(), entry.name, content, exists ? &kept : nullptr, newFileMode, path);
}

int PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return EINVAL;
  if (readOnly_) return EROFS;
  if (!roots_.Confined()) return Outcome(::rename(from.c_str(), to.c_str()));
  int error = 0;
  const CheckedEntry source = ReachEntry(from, error);
  if (!source.folder.valid()) return error;
  const CheckedEntry target = ReachEntry(to, error);
  if (!target.folder.valid()) return error;
  return Outcome(::renameat(source.folder.get(), source.name.c_str(), target.folder.get(),
                            target.name.c_str()));
}

int PosixFileSystem::Unlink(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  if (readOnly_) return EROFS;
  if (!roots_.Confined()) return Outcome(::unlink(path.c_str()));
  int error = 0;
  const CheckedEntry entry = ReachEntry(path, error);
  if (!entry.folder.valid()) return error;
  return Outcome(::unlinkat(entry.folder.get(), entry.name.c_str(), 0));
}

int PosixFileSystem::MakeFolder(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  if (readOnly_) return EROFS;
  if (!roots_.Confined()) return Outcome(::mkdir(path.c_str(), 0777));
  int error = 0;
  const CheckedEntry entry = ReachEntry(path, error);
  if (!entry.folder.valid()) return error;
  return Outcome(::mkdirat(entry.folder.get(), entry.name.c_str(), 0777));
}

int PosixFileSystem::RemoveFolder(const std::string& path) {
  if (HasNul(path)) return EINVAL;
  if (readOnly_) return EROFS;
  if (!roots_.Confined()) return Outcome(::rmdir(path.c_str()));
  int error = 0;
  const CheckedEntry entry = ReachEntry(path, error);
  if (!entry.folder.valid()) return error;
  return Outcome(::unlinkat(entry.folder.get(), entry.name.c_str(), AT_REMOVEDIR));
}

int PosixFileSystem::SetTimes(const std::string& path, const timespec (&times)[2]) {
  if (HasNul(path)) return EINVAL;
  if (readOnly_) return EROFS;
  if (!roots_.Confined()) return Outcome(::utimensat(AT_FDCWD, path.c_str(), times, 0));
  int error = 0;
  const UniqueFd object = Reach(path, true, error, path);
  if (!object.valid()) return error;
  return Outcome(::utimensat(AT_FDCWD, ProcPathOf(object.get()).c_str(), times, 0));
}

UniqueFd PosixFileSystem::ReachFileObject(const std::string& path, bool folders, int& error) const {
  UniqueFd object;
  if (roots_.Confined()) {
    object = Reach(path, true, error, path);
  } else {
    object = UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!object.valid()) error = errno;
  }
  if (!object.valid()) return object;
  struct stat status {};
  if (::fstat(object.get(), &status) != 0) {
    error = errno;
    return UniqueFd();
  }
  if (!S_ISREG(status.st_mode) && !(folders && S_ISDIR(status.st_mode))) {
    error = EPERM;
    return UniqueFd();
  }
  return object;
}

int PosixFileSystem::SetMode(const std::string& path, unsigned mode) {
  if (HasNul(path) || mode > 07777) return EINVAL;
  if (readOnly_) return EROFS;
  int error = 0;
  const UniqueFd object = ReachFileObject(path, true, error);
  if (!object.valid()) return error;
  return Outcome(::chmod(ProcPathOf(object.get()).c_str(), static_cast<mode_t>(mode)));
}

int PosixFileSystem::Truncate(const std::string& path, std::int64_t size) {
  if (HasNul(path) || size < 0) return EINVAL;
  if (readOnly_) return EROFS;
  int error = 0;
  const UniqueFd object = ReachFileObject(path, false, error);
  if (!object.valid()) return error == EPERM ? EINVAL : error;
  return Outcome(::truncate(ProcPathOf(object.get()).c_str(), static_cast<off_t>(size)));
}

std::optional<unsigned> PosixFileSystem::ReadNewFileMode() {
  std::optional<std::string> status;
  try {
    status = ReadWholeFile("/proc/self/status");
  } catch (const std::exception&) {
    return std::nullopt;  // no /proc: every mode is then set after creation
  }
  if (!status) return std::nullopt;
  const std::size_t line = status->find("\nUmask:");
  if (line == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long umask = std::strtoul(status->c_str() + line + 7, &end, 8);
  if (end == status->c_str() + line + 7 || umask > 0777) return std::nullopt;
  return 0666u & ~static_cast<unsigned>(umask);
}

int PosixFileSystem::ListFolder(const std::string& folder,
                                const std::function<void(const FolderEntry&)>& visit) {
  if (HasNul(folder)) return EINVAL;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int error = 0;
  UniqueFd fd = roots_.Confined() ? OpenConfined(folder, kFlags, error)
                                  : OpenRetrying(AT_FDCWD, folder.c_str(), kFlags, error);
  if (!fd.valid()) return error;
  const int folderFd = fd.get();
  DirHandle dir(::fdopendir(folderFd));
  if (!dir) return errno;
  fd.release();  // the folder stream owns the descriptor now

  errno = 0;
  const dirent* entry = ::readdir(dir.get());
  if (entry == nullptr) return errno;
  FolderEntry visited;
  for (; entry != nullptr; entry = ::readdir(dir.get())) {
    ReadEntry(folderFd, entry->d_name, roots_, visited);
    visit(visited);
  }
  return 0;
}

}  // namespace flk
