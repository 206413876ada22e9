#pragma once
// IFLKDSrvFunctions: the file service as the server module sees it. Each
// operation fills `aResult` (or leaves it null) with the value the remote
// function returns, or throws; the remote-function boundary turns a thrown
// error into the call's error result. The server module holds the service
// through std::shared_ptr and calls it from many request threads at once, so
// every implementation must be safe for concurrent calls.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"

namespace flk {

class RpcValue;

// A request of "putfiles", "getfiles" or "setmode" that is refused as a
// whole: more than kMaxBatchFiles entries.
FLK_DECLARE_EXCEPTION(ETooManyFiles, Exception);

// Raises ETooManyFiles "Too many files in one request: N (at most 4096)"
// when `count` entries are more than one request may name.
inline void CheckBatchFileCount(std::size_t count) {
  if (count > kMaxBatchFiles) {
    throw ETooManyFiles("Too many files in one request: " + std::to_string(count) + " (at most " +
                        std::to_string(kMaxBatchFiles) + ")");
  }
}

// One entry of "putfiles" as the call named it.
struct TPutFileItem {
  std::string Name;                    // as the client sent it (the form errors quote)
  std::string Filename;                // the local path it decodes to
  std::span<const std::uint8_t> Data;  // the content, held by the call's parameters
  TDateTime Mod = 0;                   // the modification date to give the file
  std::string Hash;                    // the digest text sent with the data
  // The permission bits to give the file (as sent, not yet checked); none:
  // the file gets the mode a new file gets.
  std::optional<std::int64_t> Mode;
  // Set when the entry could not be read (not a record, a name that does
  // not decode, data that is not bytes, no date, a mode that is not an
  // integer): the entry fails with it and the other fields are not used.
  std::exception_ptr Unreadable;
};

// One entry of "getfiles" as the call named it.
struct TGetFileItem {
  std::string Name;      // as the client sent it
  std::string Filename;  // the local path it decodes to
  // Set when the name could not be read; the entry is answered with it.
  std::exception_ptr Unreadable;
};

// One entry of "setmode" as the call named it.
struct TSetModeItem {
  std::string Name;       // as the client sent it
  std::string Filename;   // the local path it decodes to
  std::int64_t Mode = 0;  // the permission bits asked for, as sent (not yet checked)
  // Set when the entry could not be read (not a record, a name that does
  // not decode, no integer mode): the entry fails with it.
  std::exception_ptr Unreadable;
};

// The file a delta call names.
struct TDeltaFile {
  std::string Name;      // as the client sent it (the form errors quote)
  std::string Filename;  // the local path it decodes to
};

// The state of the file a delta was made against (its basis), as the
// client saw it when it asked for the signature.
struct TDeltaBasis {
  std::int64_t Size = 0;
  TDateTime Mod = 0;
};

// The error text of `aError` as the remote-function boundary reports a
// raised error: its message, a blank and its class name in parentheses
// ("Exception" for errors that are not the program's own).
inline std::string ErrorResultText(const std::exception& aError) {
  const auto* own = dynamic_cast<const Exception*>(&aError);
  const std::string_view className = own ? own->className() : std::string_view("Exception");
  return std::string(aError.what()) + " (" + std::string(className) + ")";
}

class IFLKDSrvFunctions {
 public:
  virtual ~IFLKDSrvFunctions() = default;

  virtual void List(const std::string& aPath, std::int32_t aNTFSSecType, RpcValue& aResult) = 0;
  virtual void ListEx(const std::string& aPath, std::int32_t aNTFSSecType,
                      EShadowCopyMode aShadowCopyMode, const std::string& aSessionUser,
                      RpcValue& aResult) = 0;
  virtual void Delete(const std::string& aFilename, RpcValue& aResult) = 0;
  virtual void MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                       TDateTime aAccess, std::int64_t aAttrs, const std::string& aNTFSSecurity,
                       std::int32_t aNTFSSecType, RpcValue& aResult) = 0;
  virtual void RmDir(const std::string& aPath, RpcValue& aResult) = 0;
  virtual void MoveDir(const std::string& aOldPath, const std::string& aNewPath,
                       RpcValue& aResult) = 0;
  virtual void DirExists(const std::string& aPath, RpcValue& aResult) = 0;
  virtual void FileExists(const std::string& aFilename, RpcValue& aResult) = 0;
  virtual void Rename(const std::string& aOldFilename, const std::string& aNewFilename,
                      RpcValue& aResult) = 0;
  virtual void GetAttrs(const std::string& aFilename, RpcValue& aResult) = 0;
  virtual void GetNTFSSecurity(const std::string& aFilenameOrPath, std::int32_t aNTFSSecType,
                               RpcValue& aResult) = 0;
  virtual void GetDirAttrs(const std::string& aPath, RpcValue& aResult) = 0;
  virtual void SetAttrs(const std::string& aFilename, std::int64_t aAttrs, RpcValue& aResult) = 0;
  virtual void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                               std::int32_t aNTFSSecType, RpcValue& aResult) = 0;
  virtual void SetDirAttrs(const std::string& aPath, std::int64_t aAttrs, RpcValue& aResult) = 0;
  virtual void GetDates(const std::string& aFilename, RpcValue& aResult) = 0;
  virtual void GetDirDates(const std::string& aPath, RpcValue& aResult) = 0;
  virtual void SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                        TDateTime aAccess, RpcValue& aResult) = 0;
  virtual void SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                           TDateTime aAccess, RpcValue& aResult) = 0;
  virtual void Download(const std::string& aFilename, std::int64_t aPartNum, std::int64_t aPartSize,
                        EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode,
                        const std::string& aSessionUser, std::int32_t aNTFSSecType,
                        bool aUseArrayAsOutput, RpcValue& aResult) = 0;
  virtual void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                             const std::string& aSessionUser, std::int32_t aNTFSSecType,
                             RpcValue& aResult) = 0;
  virtual void DownloadDeltaFinish(const std::string& aFilename, RpcValue& aResult) = 0;
  virtual void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                           const std::string& aModifiedHashValue, const std::string& aSessionUser,
                           EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                           RpcValue& aResult) = 0;
  virtual void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy,
                                    EDeltaMethod aDeltaMethod, const std::string& aModifiedHashValue,
                                    const std::string& aSessionUser, EShadowCopyMode aShadowCopyMode,
                                    std::int64_t aMaxPatchFileSize, RpcValue& aResult) = 0;
  virtual void UploadPart(const std::string& aFilename, const TBytes& aData, std::int64_t aPos,
                          const std::string& aHash, EHashMethod aHashMethod, RpcValue& aResult) = 0;
  virtual void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                            const std::string& aNTFSSecurity, std::int64_t aAttrs,
                            TDateTime aModDateTime, TDateTime aCreateDateTime,
                            TDateTime aAccessDateTime, std::int32_t aNTFSSecType,
                            RpcValue& aResult) = 0;
  virtual void UploadAbort(const std::string& aFilename, RpcValue& aResult) = 0;
  virtual void CommonDirs(ECommonDirectories aDir, RpcValue& aResult) = 0;
  virtual void EvalVariable(const std::string& aVariable, RpcValue& aResult) = 0;
  virtual void FSDetails(RpcValue& aResult) = 0;
  virtual void Hash(const std::string& aFilename, EHashMethod aHashMethod, RpcValue& aResult) = 0;
  virtual void HashAsync(const std::string& aFilename, EHashMethod aHashMethod,
                         std::int64_t aFilesize, RpcValue& aResult) = 0;
  virtual void GetSettings(RpcValue& aResult) = 0;
  virtual void SetSettings(const std::string& aFLKMaddress, const std::string& aPassword,
                           bool aResetPasswordToBlank, std::int32_t aFLKMport,
                           std::int32_t aFLKDport, std::int64_t aCacheSize, RpcValue& aResult) = 0;
  virtual void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser,
                                 RpcValue& aResult) = 0;
  virtual void GetShadowCopyState(const std::string& aSessionUser, RpcValue& aResult) = 0;
  virtual void GetVersionInfo(std::int32_t aTCPServerPort, RpcValue& aResult) = 0;
  virtual void QueryDelta(const std::string& aFilename, bool aAbort, RpcValue& aResult) = 0;
  virtual void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                                EShadowCopyMode aShadowCopyMode, RpcValue& aResult) = 0;
  virtual void RequestRansomDetectState(RpcValue& aResult) = 0;
  virtual void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                                   const TBytes& aData, RpcValue& aResult) = 0;
  virtual void DoesDriveExist(const std::string& aPath, bool aFlushDrive, RpcValue& aResult) = 0;

  // Extensions for many small files.
  virtual void PutFiles(std::span<const TPutFileItem> aFiles, bool aMakeFolders,
                        RpcValue& aResult) = 0;
  virtual void GetFiles(std::span<const TGetFileItem> aFiles, std::int64_t aMaxBytes,
                        RpcValue& aResult) = 0;
  // The extension that sets permission bits.
  virtual void SetModes(std::span<const TSetModeItem> aFiles, RpcValue& aResult) = 0;
  // Extensions of delta transfers and resumable copies.
  virtual void DeltaInfo(const TDeltaFile& aFile, std::int64_t aPrefix, RpcValue& aResult) = 0;
  virtual void DeltaSignature(const TDeltaFile& aFile, std::int64_t aBlockLength, std::int64_t aPos, bool aStop,
                              RpcValue& aResult) = 0;
  virtual void DeltaPatch(const TDeltaFile& aFile, std::int64_t aPos, std::int64_t aSize,
                          std::span<const std::uint8_t> aDelta, const std::optional<TDeltaBasis>& aBasis,
                          RpcValue& aResult) = 0;
  virtual void DeltaCommit(const TDeltaFile& aFile, std::int64_t aSize, const std::string& aHash,
                           std::optional<TDateTime> aMod, std::optional<std::int64_t> aMode, RpcValue& aResult) = 0;
  virtual void DeltaMake(const TDeltaFile& aFile, std::span<const std::uint8_t> aSignature, std::int64_t aPos,
                         std::int64_t aMaxBytes, std::int64_t aLength, RpcValue& aResult) = 0;
};

}  // namespace flk
