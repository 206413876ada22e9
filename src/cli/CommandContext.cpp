/*
 * Builds the server connection for a command on first use and lists the commands.
 * CommandContext::connection resolves the target, reads the key and password through ReadSecret
 * and logs on. When that first logon fails and no password source was given, it asks for the
 * password on the terminal and tries once more. Only a logged-on connection is kept. EchoOff turns
 * terminal echo off for the prompt and restores it afterwards.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/FileIO.h"
#include "base/Text.h"
#include "base/UniqueFd.h"
#include "cli/ClientConfig.h"
#include "cli/Commands.h"
#include "client/ServerConnection.h"
#include "config/ServiceSettings.h"

namespace flk::client {

std::string FirstLineOfFile(const std::string& aPath, const char* aWhat) {
  std::optional<std::string> content;
  try {
    content = ReadWholeFile(aPath);
  } catch (const std::exception& error) {
    throw EOSError(std::string("Cannot read the ") + aWhat + " file: " + error.what());
  }
  // A nullopt from ReadWholeFile is reported as a missing file, whereas a missing config file is
  // allowed.
  if (!content) throw EOSError(std::string("Cannot read the ") + aWhat + " file \"" + aPath + "\": it does not exist");
  const std::size_t end = content->find_first_of("\r\n");
  // Only the text before the first CR or LF is returned, so a file ending in "\r\n" gives its line
  // without either.
  return end == std::string::npos ? *content : content->substr(0, end);
}

namespace {

// Restores the terminal's settings when it goes.
class EchoOff {
 public:
  explicit EchoOff(int aFd) : fd_(aFd) {
    if (::tcgetattr(fd_, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // Settings are restored only if they were changed; TCSAFLUSH also discards input typed
      // before the change.
      active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Asks for the password on the controlling terminal without echo; nullopt
// when there is no terminal.
std::optional<std::string> PromptPassword(const std::string& aPrompt) {
  const UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC));
  if (!tty.valid()) return std::nullopt;
  // Declared after tty, so it is destroyed first and the settings are restored while the
  // descriptor is still open.
  const EchoOff echoOff(tty.get());
  (void)!::write(tty.get(), aPrompt.data(), aPrompt.size());
  std::string password;
  char c = 0;
  while (::read(tty.get(), &c, 1) == 1 && c != '\n' && c != '\r') password += c;
  (void)!::write(tty.get(), "\n", 1);
  // End of input or a read error also ends the line, so Ctrl-D at the prompt gives an empty
  // password rather than nullopt.
  return password;
}

// The key or password `aSource` names; nullopt when none.
std::optional<std::string> ReadSecret(const SecretSource& aSource, const char* aWhat) {
  switch (aSource.kind) {
    case SecretSource::Kind::None:
      return std::nullopt;
    case SecretSource::Kind::Text:
      return aSource.value;
    case SecretSource::Kind::PrivateFile:
      // A file named by the config is checked for private permissions first; both file kinds then
      // fall through to reading the first line.
      CheckPrivateFile(aSource.value, aWhat, aSource.namedIn);
      break;
    case SecretSource::Kind::File:
      break;
  }
  return FirstLineOfFile(aSource.value, aWhat);
}

// The key `aSource` names (a key file's first line without blanks around
// it), or the built-in one.
std::string SecureKey(const SecretSource& aSource) {
  const std::optional<std::string> line = ReadSecret(aSource, "key");
  if (!line) return std::string(kDefaultSecureKey);
  // Environment text is used as is; only a key read from a file is trimmed, and it must not end up
  // empty.
  if (aSource.kind == SecretSource::Kind::Text) return *line;
  const std::string key(TrimBlanks(*line));
  if (key.empty()) throw EOSError("The key file \"" + aSource.value + "\" is empty");
  return key;
}

}  // namespace

CommandContext::CommandContext(Invocation aInvocation, const std::atomic<bool>& aCancel)
    : invocation_(std::move(aInvocation)), cancel_(aCancel) {}

CommandContext::~CommandContext() = default;

ServerConnection& CommandContext::connection() {
  // Later calls reuse the logged-on connection; a failed attempt throws before anything is cached,
  // so the next call starts over and reads the config and secrets again.
  if (connection_) return *connection_;
  const EnvironmentLookup environment = ProcessEnvironment();
  const ConnectionTarget target = ResolveConnection(invocation_.options, environment, LoadConfigFile(environment));
  ConnectionSettings settings;
  settings.host = target.host;
  settings.port = target.port;
  settings.secureKey = SecureKey(target.key);
  settings.user = target.user;
  const std::optional<std::string> password = ReadSecret(target.password, "password");

  auto connection = std::make_unique<ServerConnection>(settings);
  // With no password source the first attempt sends an empty password; the prompt follows only
  // after that fails and only when stdin is a terminal.
  bool loggedOn = connection->logOn(password.value_or(""));
  if (!loggedOn && !password && ::isatty(STDIN_FILENO)) {
    const std::string who = target.user.empty() ? "" : target.user + "@";
    if (const auto typed = PromptPassword("Password for " + who + connection->where() + ": ")) {
      loggedOn = connection->logOn(*typed);
    }
  }
  if (!loggedOn) {
    throw ELogonRefused("Logon to " + connection->where() + " refused: wrong " +
                        (target.user.empty() ? "password" : "user name or password"));
  }
  connection_ = std::move(connection);
  return *connection_;
}

std::span<const CommandEntry> AllCommands() {
  static constexpr CommandEntry kCommands[] = {
      {"discover", RunDiscover}, {"info", RunInfo},         {"ls", RunList},       {"stat", RunStat},
      {"get", RunGet},           {"put", RunPut},           {"rm", RunRemove},     {"mkdir", RunMakeDir},
      {"rmdir", RunRemoveDir},   {"mv", RunMove},           {"hash", RunHash},     {"folders", RunFolders},
      {"eval", RunEval},         {"settings", RunSettings}, {"marker", RunMarker}, {"mirror", RunMirror},
      {"help", RunHelp},
  };
  return kCommands;
}

}  // namespace flk::client
