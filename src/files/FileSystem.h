#pragma once
// FileSystem: every call the file service makes on the disk, behind one
// narrow interface. PosixFileSystem is the real one; tests put a fake in
// front of it to inject failures (a full disk, read errors, short writes,
// refused permissions) without mounting anything.
//
// Paths are local paths, any bytes the file system holds. A path holding a
// NUL byte never reaches the system (which would see only the text before
// the NUL): every call fails with EINVAL for it.
//
// Calls that mirror a system call return 0 or the errno value and throw
// only EAccessDenied (below); Open and ReplaceFile throw, as the stream
// Open returns does (base/Stream.h). Every read or write of file content
// goes through Open or ReplaceFile.
//
// Served folders: a file system may serve only what lies beneath some
// folders (PosixFileSystem with ServeRoots). Then every call whose object
// (links followed where the call follows them) or, for a call that
// creates, renames or removes an entry, whose folder lies elsewhere throws
// EAccessDenied "Access denied: "<path>" is outside the served folders"
// and touches nothing. A call that fails because its object does not
// exist says so (its errno) only when the nearest existing folder on the
// way lies beneath a root, so nothing outside can be probed.
//
// Read-only: a file system may refuse every change (PosixFileSystem with
// ReadOnly): such calls return EROFS, Open for writing and ReplaceFile
// throw with its reason.
//
// Thread safety: implementations keep no per-call state and may be called
// from any number of threads at once.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "base/Stream.h"

namespace flk {

// An operation turned down because of where it would act or because the
// service is read-only: the message starts with "Access denied". As an
// EOperationRefused it is an answer, not a failure of the call.
FLK_DECLARE_EXCEPTION(EAccessDenied, EOperationRefused);

// The refusal of every change when the service is read-only.
inline constexpr std::string_view kReadOnlyRefusal = "Access denied: the service is read-only";

// The refusal of `path` for lying outside the served folders.
inline EAccessDenied OutsideServedFolders(const std::string& path) {
  return EAccessDenied("Access denied: \"" + path + "\" is outside the served folders");
}

// One entry of a folder, as a listing reads it.
struct FolderEntry {
  const char* name = nullptr;  // valid during the visit only
  bool haveOwnStatus = false;  // the entry's own status (links not followed) was read
  struct stat ownStatus {};
  bool haveTargetStatus = false;  // the status with links followed was read
  struct stat targetStatus {};    // equals ownStatus for an entry that is not a link
  bool writable = false;          // the process may write the entry (access test)
  std::string linkText;           // a link's text, "" when unreadable or not a link
};

class FileSystem {
 public:
  enum class OpenMode {
    Read,       // an existing file, read only
    ReadWrite,  // an existing file, read and write
    Create,     // create or truncate, read and write, mode 0666 less the umask
    CreateNew,  // create a file that does not exist yet (O_EXCL), read and
                // write, mode 0666 less the umask; any existing entry, a
                // symbolic link included (never followed), fails with EEXIST
    CreateNewPrivate,  // as CreateNew, but mode 0600 (the owner only), for a
                       // file whose final mode is set before it is renamed
                       // into place
  };

  virtual ~FileSystem() = default;

  // stat() (links followed) or lstat().
  virtual int Status(const std::string& path, bool followLinks, struct stat& status) = 0;

  // The regular file `path` as a stream positioned at its start. Throws
  // EFOpenError "Cannot open file "<path>". <reason>" (Read, ReadWrite) or
  // EFCreateError "Cannot create file "<path>". <reason>" (Create,
  // CreateNew, CreateNewPrivate); folders
  // are refused with the reason of EISDIR, and every other entry that is
  // not a regular file (a FIFO, a device, a socket) with the reason "Not a
  // regular file". No open waits: a FIFO without a peer or a device is
  // refused at once.
  virtual std::unique_ptr<TStream> Open(const std::string& path, OpenMode mode) = 0;
  // Open, also giving the status of the file that was opened (fstat of its
  // descriptor), so that its size and dates belong to the content the
  // stream reads. Throws as Open.
  virtual std::unique_ptr<TStream> OpenWithStatus(const std::string& path, OpenMode mode,
                                                  struct stat& status) = 0;

  // Replaces the file `path` with `content` so that readers and a crash
  // see either the old or the new file (a temporary file in the same
  // folder, flushed and renamed over `path`). A symbolic link at `path` is
  // followed: its target is replaced and the link stays. An existing file
  // keeps its permission bits; a new one gets `newFileMode`. Throws
  // EFCreateError or EWriteError "... <reason>"; `path` is then untouched.
  virtual void ReplaceFile(const std::string& path, const std::string& content,
                           unsigned newFileMode) = 0;

  // rename(): the entry itself moves (a link is not followed).
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // unlink(): the entry itself goes (a link is not followed).
  virtual int Unlink(const std::string& path) = 0;
  // mkdir() with mode 0777 less the umask.
  virtual int MakeFolder(const std::string& path) = 0;
  virtual int RemoveFolder(const std::string& path) = 0;
  // utimensat() of `path`, links followed: [0] access, [1] modification;
  // UTIME_OMIT keeps a time.
  virtual int SetTimes(const std::string& path, const timespec (&times)[2]) = 0;
  // chmod() of `path` to the permission bits `mode` (at most 07777), links
  // followed, for a regular file or a folder only: any other kind of entry
  // (a FIFO, a device, a socket) is left alone and gives EPERM. The kind is
  // checked on the object that is changed, not on an earlier lookup.
  virtual int SetMode(const std::string& path, unsigned mode) = 0;
  // truncate() of the regular file `path` to `size` bytes, links followed;
  // any other kind of entry gives EINVAL.
  virtual int Truncate(const std::string& path, std::int64_t size) = 0;
  // The permission bits Create and CreateNew give a new file: 0666 less the
  // process's umask; nullopt when the umask cannot be read.
  virtual std::optional<unsigned> NewFileMode() const = 0;

  // Calls `visit` for every entry of folder `folder` ("." and ".."
  // included) in the order the folder yields them; `folder` ends in "/".
  // Returns the errno value of a folder that cannot be opened or whose first
  // entry cannot be read (nothing visited then), else 0; a failure on a
  // later entry ends the visit early without an error. No descriptor stays
  // open.
  virtual int ListFolder(const std::string& folder,
                         const std::function<void(const FolderEntry&)>& visit) = 0;
};

}  // namespace flk
