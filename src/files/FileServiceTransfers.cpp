// FileService: chunked download and upload, whole-file transfers, digests
// and the ransomware marker.

#include <algorithm>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/FileIO.h"
#include "base/Text.h"
#include "files/FileService.h"
#include "hashing/HashingAlg.h"
#include "rpc/TransferLimits.h"

namespace flk {

namespace {

// Part reads go to the disk in blocks of this many bytes, so that a stop
// request is seen between two of them and each block is digested while it
// is still in the processor's cache.
constexpr std::int64_t kPartReadBlockSize = 256 * 1024;

// The first byte and the byte count of one download part.
struct PartRange {
  // Byte offset of the part in the file: (partNum - 1) * partSize, so part 3 of size 1000 starts
  // at 2000.
  std::int64_t start = 0;
  // Bytes to read; stays 0 when the part starts at or past the end of the file.
  std::int64_t count = 0;
};

// Runs before the file is opened, so a malformed request never touches the disk. A part size of 0
// passes here; RangeOfPart decides what it means.
void CheckPartRequest(std::int64_t partNum, std::int64_t partSize) {
  if (partNum < 1) {
    throw ETransferPartError("Invalid part number " + std::to_string(partNum) +
                             ": parts are numbered from 1");
  }
  if (partSize < 0) {
    throw ETransferPartError("Invalid part size " + std::to_string(partSize) +
                             ": a part size cannot be negative");
  }
  if (partSize > kMaxTransferPartSize) throw ETransferPartError("Part size too large");
}

// The range of part `partNum` of a file of `fileSize` bytes (see
// FileService::Download).
PartRange RangeOfPart(std::int64_t partNum, std::int64_t partSize, std::int64_t fileSize,
                      bool arrayOutput) {
  PartRange range;
  // The multiplication is checked, so a huge part number is refused instead of wrapping to a small
  // or negative offset.
  if (__builtin_mul_overflow(partNum - 1, partSize, &range.start)) {
    throw ETransferPartError("Invalid part number " + std::to_string(partNum) +
                             ": the part starts beyond any file");
  }
  const std::int64_t available = fileSize - range.start;
  // A part past the end is not an error: it comes back empty. For a 2500-byte file, part 4 of size
  // 1000 starts at 3000 and has count 0.
  if (available < 1) return range;
  // A part size of 0 without array output asks for the whole file in one part. With array output
  // it gives min(0, available), an empty part.
  if (partSize == 0 && !arrayOutput) {
    range.count = fileSize;  // range.start is 0 here
  } else {
    // For a 2500-byte file, part 3 of size 1000 has available 500, so its count is 500.
    range.count = std::min(partSize, available);
  }
  // Mostly matters for the whole-file case: a file larger than kMaxTransferPartSize cannot be sent
  // as one part.
  if (range.count > kMaxTransferPartSize) throw ETransferPartError("Part size too large");
  return range;
}

// Reads exactly range.count bytes at range.start into `data` (empty), in
// blocks of kPartReadBlockSize, each added to `digest` while it is still in
// the cache. A file that became shorter since its size was taken gives
// EReadError instead of a short or zero-filled part; a stop request ends
// the read between two blocks.
void ReadPart(TStream& file, const PartRange& range, TBytes& data, TPieceDigest& digest,
              const std::stop_token& stop) {
  // An empty part leaves `data` empty and adds nothing to the digest.
  if (range.count == 0) return;
  ReserveForFill(data, static_cast<std::size_t>(range.count));
  file.SetPosition(range.start);
  // A 600 KiB part is read as blocks of 256, 256 and 88 KiB.
  while (static_cast<std::int64_t>(data.size()) < range.count) {
    if (stop.stop_requested()) throw EOperationStopped(std::string(kOperationStoppedText));
    const std::size_t done = data.size();
    const auto block = static_cast<std::size_t>(std::min(range.count - static_cast<std::int64_t>(done),
                                                         kPartReadBlockSize));
    data.resize(done + block);
    // Any short read throws, so the caller never sees a partly filled buffer.
    if (file.Read(data.data() + done, static_cast<std::int64_t>(block)) != static_cast<std::int64_t>(block)) {
      throw EReadError("Stream read error");
    }
    // Only the block just read is digested: subspan(done) skips the bytes added earlier.
    digest.Add(std::span<const std::uint8_t>(data).subspan(done));
  }
}

// Writes `data` at `pos` (negative: at the end), then compares the digest
// of the written range, read back, with `hash`. True when it matches, when
// `hash` is empty and when `hashMethod` names no digest.
bool WritePartVerified(TStream& file, const TBytes& data, std::int64_t pos,
                       const std::string& hash, EHashMethod hashMethod,
                       const std::stop_token& stop) {
  const auto length = static_cast<std::int64_t>(data.size());
  // The part's start is taken from what Seek returns, so a negative `pos` appends and the
  // read-back still starts at the first byte written.
  const std::int64_t partStart = pos >= 0 ? file.Seek(pos, TStream::Origin::Beginning)
                                           : file.Seek(0, TStream::Origin::End);
  file.Write(data.data(), length);
  // With no expected hash there is nothing to compare, and the read-back is skipped.
  if (hash.empty()) return true;
  // The stream is rewound to the part's start, so exactly `length` bytes are digested.
  file.SetPosition(partStart);
  const std::string computed = HashStreamWith(hashMethod, file, length, true, stop);
  // An empty computed digest counts as a match. Otherwise the texts are compared with
  // SameTextAscii.
  return computed.empty() || SameTextAscii(computed, hash);
}

}  // namespace

std::string HashWholeFile(FileSystem& fileSystem, const std::string& filename,
                          EHashMethod hashMethod, std::stop_token stop) {
  // The stream is released when the function returns, whether hashing finishes, throws or is
  // stopped.
  const std::unique_ptr<TStream> file = fileSystem.Open(filename, FileSystem::OpenMode::Read);
  return HashStreamWith(hashMethod, *file, -1, true, std::move(stop));
}

// ---------------------------------------------------------------- download

DownloadPart FileService::Download(const std::string& filename, std::int64_t partNum,
                                   std::int64_t partSize, EHashMethod hashMethod,
                                   EShadowCopyMode shadowCopyMode, bool arrayOutput) {
  // Validation comes before DownloadPart is built and before the file is opened.
  CheckPartRequest(partNum, partSize);
  DownloadPart part;
  TFLKDDownloadRec& record = part.Record;
  record.ShadowMode = shadowCopyMode;
  {
    const std::unique_ptr<TStream> file = fileSystem_.Open(filename, FileSystem::OpenMode::Read);
    // The size is read once. If the file shrinks while the part is read, ReadPart throws instead
    // of returning a short part.
    record.FileSize = file->Size();
    const PartRange range = RangeOfPart(partNum, partSize, record.FileSize, arrayOutput);
    MemoryBudget::Reservation reservation;
    // Memory is reserved only when a budget is set and there is something to read.
    if (memoryBudget_ != nullptr && range.count > 0) {
      reservation = memoryBudget_->Acquire(static_cast<std::size_t>(range.count));
    }
    TPieceDigest digest = TPieceDigest::ForMethod(hashMethod);
    ReadPart(*file, range, part.Data, digest, stop_.get_token());
    // A nonzero reservation goes to KeepForAnswer instead of being released when the scope ends.
    if (reservation.Size() > 0) KeepForAnswer(std::move(reservation));
    record.PartSize = static_cast<std::int64_t>(part.Data.size());
    // Example: file 2500, start 2000, part 500 gives 0. A part past the end (start 3000, part 0)
    // gives -500; both count as the last part.
    record.Remaining = (record.FileSize - range.start) - record.PartSize;
    record.Hash = digest.FinalText();
  }
  // Attributes and dates are added only to the final part.
  if (record.Remaining <= 0) ReadAttrsAndDates(filename, record);
  return part;
}

// Needs no open stream: it reads only the entry's status.
TFLKDDownloadRec FileService::DownloadStart(const std::string& filename) {
  TFLKDDownloadRec record;
  record.FileName = filename;
  ReadAttrsAndDates(filename, record);
  return record;
}

void FileService::ReadAttrsAndDates(const std::string& filename, TFLKDDownloadRec& record) {
  // One check serves the mode and the dates.
  const struct stat status = CheckPathStatus(fileSystem_, filename, EPathCheck::File);
  record.FileAttrs = ModeToClientAttr(status.st_mode);
  const FileDates dates = DatesOf(status);
  record.ModDateTime = dates.Mod;
  record.CreateDateTime = dates.Create;
  record.AccessDateTime = dates.Access;
}

std::unique_ptr<TStream> FileService::OpenForSending(const std::string& filename) {
  return fileSystem_.Open(filename, FileSystem::OpenMode::Read);
}

// ---------------------------------------------------------------- upload

void FileService::UploadStart(const std::string& filename, bool safeCopy) {
  CheckWritable();
  // The file is registered as a safe file before it is created.
  if (safeCopy) safeFiles_->AddSafeFile(filename);
  // Create truncates an existing file. The returned stream is dropped at once, leaving an empty
  // file for UploadPart to open.
  fileSystem_.Open(filename, FileSystem::OpenMode::Create);
}

std::unique_ptr<TStream> FileService::CreateForReceiving(const std::string& filename) {
  CheckWritable();
  return fileSystem_.Open(filename, FileSystem::OpenMode::Create);
}

void FileService::UploadPart(const std::string& filename, const TBytes& data, std::int64_t pos,
                             const std::string& hash, EHashMethod hashMethod) {
  CheckWritable();
  std::unique_ptr<TStream> file;
  try {
    // ReadWrite needs an existing file, so a part sent before UploadStart fails here.
    file = fileSystem_.Open(filename, FileSystem::OpenMode::ReadWrite);
  } catch (const EAccessDenied&) {
    throw;
  } catch (const EFOpenError& e) {
    throw EOperationRefused(
        std::string("The file cannot be uploaded because the upload was not started correctly: ") +
        e.what());
  } catch (const std::exception& e) {
    throw EOperationRefused(std::string("The file cannot be opened: ") + e.what());
  }
  // An empty part writes nothing and skips verification.
  if (!data.empty() && !WritePartVerified(*file, data, pos, hash, hashMethod, stop_.get_token())) {
    // The bytes that failed verification stay in the file; only the error is reported.
    throw EOperationRefused("Written data is corrupt, pos=" + std::to_string(pos) +
                            ", length=" + std::to_string(data.size()) +
                            ", hashMethod=" + std::to_string(static_cast<int>(hashMethod)));
  }
}

TIOResultDetails FileService::UploadFinish(const std::string& safeFilename,
                                           const std::string& filename, TDateTime modDateTime,
                                           TDateTime createDateTime, TDateTime accessDateTime) {
  if (readOnly_) {
    // In read-only mode, a call with either name empty gets RefusedDates. A call asking for a
    // rename gets a rename error instead.
    if (safeFilename.empty() || filename.empty()) {
      return RefusedDates(modDateTime, createDateTime, accessDateTime);
    }
    TIOResultDetails details;
    details.AddError(TIOResultDetails::kRename, std::string(kReadOnlyRefusal));
    return details;
  }
  TIOResultDetails details;
  std::string workingName = safeFilename.empty() ? filename : safeFilename;
  // A rename happens only when both names are given. With only one, that file just gets its dates
  // set.
  if (!safeFilename.empty() && !filename.empty()) {
    try {
      // A missing safe file is reported in the details, not thrown.
      if (!LocalFileExists(fileSystem_, safeFilename)) {
        details.AddError(TIOResultDetails::kRename,
                         "File does not exist to be renamed: " + safeFilename);
        return details;
      }
      RenameLocalFile(fileSystem_, safeFilename, filename);
    } catch (const EFileOperationError& e) {
      details.AddError(TIOResultDetails::kRename, e.what());
      return details;
    } catch (const EAccessDenied& e) {
      details.AddError(TIOResultDetails::kRename, e.what());
      return details;
    }
    workingName = filename;
    // The safe-file registration is dropped only after the rename succeeds; a failed rename leaves
    // it in place.
    safeFiles_->RemoveSafeFile(safeFilename);
  }
  // Date failures are collected in `details`, together with any earlier entries.
  SetLocalDates(fileSystem_, workingName, EPathCheck::File, modDateTime, createDateTime,
                accessDateTime, details);
  return details;
}

// ---------------------------------------------------------------- digests

std::string FileService::Hash(const std::string& filename, EHashMethod hashMethod) {
  // The service's stop token lets a stop request end a long digest.
  return HashWholeFile(fileSystem_, filename, hashMethod, stop_.get_token());
}

TAsyncHasher::TPollResult FileService::HashAsync(const std::string& filename,
                                                 EHashMethod hashMethod, std::int64_t filesize) {
  TAsyncHasher::TPollResult poll;
  // An unknown size (-1) or one above kLargestInCallHashSize goes to the background hasher. The
  // result may then be a state other than a value.
  if (filesize == -1 || filesize > kLargestInCallHashSize) {
    if (!hasher_) throw Exception("The background hasher is not running");
    poll = hasher_->HashFileName(filename, hashMethod);
  } else {
    try {
      // Exceptions become an EHS_Error result, so errors from both paths reach the same throw
      // below.
      poll = {EHS_HasValue, Hash(filename, hashMethod)};
    } catch (const std::exception& e) {
      poll = {EHS_Error, e.what()};
    }
  }
  // An error from either path is turned into an EOperationRefused carrying its message.
  if (poll.State == EHS_Error) throw EOperationRefused("Hash Exception: " + poll.Value);
  return poll;
}

// ---------------------------------------------------------------- ransomware marker

TRansomDetectionRec FileService::RequestRansomDetectState() { return ransomMarker_.Check(); }

void FileService::InitRansomDetection(const std::string& filename, const std::string& md5Hash,
                                      const TBytes& data) {
  // A read-only service refuses before the marker is touched.
  CheckWritable();
  ransomMarker_.Init(filename, md5Hash, data);
}

}  // namespace flk
