#pragma once
// Brings a folder tree on one side up to date with a tree on the other:
// folders the target lacks are created, files that are new or changed are
// copied (safe copies, modification times kept), and with `deleteExtra` what
// the source no longer has is removed from the target. Where the service
// offers batches (RemoteFileBatches), files up to kLargestBatchedFile travel
// many to a call (BatchCopier); larger ones, and every file otherwise, one
// at a time (FileTransfer). Both kinds are copied on several connections
// that share the session.
// A file has changed when its size or its modification time (whole
// seconds) differs, or, with `checksum`, when its size or its SHA-256
// differs. Symbolic links and special files are skipped on both sides. An
// entry that is a file on one side and a folder on the other is reported as
// a failure and left alone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/FileTransfer.h"

namespace flk::client {

class ServerConnection;

// One file or folder of a tree, by its path relative to the tree's root
// ("a/b.txt"; "/" separated).
struct TreeEntry {
  bool isFolder = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970, UTC
};
// Sorted by relative path, so a folder comes before everything inside it.
using Tree = std::map<std::string, TreeEntry>;

// The files and folders below `aRoot` (not `aRoot` itself). Throws EOSError
// when `aRoot` is not a readable folder; unreadable subfolders too.
Tree ScanLocalTree(const std::string& aRoot);
// The same for a folder on the service, listed by up to `aWorkers`
// connections in the session of `aConnection`; throws ERemoteError when
// `aRoot` or a folder below it cannot be listed.
Tree ScanRemoteTree(ServerConnection& aConnection, const std::string& aRoot, int aWorkers);

struct MirrorAction {
  enum class Kind { MakeFolder, Copy, Delete, DeleteFolder, Conflict };
  Kind kind;
  std::string path;  // relative to the roots
  std::int64_t size = 0;
};

// The actions that bring `aTarget` up to date with `aSource`, in the order
// they can run: folders and copies parent first, deletions children first
// (after everything else). `aSameContent(path)` is asked, when given, for
// files of equal size instead of comparing their times.
std::vector<MirrorAction> PlanMirror(const Tree& aSource, const Tree& aTarget, bool aDeleteExtra,
                                     const std::function<bool(const std::string&)>& aSameContent = {});

// The largest file that is copied in a batch, and the most file bytes of
// one batch.
inline constexpr std::int64_t kLargestBatchedFile = 1024 * 1024;
inline constexpr std::int64_t kBatchBytes = 512 * 1024;

struct MirrorOptions {
  bool pull = false;  // service -> local instead of local -> service
  bool checksum = false;
  bool deleteExtra = false;
  bool dryRun = false;
  bool batches = true;        // small files in batches where the service offers them
  int workers = 8;            // connections that list and make folders and copy files at once
  TransferOptions transfers;  // how each file is copied; its cancel flag stops the run
};

struct MirrorReport {
  std::vector<MirrorAction> done;  // every action carried out (planned, in a dry run)
  struct Failure {
    std::string path;
    std::string error;
  };
  std::vector<Failure> failed;
  std::int64_t unchanged = 0;  // files left as they were
  std::int64_t bytesCopied = 0;
};

// Mirrors `aLocalRoot` to `aRemoteRoot` (or back with `pull`). The target
// root is created when missing. `aOnAction` is called (from any worker
// thread, one call at a time) after each action, or for each planned one in
// a dry run; `aOnFailure` likewise for each failed one. Throws when a tree
// cannot be read; failures of single actions are reported and the rest go on.
MirrorReport RunMirror(ServerConnection& aConnection, const std::string& aLocalRoot, const std::string& aRemoteRoot,
                       const MirrorOptions& aOptions, const std::function<void(const MirrorAction&)>& aOnAction,
                       const std::function<void(const MirrorReport::Failure&)>& aOnFailure);

}  // namespace flk::client
