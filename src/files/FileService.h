#pragma once
// FileService: what the service does with files, folders, digests, settings
// and the ransomware marker, with typed results. Every failure is raised;
// EOperationRefused marks the answers that say an operation was turned
// down (the remote-function façade, TAppSrvFunctions, returns those as the
// call's error value). Operations work on local paths (callers decode client
// names first), keep no file open between calls and take no file locks.
//
// Every path the service touches goes through the FileSystem it is given,
// except the settings file (SettingsStore); every read or write of file
// content goes through FileSystem::Open (or ReplaceFile, for the marker),
// which refuses what is not a regular file at once. A path outside the
// served folders is refused by the file system with EAccessDenied
// "Access denied: "<path>" is outside the served folders" (files/
// FileSystem.h), which the operations pass on unless they say otherwise.
//
// Read-only (FileServiceEnvironment::readOnly): every operation that would
// change a file, folder, date or setting is refused before it does
// anything, with EAccessDenied kReadOnlyRefusal ("Access denied: the
// service is read-only"); the operations that report their failures in a
// TIOResultDetails report it there instead, under each step asked for.
//
// Stopping: Stop makes every long loop (whole-file digests, part reads, the
// read-back of an upload, the background hasher) end between two blocks
// with EOperationStopped (hashing/HashingAlg.h); from then on those
// operations fail at once the same way.
//
// Thread safety: the object keeps no per-call state; any number of calls may
// run at once, Stop included. The objects of the environment must outlive
// it.
//
// The operations are implemented by area:
//   FileService.cpp           listing, file and folder operations, folders
//                             and variables
//   FileServiceTransfers.cpp  chunked download and upload, whole-file
//                             digests, the ransomware marker
//   FileServiceSystem.cpp     system information and the service's settings
//   FileServiceBatches.cpp    many small files stored or read in one call,
//                             permission bits set in one call
//   FileServiceDelta.cpp      delta transfers and resumable copies:
//                             signatures, patches into partial files,
//                             their commit, deltas of the service's files

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/DateTime.h"
#include "base/MemoryBudget.h"
#include "base/Stream.h"
#include "config/FLKDCommon.h"
#include "config/FLKDFunctions.h"
#include "config/ServiceSettings.h"
#include "files/FileSystem.h"
#include "files/LocalPaths.h"
#include "files/PartialDigests.h"
#include "files/PartialFiles.h"
#include "files/SafeFilesList.h"
#include "files/SignatureJobs.h"
#include "hashing/HashThread.h"
#include "ransom/RansomDetection.h"

namespace flk {

// A part request refused before any data is read: "Part size too large", or
// an invalid part number or part size.
FLK_DECLARE_EXCEPTION(ETransferPartError, Exception);

// What the file service works with; it holds the references and shares the
// owned parts.
struct FileServiceEnvironment {
  FileSystem& fileSystem;
  SettingsStore& settings;
  // The temporary files of unfinished safe uploads.
  std::shared_ptr<TSafeFilesList> safeFiles;
  // The background hasher; null when there is none (background digests are
  // then refused).
  std::shared_ptr<TAsyncHasher> hasher;
  // The partial files of resumable copies; null when there is none (the
  // delta and resume operations are then refused).
  std::shared_ptr<TPartialFiles> partials = nullptr;
  // The background signature jobs; null when there are none (signatures
  // of large files are then refused).
  std::shared_ptr<TSignatureJobs> signatures = nullptr;
  // The daemon's budget of buffered bytes; null for none. Download parts
  // reserve their bytes from it before reading them and keep the
  // reservation until the answer is sent (KeepForAnswer).
  MemoryBudget* memoryBudget = nullptr;
  // Every operation that would change a file, folder, date or setting is
  // refused (the setting ReadOnly).
  bool readOnly = false;
};

// One part of a download and the file's state after it.
struct DownloadPart {
  // FileSize, PartSize, Remaining, Hash (the part's digest), ShadowMode;
  // with Remaining <= 0 also FileAttrs (the mode value of "getattrs") and
  // the three dates.
  TFLKDDownloadRec Record;
  TBytes Data;
};

// One file read by FileService::GetFiles: its whole content, or why it
// could not be read.
struct FetchedFile {
  TBytes Data;        // the content, read through one descriptor
  TDateTime Mod = 0;  // the file's modification date (whole seconds)
  std::uint32_t Mode = 0;  // the file's permission bits (st_mode & 07777)
  std::string Hash;   // lower-case hexadecimal SHA-256 of Data
  // Set when the entry failed; the other fields are then empty.
  std::exception_ptr Error;
};

// What "deltainfo" tells of a file and of its partial file.
struct DeltaFileInfo {
  // The file's state, when it exists (a regular file; links followed).
  bool Exists = false;
  std::int64_t Size = 0;
  TDateTime Mod = 0;       // whole seconds
  std::uint32_t Mode = 0;  // st_mode & 07777
  // Lower-case hexadecimal SHA-256 of the first `prefix` bytes asked for;
  // empty when none was asked for or the file is shorter.
  std::string PrefixHash;
  // The client-form name of the partial file.
  std::string PartialName;
  // The partial file's size; nullopt when there is none (or something that
  // is not a regular file is in its place).
  std::optional<std::int64_t> PartialSize;
  // Lower-case hexadecimal SHA-256 of the partial's whole content; empty
  // when it is empty or missing.
  std::string PartialHash;
};

// One answer of "deltasignature".
struct DeltaSignaturePiece {
  enum class State { Running, Done, Stopped };
  State Progress = State::Done;
  // Running: the bytes read so far and the file's size.
  std::int64_t Done = 0;
  // Running and Done: the file's size (Done: when its signature was made).
  std::int64_t Size = 0;
  // Done: the file's modification date, the block length, the whole
  // signature's size and the piece of it from the position asked for.
  TDateTime Mod = 0;
  std::uint32_t BlockLength = 0;
  std::int64_t SignatureSize = 0;
  TBytes Data;
};

// One window of a file made by "deltamake".
struct DeltaWindow {
  TBytes Delta;        // one complete delta stream of the bytes [pos, End)
  std::int64_t End = 0;
  std::int64_t Size = 0;   // the file's size, date and permission bits, from
  TDateTime Mod = 0;       // the descriptor that was read
  std::uint32_t Mode = 0;
  std::string Hash;    // lower-case hexadecimal SHA-256 of the bytes [pos, End)
};

// Raises EOperationRefused "Invalid mode M for NAME: only the permission
// bits 0 to 0777 may be set" (M in octal) for a `mode` outside 0 to 0777:
// the set-user-ID, set-group-ID and sticky bits are refused rather than
// dropped, so that a client never believes it set what was not set, and no
// client can make a program that runs as the service's user.
void CheckPermissionBits(std::int64_t mode, const std::string& name);

// HashWholeFile (hashing/HashThread.h) of a file opened through
// `fileSystem`, stopped between blocks once `stop` is requested: the digest
// function of the service's background hasher.
std::string HashWholeFile(FileSystem& fileSystem, const std::string& filename,
                          EHashMethod hashMethod, std::stop_token stop = {});

// The local path of the partial file of the local target `targetPath`:
// delta::PartialFileName of its last component, in its folder.
std::string PartialFilePath(const std::string& targetPath);

// The signature (delta/RsyncDelta.h) of the whole file `filename` opened
// through `fileSystem`, read in blocks, adding the bytes read to `done`
// and ending between two blocks once `stop` is requested: the make
// function of the service's background signature jobs.
TSignatureJobs::Made MakeFileSignature(FileSystem& fileSystem, const std::string& filename,
                                       std::uint32_t blockLength, std::atomic<std::int64_t>& done,
                                       std::stop_token stop);

class FileService {
 public:
  explicit FileService(FileServiceEnvironment environment);
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Stops the long loops of every running and later call (see above), the
  // background hasher (TAsyncHasher::Stop, which waits for its thread) and
  // the background signature jobs (TSignatureJobs::Stop, likewise). Returns
  // once both have stopped; calls on other threads end after the block they
  // are reading.
  void Stop();

  // Raises EAccessDenied kReadOnlyRefusal when the service is read-only.
  void CheckWritable() const;

  // ---------------------------------------------------------------- listing

  // ListFolder (files/LocalPaths.h): false when `path` is not a folder;
  // raises EScanFailed; otherwise visits each entry.
  bool List(const std::string& path, const std::function<void(ListingEntry&&)>& visit);

  // ---------------------------------------------------------------- files

  // DeleteLocalFile, then forgets the name as a safe-copy target.
  void Delete(const std::string& filename);
  // RenameLocalFile, then forgets the old name as a safe-copy target.
  void Rename(const std::string& oldFilename, const std::string& newFilename);
  bool FileExists(const std::string& filename);
  bool DirExists(const std::string& path);

  // The mode value of "getattrs" (ModeToClientAttr) after CheckPath(File),
  // respectively CheckPath(Entry).
  std::int64_t GetAttrs(const std::string& filename);
  std::int64_t GetDirAttrs(const std::string& path);

  FileDates GetDates(const std::string& filename);
  FileDates GetDirDates(const std::string& path);
  // SetLocalDates on a file, respectively a folder; never raises.
  // Read-only: each step asked for holds the refusal.
  TIOResultDetails SetDates(const std::string& filename, TDateTime mod, TDateTime create,
                            TDateTime access);
  TIOResultDetails SetDirDates(const std::string& path, TDateTime mod, TDateTime create,
                               TDateTime access);

  // ---------------------------------------------------------------- folders

  // Creates `path` and its missing parents (mode 0777 less the umask), then
  // sets its dates. Raises EInOutError "Unable to create directory" for an
  // empty path and EOperationRefused "Could not create directory: <path>"
  // when a folder cannot be created (a file in the way included).
  TIOResultDetails MakeDir(const std::string& path, TDateTime mod, TDateTime create,
                           TDateTime access);
  // Removes the empty folder `path` (never a link). Raises EOperationRefused
  // "Could not delete directory: <path>".
  void RmDir(const std::string& path);
  // Moves the folder tree in one rename, so it is never left half moved.
  // Missing parents of the destination are created first and removed again
  // when the move fails. Raises the path checks' errors, or EInOutError "The
  // source directory is the same as the destination directory", "The
  // specified directory already exists", "Cannot create directory "<parent>".
  // <reason>" or "Cannot move directory "<old>" to "<new>". <reason>".
  void MoveDir(const std::string& oldPath, const std::string& newPath);

  // ---------------------------------------------------------------- folders and variables

  // The folder that stands for `dir`; nullopt for an ordinal that names
  // none. ECD_Library (the working folder) raises EOSError when it cannot be
  // read.
  std::optional<std::string> CommonDir(ECommonDirectories dir);
  // EvaluateVariables (files/FLKDVariables.h).
  std::string EvalVariable(const std::string& variable);

  // ---------------------------------------------------------------- download

  // Part `partNum` (from 1) of `partSize` bytes of `filename`; the file
  // is opened and closed within the call. A part that starts at or after
  // the end is empty. A part size of 0 holds no bytes with `arrayOutput`
  // and the whole file without. The part's bytes are reserved from the
  // memory budget (waiting while it is used up) before they are read, and
  // the reservation is handed to KeepForAnswer. Raises ETransferPartError
  // for a part number below 1, a negative part size, a part size above
  // kMaxTransferPartSize or a part that would hold more than that (before
  // the file is opened); EFOpenError when the file cannot be opened (not a
  // regular file included); EReadError when the file holds fewer bytes than
  // its size promised; EOperationStopped; the path check's error when the
  // file vanished before the last part's attributes and dates were read.
  DownloadPart Download(const std::string& filename, std::int64_t partNum,
                        std::int64_t partSize, EHashMethod hashMethod,
                        EShadowCopyMode shadowCopyMode, bool arrayOutput);
  // FileName, FileAttrs and the three dates of `filename`; raises the path
  // check's error.
  TFLKDDownloadRec DownloadStart(const std::string& filename);

  // The file `filename` opened for reading, for a whole-file transfer.
  std::unique_ptr<TStream> OpenForSending(const std::string& filename);

  // ---------------------------------------------------------------- upload

  // Creates or empties `filename`; with `safeCopy` the name is first
  // listed as a safe-copy target (and stays listed when creating fails).
  // Raises EFCreateError.
  void UploadStart(const std::string& filename, bool safeCopy);
  // Creates or empties `filename` and returns it open for writing, for a
  // whole-file transfer. Raises EFCreateError.
  std::unique_ptr<TStream> CreateForReceiving(const std::string& filename);
  // Writes `data` at `pos` (a negative position: at the end of the file),
  // reads the written range back and compares its digest with `hash`,
  // ignoring ASCII letter case (no comparison when `hash` is empty or
  // `hashMethod` names no digest). Raises EOperationRefused "The file cannot
  // be uploaded because the upload was not started correctly: <reason>"
  // when the file cannot be opened, "The file cannot be opened: <reason>"
  // for any other failure to open it, and "Written data is corrupt, pos=P,
  // length=L, hashMethod=M" when the digests differ; write and read errors
  // (a full disk: EWriteError) are raised as they are. Bytes written before
  // a failure stay.
  void UploadPart(const std::string& filename, const TBytes& data, std::int64_t pos,
                  const std::string& hash, EHashMethod hashMethod);
  // Renames the safe copy `safeFilename` over `filename` (when both are
  // given) and sets the dates of the result. Failed steps are reported in
  // the result (kRename: "File does not exist to be renamed: <name>",
  // "Rename failed" or a refusal; the date steps); the dates are not set
  // after a failed rename. Read-only: kRename, or without a rename each
  // date step asked for, holds the refusal. Attributes and security descriptors have no counterpart here.
  TIOResultDetails UploadFinish(const std::string& safeFilename, const std::string& filename,
                                TDateTime modDateTime, TDateTime createDateTime,
                                TDateTime accessDateTime);

  // ---------------------------------------------------------------- many small files

  // Stores each entry of `files` whole, as a safe copy, in order and
  // independently of the others; returns one outcome per entry, in order:
  // null when the file was stored, else the entry's error. Raises, before
  // anything is written, ETooManyFiles "Too many files in one request: N
  // (at most 4096)" for more than kMaxBatchFiles entries and EAccessDenied
  // kReadOnlyRefusal when the service is read-only.
  // An entry with Unreadable set fails with that error. The others are
  // checked first: the path text (CheckPathText's errors), the mode when
  // one is given (CheckPermissionBits) and the digest (Hash must be the
  // SHA-256 of Data, ASCII case ignored, else EOperationRefused "The data of
  // NAME does not match its digest").
  // Then, for each entry that passed, with `makeFolders` the missing
  // folders above its path are created as MakeDir creates them (EOperation-
  // Refused "Could not create directory: PATH"); its content is written to
  // a new hidden file beside it (created exclusively, never over an existing
  // entry), which gets the date Mod and is renamed over the path. With a
  // Mode the hidden file is created for its owner only (0600) and gets the
  // Mode before the rename, so no one else can open it on the way (EOSError
  // "Cannot set the mode of "PATH". REASON" when that fails); without, it
  // gets the mode a new file gets. A missing
  // folder fails with EDirectoryNotFoundException "The specified path was
  // not found", a path outside the served folders with its EAccessDenied
  // (naming the path), a folder in the way with EFCreateError "Cannot
  // create file "PATH". Is a directory" (the folder untouched); write errors
  // (a full disk) as they are raised. A failed entry leaves its path as it
  // was and no hidden file behind. The hidden files are listed in the
  // safe-files list while the call runs (one journal write lists them all,
  // one unlists them), so that a crash leaves none; nothing is flushed to
  // the disk. Once the service stops, the entries not yet begun fail with
  // EOperationStopped. Entries naming the same path are stored in order.
  std::vector<std::exception_ptr> PutFiles(std::span<const TPutFileItem> files, bool makeFolders);

  // Reads the entries of `files` in order while the answer's file bytes
  // stay within `maxBytes` (0, negative or above kMaxBatchAnswerBytes:
  // kMaxBatchAnswerBytes); the first entry is always answered. Returns one
  // FetchedFile per entry answered, in order (a prefix of `files`). Raises
  // ETooManyFiles as PutFiles does, and EOperationStopped once the service
  // stops. An entry fails (FetchedFile::Error, costing no bytes) with its
  // Unreadable error, CheckPathText's errors, EAccessDenied, the path
  // check's errors for a missing file, EOperationRefused "Not a regular
  // file: NAME" (a folder, a FIFO, a device), EOperationRefused "NAME is
  // larger than one answer may hold (N bytes); use download" for a file
  // above the limit, or its open or read error. Each file is opened once;
  // its size, date and permission bits come from that descriptor, and its bytes are reserved
  // from the memory budget (handed to KeepForAnswer) before they are read.
  // A file that shrinks meanwhile is answered with the bytes read.
  std::vector<FetchedFile> GetFiles(std::span<const TGetFileItem> files, std::int64_t maxBytes);

  // ---------------------------------------------------------------- permission bits

  // Gives each entry of `files` its Mode, in order and independently of
  // the others; returns one outcome per entry (null when the mode was set,
  // else the entry's error). Raises ETooManyFiles as PutFiles does and
  // EAccessDenied kReadOnlyRefusal when the service is read-only, before
  // anything is changed. An entry fails with its Unreadable error,
  // CheckPathText's errors, CheckPermissionBits' refusal, the path check's
  // error for a missing path (EPathCheck::Entry; links are followed),
  // EAccessDenied for a path (or a link's target) outside the served
  // folders, EOperationRefused "Not a regular file or folder: NAME" (a
  // FIFO, a device, a socket), or EOSError "Cannot set the mode of "PATH".
  // REASON". Once the service stops, the entries not yet begun fail with
  // EOperationStopped.
  std::vector<std::exception_ptr> SetModes(std::span<const TSetModeItem> files);

  // ---------------------------------------------------------------- delta transfers

  // The partial file of a copy into `file` is the hidden file
  // PartialFileName(last component) in the same folder (delta/
  // PartialFileName.h); the partial files the service makes are listed in
  // TPartialFiles while they exist. All five operations raise the path
  // text's errors (CheckPathText), EAccessDenied for a path outside the
  // served folders, and EOperationStopped once the service stops (digests
  // and reads stop between two blocks). Without a partial-file registry
  // (FileServiceEnvironment::partials) every one raises Exception "Delta
  // transfers are not served".

  // The state of `file` and of its partial file. With `prefix` > 0 and at
  // most the file's size, also the SHA-256 of its first `prefix` bytes
  // (read through one descriptor, whose status is then answered). Raises
  // EOperationRefused "Not a regular file: NAME" for a folder or a special
  // file and the path checks' EDirectoryNotFoundException for a missing
  // folder; a missing file is answered with Exists false.
  DeltaFileInfo DeltaInfo(const TDeltaFile& file, std::int64_t prefix);
  // The signature of the current content of `file` with `blockLength`
  // (CheckBlockLength's EDeltaError), the piece of at most
  // kMaxSignaturePiece bytes from `pos`. A file of at most
  // kLargestInCallSignatureSize bytes is signed within the call, a larger
  // one by a background job (TSignatureJobs, keyed by the local path),
  // started by the first call and polled by later ones; the job is dropped
  // once an answer held the signature's last byte. `stop` drops the job
  // (stopping it) and answers Stopped. Raises the job's errors
  // (TSignatureJobs::PollJob), EOperationRefused "Not a regular file:
  // NAME", the path checks' errors for a missing file, EOperationRefused
  // "Position POS is beyond the end of the signature of NAME (N bytes)",
  // and Exception "Signatures of large files are not made by this service"
  // when a file needs a job and there are no jobs. The answer's bytes are
  // reserved from the memory budget (KeepForAnswer).
  DeltaSignaturePiece DeltaSignature(const TDeltaFile& file, std::int64_t blockLength, std::int64_t pos,
                                     bool stop);
  // Applies `delta` (one complete delta stream; empty with `size` 0: no
  // output) and writes its output, which must be exactly `size` bytes
  // (0..kMaxDeltaWindow), at `pos` of the partial file of `file`; returns
  // the lower-case hexadecimal SHA-256 of the bytes written. `pos` 0
  // creates the partial anew (listed first, an old one removed, then
  // created exclusively with mode 0600, never through a link); `pos` > 0
  // needs a partial of exactly `pos` bytes. With `basis`, the delta's
  // copies read from `file` itself through one descriptor, whose size and
  // modification date (whole seconds) must be the basis's. Refused before
  // anything is touched, with EAccessDenied kReadOnlyRefusal when
  // read-only and EOperationRefused "Invalid position POS" or "Invalid
  // window size SIZE (0 to 67108864 bytes)"; and, the partial left alone,
  // with EOperationRefused "There is no partial file of NAME" and "The
  // partial file of NAME holds N bytes, not POS". Any later failure removes
  // and unlists the partial (`file` is never changed): EOperationRefused
  // "NAME changed since its signature was made", EDeltaError for a
  // malformed delta, "The delta copies from a basis, but none was named",
  // "The delta makes more than SIZE bytes", "The delta makes N bytes, not
  // SIZE", create, read and write errors; except EOperationStopped, after
  // which the partial is cut back to `pos` bytes.
  std::string DeltaPatch(const TDeltaFile& file, std::int64_t pos, std::int64_t size,
                         std::span<const std::uint8_t> delta, const std::optional<TDeltaBasis>& basis);
  // Puts the partial file of `file` in its place: it must hold `size` bytes
  // and, with a non-empty `hash`, match it (SHA-256, ASCII case ignored);
  // then it gets the modification date `mod` (its access time kept), the
  // permission bits `mode` (CheckPermissionBits), else those of the
  // existing `file`, else the mode of a new file, and is renamed over
  // `file` and unlisted. Refused before anything is touched with
  // EAccessDenied kReadOnlyRefusal, CheckPermissionBits' refusal,
  // EOperationRefused "Missing modification date" and "There is no partial
  // file of NAME"; with the partial removed, EOperationRefused "The partial
  // file of NAME holds N bytes, not SIZE" and "The data of NAME does not
  // match its digest". A failure to set the date or the mode (EOSError) or
  // to rename (EFCreateError "Cannot create file "PATH". REASON") leaves
  // the partial as it is.
  void DeltaCommit(const TDeltaFile& file, std::int64_t size, const std::string& hash,
                   std::optional<TDateTime> mod, std::optional<std::int64_t> mode);
  // A delta of the bytes of `file` from `pos` against `signature` (a whole
  // signature; empty: literal bytes only), read through one descriptor in
  // blocks until the delta reaches `maxBytes` (0, negative or above
  // kMaxDeltaAnswerBytes: kMaxDeltaAnswerBytes), `length` bytes (0,
  // negative or above kMaxDeltaMakeRead: kMaxDeltaMakeRead) were read or
  // the file's size (from that descriptor) is reached.
  // Raises EOperationRefused "Invalid position POS" (negative), "Position
  // POS is beyond the end of NAME (SIZE bytes)", "Not a regular file: NAME",
  // the path checks' errors for a missing file, EFOpenError, EDeltaError
  // for a signature that does not parse. The answer's bytes are reserved
  // from the memory budget (KeepForAnswer) before the file is read.
  DeltaWindow DeltaMake(const TDeltaFile& file, std::span<const std::uint8_t> signature, std::int64_t pos,
                        std::int64_t maxBytes, std::int64_t length);

  // ---------------------------------------------------------------- digests

  // HashWholeFile of `filename`, opened through the file system.
  std::string Hash(const std::string& filename, EHashMethod hashMethod);
  // Files of unknown size (-1) and above kLargestInCallHashSize go to the
  // background hasher (see TAsyncHasher for the poll answers); smaller ones
  // are digested within the call (EHS_HasValue). A failed digest raises
  // EOperationRefused "Hash Exception: <message>"; raises Exception "The
  // background hasher is not running" when a file goes to the background and
  // there is no hasher.
  TAsyncHasher::TPollResult HashAsync(const std::string& filename, EHashMethod hashMethod,
                                      std::int64_t filesize);

  // ---------------------------------------------------------------- system

  TFileSystemDetails FSDetails();
  // The product version and platform; TCPTransfersPort is `tcpServerPort`;
  // Extensions names "putfiles", "getfiles", "setmode" and the five delta
  // extensions (kDeltaExtensions).
  // Raises EConvertError when the product version is not numeric.
  TFLKDVersionInfo GetVersionInfo(std::int32_t tcpServerPort);
  // ReadSettings of the settings store.
  TFLKDConfigRecord GetSettings();
  // Refuses a service port above 65535 with EOperationRefused "Invalid
  // service port <port>: a port is at most 65535" (a port of 0 or less
  // keeps the stored one). Then checks that a management address it is
  // given answers (a logon probe with the probe user) and stores nothing
  // when it does not; then writes the settings (an empty `password`
  // without `resetPasswordToBlank` keeps the stored password).
  void SetSettings(const std::string& flkmAddress, const std::string& password,
                   bool resetPasswordToBlank, std::int32_t flkmPort, std::int32_t flkdPort,
                   std::int64_t cacheSize);
  // True when `path` names a folder (links followed).
  bool DoesDriveExist(const std::string& path);

  // ---------------------------------------------------------------- ransomware marker

  TRansomDetectionRec RequestRansomDetectState();
  // RansomMarker::Init: raises EOperationRefused with the refusal.
  void InitRansomDetection(const std::string& filename, const std::string& md5Hash,
                           const TBytes& data);

 private:
  // FileAttrs and the three dates of `filename` into `record`; raises the
  // path check's error.
  void ReadAttrsAndDates(const std::string& filename, TFLKDDownloadRec& record);
  // The read-only refusal under each date step that `mod`, `create` and
  // `access` ask for (a value above kUnreadableDateTime).
  static TIOResultDetails RefusedDates(TDateTime mod, TDateTime create, TDateTime access);
  // The marker file's access through the file system.
  RansomMarker::FileAccess MarkerFileAccess();
  // One entry of PutFiles that passed its checks, stored through the new
  // hidden file `temporary`; `madeFolders` holds the folders known to exist
  // in this call (with `makeFolders`). Raises the entry's error.
  void PutFile(const TPutFileItem& file, const std::string& temporary, bool makeFolders,
               std::unordered_set<std::string>& madeFolders);
  // One entry of GetFiles within `limit` bytes; nullopt when it does not
  // fit beside the `held` bytes already in the answer. Raises the entry's
  // error.
  std::optional<FetchedFile> GetFile(const TGetFileItem& file, std::int64_t limit,
                                     std::int64_t held);
  // One entry of SetModes. Raises the entry's error.
  void SetMode(const TSetModeItem& file);
  // The partial-file registry; raises when there is none.
  TPartialFiles& Partials();
  // The partial file of `file` opened for a patch at `pos`, listed; raises
  // the refusals of DeltaPatch that leave the partial alone.
  std::unique_ptr<TStream> OpenPartialForPatch(const TDeltaFile& file, const std::string& partial,
                                               std::int64_t pos);
  // DeltaCommit after its checks of the parameters, on `partial`.
  void CommitPartial(const TDeltaFile& file, const std::string& partial, std::int64_t size,
                     const std::string& hash, TDateTime mod, std::optional<std::int64_t> mode);
  // Applies `delta` to the open partial at `pos` (DeltaPatch after the
  // partial is open); returns the digest of the bytes written.
  // `running`, when given, is fed the bytes written too.
  std::string PatchInto(TStream& partial, const TDeltaFile& file, std::int64_t size,
                        std::span<const std::uint8_t> delta, const std::optional<TDeltaBasis>& basis,
                        TPieceDigest* running);

  // Constant after construction.
  FileSystem& fileSystem_;
  SettingsStore& settings_;
  const std::shared_ptr<TSafeFilesList> safeFiles_;
  const std::shared_ptr<TAsyncHasher> hasher_;
  const std::shared_ptr<TPartialFiles> partials_;
  const std::shared_ptr<TSignatureJobs> signatures_;
  MemoryBudget* const memoryBudget_;
  const bool readOnly_;
  // Requested by Stop; thread-safe by itself.
  std::stop_source stop_;
  RansomMarker ransomMarker_;
  // Thread-safe by itself.
  PartialDigests partialDigests_;
};

}  // namespace flk
