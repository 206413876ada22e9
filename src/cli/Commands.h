#pragma once
// The commands of `flk`. Each reads its own arguments, does its work on the
// context's connection and prints its result (text, or JSON with --json).
// A command reports failure by throwing: EUsageError for a wrong command
// line (exit status 2), anything else for a failed operation (exit status 1).

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "cli/CommandLine.h"

namespace flk::client {

class ServerConnection;

// A command ran but its outcome is a failure (a marker that no longer
// matches, files that could not be mirrored); the message says which.
FLK_DECLARE_EXCEPTION(ECommandFailed, Exception);

class CommandContext {
 public:
  CommandContext(Invocation aInvocation, const std::atomic<bool>& aCancel);
  ~CommandContext();

  const GlobalOptions& options() const noexcept { return invocation_.options; }
  bool json() const noexcept { return invocation_.options.json; }
  // The command's own arguments.
  const std::vector<std::string>& args() const noexcept { return invocation_.args; }
  // Set when the user asked to stop (SIGINT, SIGTERM).
  const std::atomic<bool>& cancel() const noexcept { return cancel_; }
  // The logged-on connection, opened on first use to the host, port, key,
  // password and user that ResolveConnection (cli/ClientConfig.h) chooses.
  // Throws EUsageError or EConfigError for a bad host or config file,
  // ERpcTransportError when the service cannot be reached, ELogonRefused
  // for a wrong password.
  ServerConnection& connection();

 private:
  Invocation invocation_;
  const std::atomic<bool>& cancel_;
  std::unique_ptr<ServerConnection> connection_;
};

// The first line of a local file (a key or a password), without its line
// end. Throws EOSError naming the file as "the `aWhat` file".
std::string FirstLineOfFile(const std::string& aPath, const char* aWhat);

using CommandFunction = void (*)(CommandContext& aContext, const std::vector<std::string>& aArgs);

struct CommandEntry {
  std::string_view name;
  CommandFunction run;
};

// Every command, by name.
std::span<const CommandEntry> AllCommands();

// The commands, by group (each defined in its own file).
void RunInfo(CommandContext&, const std::vector<std::string>&);
void RunList(CommandContext&, const std::vector<std::string>&);
void RunStat(CommandContext&, const std::vector<std::string>&);
void RunRemove(CommandContext&, const std::vector<std::string>&);
void RunMakeDir(CommandContext&, const std::vector<std::string>&);
void RunRemoveDir(CommandContext&, const std::vector<std::string>&);
void RunMove(CommandContext&, const std::vector<std::string>&);
void RunHash(CommandContext&, const std::vector<std::string>&);
void RunFolders(CommandContext&, const std::vector<std::string>&);
void RunEval(CommandContext&, const std::vector<std::string>&);
void RunSettings(CommandContext&, const std::vector<std::string>&);
void RunMarker(CommandContext&, const std::vector<std::string>&);
void RunDiscover(CommandContext&, const std::vector<std::string>&);
void RunGet(CommandContext&, const std::vector<std::string>&);
void RunPut(CommandContext&, const std::vector<std::string>&);
void RunMirror(CommandContext&, const std::vector<std::string>&);
void RunHelp(CommandContext&, const std::vector<std::string>&);

}  // namespace flk::client
