#pragma once
// TAppSrvFunctions: the remote functions' view of the file service. Each
// operation calls the FileService and encodes its typed result as the
// remote function returns it in `aResult`; it is the one place that decides
// whether a failure becomes the call's error value (the operations below
// say where) or is raised for the remote-function boundary to report.
// Shares the FileService; safe for any number of concurrent calls.
//
// Refusals with "Access denied" (EAccessDenied: a path outside the served
// folders, or any change while the service is read-only) take the shape of
// the operation's other refusals: the error value where the operation
// answers refusals so (listed below, plus List, Delete, Rename, SetAttrs
// and SetDirAttrs), the failed steps of the result record for SetDates,
// SetDirDates and UploadFinish, and raised everywhere else (UploadStart
// among them, as its failure to create the file is).

#include <memory>

#include "config/FLKDFunctions.h"
#include "files/FileService.h"

namespace flk {

class TAppSrvFunctions : public IFLKDSrvFunctions {
 public:
  explicit TAppSrvFunctions(std::shared_ptr<FileService> aService);

  // Listing: the integer 1 when the path is not a folder; "Scan failed ..."
  // and "Access denied ..." as the error value.
  void List(const std::string& aPath, std::int32_t aNTFSSecType, RpcValue& aResult) override;
  void ListEx(const std::string& aPath, std::int32_t aNTFSSecType, EShadowCopyMode aShadowCopyMode,
              const std::string& aSessionUser, RpcValue& aResult) override;

  // File and folder operations. Error values: "Delete failed", "Rename
  // failed", "Could not create directory: <path>", "Could not delete
  // directory: <path>", every failure of MoveDir, SetNTFSSecurity's "This
  // function is not supported on this system!", and "Access denied ..." of
  // all of these and of SetAttrs and SetDirAttrs (which change nothing
  // here, and answer null otherwise).
  void Delete(const std::string& aFilename, RpcValue& aResult) override;
  void MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
               std::int64_t aAttrs, const std::string& aNTFSSecurity, std::int32_t aNTFSSecType,
               RpcValue& aResult) override;
  void RmDir(const std::string& aPath, RpcValue& aResult) override;
  void MoveDir(const std::string& aOldPath, const std::string& aNewPath, RpcValue& aResult) override;
  void DirExists(const std::string& aPath, RpcValue& aResult) override;
  void FileExists(const std::string& aFilename, RpcValue& aResult) override;
  void Rename(const std::string& aOldFilename, const std::string& aNewFilename,
              RpcValue& aResult) override;
  void GetAttrs(const std::string& aFilename, RpcValue& aResult) override;
  void GetNTFSSecurity(const std::string& aFilenameOrPath, std::int32_t aNTFSSecType,
                       RpcValue& aResult) override;
  void GetDirAttrs(const std::string& aPath, RpcValue& aResult) override;
  void SetAttrs(const std::string& aFilename, std::int64_t aAttrs, RpcValue& aResult) override;
  void SetNTFSSecurity(const std::string& aFilenameOrPath, const std::string& aNTFSSecurity,
                       std::int32_t aNTFSSecType, RpcValue& aResult) override;
  void SetDirAttrs(const std::string& aPath, std::int64_t aAttrs, RpcValue& aResult) override;
  void GetDates(const std::string& aFilename, RpcValue& aResult) override;
  void GetDirDates(const std::string& aPath, RpcValue& aResult) override;
  void SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
                RpcValue& aResult) override;
  void SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate, TDateTime aAccess,
                   RpcValue& aResult) override;

  // Chunked download.
  void Download(const std::string& aFilename, std::int64_t aPartNum, std::int64_t aPartSize,
                EHashMethod aHashMethod, EShadowCopyMode aShadowCopyMode,
                const std::string& aSessionUser, std::int32_t aNTFSSecType, bool aUseArrayAsOutput,
                RpcValue& aResult) override;
  void DownloadStart(const std::string& aFilename, EShadowCopyMode aShadowCopyMode,
                     const std::string& aSessionUser, std::int32_t aNTFSSecType,
                     RpcValue& aResult) override;
  void DownloadDeltaFinish(const std::string& aFilename, RpcValue& aResult) override;

  // Chunked upload and safe copies. UploadPart answers its refusals as the
  // error value and raises write and read errors.
  void UploadStart(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                   const std::string& aModifiedHashValue, const std::string& aSessionUser,
                   EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                   RpcValue& aResult) override;
  void UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy, EDeltaMethod aDeltaMethod,
                            const std::string& aModifiedHashValue, const std::string& aSessionUser,
                            EShadowCopyMode aShadowCopyMode, std::int64_t aMaxPatchFileSize,
                            RpcValue& aResult) override;
  void UploadPart(const std::string& aFilename, const TBytes& aData, std::int64_t aPos,
                  const std::string& aHash, EHashMethod aHashMethod, RpcValue& aResult) override;
  void UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                    const std::string& aNTFSSecurity, std::int64_t aAttrs, TDateTime aModDateTime,
                    TDateTime aCreateDateTime, TDateTime aAccessDateTime, std::int32_t aNTFSSecType,
                    RpcValue& aResult) override;
  void UploadAbort(const std::string& aFilename, RpcValue& aResult) override;

  // Folders and variables. EvalVariable answers its failures as the error
  // value.
  void CommonDirs(ECommonDirectories aDir, RpcValue& aResult) override;
  void EvalVariable(const std::string& aVariable, RpcValue& aResult) override;

  // Whole-file digests. HashAsync answers a failed digest ("Hash
  // Exception: ...") as the error value.
  void Hash(const std::string& aFilename, EHashMethod aHashMethod, RpcValue& aResult) override;
  void HashAsync(const std::string& aFilename, EHashMethod aHashMethod, std::int64_t aFilesize,
                 RpcValue& aResult) override;

  // System information. GetVersionInfo answers an error value holding the
  // message of any error instead of raising.
  void FSDetails(RpcValue& aResult) override;
  void GetVersionInfo(std::int32_t aTCPServerPort, RpcValue& aResult) override;

  // The service's settings; both answer an error value holding the message
  // of any error instead of raising. SetSettings first checks that a
  // management address it is given answers (a logon probe) and stores
  // nothing when it does not; the result is null on success.
  void GetSettings(RpcValue& aResult) override;
  void SetSettings(const std::string& aFLKMaddress, const std::string& aPassword,
                   bool aResetPasswordToBlank, std::int32_t aFLKMport, std::int32_t aFLKDport,
                   std::int64_t aCacheSize, RpcValue& aResult) override;

  // Shadow copies do not exist here: both answer the error value "This
  // function is not supported on this system!".
  void SetShadowCopyMode(EShadowCopyMode aMode, const std::string& aSessionUser,
                         RpcValue& aResult) override;
  void GetShadowCopyState(const std::string& aSessionUser, RpcValue& aResult) override;

  // Delta transfers are not offered: both leave the result null.
  void QueryDelta(const std::string& aFilename, bool aAbort, RpcValue& aResult) override;
  void RequestDeltaHash(const std::string& aFilename, const std::string& aSessionUser,
                        EShadowCopyMode aShadowCopyMode, RpcValue& aResult) override;

  // {"exists": aPath names a directory (links followed), "nodisk": false}.
  void DoesDriveExist(const std::string& aPath, bool aFlushDrive, RpcValue& aResult) override;

  // Ransomware marker. InitRansomDetection answers its refusals as the error
  // value.
  void RequestRansomDetectState(RpcValue& aResult) override;
  void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                           const TBytes& aData, RpcValue& aResult) override;

  // Many small files (FileService::PutFiles, GetFiles) and permission bits
  // (FileService::SetModes). Their whole-call
  // errors (too many entries, read-only) are raised. An entry's error is
  // written as its text: the message alone for a refusal (EOperationRefused,
  // EAccessDenied included), else ErrorResultText, "MESSAGE (CLASS)".
  // PutFiles: {results: Array}, one element per entry, nil when stored,
  // else the WideString error text.
  void PutFiles(std::span<const TPutFileItem> aFiles, bool aMakeFolders,
                RpcValue& aResult) override;
  // GetFiles: {files: Array}, one record per entry answered, {data (bin),
  // size (LargeInt), mod (DateTime), hash (String), mode (Integer, the
  // permission bits)} or {error (WideString)}.
  void GetFiles(std::span<const TGetFileItem> aFiles, std::int64_t aMaxBytes,
                RpcValue& aResult) override;
  // SetModes: {results: Array}, one element per entry, nil when the mode
  // was set, else the WideString error text.
  void SetModes(std::span<const TSetModeItem> aFiles, RpcValue& aResult) override;

  // Delta transfers and resumable copies (FileService::DeltaInfo, ...).
  // Refusals (EOperationRefused, EAccessDenied included) are answered as
  // the error value, their message alone; every other error is raised.
  // DeltaInfo: {size (LargeInt), mod (DateTime), mode (Integer): nil each
  // when the file does not exist; prefixhash (String) when computed;
  // partialname (WideString); partialsize (LargeInt or nil); partialhash
  // (String) when the partial is not empty}.
  void DeltaInfo(const TDeltaFile& aFile, std::int64_t aPrefix, RpcValue& aResult) override;
  // DeltaSignature: {state: "running", done, size (LargeInt)}, {state:
  // "done", size (LargeInt), mod (DateTime), blocklen (Integer), sigsize
  // (LargeInt), data (bin)} or {state: "stopped"}.
  void DeltaSignature(const TDeltaFile& aFile, std::int64_t aBlockLength, std::int64_t aPos, bool aStop,
                      RpcValue& aResult) override;
  // DeltaPatch: {hash (String)}.
  void DeltaPatch(const TDeltaFile& aFile, std::int64_t aPos, std::int64_t aSize,
                  std::span<const std::uint8_t> aDelta, const std::optional<TDeltaBasis>& aBasis,
                  RpcValue& aResult) override;
  // DeltaCommit: an empty record.
  void DeltaCommit(const TDeltaFile& aFile, std::int64_t aSize, const std::string& aHash,
                   std::optional<TDateTime> aMod, std::optional<std::int64_t> aMode, RpcValue& aResult) override;
  // DeltaMake: {delta (bin), end, size (LargeInt), mod (DateTime), mode
  // (Integer), hash (String)}.
  void DeltaMake(const TDeltaFile& aFile, std::span<const std::uint8_t> aSignature, std::int64_t aPos,
                 std::int64_t aMaxBytes, std::int64_t aLength, RpcValue& aResult) override;

 private:
  const std::shared_ptr<FileService> FService;
};

}  // namespace flk
