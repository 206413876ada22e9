#pragma once
// Seekable byte streams: a file on disk or bytes in memory. Reads and writes
// move the position; Read returns fewer bytes than asked only at the end of
// the data. Errors are thrown as the stream error classes of Exception.h.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"

namespace flk {

using TBytes = std::vector<std::uint8_t>;

class TStream {
 public:
  enum class Origin { Beginning, Current, End };

  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to `count` bytes into `buffer`; returns the number read, which
  // is below `count` only when the data ended. Throws EReadError on failure.
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes all `count` bytes or throws EWriteError.
  virtual void Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position and returns the new position from the beginning.
  virtual std::int64_t Seek(std::int64_t offset, Origin origin) = 0;
  virtual std::int64_t Size() = 0;

  std::int64_t Position() { return Seek(0, Origin::Current); }
  void SetPosition(std::int64_t position) { Seek(position, Origin::Beginning); }
};

// A file opened for the lifetime of the object (the descriptor is closed by
// the destructor).
class TFileStream final : public TStream {
 public:
  enum class Mode {
    OpenRead,       // existing file, read only
    OpenReadWrite,  // existing file, read and write
    Create,         // create or truncate, read and write
  };

  // Throws EFOpenError "Cannot open file "<path>". <reason>" (OpenRead,
  // OpenReadWrite) or EFCreateError "Cannot create file "<path>". <reason>"
  // (Create). Folders are refused with the reason of EISDIR.
  TFileStream(const std::string& path, Mode mode, int createPermissions = 0666);
  // Takes over a descriptor that is already open on `path` (the name its
  // errors quote).
  TFileStream(UniqueFd descriptor, std::string path) noexcept
      : path_(std::move(path)), fd_(descriptor.release()) {}
  ~TFileStream() override;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  void Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, Origin origin) override;
  std::int64_t Size() override;

  const std::string& FileName() const noexcept { return path_; }
  int Handle() const noexcept { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Bytes in memory; writing past the end grows the data.
class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(TBytes bytes) : bytes_(std::move(bytes)) {}

  std::int64_t Read(void* buffer, std::int64_t count) override;
  void Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, Origin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(bytes_.size()); }

  const TBytes& Bytes() const noexcept { return bytes_; }
  TBytes TakeBytes() noexcept { position_ = 0; return std::move(bytes_); }

 private:
  TBytes bytes_;
  std::int64_t position_ = 0;
};

}  // namespace flk
