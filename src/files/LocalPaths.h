#pragma once
// Path helpers of the file service: existence tests, deleting and renaming,
// the two attribute encodings sent to clients, the path checks that
// operations run before they touch a path, reading and setting time stamps,
// and the folder listing. Every one reaches the disk through the FileSystem
// it is given.
//
// Paths are local paths as UTF-8 (or any bytes the file system holds). A
// path that contains a NUL byte never reaches the system, which would see
// only the text before the NUL: the path checks refuse it as invalid
// characters, existence tests find nothing there, and every change fails.
//
// Date-times are UTC day numbers (base/DateTime.h) taken straight from the
// file system's seconds since 1970; sub-second parts are dropped both ways.
//
// A path outside the served folders (FileSystem.h) makes every function
// raise the file system's EAccessDenied, except where said otherwise.
//
// Thread safety: every function keeps no state and may run on any number of
// threads at once; concurrent changes to the same path give whatever the
// file system gives.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <functional>
#include <memory>
#include <string_view>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "config/FLKDCommon.h"
#include "files/FileSystem.h"

namespace flk {

// ---------------------------------------------------------------- errors

// CheckPath raises only EPathCheckError and the classes derived from it:
// EPathTooLongException "The specified path is too long" (both declared in
// config/FLKDCommon.h, as decoding client names raises it too) and these.
// "Path is empty", "Invalid characters in path".
FLK_DECLARE_EXCEPTION(EArgumentException, EPathCheckError);
// "The specified path was not found".
FLK_DECLARE_EXCEPTION(EDirectoryNotFoundException, EPathCheckError);
// "The specified file was not found".
FLK_DECLARE_EXCEPTION(EFileNotFoundException, EPathCheckError);
// "Delete failed", "Rename failed".
FLK_DECLARE_EXCEPTION(EFileOperationError, Exception);
// A folder operation that cannot go on: "Unable to create directory",
// "The specified directory already exists", "The source directory is the
// same as the destination directory", and failures while moving a folder.
FLK_DECLARE_EXCEPTION(EInOutError, Exception);

// The longest path, in characters as clients count them (UTF-16 code units
// of the UTF-8 text), that the path checks accept.
inline constexpr std::size_t kMaxPathLength = 4096;

// ---------------------------------------------------------------- existence

// True when `aPath` names an existing folder, symbolic links followed.
bool LocalDirectoryExists(FileSystem& aFileSystem, const std::string& aPath);
// True when `aPath` names an existing entry that is not a folder, symbolic
// links followed (a link whose target is missing does not count).
bool LocalFileExists(FileSystem& aFileSystem, const std::string& aPath);

// ---------------------------------------------------------------- delete and rename

// Removes the directory entry `aFilename` when it names an existing entry
// that is not a folder, symbolic links followed for that test (a link to a
// file is removed itself and its target stays; so is a link that leads
// outside the served folders, whatever its target). Returns "" when the entry
// was removed and also when there was nothing to remove: a missing path, a
// symbolic link whose target is missing or that loops, a folder. Raises
// EFileOperationError "Delete failed" when the removal fails, when the path
// cannot be examined (no search permission on a folder part, too long) and
// for a path holding a NUL byte.
void DeleteLocalFile(FileSystem& aFileSystem, const std::string& aFilename);

// Renames the entry `aOldFilename` (a file, link or folder) to
// `aNewFilename` in one step, replacing an existing target file, or an empty
// folder by a folder. Raises EFileOperationError "Rename failed" otherwise
// (a missing source, no permission, a folder in place of a file or the
// reverse, a non-empty target folder, another file system, a NUL byte in
// either path); the target is then unchanged.
void RenameLocalFile(FileSystem& aFileSystem, const std::string& aOldFilename,
                     const std::string& aNewFilename);

// ---------------------------------------------------------------- attributes

// Attribute flags of a directory entry on this machine, as a listing works
// them out; LocalAttrToClientAttr turns them into the client's bits. Only
// read-only, hidden, directory and symbolic link are ever set here.
enum TLocalAttr : std::int32_t {
  LA_ReadOnly = 1 << 0,
  LA_Hidden = 1 << 1,
  LA_System = 1 << 2,
  LA_Directory = 1 << 3,
  LA_Archive = 1 << 4,
  LA_Temporary = 1 << 5,
  LA_SymLink = 1 << 6,
  LA_Compressed = 1 << 7,
  LA_Encrypted = 1 << 8,
  LA_Virtual = 1 << 9,
};
// The local attribute value of an entry whose status cannot be read.
inline constexpr std::int32_t kLocalAttrUnreadable = -1;

// True for the names a listing marks hidden: a leading "." and at least four
// characters (".abc" and "..ab" are hidden; ".ab", "...", "." and ".." are
// not). Characters are counted as kMaxPathLength counts them.
bool IsHiddenName(std::string_view aName);

// The client's attribute bits of a listing entry for local flags
// `aLocalAttr`: read-only 1, hidden 2, system 4, directory 16, archive 32,
// temporary 256, compressed 2048, encrypted 16384, virtual 65536, symbolic
// link 131072. kLocalAttrUnreadable gives -1; bits outside TLocalAttr are
// ignored.
std::int64_t LocalAttrToClientAttr(std::int32_t aLocalAttr);

// The mode value of "getattrs" for the status mode `aMode` (st_mode): the
// file type (pipe 0x80, character device 0x8, folder 0x10, block device
// 0x8000, symbolic link 0x20000, socket 0x40000, regular file 0) plus the
// permission bits from 0x100000 (owner read) up to 0x10000000 (others
// execute), set-user-ID 0x20000000, set-group-ID 0x40000000 and sticky
// 0x80000000. A 0644 file gives 0x4B00000, a 0755 folder 0x16F00010.
std::int64_t ModeToClientAttr(std::uint32_t aMode);

// ---------------------------------------------------------------- path checks

enum class EPathCheck {
  // The folder part exists and the path names an existing entry that is not
  // a folder.
  File,
  // The path names an existing folder.
  Folder,
  // The path names an existing file or folder.
  Entry,
};

// Checks that `aPath` could name an entry, without looking at the file
// system: raises EPathTooLongException "The specified path is too long" for
// a path of more than kMaxClientFileNameBytes bytes before anything else;
// then EArgumentException "Path is empty" or "Invalid characters in path" (a
// NUL byte), or EPathTooLongException (over kMaxPathLength characters).
void CheckPathText(const std::string& aPath);

// Checks `aPath` for `aCheck`, symbolic links followed. Raises, in this
// order of tests:
//   what CheckPathText raises; EPathTooLongException "The specified path is
//   too long" also for a path or name longer than the system takes;
//   File:   EDirectoryNotFoundException "The specified path was not found"
//           when the folder part is not an existing folder, else
//           EFileNotFoundException "The specified file was not found" when
//           the path is missing or a folder;
//   Folder: EDirectoryNotFoundException "The specified path was not found"
//           when the path is missing or not a folder;
//   Entry:  EDirectoryNotFoundException "The specified path was not found"
//           when the path is missing.
// A path that cannot be examined (a symbolic-link loop, no search permission
// on a folder part) counts as missing.
void CheckPath(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck);

// CheckPath, returning the status (symbolic links followed) that the check
// read, so that a caller reads the entry once.
struct stat CheckPathStatus(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck);

// Opens the regular file `aPath` (named `aName` by the client) for reading
// with its status. A path that is not a regular file raises
// EOperationRefused "Not a regular file: NAME"; a missing one the errors of
// CheckPath for a file; else the file system's open error.
std::unique_ptr<TStream> OpenRegularToRead(FileSystem& aFileSystem, const std::string& aPath,
                                           const std::string& aName, struct stat& aStatus);

// ---------------------------------------------------------------- time stamps

// The date-time that stands for a time that could not be read. Setting a
// time skips every value up to and including it.
inline constexpr TDateTime kUnreadableDateTime = 1.0;

// A file time from stat() as a UTC day number, whole seconds (the
// nanoseconds are dropped).
TDateTime FileTimeToDateTime(const struct timespec& aTime);

// The time stamps of an entry as clients see them.
struct FileDates {
  TDateTime Mod = 0;     // last modification
  TDateTime Create = 0;  // status change, sent in place of a creation time
  TDateTime Access = 0;  // last access
};

// The dates a status holds.
FileDates DatesOf(const struct stat& aStatus);

// The dates of `aPath` after CheckPathStatus(aPath, aCheck), which raises.
FileDates LocalDates(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck);

// Sets the time stamps of `aPath` (symbolic links followed), in this order:
//   aMod > 1.0:    CheckPath(aPath, aCheck), then the modification time to
//                  aMod, the access time kept; a failure adds
//                  TIOResultDetails::kDateModified with its message;
//   aCreate > 1.0: CheckPath only (creation times cannot be set here); a
//                  failure adds kDateCreated;
//   aAccess > 1.0: CheckPath, then the access time to aAccess, the
//                  modification time kept; a failure adds kDateAccessed.
// Values of 1.0 or less (0.0 for an absent parameter, 1.0 for a time that
// could not be read) and NaN are skipped without a check. A date-time
// becomes whole seconds since 1970, the fraction dropped. The message is the
// check's message, or the system's description of the failed update
// ("Invalid argument" for a date-time outside the years 1 to 9999), or the
// refusal of a path outside the served folders. Every
// step runs whatever the earlier ones gave; nothing is raised.
void SetLocalDates(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck,
                   TDateTime aMod, TDateTime aCreate, TDateTime aAccess, TIOResultDetails& aDetails);

// ---------------------------------------------------------------- listing

// One entry of a folder listing.
struct ListingEntry {
  std::string Name;        // the entry's name, EncodeRemoteFileName'd
  std::int64_t Size = 0;   // st_size of the entry itself (a link's length)
  std::int64_t Attr = -1;  // LocalAttrToClientAttr of the entry's flags
  TDateTime Mod = kUnreadableDateTime;
  TDateTime Create = kUnreadableDateTime;
  TDateTime Access = kUnreadableDateTime;
  std::string Link;
};

// "Scan failed on [D] with error code N": the folder D (with a trailing
// "/") cannot be opened or its first entry cannot be read; N is the errno
// value (13: no permission).
FLK_DECLARE_EXCEPTION(EScanFailed, Exception);

// Lists folder `aPath` (with or without a trailing "/"; a symbolic link to
// a folder is listed as the folder): false, nothing visited, when `aPath` is
// not an existing folder (missing, a file, empty, a NUL byte); raises
// EScanFailed when the folder cannot be opened or its first entry cannot be
// read; otherwise calls `aVisit` with one entry per directory entry, "." and
// ".." included, in the order the folder yields them, and returns true. The
// entries:
//   Size    st_size of the entry itself, 0 for an entry that vanished
//   Attr    LocalAttrToClientAttr of: read-only when the process may not
//           write the path (access test), hidden (IsHiddenName), directory
//           for a folder or a link to one, symbolic link; -1 when the
//           entry's status cannot be read
//   Mod     modification time of the entry itself
//   Create  status-change time, links followed
//   Access  access time, links followed
//   Link    a link's text as read when its target exists, else ""
// A time that cannot be read (a dangling link, an entry that vanished) is
// kUnreadableDateTime. A failure while reading later entries ends the
// listing early.
bool ListFolder(FileSystem& aFileSystem, const std::string& aPath,
                const std::function<void(ListingEntry&&)>& aVisit);

}  // namespace flk
