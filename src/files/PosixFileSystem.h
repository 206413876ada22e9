#pragma once
// PosixFileSystem: FileSystem on the machine's own file systems, as the
// process's user sees them. One object serves the whole program.
// Open opens without blocking (O_NONBLOCK), checks with fstat that it got a
// regular file, then switches the descriptor to blocking I/O; its streams
// fail with the texts of TFileStream.
//
// Served folders (ServedFolders): without roots every call is the plain
// system call on the path. With roots each call first opens what it acts
// on as an O_PATH descriptor and checks that descriptor's place: the
// object itself for the calls that follow links (Status with followLinks,
// Open of an existing file, SetTimes, SetMode, Truncate, ListFolder), the object unfollowed
// for Status without followLinks, and the folder the entry lies in (links
// followed) for the calls that act on an entry (Unlink, Rename at both
// ends, MakeFolder, RemoveFolder, the creation of a file). The call then
// works through the checked descriptor (fstat, a re-open through
// /proc/self/fd, *at calls with the entry's last name), so a link swapped
// in after the check cannot lead it outside. Differences to the
// unconfined calls: a root's own entry cannot be removed or renamed (its
// folder lies outside), a folder above a root cannot be listed or examined
// (EAccessDenied), and a file is not created through a link whose target
// is missing (ELOOP). A listing shows a link that leads outside as one
// whose target is missing.
//
// Thread safety: constant after construction.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "files/FileSystem.h"
#include "files/ServedFolders.h"

namespace flk {

class PosixFileSystem final : public FileSystem {
 public:
  // The whole machine, read and write.
  PosixFileSystem() = default;
  // Only what lies beneath `aServeRoots` (absolute folders; empty: the
  // whole machine); with `aReadOnly` every change is refused (EROFS).
  // Throws Exception "Invalid setting ServeRoots=\"ROOT\": REASON" for a
  // root that cannot be opened as a folder.
  PosixFileSystem(const std::vector<std::string>& aServeRoots, bool aReadOnly);

  int Status(const std::string& path, bool followLinks, struct stat& status) override;
  std::unique_ptr<TStream> Open(const std::string& path, OpenMode mode) override;
  std::unique_ptr<TStream> OpenWithStatus(const std::string& path, OpenMode mode,
                                          struct stat& status) override;
  void ReplaceFile(const std::string& path, const std::string& content,
                   unsigned newFileMode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int MakeFolder(const std::string& path) override;
  int RemoveFolder(const std::string& path) override;
  int SetTimes(const std::string& path, const timespec (&times)[2]) override;
  // Always through an O_PATH descriptor of the object (checked when
  // confined): its kind is read with fstat and the mode set through
  // /proc/self/fd, so an entry swapped in meanwhile is not changed.
  int SetMode(const std::string& path, unsigned mode) override;
  // Through an O_PATH descriptor of the object (checked when confined),
  // like SetMode.
  int Truncate(const std::string& path, std::int64_t size) override;
  // Read once, when the object is made (the daemon never changes its umask).
  std::optional<unsigned> NewFileMode() const override { return newFileMode_; }
  int ListFolder(const std::string& folder,
                 const std::function<void(const FolderEntry&)>& visit) override;

 private:
  // 0666 less the umask this process has ("Umask:" of /proc/self/status).
  static std::optional<unsigned> ReadNewFileMode();
  // The folder an entry lies in, checked, and the entry's last name there.
  struct CheckedEntry {
    UniqueFd folder;   // O_PATH; invalid when the folder cannot be reached
    std::string name;  // the last component, trailing slashes kept
  };

  // Confined only. An O_PATH descriptor of `path` (the last link followed
  // with `followLinks`) that lies beneath a root. When `path` cannot be
  // opened: an invalid descriptor and `error` set, after checking that the
  // nearest folder on the way that can be opened lies beneath a root.
  // Throws EAccessDenied for `refused` when a checked place lies outside.
  UniqueFd Reach(const std::string& path, bool followLinks, int& error,
                 const std::string& refused) const;
  // An O_PATH descriptor of the object `path` names (links followed), a
  // regular file or (with `folders`) a folder, reached as Reach does when
  // confined; else an invalid descriptor and the error: the open's, or
  // EPERM for an object of another kind.
  UniqueFd ReachFileObject(const std::string& path, bool folders, int& error) const;
  // Confined only. The checked folder `path`'s last name lies in (Reach of
  // the folder part, links followed).
  CheckedEntry ReachEntry(const std::string& path, int& error) const;
  // Confined Open: a descriptor opened with `flags` on the checked object;
  // with O_EXCL an object that exists fails with EEXIST. A file it creates
  // gets `mode` less the umask.
  UniqueFd OpenConfined(const std::string& path, int flags, int& error, mode_t mode = 0666) const;

  ServedFolders roots_;
  bool readOnly_ = false;
  std::optional<unsigned> newFileMode_ = ReadNewFileMode();
};

}  // namespace flk
