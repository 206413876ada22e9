#pragma once
// TAppSrvFunctions: the file service behind the remote functions. Every
// operation works on local paths (the server decodes client names before it
// calls), fills `aResult` with the remote function's result or raises, keeps
// no file open between calls and takes no file locks. The object holds no
// per-call state, so any number of calls may run at once.
//
// The operations are implemented by area:
//   FuncInterface.cpp          listing, file and folder operations, folders
//                              and variables
//   FuncInterfaceTransfers.cpp chunked download and upload, whole-file
//                              digests, the ransomware marker
//   FuncInterfaceSystem.cpp    system information, the service's settings,
//                              and the shadow-copy, delta and drive
//                              functions this platform answers trivially

#include "config/FLKDFunctions.h"

namespace flk {

class TAppSrvFunctions : public IFLKDSrvFunctions {
 public:
  TAppSrvFunctions() = default;

  // Listing.
  void List(const std::string& aPath, std::int32_t aNTFSSecType, RpcValue& aResult) override;
  void ListEx(const std::string& aPath, std::int32_t aNTFSSecType, EShadowCopyMode aShadowCopyMode,
              const std::string& aSessionUser, RpcValue& aResult) override;

  // File and folder operations.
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

  // Chunked upload and safe copies.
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

  // Folders and variables.
  void CommonDirs(ECommonDirectories aDir, RpcValue& aResult) override;
  void EvalVariable(const std::string& aVariable, RpcValue& aResult) override;

  // Whole-file digests.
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

  // Ransomware marker.
  void RequestRansomDetectState(RpcValue& aResult) override;
  void InitRansomDetection(const std::string& aFilename, const std::string& aMD5Hash,
                           const TBytes& aData, RpcValue& aResult) override;
};

}  // namespace flk
