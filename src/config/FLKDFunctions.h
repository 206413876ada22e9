#pragma once
// IFLKDSrvFunctions: the file service as the server module sees it. Each
// operation fills `aResult` (or leaves it null) with the value the remote
// function returns, or throws; the remote-function boundary turns a thrown
// error into the call's error result. The server module holds the service
// through std::shared_ptr and calls it from many request threads at once, so
// every implementation must be safe for concurrent calls.

#include <cstdint>
#include <string>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"

namespace flk {

class RpcValue;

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
};

}  // namespace flk
