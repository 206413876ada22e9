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

// Gives the open file `aFd` (at `aPath`) the permission bits `aMode`
// (masked to 0777) or, without, those of the file it replaces (of a new
// file, 0666 less the umask), and the modification time `aMod` (when above
// 1.0), closes it and renames it over `aTarget`. The bits are set before the
// rename, so the target never has other bits. Throws EOSError; the target is
// then untouched (the descriptor is closed either way).
void CommitLocalFile(UniqueFd& aFd, const std::string& aPath, const std::string& aTarget, TDateTime aMod,
                     std::optional<std::uint32_t> aMode);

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
  // CommitLocalFile (no set-user-ID, set-group-ID or sticky bit is ever
  // applied). On failure the temporary file is removed by the destructor.
  void commit(TDateTime aMod, std::optional<std::uint32_t> aMode = std::nullopt);

 private:
  std::string target_;
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// The partial file of a resumable download of `aTarget`: the hidden file
// delta::PartialFileName(name) in the target's folder, opened (links not
// followed) or created empty (0600). It holds what earlier downloads of the
// same file wrote, so a download can continue from its verified prefix.
// It outlives the object unless it is committed, discarded, or empty (an
// interrupted download leaves what it wrote for the next one).
// Throws EFCreateError naming the file when it cannot be opened.
class LocalPartialFile {
 public:
  explicit LocalPartialFile(const std::string& aTarget);
  ~LocalPartialFile();
  // The partial file's path for `aTarget`.
  static std::string PathFor(const std::string& aTarget);
  LocalPartialFile(const LocalPartialFile&) = delete;
  LocalPartialFile& operator=(const LocalPartialFile&) = delete;

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  // Its size now; throws EOSError.
  std::int64_t size() const;
  // Cuts it to `aSize` bytes; throws EWriteError.
  void truncate(std::int64_t aSize);
  // CommitLocalFile onto the target.
  void commit(TDateTime aMod, std::optional<std::uint32_t> aMode);
  // Removes it (its content failed a check); never throws.
  void discard() noexcept;

 private:
  std::string target_;
  std::string path_;
  UniqueFd fd_;
  bool gone_ = false;  // committed or discarded
};

}  // namespace flk::client
