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
// differs. An entry that is a file on one side and a folder on the other is
// reported as a failure and left alone.
//
// Left out, on both sides (neither copied nor deleted):
// - the partial files of resumable copies (delta::IsPartialFileName); not
//   reported;
// - what the options' filter excludes (a folder with everything beneath it);
//   not reported;
// - symbolic links and special files of the source, and source entries the
//   service cannot read (on the target these are not looked at: a copy
//   replaces them); reported as skipped. The service lists special files
//   like files: pulling one fails and is reported as a failure;
// - names the client cannot tell apart on the service (client/RemoteNames.h):
//   a local name the service would take for another; a name two entries of
//   one service folder are listed under; a listed name with an escape that
//   the service does not confirm as that very name; reported as skipped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/FileTransfer.h"
#include "client/Filters.h"

namespace flk::client {

class ServerConnection;

// One file or folder of a tree, by its path relative to the tree's root
// ("a/b.txt"; "/" separated).
struct TreeEntry {
  bool isFolder = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970, UTC
  std::uint32_t mode = 0;     // permission bits (0 to 0777) of a local entry; 0 for the service's
};
// Sorted by relative path, so a folder comes before everything inside it.
using Tree = std::map<std::string, TreeEntry>;

// An entry a scan left out although no filter excluded it, and why (one of
// the texts below, or a text about its name).
struct Skipped {
  std::string path;  // relative to the roots
  std::string reason;
};
inline constexpr char kSkippedLink[] = "symbolic link";
inline constexpr char kSkippedSpecial[] = "special file";
inline constexpr char kSkippedUnreadable[] = "the service cannot read its attributes";
inline constexpr char kSkippedLocalName[] = "the service would take this name for another";
inline constexpr char kSkippedSameListedName[] = "the service lists more than one entry under this name";
inline constexpr char kSkippedUnconfirmedName[] = "the service lists this name but does not find it by it";

// What a scan takes.
struct ScanOptions {
  // Entries it excludes are left out (folders not descended into). It is
  // given `filterBase` + "/" + the relative path ("" as base: the relative
  // path alone).
  const PathFilter* filter = nullptr;
  std::string filterBase;
  // Lists symbolic links, special files and entries the service cannot read
  // as skipped (for the source side); otherwise they are left out silently.
  bool reportOtherKinds = false;
};

struct ScannedTree {
  Tree entries;
  // Sorted by path: the other kinds (when asked for) and the names that
  // cannot be told apart; none of them is in `entries`, a folder's content
  // neither.
  std::vector<Skipped> skipped;
};

// The files and folders below `aRoot` (not `aRoot` itself). Throws EOSError
// when `aRoot` is not a readable folder; unreadable subfolders too.
ScannedTree ScanLocalTree(const std::string& aRoot, const ScanOptions& aOptions = {});
// The same for a folder on the service, listed by up to `aWorkers`
// connections in the session of `aConnection`; throws ERemoteError when
// `aRoot` or a folder below it cannot be listed. An entry whose name holds
// an escape costs one more call ("fileexists" or "direxists").
ScannedTree ScanRemoteTree(ServerConnection& aConnection, const std::string& aRoot, int aWorkers,
                           const ScanOptions& aOptions = {});

struct MirrorAction {
  enum class Kind { MakeFolder, Copy, Delete, DeleteFolder, Conflict };
  Kind kind;
  std::string path;  // relative to the roots
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // the source entry's TreeEntry::mode
  // Of a copy done: the content bytes that crossed the wire, and how.
  std::int64_t sent = 0;
  CopyMethod method = CopyMethod::Whole;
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

// Receives the progress of the copies of a mirror run. Called from several
// threads at once: implementations must be thread-safe.
class MirrorObserver {
 public:
  virtual ~MirrorObserver() = default;
  // Once, before the first copy, also when there is none (never in a dry
  // run): the files to be copied and their bytes as scanned.
  virtual void planned(std::int64_t aFiles, std::int64_t aBytes) = 0;
  // A file begins, or a batch of small files (`aPath` is its first file's,
  // `aSize` the batch's bytes): about `aSize` bytes follow through
  // `advanced` (fewer when a file fails, other ones when it has changed).
  virtual void copying(const std::string& aPath, std::int64_t aSize) = 0;
  // File bytes moved: as they go for a file copied on its own; for a batch,
  // the bytes of its copied files once it is done.
  virtual void advanced(std::int64_t aBytes) = 0;
  // One file copied or failed (each file of a batch on its own).
  virtual void fileDone(const std::string& aPath) = 0;
};

struct MirrorOptions {
  bool pull = false;  // service -> local instead of local -> service
  bool checksum = false;
  bool deleteExtra = false;
  bool dryRun = false;
  bool batches = true;        // small files in batches where the service offers them
  int workers = 8;            // connections that list and make folders and copy files at once
  TransferOptions transfers;  // how each file is copied; its cancel flag stops the run
  // Paths it excludes take no part, on either side. It sees
  // `filterBase` + "/" + the path relative to the roots: "" as base when
  // the content of a folder is mirrored, the folder's name ("photos") when
  // the folder itself is, so that "/photos/raw/" anchors at it.
  PathFilter filter;
  std::string filterBase;
  MirrorObserver* observer = nullptr;  // when set, told of the copies; must outlive the run
};

struct MirrorReport {
  std::vector<MirrorAction> done;  // every action carried out (planned, in a dry run)
  struct Failure {
    std::string path;
    std::string error;
  };
  std::vector<Failure> failed;
  std::vector<Skipped> skipped;  // sorted by path
  std::int64_t unchanged = 0;    // files left as they were
  std::int64_t bytesCopied = 0;  // the sizes of the files copied
  // The content bytes that crossed the wire for them (TransferResult::sent;
  // a file of a batch counts its size); 0 in a dry run.
  std::int64_t bytesSent = 0;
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
