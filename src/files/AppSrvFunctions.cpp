// TAppSrvFunctions: each remote operation calls the file service and writes
// its result in the shape the remote function returns.

#include "files/AppSrvFunctions.h"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/RpcValue.h"

namespace flk {

namespace {

constexpr std::string_view kNotSupported = "This function is not supported on this system!";

// Runs `aStep`; the errors of class `Refusal` (or of the classes `More`)
// it raises become the error value of `aResult` (the whole message), others
// propagate.
template <class Refusal = EOperationRefused, class... More, class Step>
void AnswerRefusals(RpcValue& aResult, Step&& aStep) {
  // Each level of the recursion catches one class. For AnswerRefusals<EScanFailed, EAccessDenied>
  // the outer level catches EScanFailed around an inner call that runs the step and catches
  // EAccessDenied, so every listed class is answered. Called with no template arguments it catches
  // EOperationRefused alone. Whatever no level catches leaves the call unchanged.
  try {
    if constexpr (sizeof...(More) == 0) {
      aStep();
    } else {
      // The same step is passed on, as an lvalue, to the level for the remaining classes; only the
      // innermost level, where More is empty, actually runs it.
      AnswerRefusals<More...>(aResult, aStep);
    }
  } catch (const Refusal& refusal) {
    // Classes derived from the project's Exception report message(); any other class reports
    // what(). So with Refusal = std::exception, as in GetVersionInfo, even a project exception is
    // written through what().
    if constexpr (std::is_base_of_v<Exception, Refusal>) {
      aResult.setException(refusal.message());
    } else {
      aResult.setException(refusal.what());
    }
  }
}

// Sets the three dates by name in an existing record. GetDates, GetDirDates, Download and
// DownloadStart use it.
void WriteDates(const FileDates& aDates, RpcRecord& aRecord) {
  aRecord.setDateTime("mod", aDates.Mod);
  aRecord.setDateTime("create", aDates.Create);
  aRecord.setDateTime("access", aDates.Access);
}

// Appends the record of `aEntry`.
void AppendListingRecord(RpcArray& aItems, ListingEntry&& aEntry) {
  // The names are distinct, so the fields are appended without a lookup.
  RpcRecord& record = aItems.appendRecord();
  // Seven fields follow, so one reservation covers them all.
  record.reserve(7);
  // The entry is an rvalue handed over by the listing callback, so its strings are moved instead
  // of copied.
  record.append("name", RpcValue::WideString(std::move(aEntry.Name)));
  record.append("size", RpcValue::LargeInt(aEntry.Size));
  record.append("attr", RpcValue::LargeInt(aEntry.Attr));
  record.append("mod", RpcValue::DateTime(aEntry.Mod));
  record.append("create", RpcValue::DateTime(aEntry.Create));
  record.append("access", RpcValue::DateTime(aEntry.Access));
  record.append("link", RpcValue::WideString(std::move(aEntry.Link)));
}

// The text of an entry's error in a batch: a refusal's message alone,
// anything else as the boundary reports raised errors.
std::string EntryErrorText(const std::exception_ptr& aError) {
  // Rethrowing is how the stored error's type is tested. A refusal gives its message alone; any
  // other std::exception gives the text from ErrorResultText. An error not derived from
  // std::exception passes out of this function.
  try {
    std::rethrow_exception(aError);
  } catch (const EOperationRefused& refusal) {
    return refusal.message();
  } catch (const std::exception& error) {
    return ErrorResultText(error);
  }
}

// {results: Array} of a batch's outcomes: nil for an entry that succeeded,
// else its error text.
void WriteEntryOutcomes(const std::vector<std::exception_ptr>& aOutcomes, RpcValue& aResult) {
  // One element per outcome, in the same order, so element i answers entry i of the batch.
  RpcArray& results = aResult.newRecord().newArray("results");
  results.reserve(aOutcomes.size());
  for (const std::exception_ptr& outcome : aOutcomes) {
    // A null exception_ptr marks success and becomes nil; a set one becomes its error text.
    results.append(outcome ? RpcValue::WideString(EntryErrorText(outcome)) : RpcValue());
  }
}

}  // namespace

// The service is shared, so it outlives this object for as long as any other holder keeps it.
TAppSrvFunctions::TAppSrvFunctions(std::shared_ptr<FileService> aService)
    : FService(std::move(aService)) {}

// ---------------------------------------------------------------- listing

void TAppSrvFunctions::List(const std::string& aPath, std::int32_t /*aNTFSSecType*/,
                            RpcValue& aResult) {
  // Scan failures and access denials become the error value; any other error propagates to the
  // caller.
  AnswerRefusals<EScanFailed, EAccessDenied>(aResult, [&] {
    // The array is made only when the first entry arrives, so the shape of the result can still be
    // chosen after FService->List returns.
    RpcArray* items = nullptr;
    const bool isFolder = FService->List(aPath, [&](ListingEntry&& aEntry) {
      if (items == nullptr) items = &aResult.newArray();
      AppendListingRecord(*items, std::move(aEntry));
    });
    // A path that is not a folder answers the integer 1. A folder with no entries answers an empty
    // array. Otherwise the array already holds every entry.
    if (!isFolder) {
      aResult.setInteger(1);
    } else if (items == nullptr) {
      aResult.newArray();  // a folder that yields no entry at all
    }
  });
}

void TAppSrvFunctions::ListEx(const std::string& aPath, std::int32_t aNTFSSecType,
                              EShadowCopyMode /*aShadowCopyMode*/,
                              const std::string& /*aSessionUser*/, RpcValue& aResult) {
  // Only the path and security type go on; the shadow copy mode and session user have no effect
  // here.
  List(aPath, aNTFSSecType, aResult);
}

// ---------------------------------------------------------------- files

void TAppSrvFunctions::Delete(const std::string& aFilename, RpcValue& aResult) {
  // File operation errors and access denials become the error value; on success the result is
  // null.
  AnswerRefusals<EFileOperationError, EAccessDenied>(aResult, [&] {
    FService->Delete(aFilename);
    aResult.setNull();
  });
}

void TAppSrvFunctions::Rename(const std::string& aOldFilename, const std::string& aNewFilename,
                              RpcValue& aResult) {
  // Same shape as Delete: those two error classes are answered, and null means success.
  AnswerRefusals<EFileOperationError, EAccessDenied>(aResult, [&] {
    FService->Rename(aOldFilename, aNewFilename);
    aResult.setNull();
  });
}

void TAppSrvFunctions::FileExists(const std::string& aFilename, RpcValue& aResult) {
  // No error is caught here, so any failure of the service propagates to the caller.
  aResult.setBoolean(FService->FileExists(aFilename));
}

void TAppSrvFunctions::DirExists(const std::string& aPath, RpcValue& aResult) {
  aResult.setBoolean(FService->DirExists(aPath));
}

// ---------------------------------------------------------------- folders

// Attributes and security descriptors have no counterpart here.
void TAppSrvFunctions::MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                               TDateTime aAccess, std::int64_t /*aAttrs*/,
                               const std::string& /*aNTFSSecurity*/,
                               std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  // Only EOperationRefused is answered. On success the service's result record is moved into a new
  // record of the result.
  AnswerRefusals(aResult, [&] {
    FService->MakeDir(aPath, aMod, aCreate, aAccess).MoveToRtcRecord(aResult.newRecord());
  });
}

void TAppSrvFunctions::RmDir(const std::string& aPath, RpcValue& aResult) {
  // Only EOperationRefused is answered; null means the folder was removed.
  AnswerRefusals(aResult, [&] {
    FService->RmDir(aPath);
    aResult.setNull();
  });
}

void TAppSrvFunctions::MoveDir(const std::string& aOldPath, const std::string& aNewPath,
                               RpcValue& aResult) {
  // Every Exception-derived error is answered with its message, a wider net than RmDir uses.
  AnswerRefusals<Exception>(aResult, [&] {
    FService->MoveDir(aOldPath, aNewPath);
    aResult.setNull();
  });
}

// ---------------------------------------------------------------- attributes

void TAppSrvFunctions::GetAttrs(const std::string& aFilename, RpcValue& aResult) {
  // Errors are not caught and propagate.
  aResult.setLargeInt(FService->GetAttrs(aFilename));
}

void TAppSrvFunctions::GetDirAttrs(const std::string& aPath, RpcValue& aResult) {
  aResult.setLargeInt(FService->GetDirAttrs(aPath));
}

// Attribute bits and security descriptors have no counterpart here; only
// a read-only service refuses them.
void TAppSrvFunctions::SetAttrs(const std::string& /*aFilename*/, std::int64_t /*aAttrs*/,
                                RpcValue& aResult) {
  // Nothing is written; the only effect is that a refusal raised by CheckWritable, as
  // EOperationRefused, becomes the error value.
  AnswerRefusals(aResult, [&] {
    FService->CheckWritable();
    aResult.setNull();
  });
}

void TAppSrvFunctions::SetDirAttrs(const std::string& /*aPath*/, std::int64_t /*aAttrs*/,
                                   RpcValue& aResult) {
  // Same as SetAttrs: only writability is checked.
  AnswerRefusals(aResult, [&] {
    FService->CheckWritable();
    aResult.setNull();
  });
}

void TAppSrvFunctions::GetNTFSSecurity(const std::string& /*aFilenameOrPath*/,
                                       std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  // Every path answers an empty descriptor.
  aResult.setString({});
}

void TAppSrvFunctions::SetNTFSSecurity(const std::string& /*aFilenameOrPath*/,
                                       const std::string& /*aNTFSSecurity*/,
                                       std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  // Every call answers the not-supported error, whatever its arguments.
  aResult.setException(std::string(kNotSupported));
}

// ---------------------------------------------------------------- dates

void TAppSrvFunctions::GetDates(const std::string& aFilename, RpcValue& aResult) {
  // Errors propagate uncaught, unlike the file operations above.
  const FileDates dates = FService->GetDates(aFilename);
  WriteDates(dates, aResult.newRecord());
}

void TAppSrvFunctions::GetDirDates(const std::string& aPath, RpcValue& aResult) {
  const FileDates dates = FService->GetDirDates(aPath);
  WriteDates(dates, aResult.newRecord());
}

void TAppSrvFunctions::SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                                TDateTime aAccess, RpcValue& aResult) {
  // The service's result record is moved into a new record; errors propagate.
  FService->SetDates(aFilename, aMod, aCreate, aAccess).MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                                   TDateTime aAccess, RpcValue& aResult) {
  // Same as SetDates, for a folder.
  FService->SetDirDates(aPath, aMod, aCreate, aAccess).MoveToRtcRecord(aResult.newRecord());
}

// ---------------------------------------------------------------- download

void TAppSrvFunctions::Download(const std::string& aFilename, std::int64_t aPartNum,
                                std::int64_t aPartSize, EHashMethod aHashMethod,
                                EShadowCopyMode aShadowCopyMode,
                                const std::string& /*aSessionUser*/, std::int32_t /*aNTFSSecType*/,
                                bool aUseArrayAsOutput, RpcValue& aResult) {
  // No error is caught. Record is a reference into part, and its fields stay valid after part.Data
  // is moved out below.
  DownloadPart part =
      FService->Download(aFilename, aPartNum, aPartSize, aHashMethod, aShadowCopyMode, aUseArrayAsOutput);
  const TFLKDDownloadRec& download = part.Record;
  RpcRecord& record = aResult.newRecord();
  record.setInteger("shadowcopymode", download.ShadowMode);
  // The caller's flag decides whether the data goes out as a byte array or as a byte stream.
  if (aUseArrayAsOutput) {
    record.setByteArray("data", std::move(part.Data));
  } else {
    record.setByteStream("data", std::move(part.Data));
  }
  record.setLargeInt("filesize", download.FileSize);
  record.setLargeInt("partsize", download.PartSize);
  record.setLargeInt("remaining", download.Remaining);
  // Attributes and dates are written only with the last part, where Remaining is 0 or less. A part
  // with bytes still left (Remaining 4096, for example) carries only the size fields, data and
  // hash.
  if (download.Remaining <= 0) {
    record.setLargeInt("attrs", download.FileAttrs);
    WriteDates({download.ModDateTime, download.CreateDateTime, download.AccessDateTime}, record);
  }
  // The hash is written for every part, last or not.
  record.setString("hash", download.Hash);
}

void TAppSrvFunctions::DownloadStart(const std::string& aFilename,
                                     EShadowCopyMode /*aShadowCopyMode*/,
                                     const std::string& /*aSessionUser*/,
                                     std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  // Errors propagate. The answer holds the name, attributes and three dates.
  const TFLKDDownloadRec download = FService->DownloadStart(aFilename);
  RpcRecord& record = aResult.newRecord();
  record.setWideString("filename", download.FileName);
  record.setLargeInt("attrs", download.FileAttrs);
  WriteDates({download.ModDateTime, download.CreateDateTime, download.AccessDateTime}, record);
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
  // The safe-copy flag is the only option passed on. Errors propagate, and the result is null on
  // success.
  FService->UploadStart(aFilename, aSafeCopy);
  aResult.setNull();
}

void TAppSrvFunctions::UploadStartWithQuery(const std::string& aFilename, bool aSafeCopy,
                                            EDeltaMethod /*aDeltaMethod*/,
                                            const std::string& /*aModifiedHashValue*/,
                                            const std::string& /*aSessionUser*/,
                                            EShadowCopyMode /*aShadowCopyMode*/,
                                            std::int64_t /*aMaxPatchFileSize*/,
                                            RpcValue& aResult) {
  FService->UploadStart(aFilename, aSafeCopy);
  // Every successful start answers multipart true, whatever the caller asked for.
  aResult.newRecord().setBoolean("multipart", true);
}

void TAppSrvFunctions::UploadPart(const std::string& aFilename, const TBytes& aData,
                                  std::int64_t aPos, const std::string& aHash,
                                  EHashMethod aHashMethod, RpcValue& aResult) {
  // Only EOperationRefused is answered; null means the part was written.
  AnswerRefusals(aResult, [&] {
    FService->UploadPart(aFilename, aData, aPos, aHash, aHashMethod);
    aResult.setNull();
  });
}

// Attributes and security descriptors are not written on this platform, so
// those steps change nothing and add no error.
void TAppSrvFunctions::UploadFinish(const std::string& aSafeFilename, const std::string& aFilename,
                                    const std::string& /*aNTFSSecurity*/, std::int64_t /*aAttrs*/,
                                    TDateTime aModDateTime, TDateTime aCreateDateTime,
                                    TDateTime aAccessDateTime, std::int32_t /*aNTFSSecType*/,
                                    RpcValue& aResult) {
  // The service's result record is moved into a new record; errors propagate.
  FService->UploadFinish(aSafeFilename, aFilename, aModDateTime, aCreateDateTime, aAccessDateTime)
      .MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::UploadAbort(const std::string& aFilename, RpcValue& aResult) {
  // Aborting deletes the named file, so the result follows Delete's rules: null on success, or the
  // error value for a file operation error or an access denial.
  Delete(aFilename, aResult);
}

// ---------------------------------------------------------------- folders and variables

void TAppSrvFunctions::CommonDirs(ECommonDirectories aDir, RpcValue& aResult) {
  // An empty optional answers null instead of a folder.
  std::optional<std::string> folder = FService->CommonDir(aDir);
  if (folder) {
    aResult.setWideString(std::move(*folder));
  } else {
    aResult.setNull();
  }
}

void TAppSrvFunctions::EvalVariable(const std::string& aVariable, RpcValue& aResult) {
  // Any Exception-derived error is answered with its message.
  AnswerRefusals<Exception>(aResult, [&] { aResult.setWideString(FService->EvalVariable(aVariable)); });
}

// ---------------------------------------------------------------- digests

void TAppSrvFunctions::Hash(const std::string& aFilename, EHashMethod aHashMethod,
                            RpcValue& aResult) {
  // Errors propagate.
  aResult.setString(FService->Hash(aFilename, aHashMethod));
}

void TAppSrvFunctions::HashAsync(const std::string& aFilename, EHashMethod aHashMethod,
                                 std::int64_t aFilesize, RpcValue& aResult) {
  // Each call answers one poll of the asynchronous hash: its state and, moved in, its value so
  // far.
  AnswerRefusals(aResult, [&] {
    TAsyncHasher::TPollResult poll = FService->HashAsync(aFilename, aHashMethod, aFilesize);
    RpcRecord& record = aResult.newRecord();
    record.setInteger("state", poll.State);
    record.setString("hashvalue", std::move(poll.Value));
  });
}

// ---------------------------------------------------------------- system

void TAppSrvFunctions::FSDetails(RpcValue& aResult) {
  // The service's record is moved into a new record; errors propagate.
  FService->FSDetails().MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::GetVersionInfo(std::int32_t aTCPServerPort, RpcValue& aResult) {
  // Every std::exception is answered through what().
  AnswerRefusals<std::exception>(aResult, [&] {
    const TFLKDVersionInfo info = FService->GetVersionInfo(aTCPServerPort);
    RpcRecord& fields = aResult.newRecord();
    fields.setInteger("platform", static_cast<std::int32_t>(info.Platform));
    fields.setString("platformname", info.PlatformName);
    fields.setString("versionasstring", info.VersionAsString);
    fields.setInteger("major", info.Major);
    fields.setInteger("minor", info.Minor);
    fields.setInteger("release", info.Release);
    fields.setInteger("build", info.Build);
    fields.setInteger("tcptransfersport", info.TCPTransfersPort);
    RpcArray& extensions = fields.newArray("extensions");
    // One wide string per extension name, in the service's order.
    for (const std::string& name : info.Extensions) extensions.append(RpcValue::WideString(name));
  });
}

void TAppSrvFunctions::GetSettings(RpcValue& aResult) {
  // Every std::exception is answered. The record carries the stored password as well as the
  // addresses, ports and cache size.
  AnswerRefusals<std::exception>(aResult, [&] {
    const TFLKDConfigRecord config = FService->GetSettings();
    RpcRecord& fields = aResult.newRecord();
    fields.setWideString("FLKMaddress", config.FLKM_Address);
    fields.setInteger("FLKMport", config.FLKM_Port);
    fields.setInteger("FLKDport", config.FLKD_Port);
    fields.setWideString("password", config.LocalPassword);
    fields.setLargeInt("cachesize", config.MaxHashCacheSize);
  });
}

void TAppSrvFunctions::SetSettings(const std::string& aFLKMaddress, const std::string& aPassword,
                                   bool aResetPasswordToBlank, std::int32_t aFLKMport,
                                   std::int32_t aFLKDport, std::int64_t aCacheSize,
                                   RpcValue& aResult) {
  // Every std::exception is answered; null means the settings were taken.
  AnswerRefusals<std::exception>(aResult, [&] {
    FService->SetSettings(aFLKMaddress, aPassword, aResetPasswordToBlank, aFLKMport, aFLKDport,
                          aCacheSize);
    aResult.setNull();
  });
}

// Shadow copies do not exist here.
void TAppSrvFunctions::SetShadowCopyMode(EShadowCopyMode, const std::string&, RpcValue& aResult) {
  // Every call answers the not-supported error.
  aResult.setException(std::string(kNotSupported));
}

void TAppSrvFunctions::GetShadowCopyState(const std::string&, RpcValue& aResult) {
  // Every call answers the not-supported error.
  aResult.setException(std::string(kNotSupported));
}

// Delta transfers are not offered: the result stays null.
void TAppSrvFunctions::QueryDelta(const std::string&, bool, RpcValue&) {}

// The result is left as the caller created it.
void TAppSrvFunctions::RequestDeltaHash(const std::string&, const std::string&, EShadowCopyMode,
                                        RpcValue&) {}

void TAppSrvFunctions::DoesDriveExist(const std::string& aPath, bool, RpcValue& aResult) {
  RpcRecord& fields = aResult.newRecord();
  // Errors propagate uncaught.
  fields.setBoolean("exists", FService->DoesDriveExist(aPath));
  // The nodisk field is always false.
  fields.setBoolean("nodisk", false);
}

// ---------------------------------------------------------------- ransomware marker

void TAppSrvFunctions::RequestRansomDetectState(RpcValue& aResult) {
  // The service's record is moved into a new record; errors propagate.
  FService->RequestRansomDetectState().MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::InitRansomDetection(const std::string& aFilename,
                                           const std::string& aMD5Hash, const TBytes& aData,
                                           RpcValue& aResult) {
  // Only EOperationRefused is answered; null means success.
  AnswerRefusals(aResult, [&] {
    FService->InitRansomDetection(aFilename, aMD5Hash, aData);
    aResult.setNull();
  });
}

// ---------------------------------------------------------------- many small files

void TAppSrvFunctions::PutFiles(std::span<const TPutFileItem> aFiles, bool aMakeFolders,
                                RpcValue& aResult) {
  // Each file's outcome is reported on its own, so one failure does not fail the batch.
  WriteEntryOutcomes(FService->PutFiles(aFiles, aMakeFolders), aResult);
}

void TAppSrvFunctions::SetModes(std::span<const TSetModeItem> aFiles, RpcValue& aResult) {
  // Same per-entry outcome array as PutFiles.
  WriteEntryOutcomes(FService->SetModes(aFiles), aResult);
}

void TAppSrvFunctions::GetFiles(std::span<const TGetFileItem> aFiles, std::int64_t aMaxBytes,
                                RpcValue& aResult) {
  // One record is appended per fetched file, in the service's order.
  std::vector<FetchedFile> fetched = FService->GetFiles(aFiles, aMaxBytes);
  RpcArray& files = aResult.newRecord().newArray("files");
  files.reserve(fetched.size());
  for (FetchedFile& file : fetched) {
    RpcRecord& record = files.appendRecord();
    // A failed file gets a record with only its error text, and the loop goes on with the rest.
    if (file.Error) {
      record.append("error", RpcValue::WideString(EntryErrorText(file.Error)));
      continue;
    }
    // Five fields follow for a file that was read.
    record.reserve(5);
    // The size is read before Data is moved, because the moved-from vector no longer gives the
    // length.
    const auto size = static_cast<std::int64_t>(file.Data.size());
    record.append("data", RpcValue::ByteArray(std::move(file.Data)));
    record.append("size", RpcValue::LargeInt(size));
    record.append("mod", RpcValue::DateTime(file.Mod));
    record.append("hash", RpcValue::String(std::move(file.Hash)));
    record.append("mode", RpcValue::Integer(static_cast<std::int32_t>(file.Mode)));
  }
}

// ---------------------------------------------------------------- delta transfers

void TAppSrvFunctions::DeltaInfo(const TDeltaFile& aFile, std::int64_t aPrefix, RpcValue& aResult) {
  // Only EOperationRefused is answered.
  AnswerRefusals(aResult, [&] {
    DeltaFileInfo info = FService->DeltaInfo(aFile, aPrefix);
    RpcRecord& record = aResult.newRecord();
    record.reserve(8);
    // The fields are always present; for a missing file size, mod and mode are nil.
    record.append("size", info.Exists ? RpcValue::LargeInt(info.Size) : RpcValue());
    record.append("mod", info.Exists ? RpcValue::DateTime(info.Mod) : RpcValue());
    record.append("mode", info.Exists ? RpcValue::Integer(static_cast<std::int32_t>(info.Mode)) : RpcValue());
    // prefixhash is left out when the service gives no hash, and likewise partialhash below.
    if (!info.PrefixHash.empty()) record.append("prefixhash", RpcValue::String(std::move(info.PrefixHash)));
    record.append("partialname", RpcValue::WideString(std::move(info.PartialName)));
    // An empty optional means no partial size and answers nil.
    record.append("partialsize", info.PartialSize ? RpcValue::LargeInt(*info.PartialSize) : RpcValue());
    if (!info.PartialHash.empty()) record.append("partialhash", RpcValue::String(std::move(info.PartialHash)));
  });
}

void TAppSrvFunctions::DeltaSignature(const TDeltaFile& aFile, std::int64_t aBlockLength, std::int64_t aPos,
                                      bool aStop, RpcValue& aResult) {
  AnswerRefusals(aResult, [&] {
    // Only the state field is common to all three cases; the other fields depend on the state.
    DeltaSignaturePiece piece = FService->DeltaSignature(aFile, aBlockLength, aPos, aStop);
    RpcRecord& record = aResult.newRecord();
    switch (piece.Progress) {
      // A stopped job answers only its state.
      case DeltaSignaturePiece::State::Stopped:
        record.append("state", RpcValue::String("stopped"));
        break;
      // A running job answers its progress as bytes done out of its size.
      case DeltaSignaturePiece::State::Running:
        record.append("state", RpcValue::String("running"));
        record.append("done", RpcValue::LargeInt(piece.Done));
        record.append("size", RpcValue::LargeInt(piece.Size));
        break;
      // Six fields follow; the finished signature is moved into data, along with its size and
      // block length.
      case DeltaSignaturePiece::State::Done:
        record.reserve(6);
        record.append("state", RpcValue::String("done"));
        record.append("size", RpcValue::LargeInt(piece.Size));
        record.append("mod", RpcValue::DateTime(piece.Mod));
        record.append("blocklen", RpcValue::Integer(static_cast<std::int32_t>(piece.BlockLength)));
        record.append("sigsize", RpcValue::LargeInt(piece.SignatureSize));
        record.append("data", RpcValue::ByteArray(std::move(piece.Data)));
        break;
    }
  });
}

void TAppSrvFunctions::DeltaPatch(const TDeltaFile& aFile, std::int64_t aPos, std::int64_t aSize,
                                  std::span<const std::uint8_t> aDelta, const std::optional<TDeltaBasis>& aBasis,
                                  RpcValue& aResult) {
  AnswerRefusals(aResult, [&] {
    // On success the record holds only the hash the service returns for the patched range.
    std::string hash = FService->DeltaPatch(aFile, aPos, aSize, aDelta, aBasis);
    aResult.newRecord().append("hash", RpcValue::String(std::move(hash)));
  });
}

void TAppSrvFunctions::DeltaCommit(const TDeltaFile& aFile, std::int64_t aSize, const std::string& aHash,
                                   std::optional<TDateTime> aMod, std::optional<std::int64_t> aMode,
                                   RpcValue& aResult) {
  AnswerRefusals(aResult, [&] {
    FService->DeltaCommit(aFile, aSize, aHash, aMod, aMode);
    // An empty record means success; a refusal becomes the error value instead.
    aResult.newRecord();
  });
}

void TAppSrvFunctions::DeltaMake(const TDeltaFile& aFile, std::span<const std::uint8_t> aSignature,
                                 std::int64_t aPos, std::int64_t aMaxBytes, std::int64_t aLength,
                                 RpcValue& aResult) {
  AnswerRefusals(aResult, [&] {
    // Only EOperationRefused is answered.
    DeltaWindow window = FService->DeltaMake(aFile, aSignature, aPos, aMaxBytes, aLength);
    RpcRecord& record = aResult.newRecord();
    // Six fields follow: the delta bytes, where the window ended, and the file's size, date, mode
    // and hash.
    record.reserve(6);
    record.append("delta", RpcValue::ByteArray(std::move(window.Delta)));
    record.append("end", RpcValue::LargeInt(window.End));
    record.append("size", RpcValue::LargeInt(window.Size));
    record.append("mod", RpcValue::DateTime(window.Mod));
    record.append("mode", RpcValue::Integer(static_cast<std::int32_t>(window.Mode)));
    record.append("hash", RpcValue::String(std::move(window.Hash)));
  });
}

}  // namespace flk
