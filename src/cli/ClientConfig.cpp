/*
 * Decides the host, port, user, key and password of a connection by layering the config file,
 * environment variables and command-line options, later layers winning. ConfigAliases wraps the
 * INI text and copies one section's values into a ConnectionTarget. ResolveConnection decides
 * whether the host text names such a section or is a host form read by ParseHostForm. Loading the
 * file and checking the permissions of the secret files it names are separate calls the caller
 * makes.
 */
#include "cli/ClientConfig.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/FileIO.h"
#include "config/IniFile.h"

namespace flk::client {

namespace {

std::optional<std::uint16_t> ParsePort(std::string_view aText) {
  const auto port = ParseNumber(aText, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// The host aliases of the config file.
class ConfigAliases {
 public:
  // Holds references to the config and the lookup, so it must not outlive them; without a config
  // file there is no INI and every read is nullopt.
  ConfigAliases(const std::optional<ConfigFile>& aConfig, const EnvironmentLookup& aEnvironment)
      : config_(aConfig), environment_(aEnvironment) {
    if (config_) ini_.emplace(config_->text);
  }

  // A section counts as an alias only when at least one of the five keys has a non-empty value, so
  // an empty or unknown section lets the text be read as a host.
  bool names(const std::string& aAlias) const {
    for (const char* key : {"host", "port", "key-file", "password-file", "user"}) {
      if (read(aAlias, key)) return true;
    }
    return false;
  }

  // The section's values over `aTarget`.
  void apply(const std::string& aAlias, ConnectionTarget& aTarget) const {
    // The alias itself is the host unless the section's "host" replaces it: a section [box] with
    // only port=2222 connects to box:2222.
    aTarget.host = aAlias;
    if (const auto host = read(aAlias, "host")) {
      const auto form = ParseHostForm(*host);
      if (!form) throw error(aAlias, "host \"" + *host + "\" is not a host name, host:port or IPv6 address");
      aTarget.host = form->host;
      if (form->port) aTarget.port = *form->port;
    }
    // Applied after "host", so a "port" key wins over a port written as host:port in the same
    // section.
    if (const auto text = read(aAlias, "port")) {
      const auto port = ParsePort(*text);
      if (!port) throw error(aAlias, "port \"" + *text + "\" is not a number from 1 to 65535");
      aTarget.port = *port;
    }
    if (const auto user = read(aAlias, "user")) aTarget.user = *user;
    if (const auto file = read(aAlias, "key-file")) aTarget.key = privateFile(aAlias, *file);
    if (const auto file = read(aAlias, "password-file")) aTarget.password = privateFile(aAlias, *file);
  }

 private:
  // A key's value; nullopt when it is missing or empty.
  std::optional<std::string> read(const std::string& aAlias, const char* aKey) const {
    if (!ini_) return std::nullopt;
    auto value = ini_->Read(aAlias, aKey);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  EConfigError error(const std::string& aAlias, const std::string& aWhat) const {
    return EConfigError("Config file \"" + config_->path + "\", section [" + aAlias + "]: " + aWhat);
  }

  SecretSource privateFile(const std::string& aAlias, const std::string& aPath) const {
    SecretSource source{SecretSource::Kind::PrivateFile, aPath, config_->path};
    // Only the "~/" form is expanded; with HOME=/home/a, "~/k" becomes "/home/a/k", since
    // substr(1) keeps the slash. "~" alone and "~user" stay as written.
    if (aPath.rfind("~/", 0) == 0) {
      const auto home = environment_("HOME");
      if (!home || home->empty()) throw error(aAlias, "\"" + aPath + "\" starts with ~/ but HOME is not set");
      source.value = *home + aPath.substr(1);
    }
    return source;
  }

  const std::optional<ConfigFile>& config_;
  const EnvironmentLookup& environment_;
  std::optional<IniFile> ini_;
};

}  // namespace

std::optional<HostForm> ParseHostForm(std::string_view aText) {
  if (aText.empty()) return std::nullopt;
  if (aText.front() == '[') {
    const std::size_t close = aText.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view address = aText.substr(1, close - 1);
    // A colon is required inside the brackets, so "[]" and "[name]" are refused.
    if (address.find(':') == std::string_view::npos) return std::nullopt;
    HostForm form{std::string(address), std::nullopt};
    const std::string_view rest = aText.substr(close + 1);
    if (rest.empty()) return form;
    if (rest.front() != ':' || !(form.port = ParsePort(rest.substr(1)))) return std::nullopt;
    return form;
  }
  if (aText.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  const std::size_t colon = aText.find(':');
  // No colon, or two or more, means no port: "::1" is taken as a bare IPv6 address.
  if (colon == std::string_view::npos || aText.find(':', colon + 1) != std::string_view::npos) {
    return HostForm{std::string(aText), std::nullopt};  // a name, or a bare IPv6 address
  }
  HostForm form{std::string(aText.substr(0, colon)), ParsePort(aText.substr(colon + 1))};
  if (form.host.empty() || !form.port) return std::nullopt;
  return form;
}

EnvironmentLookup ProcessEnvironment() {
  return [](const char* aName) -> std::optional<std::string> {
    const char* value = std::getenv(aName);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> ConfigFilePath(const EnvironmentLookup& aEnvironment) {
  // A relative or empty XDG_CONFIG_HOME is ignored and HOME is tried instead.
  if (const auto base = aEnvironment("XDG_CONFIG_HOME"); base && base->rfind('/', 0) == 0) {
    return *base + "/flk/config";
  }
  if (const auto home = aEnvironment("HOME"); home && !home->empty()) return *home + "/.config/flk/config";
  return std::nullopt;
}

std::optional<ConfigFile> LoadConfigFile(const EnvironmentLookup& aEnvironment) {
  const std::optional<std::string> path = ConfigFilePath(aEnvironment);
  if (!path) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = ReadWholeFile(*path);
  } catch (const std::exception& error) {
    // Read failures are rethrown as EConfigError, keeping the underlying message.
    throw EConfigError(std::string("Cannot read the config file: ") + error.what());
  }
  if (!text) return std::nullopt;
  return ConfigFile{*path, std::move(*text)};
}

ConnectionTarget ResolveConnection(const GlobalOptions& aCommandLine, const EnvironmentLookup& aEnvironment,
                                   const std::optional<ConfigFile>& aConfig) {
  ConnectionTarget target;
  std::optional<std::string> hostText = aCommandLine.host;
  if (!hostText) {
    hostText = aEnvironment("FLK_HOST");
    // An empty FLK_HOST counts as unset; an empty --host is already refused by the option parser.
    if (hostText && hostText->empty()) hostText.reset();
  }
  if (hostText) {
    const ConfigAliases aliases(aConfig, aEnvironment);
    // Aliases are tried before host forms, so a section named like a host, such as [localhost],
    // takes over that host text.
    if (aliases.names(*hostText)) {
      aliases.apply(*hostText, target);
    } else if (const auto form = ParseHostForm(*hostText)) {
      target.host = form->host;
      if (form->port) target.port = *form->port;
    } else {
      const std::string what = "\"" + *hostText + "\" is not a host alias, host name, host:port or IPv6 address";
      // The error type follows the source: a usage error for --host, a config error for FLK_HOST.
      if (aCommandLine.host) throw EUsageError("--host: " + what);
      throw EConfigError("FLK_HOST: " + what);
    }
  }

  // Environment secrets replace any key-file or password-file from the alias section; an empty
  // FLK_KEY is ignored, while an empty FLK_PASSWORD still counts as a given password.
  if (const auto key = aEnvironment("FLK_KEY"); key && !key->empty()) {
    target.key = SecretSource{SecretSource::Kind::Text, *key, {}};
  }
  if (const auto password = aEnvironment("FLK_PASSWORD")) {
    target.password = SecretSource{SecretSource::Kind::Text, *password, {}};
  }

  // Command-line values come last, so --port wins over a port in the host text or in the alias
  // section.
  if (aCommandLine.port) target.port = *aCommandLine.port;
  if (aCommandLine.user) target.user = *aCommandLine.user;
  if (aCommandLine.keyFile) target.key = SecretSource{SecretSource::Kind::File, *aCommandLine.keyFile, {}};
  if (aCommandLine.passwordFile) {
    target.password = SecretSource{SecretSource::Kind::File, *aCommandLine.passwordFile, {}};
  }
  return target;
}

void CheckPrivateFile(const std::string& aPath, std::string_view aWhat, const std::string& aConfigPath) {
  struct stat status {};
  if (::stat(aPath.c_str(), &status) != 0) return;
  // Any group or other bit counts, execute included; the message names the first matching kind:
  // mode 0640 is "readable", 0620 "writable", 0710 "usable".
  const mode_t shared = status.st_mode & (S_IRWXG | S_IRWXO);
  if (shared == 0) return;
  const char* how = (shared & (S_IRGRP | S_IROTH)) != 0   ? "readable"
                    : (shared & (S_IWGRP | S_IWOTH)) != 0 ? "writable"
                                                          : "usable";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  throw EConfigError("The " + std::string(aWhat) + " file \"" + aPath + "\" named in the config file \"" + aConfigPath +
                     "\" is " + how + " by others (mode " + mode + "); make it 0600");
}

}  // namespace flk::client
