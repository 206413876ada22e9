#include "base/FileIO.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/Exception.h"
#include "base/Stream.h"

namespace flk {

namespace {

// Closes a descriptor and, unless released, removes the temporary file.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; returns errno of a failed close, or 0.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes the folder entry of a rename; failures are not fatal (some file
// systems refuse fsync on folders).
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
  throw SystemError<EWriteError>(error, "Cannot write file", path);
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  TFileStream file(path, TFileStream::Mode::OpenRead);
  std::string content;
  char buffer[65536];
  while (const std::int64_t n = file.Read(buffer, sizeof buffer)) {
    content.append(buffer, static_cast<std::size_t>(n));
    if (n < static_cast<std::int64_t>(sizeof buffer)) break;
  }
  return content;
}

void ReplaceFileAtomically(const std::string& path, const std::string& content,
                           unsigned newFileMode) {
  std::string target = path;
  struct stat linkStat {};
  if (::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (resolved) target = resolved.get();
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;

  std::string pattern = FolderOf(target) + "/.flk-tmp-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    throw SystemError<EFCreateError>(errno, "Cannot create file", pattern);
  }
  TemporaryFile temporary(pattern, fd);

  const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode;
  if (::fchmod(fd, mode) != 0) ThrowWriteError(temporary.path(), errno);
  // Keeping the owner needs the right to give files away; without it the
  // file belongs to the writer, which is the only possible outcome anyway.
  if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
      ThrowWriteError(temporary.path(), errno);
    }
  }

  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowWriteError(temporary.path(), errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) ThrowWriteError(temporary.path(), errno);
  if (const int error = temporary.Close()) ThrowWriteError(temporary.path(), error);

  if (::rename(temporary.path().c_str(), target.c_str()) != 0) ThrowWriteError(target, errno);
  temporary.Keep();
  SyncFolder(FolderOf(target));
}

}  // namespace flk
