#pragma once
// The operands of the commands that act on several files (get, put, rm):
// remote patterns matched on the service's listing, the checks of a target
// made before any data moves, and the joining of paths on either side.
//
// A remote operand holding "*", "?" or "[" in its last component is a
// pattern unless something exists under its literal name. A pattern is
// matched like the shell's (fnmatch(3) with FNM_PERIOD: a leading dot is
// matched only by a dot) against the listing of its folder.
//
// Every remote path flk acts on must name itself on the service (see
// client/RemoteNames.h): an operand that does not is refused, and a match
// whose name the listing shows twice ("a:b" and a file really named
// "a%3Ab") is left alone.
//
// Free functions without state; each call makes its own requests.

#include <optional>
#include <string>
#include <vector>

#include "cli/Output.h"
#include "client/RemoteFiles.h"

namespace flk::client {

// True when the last component of `aPath` holds "*", "?" or "[".
bool HasPattern(const std::string& aPath);

// What one remote operand names.
struct RemoteMatches {
  bool pattern = false;             // the operand was matched as a pattern
  std::vector<std::string> paths;   // the service paths, in name order
  std::vector<std::string> twice;   // matches the listing shows twice: left alone
};

// Throws ERemoteError when `aPath` cannot name itself on the service
// (`aPath` would act on another file).
void RequireNameable(const std::string& aPath);

// The paths `aOperand` names: itself when it is no pattern or exists under
// its literal name, otherwise the matching entries of its folder. Throws
// ERemoteError for an operand that cannot name itself, a pattern whose
// folder is missing or that matches nothing.
RemoteMatches ExpandRemoteOperand(RemoteFiles& aFiles, const std::string& aOperand);

// The remote sources of get or rm, every operand expanded. `several` is
// true for more than one operand or a pattern: each item is then attempted
// on its own (ItemPrinter::attempt). An operand that names nothing, and
// each match the listing shows twice, is reported as a failed item.
struct RemoteSources {
  std::vector<std::string> paths;
  bool several = false;
  std::size_t items = 0;  // paths and failed items
};
RemoteSources ResolveRemoteSources(RemoteFiles& aFiles, ItemPrinter& aPrinter,
                                   const std::vector<std::string>& aOperands);

// `aPath` without the slashes it ends with ("/" stays "/").
std::string WithoutTrailingSlash(const std::string& aPath);
// True when `aPath` ends with "/" (the rsync rule: "SRC/" means the
// contents of SRC).
bool EndsWithSlash(const std::string& aPath);
// The last component of a local path, trailing slashes ignored.
std::string LocalBaseName(const std::string& aPath);
// `aFolder` joined with `aName` by one "/"; `aName` alone when `aFolder` is
// empty.
std::string JoinLocalPath(const std::string& aFolder, const std::string& aName);
// True for an existing local folder (symbolic links followed).
bool IsLocalFolder(const std::string& aPath);

// Where a copy to an operand goes. A target that is an existing folder
// takes sources by their names; otherwise the target names the single
// source itself and its parent folder must exist.
struct CopyTarget {
  std::string path;     // the operand as given, without trailing slashes
  bool folder = false;  // an existing folder
};

// Checks a local target before anything is copied. With several sources,
// or written with a trailing slash, it must be an existing folder, unless
// `aCreated` (only folders are copied, and the copy makes its target);
// otherwise its parent must exist. Throws EOSError ("No such folder: ...",
// "... is not a folder").
CopyTarget CheckLocalTarget(const std::string& aTarget, bool aSeveral, bool aCreated);
// The same for a target on the service (ERemoteError); the target must also
// name itself on the service.
CopyTarget CheckRemoteTarget(RemoteFiles& aFiles, const std::string& aTarget, bool aSeveral, bool aCreated);

}  // namespace flk::client
