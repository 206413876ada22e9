// The file commands: ls, stat, rm, mkdir, rmdir, mv, hash.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "base/Text.h"
#include "cli/Commands.h"
#include "cli/Operands.h"
#include "cli/Output.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"

namespace flk::client {

namespace {

// A symbolic link is tested first, so a link that points at a folder is reported as "link" and not
// as "folder".
std::string_view TypeOf(const RemoteEntry& aEntry) {
  if (aEntry.isSymbolicLink()) return "link";
  if (aEntry.isDirectory()) return "folder";
  return "file";
}

// Builds the JSON object shared by ls and stat; stat later overwrites "name" with the path it was
// given and adds its own fields.
Json EntryJson(const RemoteEntry& aEntry) {
  Json json;
  json["name"] = aEntry.name;
  json["type"] = TypeOf(aEntry);
  json["size"] = aEntry.size;
  json["modified"] = IsoTime(aEntry.mod);
  // A negative attr reads as no attributes set, so readOnly and hidden are both false rather than
  // tested against the bits.
  json["readOnly"] = aEntry.attr >= 0 && (aEntry.attr & RemoteEntry::kReadOnly) != 0;
  json["hidden"] = aEntry.attr >= 0 && (aEntry.attr & RemoteEntry::kHidden) != 0;
  if (aEntry.isSymbolicLink()) json["link"] = aEntry.link;
  return json;
}

// "d", "l" or "-", size, time and name, as `ls -l` users expect them.
std::string LongLine(const RemoteEntry& aEntry) {
  // The link test comes first here too, so a link to a folder gets 'l' and no trailing slash.
  const char type = aEntry.isSymbolicLink() ? 'l' : aEntry.isDirectory() ? 'd' : '-';
  const std::string time = IsoTime(aEntry.mod);
  // Only the fixed columns go through this 96-byte buffer; the name and link target are appended
  // afterwards, so a long name is never cut.
  char text[96];
  // The size is right-aligned in 14 columns and the time left-aligned in 20. For example, a
  // 1234-byte file gives "-" and a space, ten spaces and "1234", two spaces, the time padded to
  // 20, and two more spaces before the name. An empty time prints as "-".
  std::snprintf(text, sizeof text, "%c %14lld  %-20s  ", type, static_cast<long long>(aEntry.size),
                time.empty() ? "-" : time.c_str());
  std::string line = text + Printable(aEntry.name);
  if (aEntry.isDirectory() && !aEntry.isSymbolicLink()) line += "/";
  if (aEntry.isSymbolicLink() && !aEntry.link.empty()) line.append(" -> ").append(Printable(aEntry.link));
  return line;
}

// The listing entry of `aPath`; throws when nothing exists there.
RemoteEntry ExistingEntry(RemoteFiles& aFiles, const std::string& aPath) {
  // stat returns nullopt for a missing path, which becomes an ERemoteError here so callers never
  // handle the empty case.
  const std::optional<RemoteEntry> entry = aFiles.stat(aPath);
  if (!entry) throw ERemoteError("No such file or folder: " + aPath);
  return *entry;
}

// "rwxr-xr-x" from the mode value's permission bits.
std::string Permissions(std::int64_t aMode) {
  // Nine entries, tested in order, each adding its letter when its bit is set in aMode and '-'
  // otherwise. A mode with only the first entry's bit set gives "r--------".
  static constexpr struct {
    std::int64_t bit;
    char letter;
  } kBits[] = {{0x100000, 'r'},  {0x200000, 'w'},  {0x400000, 'x'},  {0x800000, 'r'},  {0x1000000, 'w'},
               {0x2000000, 'x'}, {0x4000000, 'r'}, {0x8000000, 'w'}, {0x10000000, 'x'}};
  std::string text;
  for (const auto& [bit, letter] : kBits) text += (aMode & bit) ? letter : '-';
  return text;
}

// The line and the JSON document of one item done: "removed /a", or
// "would remove /a" in a dry run.
void PrintDone(ItemPrinter& aPrinter, std::string_view aDone, std::string_view aWouldDo, const std::string& aPath) {
  // The text line uses the would-form in a dry run, while the JSON "action" always uses the
  // done-form and marks the dry run with a separate "dryRun" field.
  aPrinter.item(aPrinter.dryRun() ? "would " + std::string(aWouldDo) + " " + aPath : std::string(aDone) + " " + aPath);
  Json document{{"action", aDone}, {"path", aPath}};
  if (aPrinter.dryRun()) document["dryRun"] = true;
  aPrinter.document(std::move(document));
}

}  // namespace

void RunList(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("ls", aArgs, {"-l", "-a"}, {}, 0, 1);
  // With no operand the listing is of the root "/".
  const std::string path = args.operands().empty() ? "/" : args.operand(0);
  RequireNameable(path);
  RemoteFiles files(aContext.connection());
  // list returns nullopt when the path is not a folder; ExistingEntry then throws if nothing is
  // there at all.
  std::optional<std::vector<RemoteEntry>> entries = files.list(path);
  if (!entries) {
    // Not a folder: show the file itself, as ls does.
    entries.emplace(1, ExistingEntry(files, path));
  }
  // Without -a, dot entries are dropped. This also applies to the single entry built for a plain
  // file.
  std::erase_if(*entries, [&](const RemoteEntry& e) { return e.isDotEntry() && !args.has("-a"); });
  // The sort is by plain std::string comparison, so it is byte order: "B" sorts before "a".
  std::sort(entries->begin(), entries->end(),
            [](const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; });
  if (aContext.json()) {
    // JSON output ignores -l and always carries every field of EntryJson.
    Json list = Json::array();
    for (const RemoteEntry& entry : *entries) list.push_back(EntryJson(entry));
    PrintJson(list);
    return;
  }
  for (const RemoteEntry& entry : *entries) {
    if (args.has("-l")) {
      std::cout << LongLine(entry) << '\n';
    } else {
      std::cout << Printable(entry.name) << (entry.isDirectory() && !entry.isSymbolicLink() ? "/" : "") << '\n';
    }
  }
}

void RunStat(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("stat", aArgs, {}, {}, 1, 1);
  const std::string& path = args.operand(0);
  RequireNameable(path);
  RemoteFiles files(aContext.connection());
  RemoteEntry entry = ExistingEntry(files, path);
  std::optional<std::int64_t> mode;
  // Only ERemoteError is swallowed, so stat still prints the entry without a permissions line. Any
  // other failure propagates.
  try {
    mode = files.mode(path, entry.isDirectory());
  } catch (const ERemoteError&) {
    // A link whose target is missing has no mode of its own.
  }
  Json json = EntryJson(entry);
  json["name"] = path;
  json["changed"] = IsoTime(entry.create);
  json["accessed"] = IsoTime(entry.access);
  if (mode) json["permissions"] = Permissions(*mode);
  if (aContext.json()) {
    PrintJson(json);
    return;
  }
  std::cout << "path:        " << path << '\n'
            << "type:        " << TypeOf(entry) << '\n'
            << "size:        " << entry.size << '\n'
            << "modified:    " << json["modified"].get<std::string>() << '\n'
            << "changed:     " << json["changed"].get<std::string>() << '\n'
            << "accessed:    " << json["accessed"].get<std::string>() << '\n';
  if (mode) std::cout << "permissions: " << Permissions(*mode) << '\n';
  if (entry.isSymbolicLink()) std::cout << "link:        " << Printable(entry.link) << '\n';
  // readOnly comes from the JSON built above, which already treats a negative attr as not
  // read-only.
  if (json["readOnly"].get<bool>()) std::cout << "read-only:   yes (for the service)\n";
}

void RunRemove(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("rm", aArgs, {}, {}, 1, SIZE_MAX);
  ItemPrinter printer("rm", aContext.options());
  RemoteFiles files(aContext.connection());
  // Each operand is resolved to concrete paths. sources.several and sources.items are passed on to
  // attempt and finish.
  const RemoteSources sources = ResolveRemoteSources(files, printer, args.operands());
  for (const std::string& path : sources.paths) {
    printer.attempt(sources.several, [&] {
      // The existence check runs in a dry run as well, so -n reports the same errors as a real
      // removal. A folder gets its own message pointing to rmdir.
      if (!files.fileExists(path)) {
        if (files.dirExists(path)) throw ERemoteError(path + " is a folder (use rmdir)");
        throw ERemoteError("No such file: " + path);
      }
      if (!printer.dryRun()) files.removeFile(path);
      PrintDone(printer, "removed", "remove", path);
    });
  }
  printer.finish(sources.several, sources.items);
}

void RunMakeDir(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("mkdir", aArgs, {}, {}, 1, 1);
  const std::string& path = args.operand(0);
  RequireNameable(path);
  ItemPrinter printer("mkdir", aContext.options());
  RemoteFiles files(aContext.connection());
  // A dry run only rejects a path held by a file; a missing parent folder is not checked here.
  if (printer.dryRun()) {
    // An existing folder counts as created, as without -n.
    if (files.fileExists(path)) throw ERemoteError(path + " exists and is not a folder");
  } else {
    files.makeDir(path);
  }
  PrintDone(printer, "created", "create", path);
  printer.finish(false, 1);
}

void RunRemoveDir(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("rmdir", aArgs, {}, {}, 1, 1);
  const std::string& path = args.operand(0);
  RequireNameable(path);
  ItemPrinter printer("rmdir", aContext.options());
  RemoteFiles files(aContext.connection());
  // Checked before the dry-run branch, so a missing folder fails the same way with or without -n.
  if (!files.dirExists(path)) throw ERemoteError("No such folder: " + path);
  if (printer.dryRun()) {
    const std::optional<std::vector<RemoteEntry>> entries = files.list(path);
    // A dry run imitates the service's refusal of a non-empty folder: any entry other than a dot
    // entry counts. If list returns nullopt, nothing is thrown.
    if (entries && std::any_of(entries->begin(), entries->end(), [](const auto& e) { return !e.isDotEntry(); })) {
      throw ERemoteError("The folder " + path + " is not empty");
    }
  } else {
    files.removeDir(path);
  }
  PrintDone(printer, "removed", "remove", path);
  printer.finish(false, 1);
}

void RunMove(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("mv", aArgs, {}, {}, 2, 2);
  const std::string& from = args.operand(0);
  std::string to = args.operand(1);
  RequireNameable(from);
  RequireNameable(to);
  ItemPrinter printer("mv", aContext.options());
  RemoteFiles files(aContext.connection());
  // The folder test comes first, so moveDir or renameFile is chosen by what the source is.
  const bool folder = files.dirExists(from);
  if (!folder && !files.fileExists(from)) throw ERemoteError("No such file or folder: " + from);
  // Into an existing folder, as mv does.
  if (files.dirExists(to)) to = JoinRemotePath(to, SplitRemotePath(from).second);
  if (printer.dryRun()) {
    // A dry run only checks that the destination's parent folder exists; it does not check for an
    // existing target.
    const std::string toFolder = SplitRemotePath(to).first;
    if (!files.dirExists(toFolder)) throw ERemoteError("No such folder: " + toFolder);
  } else if (folder) {
    files.moveDir(from, to);
  } else {
    files.renameFile(from, to);
  }
  printer.item(std::string(printer.dryRun() ? "would move " : "moved ") + from + " -> " + to);
  Json document{{"action", "moved"}, {"from", from}, {"to", to}};
  if (printer.dryRun()) document["dryRun"] = true;
  printer.document(std::move(document));
  printer.finish(false, 1);
}

void RunHash(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("hash", aArgs, {"--md5", "--sha1", "--sha256"}, {}, 1, 1);
  // Each has() adds 0 or 1, so this counts how many method flags were given. With none, SHA-256 is
  // the default.
  const int chosen = args.has("--md5") + args.has("--sha1") + args.has("--sha256");
  if (chosen > 1) throw EUsageError("hash: choose one of --md5, --sha1, --sha256");
  const EHashMethod method = args.has("--md5") ? EHM_MD5 : args.has("--sha1") ? EHM_SHA1 : EHM_SHA256;
  const std::string_view methodName = method == EHM_MD5 ? "md5" : method == EHM_SHA1 ? "sha1" : "sha256";
  const std::string& path = args.operand(0);
  RequireNameable(path);
  RemoteFiles files(aContext.connection());
  const RemoteEntry entry = ExistingEntry(files, path);
  if (entry.isDirectory()) throw ERemoteError(path + " is a folder");
  // The entry's size and the cancel flag go to the hash call. The digest is lowercased before
  // printing.
  const std::string digest = AsciiLowerCase(files.hash(path, method, entry.size, &aContext.cancel()));
  if (aContext.json()) {
    PrintJson(Json{{"path", path}, {"method", methodName}, {"digest", digest}});
  } else {
    std::cout << digest << "  " << path << '\n';
  }
}

}  // namespace flk::client
