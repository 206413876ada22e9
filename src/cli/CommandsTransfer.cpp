// The transfer commands: get, put, mirror.
//
// get and put copy files one by one (FileTransfer) and folders, with -r,
// on the mirror engine without deleting: "SRC/" copies the contents of SRC
// into the target, "SRC" the folder itself (TARGET/SRC). mirror makes its
// target match its source's contents.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>

#include "cli/Commands.h"
#include "cli/Operands.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "client/BandwidthLimit.h"
#include "client/FileTransfer.h"
#include "client/Filters.h"
#include "client/Mirror.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"

namespace flk::client {

namespace {

std::string_view PathName(TransferPath aPath) { return aPath == TransferPath::Channel ? "channel" : "parts"; }

// How a file was copied, in lines and JSON documents.
std::string_view MethodName(CopyMethod aMethod) {
  switch (aMethod) {
    case CopyMethod::Whole:
      return "whole";
    case CopyMethod::Delta:
      return "delta";
    case CopyMethod::Resumed:
      return "resumed";
  }
  return "";
}

// "sent 12.3 MiB of 1.0 GiB (delta)".
std::string SentLine(std::int64_t aSent, std::int64_t aSize, CopyMethod aMethod) {
  return "sent " + HumanBytes(aSent) + " of " + HumanBytes(aSize) + " (" + std::string(MethodName(aMethod)) + ")";
}

// The filter the command line's filter options (--exclude, --include,
// --exclude-from, --include-from) give, in their order. A
// pattern the filter refuses is a usage error; a pattern file that cannot
// be read fails the command.
PathFilter FilterOf(const std::string& aCommand, const CommandArguments& aArgs) {
  PathFilter filter;
  for (const auto& [option, value] : aArgs.valued()) {
    const bool exclude = option.starts_with("--exclude");
    const PathFilter::Kind kind = exclude ? PathFilter::Kind::Exclude : PathFilter::Kind::Include;
    if (option.ends_with("-from")) {
      filter.addFromFile(kind, value);
      continue;
    }
    try {
      filter.add(kind, value);
    } catch (const EFilterError& error) {
      throw EUsageError(aCommand + ": " + option + ": " + error.what());
    }
  }
  return filter;
}

// How files are copied, from the global options and the command's own: the
// one place that turns them into TransferOptions and MirrorOptions. Called
// once per command: its copies share one bandwidth limit.
MirrorOptions MirrorOptionsFor(const CommandContext& aContext, const CommandArguments& aArgs,
                               const std::string& aCommand) {
  const GlobalOptions& global = aContext.options();
  MirrorOptions options;
  options.dryRun = global.dryRun;
  options.transfers.cancel = &aContext.cancel();
  options.transfers.useChannel = !global.noChannel;
  options.transfers.keepModes = !aArgs.has("--no-perms");
  options.transfers.allowDelta = !aArgs.has("--whole-file");
  if (global.bandwidthLimit) options.transfers.bandwidth = std::make_shared<BandwidthLimit>(*global.bandwidthLimit);
  options.filter = FilterOf(aCommand, aArgs);
  return options;
}

// One file or folder to copy.
struct Source {
  std::string path;  // as given (a folder's trailing slash kept)
  std::string name;  // its last component
  bool folder = false;
  std::int64_t size = 0;
};

ProgressReporter ProgressFor(const CommandContext& aContext) {
  return ProgressReporter(ProgressModeFor(aContext.options()));
}

double SecondsSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// An action's name in JSON documents.
std::string_view ActionVerb(MirrorAction::Kind aKind) {
  switch (aKind) {
    case MirrorAction::Kind::MakeFolder:
      return "mkdir";
    case MirrorAction::Kind::Copy:
      return "copy";
    case MirrorAction::Kind::Delete:
      return "delete";
    case MirrorAction::Kind::DeleteFolder:
      return "rmdir";
    case MirrorAction::Kind::Conflict:
      return "conflict";
  }
  return "";
}

// An action's line: "copied a/b.txt", or "would copy a/b.txt"; a copy
// that did not go whole adds what it sent ("copied a/b.img (sent 1.2 MiB
// of 1.0 GiB (delta))").
std::string ActionLine(const MirrorAction& aAction, bool aDryRun) {
  if (aAction.kind == MirrorAction::Kind::Copy && !aDryRun && aAction.method != CopyMethod::Whole) {
    return "copied " + aAction.path + " (" + SentLine(aAction.sent, aAction.size, aAction.method) + ")";
  }
  static constexpr struct {
    MirrorAction::Kind kind;
    std::string_view done;
    std::string_view planned;
  } kLines[] = {{MirrorAction::Kind::MakeFolder, "created folder", "create folder"},
                {MirrorAction::Kind::Copy, "copied", "copy"},
                {MirrorAction::Kind::Delete, "deleted", "delete"},
                {MirrorAction::Kind::DeleteFolder, "removed folder", "remove folder"},
                {MirrorAction::Kind::Conflict, "conflict", "conflict"}};
  for (const auto& line : kLines) {
    if (line.kind == aAction.kind) {
      return aDryRun ? "would " + std::string(line.planned) + " " + aAction.path
                     : std::string(line.done) + " " + aAction.path;
    }
  }
  return aAction.path;
}

// The outcome of one file copy: "SRC -> TARGET: 1.5 MiB in 0.020 s (75 MB/s,
// channel)", or in a dry run "would copy SRC -> TARGET (1.5 MiB)".
void ReportCopy(ItemPrinter& aPrinter, const std::string& aSource, const std::string& aTarget,
                const TransferResult& aResult, double aSeconds) {
  Json document{{"source", aSource}, {"target", aTarget}, {"bytes", aResult.bytes}};
  if (aPrinter.dryRun()) {
    aPrinter.item("would copy " + aSource + " -> " + aTarget + " (" + HumanBytes(aResult.bytes) + ")");
    document["dryRun"] = true;
  } else {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", aSeconds);
    aPrinter.result(aSource + " -> " + aTarget + ": " + HumanBytes(aResult.bytes) + " in " + seconds + " s (" +
                    HumanRate(aSeconds > 0 ? static_cast<double>(aResult.bytes) / aSeconds : 0) + ", " +
                    std::string(PathName(aResult.path)) + ")");
    aPrinter.item(SentLine(aResult.sent, aResult.bytes, aResult.method));
    document["seconds"] = aSeconds;
    document["path"] = PathName(aResult.path);
    document["sent"] = aResult.sent;
    document["size"] = aResult.bytes;
    document["method"] = MethodName(aResult.method);
  }
  aPrinter.document(std::move(document));
}

struct MirrorCounts {
  std::int64_t copied = 0;
  std::int64_t created = 0;
  std::int64_t deleted = 0;
};

MirrorCounts CountsOf(const MirrorReport& aReport) {
  MirrorCounts counts;
  for (const MirrorAction& action : aReport.done) {
    counts.copied += action.kind == MirrorAction::Kind::Copy;
    counts.created += action.kind == MirrorAction::Kind::MakeFolder;
    counts.deleted += action.kind == MirrorAction::Kind::Delete || action.kind == MirrorAction::Kind::DeleteFolder;
  }
  return counts;
}

// "3 copied (1.2 MiB), 1 folder created, 0 deleted, 2 unchanged, 1 skipped,
// 0 failed"; without "deleted" for copies that never delete; "(1.0 GiB,
// 12.3 MiB sent)" when the content that crossed the wire was not the
// files' sizes (deltas, resumed copies).
std::string MirrorSummary(const MirrorReport& aReport, bool aDeletes, bool aDryRun) {
  const MirrorCounts counts = CountsOf(aReport);
  std::string copied = HumanBytes(aReport.bytesCopied);
  if (!aDryRun && aReport.bytesSent != aReport.bytesCopied) copied += ", " + HumanBytes(aReport.bytesSent) + " sent";
  std::string text = std::to_string(counts.copied) + " copied (" + copied + "), " +
                     Counted(counts.created, "folder", "folders") + " created, ";
  if (aDeletes) text += std::to_string(counts.deleted) + " deleted, ";
  return text + std::to_string(aReport.unchanged) + " unchanged, " + std::to_string(aReport.skipped.size()) +
         " skipped, " + std::to_string(aReport.failed.size()) + " failed";
}

Json MirrorDocument(const MirrorReport& aReport, bool aDryRun, double aSeconds) {
  const MirrorCounts counts = CountsOf(aReport);
  Json actions = Json::array();
  for (const MirrorAction& action : aReport.done) {
    actions.push_back(Json{{"action", ActionVerb(action.kind)}, {"path", action.path}});
  }
  Json failures = Json::array();
  for (const auto& failure : aReport.failed) {
    failures.push_back(Json{{"path", failure.path}, {"error", ForDisplay(failure.error)}});
  }
  Json skipped = Json::array();
  for (const Skipped& entry : aReport.skipped) skipped.push_back(Json{{"path", entry.path}, {"reason", entry.reason}});
  return Json{{"dryRun", aDryRun},
              {"copied", counts.copied},
              {"foldersCreated", counts.created},
              {"deleted", counts.deleted},
              {"unchanged", aReport.unchanged},
              {"bytes", aReport.bytesCopied},
              {"sent", aReport.bytesSent},
              {"seconds", aSeconds},
              {"actions", actions},
              {"skipped", skipped},
              {"failed", failures}};
}

// Runs the mirror engine with its progress and its lines: one per action
// and per entry skipped (ItemPrinter::item), one per failed entry.
MirrorReport MirrorWithLines(CommandContext& aContext, ItemPrinter& aPrinter, const std::string& aLocalRoot,
                             const std::string& aRemoteRoot, MirrorOptions aOptions) {
  MirrorProgress progress(ProgressModeFor(aContext.options()));
  const ShowThrough shown(aPrinter, progress);
  aOptions.observer = &progress;
  const MirrorReport report = RunMirror(
      aContext.connection(), aLocalRoot, aRemoteRoot, aOptions,
      [&](const MirrorAction& aAction) { aPrinter.item(ActionLine(aAction, aOptions.dryRun)); },
      [&](const MirrorReport::Failure& aFailure) { aPrinter.entryFailed(aFailure.path, aFailure.error); });
  progress.finished();
  for (const Skipped& skipped : report.skipped) aPrinter.item("skipped " + skipped.path + " (" + skipped.reason + ")");
  return report;
}

// One folder of get -r or put -r into the target `aTarget`: "SRC/" copies
// what SRC holds into it, "SRC" the folder itself (TARGET/SRC), which the
// filter then sees as "SRC/...". Prints the summary
// "SRC -> TARGET: 3 copied ..." and adds its document. Throws
// ECommandFailed when entries failed.
void CopyFolder(CommandContext& aContext, ItemPrinter& aPrinter, MirrorOptions aOptions, const Source& aSource,
                const std::string& aTarget) {
  const bool contents = EndsWithSlash(aSource.path);
  const std::string source = WithoutTrailingSlash(aSource.path);
  std::string target;
  if (aOptions.pull) {
    target = contents ? aTarget : JoinLocalPath(aTarget, aSource.name);
    if (target.empty()) target = ".";
  } else {
    target = contents ? aTarget : JoinRemotePath(aTarget, aSource.name);
    RequireNameable(target);
  }
  aOptions.filterBase = contents ? "" : aSource.name;
  // The folder copied itself is matched by the filters too: excluded, it is
  // not copied at all.
  if (!contents && aOptions.filter.excludes(aSource.name, true)) {
    aPrinter.item("excluded " + source);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const MirrorReport report = aOptions.pull ? MirrorWithLines(aContext, aPrinter, target, source, aOptions)
                                            : MirrorWithLines(aContext, aPrinter, source, target, aOptions);
  aPrinter.result((aOptions.dryRun ? "dry run: " : "") + source + " -> " + target + ": " +
                  MirrorSummary(report, false, aOptions.dryRun));
  Json document{{"source", source}, {"target", target}};
  document.update(MirrorDocument(report, aOptions.dryRun, SecondsSince(start)));
  aPrinter.document(std::move(document));
  if (!report.failed.empty()) {
    throw ECommandFailed(std::to_string(report.failed.size()) + " of the entries of " + source +
                         " could not be copied");
  }
}

// The FileTransfer of a command's file copies, made for the first one (a
// dry run makes none).
class LazyTransfer {
 public:
  FileTransfer& get(CommandContext& aContext, const TransferOptions& aOptions) {
    if (!transfer_) transfer_ = std::make_unique<FileTransfer>(aContext.connection(), aOptions);
    return *transfer_;
  }

 private:
  std::unique_ptr<FileTransfer> transfer_;
};

// Copies one file to `aTarget` (from the service with `aOptions.pull`) with
// its progress and reports it; a dry run only says what it would copy.
void CopyFile(CommandContext& aContext, ItemPrinter& aPrinter, LazyTransfer& aTransfer, const MirrorOptions& aOptions,
              const Source& aSource, const std::string& aTarget) {
  if (aPrinter.dryRun()) return ReportCopy(aPrinter, aSource.path, aTarget, {aSource.size}, 0);
  ProgressReporter progress = ProgressFor(aContext);
  const ShowThrough shown(aPrinter, progress);
  const auto start = std::chrono::steady_clock::now();
  FileTransfer& transfer = aTransfer.get(aContext, aOptions.transfers);
  const TransferResult result = aOptions.pull ? transfer.download(aSource.path, aTarget, &progress)
                                              : transfer.upload(aSource.path, aTarget, &progress);
  ReportCopy(aPrinter, aSource.path, aTarget, result, SecondsSince(start));
}

// Copies every source: a folder with -r by `aCopyFolder`, a file by
// `aCopyFile`. A folder without -r fails.
void CopyEach(ItemPrinter& aPrinter, const std::vector<Source>& aSources, bool aSeveral, bool aRecursive,
              const std::function<void(const Source&)>& aCopyFolder,
              const std::function<void(const Source&)>& aCopyFile) {
  for (const Source& source : aSources) {
    aPrinter.attempt(aSeveral, [&] {
      if (!source.folder) return aCopyFile(source);
      if (!aRecursive) throw ECommandFailed(WithoutTrailingSlash(source.path) + " is a folder (use -r)");
      aCopyFolder(source);
    });
  }
}

bool AllFolders(const std::vector<Source>& aSources) {
  return !aSources.empty() && std::all_of(aSources.begin(), aSources.end(), [](const Source& s) { return s.folder; });
}

// The service's files and folders that `aResolved` names (symbolic links
// followed); one that is missing is a failed item. Sizes are looked up for
// a dry run only (it lists the file's folder).
std::vector<Source> RemoteSourcesOf(RemoteFiles& aFiles, ItemPrinter& aPrinter, const RemoteSources& aResolved) {
  std::vector<Source> sources;
  for (const std::string& path : aResolved.paths) {
    aPrinter.attempt(aResolved.several, [&] {
      const std::string bare = WithoutTrailingSlash(path);
      Source source{path, SplitRemotePath(bare).second, aFiles.dirExists(bare), 0};
      if (!source.folder && !aFiles.fileExists(bare)) throw ERemoteError("No such file or folder: " + bare);
      if (!source.folder && aPrinter.dryRun()) {
        if (const std::optional<RemoteEntry> entry = aFiles.stat(bare)) source.size = entry->size;
      }
      sources.push_back(std::move(source));
    });
  }
  return sources;
}

// The same for local operands.
std::vector<Source> LocalSourcesOf(ItemPrinter& aPrinter, std::span<const std::string> aPaths, bool aSeveral) {
  std::vector<Source> sources;
  for (const std::string& path : aPaths) {
    aPrinter.attempt(aSeveral, [&] {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) throw SystemError<EOSError>(errno, "Cannot copy", path);
      sources.push_back(Source{path, LocalBaseName(path), S_ISDIR(status.st_mode), status.st_size});
    });
  }
  return sources;
}

}  // namespace

void RunGet(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("get", aArgs, {"-r", "--recursive", "--no-perms", "--whole-file"},
                              {"--exclude", "--include", "--exclude-from", "--include-from"}, 1, SIZE_MAX);
  const bool recursive = args.has("-r") || args.has("--recursive");
  const std::vector<std::string>& operands = args.operands();
  // One operand: into the current folder under the source's name.
  const bool implicitTarget = operands.size() == 1;
  ItemPrinter printer("get", aContext.options());
  RemoteFiles files(aContext.connection());
  const RemoteSources resolved = ResolveRemoteSources(
      files, printer, implicitTarget ? operands : std::vector<std::string>(operands.begin(), operands.end() - 1));
  const std::vector<Source> sources = RemoteSourcesOf(files, printer, resolved);
  const CopyTarget target = implicitTarget
                                ? CopyTarget{"", true}
                                : CheckLocalTarget(operands.back(), resolved.several, recursive && AllFolders(sources));
  MirrorOptions mirror = MirrorOptionsFor(aContext, args, "get");
  mirror.pull = true;
  LazyTransfer transfer;
  CopyEach(
      printer, sources, resolved.several, recursive,
      [&](const Source& aSource) { CopyFolder(aContext, printer, mirror, aSource, target.path); },
      [&](const Source& aSource) {
        const std::string local = target.folder ? JoinLocalPath(target.path, aSource.name) : target.path;
        CopyFile(aContext, printer, transfer, mirror, aSource, local);
      });
  printer.finish(resolved.several, resolved.items);
}

void RunPut(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("put", aArgs, {"-r", "--recursive", "--no-perms", "--whole-file"},
                              {"--exclude", "--include", "--exclude-from", "--include-from"}, 2, SIZE_MAX);
  const bool recursive = args.has("-r") || args.has("--recursive");
  const std::vector<std::string>& operands = args.operands();
  const std::span<const std::string> paths(operands.begin(), operands.end() - 1);
  const bool several = paths.size() > 1;
  ItemPrinter printer("put", aContext.options());
  const std::vector<Source> sources = LocalSourcesOf(printer, paths, several);
  RemoteFiles files(aContext.connection());
  const CopyTarget target = CheckRemoteTarget(files, operands.back(), several, recursive && AllFolders(sources));
  MirrorOptions mirror = MirrorOptionsFor(aContext, args, "put");
  LazyTransfer transfer;
  CopyEach(
      printer, sources, several, recursive,
      [&](const Source& aSource) { CopyFolder(aContext, printer, mirror, aSource, target.path); },
      [&](const Source& aSource) {
        const std::string remote = target.folder ? JoinRemotePath(target.path, aSource.name) : target.path;
        RequireNameable(remote);
        CopyFile(aContext, printer, transfer, mirror, aSource, remote);
      });
  printer.finish(several, paths.size());
}

void RunMirror(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("mirror", aArgs, {"--pull", "--checksum", "--delete", "--no-batches", "--no-perms", "--whole-file"},
                              {"--exclude", "--include", "--exclude-from", "--include-from"}, 2, 2);
  MirrorOptions options = MirrorOptionsFor(aContext, args, "mirror");
  options.pull = args.has("--pull");
  options.checksum = args.has("--checksum");
  options.deleteExtra = args.has("--delete");
  options.batches = !args.has("--no-batches");
  // LOCAL_DIR REMOTE_DIR pushes; with --pull the same operands copy back.
  const std::string& local = args.operand(0);
  const std::string& remote = args.operand(1);
  RequireNameable(remote);
  ItemPrinter printer("mirror", aContext.options());
  const auto start = std::chrono::steady_clock::now();
  const MirrorReport report = MirrorWithLines(aContext, printer, local, remote, options);
  printer.result((options.dryRun ? "dry run: " : "") + MirrorSummary(report, true, options.dryRun));
  printer.document(MirrorDocument(report, options.dryRun, SecondsSince(start)));
  printer.finish(false, 1);
  if (!report.failed.empty()) {
    throw ECommandFailed(std::to_string(report.failed.size()) + " of the entries could not be mirrored");
  }
}

}  // namespace flk::client
