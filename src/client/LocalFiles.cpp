#include "client/LocalFiles.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/Exception.h"
#include "base/Text.h"

namespace flk::client {

namespace {

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void ReadAt(int aFd, std::span<std::uint8_t> aBytes, std::int64_t aOffset, const std::string& aPath) {
  while (!aBytes.empty()) {
    const ssize_t n = ::pread(aFd, aBytes.data(), aBytes.size(), aOffset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError<EReadError>(errno, "Cannot read file", aPath);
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
  path_ = folder + "." + name + ".flk-" + RandomHex().substr(0, 12);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SystemError<EFCreateError>(errno, "Cannot create file", path_);
  fd_ = UniqueFd(fd);
}

LocalTemporaryFile::~LocalTemporaryFile() {
  fd_.reset();
  if (!committed_) ::unlink(path_.c_str());
}

void LocalTemporaryFile::commit(TDateTime aMod, std::optional<std::uint32_t> aMode) {
  // Without a mode, a replaced file keeps its permissions and a new one
  // gets the usual ones.
  mode_t mode = 0;
  if (aMode) {
    mode = static_cast<mode_t>(*aMode & 0777);
  } else {
    struct stat existing {};
    const bool replaces = ::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    mode = replaces ? existing.st_mode & 07777 : NewFileMode();
  }
  if (::fchmod(fd_.get(), mode) != 0) throw SystemError<EOSError>(errno, "Cannot set the permissions of", path_);
  if (aMod > 1.0) {
    const auto seconds = DateTimeToUnix(aMod);
    if (seconds) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*seconds), 0}};
      if (::futimens(fd_.get(), times) != 0) throw SystemError<EOSError>(errno, "Cannot set the time of", path_);
    }
  }
  // Closed here, not by the destructor, so that a failed close is seen.
  if (::close(fd_.release()) != 0) throw SystemError<EWriteError>(errno, "Cannot write file", path_);
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    throw SystemError<EOSError>(errno, "Cannot replace", target_);
  }
  committed_ = true;
}

}  // namespace flk::client
