#include "files/FilesFMX.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include "base/Text.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

constexpr char kDeleteFailed[] = "Delete failed";
constexpr char kRenameFailed[] = "Rename failed";
constexpr char kPathEmpty[] = "Path is empty";
constexpr char kInvalidCharacters[] = "Invalid characters in path";
constexpr char kPathTooLong[] = "The specified path is too long";
constexpr char kPathNotFound[] = "The specified path was not found";
constexpr char kFileNotFound[] = "The specified file was not found";

bool HasNul(const std::string& aPath) noexcept { return aPath.find('\0') != std::string::npos; }

// stat() (or lstat() without `aFollow`) of `aPath` into `aStatus`; returns 0
// or the errno value. A path holding a NUL byte gives EINVAL without asking
// the system, which would see only the text before the NUL.
int Status(const std::string& aPath, struct stat& aStatus, bool aFollow) noexcept {
  if (HasNul(aPath)) return EINVAL;
  const int rc = aFollow ? ::stat(aPath.c_str(), &aStatus) : ::lstat(aPath.c_str(), &aStatus);
  return rc == 0 ? 0 : errno;
}

// Characters as clients count them: UTF-16 code units.
std::size_t CharacterCount(std::string_view aText) {
  for (const char c : aText) {
    if (static_cast<unsigned char>(c) >= 0x80) return Utf8ToUtf16(aText).size();
  }
  return aText.size();
}

// The folder part of a path: the text before the last "/", "/" for a path
// directly below the root, "." for a bare name.
std::string FolderPart(const std::string& aPath) {
  const auto slash = aPath.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return aPath.substr(0, slash);
}

// Sets one time stamp of `aPath` (links followed) to `aValue`, the other
// kept; `aIndex` 0 is the access time, 1 the modification time. Returns ""
// or the system's description of the failure.
std::string SetTimeStamp(const std::string& aPath, TDateTime aValue, int aIndex) {
  const std::optional<std::int64_t> seconds = DateTimeToUnix(aValue);
  if (!seconds) return SystemErrorText(EINVAL);
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  times[aIndex] = {static_cast<time_t>(*seconds), 0};
  if (::utimensat(AT_FDCWD, aPath.c_str(), times, 0) != 0) return SystemErrorText(errno);
  return {};
}

// One step of SetLocalDates: the check, then `aSet` (which returns "" or a
// failure text); a failure goes into `aDetails` under `aBit`.
template <class SetFn>
void DateStep(const std::string& aPath, EPathCheck aCheck, std::int32_t aBit,
              TIOResultDetails& aDetails, SetFn aSet) {
  std::string error;
  try {
    CheckPath(aPath, aCheck);
    error = aSet();
  } catch (const EPathCheckError& e) {
    error = e.what();
  }
  if (!error.empty()) aDetails.AddError(aBit, error);
}

// Listing.

struct DirCloser {
  void operator()(DIR* aDir) const noexcept { ::closedir(aDir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The exception value of a folder that cannot be opened or read.
RpcValue ScanFailed(const std::string& aFolder, int aError) {
  return RpcValue::Exception("Scan failed on [" + aFolder + "] with error code " +
                             std::to_string(aError));
}

// The text of the symbolic link `aName` in the folder `aFolderFd`; "" when
// it cannot be read.
std::string LinkText(int aFolderFd, const char* aName) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(aFolderFd, aName, buffer, sizeof buffer);
  // A text that fills the buffer may have been cut off.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Appends the record of entry `aName` of the open folder `aFolderFd`.
//
// The entry's own status (not following a link) gives size, "mod" and the
// type bits. "create", "access", the directory bit of a link and whether a
// link's target exists come from the status following links; for an entry
// that is not a link that status is its own status, so it is read once and
// serves both, and a link is followed once for "create" and "access".
void AddEntry(RpcArray& aItems, int aFolderFd, const char* aName) {
  struct stat own {};
  const bool haveOwn = ::fstatat(aFolderFd, aName, &own, AT_SYMLINK_NOFOLLOW) == 0;
  const bool isLink = haveOwn && S_ISLNK(own.st_mode);
  struct stat target = own;
  const bool haveTarget = isLink ? ::fstatat(aFolderFd, aName, &target, 0) == 0 : haveOwn;

  std::int32_t attr = kLocalAttrUnreadable;
  if (haveOwn) {
    attr = 0;
    if (::faccessat(aFolderFd, aName, W_OK, 0) != 0) attr |= LA_ReadOnly;
    if (IsHiddenName(aName)) attr |= LA_Hidden;
    if (haveTarget && S_ISDIR(target.st_mode)) attr |= LA_Directory;
    if (isLink) attr |= LA_SymLink;
  }

  // The names are distinct, so the fields are appended without a lookup.
  RpcRecord& record = aItems.appendRecord();
  record.reserve(7);
  record.append("name", RpcValue::WideString(EncodeRemoteFileName(aName)));
  record.append("size", RpcValue::LargeInt(haveOwn ? own.st_size : 0));
  record.append("attr", RpcValue::LargeInt(LocalAttrToClientAttr(attr)));
  record.append("mod", RpcValue::DateTime(haveOwn ? FileTimeToDateTime(own.st_mtim) : kUnreadableDateTime));
  record.append("create",
                RpcValue::DateTime(haveTarget ? FileTimeToDateTime(target.st_ctim) : kUnreadableDateTime));
  record.append("access",
                RpcValue::DateTime(haveTarget ? FileTimeToDateTime(target.st_atim) : kUnreadableDateTime));
  record.append("link", RpcValue::WideString(isLink && haveTarget ? LinkText(aFolderFd, aName) : std::string()));
}

}  // namespace

// ---------------------------------------------------------------- existence

bool LocalDirectoryExists(const std::string& aPath) {
  struct stat status {};
  return Status(aPath, status, true) == 0 && S_ISDIR(status.st_mode);
}

bool LocalFileExists(const std::string& aPath) {
  struct stat status {};
  return Status(aPath, status, true) == 0 && !S_ISDIR(status.st_mode);
}

// ---------------------------------------------------------------- delete and rename

std::string DeleteLocalFile(const std::string& aFilename) {
  struct stat status {};
  const int error = Status(aFilename, status, true);
  // A missing path, a dangling link and a link loop name no file to delete.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {};
  if (error != 0) return kDeleteFailed;
  if (S_ISDIR(status.st_mode)) return {};
  if (::unlink(aFilename.c_str()) != 0 && errno != ENOENT) return kDeleteFailed;
  return {};
}

std::string RenameLocalFile(const std::string& aOldFilename, const std::string& aNewFilename) {
  if (HasNul(aOldFilename) || HasNul(aNewFilename)) return kRenameFailed;
  if (::rename(aOldFilename.c_str(), aNewFilename.c_str()) != 0) return kRenameFailed;
  return {};
}

// ---------------------------------------------------------------- attributes

bool IsHiddenName(std::string_view aName) {
  return !aName.empty() && aName.front() == '.' && CharacterCount(aName) >= 4;
}

std::int64_t LocalAttrToClientAttr(std::int32_t aLocalAttr) {
  if (aLocalAttr == kLocalAttrUnreadable) return -1;
  struct Mapping {
    std::int32_t local;
    std::int64_t client;
  };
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
  for (const Mapping& permission : kPermissions) {
    if (aMode & permission.mode) client |= permission.client;
  }
  return client;
}

// ---------------------------------------------------------------- path checks

void CheckPathText(const std::string& aPath) {
  if (aPath.empty()) throw EArgumentException(kPathEmpty);
  if (HasNul(aPath)) throw EArgumentException(kInvalidCharacters);
  // A UTF-8 text never has more UTF-16 code units than bytes.
  if (aPath.size() > kMaxPathLength && CharacterCount(aPath) > kMaxPathLength) {
    throw EPathTooLongException(kPathTooLong);
  }
}

struct stat CheckPathStatus(const std::string& aPath, EPathCheck aCheck) {
  CheckPathText(aPath);
  if (aCheck == EPathCheck::File) {
    struct stat folder {};
    const int error = Status(FolderPart(aPath), folder, true);
    if (error == ENAMETOOLONG) throw EPathTooLongException(kPathTooLong);
    if (error != 0 || !S_ISDIR(folder.st_mode)) throw EDirectoryNotFoundException(kPathNotFound);
  }
  struct stat status {};
  const int error = Status(aPath, status, true);
  if (error == ENAMETOOLONG) throw EPathTooLongException(kPathTooLong);
  const bool isFolder = error == 0 && S_ISDIR(status.st_mode);
  switch (aCheck) {
    case EPathCheck::File:
      if (error != 0 || isFolder) throw EFileNotFoundException(kFileNotFound);
      break;
    case EPathCheck::Folder:
      if (!isFolder) throw EDirectoryNotFoundException(kPathNotFound);
      break;
    case EPathCheck::Entry:
      if (error != 0) throw EDirectoryNotFoundException(kPathNotFound);
      break;
  }
  return status;
}

void CheckPath(const std::string& aPath, EPathCheck aCheck) { CheckPathStatus(aPath, aCheck); }

// ---------------------------------------------------------------- time stamps

TDateTime FileTimeToDateTime(const struct timespec& aTime) { return UnixToDateTime(aTime.tv_sec); }

void AddLocalDates(const std::string& aPath, EPathCheck aCheck, RpcRecord& aRecord) {
  aRecord.setDateTime("mod", FileTimeToDateTime(CheckPathStatus(aPath, aCheck).st_mtim));
  aRecord.setDateTime("create", FileTimeToDateTime(CheckPathStatus(aPath, aCheck).st_ctim));
  aRecord.setDateTime("access", FileTimeToDateTime(CheckPathStatus(aPath, aCheck).st_atim));
}

void SetLocalDates(const std::string& aPath, EPathCheck aCheck, TDateTime aMod, TDateTime aCreate,
                   TDateTime aAccess, TIOResultDetails& aDetails) {
  constexpr int kAccessIndex = 0;
  constexpr int kModifiedIndex = 1;
  if (aMod > kUnreadableDateTime) {
    DateStep(aPath, aCheck, TIOResultDetails::kDateModified, aDetails,
             [&] { return SetTimeStamp(aPath, aMod, kModifiedIndex); });
  }
  if (aCreate > kUnreadableDateTime) {
    DateStep(aPath, aCheck, TIOResultDetails::kDateCreated, aDetails,
             [] { return std::string(); });
  }
  if (aAccess > kUnreadableDateTime) {
    DateStep(aPath, aCheck, TIOResultDetails::kDateAccessed, aDetails,
             [&] { return SetTimeStamp(aPath, aAccess, kAccessIndex); });
  }
}

// ---------------------------------------------------------------- listing

void ListFolder(const std::string& aPath, RpcValue& aResult) {
  if (!LocalDirectoryExists(aPath)) {
    aResult.setInteger(1);
    return;
  }
  std::string folder = aPath;
  if (folder.back() != '/') folder += '/';

  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    aResult = ScanFailed(folder, errno);
    return;
  }
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    aResult = ScanFailed(folder, error);
    return;
  }

  errno = 0;
  const dirent* entry = ::readdir(dir.get());
  if (entry == nullptr) {
    if (errno != 0) {
      aResult = ScanFailed(folder, errno);
    } else {
      aResult.newArray();
    }
    return;
  }
  RpcArray& items = aResult.newArray();
  // A failure while reading further entries ends the listing with the
  // entries read so far.
  for (; entry != nullptr; entry = ::readdir(dir.get())) AddEntry(items, fd, entry->d_name);
}

}  // namespace flk
