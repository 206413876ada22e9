/*
 * Implements both streams on POSIX calls and a byte vector. TFileStream opens with O_CLOEXEC,
 * retries calls interrupted by a signal, and splits transfers into chunks of at most 1 GiB. Read
 * loops until the count is met or the file ends, which gives the TStream rule that a short read
 * means the end of the data. TMemoryStream keeps its own position, which may lie past the end: a
 * read there returns nothing, and a write there fills the gap with zero bytes.
 */
#include "base/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"

namespace flk {

namespace {

// Largest count handed to one read(2) or write(2) call.
constexpr std::int64_t kMaxSystemTransfer = std::int64_t{1} << 30;

int ToWhence(TStream::Origin origin) {
  switch (origin) {
    case TStream::Origin::Beginning: return SEEK_SET;
    case TStream::Origin::Current: return SEEK_CUR;
    case TStream::Origin::End: return SEEK_END;
  }
  // Reached only for a value outside the three enumerators.
  return SEEK_SET;
}

}  // namespace

TFileStream::TFileStream(const std::string& path, Mode mode, int createPermissions)
    : path_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::OpenRead: flags |= O_RDONLY; break;
    case Mode::OpenReadWrite: flags |= O_RDWR; break;
    // Create empties an existing file. createPermissions applies only when the file is made,
    // masked by the process's umask.
    case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  int error = 0;
  if (path.find('\0') != std::string::npos) {
    // The system would see only the text before the NUL: another file.
    error = EINVAL;
  } else {
    // An open interrupted by a signal is tried again; any other failure keeps its errno for the
    // exception's text.
    do {
      fd_ = ::open(path.c_str(), flags, createPermissions);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) error = errno;
  }
  if (fd_ >= 0) {
    // A folder opens read-only without error; it is not a file.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      error = EISDIR;
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    if (mode == Mode::Create) {
      throw SystemError<EFCreateError>(error, "Cannot create file", path);
    }
    throw SystemError<EFOpenError>(error, "Cannot open file", path);
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
  auto* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<size_t>(std::min(count - done, kMaxSystemTransfer));
    const ssize_t n = ::read(fd_, out + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EReadError("Stream read error");
    }
    // A zero from read means end of file, so done stays below count.
    if (n == 0) break;
    done += n;
  }
  return done;
}

void TFileStream::Write(const void* buffer, std::int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const auto chunk = static_cast<size_t>(std::min(count - done, kMaxSystemTransfer));
    const ssize_t n = ::write(fd_, in + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError<EWriteError>(errno, "Stream write error.");
    }
    done += n;
  }
}

std::int64_t TFileStream::Seek(std::int64_t offset, Origin origin) {
  // lseek accepts positions past the end; only a negative result means failure.
  const off_t position = ::lseek(fd_, offset, ToWhence(origin));
  if (position < 0) throw SystemError<EStreamError>(errno, "Stream seek error.");
  return position;
}

std::int64_t TFileStream::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw SystemError<EStreamError>(errno, "Stream size error.");
  return st.st_size;
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  // After a Seek past the end, available is 0; a negative count is clamped to 0 and reads nothing.
  const std::int64_t available = std::max<std::int64_t>(0, Size() - position_);
  const std::int64_t n = std::clamp<std::int64_t>(count, 0, available);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

void TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return;
  // With 10 bytes and the position at 12, writing 3 grows the data to 15 bytes, and bytes 10 and
  // 11 are zero.
  const auto end = static_cast<size_t>(position_ + count);
  if (end > bytes_.size()) bytes_.resize(end);
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, Origin origin) {
  std::int64_t base = 0;
  if (origin == Origin::Current) base = position_;
  if (origin == Origin::End) base = Size();
  const std::int64_t target = base + offset;
  // Only negative targets are refused; positions past the end are kept.
  if (target < 0) throw EStreamError("Stream seek error. Invalid argument");
  position_ = target;
  return position_;
}

}  // namespace flk
