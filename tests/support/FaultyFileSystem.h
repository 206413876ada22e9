#pragma once
// FaultyFileSystem: the real file system with failures injected where a test
// asks for them: a call that fails with a given errno, a disk that fills up
// after so many bytes (the write that crosses the limit writes what fits,
// then fails with ENOSPC), reads that fail with EIO. Everything not asked
// for reaches the real file system.
//
// Thread safety: the injected failures may be changed while calls run.

#include <atomic>
#include <cstdint>
#include <limits>

#include "files/PosixFileSystem.h"

namespace flk::test {

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Call { Status, Open, ReplaceFile, Rename, Unlink, MakeFolder, RemoveFolder, SetTimes, SetMode, Truncate, ListFolder, kCount };

  // Makes every later `call` fail with `error` (0: succeed again). A failed
  // Open or ReplaceFile raises what the real one raises for that errno.
  void failCall(Call call, int error) { failures_[static_cast<int>(call)] = error; }
  // From now on, lets all streams together write `bytes` more before the
  // disk is full (bytes written over existing ones count too).
  void setFreeSpace(std::int64_t bytes) { freeSpace_ = bytes; }
  // Makes reads of streams fail with EIO (false: read again).
  void failReads(bool fail) { failReads_ = fail; }

  int Status(const std::string& aPath, bool aFollowLinks, struct stat& aStatus) override;
  std::unique_ptr<TStream> Open(const std::string& aPath, OpenMode aMode) override;
  // Fails where Open fails (Call::Open).
  std::unique_ptr<TStream> OpenWithStatus(const std::string& aPath, OpenMode aMode,
                                          struct stat& aStatus) override;
  void ReplaceFile(const std::string& aPath, const std::string& aContent,
                   unsigned aNewFileMode) override;
  int Rename(const std::string& aFrom, const std::string& aTo) override;
  int Unlink(const std::string& aPath) override;
  int MakeFolder(const std::string& aPath) override;
  int RemoveFolder(const std::string& aPath) override;
  int SetTimes(const std::string& aPath, const timespec (&aTimes)[2]) override;
  int SetMode(const std::string& aPath, unsigned aMode) override;
  int Truncate(const std::string& aPath, std::int64_t aSize) override;
  std::optional<unsigned> NewFileMode() const override { return real_.NewFileMode(); }
  int ListFolder(const std::string& aFolder,
                 const std::function<void(const FolderEntry&)>& aVisit) override;

 private:
  class Stream;
  int failure(Call call) const { return failures_[static_cast<int>(call)]; }

  PosixFileSystem real_;
  std::atomic<int> failures_[static_cast<int>(Call::kCount)] = {};
  std::atomic<std::int64_t> freeSpace_{std::numeric_limits<std::int64_t>::max()};
  std::atomic<bool> failReads_{false};
};

}  // namespace flk::test
