// The transfer commands: get, put, mirror.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/Commands.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "client/FileTransfer.h"
#include "client/Mirror.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"

namespace flk::client {

namespace {

bool IsLocalFolder(const std::string& aPath) {
  struct stat status {};
  return ::stat(aPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string LocalBaseName(const std::string& aPath) {
  std::string path = aPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string_view PathName(TransferPath aPath) { return aPath == TransferPath::Channel ? "channel" : "parts"; }

TransferOptions OptionsFor(const CommandContext& aContext) {
  TransferOptions options;
  options.cancel = &aContext.cancel();
  options.useChannel = !aContext.options().noChannel;
  return options;
}

// Prints the outcome of one copy.
void Report(const CommandContext& aContext, const std::string& aSource, const std::string& aTarget,
            const TransferResult& aResult, double aSeconds) {
  if (aContext.json()) {
    PrintJson(Json{{"source", aSource},
                   {"target", aTarget},
                   {"bytes", aResult.bytes},
                   {"seconds", aSeconds},
                   {"path", PathName(aResult.path)}});
    return;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", aSeconds);
  std::cout << aSource << " -> " << aTarget << ": " << HumanBytes(aResult.bytes) << " in " << seconds << " s ("
            << HumanRate(aSeconds > 0 ? static_cast<double>(aResult.bytes) / aSeconds : 0) << ", "
            << PathName(aResult.path) << ")\n";
}

ProgressReporter ProgressFor(const CommandContext& aContext) {
  return ProgressReporter(!aContext.json(), ::isatty(STDERR_FILENO) == 1);
}

double SecondsSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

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

}  // namespace

void RunGet(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("get", aArgs, {}, {}, 1, 2);
  const std::string& remote = args.operand(0);
  std::string local = args.operands().size() == 2 ? args.operand(1) : LocalBaseName(remote);
  if (IsLocalFolder(local)) local += "/" + SplitRemotePath(remote).second;
  FileTransfer transfer(aContext.connection(), OptionsFor(aContext));
  ProgressReporter progress = ProgressFor(aContext);
  const auto start = std::chrono::steady_clock::now();
  const TransferResult result = transfer.download(remote, local, &progress);
  Report(aContext, remote, local, result, SecondsSince(start));
}

void RunPut(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("put", aArgs, {}, {}, 2, 2);
  const std::string& local = args.operand(0);
  std::string remote = args.operand(1);
  if (IsLocalFolder(local)) throw EUsageError("put: " + local + " is a folder (use mirror)");
  ServerConnection& connection = aContext.connection();
  if (RemoteFiles(connection).dirExists(remote)) remote = JoinRemotePath(remote, LocalBaseName(local));
  FileTransfer transfer(connection, OptionsFor(aContext));
  ProgressReporter progress = ProgressFor(aContext);
  const auto start = std::chrono::steady_clock::now();
  const TransferResult result = transfer.upload(local, remote, &progress);
  Report(aContext, local, remote, result, SecondsSince(start));
}

void RunMirror(CommandContext& aContext, const std::vector<std::string>& aArgs) {
  const CommandArguments args("mirror", aArgs, {"--pull", "--checksum", "--delete", "--dry-run", "--no-batches"}, {},
                              2, 2);
  MirrorOptions options;
  options.pull = args.has("--pull");
  options.checksum = args.has("--checksum");
  options.deleteExtra = args.has("--delete");
  options.dryRun = args.has("--dry-run");
  options.batches = !args.has("--no-batches");
  options.transfers = OptionsFor(aContext);
  // LOCAL_DIR REMOTE_DIR pushes; with --pull the same operands copy back.
  const std::string& local = args.operand(0);
  const std::string& remote = args.operand(1);
  const bool text = !aContext.json();
  const std::string prefix = options.dryRun ? "would " : "";
  const auto start = std::chrono::steady_clock::now();
  const MirrorReport report = RunMirror(
      aContext.connection(), local, remote, options,
      [&](const MirrorAction& aAction) {
        if (text) std::cout << prefix << ActionVerb(aAction.kind) << ' ' << aAction.path << '\n';
      },
      [&](const MirrorReport::Failure& aFailure) {
        std::cerr << "flk: mirror: " << aFailure.path << ": " << aFailure.error << '\n';
      });
  std::int64_t copied = 0;
  std::int64_t created = 0;
  std::int64_t deleted = 0;
  Json actions = Json::array();
  for (const MirrorAction& action : report.done) {
    copied += action.kind == MirrorAction::Kind::Copy;
    created += action.kind == MirrorAction::Kind::MakeFolder;
    deleted += action.kind == MirrorAction::Kind::Delete || action.kind == MirrorAction::Kind::DeleteFolder;
    actions.push_back(Json{{"action", ActionVerb(action.kind)}, {"path", action.path}});
  }
  const double seconds = SecondsSince(start);
  if (aContext.json()) {
    Json failures = Json::array();
    for (const auto& failure : report.failed)
      failures.push_back(Json{{"path", failure.path}, {"error", failure.error}});
    PrintJson(Json{{"dryRun", options.dryRun},
                   {"copied", copied},
                   {"foldersCreated", created},
                   {"deleted", deleted},
                   {"unchanged", report.unchanged},
                   {"bytes", report.bytesCopied},
                   {"seconds", seconds},
                   {"actions", actions},
                   {"failed", failures}});
  } else {
    std::cout << (options.dryRun ? "dry run: " : "") << copied << " copied (" << HumanBytes(report.bytesCopied) << "), "
              << created << " folders created, " << deleted << " deleted, " << report.unchanged << " unchanged, "
              << report.failed.size() << " failed\n";
  }
  if (!report.failed.empty()) {
    throw ECommandFailed(std::to_string(report.failed.size()) + " of the entries could not be mirrored");
  }
}

}  // namespace flk::client
