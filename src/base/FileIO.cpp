#include "base/FileIO.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/Stream.h"
#include "base/UniqueFd.h"

namespace flk {

namespace {

// Buffers from this size up get the advice of ReserveForFill: one huge page.
constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
constexpr std::uintptr_t kPageSize = 4096;

// A temporary file in a folder: its descriptor is closed and, unless kept,
// the file is removed again.
class TemporaryEntry {
 public:
  TemporaryEntry(int folderFd, std::string name, int fd) : folderFd_(folderFd), name_(std::move(name)), fd_(fd) {}
  ~TemporaryEntry() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(folderFd_, name_.c_str(), 0);
  }
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;

  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }
  // Closes the descriptor; returns errno of a failed close, or 0.
  int Close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  void Keep() noexcept { name_.clear(); }

 private:
  int folderFd_;
  std::string name_;
  int fd_;
};


// Flushes the folder entry of a rename; failures are not fatal (some file
// systems refuse fsync on folders).
void SyncFolder(int folderFd) {
  const int fd = ::open(ProcPathOf(folderFd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
  throw SystemError<EWriteError>(error, "Cannot write file", path);
}

}  // namespace

void ReserveForFill(TBytes& bytes, std::size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  bytes.reserve(capacity);
  if (capacity < kHugePageSize) return;
  // The whole pages inside the new, untouched storage. The advice only
  // makes the faults cheaper: a system that does not take it changes nothing.
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + kPageSize - 1) & ~(kPageSize - 1);
  const std::uintptr_t end = (start + capacity) & ~(kPageSize - 1);
  if (end <= first) return;
  void* const pages = reinterpret_cast<void*>(first);
  ::madvise(pages, end - first, MADV_HUGEPAGE);
  ::madvise(pages, end - first, MADV_POPULATE_WRITE);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
  const int folderFd = ::open(FolderOf(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) throw SystemError<EFCreateError>(errno, "Cannot create file", target);
  const UniqueFd folder(folderFd);
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  ReplaceFileInFolder(folder.get(), name, content, exists ? &existing : nullptr, newFileMode, target);
}

void ReplaceFileInFolder(int folderFd, const std::string& name, const std::string& content,
                         const struct stat* kept, unsigned newFileMode, const std::string& path) {
  const std::string folderPath = ProcPathOf(folderFd);
  std::string pattern = folderPath + "/.flk-tmp-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw SystemError<EFCreateError>(errno, "Cannot create file", path);
  TemporaryEntry temporary(folderFd, pattern.substr(folderPath.size() + 1), fd);

  // Keeping the owner needs the right to give files away; without it the
  // file belongs to the writer, which is the only possible outcome anyway.
  // The owner goes first: changing it clears the set-user-ID and
  // set-group-ID bits that the mode then sets.
  if (kept != nullptr && (kept->st_uid != ::geteuid() || kept->st_gid != ::getegid())) {
    if (::fchown(fd, kept->st_uid, kept->st_gid) != 0 && errno != EPERM) ThrowWriteError(path, errno);
  }
  const mode_t mode = kept != nullptr ? (kept->st_mode & 07777) : newFileMode;
  if (::fchmod(fd, mode) != 0) ThrowWriteError(path, errno);

  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowWriteError(path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) ThrowWriteError(path, errno);
  if (const int error = temporary.Close()) ThrowWriteError(path, error);

  if (::renameat(folderFd, temporary.name().c_str(), folderFd, name.c_str()) != 0) ThrowWriteError(path, errno);
  temporary.Keep();
  SyncFolder(folderFd);
}

}  // namespace flk
