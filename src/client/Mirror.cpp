/*
 * Makes one folder tree match another, between a local folder and a folder on the service; `pull`
 * makes the service the source and the local folder the target, otherwise the reverse. RunMirror
 * checks the roots, scans the local tree on its own thread while the remote tree is listed on
 * several connections, takes every skipped path out of both, and has PlanMirror turn the two
 * sorted trees into actions. A dry run only reports those actions; otherwise MirrorRun makes
 * folders level by level, copies files (large ones singly, small ones in batches) on several
 * connections, then deletes and reports conflicts, and finally sets the modes of the folders it
 * made. Workers record outcomes through one mutex-guarded report.
 */
#include "client/Mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "client/BatchCopy.h"
#include "client/FileBatches.h"
#include "client/FileTransfer.h"
#include "client/RemoteFiles.h"
#include "client/RemoteNames.h"
#include "client/ServerConnection.h"
#include "delta/PartialFileName.h"
#include "hashing/HashThread.h"

namespace flk::client {

namespace {

// An empty relative path names the root itself; no second "/" is added to a root that ends in one.
// Example: Join("/a/", "b") gives "/a/b".
std::string Join(const std::string& aRoot, const std::string& aRelative) {
  if (aRelative.empty()) return aRoot;
  return !aRoot.empty() && aRoot.back() == '/' ? aRoot + aRelative : aRoot + "/" + aRelative;
}

std::string Child(const std::string& aFolder, const std::string& aName) {
  // Top-level entries get no leading "/", the form the path filter expects.
  return aFolder.empty() ? aName : aFolder + "/" + aName;
}

// Closes a directory stream when it goes.
struct DirCloser {
  void operator()(DIR* aDir) const { ::closedir(aDir); }
};

// True when the scan's filter excludes `aRelative`.
bool Excluded(const ScanOptions& aOptions, const std::string& aRelative, bool aIsFolder) {
  if (!aOptions.filter || aOptions.filter->empty()) return false;
  // Rules see the path below `filterBase`. Example: base "photos" and relative "raw/a.jpg" are
  // filtered as "photos/raw/a.jpg".
  return aOptions.filter->excludes(aOptions.filterBase.empty() ? aRelative : aOptions.filterBase + "/" + aRelative,
                                   aIsFolder);
}

void ScanLocalFolder(const std::string& aRoot, const std::string& aRelative, const ScanOptions& aOptions,
                     ScannedTree& aTree) {
  const std::string path = Join(aRoot, aRelative);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) throw SystemError<EOSError>(errno, "Cannot read folder", path);
  std::vector<std::string> folders;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string name = item->d_name;
    // Partial files of resumable downloads never enter the tree, so they are never copied, deleted
    // or reported.
    if (name == "." || name == ".." || delta::IsPartialFileName(name)) continue;
    struct stat status {};
    // With AT_SYMLINK_NOFOLLOW a link is seen as a link, not as what it points to; an entry whose
    // status cannot be read (for example removed since readdir) is passed over without a report.
    if (::fstatat(::dirfd(dir.get()), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string relative = Child(aRelative, name);
    const bool folder = S_ISDIR(status.st_mode);
    // The filter is asked before the kind is checked, so an excluded link or device is not
    // reported as skipped either.
    if (Excluded(aOptions, relative, folder)) continue;
    if (!folder && !S_ISREG(status.st_mode)) {
      if (aOptions.reportOtherKinds) {
        aTree.skipped.push_back({relative, S_ISLNK(status.st_mode) ? kSkippedLink : kSkippedSpecial});
      }
      continue;
    }
    // A name the service cannot hold is always reported, whether or not other kinds are.
    if (!CanNameOnService(name)) {
      aTree.skipped.push_back({relative, kSkippedLocalName});
      continue;
    }
    if (folder) {
      aTree.entries[relative] = TreeEntry{true, 0, status.st_mtim.tv_sec, status.st_mode & 0777u};
      folders.push_back(relative);
    } else {
      aTree.entries[relative] = TreeEntry{false, status.st_size, status.st_mtim.tv_sec, status.st_mode & 0777u};
    }
  }
  // The stream is closed before descending, so open directory streams do not pile up with the
  // depth of the tree.
  dir.reset();
  for (const std::string& folder : folders) ScanLocalFolder(aRoot, folder, aOptions, aTree);
}

// Lists one remote folder into `aTree` and returns its subfolders. Names
// with an escape are looked up by the name they decode to: the entry is
// that name's only when the service finds it (it lists the entry of a name
// that is really the escaped text under the same name).
std::vector<std::string> ScanRemoteFolder(RemoteFiles& aFiles, const std::string& aRoot, const std::string& aRelative,
                                          const ScanOptions& aOptions, ScannedTree& aTree, std::mutex& aTreeLock) {
  const std::string path = Join(aRoot, aRelative);
  // A folder that does not exist comes back as no list at all, not as an empty one.
  const auto entries = aFiles.list(path);
  if (!entries) throw ERemoteError("No such folder: " + path);
  std::map<std::string, int> listed;  // entries by name; -1 once reported
  for (const RemoteEntry& entry : *entries) {
    if (!entry.isDotEntry() && !delta::IsPartialFileName(entry.name)) ++listed[entry.name];
  }
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, TreeEntry>> found;
  std::vector<Skipped> skipped;
  for (const RemoteEntry& entry : *entries) {
    if (entry.isDotEntry() || delta::IsPartialFileName(entry.name)) continue;
    const std::string relative = Child(aRelative, entry.name);
    // A link to a folder is not treated as a folder.
    const bool folder = entry.isDirectory() && !entry.isSymbolicLink();
    if (Excluded(aOptions, relative, folder)) continue;
    int& times = listed[entry.name];
    // A name listed more than once yields one skipped report at its first occurrence (then marked
    // -1) and no tree entry; later occurrences are dropped silently.
    if (times < 0) continue;
    if (times > 1) {
      skipped.push_back({relative, kSkippedSameListedName});
      times = -1;
      continue;
    }
    // Unreadable entries and links are reported only when reportOtherKinds asks; duplicate and
    // unconfirmed names are reported always.
    if (entry.attr < 0 || entry.isSymbolicLink()) {
      if (aOptions.reportOtherKinds) skipped.push_back({relative, entry.attr < 0 ? kSkippedUnreadable : kSkippedLink});
      continue;
    }
    if (HasEscapedForm(entry.name)) {
      // The extra lookup costs one request per escaped name only.
      const std::string full = Join(aRoot, relative);
      if (!(folder ? aFiles.dirExists(full) : aFiles.fileExists(full))) {
        skipped.push_back({relative, kSkippedUnconfirmedName});
        continue;
      }
    }
    // -1 marks a missing time (at or below 1.0) or one that cannot be converted.
    const std::int64_t modified = entry.mod > 1.0 ? DateTimeToUnix(entry.mod).value_or(-1) : -1;
    found.emplace_back(relative, TreeEntry{folder, folder ? 0 : entry.size, modified});
    if (folder) folders.push_back(relative);
  }
  // Results are gathered without the lock and merged once, so the shared tree is not locked during
  // network calls.
  std::lock_guard guard(aTreeLock);
  for (auto& [relative, treeEntry] : found) aTree.entries[std::move(relative)] = treeEntry;
  for (Skipped& item : skipped) aTree.skipped.push_back(std::move(item));
  return folders;
}

// Sorts by path, keeping the order of entries of one path.
void SortByPath(std::vector<Skipped>& aSkipped) {
  std::stable_sort(aSkipped.begin(), aSkipped.end(),
                   [](const Skipped& aLeft, const Skipped& aRight) { return aLeft.path < aRight.path; });
}

// Takes `aPath` and everything beneath it out of `aTree`.
void LeaveOut(Tree& aTree, const std::string& aPath) {
  aTree.erase(aPath);
  // Below "x": from "x/" up to "x0" ("0" follows "/").
  aTree.erase(aTree.lower_bound(aPath + '/'), aTree.lower_bound(aPath + '0'));
}

constexpr char kConflict[] = "is a file on one side and a folder on the other";

// True when one of the folders that contain `aPath` is in `aFolders`.
bool IsInsideAny(const std::string& aPath, const std::set<std::string>& aFolders) {
  if (aFolders.empty()) return false;
  // Each ancestor prefix is tested in turn. Example: "a/b/c" tests "a", then "a/b".
  for (std::size_t slash = aPath.find('/'); slash != std::string::npos; slash = aPath.find('/', slash + 1)) {
    if (aFolders.contains(aPath.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

ScannedTree ScanLocalTree(const std::string& aRoot, const ScanOptions& aOptions) {
  ScannedTree tree;
  ScanLocalFolder(aRoot, "", aOptions, tree);
  // Sorted so the report lists skipped paths in path order however the folders were read.
  SortByPath(tree.skipped);
  return tree;
}

ScannedTree ScanRemoteTree(ServerConnection& aConnection, const std::string& aRoot, int aWorkers,
                           const ScanOptions& aOptions) {
  ScannedTree tree;
  std::mutex treeLock;
  RemoteFiles rootFiles(aConnection);
  // The root is listed on the caller's connection; further connections are opened only when it has
  // subfolders.
  std::vector<std::string> pending = ScanRemoteFolder(rootFiles, aRoot, "", aOptions, tree, treeLock);
  if (pending.empty()) {
    SortByPath(tree.skipped);
    return tree;
  }

  // Folders waiting to be listed; workers take from it and add the
  // subfolders they find. The scan ends when it is empty and nobody is busy.
  std::mutex queueLock;
  std::condition_variable queueChanged;
  int busy = 0;
  std::exception_ptr failure;
  auto work = [&](ServerConnection& aOwn, const std::atomic<bool>&) {
    RemoteFiles files(aOwn);
    std::unique_lock lock(queueLock);
    for (;;) {
      // A worker wakes when a folder is waiting, when nobody is busy (with the queue empty this
      // means the scan is over), or when some worker failed.
      queueChanged.wait(lock, [&] { return !pending.empty() || busy == 0 || failure; });
      if (failure || pending.empty()) break;
      // Taking from the back lists the most recently found folders first.
      const std::string folder = std::move(pending.back());
      pending.pop_back();
      ++busy;
      // The queue lock is released while listing, so other workers can take folders meanwhile.
      lock.unlock();
      std::vector<std::string> found;
      std::exception_ptr error;
      try {
        found = ScanRemoteFolder(files, aRoot, folder, aOptions, tree, treeLock);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      --busy;
      // Only the first error is kept; the others stop at their next wait because `failure` is set.
      if (error && !failure) failure = error;
      for (std::string& subfolder : found) pending.push_back(std::move(subfolder));
      // notify_all wakes every waiter, both for new folders and for busy reaching zero.
      queueChanged.notify_all();
    }
  };
  // At least one worker and at most the number of top-level subfolders or 64. Example: aWorkers 8
  // with 3 subfolders gives 3.
  const int workers = std::clamp(aWorkers, 1, static_cast<int>(std::min<std::size_t>(pending.size(), 64)));
  JoinedConnections joined;
  RunOnConnections(aConnection, workers, joined, work);
  // Rethrown only after every worker has returned, since they all use the locals captured above.
  if (failure) std::rethrow_exception(failure);
  SortByPath(tree.skipped);
  return tree;
}

std::vector<MirrorAction> PlanMirror(const Tree& aSource, const Tree& aTarget, bool aDeleteExtra,
                                     const std::function<bool(const std::string&)>& aSameContent) {
  using Kind = MirrorAction::Kind;
  std::vector<MirrorAction> actions;
  std::set<std::string> conflicts;  // source folders in conflict; what is inside them is skipped
  // The tree is ordered by path, so a folder comes before what is inside it ("a" before "a/b") and
  // is in `conflicts` by the time its contents are reached.
  for (const auto& [path, source] : aSource) {
    if (IsInsideAny(path, conflicts)) continue;
    const auto found = aTarget.find(path);
    if (found == aTarget.end()) {
      // Only a new file or folder carries the source mode; a copy over an existing file does not.
      actions.push_back({source.isFolder ? Kind::MakeFolder : Kind::Copy, path, source.size, source.mode});
      continue;
    }
    const TreeEntry& target = found->second;
    if (source.isFolder != target.isFolder) {
      actions.push_back({Kind::Conflict, path, source.size});
      // Only a source folder goes into `conflicts`; a source file has nothing beneath it to skip.
      if (source.isFolder) conflicts.insert(path);
      continue;
    }
    // A folder on both sides needs nothing; its mode is not compared.
    if (source.isFolder) continue;
    // The size is compared first and `&&` stops there on a difference. Example: sizes 10 and 12
    // give a Copy without hashing.
    const bool same =
        source.size == target.size && (aSameContent ? aSameContent(path) : source.modified == target.modified);
    if (!same) actions.push_back({Kind::Copy, path, source.size});
  }
  if (aDeleteExtra) {
    // Reverse path order puts "a/b" before "a", so a folder's contents are deleted before the
    // folder itself.
    for (auto it = aTarget.rbegin(); it != aTarget.rend(); ++it) {
      const auto& [path, target] = *it;
      if (aSource.contains(path)) continue;
      actions.push_back({target.isFolder ? Kind::DeleteFolder : Kind::Delete, path, target.size});
    }
  }
  return actions;
}

namespace {

// Passes the bytes of a file copied on its own on to the run's observer.
class ForwardBytes final : public TransferObserver {
 public:
  explicit ForwardBytes(MirrorObserver& aObserver) : observer_(aObserver) {}
  void started(const std::string&, std::int64_t) override {}
  void advanced(std::int64_t aBytes) override { observer_.advanced(aBytes); }
  void finished() override {}

 private:
  MirrorObserver& observer_;
};

// Carries out the actions of one mirror run and gathers the report.
class MirrorRun {
 public:
  MirrorRun(ServerConnection& aConnection, const std::string& aLocalRoot, const std::string& aRemoteRoot,
            const MirrorOptions& aOptions, const std::function<void(const MirrorAction&)>& aOnAction,
            const std::function<void(const MirrorReport::Failure&)>& aOnFailure)
      : connection_(aConnection),
        localRoot_(aLocalRoot),
        remoteRoot_(aRemoteRoot),
        options_(aOptions),
        onAction_(aOnAction),
        onFailure_(aOnFailure) {}

  MirrorReport run(const std::vector<MirrorAction>& aActions) {
    using Kind = MirrorAction::Kind;
    std::vector<const MirrorAction*> folders;
    std::vector<const MirrorAction*> copies;
    for (const MirrorAction& action : aActions) {
      if (action.kind == Kind::Copy) {
        copies.push_back(&action);
      } else if (action.kind == Kind::MakeFolder) {
        folders.push_back(&action);
      }
    }
    // Folders come first so every copy has its parent; deletes and conflicts come after all
    // copies, and folder modes last.
    makeFolders(folders);
    if (options_.observer) {
      std::int64_t bytes = 0;
      for (const MirrorAction* copy : copies) bytes += copy->size;
      // The observer is told the totals once, before any copy starts.
      options_.observer->planned(static_cast<std::int64_t>(copies.size()), bytes);
    }
    copyAll(std::move(copies));
    for (const MirrorAction& action : aActions) {
      if (action.kind == Kind::Delete || action.kind == Kind::DeleteFolder) {
        // attempt turns a failure into a report entry, so one bad path does not stop the rest;
        // only an interruption escapes.
        attempt(action, [&] { remove(action); });
      } else if (action.kind == Kind::Conflict) {
        fail(action.path, kConflict);
      }
    }
    if (options_.transfers.keepModes) giveFoldersTheirModes();
    return std::move(report_);
  }

 private:
  // Runs `aStep` for `aAction`; a copy that succeeded went as `*aCopied`
  // tells (whole when not given).
  template <class Step>
  void attempt(const MirrorAction& aAction, Step&& aStep, const TransferResult* aCopied = nullptr) {
    bool done = false;
    failOnError(aAction.path, [&] {
      // Cancellation is checked before each step; EInterrupted passes through failOnError and ends
      // the run.
      if (options_.transfers.cancel && *options_.transfers.cancel) throw EInterrupted(kInterrupted);
      aStep();
      done = true;
    });
    if (done) succeeded(aAction, aCopied);
  }

  // Runs `aStep`; its failure (but an interruption) is a failure of `aPath`.
  template <class Step>
  void failOnError(const std::string& aPath, Step&& aStep) {
    try {
      aStep();
    } catch (const EInterrupted&) {
      throw;
    } catch (const std::exception& error) {
      fail(aPath, error.what());
    }
  }

  void succeeded(MirrorAction aAction, const TransferResult* aCopied = nullptr) {
    std::lock_guard guard(lock_);
    if (aAction.kind == MirrorAction::Kind::Copy) {
      // Without a TransferResult (a file copied in a batch) the whole size counts as sent, by the
      // Whole method.
      aAction.sent = aCopied ? aCopied->sent : aAction.size;
      aAction.method = aCopied ? aCopied->method : CopyMethod::Whole;
      report_.bytesCopied += aAction.size;
      report_.bytesSent += aAction.sent;
    }
    report_.done.push_back(aAction);
    if (onAction_) onAction_(report_.done.back());
  }

  void fail(const std::string& aPath, const std::string& aError) {
    std::lock_guard guard(lock_);
    report_.failed.push_back({aPath, aError});
    if (onFailure_) onFailure_(report_.failed.back());
  }

  // Connections for `aItems` items of work, one each, at most `workers`.
  int workersFor(std::size_t aItems) const {
    // Example: workers 0 gives 1 connection; workers 8 for 3 items gives 3.
    return static_cast<int>(std::min<std::size_t>(std::max(1, options_.workers), aItems));
  }

  // Makes the folders level by level, so that a folder's parent has been
  // made (or has failed) before it; on the service, the folders of a level
  // on several connections at once.
  void makeFolders(const std::vector<const MirrorAction*>& aFolders) {
    std::map<std::size_t, std::vector<const MirrorAction*>> levels;
    for (const MirrorAction* folder : aFolders) {
      // The depth is the number of "/"; the map visits shallow levels first, so "a" is made before
      // "a/b".
      levels[static_cast<std::size_t>(std::count(folder->path.begin(), folder->path.end(), '/'))].push_back(folder);
    }
    for (const auto& [depth, level] : levels) {
      if (options_.pull) {
        // Local folders are made in turn on this thread; the connection is not used for them.
        for (const MirrorAction* folder : level) attempt(*folder, [&] { makeFolder(connection_, folder->path); });
        continue;
      }
      std::atomic<std::size_t> next{0};
      RunOnConnections(connection_, workersFor(level.size()), joined_,
                       [&](ServerConnection& aConnection, const std::atomic<bool>& aFailed) {
                         // The shared counter hands out each index once across all connections; a
                         // failure on another connection stops taking more.
                         for (std::size_t i = next++; i < level.size() && !aFailed; i = next++) {
                           attempt(*level[i], [&] { makeFolder(aConnection, level[i]->path); });
                         }
                       });
    }
  }

  void makeFolder(ServerConnection& aConnection, const std::string& aPath) {
    if (options_.pull) {
      const std::string path = Join(localRoot_, aPath);
      // EEXIST is accepted, so a folder already there counts as made; the umask reduces 0777.
      if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        throw SystemError<EOSError>(errno, "Cannot create folder", path);
      }
    } else {
      RemoteFiles(aConnection).makeDir(JoinRemotePath(remoteRoot_, aPath));
    }
  }

  // Gives the folders this run made the permission bits of their source
  // folders, last, so that a folder without write permission was filled
  // first. On the service through "setmode" (when offered), many to a call;
  // here with the mode the service answers for each. A folder whose mode
  // cannot be set is a failure of its own.
  void giveFoldersTheirModes() {
    std::vector<MirrorAction> made;
    for (const MirrorAction& action : report_.done) {
      if (action.kind == MirrorAction::Kind::MakeFolder) made.push_back(action);
    }
    // Nothing happens when no folder was made, or when pushing to a service that does not offer
    // setting modes.
    if (made.empty() || (!options_.pull && !RemoteFiles::ModesOffered(connection_.versionInfo()))) return;
    RemoteFiles files(connection_);
    if (options_.pull) {
      for (const MirrorAction& folder : made) {
        failOnError(folder.path, [&] { setLocalFolderMode(files, folder.path); });
      }
      return;
    }
    for (std::size_t first = 0; first < made.size(); first += kMaxBatchFiles) {
      const std::span<const MirrorAction> batch(made.data() + first, std::min(made.size() - first, kMaxBatchFiles));
      std::vector<ModeChange> changes;
      // The mode is the one the MakeFolder action carried from its source folder.
      for (const MirrorAction& folder : batch) changes.push_back({JoinRemotePath(remoteRoot_, folder.path), folder.mode});
      std::vector<std::optional<std::string>> outcomes;
      try {
        outcomes = files.setModes(changes);
      } catch (const EInterrupted&) {
        throw;
      } catch (const std::exception& error) {
        // A call that fails as a whole marks every folder of its batch failed with the same
        // message.
        outcomes.assign(batch.size(), std::string(error.what()));  // the call failed as a whole
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (outcomes[i]) fail(batch[i].path, *outcomes[i]);
      }
    }
  }

  // Gives the local folder `aPath` (relative) the permission bits of the
  // service's folder.
  void setLocalFolderMode(RemoteFiles& aFiles, const std::string& aPath) {
    const std::string path = Join(localRoot_, aPath);
    const std::uint32_t mode = PermissionBitsOf(aFiles.mode(JoinRemotePath(remoteRoot_, aPath), true)) & 0777u;
    if (::chmod(path.c_str(), mode) != 0) throw SystemError<EOSError>(errno, "Cannot set the mode of", path);
  }

  void remove(const MirrorAction& aAction) {
    const bool folder = aAction.kind == MirrorAction::Kind::DeleteFolder;
    if (options_.pull) {
      const std::string path = Join(localRoot_, aAction.path);
      // rmdir needs an empty folder; the delete order from PlanMirror takes the contents out
      // first.
      if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
        throw SystemError<EOSError>(errno, "Cannot delete", path);
      }
      return;
    }
    RemoteFiles files(connection_);
    const std::string path = JoinRemotePath(remoteRoot_, aAction.path);
    if (folder) {
      files.removeDir(path);
    } else {
      files.removeFile(path);
    }
  }

  // A piece of the copying: one file on its own, or a batch of small ones
  // ([first, last) of the copies in the order copyAll puts them).
  struct CopyWork {
    std::size_t first;
    std::size_t last;
    bool batch;
  };

  // Copies on up to `workers` connections that share the session. Where
  // batches are offered, large files are started first (they take longest),
  // then the batches of small ones.
  void copyAll(std::vector<const MirrorAction*> aCopies) {
    if (aCopies.empty()) return;
    std::vector<CopyWork> work;
    if (options_.batches && RemoteFileBatches::Offered(connection_.versionInfo())) {
      // The partition keeps plan order within each part: large files first, `small` pointing at
      // the first small one.
      const auto small = std::stable_partition(aCopies.begin(), aCopies.end(), [](const MirrorAction* aCopy) {
        return aCopy->size > kLargestBatchedFile;
      });
      const auto firstSmall = static_cast<std::size_t>(small - aCopies.begin());
      for (std::size_t i = 0; i < firstSmall; ++i) work.push_back({i, i + 1, false});
      std::vector<std::int64_t> sizes;
      for (std::size_t i = firstSmall; i < aCopies.size(); ++i) sizes.push_back(aCopies[i]->size);
      for (const auto& [first, last] : SplitIntoBatches(sizes, kMaxBatchFiles, kBatchBytes)) {
        // SplitIntoBatches gives ranges relative to `sizes`, so they are moved by firstSmall into
        // aCopies.
        work.push_back({firstSmall + first, firstSmall + last, true});
      }
    } else {
      for (std::size_t i = 0; i < aCopies.size(); ++i) work.push_back({i, i + 1, false});
    }
    std::atomic<std::size_t> next{0};
    RunOnConnections(connection_, workersFor(work.size()), joined_,
                     [&](ServerConnection& aConnection, const std::atomic<bool>& aFailed) {
                       // Each worker keeps its own FileTransfer and BatchCopier on its own
                       // connection.
                       FileTransfer transfer(aConnection, options_.transfers);
                       BatchCopier batches(aConnection, kLargestBatchedFile, options_.transfers);
                       for (std::size_t i = next++; i < work.size() && !aFailed; i = next++) {
                         const CopyWork& piece = work[i];
                         const std::span<const MirrorAction* const> copies(aCopies.data() + piece.first,
                                                                           piece.last - piece.first);
                         if (piece.batch) {
                           copyBatch(transfer, batches, copies);
                         } else {
                           copyOne(transfer, *copies.front());
                         }
                       }
                     });
  }

  void copyOne(FileTransfer& aTransfer, const MirrorAction& aAction) {
    MirrorObserver* const observer = options_.observer;
    std::optional<ForwardBytes> forward;
    if (observer) {
      observer->copying(aAction.path, aAction.size);
      forward.emplace(*observer);
    }
    TransferObserver* const progress = forward ? &*forward : nullptr;
    TransferResult copied;
    attempt(
        aAction,
        [&] {
          const std::string local = Join(localRoot_, aAction.path);
          const std::string remote = JoinRemotePath(remoteRoot_, aAction.path);
          // Pull downloads service to local; otherwise the local file is uploaded.
          copied = options_.pull ? aTransfer.download(remote, local, progress) : aTransfer.upload(local, remote, progress);
        },
        &copied);
    // fileDone is sent whether the copy succeeded or failed.
    if (observer) observer->fileDone(aAction.path);
  }

  void copyBatch(FileTransfer& aTransfer, BatchCopier& aBatches, std::span<const MirrorAction* const> aCopies) {
    // Cancellation is thrown straight out here, not recorded as a failure of any file.
    if (options_.transfers.cancel && *options_.transfers.cancel) throw EInterrupted(kInterrupted);
    std::vector<BatchFile> files;
    files.reserve(aCopies.size());
    std::int64_t bytes = 0;
    for (const MirrorAction* copy : aCopies) {
      files.push_back({Join(localRoot_, copy->path), JoinRemotePath(remoteRoot_, copy->path)});
      bytes += copy->size;
    }
    MirrorObserver* const observer = options_.observer;
    // A batch is announced as one copy under its first file's path, with the total of its sizes.
    if (observer) observer->copying(aCopies.front()->path, bytes);
    const std::vector<BatchOutcome> outcomes =
        options_.pull ? aBatches.pull(files, kMaxBatchAnswerBytes) : aBatches.push(files);
    if (observer) {
      std::int64_t copied = 0;
      for (std::size_t i = 0; i < aCopies.size(); ++i) {
        if (outcomes[i].state == BatchOutcome::State::Copied) copied += aCopies[i]->size;
      }
      // Progress counts only the files the batch copied, in one step after it ended.
      observer->advanced(copied);
    }
    for (std::size_t i = 0; i < aCopies.size(); ++i) {
      switch (outcomes[i].state) {
        case BatchOutcome::State::Copied:
          succeeded(*aCopies[i]);
          if (observer) observer->fileDone(aCopies[i]->path);
          break;
        case BatchOutcome::State::Failed:
          fail(aCopies[i]->path, outcomes[i].error);
          if (observer) observer->fileDone(aCopies[i]->path);
          break;
        case BatchOutcome::State::TooLarge:
          // A file the batch could not carry is copied on its own; copyOne reports its own
          // progress and fileDone.
          copyOne(aTransfer, *aCopies[i]);
          break;
      }
    }
  }

  ServerConnection& connection_;
  const std::string localRoot_;
  const std::string remoteRoot_;
  // References to RunMirror's arguments; they must outlive the run.
  const MirrorOptions& options_;
  const std::function<void(const MirrorAction&)>& onAction_;
  const std::function<void(const MirrorReport::Failure&)>& onFailure_;
  JoinedConnections joined_;  // the further connections of folders and copies
  std::mutex lock_;           // guards report_ and the callbacks
  MirrorReport report_;
};

bool LocalFolderExists(const std::string& aPath) {
  struct stat status {};
  return ::stat(aPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

MirrorReport RunMirror(ServerConnection& aConnection, const std::string& aLocalRoot, const std::string& aRemoteRoot,
                       const MirrorOptions& aOptions, const std::function<void(const MirrorAction&)>& aOnAction,
                       const std::function<void(const MirrorReport::Failure&)>& aOnFailure) {
  RemoteFiles files(aConnection);
  const bool localExists = LocalFolderExists(aLocalRoot);
  // Only the source root must exist; a missing target root is created after the scans.
  if (!aOptions.pull && !localExists) throw EOSError("No such folder: " + aLocalRoot);
  const bool remoteExists = files.dirExists(aRemoteRoot);
  if (aOptions.pull && !remoteExists) throw ERemoteError("No such folder: " + aRemoteRoot);
  // The local tree is read while the service lists its own.
  const ScanOptions localScan{&aOptions.filter, aOptions.filterBase, !aOptions.pull};
  const ScanOptions remoteScan{&aOptions.filter, aOptions.filterBase, aOptions.pull};
  // The lambda captures locals by reference; a std::async future waits for its task when
  // destroyed, so they outlive the scan even if the remote scan throws.
  std::future<ScannedTree> localTree = std::async(
      std::launch::async, [&] { return localExists ? ScanLocalTree(aLocalRoot, localScan) : ScannedTree(); });
  ScannedTree remoteTree;
  if (remoteExists) remoteTree = ScanRemoteTree(aConnection, aRemoteRoot, aOptions.workers, remoteScan);
  ScannedTree localTreeRead = localTree.get();
  // What either side skipped is left alone on both; a path skipped on both
  // sides is reported once, with the source's reason.
  ScannedTree& sourceScan = aOptions.pull ? remoteTree : localTreeRead;
  ScannedTree& targetScan = aOptions.pull ? localTreeRead : remoteTree;
  std::vector<Skipped> skipped = std::move(sourceScan.skipped);
  for (Skipped& item : targetScan.skipped) skipped.push_back(std::move(item));
  SortByPath(skipped);
  // Source reasons were appended first and the sort is stable, so unique keeps the source's entry
  // of a path skipped on both sides.
  skipped.erase(std::unique(skipped.begin(), skipped.end(),
                            [](const Skipped& aLeft, const Skipped& aRight) { return aLeft.path == aRight.path; }),
                skipped.end());
  for (const Skipped& item : skipped) {
    // A skipped path and everything under it leave both trees, so it is neither copied, deleted
    // nor a conflict.
    LeaveOut(sourceScan.entries, item.path);
    LeaveOut(targetScan.entries, item.path);
  }
  const Tree& source = sourceScan.entries;
  const Tree& target = targetScan.entries;
  // The target root is created only now, after the scans, and never in a dry run.
  if (!aOptions.dryRun && aOptions.pull && !localExists) {
    std::error_code error;
    std::filesystem::create_directories(aLocalRoot, error);
    if (error) throw EOSError("Cannot create folder \"" + aLocalRoot + "\". " + error.message());
  } else if (!aOptions.dryRun && !aOptions.pull && !remoteExists) {
    files.makeDir(aRemoteRoot);
  }

  std::function<bool(const std::string&)> sameContent;
  if (aOptions.checksum) {
    // Called by PlanMirror only when the sizes already match; the service hashes its file using
    // the source size, on the caller's connection.
    sameContent = [&](const std::string& aPath) {
      const std::string local = HashWholeFile(Join(aLocalRoot, aPath), EHM_SHA256);
      const std::string remote =
          files.hash(JoinRemotePath(aRemoteRoot, aPath), EHM_SHA256, source.at(aPath).size, aOptions.transfers.cancel);
      return local == remote;
    };
  }
  const std::vector<MirrorAction> actions = PlanMirror(source, target, aOptions.deleteExtra, sameContent);

  std::int64_t copies = 0;
  for (const MirrorAction& action : actions) copies += action.kind == MirrorAction::Kind::Copy;
  std::int64_t sourceFiles = 0;
  for (const auto& [path, entry] : source) sourceFiles += !entry.isFolder;

  MirrorReport report;
  // A dry run reports the planned actions as done and sums the copy sizes; nothing is sent.
  if (aOptions.dryRun) {
    for (const MirrorAction& action : actions) {
      if (action.kind == MirrorAction::Kind::Conflict) {
        report.failed.push_back({action.path, kConflict});
        if (aOnFailure) aOnFailure(report.failed.back());
        continue;
      }
      report.done.push_back(action);
      if (action.kind == MirrorAction::Kind::Copy) report.bytesCopied += action.size;
      if (aOnAction) aOnAction(action);
    }
  } else {
    report = MirrorRun(aConnection, aLocalRoot, aRemoteRoot, aOptions, aOnAction, aOnFailure).run(actions);
  }
  // Example: 10 source files with 3 Copy actions give 7 unchanged.
  report.unchanged = sourceFiles - copies;
  report.skipped = std::move(skipped);
  return report;
}

}  // namespace flk::client
