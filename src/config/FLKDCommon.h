#pragma once
// The vocabulary that the file service, the server and clients share:
// enumerations (their ordinals travel as integers on the wire, so the values
// below are part of the protocol), records that mirror remote-function
// results, the service's error classes, and the encoding of file names
// between the client's form (backslash separators, %XX escapes) and the
// local form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"
#include "base/Exception.h"

namespace flk {

class RpcValue;
class RpcRecord;

// The UDP port that clients send their discovery requests to.
inline constexpr std::uint16_t kDiscoveryPort = 24671;

// ---------------------------------------------------------------- enumerations

enum EShadowCopyMode : std::int32_t { ESC_Always = 0, ESC_OnDemand = 1, ESC_Never = 2 };

enum EHashMethod : std::int32_t { EHM_None = 0, EHM_MD5 = 1, EHM_SHA1 = 2, EHM_SHA256 = 3 };

enum EHasherState : std::int32_t {
  EHS_Ready = 0, EHS_HasValue = 1, EHS_Hashing = 2, EHS_OtherFile = 3, EHS_Error = 4
};

enum EDeltaMethod : std::int32_t {
  EDM_None = 0, EDM_CreateHash = 1, EDM_CreatePatch = 2, EDM_DoPatch = 3
};

enum ECommonDirectories : std::int32_t {
  ECD_Home = 0, ECD_Temp = 1, ECD_Documents = 2, ECD_SharedDocuments = 3, ECD_Library = 4,
  ECD_CachePath = 5, ECD_PublicPath = 6, ECD_PicturesPath = 7, ECD_SharedPicturesPath = 8,
  ECD_CameraPath = 9, ECD_SharedCameraPath = 10, ECD_MusicPath = 11, ECD_SharedMusicPath = 12,
  ECD_MoviesPath = 13, ECD_SharedMoviesPath = 14, ECD_AlarmsPath = 15, ECD_SharedAlarmsPath = 16,
  ECD_DownloadsPath = 17, ECD_SharedDownloadsPath = 18, ECD_RingtonesPath = 19,
  ECD_SharedRingtonesPath = 20
};

enum ERansomDetectState : std::int32_t { ERS_Safe = 0, ERS_Unsafe = 1, ERS_NoInit = 2, ERS_Error = 3 };

enum ERansomDetectUnsafeReason : std::int32_t {
  ERR_None = 0, ERR_MarkerNotFound = 1, ERR_MarkerHashMismatch = 2, ERR_Other = 3
};

enum ELoginMethod : std::int32_t {
  ELM_Password = 0, ELM_FLKM = 1, ELM_Impersonation = 2, ELM_FLKMWithImpersonation = 3
};

// The platform a peer runs on, as reported in version and file-system records.
enum class TPlatform : std::int32_t { Windows = 0, macOS = 1, iOS = 2, Android = 3, WinRT = 4, Linux = 5 };

// ---------------------------------------------------------------- settings records

// Transport settings of the server module.
struct TConfigRTCSettings {
  bool Encrypt = false;
  bool Compress = false;
  bool RTCTimeouts = false;    // idle time-outs of the HTTP server
  bool SocketTimeouts = false; // send and receive time-outs of the HTTP server
  std::int32_t Port = 0;       // HTTP port; the TCP transfer channel uses the next one
  bool Blocking = false;
  bool MultiThreaded = false;
  std::int32_t Threads = 0;    // largest number of request worker threads
  std::string SecureKey;       // key of the TLS channel on both ports (setting SecureKey)
  // Limits against peers that have not logged on (settings of the same names).
  std::int32_t MaxConnections = 4096;         // open connections on the HTTP port
  std::int32_t MaxChannelConnections = 1024;  // open connections on the transfer channel port
  std::int32_t MaxBufferedMiB = 1024;         // bodies held in memory by the whole daemon
};

// Transport settings of the management-service client.
struct TFLKMConfigRTCSettings {
  bool Encrypt = false;
  bool Compress = false;
  bool RTCTimeouts = false;
  bool SocketTimeouts = false;
  bool ForceOldHTTP = false;
  bool IsName = false;
  std::string Hostname;
  std::int32_t Port = 0;
  bool Blocking = false;
  bool Proxy = false;
  bool WinHTTP = false;
  bool MultiThreaded = false;
  std::int32_t ConnectTimeout = 0;  // seconds
};

// The service's settings as the settings file holds them. Fields that the
// file does not hold are kept as the caller set them.
struct TFLKDConfigRecord {
  std::string FLKM_Address;           // management service; empty: local password logons
  std::int32_t FLKM_Port = 0;
  std::string LocalPassword;          // stored password digest, empty when none is set
  std::int32_t FLKD_Port = 0;
  std::int64_t MaxHashCacheSize = 0;
  bool ResetPasswordToBlank = false;  // tells the writer to clear the stored digest
  std::string DeviceID;
  bool KeepScreenOn = false;
  bool StopOnExit = false;
  std::string ExternalSDCardUri;
  std::string NetworkName1;
  std::string NetworkName2;
};

// ---------------------------------------------------------------- result records

// Version information of a peer, filled from a "getversioninfo" result.
struct TFLKDVersionInfo {
  TPlatform Platform = TPlatform::Windows;
  std::string PlatformName;
  std::string VersionAsString;
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Release = 0;
  std::int32_t Build = 0;
  std::string GCMID;
  std::string UniqueID;
  std::int32_t TCPTransfersPort = 0;
  ELoginMethod LoginMethod = ELM_Password;
  // The names of the extension functions the peer serves ("extensions";
  // empty when the field is absent, as from older peers).
  std::vector<std::string> Extensions;

  // Copies the fields from the record that `aValues` holds (absent fields
  // read as 0 or empty). Throws EConvertError when `aValues` is not a record
  // or a field cannot be converted ("extensions" must be nil or an Array).
  void PopulateFieldsFromRTC(const RpcValue& aValues);

  // Capability tests: each compares Major.Minor.Release with the version
  // that introduced the capability (Build is never compared).
  bool SupportsImprovedTransfers() const noexcept;
  bool SupportsListsFromSnapshot() const noexcept;
  bool SupportsListsFolderCheck() const noexcept;
  bool SupportsAsyncHashing() const noexcept;
  bool SupportsMultipartTransfers() const noexcept;
  bool SupportsSHA1Hashing() const noexcept;
  bool SupportsSHA256Hashing() const noexcept;
  bool SupportsShutdown() const noexcept;
  // True when `aExtension` is among Extensions (ASCII case ignored).
  bool ListsExtension(std::string_view aExtension) const noexcept;
  bool SupportsDeltaCopy() const noexcept;
  bool SupportsRansomDetection() const noexcept;
  bool SupportsTCPTransfers() const noexcept;
  bool SupportsDriveExistCheck() const noexcept;

 private:
  bool AtLeast(std::int32_t major, std::int32_t minor, std::int32_t release) const noexcept;
};

// The per-step errors of a composite file operation (create a folder, then
// set its dates and attributes, ...): a mask of failed steps and one message
// per step.
struct TIOResultDetails {
  static constexpr std::int32_t kRename = 1;
  static constexpr std::int32_t kSetAttrib = 2;
  static constexpr std::int32_t kSetNTFS = 4;
  static constexpr std::int32_t kCreateHash = 8;
  static constexpr std::int32_t kDateCreated = 16;
  static constexpr std::int32_t kDateModified = 32;
  static constexpr std::int32_t kDateAccessed = 64;
  static constexpr std::int32_t kCreateDir = 128;

  std::int32_t ErrorsMask = 0;
  std::string RenameError;
  std::string SetAttribError;
  std::string SetNTFSError;
  std::string CreateHashError;
  std::string DateCreatedError;
  std::string DateModifiedError;
  std::string DateAccessedError;
  std::string CreateDirError;

  void Init();
  // ORs aValue into the mask; when aValue is exactly one of the step bits,
  // also stores aErrMsg as that step's message (replacing an earlier one).
  void AddError(std::int32_t aValue, const std::string& aErrMsg);
  void AddError(std::int32_t aValue) noexcept { ErrorsMask |= aValue; }
  // Writes "errors" and the eight messages (empty ones included) into aRTCrec.
  void MoveToRtcRecord(RpcRecord& aRTCrec) const;
  // Reads the same nine fields back; absent ones read as 0 and empty text.
  void MoveFromRtcRecord(const RpcRecord& aRTCrec);

  bool HasRenameError() const noexcept { return ErrorsMask & kRename; }
  bool HasSetAttribError() const noexcept { return ErrorsMask & kSetAttrib; }
  bool HasSetNTFSError() const noexcept { return ErrorsMask & kSetNTFS; }
  bool HasCreateHashError() const noexcept { return ErrorsMask & kCreateHash; }
  bool HasDateCreatedError() const noexcept { return ErrorsMask & kDateCreated; }
  bool HasDateModifiedError() const noexcept { return ErrorsMask & kDateModified; }
  bool HasDateAccessedError() const noexcept { return ErrorsMask & kDateAccessed; }
  bool HasCreateDirError() const noexcept { return ErrorsMask & kCreateDir; }

};

// Shapes of results that clients read field by field.
struct TFileSystemDetails {
  TPlatform Platform = TPlatform::Windows;
  std::string PlatformName;
  bool DriveLetters = false;
  std::string Slash;
  std::string Volume;
  bool CaseSensitive = false;

  // Writes the fields of the "fsdetails" result into aRTCrec.
  void MoveToRtcRecord(RpcRecord& aRTCrec) const;
  // Reads them back; absent ones read as 0, false and empty text.
  void MoveFromRtcRecord(const RpcRecord& aRTCrec);
};

struct TFLKDDownloadRec {
  std::string Hash;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::int64_t PartSize = 0;
  std::int64_t Remaining = 0;
  EShadowCopyMode ShadowMode = ESC_Always;
  std::int64_t FileAttrs = 0;
  std::string NTFSSecurity;
  TDateTime ModDateTime = 0;
  TDateTime CreateDateTime = 0;
  TDateTime AccessDateTime = 0;
  bool WaitForVSS = false;
  std::string Exception;
};

struct TRansomDetectionRec {
  ERansomDetectState State = ERS_Safe;
  ERansomDetectUnsafeReason Reason = ERR_None;
  std::string Error;
  std::string Filename;
  std::string MD5HashValue;

  // Writes the fields of the "requestransomdetectstate" result into aRTCrec.
  void MoveToRtcRecord(RpcRecord& aRTCrec) const;
  // Reads them back; absent ones read as 0 and empty text.
  void MoveFromRtcRecord(const RpcRecord& aRTCrec);
};

// ---------------------------------------------------------------- extensions

// The extension functions for many small files, as "getversioninfo" lists
// them.
inline constexpr std::string_view kExtensionPutFiles = "putfiles";
inline constexpr std::string_view kExtensionGetFiles = "getfiles";
// The extension that sets permission bits ("setmode"). A daemon that lists
// it also applies the optional "mode" of a "putfiles" entry and answers
// each file's "mode" in "getfiles".
inline constexpr std::string_view kExtensionSetMode = "setmode";
// The most a mode may hold on the wire: the permission bits of owner, group
// and others (no set-user-ID, set-group-ID or sticky bit).
inline constexpr std::int64_t kMaxPermissionBits = 0777;
// The most entries one "putfiles", "getfiles" or "setmode" request may name.
inline constexpr std::size_t kMaxBatchFiles = 4096;
// The most file bytes one "getfiles" answer holds, and the limit when the
// client names none (or more).
inline constexpr std::int64_t kMaxBatchAnswerBytes = 16 * 1024 * 1024;

// The extensions of delta transfers and resumable copies, in the order
// "getversioninfo" lists them; a client uses them only when all five are
// listed.
inline constexpr std::string_view kExtensionDeltaInfo = "deltainfo";
inline constexpr std::string_view kExtensionDeltaSignature = "deltasignature";
inline constexpr std::string_view kExtensionDeltaPatch = "deltapatch";
inline constexpr std::string_view kExtensionDeltaCommit = "deltacommit";
inline constexpr std::string_view kExtensionDeltaMake = "deltamake";
inline constexpr std::string_view kDeltaExtensions[] = {kExtensionDeltaInfo, kExtensionDeltaSignature,
                                                         kExtensionDeltaPatch, kExtensionDeltaCommit,
                                                         kExtensionDeltaMake};
// The most bytes one "deltapatch" call writes (the window of the new file
// its delta makes).
inline constexpr std::int64_t kMaxDeltaWindow = 64 * 1024 * 1024;
// The most delta bytes one "deltamake" answer is made to hold, and the
// limit when the client names none (or more); the delta may end a little
// beyond it (the output of the last block read).
inline constexpr std::int64_t kMaxDeltaAnswerBytes = 32 * 1024 * 1024;
// The most file bytes one "deltamake" call reads.
inline constexpr std::int64_t kMaxDeltaMakeRead = std::int64_t{1} << 30;
// The most signature bytes one "deltasignature" answer holds.
inline constexpr std::int64_t kMaxSignaturePiece = 16 * 1024 * 1024;
// The largest file whose signature "deltasignature" makes within the call;
// larger ones get a background job.
inline constexpr std::int64_t kLargestInCallSignatureSize = 64 * 1024 * 1024;

// ---------------------------------------------------------------- file names

// Base of the errors of the path checks (files/LocalPaths.h); decoding a
// client name raises one of them too.
FLK_DECLARE_EXCEPTION(EPathCheckError, Exception);
// "The specified path is too long".
FLK_DECLARE_EXCEPTION(EPathTooLongException, EPathCheckError);

// The longest file name, in bytes of the client form, that is decoded or
// checked; longer ones are refused before any other work.
inline constexpr std::size_t kMaxClientFileNameBytes = 32'768;

// Local name -> client form: "/" becomes "\", the characters the client's
// file system forbids (: * ? " < > | \) become %XX escapes, and blanks that
// end a path component become "%20". "%" itself is not escaped. Each byte
// that is not part of well-formed UTF-8 becomes "|" and its two upper-case
// hexadecimal digits ("|E9"), so the client form is always UTF-8; a name
// that is UTF-8 has no "|" in its client form ("|" is "%7C").
std::string EncodeRemoteFileName(std::string_view aName);

// Client form -> local name, in one pass from left to right: the inverse
// escapes (upper-case hex only), "\" becomes "/", "%20" becomes a blank
// only at the end of a path component, "%5C" becomes a literal backslash,
// and "|" followed by two upper-case hexadecimal digits of a byte 80 to FF
// becomes that byte (any other "|" stays). Raises EPathTooLongException
// "The specified path is too long" for a name of more than
// kMaxClientFileNameBytes bytes, before looking at it.
std::string DecodeRemoteFileName(std::string_view aName);

}  // namespace flk
