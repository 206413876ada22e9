/*
 * Translates local file-system state into the client's terms and checks paths before they are
 * used. Every operation goes through the FileSystem object passed in: its Status, Unlink, Rename,
 * SetTimes and ListFolder calls return an errno value, 0 on success, and Status may raise
 * EAccessDenied. CheckPathStatus is the central check: it validates the path text, optionally the
 * containing folder, and then the path itself, throwing typed not-found or too-long errors.
 * CheckPath, LocalDates, OpenRegularToRead and each date step of SetLocalDates build on it. The
 * date steps collect their failures in TIOResultDetails instead of throwing.
 */
#include "files/LocalPaths.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "base/Text.h"

namespace flk {

namespace {

// Message texts of the exceptions thrown below.
constexpr char kDeleteFailed[] = "Delete failed";
constexpr char kRenameFailed[] = "Rename failed";
constexpr char kPathEmpty[] = "Path is empty";
constexpr char kInvalidCharacters[] = "Invalid characters in path";
constexpr char kPathTooLong[] = "The specified path is too long";
constexpr char kPathNotFound[] = "The specified path was not found";
constexpr char kFileNotFound[] = "The specified file was not found";

// A POSIX path cannot hold a NUL byte, so CheckPathText refuses any text that contains one.
bool HasNul(const std::string& aPath) noexcept { return aPath.find('\0') != std::string::npos; }

// Characters as clients count them: UTF-16 code units.
std::size_t CharacterCount(std::string_view aText) {
  // Pure ASCII text has one UTF-16 unit per byte, so the conversion runs only once a byte of 0x80
  // or above appears. For example, "é" is two bytes but one unit.
  for (const char c : aText) {
    if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToUtf16(aText).size();
  }
  return aText.size();
}

// The folder part of a path: the text before the last "/", "/" for a path
// directly below the root, "." for a bare name.
std::string FolderPart(const std::string& aPath) {
  // For example, "/a/b.txt" gives "/a", "/b.txt" gives "/", and "b.txt" gives ".".
  const auto slash = aPath.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return aPath.substr(0, slash);
}

// Sets one time stamp of `aPath` (links followed) to `aValue`, the other
// kept; `aIndex` 0 is the access time, 1 the modification time. Returns ""
// or the system's description of the failure.
std::string SetTimeStamp(FileSystem& aFileSystem, const std::string& aPath, TDateTime aValue,
                         int aIndex) {
  const std::optional<std::int64_t> seconds = DateTimeToUnix(aValue);
  // A date with no Unix-seconds form is reported as the EINVAL text, and the file is never
  // touched.
  if (!seconds) return SystemErrorText(EINVAL);
  // UTIME_OMIT leaves a stamp as it is. Only the slot at aIndex gets the new seconds, with zero
  // nanoseconds.
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  times[aIndex] = {static_cast<time_t>(*seconds), 0};
  if (const int error = aFileSystem.SetTimes(aPath, times); error != 0) return SystemErrorText(error);
  return {};
}

// One step of SetLocalDates: the check, then `aSet` (which returns "" or a
// failure text); a failure goes into `aDetails` under `aBit`.
template <class SetFn>
void DateStep(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck,
              std::int32_t aBit, TIOResultDetails& aDetails, SetFn aSet) {
  std::string error;
  // Only path-check and access-denied errors become entries in aDetails; any other exception
  // propagates to the caller.
  try {
    CheckPath(aFileSystem, aPath, aCheck);
    error = aSet();
  } catch (const EPathCheckError& e) {
    error = e.what();
  } catch (const EAccessDenied& e) {
    error = e.what();
  }
  if (!error.empty()) aDetails.AddError(aBit, error);
}

// The listing entry of `aEntry`.
ListingEntry MakeListingEntry(const FolderEntry& aEntry) {
  ListingEntry result;
  result.Name = EncodeRemoteFileName(aEntry.name);
  // Without its own status, the entry carries only its encoded name; size, attributes and dates
  // keep their defaults.
  if (!aEntry.haveOwnStatus) return result;
  const bool isLink = S_ISLNK(aEntry.ownStatus.st_mode);
  std::int32_t attr = 0;
  if (!aEntry.writable) attr |= LA_ReadOnly;
  if (IsHiddenName(aEntry.name)) attr |= LA_Hidden;
  // The directory flag comes from the target's status, so a link to a folder counts as a folder.
  // The link flag comes from the entry's own status.
  if (aEntry.haveTargetStatus && S_ISDIR(aEntry.targetStatus.st_mode)) attr |= LA_Directory;
  if (isLink) attr |= LA_SymLink;
  // Size and modification time belong to the entry itself, which is the link for a link. The
  // create and access dates come from the target, with Create taken from its status-change time.
  result.Size = aEntry.ownStatus.st_size;
  result.Attr = LocalAttrToClientAttr(attr);
  result.Mod = FileTimeToDateTime(aEntry.ownStatus.st_mtim);
  if (aEntry.haveTargetStatus) {
    result.Create = FileTimeToDateTime(aEntry.targetStatus.st_ctim);
    result.Access = FileTimeToDateTime(aEntry.targetStatus.st_atim);
  }
  result.Link = aEntry.linkText;
  return result;
}

}  // namespace

// ---------------------------------------------------------------- existence

bool LocalDirectoryExists(FileSystem& aFileSystem, const std::string& aPath) {
  struct stat status {};
  // The true argument follows links, as in DeleteLocalFile, so a link to a folder counts as a
  // folder. Any Status error gives false, but an EAccessDenied propagates.
  return aFileSystem.Status(aPath, true, status) == 0 && S_ISDIR(status.st_mode);
}

bool LocalFileExists(FileSystem& aFileSystem, const std::string& aPath) {
  struct stat status {};
  // Anything that is not a directory counts as a file, devices and sockets included.
  return aFileSystem.Status(aPath, true, status) == 0 && !S_ISDIR(status.st_mode);
}

// ---------------------------------------------------------------- delete and rename

void DeleteLocalFile(FileSystem& aFileSystem, const std::string& aFilename) {
  struct stat status {};
  int error = 0;
  try {
    // If the fallback below accepts the link, error stays 0 and status holds the link's own
    // status, so only the link itself is unlinked.
    error = aFileSystem.Status(aFilename, true, status);
  } catch (const EAccessDenied&) {
    // A link that leads outside the served folders: the link itself goes
    // when it lies within them (else its own status is refused as well).
    if (aFileSystem.Status(aFilename, false, status) != 0 || !S_ISLNK(status.st_mode)) throw;
  }
  // A missing path, a dangling link and a link loop name no file to delete.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
  if (error != 0) throw EFileOperationError(kDeleteFailed);
  // A folder is left in place without an error.
  if (S_ISDIR(status.st_mode)) return;
  const int unlinked = aFileSystem.Unlink(aFilename);
  // ENOENT here means the file vanished after the status check, which counts as deleted.
  if (unlinked != 0 && unlinked != ENOENT) throw EFileOperationError(kDeleteFailed);
}

void RenameLocalFile(FileSystem& aFileSystem, const std::string& aOldFilename,
                     const std::string& aNewFilename) {
  // The errno value is dropped; callers see only kRenameFailed.
  if (aFileSystem.Rename(aOldFilename, aNewFilename) != 0) throw EFileOperationError(kRenameFailed);
}

// ---------------------------------------------------------------- attributes

bool IsHiddenName(std::string_view aName) {
  // A dot name must have at least four UTF-16 units to count as hidden. ".", ".." and ".ab" are
  // not hidden; ".abc" is.
  return !aName.empty() && aName.front() == '.' && CharacterCount(aName) >= 4;
}

std::int64_t LocalAttrToClientAttr(std::int32_t aLocalAttr) {
  // kLocalAttrUnreadable maps to -1 before any flag bit is examined.
  if (aLocalAttr == kLocalAttrUnreadable) return -1;
  struct Mapping {
    std::int32_t local;
    std::int64_t client;
  };
  // Local flag bits absent from this table contribute nothing to the client value.
  static constexpr Mapping kMappings[] = {
      {LA_ReadOnly, 0x1},     {LA_Hidden, 0x2},        {LA_System, 0x4},
      {LA_Directory, 0x10},   {LA_Archive, 0x20},      {LA_Temporary, 0x100},
      {LA_SymLink, 0x20000},  {LA_Compressed, 0x800},  {LA_Encrypted, 0x4000},
      {LA_Virtual, 0x10000},
  };
  std::int64_t client = 0;
  for (const Mapping& mapping : kMappings) {
    if (aLocalAttr & mapping.local) client |= mapping.client;
  }
  return client;
}

std::int64_t ModeToClientAttr(std::uint32_t aMode) {
  struct Mapping {
    std::uint32_t mode;
    std::int64_t client;
  };
  // The whole file-type field is compared, so at most one entry matches, and a regular file adds
  // no bit.
  static constexpr Mapping kTypes[] = {
      {S_IFIFO, 0x80},    {S_IFCHR, 0x8},       {S_IFDIR, 0x10},     {S_IFBLK, 0x8000},
      {S_IFREG, 0},       {S_IFLNK, 0x20000},   {S_IFSOCK, 0x40000},
  };
  static constexpr Mapping kPermissions[] = {
      {S_IRUSR, 0x100000},   {S_IWUSR, 0x200000},   {S_IXUSR, 0x400000},
      {S_IRGRP, 0x800000},   {S_IWGRP, 0x1000000},  {S_IXGRP, 0x2000000},
      {S_IROTH, 0x4000000},  {S_IWOTH, 0x8000000},  {S_IXOTH, 0x10000000},
      {S_ISUID, 0x20000000}, {S_ISGID, 0x40000000}, {S_ISVTX, 0x80000000},
  };
  std::int64_t client = 0;
  for (const Mapping& type : kTypes) {
    if ((aMode & S_IFMT) == type.mode) client |= type.client;
  }
  // Each permission, set-ID and sticky bit sets its own client bit. For example, mode 0644 on a
  // regular file sets the user read, user write, group read and other read bits.
  for (const Mapping& permission : kPermissions) {
    if (aMode & permission.mode) client |= permission.client;
  }
  return client;
}

// ---------------------------------------------------------------- path checks

void CheckPathText(const std::string& aPath) {
  // A long text is refused before any character of it is looked at.
  if (aPath.size() > kMaxClientFileNameBytes) throw EPathTooLongException(kPathTooLong);
  // The empty check follows the length check and precedes the NUL scan, so an empty text always
  // yields kPathEmpty.
  if (aPath.empty()) throw EArgumentException(kPathEmpty);
  if (HasNul(aPath)) throw EArgumentException(kInvalidCharacters);
  // A UTF-8 text never has more UTF-16 code units than bytes.
  if (aPath.size() > kMaxPathLength && CharacterCount(aPath) > kMaxPathLength) {
    throw EPathTooLongException(kPathTooLong);
  }
}

// Returns the link-following status of aPath. For a File check, a missing or non-folder parent is
// reported as a missing path rather than a missing file.
struct stat CheckPathStatus(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck) {
  CheckPathText(aPath);
  if (aCheck == EPathCheck::File) {
    struct stat folder {};
    int error = 0;
    try {
      error = aFileSystem.Status(FolderPart(aPath), true, folder);
    } catch (const EAccessDenied&) {
      throw OutsideServedFolders(aPath);  // the refusal names the path asked for
    }
    if (error == ENAMETOOLONG) throw EPathTooLongException(kPathTooLong);
    if (error != 0 || !S_ISDIR(folder.st_mode)) throw EDirectoryNotFoundException(kPathNotFound);
  }
  struct stat status {};
  const int error = aFileSystem.Status(aPath, true, status);
  if (error == ENAMETOOLONG) throw EPathTooLongException(kPathTooLong);
  // A failed Status counts as not a folder, so a Folder check also throws for a path that does not
  // exist.
  const bool isFolder = error == 0 && S_ISDIR(status.st_mode);
  switch (aCheck) {
    case EPathCheck::File:
      if (error != 0 || isFolder) throw EFileNotFoundException(kFileNotFound);
      break;
    case EPathCheck::Folder:
      if (!isFolder) throw EDirectoryNotFoundException(kPathNotFound);
      break;
    case EPathCheck::Entry:
      // Entry accepts any existing thing, whether file, folder or other type.
      if (error != 0) throw EDirectoryNotFoundException(kPathNotFound);
      break;
  }
  return status;
}

// After a failed open, this looks for a more precise reason. An existing non-regular path raises
// EOperationRefused naming aName, and a missing one gets CheckPath's error. If neither applies,
// the original EFOpenError is rethrown.
std::unique_ptr<TStream> OpenRegularToRead(FileSystem& aFileSystem, const std::string& aPath,
                                           const std::string& aName, struct stat& aStatus) {
  try {
    return aFileSystem.OpenWithStatus(aPath, FileSystem::OpenMode::Read, aStatus);
  } catch (const EFOpenError&) {
    struct stat found {};
    if (aFileSystem.Status(aPath, true, found) == 0) {
      if (!S_ISREG(found.st_mode)) throw EOperationRefused("Not a regular file: " + aName);
    } else {
      // If the path has appeared meanwhile, CheckPath passes and the rethrow below reports the
      // open failure.
      CheckPath(aFileSystem, aPath, EPathCheck::File);
    }
    throw;
  }
}

void CheckPath(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck) {
  CheckPathStatus(aFileSystem, aPath, aCheck);
}

// ---------------------------------------------------------------- time stamps

TDateTime FileTimeToDateTime(const struct timespec& aTime) { return UnixToDateTime(aTime.tv_sec); }

FileDates DatesOf(const struct stat& aStatus) {
  // The order is modification, creation and access, with the creation slot filled from the
  // status-change time.
  return {FileTimeToDateTime(aStatus.st_mtim), FileTimeToDateTime(aStatus.st_ctim),
          FileTimeToDateTime(aStatus.st_atim)};
}

FileDates LocalDates(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck) {
  return DatesOf(CheckPathStatus(aFileSystem, aPath, aCheck));
}

void SetLocalDates(FileSystem& aFileSystem, const std::string& aPath, EPathCheck aCheck,
                   TDateTime aMod, TDateTime aCreate, TDateTime aAccess, TIOResultDetails& aDetails) {
  constexpr int kAccessIndex = 0;
  constexpr int kModifiedIndex = 1;
  // A date not above kUnreadableDateTime skips its step entirely, with no check and no error. The
  // steps run in the order modified, created, accessed.
  if (aMod > kUnreadableDateTime) {
    DateStep(aFileSystem, aPath, aCheck, TIOResultDetails::kDateModified, aDetails,
             [&] { return SetTimeStamp(aFileSystem, aPath, aMod, kModifiedIndex); });
  }
  if (aCreate > kUnreadableDateTime) {
    // This step sets nothing; it only checks the path, so a failed check is the only error it can
    // record.
    DateStep(aFileSystem, aPath, aCheck, TIOResultDetails::kDateCreated, aDetails,
             [] { return std::string(); });
  }
  if (aAccess > kUnreadableDateTime) {
    DateStep(aFileSystem, aPath, aCheck, TIOResultDetails::kDateAccessed, aDetails,
             [&] { return SetTimeStamp(aFileSystem, aPath, aAccess, kAccessIndex); });
  }
}

// ---------------------------------------------------------------- listing

bool ListFolder(FileSystem& aFileSystem, const std::string& aPath,
                const std::function<void(ListingEntry&&)>& aVisit) {
  // A missing path or a non-folder returns false without calling aVisit.
  if (!LocalDirectoryExists(aFileSystem, aPath)) return false;
  std::string folder = aPath;
  // For example, "/data" becomes "/data/", so FileSystem::ListFolder always receives a path ending
  // in "/".
  if (folder.back() != '/') folder += '/';
  const int error = aFileSystem.ListFolder(
      folder, [&](const FolderEntry& aEntry) { aVisit(MakeListingEntry(aEntry)); });
  // Entries visited before a listing error stay visited, and the error is then raised as
  // EScanFailed.
  if (error != 0) {
    throw EScanFailed("Scan failed on [" + folder + "] with error code " + std::to_string(error));
  }
  return true;
}

}  // namespace flk
