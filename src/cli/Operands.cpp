/*
 * Turns the operands of get, put and rm into the remote paths and copy targets those commands act
 * on, and checks them before any data moves. ExpandRemoteOperand maps one operand to a literal
 * path or to the matches of a pattern in its folder's listing. ResolveRemoteSources runs it for
 * every operand through an ItemPrinter, so that a failing operand among several is reported and
 * counted instead of ending the command. The target checks ask the local file system or the
 * service whether the target and its parent exist. No state is kept between calls; each call that
 * takes RemoteFiles makes its own requests.
 */
#include "cli/Operands.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "client/RemoteNames.h"
#include "client/ServerConnection.h"

namespace flk::client {

namespace {

std::string LastComponent(const std::string& aPath) {
  const std::size_t slash = aPath.rfind('/');
  return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

// The folder part of a local path: "" for a bare name, "/" for "/x".
std::string LocalParent(const std::string& aPath) {
  const std::size_t slash = aPath.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : aPath.substr(0, slash);
}

}  // namespace

bool HasPattern(const std::string& aPath) {
  return LastComponent(WithoutTrailingSlash(aPath)).find_first_of("*?[") != std::string::npos;
}

void RequireNameable(const std::string& aPath) {
  if (!CanNameOnService(aPath)) {
    throw ERemoteError(aPath + ": the service would take this name for another one; left alone");
  }
}

RemoteMatches ExpandRemoteOperand(RemoteFiles& aFiles, const std::string& aOperand) {
  RemoteMatches matches;
  if (!HasPattern(aOperand)) {
    RequireNameable(aOperand);
    matches.paths.push_back(aOperand);
    return matches;
  }
  const auto [folder, pattern] = SplitRemotePath(aOperand);
  RequireNameable(folder);
  const std::optional<std::vector<RemoteEntry>> entries = aFiles.list(folder);
  if (!entries) throw ERemoteError("No such folder: " + folder);
  const auto literal = [&](const RemoteEntry& aEntry) { return aEntry.name == pattern; };
  // A name such as "x[1]" that exists under its literal name is taken as itself rather than
  // matched, but only when the whole operand can name itself on the service; otherwise it is
  // matched as a pattern.
  if (CanNameOnService(aOperand) && std::any_of(entries->begin(), entries->end(), literal)) {
    matches.paths.push_back(aOperand);
    return matches;
  }
  matches.pattern = true;
  // How often the listing shows each matching name.
  std::map<std::string, int> names;
  // The map both counts repeats and keeps names sorted, which gives the paths their name order; a
  // name seen twice goes to twice instead of paths.
  for (const RemoteEntry& entry : *entries) {
    if (!entry.isDotEntry() && ::fnmatch(pattern.c_str(), entry.name.c_str(), FNM_PERIOD) == 0) ++names[entry.name];
  }
  // "PATTERN/" keeps its meaning for each match: the folder's contents.
  const std::string slash = EndsWithSlash(aOperand) ? "/" : "";
  for (const auto& [name, count] : names) {
    (count == 1 ? matches.paths : matches.twice).push_back(JoinRemotePath(folder, name) + slash);
  }
  // The check comes after the loops, so a pattern with no match throws rather than returning an
  // empty result.
  if (names.empty()) throw ERemoteError("No match for " + aOperand);
  return matches;
}

RemoteSources ResolveRemoteSources(RemoteFiles& aFiles, ItemPrinter& aPrinter,
                                   const std::vector<std::string>& aOperands) {
  RemoteSources sources;
  sources.several = aOperands.size() > 1;
  for (const std::string& operand : aOperands) {
    ++sources.items;
    aPrinter.attempt(sources.several, [&] {
      RemoteMatches matches = ExpandRemoteOperand(aFiles, operand);
      // The flag given to attempt for this operand was read before the call, so an operand that
      // turns out to be a pattern only makes the later operands be attempted one by one.
      sources.several = sources.several || matches.pattern;
      // The operand was already counted as one item, so its matches add their number less one:
      // "*.txt" with three single matches and one doubled name gives 1 + 3 + 1 - 1 = 4 items. If
      // ExpandRemoteOperand throws, the operand stays one item and attempt reports it as failed.
      sources.items += matches.paths.size() + matches.twice.size() - 1;
      for (const std::string& path : matches.twice) {
        aPrinter.failed(path + ": two entries of its folder list as this name; both left alone");
      }
      std::move(matches.paths.begin(), matches.paths.end(), std::back_inserter(sources.paths));
    });
  }
  return sources;
}

std::string WithoutTrailingSlash(const std::string& aPath) {
  std::string path = aPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool EndsWithSlash(const std::string& aPath) { return !aPath.empty() && aPath.back() == '/'; }

std::string LocalBaseName(const std::string& aPath) { return LastComponent(WithoutTrailingSlash(aPath)); }

std::string JoinLocalPath(const std::string& aFolder, const std::string& aName) {
  // An empty folder stands for the current one; "/" is handled on its own so that ("/", "a") gives
  // "/a" rather than "//a", while ("d/", "a") gives "d/a".
  if (aFolder.empty()) return aName;
  const std::string folder = WithoutTrailingSlash(aFolder);
  return folder == "/" ? "/" + aName : folder + "/" + aName;
}

bool IsLocalFolder(const std::string& aPath) {
  struct stat status {};
  return ::stat(aPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

CopyTarget CheckLocalTarget(const std::string& aTarget, bool aSeveral, bool aCreated) {
  CopyTarget target{WithoutTrailingSlash(aTarget), IsLocalFolder(aTarget)};
  // An existing folder takes any number of sources and needs no further check.
  if (target.folder) return target;
  struct stat status {};
  const bool exists = ::stat(target.path.c_str(), &status) == 0;
  // With several sources or a trailing slash the target must be a folder: an existing non-folder
  // always fails, and a missing one passes only with aCreated. For example, a missing "out/" with
  // aCreated true goes on to the parent check.
  if ((aSeveral || EndsWithSlash(aTarget)) && (exists || !aCreated)) {
    throw EOSError(exists ? target.path + " is not a folder" : "No such folder: " + target.path);
  }
  const std::string parent = LocalParent(target.path);
  // An empty parent is the current folder and needs no check.
  if (!parent.empty() && !IsLocalFolder(parent)) throw EOSError("No such folder: " + parent);
  return target;
}

CopyTarget CheckRemoteTarget(RemoteFiles& aFiles, const std::string& aTarget, bool aSeveral, bool aCreated) {
  CopyTarget target{WithoutTrailingSlash(aTarget), false};
  RequireNameable(target.path);
  target.folder = aFiles.dirExists(target.path);
  if (target.folder) return target;
  // The same rule as the local check, with the file and folder tests made as requests to the
  // service.
  if (aSeveral || EndsWithSlash(aTarget)) {
    const bool exists = aFiles.fileExists(target.path);
    if (exists) throw ERemoteError(target.path + " is not a folder");
    if (!aCreated) throw ERemoteError("No such folder: " + target.path);
  }
  const std::string parent = SplitRemotePath(target.path).first;
  // Even a single source needs the parent to exist, since the target then names the copy itself.
  if (!aFiles.dirExists(parent)) throw ERemoteError("No such folder: " + parent);
  return target;
}

}  // namespace flk::client
