#pragma once
// Where flk connects, and with which key, password and user. Three sources,
// each overriding the one before:
//   1. the config file ($XDG_CONFIG_HOME/flk/config, else
//      $HOME/.config/flk/config): an INI text with a section per host alias,
//      keys "host", "port", "key-file", "password-file", "user";
//   2. the environment: FLK_HOST (when --host is not given), FLK_KEY,
//      FLK_PASSWORD;
//   3. the command line: --host, --port, --key-file, --password-file, --user.
// The host text (--host, else FLK_HOST) names a section of the config file,
// whose values then apply; otherwise it is the host itself, in one of the
// forms of ParseHostForm. A port given with --port wins over one written in
// the host text or the config file.
//
// ResolveConnection is pure (its inputs are the parsed options, an
// environment lookup and the config text); reading the config file and
// checking the files it names are separate steps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "cli/CommandLine.h"

namespace flk::client {

// The config file, or an environment variable, is wrong; the message names
// the file and section, or the variable. Exit status 1.
FLK_DECLARE_EXCEPTION(EConfigError, Exception);

inline constexpr std::uint16_t kDefaultServicePort = 8080;

struct HostForm {
  std::string host;                   // a name or address, IPv6 without brackets
  std::optional<std::uint16_t> port;  // when the text gave one
};

// "host", "host:port", a bare IPv6 address (more than one ':', no port),
// "[v6addr]" and "[v6addr]:port". nullopt for anything else (an empty host,
// a port outside 1..65535, text after the closing bracket).
std::optional<HostForm> ParseHostForm(std::string_view aText);

// The value of an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* aName)>;
// This process's environment.
EnvironmentLookup ProcessEnvironment();

struct ConfigFile {
  std::string path;
  std::string text;
};

// $XDG_CONFIG_HOME/flk/config when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/flk/config; nullopt when neither is set.
std::optional<std::string> ConfigFilePath(const EnvironmentLookup& aEnvironment);
// The config file, or nullopt when there is none (a missing file is fine).
// Throws EConfigError naming the file when it cannot be read.
std::optional<ConfigFile> LoadConfigFile(const EnvironmentLookup& aEnvironment);

// Where a key or a password comes from.
struct SecretSource {
  enum class Kind {
    None,         // not given: the built-in key; no password (or the prompt)
    File,         // the first line of the file `value` (from the command line)
    PrivateFile,  // the same, a file the config file `namedIn` names: it must be private (CheckPrivateFile)
    Text,         // `value` itself (from the environment)
  };
  Kind kind = Kind::None;
  std::string value;
  std::string namedIn;

  bool operator==(const SecretSource&) const = default;
};

struct ConnectionTarget {
  std::string host = "localhost";
  std::uint16_t port = kDefaultServicePort;
  std::string user;
  SecretSource key;
  SecretSource password;
};

// Decides the connection from the three sources (see the top of this
// file). In the config file a value may start with "~/" (the home folder)
// and an empty value counts as not given. Throws EUsageError for a --host
// that is neither an alias nor a host form, EConfigError for such a
// FLK_HOST and for a bad "host" or "port" in the config file (naming the
// file and the section).
ConnectionTarget ResolveConnection(const GlobalOptions& aCommandLine, const EnvironmentLookup& aEnvironment,
                                   const std::optional<ConfigFile>& aConfig);

// Throws EConfigError when the file at `aPath`, which the config file
// `aConfigPath` names as the `aWhat` file ("key", "password"), grants any
// permission to its group or to others: "... is readable by others (mode
// 0644); make it 0600". A file that cannot be examined passes (reading it
// then reports why).
void CheckPrivateFile(const std::string& aPath, std::string_view aWhat, const std::string& aConfigPath);

}  // namespace flk::client
