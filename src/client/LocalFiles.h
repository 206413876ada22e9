#pragma once
// Local file helpers of the client: positioned reads and writes, and the
// temporary file that a download is written to before it replaces its
// target.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/DateTime.h"
#include "base/UniqueFd.h"

namespace flk::client {

// Reads exactly `aBytes.size()` bytes at `aOffset`; throws EReadError naming
// `aPath` when the file ends early or the read fails.
void ReadAt(int aFd, std::span<std::uint8_t> aBytes, std::int64_t aOffset, const std::string& aPath);
// Writes all of `aBytes` at `aOffset`; throws EWriteError naming `aPath`.
void WriteAt(int aFd, std::span<const std::uint8_t> aBytes, std::int64_t aOffset, const std::string& aPath);

// The modification time of a status as a UTC day number (whole seconds).
TDateTime ModifiedOf(const struct stat& aStatus) noexcept;

// 16 random bytes as 32 hexadecimal digits, for temporary names and the
// transfer channel's secret.
std::string RandomHex();

// A new, empty file beside `aTarget` (".NAME.flk-RANDOM" in the same folder)
// that becomes `aTarget` on `commit`, or is removed when the object goes
// away uncommitted. Throws EFCreateError naming the file when it cannot be
// created.
class LocalTemporaryFile {
 public:
  explicit LocalTemporaryFile(const std::string& aTarget);
  ~LocalTemporaryFile();
  LocalTemporaryFile(const LocalTemporaryFile&) = delete;
  LocalTemporaryFile& operator=(const LocalTemporaryFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  // Gives the file the permission bits `aMode` (masked to 0777: no
  // set-user-ID, set-group-ID or sticky bit is ever applied) or, without,
  // those of the file it replaces (of a new file, 0666 less the umask), and
  // the modification time `aMod` (when above 1.0), closes it and renames it
  // over the target. The bits are set on the temporary file before the
  // rename, so the target never has other bits. Throws EOSError; the target
  // is then untouched and the temporary file is removed by the destructor.
  void commit(TDateTime aMod, std::optional<std::uint32_t> aMode = std::nullopt);

 private:
  std::string target_;
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace flk::client
