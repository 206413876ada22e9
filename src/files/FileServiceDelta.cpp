// FileService: delta transfers and resumable copies. Signatures of the
// service's files, deltas applied into partial files and their commit over
// the target, and deltas of the service's files against a client's
// signature.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/Text.h"
#include "delta/PartialFileName.h"
#include "delta/RsyncDelta.h"
#include "files/FileService.h"
#include "hashing/HashingAlg.h"

namespace flk {

namespace {

// File content is read, and delta input fed, in blocks of this many bytes,
// so that a stop request is seen between two of them.
constexpr std::int64_t kDeltaBlockSize = 1'048'576;

[[noreturn]] void ThrowStopped() { throw EOperationStopped(std::string(kOperationStoppedText)); }

// The last component of the local path `path` ("" when it ends in "/").
std::string LastComponentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part of `path` ("" for a bare name; the root stays "/").
std::string FolderPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Refuses a name that cannot name a file (one that ends in a separator).
void CheckNamesFile(const TDeltaFile& file) {
  CheckPathText(file.Filename);
  if (LastComponentOf(file.Filename).empty()) throw EOperationRefused("Not a regular file: " + file.Name);
}

// Runs `step`, which acts on the partial file of `file`; a refusal of the
// served folders names `file`, as the client named nothing else.
template <class Step>
auto NamingTheTarget(const TDeltaFile& file, Step&& step) {
  try {
    return step();
  } catch (const EAccessDenied& refusal) {
    if (refusal.message() == kReadOnlyRefusal) throw;
    throw OutsideServedFolders(file.Filename);
  }
}

// The local path of the partial file of `file`.
std::string PartialPathOf(const TDeltaFile& file) { return PartialFilePath(file.Filename); }

// The client-form name of the partial file of `file`: the client name's
// folder part and the partial's name (which needs no escape).
std::string PartialClientNameOf(const TDeltaFile& file) {
  const std::string name = delta::PartialFileName(LastComponentOf(file.Filename));
  const std::size_t separator = file.Name.find_last_of("\\/");
  if (separator == std::string::npos) return name;
  return file.Name.substr(0, separator) + "\\" + name;
}

// Whether the modification time of `status` is the date `mod` (whole
// seconds).
bool SameModification(const struct stat& status, TDateTime mod) {
  const std::optional<std::int64_t> seconds = DateTimeToUnix(mod);
  return seconds && *seconds == static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

// Opens `file` for reading with its status.
std::unique_ptr<TStream> OpenToRead(FileSystem& fileSystem, const TDeltaFile& file, struct stat& status) {
  return OpenRegularToRead(fileSystem, file.Filename, file.Name, status);
}

// The status of `file` (links followed); false when it does not exist in
// an existing folder. Raises "Not a regular file: NAME" and the path
// checks' errors.
bool StatusOfFile(FileSystem& fileSystem, const TDeltaFile& file, struct stat& status) {
  if (fileSystem.Status(file.Filename, true, status) == 0) {
    if (!S_ISREG(status.st_mode)) throw EOperationRefused("Not a regular file: " + file.Name);
    return true;
  }
  const std::string folder = FolderPartOf(file.Filename);
  if (!folder.empty() && LocalDirectoryExists(fileSystem, folder)) return false;
  CheckPath(fileSystem, file.Filename, EPathCheck::File);
  return false;
}

// Lower-case hexadecimal SHA-256 of the first `count` bytes of `stream`,
// read from its start in blocks; stops between blocks once `stop` is
// requested.
std::string Sha256Of(TStream& stream, std::int64_t count, const std::stop_token& stop) {
  stream.SetPosition(0);
  return AsciiLowerCase(HashStream(EDigestAlgorithm::SHA256, stream, count, true, stop));
}

// Bytes reserved from `budget` (none without one) and handed to
// KeepForAnswer once the answer holds them.
class AnswerReservation {
 public:
  AnswerReservation(MemoryBudget* budget, std::int64_t bytes) {
    if (budget != nullptr && bytes > 0) reservation_ = budget->Acquire(static_cast<std::size_t>(bytes));
  }
  void KeepForAnswer() {
    if (reservation_.Size() > 0) flk::KeepForAnswer(std::move(reservation_));
  }

 private:
  MemoryBudget::Reservation reservation_;
};

// The signature of the next `count` bytes of `stream` (fewer when it ends
// early), a window of a file of `fileSize` bytes (the first one, with the
// signature's header, when `first`), read in blocks, with the bytes read
// added to `done`.
TBytes SignStream(TStream& stream, std::int64_t fileSize, std::int64_t count, bool first, std::uint32_t blockLength,
                  std::atomic<std::int64_t>& done, const std::stop_token& stop) {
  delta::SignatureMaker maker(fileSize, blockLength, first);
  TBytes signature;
  const delta::Sink collect = [&](std::span<const std::uint8_t> out) {
    signature.insert(signature.end(), out.begin(), out.end());
  };
  TBytes block(static_cast<std::size_t>(std::min(count, kDeltaBlockSize)));
  std::int64_t at = 0;
  const std::int64_t size = count;
  while (at < size) {
    if (stop.stop_requested()) ThrowStopped();
    const std::int64_t want = std::min(size - at, kDeltaBlockSize);
    const std::int64_t read = stream.Read(block.data(), want);
    maker.add({block.data(), static_cast<std::size_t>(read)}, collect);
    at += read;
    done += read;
    if (read < want) break;
  }
  maker.finish(collect);
  return signature;
}

// A block length as sent, checked for a file of `size` bytes.
std::uint32_t CheckedBlockLength(std::int64_t blockLength, std::int64_t size) {
  if (blockLength < 0 || blockLength > std::int64_t{UINT32_MAX}) {
    throw delta::EDeltaError("Invalid block length " + std::to_string(blockLength) + " for a file of " +
                             std::to_string(size) + " bytes");
  }
  const auto length = static_cast<std::uint32_t>(blockLength);
  delta::CheckBlockLength(length, size);
  return length;
}

// The piece of `signature` from `pos` that one answer holds, into `piece`.
void TakePiece(const TBytes& signature, std::int64_t pos, const TDeltaFile& file, DeltaSignaturePiece& piece) {
  const auto total = static_cast<std::int64_t>(signature.size());
  if (pos < 0 || pos > total) {
    throw EOperationRefused("Position " + std::to_string(pos) + " is beyond the end of the signature of " +
                            file.Name + " (" + std::to_string(total) + " bytes)");
  }
  const std::int64_t count = std::min(total - pos, kMaxSignaturePiece);
  piece.SignatureSize = total;
  piece.Data.assign(signature.begin() + pos, signature.begin() + pos + count);
}

}  // namespace

std::string PartialFilePath(const std::string& targetPath) {
  const std::string folder = FolderPartOf(targetPath);
  const std::string name = delta::PartialFileName(LastComponentOf(targetPath));
  if (folder.empty()) return name;
  return folder == "/" ? folder + name : folder + "/" + name;
}

TSignatureJobs::Made MakeFileSignature(FileSystem& fileSystem, const std::string& filename,
                                       std::uint32_t blockLength, std::atomic<std::int64_t>& done,
                                       std::stop_token stop) {
  struct stat status {};
  const std::unique_ptr<TStream> stream = fileSystem.OpenWithStatus(filename, FileSystem::OpenMode::Read, status);
  TSignatureJobs::Made made;
  made.size = status.st_size;
  made.mod = FileTimeToDateTime(status.st_mtim);
  // The first window reads through the descriptor opened here; another
  // (the second half) through one of its own.
  made.signature = delta::SignWholeFile(made.size, blockLength, [&](std::int64_t offset, std::int64_t count,
                                                                    bool first) {
    if (first) return SignStream(*stream, made.size, count, true, blockLength, done, stop);
    const std::unique_ptr<TStream> rest = fileSystem.Open(filename, FileSystem::OpenMode::Read);
    rest->SetPosition(offset);
    return SignStream(*rest, made.size, count, false, blockLength, done, stop);
  });
  return made;
}

TPartialFiles& FileService::Partials() {
  if (!partials_) throw Exception("Delta transfers are not served");
  return *partials_;
}

// ---------------------------------------------------------------- deltainfo

DeltaFileInfo FileService::DeltaInfo(const TDeltaFile& file, std::int64_t prefix) {
  CheckNamesFile(file);
  Partials();
  const std::stop_token stop = stop_.get_token();
  DeltaFileInfo info;
  struct stat status {};
  info.Exists = StatusOfFile(fileSystem_, file, status);
  if (info.Exists && prefix > 0) {
    // The digest and the state answered come from one descriptor.
    const std::unique_ptr<TStream> stream = OpenToRead(fileSystem_, file, status);
    if (prefix <= status.st_size) info.PrefixHash = Sha256Of(*stream, prefix, stop);
  }
  if (info.Exists) {
    info.Size = status.st_size;
    info.Mod = FileTimeToDateTime(status.st_mtim);
    info.Mode = status.st_mode & 07777;
  }

  info.PartialName = PartialClientNameOf(file);
  const std::string partial = PartialPathOf(file);
  struct stat partialStatus {};
  if (fileSystem_.Status(partial, false, partialStatus) == 0 && S_ISREG(partialStatus.st_mode)) {
    const std::unique_ptr<TStream> stream =
        fileSystem_.OpenWithStatus(partial, FileSystem::OpenMode::Read, partialStatus);
    info.PartialSize = partialStatus.st_size;
    if (partialStatus.st_size > 0) info.PartialHash = Sha256Of(*stream, partialStatus.st_size, stop);
  }
  return info;
}

// ---------------------------------------------------------------- deltasignature

DeltaSignaturePiece FileService::DeltaSignature(const TDeltaFile& file, std::int64_t blockLength, std::int64_t pos,
                                                bool stop) {
  CheckNamesFile(file);
  Partials();
  DeltaSignaturePiece piece;
  if (stop) {
    if (signatures_) signatures_->Drop(file.Filename);
    piece.Progress = DeltaSignaturePiece::State::Stopped;
    return piece;
  }
  struct stat status {};
  if (!StatusOfFile(fileSystem_, file, status)) CheckPath(fileSystem_, file.Filename, EPathCheck::File);
  const std::uint32_t length = CheckedBlockLength(blockLength, status.st_size);
  piece.BlockLength = length;

  if (status.st_size <= kLargestInCallSignatureSize) {
    const std::unique_ptr<TStream> stream = OpenToRead(fileSystem_, file, status);
    std::atomic<std::int64_t> done = 0;
    piece.Size = status.st_size;
    piece.Mod = FileTimeToDateTime(status.st_mtim);
    const TBytes signature =
        SignStream(*stream, status.st_size, status.st_size, true, length, done, stop_.get_token());
    AnswerReservation reservation(memoryBudget_, std::min(static_cast<std::int64_t>(signature.size()) - pos,
                                                          kMaxSignaturePiece));
    TakePiece(signature, pos, file, piece);
    reservation.KeepForAnswer();
    return piece;
  }

  if (!signatures_) throw Exception("Signatures of large files are not made by this service");
  const TSignatureJobs::Poll poll = signatures_->PollJob(file.Filename, length, status.st_size);
  if (!poll.finished) {
    piece.Progress = DeltaSignaturePiece::State::Running;
    piece.Done = poll.done;
    piece.Size = poll.size;
    return piece;
  }
  const TSignatureJobs::Made& made = *poll.result;
  piece.Size = made.size;
  piece.Mod = made.mod;
  AnswerReservation reservation(memoryBudget_,
                                std::min(static_cast<std::int64_t>(made.signature.size()) - pos, kMaxSignaturePiece));
  TakePiece(made.signature, pos, file, piece);
  reservation.KeepForAnswer();
  if (pos + static_cast<std::int64_t>(piece.Data.size()) == piece.SignatureSize) signatures_->Drop(file.Filename);
  return piece;
}

// ---------------------------------------------------------------- deltapatch

std::unique_ptr<TStream> FileService::OpenPartialForPatch(const TDeltaFile& file, const std::string& partial,
                                                          std::int64_t pos) {
  TPartialFiles& partials = Partials();
  if (pos == 0) {
    // Listed before it exists, so that no crash leaves it unlisted.
    partials.Add(partial);
    try {
      if (const int error = fileSystem_.Unlink(partial); error != 0 && error != ENOENT) {
        throw SystemError<EFCreateError>(error, "Cannot create file", partial);
      }
      return fileSystem_.Open(partial, FileSystem::OpenMode::CreateNewPrivate);
    } catch (const EFCreateError&) {
      partials.Remove(partial);
      const std::string folder = FolderPartOf(file.Filename);
      if (!folder.empty() && !LocalDirectoryExists(fileSystem_, folder)) {
        throw EDirectoryNotFoundException("The specified path was not found");
      }
      throw;
    } catch (...) {
      partials.Remove(partial);
      throw;
    }
  }
  struct stat status {};
  if (fileSystem_.Status(partial, false, status) != 0 || !S_ISREG(status.st_mode)) {
    throw EOperationRefused("There is no partial file of " + file.Name);
  }
  std::unique_ptr<TStream> stream = fileSystem_.OpenWithStatus(partial, FileSystem::OpenMode::ReadWrite, status);
  if (status.st_size != pos) {
    throw EOperationRefused("The partial file of " + file.Name + " holds " + std::to_string(status.st_size) +
                            " bytes, not " + std::to_string(pos));
  }
  partials.Add(partial);
  stream->SetPosition(pos);
  return stream;
}

std::string FileService::PatchInto(TStream& partial, const TDeltaFile& file, std::int64_t size,
                                   std::span<const std::uint8_t> delta, const std::optional<TDeltaBasis>& basis,
                                   TPieceDigest* running) {
  const std::stop_token stop = stop_.get_token();
  TPieceDigest digest(EDigestAlgorithm::SHA256);
  if (delta.empty() && size == 0) return AsciiLowerCase(digest.FinalText());

  std::unique_ptr<TStream> basisStream;
  std::int64_t basisSize = 0;
  delta::BasisReader reader;
  if (basis) {
    struct stat status {};
    try {
      basisStream = OpenToRead(fileSystem_, file, status);
    } catch (const EPathCheckError&) {
      throw EOperationRefused(file.Name + " changed since its signature was made");
    }
    if (status.st_size != basis->Size || !SameModification(status, basis->Mod)) {
      throw EOperationRefused(file.Name + " changed since its signature was made");
    }
    basisSize = status.st_size;
    reader = [&basisStream](std::int64_t offset, std::span<std::uint8_t> into) {
      basisStream->SetPosition(offset);
      return static_cast<std::size_t>(basisStream->Read(into.data(), static_cast<std::int64_t>(into.size())));
    };
  }
  const delta::Sink write = [&](std::span<const std::uint8_t> out) {
    if (stop.stop_requested()) ThrowStopped();
    partial.Write(out.data(), static_cast<std::int64_t>(out.size()));
    digest.Add(out);
    if (running != nullptr) running->Add(out);
  };
  delta::Patcher patcher(std::move(reader), basisSize, size);
  for (std::size_t at = 0; at < delta.size(); at += static_cast<std::size_t>(kDeltaBlockSize)) {
    if (stop.stop_requested()) ThrowStopped();
    patcher.add(delta.subspan(at, std::min(delta.size() - at, static_cast<std::size_t>(kDeltaBlockSize))), write);
  }
  patcher.finish(write);
  if (patcher.produced() != size) {
    throw delta::EDeltaError("The delta makes " + std::to_string(patcher.produced()) + " bytes, not " +
                             std::to_string(size));
  }
  return AsciiLowerCase(digest.FinalText());
}

std::string FileService::DeltaPatch(const TDeltaFile& file, std::int64_t pos, std::int64_t size,
                                    std::span<const std::uint8_t> delta, const std::optional<TDeltaBasis>& basis) {
  CheckNamesFile(file);
  CheckWritable();
  Partials();
  if (pos < 0) throw EOperationRefused("Invalid position " + std::to_string(pos));
  if (size < 0 || size > kMaxDeltaWindow) {
    throw EOperationRefused("Invalid window size " + std::to_string(size) + " (0 to " +
                            std::to_string(kMaxDeltaWindow) + " bytes)");
  }
  if (stop_.stop_requested()) ThrowStopped();
  const std::string partial = PartialPathOf(file);
  std::unique_ptr<TStream> stream = NamingTheTarget(file, [&] { return OpenPartialForPatch(file, partial, pos); });
  // The digest of the whole content so far, continued by this window.
  std::optional<TPieceDigest> running;
  if (struct stat status {}; fileSystem_.Status(partial, false, status) == 0) {
    running = partialDigests_.Take(partial, pos, status);
  }
  try {
    std::string hash = PatchInto(*stream, file, size, delta, basis, running ? &*running : nullptr);
    stream.reset();
    if (struct stat status {}; running && fileSystem_.Status(partial, false, status) == 0) {
      partialDigests_.Keep(partial, std::move(*running), status);
    }
    return hash;
  } catch (const EOperationStopped&) {
    // What was written before the stop is cut off; the partial stays for
    // the next copy to resume.
    stream.reset();
    fileSystem_.Truncate(partial, pos);
    throw;
  } catch (...) {
    stream.reset();
    if (const int error = fileSystem_.Unlink(partial); error == 0 || error == ENOENT) partials_->Remove(partial);
    throw;
  }
}

// ---------------------------------------------------------------- deltacommit

void FileService::DeltaCommit(const TDeltaFile& file, std::int64_t size, const std::string& hash,
                              std::optional<TDateTime> mod, std::optional<std::int64_t> mode) {
  CheckNamesFile(file);
  CheckWritable();
  Partials();
  if (mode) CheckPermissionBits(*mode, file.Name);
  if (!mod) throw EOperationRefused("Missing modification date");
  NamingTheTarget(file, [&] { CommitPartial(file, PartialPathOf(file), size, hash, *mod, mode); });
}

void FileService::CommitPartial(const TDeltaFile& file, const std::string& partial, std::int64_t size,
                                const std::string& hash, TDateTime mod, std::optional<std::int64_t> mode) {
  TPartialFiles& partials = Partials();
  struct stat status {};
  if (fileSystem_.Status(partial, false, status) != 0 || !S_ISREG(status.st_mode)) {
    throw EOperationRefused("There is no partial file of " + file.Name);
  }
  const auto discard = [&] {
    if (const int error = fileSystem_.Unlink(partial); error == 0 || error == ENOENT) partials.Remove(partial);
  };
  {
    std::unique_ptr<TStream> stream = fileSystem_.OpenWithStatus(partial, FileSystem::OpenMode::Read, status);
    if (status.st_size != size) {
      stream.reset();
      discard();
      throw EOperationRefused("The partial file of " + file.Name + " holds " + std::to_string(status.st_size) +
                              " bytes, not " + std::to_string(size));
    }
    // A partial written window by window has its digest already.
    std::optional<TPieceDigest> running = partialDigests_.Take(partial, size, status);
    if (!hash.empty() &&
        !SameTextAscii(running ? AsciiLowerCase(running->FinalText()) : Sha256Of(*stream, size, stop_.get_token()),
                       hash)) {
      stream.reset();
      discard();
      throw EOperationRefused("The data of " + file.Name + " does not match its digest");
    }
  }

  const std::optional<std::int64_t> seconds = DateTimeToUnix(mod);
  timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  int error = EINVAL;
  if (seconds) {
    times[1].tv_sec = static_cast<time_t>(*seconds);
    error = fileSystem_.SetTimes(partial, times);
  }
  if (error != 0) throw SystemError<EOSError>(error, "Cannot set the modification date of", file.Filename);

  unsigned bits = 0;
  struct stat target {};
  if (mode) {
    bits = static_cast<unsigned>(*mode);
  } else if (fileSystem_.Status(file.Filename, true, target) == 0 && S_ISREG(target.st_mode)) {
    bits = target.st_mode & 0777;
  } else {
    bits = fileSystem_.NewFileMode().value_or(0644);
  }
  if ((status.st_mode & 07777) != bits) {
    if (const int failed = fileSystem_.SetMode(partial, bits); failed != 0) {
      throw SystemError<EOSError>(failed, "Cannot set the mode of", file.Filename);
    }
  }
  if (const int failed = fileSystem_.Rename(partial, file.Filename); failed != 0) {
    throw SystemError<EFCreateError>(failed, "Cannot create file", file.Filename);
  }
  partials.Remove(partial);
}

// ---------------------------------------------------------------- deltamake

DeltaWindow FileService::DeltaMake(const TDeltaFile& file, std::span<const std::uint8_t> signature, std::int64_t pos,
                                   std::int64_t maxBytes, std::int64_t length) {
  CheckNamesFile(file);
  Partials();
  if (pos < 0) throw EOperationRefused("Invalid position " + std::to_string(pos));
  const std::int64_t limit = maxBytes <= 0 || maxBytes > kMaxDeltaAnswerBytes ? kMaxDeltaAnswerBytes : maxBytes;
  std::shared_ptr<const delta::Signature> sums =
      signature.empty() ? delta::Signature::Empty() : delta::Signature::Parse(signature);
  struct stat status {};
  const std::unique_ptr<TStream> stream = OpenToRead(fileSystem_, file, status);
  const std::int64_t size = status.st_size;
  if (pos > size) {
    throw EOperationRefused("Position " + std::to_string(pos) + " is beyond the end of " + file.Name + " (" +
                            std::to_string(size) + " bytes)");
  }
  // The delta holds at most what is read (literal bytes) and the output of
  // the block that passes the limit; its commands cost a little more.
  const std::int64_t readLimit = length <= 0 || length > kMaxDeltaMakeRead ? kMaxDeltaMakeRead : length;
  const std::int64_t toRead = std::min(size - pos, readLimit);
  AnswerReservation reservation(memoryBudget_, std::min(toRead, limit) + 2 * kDeltaBlockSize);

  DeltaWindow window;
  window.Size = size;
  window.Mod = FileTimeToDateTime(status.st_mtim);
  window.Mode = status.st_mode & 07777;
  const delta::Sink collect = [&](std::span<const std::uint8_t> out) {
    window.Delta.insert(window.Delta.end(), out.begin(), out.end());
  };
  delta::DeltaMaker maker(std::move(sums));
  TPieceDigest digest(EDigestAlgorithm::SHA256);
  const std::stop_token stop = stop_.get_token();
  TBytes block(static_cast<std::size_t>(std::min(toRead, kDeltaBlockSize)));
  stream->SetPosition(pos);
  std::int64_t read = 0;
  while (read < toRead && static_cast<std::int64_t>(window.Delta.size()) < limit) {
    if (stop.stop_requested()) ThrowStopped();
    const std::int64_t want = std::min(toRead - read, kDeltaBlockSize);
    const std::int64_t got = stream->Read(block.data(), want);
    const std::span<const std::uint8_t> piece(block.data(), static_cast<std::size_t>(got));
    digest.Add(piece);
    maker.add(piece, collect);
    read += got;
    if (got < want) break;
  }
  maker.finish(collect);
  window.End = pos + read;
  window.Hash = AsciiLowerCase(digest.FinalText());
  reservation.KeepForAnswer();
  return window;
}

}  // namespace flk
