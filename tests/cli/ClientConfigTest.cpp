// Where flk connects: the host forms, and how the config file, the
// environment and the command line override each other.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "cli/ClientConfig.h"
#include "support/TempDir.h"

namespace flk::client {
namespace {

using Kind = SecretSource::Kind;

// Builds a lookup over a fixed map so the tests never read the process environment. The map is
// moved into the lambda, a name not in it gives nullopt, and a found value is returned as a copy.
EnvironmentLookup Environment(std::map<std::string, std::string> aVariables) {
  return [variables = std::move(aVariables)](const char* aName) -> std::optional<std::string> {
    const auto found = variables.find(aName);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A single ':' separates host and port. Text with more than one ':' and no brackets is taken whole
// as an IPv6 address, so "2001:db8::8080" has no port. Brackets let an IPv6 address carry one.
TEST(FlkHostForm, AcceptsNamesPortsAndIpv6Literals) {
  const struct {
    const char* text;
    const char* host;
    std::optional<std::uint16_t> port;
  } good[] = {
      {"nas", "nas", std::nullopt},
      {"nas.example.org:9000", "nas.example.org", 9000},
      {"10.0.0.5:1", "10.0.0.5", 1},
      {"::1", "::1", std::nullopt},  // more than one ':': all of it is the address
      {"fe80::1%eth0", "fe80::1%eth0", std::nullopt},
      {"2001:db8::8080", "2001:db8::8080", std::nullopt},
      {"[::1]", "::1", std::nullopt},
      {"[2001:db8::5]:65535", "2001:db8::5", 65535},
  };
  for (const auto& c : good) {
    const auto form = ParseHostForm(c.text);
    ASSERT_TRUE(form) << c.text;
    EXPECT_EQ(form->host, c.host) << c.text;
    EXPECT_EQ(form->port, c.port) << c.text;
  }
  // Refused: an empty host or port, port 0 or above 65535, a non-numeric port, an unclosed
  // bracket, text after ']', brackets around a name or around nothing, and a stray ']'.
  const char* bad[] = {"",       ":9000",  "nas:",    "nas:0", "nas:65536", "nas:x", "[::1",
                       "[::1]x", "[::1]:", "[::1]:0", "[nas]", "[]:80",     "a]b",   "nas:80]"};
  for (const char* text : bad) {
    EXPECT_FALSE(ParseHostForm(text)) << text;
  }
}

constexpr char kConfigPath[] = "/home/u/.config/flk/config";
// Each section names an alias, and ';' starts a comment. "~/" in nas's password-file is expanded
// against HOME. [v6box] sets its port by key, and [bare] has no host and an empty key-file.
constexpr char kConfigText[] =
    "; flk's hosts\n"
    "[nas]\n"
    "host = 10.0.0.5:9000\n"
    "user = backup\n"
    "password-file = ~/secrets/nas.pw\n"
    "key-file = /etc/flk/nas.key\n"
    "\n"
    "[v6box]\n"
    "host = [fd00::5]\n"
    "port = 9100\n"
    "\n"
    "[bare]\n"
    "user = alice\n"
    "key-file =\n";

TEST(FlkClientConfig, ConfigThenEnvironmentThenCommandLine) {
  // Files named in the config are PrivateFile sources, with the path after "~/" expansion and the
  // config path as the third field.
  const SecretSource nasPassword{Kind::PrivateFile, "/home/u/secrets/nas.pw", kConfigPath};
  const SecretSource nasKey{Kind::PrivateFile, "/etc/flk/nas.key", kConfigPath};
  struct Case {
    const char* name;
    GlobalOptions options;
    std::map<std::string, std::string> environment;
    ConnectionTarget expected;
  };
  const auto options = [](std::optional<std::string> aHost, std::optional<std::uint16_t> aPort = {}) {
    GlobalOptions result;
    result.host = std::move(aHost);
    result.port = aPort;
    return result;
  };
  GlobalOptions everything = options("nas", 9500);
  everything.user = "u";
  everything.keyFile = "/k";
  everything.passwordFile = "/p";

  // Each expected target lists host, port, user, key and password. Values from the environment are
  // Text sources with an empty third field, and the command line's files are File sources.
  const Case cases[] = {
      {"nothing given", {}, {}, {"localhost", 8080, "", {}, {}}},
      {"an alias", options("nas"), {}, {"10.0.0.5", 9000, "backup", nasKey, nasPassword}},
      {"aliases ignore case", options("NAS"), {}, {"10.0.0.5", 9000, "backup", nasKey, nasPassword}},
      {"FLK_HOST names the alias", {}, {{"FLK_HOST", "nas"}}, {"10.0.0.5", 9000, "backup", nasKey, nasPassword}},
      {"--host wins over FLK_HOST", options("other:7000"), {{"FLK_HOST", "nas"}}, {"other", 7000, "", {}, {}}},
      {"--port wins over the alias", options("nas", 9500), {}, {"10.0.0.5", 9500, "backup", nasKey, nasPassword}},
      {"--port wins over the host text", options("[::1]:9000", 7), {}, {"::1", 7, "", {}, {}}},
      {"the environment wins over the config file",
       options("nas"),
       {{"FLK_KEY", "k"}, {"FLK_PASSWORD", "pw"}},
       {"10.0.0.5", 9000, "backup", {Kind::Text, "k", ""}, {Kind::Text, "pw", ""}}},
      {"the command line wins over both",
       everything,
       {{"FLK_KEY", "k"}, {"FLK_PASSWORD", "pw"}},
       {"10.0.0.5", 9500, "u", {Kind::File, "/k", ""}, {Kind::File, "/p", ""}}},
      {"a port key wins over the host's", options("v6box"), {}, {"fd00::5", 9100, "", {}, {}}},
      {"an alias without host is the host", options("bare"), {}, {"bare", 8080, "alice", {}, {}}},
      {"not an alias: the host itself", options("nas2"), {}, {"nas2", 8080, "", {}, {}}},
      {"an empty FLK_KEY or FLK_HOST is none, an empty FLK_PASSWORD a password",
       {},
       {{"FLK_HOST", ""}, {"FLK_KEY", ""}, {"FLK_PASSWORD", ""}},
       {"localhost", 8080, "", {}, {Kind::Text, "", ""}}},
  };
  const std::optional<ConfigFile> config = ConfigFile{kConfigPath, kConfigText};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> environment = c.environment;
    // HOME is added to every case so that the "~/" path in [nas] expands to /home/u.
    environment.emplace("HOME", "/home/u");
    const ConnectionTarget target = ResolveConnection(c.options, Environment(environment), config);
    EXPECT_EQ(target.host, c.expected.host);
    EXPECT_EQ(target.port, c.expected.port);
    EXPECT_EQ(target.user, c.expected.user);
    // The sources are compared with ==, and only the value is printed on a mismatch.
    EXPECT_TRUE(target.key == c.expected.key) << target.key.value;
    EXPECT_TRUE(target.password == c.expected.password) << target.password.value;
  }

  // Without a config file an alias is only a host name.
  GlobalOptions nas;
  nas.host = "nas";
  // With no config file, "nas" is not looked up and passes through unchanged as the host.
  EXPECT_EQ(ResolveConnection(nas, Environment({}), std::nullopt).host, "nas");
}

TEST(FlkClientConfig, NamesTheSourceOfABadValue) {
  const auto resolve = [](const char* aHost, std::map<std::string, std::string> aEnvironment, const char* aConfigText) {
    GlobalOptions options;
    if (aHost != nullptr) options.host = aHost;
    ResolveConnection(options, Environment(std::move(aEnvironment)), ConfigFile{kConfigPath, aConfigText});
  };
  // A bad --host is a usage error, while the same kind of fault in FLK_HOST is a config error.
  EXPECT_THROW(resolve("nas:", {}, ""), EUsageError);
  EXPECT_THROW(resolve(nullptr, {{"FLK_HOST", "nas:x"}}, ""), EConfigError);

  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"[nas]\nport = 99999\n",
       "Config file \"/home/u/.config/flk/config\", section [nas]: port \"99999\" is not a number from 1 to 65535"},
      {"[nas]\nhost = a:b]\n",
       "Config file \"/home/u/.config/flk/config\", section [nas]: host \"a:b]\" is not a host name, host:port or "
       "IPv6 address"},
      {"[nas]\npassword-file = ~/pw\n",
       "Config file \"/home/u/.config/flk/config\", section [nas]: \"~/pw\" starts with ~/ but HOME is not set"},
  };
  // Each case must throw, and its message must match exactly, including the file path and the
  // [nas] section.
  for (const auto& c : bad) {
    try {
      resolve("nas", {}, c.text);
      ADD_FAILURE() << c.text;
    } catch (const EConfigError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(FlkClientConfig, FindsAndReadsTheConfigFile) {
  // The path is XDG_CONFIG_HOME/flk/config when that variable is absolute, otherwise
  // HOME/.config/flk/config, and nullopt when neither is available.
  EXPECT_EQ(ConfigFilePath(Environment({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}})), "/x/cfg/flk/config");
  // A relative XDG_CONFIG_HOME is not used.
  EXPECT_EQ(ConfigFilePath(Environment({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}})), "/h/.config/flk/config");
  EXPECT_EQ(ConfigFilePath(Environment({})), std::nullopt);

  test::TempDir dir;
  const auto environment = Environment({{"XDG_CONFIG_HOME", dir.path().string()}});
  // A missing file is no error and gives an empty result, while a directory at that path throws.
  EXPECT_FALSE(LoadConfigFile(environment));  // none there: fine

  std::filesystem::create_directories(dir.path() / "flk" / "config");  // a folder where the file belongs
  EXPECT_THROW(LoadConfigFile(environment), EConfigError);
  // The directory is removed so the file can be written at the same path.
  std::filesystem::remove(dir.path() / "flk" / "config");

  test::WriteFile(dir.file("flk/config"), "[nas]\nport=1\n");
  const auto config = LoadConfigFile(environment);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->path, dir.file("flk/config"));
  EXPECT_EQ(config->text, "[nas]\nport=1\n");
}

// The owner's bits are free. Group or other read access is "readable", group write is "writable",
// and other execute alone is "usable". Each message names the kind of file and the config file
// that named it.
TEST(FlkClientConfig, FilesTheConfigNamesMustBePrivate) {
  test::TempDir dir;
  const std::string file = dir.file("pw");
  test::WriteFile(file, "secret\n");
  const struct {
    mode_t mode;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0700, nullptr},
      {0644, "is readable by others (mode 0644); make it 0600"},
      {0640, "is readable by others (mode 0640); make it 0600"},
      {0620, "is writable by others (mode 0620); make it 0600"},
      {0601, "is usable by others (mode 0601); make it 0600"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.problem == nullptr) {
      EXPECT_NO_THROW(CheckPrivateFile(file, "password", "/cfg")) << std::oct << c.mode;
      continue;
    }
    try {
      CheckPrivateFile(file, "password", "/cfg");
      ADD_FAILURE() << std::oct << c.mode;
    } catch (const EConfigError& error) {
      EXPECT_EQ(std::string(error.what()),
                "The password file \"" + file + "\" named in the config file \"/cfg\" " + c.problem);
    }
  }
  // A missing file passes: reading it says why it cannot.
  EXPECT_NO_THROW(CheckPrivateFile(dir.file("missing"), "key", "/cfg"));
}

}  // namespace
}  // namespace flk::client
