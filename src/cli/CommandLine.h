#pragma once
// The command line of `flk`: global options (anywhere on the line), the
// command, and the command's own options and operands. Pure parsing: where
// the connection's host, port, key and password finally come from (config
// file, environment, command line) is decided in cli/ClientConfig.h.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace flk::client {

// The command line is wrong; the message says how. Exit status 2.
FLK_DECLARE_EXCEPTION(EUsageError, Exception);

// How much a command says on standard output and standard error.
enum class Verbosity {
  Quiet,    // -q: errors only
  Normal,   // results and summaries
  Verbose,  // -v: also one line per item done
};

// The global options as the command line gave them; nullopt where an
// option was not given.
struct GlobalOptions {
  std::optional<std::string> host;  // --host: an alias of the config file, or a host form (ParseHostForm)
  std::optional<std::uint16_t> port;
  std::optional<std::string> keyFile;
  std::optional<std::string> passwordFile;
  std::optional<std::string> user;
  bool json = false;
  bool noChannel = false;  // move files in parts even where the TCP channel is offered
  bool help = false;
  bool version = false;  // --version
  bool dryRun = false;   // -n, --dry-run: say what would change, change nothing
  Verbosity verbosity = Verbosity::Normal;
  bool progress = false;  // --progress: show progress even when standard error is not a terminal
  // --bwlimit: the most bytes per second a transfer moves (all of its
  // connections together); nullopt: no limit.
  std::optional<std::int64_t> bandwidthLimit;
};

struct Invocation {
  GlobalOptions options;
  std::string command;            // empty when none was given
  std::vector<std::string> args;  // everything after the command that is not a global option
};

// Reads the global options wherever they stand; the first other operand is
// the command. A cluster of one-letter options ("-nv", "-lan") gives its
// global letters (-n, -v, -q; -h only alone) to the global options and
// passes the others on to the command as one cluster ("-la"). Of -v and -q
// the last one given wins. Throws EUsageError for an unknown option before the
// command, a missing or bad value.
Invocation ParseInvocation(int argc, const char* const* argv);

// The value of --bwlimit in bytes per second; nullopt for 0 (no limit). A
// decimal number, fractions allowed ("1.5"), with an optional unit: none or
// "k"/"K" KiB/s, "m"/"M" MiB/s, "g"/"G" GiB/s, "b"/"B" bytes per second.
// Throws EUsageError for anything else, for a rate below 1 byte per second
// and for one above 1 PiB/s.
std::optional<std::int64_t> ParseBandwidthLimit(std::string_view aText);

// A command's own options and operands.
class CommandArguments {
 public:
  // `aFlags` are options without a value ("-l", "--pull"); `aValued` take
  // one ("--wait 3" or "--wait=3") and may be repeated. One-letter options
  // combine: "-la" is "-l -a"; the last letter of such a cluster may be a
  // valued option, which takes the next argument. "--" ends the options.
  // Throws EUsageError naming `aCommand` for an unknown option or an
  // operand count outside [aMin, aMax].
  CommandArguments(const std::string& aCommand, const std::vector<std::string>& aArgs,
                   std::initializer_list<std::string_view> aFlags, std::initializer_list<std::string_view> aValued,
                   std::size_t aMin, std::size_t aMax);

  bool has(std::string_view aFlag) const { return flags_.contains(std::string(aFlag)); }
  // The value of the option's last occurrence.
  std::optional<std::string> value(std::string_view aOption) const;
  // Every valued option given, as (name, value) in command-line order,
  // repeats kept ("--exclude a --include b --exclude c").
  const std::vector<std::pair<std::string, std::string>>& valued() const noexcept { return valued_; }
  // The value parsed as a whole number in [aMin, aMax]; EUsageError otherwise.
  std::optional<std::int64_t> number(std::string_view aOption, std::int64_t aMin, std::int64_t aMax) const;
  const std::vector<std::string>& operands() const noexcept { return operands_; }
  const std::string& operand(std::size_t aIndex) const { return operands_.at(aIndex); }

 private:
  std::string command_;
  std::set<std::string> flags_;
  std::vector<std::pair<std::string, std::string>> valued_;
  std::vector<std::string> operands_;
};

// Parses a whole decimal number in [aMin, aMax]; nullopt otherwise.
std::optional<std::int64_t> ParseNumber(std::string_view aText, std::int64_t aMin, std::int64_t aMax);

}  // namespace flk::client
