// Chunked download and upload, whole-file digests and the ransomware marker
// of TAppSrvFunctions.

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/Stream.h"
#include "base/Text.h"
#include "files/FilesFMX.h"
#include "files/FuncInterface.h"
#include "files/SafeFilesList.h"
#include "files/TransferLimits.h"
#include "hashing/HashThread.h"
#include "hashing/HashingAlg.h"
#include "ransom/RansomDetection.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

// The first byte and the byte count of one download part.
struct TPartRange {
  std::int64_t Start = 0;
  std::int64_t Count = 0;
};

// Refuses part numbers below 1, negative part sizes and part sizes above the
// transfer limit, before the file is opened.
void CheckPartRequest(std::int64_t aPartNum, std::int64_t aPartSize) {
  if (aPartNum < 1) {
    throw ETransferPartError("Invalid part number " + std::to_string(aPartNum) +
                             ": parts are numbered from 1");
  }
  if (aPartSize < 0) {
    throw ETransferPartError("Invalid part size " + std::to_string(aPartSize) +
                             ": a part size cannot be negative");
  }
  if (aPartSize > kMaxTransferPartSize) throw ETransferPartError("Part size too large");
}

// The range of part `aPartNum` of a file of `aFileSize` bytes. A part that
// starts at or after the end is empty. A part size of 0 holds no bytes with
// array output and the whole file with stream output. Throws
// ETransferPartError when the part would hold more than the transfer limit
// or its start lies beyond any possible file.
TPartRange PartRange(std::int64_t aPartNum, std::int64_t aPartSize, std::int64_t aFileSize,
                     bool aUseArrayAsOutput) {
  TPartRange range;
  if (__builtin_mul_overflow(aPartNum - 1, aPartSize, &range.Start)) {
    throw ETransferPartError("Invalid part number " + std::to_string(aPartNum) +
                             ": the part starts beyond any file");
  }
  const std::int64_t available = aFileSize - range.Start;
  if (available < 1) return range;
  if (aPartSize == 0 && !aUseArrayAsOutput) {
    range.Count = aFileSize;  // range.Start is 0 here
  } else {
    range.Count = std::min(aPartSize, available);
  }
  if (range.Count > kMaxTransferPartSize) throw ETransferPartError("Part size too large");
  return range;
}

// Reads exactly aRange.Count bytes at aRange.Start. A file that became
// shorter since its size was taken gives EReadError instead of a short or
// zero-filled part.
TBytes ReadPart(TFileStream& aFile, const TPartRange& aRange) {
  TBytes data(static_cast<std::size_t>(aRange.Count));
  if (aRange.Count == 0) return data;
  aFile.SetPosition(aRange.Start);
  if (aFile.Read(data.data(), aRange.Count) != aRange.Count) {
    throw EReadError("Stream read error");
  }
  return data;
}

// Appends "attrs" (the mode value of GetAttrs), "mod", "create" and
// "access", each read after its own file check.
void AddAttrsAndDates(const std::string& aFilename, RpcRecord& aRecord) {
  const struct stat status = CheckPathStatus(aFilename, EPathCheck::File);
  aRecord.setLargeInt("attrs", ModeToClientAttr(status.st_mode));
  AddLocalDates(aFilename, EPathCheck::File, aRecord);
}

void CreateUploadFile(const std::string& aFilename, bool aSafeCopy) {
  if (aSafeCopy) AddSafeFile(aFilename);
  TFileStream created(aFilename, TFileStream::Mode::Create);
}

// Writes `aData` at `aPos` (a negative position: at the end of the file),
// reads the written range back and compares its digest with `aHash`,
// ignoring ASCII letter case. True when it matches, when `aHash` is empty and
// when `aHashMethod` names no digest. Write and read errors propagate; the
// written bytes stay in the file either way.
bool WritePartVerified(TFileStream& aFile, const TBytes& aData, std::int64_t aPos,
                       const std::string& aHash, EHashMethod aHashMethod) {
  const auto length = static_cast<std::int64_t>(aData.size());
  const std::int64_t partStart = aPos >= 0 ? aFile.Seek(aPos, TStream::Origin::Beginning)
                                           : aFile.Seek(0, TStream::Origin::End);
  aFile.Write(aData.data(), length);
  if (aHash.empty()) return true;
  aFile.SetPosition(partStart);
  const std::string computed = HashStreamWith(aHashMethod, aFile, length, true);
  return computed.empty() || SameTextAscii(computed, aHash);
}

}  // namespace

// ---------------------------------------------------------------- download

// One part per call; the file is opened and closed within it. Raises
// ETransferPartError for a part number below 1, a negative part size, a part
// size above kMaxTransferPartSize or a part that would hold more than that;
// EFOpenError when the file cannot be opened; EReadError when the file holds
// fewer bytes than its size promised; the file check's error when the file
// vanished before the last part's attributes and dates were read.
void TAppSrvFunctions::Download(const std::string& aFilename, std::int64_t aPartNum,
                                std::int64_t aPartSize, EHashMethod aHashMethod,
                                EShadowCopyMode aShadowCopyMode,
                                const std::string& /*aSessionUser*/, std::int32_t /*aNTFSSecType*/,
                                bool aUseArrayAsOutput, RpcValue& aResult) {
  const std::string fileName = aFilename;  // aFilename may live inside aResult
  RpcRecord& record = aResult.newRecord();
  record.setInteger("shadowcopymode", aShadowCopyMode);
  CheckPartRequest(aPartNum, aPartSize);

  TFileStream file(fileName, TFileStream::Mode::OpenRead);
  const std::int64_t fileSize = file.Size();
  const TPartRange range = PartRange(aPartNum, aPartSize, fileSize, aUseArrayAsOutput);
  TBytes data = ReadPart(file, range);

  const std::string digest = HashBytesWith(aHashMethod, data);
  const auto partSize = static_cast<std::int64_t>(data.size());
  const std::int64_t remaining = (fileSize - range.Start) - partSize;
  if (aUseArrayAsOutput) {
    record.setByteArray("data", std::move(data));
  } else {
    record.setByteStream("data", std::move(data));
  }
  record.setLargeInt("filesize", fileSize);
  record.setLargeInt("partsize", partSize);
  record.setLargeInt("remaining", remaining);
  if (remaining <= 0) AddAttrsAndDates(fileName, record);
  record.setString("hash", digest);
}

void TAppSrvFunctions::DownloadStart(const std::string& aFilename,
                                     EShadowCopyMode /*aShadowCopyMode*/,
                                     const std::string& /*aSessionUser*/,
                                     std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  const std::string fileName = aFilename;
  RpcRecord& record = aResult.newRecord();
  record.setWideString("filename", fileName);
  AddAttrsAndDates(fileName, record);
}

// Delta transfers are not offered here; the result stays as the caller
// created it.
void TAppSrvFunctions::DownloadDeltaFinish(const std::string& /*aFilename*/,
                                           RpcValue& /*aResult*/) {}

// ---------------------------------------------------------------- upload

// Delta uploads and shadow copies are not offered here; their arguments are
// accepted and ignored.
void TAppSrvFunctions::UploadStart(const std::string& aFilename, bool aSafeCopy,
                                   EDeltaMethod /*aDeltaMethod*/,
                                   const std::string& /*aModifiedHashValue*/,
                                   const std::string& /*aSessionUser*/,
                                   EShadowCopyMode /*aShadowCopyMode*/,
                                   std::int64_t /*aMaxPatchFileSize*/, RpcValue& aResult) {
  CreateUploadFile(aFilename, aSafeCopy);
  aResult.setNull();
}

void TAppSrvFunctions::UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy,
                                            EDeltaMethod /*aDeltaMethod*/,
                                            const std::string& /*aModifiedHashValue*/,
                                            const std::string& /*aSessionUser*/,
                                            EShadowCopyMode /*aShadowCopyMode*/,
                                            std::int64_t /*aMaxPatchFileSize*/,
                                            RpcValue& aResult) {
  CreateUploadFile(aFilename, aSafeCopy);
  aResult.newRecord().setBoolean("multipart", true);
}

// Opening failures become the error value of the result; a digest mismatch
// is an error value too and leaves the written bytes in place. Write and
// read errors (a full disk: EWriteError) are raised; bytes written before
// the failure stay.
void TAppSrvFunctions::UploadPart(const std::string& aFilename, const TBytes& aData,
                                  std::int64_t aPos, const std::string& aHash,
                                  EHashMethod aHashMethod, RpcValue& aResult) {
  std::optional<TFileStream> file;
  try {
    file.emplace(aFilename, TFileStream::Mode::OpenReadWrite);
  } catch (const EFOpenError& e) {
    aResult.setException(
        std::string("The file cannot be uploaded because the upload was not started correctly: ") +
        e.what());
    return;
  } catch (const std::exception& e) {
    aResult.setException(std::string("The file cannot be opened: ") + e.what());
    return;
  }
  if (!aData.empty() && !WritePartVerified(*file, aData, aPos, aHash, aHashMethod)) {
    aResult.setException("Written data is corrupt, pos=" + std::to_string(aPos) +
                         ", length=" + std::to_string(aData.size()) +
                         ", hashMethod=" + std::to_string(static_cast<int>(aHashMethod)));
    return;
  }
  aResult.setNull();
}

// Attributes and security descriptors are not written on this platform, so
// those steps change nothing and add no error.
void TAppSrvFunctions::UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                                    const std::string& /*aNTFSSecurity*/, std::int64_t /*aAttrs*/,
                                    TDateTime aModDateTime, TDateTime aCreateDateTime,
                                    TDateTime aAccessDateTime, std::int32_t /*aNTFSSecType*/,
                                    RpcValue& aResult) {
  TIOResultDetails details;
  details.Init();
  // Writes the details into the result, also when a step raised.
  const auto finish = [&] { details.MoveToRtcRecord(aResult.newRecord()); };
  try {
    std::string workingName = aSafeFilename.empty() ? aFilename : aSafeFilename;
    bool renameFailed = false;
    if (!aSafeFilename.empty() && !aFilename.empty()) {
      if (!LocalFileExists(aSafeFilename)) {
        details.AddError(TIOResultDetails::kRename,
                         "File does not exist to be renamed: " + aSafeFilename);
        renameFailed = true;
      } else if (const std::string error = RenameLocalFile(aSafeFilename, aFilename);
                 !error.empty()) {
        details.AddError(TIOResultDetails::kRename, error);
        renameFailed = true;
      } else {
        workingName = aFilename;
        RemoveSafeFile(aSafeFilename);
      }
    }
    if (!renameFailed) {
      SetLocalDates(workingName, EPathCheck::File, aModDateTime, aCreateDateTime,
                    aAccessDateTime, details);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TAppSrvFunctions::UploadAbort(const std::string& aFilename, RpcValue& aResult) {
  Delete(aFilename, aResult);
}

// ---------------------------------------------------------------- digests

void TAppSrvFunctions::Hash(const std::string& aFilename, EHashMethod aHashMethod,
                            RpcValue& aResult) {
  aResult.setString(HashWholeFile(aFilename, aHashMethod));
}

// Raises Exception "The background hasher is not running" when a file goes
// to the background hasher and none is installed (ProcessHasher).
void TAppSrvFunctions::HashAsync(const std::string& aFilename, EHashMethod aHashMethod,
                                 std::int64_t aFilesize, RpcValue& aResult) {
  TAsyncHasher::TPollResult poll;
  if (aFilesize == -1 || aFilesize > kLargestInCallHashSize) {
    const std::shared_ptr<TAsyncHasher> hasher = ProcessHasher();
    if (!hasher) throw Exception("The background hasher is not running");
    poll = hasher->HashFileName(aFilename, aHashMethod);
  } else {
    try {
      poll = {EHS_HasValue, HashWholeFile(aFilename, aHashMethod)};
    } catch (const std::exception& e) {
      poll = {EHS_Error, e.what()};
    }
  }
  if (poll.State == EHS_Error) {
    aResult.setException("Hash Exception: " + poll.Value);
    return;
  }
  RpcRecord& record = aResult.newRecord();
  record.setInteger("state", poll.State);
  record.setString("hashvalue", std::move(poll.Value));
}

// ---------------------------------------------------------------- ransomware marker

void TAppSrvFunctions::RequestRansomDetectState(RpcValue& aResult) {
  CheckRansomMarker().MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::InitRansomDetection(const std::string& aFilename,
                                           const std::string& aMD5Hash, const TBytes& aData,
                                           RpcValue& aResult) {
  const std::string refusal = InitRansomMarker(aFilename, aMD5Hash, aData);
  if (refusal.empty()) {
    aResult.setNull();
  } else {
    aResult.setException(refusal);
  }
}

}  // namespace flk
