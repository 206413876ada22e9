// TAppSrvFunctions: listing, file and folder operations, folders and
// variables.

#include "files/FuncInterface.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/FLKDVariables.h"
#include "files/FilesFMX.h"
#include "files/SafeFilesList.h"
#include "rpc/RpcValue.h"

namespace flk {

namespace {

// ---------------------------------------------------------------- folders

// The folders that CreateFolders made, deepest last, and the errno value of
// a failure (0 on success).
struct CreatedFolders {
  // 0 when every folder was made or already existed; otherwise the errno value of the first
  // failing step, with EEXIST on an entry that is not a folder reported as ENOTDIR.
  int error = 0;
  // Only folders this call made itself, shallowest first, so RemoveFolders can undo them in
  // reverse order.
  std::vector<std::string> created;
};

// Creates `aPath` and every missing parent, each with mode 0777 less the
// process's file-creation mask. A folder (or a link to one) that exists
// already counts as created; any other entry in the way fails with ENOTDIR.
CreatedFolders CreateFolders(const std::string& aPath) {
  CreatedFolders result;
  // mkdir() would see only the text before a NUL byte, so such a path fails with EINVAL before any
  // folder is made.
  if (aPath.find('\0') != std::string::npos) {
    result.error = EINVAL;
    return result;
  }
  std::size_t end = 0;
  while (end != std::string::npos) {
    // Each pass extends the prefix to the next "/" after a non-slash, so "/a//b" yields "/a", then
    // "/a//b". When no slash follows, `end` is npos and the prefix is the whole path, which also
    // ends the loop.
    end = aPath.find('/', aPath.find_first_not_of('/', end));
    const std::string prefix = aPath.substr(0, end);
    // Skips the empty prefix and all-slash ones such as "/" or "//", which would only give EEXIST.
    if (prefix.empty() || prefix.find_first_not_of('/') == std::string::npos) continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      result.created.push_back(prefix);
      continue;
    }
    // Saved first, because LocalDirectoryExists calls stat() and may overwrite errno.
    const int error = errno;
    if (error != EEXIST || !LocalDirectoryExists(prefix)) {
      result.error = error == EEXIST ? ENOTDIR : error;
      return result;
    }
  }
  return result;
}

// Removes the folders CreateFolders made, deepest first, as far as they are
// still empty.
void RemoveFolders(const CreatedFolders& aFolders) {
  // Deepest first, because a parent cannot be removed while its child is still there; rmdir()
  // results are ignored, so a folder that gained entries stays.
  for (auto it = aFolders.created.rbegin(); it != aFolders.created.rend(); ++it) {
    ::rmdir(it->c_str());
  }
}

// `aPath` without trailing "/" (the root stays "/").
std::string_view WithoutTrailingSlashes(std::string_view aPath) {
  while (aPath.size() > 1 && aPath.back() == '/') aPath.remove_suffix(1);
  return aPath;
}

// The folder part of `aPath` ("" for a bare name).
std::string ParentOf(const std::string& aPath) {
  // "/a/b/" gives "/a", "/a" gives "/", "/" gives "/" and "a" gives "".
  const std::string_view path = WithoutTrailingSlashes(aPath);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

// ---------------------------------------------------------------- listing

void TAppSrvFunctions::List(const std::string& aPath, std::int32_t /*aNTFSSecType*/,
                            RpcValue& aResult) {
  // The security type has no use here; ListFolder sets the integer 1 when `aPath` is not a folder.
  ListFolder(aPath, aResult);
}

void TAppSrvFunctions::ListEx(const std::string& aPath, std::int32_t aNTFSSecType,
                              EShadowCopyMode /*aShadowCopyMode*/,
                              const std::string& /*aSessionUser*/, RpcValue& aResult) {
  // The shadow-copy mode and session user are not used; the listing is the same as List's.
  List(aPath, aNTFSSecType, aResult);
}

// ---------------------------------------------------------------- files

void TAppSrvFunctions::Delete(const std::string& aFilename, RpcValue& aResult) {
  // DeleteLocalFile returns "" for a missing path, a dangling link or a folder as well, so these
  // also end as a null result.
  const std::string failure = DeleteLocalFile(aFilename);
  if (!failure.empty()) {
    aResult.setException(failure);
    return;
  }
  // Runs only after a delete that returned no failure text.
  RemoveSafeFile(aFilename);
  aResult.setNull();
}

void TAppSrvFunctions::Rename(const std::string& aOldFilename, const std::string& aNewFilename,
                              RpcValue& aResult) {
  // A failed rename returns a fixed text without the errno value.
  const std::string failure = RenameLocalFile(aOldFilename, aNewFilename);
  if (!failure.empty()) {
    aResult.setException(failure);
    return;
  }
  RemoveSafeFile(aOldFilename);
  aResult.setNull();
}

void TAppSrvFunctions::FileExists(const std::string& aFilename, RpcValue& aResult) {
  // Links are followed, so a dangling link answers false; any existing entry that is not a folder
  // counts as a file.
  aResult.setBoolean(LocalFileExists(aFilename));
}

void TAppSrvFunctions::DirExists(const std::string& aPath, RpcValue& aResult) {
  aResult.setBoolean(LocalDirectoryExists(aPath));
}

// ---------------------------------------------------------------- folders

void TAppSrvFunctions::MakeDir(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                               TDateTime aAccess, std::int64_t /*aAttrs*/,
                               const std::string& /*aNTFSSecurity*/,
                               std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  // An empty path raises instead of filling `aResult` with an exception value.
  if (aPath.empty()) throw EInOutError("Unable to create directory");
  // A folder that already exists counts as made, so the call still goes on to set its dates.
  if (CreateFolders(aPath).error != 0) {
    aResult.setException("Could not create directory: " + aPath);
    return;
  }
  // Attributes and security descriptors have no counterpart here.
  TIOResultDetails details;
  // Init comes before SetLocalDates, which adds one entry per date that could not be set.
  details.Init();
  SetLocalDates(aPath, EPathCheck::Folder, aMod, aCreate, aAccess, details);
  // The details record is the result even when some dates failed.
  details.MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::RmDir(const std::string& aPath, RpcValue& aResult) {
  // rmdir() removes empty folders only, never a symbolic link.
  if (aPath.find('\0') != std::string::npos || ::rmdir(aPath.c_str()) != 0) {
    aResult.setException("Could not delete directory: " + aPath);
    return;
  }
  aResult.setNull();
}

// The tree moves in one rename, so it is never left half moved. Missing
// parents of the destination are created first and removed again when the
// move fails. Moving to another file system is refused by the system.
void TAppSrvFunctions::MoveDir(const std::string& aOldPath, const std::string& aNewPath,
                               RpcValue& aResult) {
  try {
    CheckPath(aOldPath, EPathCheck::Folder);
    CheckPathText(aNewPath);
    // Trailing slashes are ignored, so "/a/b/" and "/a/b" count as the same folder.
    if (WithoutTrailingSlashes(aOldPath) == WithoutTrailingSlashes(aNewPath)) {
      throw EInOutError("The source directory is the same as the destination directory");
    }
    if (LocalDirectoryExists(aNewPath)) throw EInOutError("The specified directory already exists");

    const std::string parent = ParentOf(aNewPath);
    // A bare destination name has no parent to create; it is renamed within the working directory.
    const CreatedFolders parents = parent.empty() ? CreatedFolders{} : CreateFolders(parent);
    if (parents.error != 0) {
      // Removes the parents made before the failing step, so a failed call leaves no new folders
      // behind.
      RemoveFolders(parents);
      throw EInOutError("Cannot create directory \"" + parent + "\". " +
                        SystemErrorText(parents.error));
    }
    if (::rename(aOldPath.c_str(), aNewPath.c_str()) != 0) {
      // Saved before RemoveFolders, whose rmdir() calls may change errno.
      const int error = errno;
      RemoveFolders(parents);
      throw EInOutError("Cannot move directory \"" + aOldPath + "\" to \"" + aNewPath + "\". " +
                        SystemErrorText(error));
    }
    aResult.setNull();
  } catch (const Exception& e) {
    aResult.setException(e.what());
  }
}

// ---------------------------------------------------------------- attributes

void TAppSrvFunctions::GetAttrs(const std::string& aFilename, RpcValue& aResult) {
  // stat() follows links, so the link type bit never appears; a missing path or a folder raises.
  aResult.setLargeInt(ModeToClientAttr(CheckPathStatus(aFilename, EPathCheck::File).st_mode));
}

void TAppSrvFunctions::GetDirAttrs(const std::string& aPath, RpcValue& aResult) {
  // EPathCheck::Entry accepts any existing entry, files included.
  aResult.setLargeInt(ModeToClientAttr(CheckPathStatus(aPath, EPathCheck::Entry).st_mode));
}

// Attribute bits and security descriptors have no counterpart here.
void TAppSrvFunctions::SetAttrs(const std::string& /*aFilename*/, std::int64_t /*aAttrs*/,
                                RpcValue& aResult) {
  // The attributes are ignored and the call answers null.
  aResult.setNull();
}

void TAppSrvFunctions::SetDirAttrs(const std::string& /*aPath*/, std::int64_t /*aAttrs*/,
                                   RpcValue& aResult) {
  aResult.setNull();
}

void TAppSrvFunctions::GetNTFSSecurity(const std::string& /*aFilenameOrPath*/,
                                       std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  // Answers an empty descriptor instead of an error value.
  aResult.setString({});
}

void TAppSrvFunctions::SetNTFSSecurity(const std::string& /*aFilenameOrPath*/,
                                       const std::string& /*aNTFSSecurity*/,
                                       std::int32_t /*aNTFSSecType*/, RpcValue& aResult) {
  aResult.setException("This function is not supported on this system!");
}

// ---------------------------------------------------------------- dates

void TAppSrvFunctions::GetDates(const std::string& aFilename, RpcValue& aResult) {
  // AddLocalDates checks and reads the status once per date, so any of the three reads can raise.
  AddLocalDates(aFilename, EPathCheck::File, aResult.newRecord());
}

void TAppSrvFunctions::GetDirDates(const std::string& aPath, RpcValue& aResult) {
  AddLocalDates(aPath, EPathCheck::Folder, aResult.newRecord());
}

void TAppSrvFunctions::SetDates(const std::string& aFilename, TDateTime aMod, TDateTime aCreate,
                                TDateTime aAccess, RpcValue& aResult) {
  TIOResultDetails details;
  details.Init();
  // Each date at or below kUnreadableDateTime is left unchanged; a creation date is checked but
  // cannot be set.
  SetLocalDates(aFilename, EPathCheck::File, aMod, aCreate, aAccess, details);
  details.MoveToRtcRecord(aResult.newRecord());
}

void TAppSrvFunctions::SetDirDates(const std::string& aPath, TDateTime aMod, TDateTime aCreate,
                                   TDateTime aAccess, RpcValue& aResult) {
  TIOResultDetails details;
  details.Init();
  // Same as SetDates, but the path must name a folder.
  SetLocalDates(aPath, EPathCheck::Folder, aMod, aCreate, aAccess, details);
  details.MoveToRtcRecord(aResult.newRecord());
}

// ---------------------------------------------------------------- folders and variables

void TAppSrvFunctions::CommonDirs(ECommonDirectories aDir, RpcValue& aResult) {
  std::string folder;
  switch (aDir) {
    case ECD_Home:
      folder = HomeFolder();
      break;
    case ECD_Temp:
      folder = TempFolder();
      break;
    case ECD_Documents:
    case ECD_SharedDocuments:
      folder = XdgFolder(EXdgFolder::Documents);
      break;
    case ECD_Library: {
      std::error_code error;
      // The working directory; a failure raises EOSError with the system's text.
      folder = std::filesystem::current_path(error).string();
      if (error) throw EOSError(SystemErrorText(error.value()));
      break;
    }
    case ECD_CachePath: {
      const std::string home = HomeFolder();
      // "/home/u" and "/home/u/" both give "/home/u/.cache"; an empty home gives the relative
      // ".cache".
      folder = home.empty() ? ".cache" : (home.back() == '/' ? home : home + '/') + ".cache";
      break;
    }
    case ECD_PublicPath:
      folder = XdgFolder(EXdgFolder::PublicShare);
      break;
    case ECD_PicturesPath:
    case ECD_SharedPicturesPath:
    case ECD_CameraPath:
    case ECD_SharedCameraPath:
      folder = XdgFolder(EXdgFolder::Pictures);
      break;
    case ECD_MusicPath:
    case ECD_SharedMusicPath:
    case ECD_AlarmsPath:
    case ECD_SharedAlarmsPath:
    case ECD_RingtonesPath:
    case ECD_SharedRingtonesPath:
      folder = XdgFolder(EXdgFolder::Music);
      break;
    case ECD_MoviesPath:
    case ECD_SharedMoviesPath:
      folder = XdgFolder(EXdgFolder::Videos);
      break;
    case ECD_DownloadsPath:
    case ECD_SharedDownloadsPath:
      folder = XdgFolder(EXdgFolder::Download);
      break;
    // Any folder kind not listed answers null.
    default:
      aResult.setNull();
      return;
  }
  aResult.setWideString(std::move(folder));
}

void TAppSrvFunctions::EvalVariable(const std::string& aVariable, RpcValue& aResult) {
  try {
    // Errors while evaluating become an exception value instead of propagating.
    aResult.setWideString(EvaluateVariables(aVariable));
  } catch (const Exception& e) {
    aResult.setException(e.what());
  }
}

}  // namespace flk
