// The command line of flk: global options, a command's own arguments, and
// the input it refuses.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/CommandLine.h"

namespace flk::client {
namespace {

// Prepends "flk" as argv[0]. The arguments are string literals, so the pointers passed stay valid
// for the call.
Invocation Parse(std::vector<const char*> aArgs) {
  aArgs.insert(aArgs.begin(), "flk");
  return ParseInvocation(static_cast<int>(aArgs.size()), aArgs.data());
}

// Global options are taken before and after the command name. Everything else keeps its order in
// args, including "--", after which no global option is recognised, so the trailing "--user x"
// stays with the command.
TEST(FlkCommandLine, GlobalOptionsAnywhereAndTheCommandsOwnArgumentsInOrder) {
  const Invocation invocation =
      Parse({"--host", "nas", "ls", "-l", "--port=9000", "/srv", "--json", "--", "-odd", "--user", "x"});
  EXPECT_EQ(invocation.options.host, "nas");
  EXPECT_EQ(invocation.options.port, 9000);
  EXPECT_TRUE(invocation.options.json);
  EXPECT_EQ(invocation.command, "ls");
  // After "--" nothing is a global option any more.
  EXPECT_EQ(invocation.args, (std::vector<std::string>{"-l", "/srv", "--", "-odd", "--user", "x"}));
  EXPECT_FALSE(invocation.options.user);

  // The arguments are the command name, its args, the switches it knows, its valued options, and
  // the lowest and highest operand counts. "--" is dropped here, and every word after it is an
  // operand, even "-odd" and "--user".
  const CommandArguments args("ls", invocation.args, {"-l"}, {}, 0, 4);
  EXPECT_TRUE(args.has("-l"));
  EXPECT_EQ(args.operands(), (std::vector<std::string>{"/srv", "-odd", "--user", "x"}));
}

TEST(FlkCommandLine, RefusesBadInput) {
  // Refused: ports 0, 65536 and "8x", --host with no value or an empty one, an unknown option, and
  // --password in either the separate or the '=' form.
  const std::vector<std::vector<const char*>> bad = {
      {"--port", "0", "info"}, {"--port", "65536", "info"},      {"--port", "8x", "info"},      {"--host"},
      {"--bogus", "info"},     {"--password", "secret", "info"}, {"--password=secret", "info"}, {"--host=", "info"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(Parse(args), EUsageError) << args[0];
  }
  const std::vector<std::string> operands{"a", "b"};
  // Two operands exceed the limit of one, none is below it, and "-x" is not a known switch.
  EXPECT_THROW(CommandArguments("rm", operands, {}, {}, 1, 1), EUsageError);
  EXPECT_THROW(CommandArguments("rm", {}, {}, {}, 1, 1), EUsageError);
  EXPECT_THROW(CommandArguments("rm", {"-x", "a"}, {}, {}, 1, 1), EUsageError);
  // A valued option given with no value is refused, and number() refuses 70000 because it is above
  // the 60000 bound.
  EXPECT_THROW(CommandArguments("discover", {"--wait"}, {}, {"--wait"}, 0, 1), EUsageError);
  const CommandArguments wait("discover", {"--wait=70000"}, {}, {"--wait"}, 0, 1);
  EXPECT_THROW(wait.number("--wait", 1, 60000), EUsageError);
}

// What the global options set, wherever they stand on the line.
TEST(FlkCommandLine, GlobalSwitchesAndTheirPlaces) {
  // The defaults describe a plain line, so each case sets only what it changes.
  struct Case {
    std::vector<const char*> line;
    bool dryRun = false;
    Verbosity verbosity = Verbosity::Normal;
    bool progress = false;
    bool version = false;
    bool help = false;
    std::optional<std::int64_t> bandwidthLimit = std::nullopt;
    std::vector<std::string> args = {};  // what the command gets
  };
  const Case cases[] = {
      {.line = {"-n", "ls"}, .dryRun = true},
      {.line = {"ls", "--dry-run", "/x"}, .dryRun = true, .args = {"/x"}},
      // mirror's --dry-run is the global one now.
      {.line = {"mirror", "--dry-run", "a", "b"}, .dryRun = true, .args = {"a", "b"}},
      // Global letters leave a cluster; the command keeps its own.
      {.line = {"ls", "-lan", "/x"}, .dryRun = true, .args = {"-la", "/x"}},
      {.line = {"-nv", "info"}, .dryRun = true, .verbosity = Verbosity::Verbose},
      {.line = {"ls", "-lh"}, .args = {"-lh"}},
      {.line = {"ls", "-h"}, .help = true},
      // Of -v and -q the last wins.
      {.line = {"-v", "-q", "info"}, .verbosity = Verbosity::Quiet},
      {.line = {"--quiet", "info", "--verbose"}, .verbosity = Verbosity::Verbose},
      {.line = {"-qv", "info", "-q"}, .verbosity = Verbosity::Quiet},
      {.line = {"get", "--progress", "a"}, .progress = true, .args = {"a"}},
      {.line = {"--bwlimit", "1.5M", "get", "a"}, .bandwidthLimit = 1536 * 1024, .args = {"a"}},
      {.line = {"get", "--bwlimit=0", "a"}, .args = {"a"}},
      {.line = {"--version"}, .version = true},
      {.line = {"info", "--version"}, .version = true},
      // After "--" nothing is a global option.
      {.line = {"get", "--", "-n"}, .args = {"--", "-n"}},
  };
  for (const Case& c : cases) {
    // Prints the whole argument line, so a failure shows which case it came from.
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const Invocation invocation = Parse(c.line);
    EXPECT_EQ(invocation.options.dryRun, c.dryRun);
    EXPECT_EQ(invocation.options.verbosity, c.verbosity);
    EXPECT_EQ(invocation.options.progress, c.progress);
    EXPECT_EQ(invocation.options.version, c.version);
    EXPECT_EQ(invocation.options.help, c.help);
    EXPECT_EQ(invocation.options.bandwidthLimit, c.bandwidthLimit);
    EXPECT_EQ(invocation.args, c.args);
  }
}

// Refused: an unknown letter, alone or inside a cluster, a rate that is not a number, --bwlimit at
// the end with no value, and a switch given a value.
TEST(FlkCommandLine, RefusesUnknownGlobalLettersAndBadRates) {
  const std::vector<std::vector<const char*>> bad = {
      {"-x", "info"}, {"-nx", "info"}, {"--bwlimit", "fast", "get"}, {"get", "--bwlimit"}, {"--dry-run=yes", "info"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(Parse(args), EUsageError) << ::testing::PrintToString(args);
  }
}

// A bare number means KiB. k, M and G are powers of 1024 in either case, and B means bytes. A zero
// rate means no limit (nullopt). "1.4B" gives 1, while "0.4B", non-zero but under one byte, is
// refused, as is "2000000G".
TEST(FlkCommandLine, BandwidthLimitInBytesPerSecond) {
  constexpr std::int64_t kKiB = 1024;
  const struct {
    const char* text;
    std::optional<std::int64_t> bytes;
  } good[] = {
      {"0", std::nullopt},
      {"0.0M", std::nullopt},
      {"100", 100 * kKiB},
      {"100k", 100 * kKiB},
      {"100K", 100 * kKiB},
      {"0.5", 512},
      {"1.5M", 1536 * kKiB},
      {"1.5m", 1536 * kKiB},
      {"2G", 2 * kKiB * kKiB * kKiB},
      {"2g", 2 * kKiB * kKiB * kKiB},
      {"512B", 512},
      {"512b", 512},
      {"1.4B", 1},
      {"007", 7 * kKiB},
  };
  for (const auto& c : good) {
    EXPECT_EQ(ParseBandwidthLimit(c.text), c.bytes) << c.text;
  }
  // Refused as well: signs, a dot without a digit on both sides, exponents, spaces, two-letter or
  // T units, inf, nan, hex, and a unit with no number.
  const char* bad[] = {"",     "-1",    "+1",  "1.5.5", ".5",  "5.",   "1e3",  "10 M",     " 10",
                       "10MB", "10KiB", "10T", "inf",   "nan", "0x10", "0.4B", "2000000G", "M"};
  for (const char* text : bad) {
    EXPECT_THROW(ParseBandwidthLimit(text), EUsageError) << text;
  }
}

TEST(FlkCommandLine, CommandOptionsCombineAndRepeat) {
  // "-la" is a cluster of two known switches, and both are set.
  const CommandArguments ls("ls", {"-la", "/x"}, {"-l", "-a"}, {}, 0, 1);
  EXPECT_TRUE(ls.has("-l"));
  EXPECT_TRUE(ls.has("-a"));
  EXPECT_EQ(ls.operands(), (std::vector<std::string>{"/x"}));

  // A valued one-letter option may end a cluster and takes the next argument.
  const CommandArguments wait("tool", {"-lw", "5", "x"}, {"-l"}, {"-w"}, 1, 1);
  EXPECT_TRUE(wait.has("-l"));
  EXPECT_EQ(wait.value("-w"), "5");

  // Every valued option in order, repeats kept; value() is the last one.
  const CommandArguments filters("mirror",
                                 {"--exclude", "*.tmp", "a", "--include=keep.tmp", "--exclude", "cache/", "b"}, {},
                                 {"--exclude", "--include"}, 2, 2);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // valued() keeps every valued option in order, repeats included, and whether it came as a
  // separate word or with '='.
  EXPECT_EQ(filters.valued(), (Pairs{{"--exclude", "*.tmp"}, {"--include", "keep.tmp"}, {"--exclude", "cache/"}}));
  EXPECT_EQ(filters.value("--exclude"), "cache/");
  EXPECT_EQ(filters.value("--include"), "keep.tmp");
  EXPECT_EQ(filters.operands(), (std::vector<std::string>{"a", "b"}));

  const struct {
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{"-lx"}, "ls: unknown option -x in -lx"},
      {{"-wl", "5"}, "ls: option -w takes a value, so it must come last in -wl"},
      {{"-lw"}, "ls: option -w needs a value"},
  };
  // Each argument list must throw, and its message must match exactly: an unknown letter in a
  // cluster, a valued letter that is not last, and a valued letter with nothing after it.
  for (const auto& c : bad) {
    try {
      CommandArguments("ls", c.args, {"-l", "-a"}, {"-w"}, 0, 1);
      ADD_FAILURE() << c.message;
    } catch (const EUsageError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace flk::client
