/*
 * Thin wrappers over POSIX file calls for the client: positioned reads and writes that loop until
 * every byte is moved, a random hex source backed by OpenSSL, and two kinds of file that are
 * written beside a target and then renamed over it. LocalTemporaryFile makes a new, uniquely named
 * file that is removed unless committed. LocalPartialFile reopens the same fixed name for a target
 * on every run, so its content survives between downloads. Both hand their descriptor to
 * CommitLocalFile, which sets bits and time, closes it and renames, so the object holds no open
 * descriptor after a successful commit.
 */
#include "client/LocalFiles.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/Exception.h"
#include "base/Text.h"
#include "delta/PartialFileName.h"

namespace flk::client {

namespace {

// umask can only be read by setting it, so the old mask is put straight back. Example: a mask of
// 022 gives 0666 & ~022 = 0644.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void ReadAt(int aFd, std::span<std::uint8_t> aBytes, std::int64_t aOffset, const std::string& aPath) {
  while (!aBytes.empty()) {
    // A short read is not an error: the span and the offset move past what arrived and the loop
    // asks for the rest; EINTR just retries.
    const ssize_t n = ::pread(aFd, aBytes.data(), aBytes.size(), aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError<EReadError>(errno, "Cannot read file", aPath);
    // pread returning 0 means end of file before all requested bytes came.
    if (n == 0) throw EReadError("Cannot read file \"" + aPath + "\". The file became shorter while it was read");
    aBytes = aBytes.subspan(static_cast<std::size_t>(n));
    aOffset += n;
  }
}

void WriteAt(int aFd, std::span<const std::uint8_t> aBytes, std::int64_t aOffset, const std::string& aPath) {
  while (!aBytes.empty()) {
    const ssize_t n = ::pwrite(aFd, aBytes.data(), aBytes.size(), aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError<EWriteError>(errno, "Cannot write file", aPath);
    aBytes = aBytes.subspan(static_cast<std::size_t>(n));
    aOffset += n;
  }
}

// Only whole seconds are kept; the nanoseconds of st_mtim are dropped.
TDateTime ModifiedOf(const struct stat& aStatus) noexcept { return UnixToDateTime(aStatus.st_mtim.tv_sec); }

std::string RandomHex() {
  std::vector<std::uint8_t> bytes(16);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw Exception("No random bytes available");
  return HexUpper(bytes);
}

LocalTemporaryFile::LocalTemporaryFile(const std::string& aTarget) : target_(aTarget) {
  const std::size_t slash = aTarget.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : aTarget.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? aTarget : aTarget.substr(slash + 1);
  // Only 12 of the 32 hex digits are used. Example: "dir/a.txt" gives "dir/.a.txt.flk-" plus 12
  // digits, in the target's own folder so that the later rename stays in one folder.
  path_ = folder + "." + name + ".flk-" + RandomHex().substr(0, 12);
  // O_EXCL makes creation fail rather than reuse a file that already has this name.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError<EFCreateError>(errno, "Cannot create file", path_);
  fd_ = UniqueFd(fd);
}

LocalTemporaryFile::~LocalTemporaryFile() {
  fd_.reset();
  // committed_ is set only when CommitLocalFile returned, so a failed commit still removes the
  // temporary file here.
  if (!committed_) ::unlink(path_.c_str());
}

void LocalTemporaryFile::commit(TDateTime aMod, std::optional<std::uint32_t> aMode) {
  CommitLocalFile(fd_, path_, target_, aMod, aMode);
  committed_ = true;
}

void CommitLocalFile(UniqueFd& aFd, const std::string& aPath, const std::string& aTarget, TDateTime aMod,
                     std::optional<std::uint32_t> aMode) {
  // Without a mode, a replaced file keeps its permissions and a new one
  // gets the usual ones.
  mode_t mode = 0;
  if (aMode) {
    // Masking to 0777 drops the set-user-ID, set-group-ID and sticky bits of a given mode.
    mode = static_cast<mode_t>(*aMode & 0777);
  } else {
    struct stat existing {};
    // stat follows links; only a regular file counts as replaced, so a missing target or a folder
    // gets NewFileMode.
    const bool replaces = ::stat(aTarget.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    mode = replaces ? existing.st_mode & 07777 : NewFileMode();
  }
  if (::fchmod(aFd.get(), mode) != 0) throw SystemError<EOSError>(errno, "Cannot set the permissions of", aPath);
  // A time at or below 1.0 is taken as no time; a time DateTimeToUnix cannot convert is also left
  // unset.
  if (aMod > 1.0) {
    const auto seconds = DateTimeToUnix(aMod);
    if (seconds) {
      // UTIME_OMIT leaves the access time as it is; only the modification time is set, with zero
      // nanoseconds.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*seconds), 0}};
      if (::futimens(aFd.get(), times) != 0) throw SystemError<EOSError>(errno, "Cannot set the time of", aPath);
    }
  }
  // Closed here, not by the destructor, so that a failed close is seen.
  if (::close(aFd.release()) != 0) throw SystemError<EWriteError>(errno, "Cannot write file", aPath);
  if (::rename(aPath.c_str(), aTarget.c_str()) != 0) {
    throw SystemError<EOSError>(errno, "Cannot replace", aTarget);
  }
}

std::string LocalPartialFile::PathFor(const std::string& aTarget) {
  const std::size_t slash = aTarget.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : aTarget.substr(0, slash + 1);
  return folder + delta::PartialFileName(slash == std::string::npos ? aTarget : aTarget.substr(slash + 1));
}

LocalPartialFile::LocalPartialFile(const std::string& aTarget) : target_(aTarget), path_(PathFor(aTarget)) {
  // No O_EXCL: the partial file an earlier download left is opened with its content. O_NOFOLLOW
  // refuses a symbolic link at that name.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError<EFCreateError>(errno, "Cannot create file", path_);
  fd_ = UniqueFd(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    throw EFCreateError("Cannot create file \"" + path_ + "\". It exists and is not a regular file");
  }
}

LocalPartialFile::~LocalPartialFile() {
  // After a commit the path belongs to the target; after a discard it is already gone.
  if (gone_) return;
  struct stat status {};
  // Only an empty partial file is removed; one that holds bytes stays for the next download to
  // resume, and so does one whose status cannot be read.
  const bool empty = fd_.get() >= 0 && ::fstat(fd_.get(), &status) == 0 && status.st_size == 0;
  fd_.reset();
  if (empty) ::unlink(path_.c_str());
}

std::int64_t LocalPartialFile::size() const {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) throw SystemError<EOSError>(errno, "Cannot read the status of", path_);
  return status.st_size;
}

void LocalPartialFile::truncate(std::int64_t aSize) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(aSize)) != 0) {
    throw SystemError<EWriteError>(errno, "Cannot write file", path_);
  }
}

void LocalPartialFile::commit(TDateTime aMod, std::optional<std::uint32_t> aMode) {
  CommitLocalFile(fd_, path_, target_, aMod, aMode);
  // Set only after a successful commit; when commit throws, the destructor's empty-file rule
  // decides.
  gone_ = true;
}

void LocalPartialFile::discard() noexcept {
  fd_.reset();
  // gone_ is set whatever happens, so a second discard or the destructor does nothing more.
  if (!gone_) ::unlink(path_.c_str());
  gone_ = true;
}

}  // namespace flk::client
