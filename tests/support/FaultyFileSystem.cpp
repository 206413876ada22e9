/*
 * Wraps a real file system so tests can inject errors. Every wrapped call first asks failure for
 * an error of its kind: a nonzero value is returned as an error code, or thrown for file creation
 * and opening. Streams that open successfully are wrapped so their writes draw on the owner's
 * shared free-space budget and their reads throw while failReads_ is set.
 */
#include "support/FaultyFileSystem.h"

#include <algorithm>
#include <cerrno>

#include "base/Exception.h"

namespace flk::test {

// A real stream whose writes draw on the file system's free space and whose
// reads fail on request.
class FaultyFileSystem::Stream final : public TStream {
 public:
  // The stream holds a reference to its owner, so the FaultyFileSystem must outlive every stream
  // it has opened.
  Stream(std::unique_ptr<TStream> real, FaultyFileSystem& owner) : real_(std::move(real)), owner_(owner) {}

  std::int64_t Read(void* buffer, std::int64_t count) override {
    if (owner_.failReads_) throw EReadError("Stream read error");
    return real_->Read(buffer, count);
  }
  void Write(const void* buffer, std::int64_t count) override {
    std::int64_t free = owner_.freeSpace_;
    // Atomically reserves min(free, count) bytes; a failed exchange reloads free with the current
    // value and retries. For example, with 100 free and a write of 150 the budget drops to 0.
    while (!owner_.freeSpace_.compare_exchange_weak(free, free - std::min(free, count))) {
    }
    const std::int64_t fits = std::min(free, count);
    if (fits > 0) real_->Write(buffer, fits);
    // Continuing the example, 100 bytes reach the real stream before ENOSPC is thrown, as a
    // partial write on a full disk would leave them.
    if (fits < count) throw SystemError<EWriteError>(ENOSPC, "Stream write error.");
  }
  std::int64_t Seek(std::int64_t offset, Origin origin) override { return real_->Seek(offset, origin); }
  std::int64_t Size() override { return real_->Size(); }

 private:
  std::unique_ptr<TStream> real_;
  FaultyFileSystem& owner_;
};

int FaultyFileSystem::Status(const std::string& aPath, bool aFollowLinks, struct stat& aStatus) {
  if (const int error = failure(Call::Status)) return error;
  return real_.Status(aPath, aFollowLinks, aStatus);
}

std::unique_ptr<TStream> FaultyFileSystem::Open(const std::string& aPath, OpenMode aMode) {
  // Open goes through OpenWithStatus with a scratch stat, so both paths share one injection point.
  struct stat status {};
  return OpenWithStatus(aPath, aMode, status);
}

std::unique_ptr<TStream> FaultyFileSystem::OpenWithStatus(const std::string& aPath, OpenMode aMode,
                                                          struct stat& aStatus) {
  if (const int error = failure(Call::Open)) {
    // Opening in any of the three create modes fails as a creation error, and every other mode
    // fails as an open error.
    if (aMode == OpenMode::Create || aMode == OpenMode::CreateNew || aMode == OpenMode::CreateNewPrivate) {
      throw SystemError<EFCreateError>(error, "Cannot create file", aPath);
    }
    throw SystemError<EFOpenError>(error, "Cannot open file", aPath);
  }
  return std::make_unique<Stream>(real_.OpenWithStatus(aPath, aMode, aStatus), *this);
}

void FaultyFileSystem::ReplaceFile(const std::string& aPath, const std::string& aContent,
                                   unsigned aNewFileMode) {
  if (const int error = failure(Call::ReplaceFile)) {
    throw SystemError<EFCreateError>(error, "Cannot create file", aPath);
  }
  real_.ReplaceFile(aPath, aContent, aNewFileMode);
}

int FaultyFileSystem::Rename(const std::string& aFrom, const std::string& aTo) {
  if (const int error = failure(Call::Rename)) return error;
  return real_.Rename(aFrom, aTo);
}

int FaultyFileSystem::Unlink(const std::string& aPath) {
  if (const int error = failure(Call::Unlink)) return error;
  return real_.Unlink(aPath);
}

int FaultyFileSystem::MakeFolder(const std::string& aPath) {
  if (const int error = failure(Call::MakeFolder)) return error;
  return real_.MakeFolder(aPath);
}

int FaultyFileSystem::RemoveFolder(const std::string& aPath) {
  if (const int error = failure(Call::RemoveFolder)) return error;
  return real_.RemoveFolder(aPath);
}

int FaultyFileSystem::SetTimes(const std::string& aPath, const timespec (&aTimes)[2]) {
  if (const int error = failure(Call::SetTimes)) return error;
  return real_.SetTimes(aPath, aTimes);
}

int FaultyFileSystem::SetMode(const std::string& aPath, unsigned aMode) {
  if (const int error = failure(Call::SetMode)) return error;
  return real_.SetMode(aPath, aMode);
}

int FaultyFileSystem::Truncate(const std::string& aPath, std::int64_t aSize) {
  if (const int error = failure(Call::Truncate)) return error;
  return real_.Truncate(aPath, aSize);
}

int FaultyFileSystem::ListFolder(const std::string& aFolder,
                                 const std::function<void(const FolderEntry&)>& aVisit) {
  if (const int error = failure(Call::ListFolder)) return error;
  return real_.ListFolder(aFolder, aVisit);
}

}  // namespace flk::test
