// FileService: listing, file and folder operations, folders and variables.

#include "files/FileService.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/FLKDVariables.h"

namespace flk {

namespace {

// The folders that CreateFolders made, deepest last, and the errno value of
// a failure (0 on success).
struct CreatedFolders {
  int error = 0;
  std::vector<std::string> created;
};

// Creates `path` and every missing parent. Only the folders below the
// deepest one that exists are made, so the way above it (which may lie
// outside the served folders) is only looked at. A folder (or a link to
// one) that exists already counts as made; any other entry in the way fails
// with ENOTDIR.
CreatedFolders CreateFolders(FileSystem& fileSystem, const std::string& path) {
  CreatedFolders result;
  // A path holding a NUL byte is refused with EINVAL before anything is looked at or made, since
  // every later step works on the path's text.
  if (path.find('\0') != std::string::npos) {
    result.error = EINVAL;
    return result;
  }
  std::vector<std::string> prefixes;  // the folders on the way, shortest first
  std::size_t end = 0;
  // Each pass takes the path up to the next run of slashes, so "/a//b/" yields "/a", "/a//b" and
  // "/a//b/". A path of slashes only yields nothing, so "/" creates nothing and succeeds.
  while (end != std::string::npos) {
    end = path.find('/', path.find_first_not_of('/', end));
    std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.find_first_not_of('/') == std::string::npos) continue;
    prefixes.push_back(std::move(prefix));
  }
  // Walks from the deepest prefix upwards. A prefix whose status cannot be read counts as missing,
  // and the walk stops at the first one that exists. `missing` then indexes the first prefix to
  // create, or is 0 when none exists.
  std::size_t missing = prefixes.size();
  for (; missing > 0; --missing) {
    struct stat status {};
    if (fileSystem.Status(prefixes[missing - 1], true, status) != 0) continue;
    // The deepest existing entry is not a folder (links followed), so the creating loop below is
    // skipped.
    if (!S_ISDIR(status.st_mode)) result.error = ENOTDIR;
    break;
  }
  for (; missing < prefixes.size() && result.error == 0; ++missing) {
    const std::string& prefix = prefixes[missing];
    const int error = fileSystem.MakeFolder(prefix);
    if (error == 0) {
      result.created.push_back(prefix);
    } else if (error != EEXIST || !LocalDirectoryExists(fileSystem, prefix)) {
      result.error = error == EEXIST ? ENOTDIR : error;
    }
  }
  return result;
}

// Removes the folders CreateFolders made, deepest first, as far as they are
// still empty.
void RemoveFolders(FileSystem& fileSystem, const CreatedFolders& folders) {
  // Deepest first, because a parent cannot be removed while it still holds the child. The results
  // are ignored, so a folder that has meanwhile gained entries just stays.
  for (auto it = folders.created.rbegin(); it != folders.created.rend(); ++it) {
    fileSystem.RemoveFolder(*it);
  }
}

// `path` without trailing "/" (the root stays "/").
std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For example, "/a//" gives "/a" and "///" gives "/".
  return path;
}

// The folder part of `path` ("" for a bare name).
std::string ParentOf(const std::string& path) {
  // "/a/b/" gives "/a", "/a" gives "/" (slash at index 0), and "a" gives "" because there is no
  // slash.
  const std::string_view trimmed = WithoutTrailingSlashes(path);
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(trimmed.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

// ransomMarker_ is declared after fileSystem_, settings_ and stop_, so all three are initialised
// before it takes the token and the access lambdas.
FileService::FileService(FileServiceEnvironment environment)
    : fileSystem_(environment.fileSystem),
      settings_(environment.settings),
      safeFiles_(std::move(environment.safeFiles)),
      hasher_(std::move(environment.hasher)),
      partials_(std::move(environment.partials)),
      signatures_(std::move(environment.signatures)),
      memoryBudget_(environment.memoryBudget),
      readOnly_(environment.readOnly),
      ransomMarker_(settings_, MarkerFileAccess(), stop_.get_token()) {}

// Each lambda captures `this`, so the access stays usable only as long as the service lives;
// ransomMarker_ is a member and shares that lifetime.
RansomMarker::FileAccess FileService::MarkerFileAccess() {
  RansomMarker::FileAccess access;
  access.openForReading = [this](const std::string& aFilename) {
    return fileSystem_.Open(aFilename, FileSystem::OpenMode::Read);
  };
  access.replace = [this](const std::string& aFilename, const std::string& aContent, unsigned aMode) {
    fileSystem_.ReplaceFile(aFilename, aContent, aMode);
  };
  access.isFile = [this](const std::string& aFilename) { return LocalFileExists(fileSystem_, aFilename); };
  access.remove = [this](const std::string& aFilename) {
    // A marker that cannot be removed (or may not be: outside the served
    // folders) stays.
    try {
      DeleteLocalFile(fileSystem_, aFilename);
    } catch (const Exception&) {
    }
  };
  return access;
}

void FileService::CheckWritable() const {
  if (readOnly_) throw EAccessDenied(std::string(kReadOnlyRefusal));
}

// Only a date above kUnreadableDateTime counts as asked for. With only `mod` set, the details hold
// one refusal, under kDateModified.
TIOResultDetails FileService::RefusedDates(TDateTime mod, TDateTime create, TDateTime access) {
  TIOResultDetails details;
  const std::string refusal(kReadOnlyRefusal);
  if (mod > kUnreadableDateTime) details.AddError(TIOResultDetails::kDateModified, refusal);
  if (create > kUnreadableDateTime) details.AddError(TIOResultDetails::kDateCreated, refusal);
  if (access > kUnreadableDateTime) details.AddError(TIOResultDetails::kDateAccessed, refusal);
  return details;
}

void FileService::Stop() {
  // The token is requested first, so loops running on other threads end at their next block while
  // the hasher and the signature jobs are being stopped and waited for.
  stop_.request_stop();
  if (hasher_) hasher_->Stop();
  if (signatures_) signatures_->Stop();
}

// ---------------------------------------------------------------- listing

bool FileService::List(const std::string& path, const std::function<void(ListingEntry&&)>& visit) {
  return ListFolder(fileSystem_, path, visit);
}

// ---------------------------------------------------------------- files

void FileService::Delete(const std::string& filename) {
  // The name is unlisted only after the delete succeeded; a raised error leaves it listed as a
  // safe-copy target.
  CheckWritable();
  DeleteLocalFile(fileSystem_, filename);
  safeFiles_->RemoveSafeFile(filename);
}

void FileService::Rename(const std::string& oldFilename, const std::string& newFilename) {
  CheckWritable();
  // Only the old name is unlisted, and only once the rename has succeeded.
  RenameLocalFile(fileSystem_, oldFilename, newFilename);
  safeFiles_->RemoveSafeFile(oldFilename);
}

bool FileService::FileExists(const std::string& filename) {
  return LocalFileExists(fileSystem_, filename);
}

bool FileService::DirExists(const std::string& path) { return LocalDirectoryExists(fileSystem_, path); }

std::int64_t FileService::GetAttrs(const std::string& filename) {
  // EPathCheck::File is used here, while GetDirAttrs checks with EPathCheck::Entry.
  return ModeToClientAttr(CheckPathStatus(fileSystem_, filename, EPathCheck::File).st_mode);
}

std::int64_t FileService::GetDirAttrs(const std::string& path) {
  return ModeToClientAttr(CheckPathStatus(fileSystem_, path, EPathCheck::Entry).st_mode);
}

FileDates FileService::GetDates(const std::string& filename) {
  return LocalDates(fileSystem_, filename, EPathCheck::File);
}

FileDates FileService::GetDirDates(const std::string& path) {
  return LocalDates(fileSystem_, path, EPathCheck::Folder);
}

TIOResultDetails FileService::SetDates(const std::string& filename, TDateTime mod,
                                       TDateTime create, TDateTime access) {
  // Unlike CheckWritable, this does not raise: the refusal is reported per date step in the
  // returned details.
  if (readOnly_) return RefusedDates(mod, create, access);
  TIOResultDetails details;
  SetLocalDates(fileSystem_, filename, EPathCheck::File, mod, create, access, details);
  return details;
}

TIOResultDetails FileService::SetDirDates(const std::string& path, TDateTime mod,
                                          TDateTime create, TDateTime access) {
  if (readOnly_) return RefusedDates(mod, create, access);
  TIOResultDetails details;
  SetLocalDates(fileSystem_, path, EPathCheck::Folder, mod, create, access, details);
  return details;
}

// ---------------------------------------------------------------- folders

TIOResultDetails FileService::MakeDir(const std::string& path, TDateTime mod, TDateTime create,
                                      TDateTime access) {
  // The read-only check comes before everything else, so a read-only service refuses even an empty
  // path with EAccessDenied.
  CheckWritable();
  if (path.empty()) throw EInOutError("Unable to create directory");
  // Folders made before a failing step are left in place; only MoveDir removes what it created.
  if (CreateFolders(fileSystem_, path).error != 0) {
    throw EOperationRefused("Could not create directory: " + path);
  }
  TIOResultDetails details;
  // A failure to set a date goes into the details rather than being raised, so the folder stays
  // created.
  SetLocalDates(fileSystem_, path, EPathCheck::Folder, mod, create, access, details);
  return details;
}

void FileService::RmDir(const std::string& path) {
  CheckWritable();
  // Removing a folder never removes a symbolic link.
  if (fileSystem_.RemoveFolder(path) != 0) {
    throw EOperationRefused("Could not delete directory: " + path);
  }
}

void FileService::MoveDir(const std::string& oldPath, const std::string& newPath) {
  CheckWritable();
  CheckPath(fileSystem_, oldPath, EPathCheck::Folder);
  CheckPathText(newPath);
  // Trailing slashes are dropped first, so "/a/" and "/a" count as the same folder.
  if (WithoutTrailingSlashes(oldPath) == WithoutTrailingSlashes(newPath)) {
    throw EInOutError("The source directory is the same as the destination directory");
  }
  if (LocalDirectoryExists(fileSystem_, newPath)) {
    throw EInOutError("The specified directory already exists");
  }

  const std::string parent = ParentOf(newPath);
  // A bare destination name has no parent, so nothing is created.
  const CreatedFolders parents = parent.empty() ? CreatedFolders{} : CreateFolders(fileSystem_, parent);
  if (parents.error != 0) {
    // Any parents made before the failure are removed again, so a refused move leaves no new
    // folders.
    RemoveFolders(fileSystem_, parents);
    throw SystemError<EInOutError>(parents.error, "Cannot create directory", parent);
  }
  if (const int error = fileSystem_.Rename(oldPath, newPath); error != 0) {
    // The rename failed, so the parents created above are removed before the error is raised.
    RemoveFolders(fileSystem_, parents);
    throw SystemError<EInOutError>(error, "Cannot move directory \"" + oldPath + "\" to", newPath);
  }
}

// ---------------------------------------------------------------- folders and variables

std::optional<std::string> FileService::CommonDir(ECommonDirectories dir) {
  switch (dir) {
    case ECD_Home:
      return HomeFolder();
    case ECD_Temp:
      return TempFolder();
    case ECD_Documents:
    case ECD_SharedDocuments:
      return XdgFolder(EXdgFolder::Documents);
    case ECD_Library: {
      std::error_code error;
      // The error_code overload does not throw; its failure is raised here as EOSError.
      std::string folder = std::filesystem::current_path(error).string();
      if (error) throw EOSError(SystemErrorText(error.value()));
      return folder;
    }
    case ECD_CachePath: {
      const std::string home = HomeFolder();
      // With no home folder the result is the relative ".cache"; "/h" and "/h/" both give
      // "/h/.cache".
      return home.empty() ? ".cache" : (home.back() == '/' ? home : home + '/') + ".cache";
    }
    case ECD_PublicPath:
      return XdgFolder(EXdgFolder::PublicShare);
    case ECD_PicturesPath:
    case ECD_SharedPicturesPath:
    case ECD_CameraPath:
    case ECD_SharedCameraPath:
      return XdgFolder(EXdgFolder::Pictures);
    case ECD_MusicPath:
    case ECD_SharedMusicPath:
    case ECD_AlarmsPath:
    case ECD_SharedAlarmsPath:
    case ECD_RingtonesPath:
    case ECD_SharedRingtonesPath:
      return XdgFolder(EXdgFolder::Music);
    case ECD_MoviesPath:
    case ECD_SharedMoviesPath:
      return XdgFolder(EXdgFolder::Videos);
    case ECD_DownloadsPath:
    case ECD_SharedDownloadsPath:
      return XdgFolder(EXdgFolder::Download);
  }
  // Reached for an ordinal that no case names.
  return std::nullopt;
}

std::string FileService::EvalVariable(const std::string& variable) {
  return EvaluateVariables(variable);
}

}  // namespace flk
