/*
 * Parses the program's arguments in two stages. ParseInvocation picks out the global options
 * wherever they stand and takes the first operand as the command. Everything else after the
 * command is handed on, including options it does not know. CommandArguments then sorts the
 * handed-on arguments into flags, valued options and operands against the lists the command
 * declares. Clusters of one-letter options are split, so global letters inside them take effect
 * and the rest stays with the command. ParseNumber and ParseBandwidthLimit turn option values into
 * checked numbers.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace flk::client {

namespace {

// Splits "--name=value" into its two parts.
std::pair<std::string, std::optional<std::string>> SplitOption(const std::string& aArg) {
  const std::size_t equals = aArg.find('=');
  // Only long options are split, at the first '=': "--user=a=b" gives "--user" and "a=b", while
  // "-p=3" stays whole.
  if (aArg.rfind("--", 0) != 0 || equals == std::string::npos) return {aArg, std::nullopt};
  return {aArg.substr(0, equals), aArg.substr(equals + 1)};
}

// A lone "-" is not an option, so it is taken as an operand.
bool IsOption(const std::string& aArg) { return aArg.size() > 1 && aArg[0] == '-'; }

// "-xyz": one-letter options written together.
bool IsCluster(const std::string& aArg) { return aArg.size() > 2 && aArg[0] == '-' && aArg[1] != '-'; }

bool Contains(std::initializer_list<std::string_view> aList, std::string_view aName) {
  return std::find(aList.begin(), aList.end(), aName) != aList.end();
}

// Sets the global option of a one-letter flag that may stand in a cluster;
// false when `aLetter` is none. (-h only stands alone, so that a command may
// give "h" a meaning of its own in a cluster.)
bool SetGlobalLetter(char aLetter, GlobalOptions& aOptions) {
  switch (aLetter) {
    case 'n':
      aOptions.dryRun = true;
      return true;
    case 'v':
      aOptions.verbosity = Verbosity::Verbose;
      return true;
    case 'q':
      aOptions.verbosity = Verbosity::Quiet;
      return true;
    default:
      return false;
  }
}

// Takes the global letters out of the cluster "-xyz" and returns the rest
// as a cluster ("-y"), or an empty text when nothing is left.
std::string TakeGlobalLetters(const std::string& aCluster, GlobalOptions& aOptions) {
  std::string rest = "-";
  for (std::size_t i = 1; i < aCluster.size(); ++i) {
    if (!SetGlobalLetter(aCluster[i], aOptions)) rest += aCluster[i];
  }
  // For "-vl" this sets Verbose and returns "-l"; for "-nq" it returns empty, so nothing is passed
  // on.
  return rest.size() > 1 ? rest : std::string();
}

// Sets the global flag `aName` ("--json", "-v"); false when it is none.
bool SetGlobalFlag(const std::string& aName, GlobalOptions& aOptions) {
  // Two-letter short names go through the letter switch, except -h, which falls through to the
  // --help branch below.
  if (aName.size() == 2 && aName[0] == '-' && aName[1] != 'h') return SetGlobalLetter(aName[1], aOptions);
  if (aName == "--json") {
    aOptions.json = true;
  } else if (aName == "--no-channel") {
    aOptions.noChannel = true;
  } else if (aName == "--help" || aName == "-h") {
    aOptions.help = true;
  } else if (aName == "--version") {
    aOptions.version = true;
  } else if (aName == "--dry-run") {
    aOptions.dryRun = true;
  } else if (aName == "--verbose") {
    aOptions.verbosity = Verbosity::Verbose;
  } else if (aName == "--quiet") {
    aOptions.verbosity = Verbosity::Quiet;
  } else if (aName == "--progress") {
    aOptions.progress = true;
  } else {
    return false;
  }
  return true;
}

bool IsGlobalValued(const std::string& aName) {
  return aName == "--host" || aName == "--port" || aName == "--key-file" || aName == "--password-file" ||
         aName == "--user" || aName == "--bwlimit";
}

void SetGlobalValue(const std::string& aName, const std::string& aValue, GlobalOptions& aOptions) {
  if (aName == "--host") {
    if (aValue.empty()) throw EUsageError("--host needs a host name or address");
    aOptions.host = aValue;
  } else if (aName == "--port") {
    const auto port = ParseNumber(aValue, 1, 65535);
    if (!port) throw EUsageError("--port needs a number from 1 to 65535, not \"" + aValue + "\"");
    aOptions.port = static_cast<std::uint16_t>(*port);
  } else if (aName == "--key-file") {
    aOptions.keyFile = aValue;
  } else if (aName == "--password-file") {
    aOptions.passwordFile = aValue;
  } else if (aName == "--user") {
    aOptions.user = aValue;
  } else if (aName == "--bwlimit") {
    // A limit of 0 comes back as nullopt, which clears any limit set by an earlier --bwlimit.
    aOptions.bandwidthLimit = ParseBandwidthLimit(aValue);
  }
}

}  // namespace

std::optional<std::int64_t> ParseNumber(std::string_view aText, std::int64_t aMin, std::int64_t aMax) {
  std::int64_t value = 0;
  // from_chars accepts a leading '-' but neither '+' nor blanks, so "+5" and " 5" are refused.
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (aText.empty() || error != std::errc() || end != aText.data() + aText.size()) return std::nullopt;
  if (value < aMin || value > aMax) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseBandwidthLimit(std::string_view aText) {
  const auto bad = [&](const std::string& aWhy) {
    return EUsageError("--bwlimit: \"" + std::string(aText) + "\" " + aWhy +
                       "; give bytes per second as a number with k, M or G (KiB/s when none), 0 for no limit");
  };
  std::size_t digitsEnd = 0;
  // Only digits and dots are collected, so a sign gives "not a rate", and "1e3" leaves "e3" as an
  // unknown unit.
  while (digitsEnd < aText.size() &&
         (std::isdigit(static_cast<unsigned char>(aText[digitsEnd])) != 0 || aText[digitsEnd] == '.')) {
    ++digitsEnd;
  }
  const std::string_view number = aText.substr(0, digitsEnd);
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    throw bad("is not a rate");
  }
  double amount = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), amount, std::chars_format::fixed);
  if (error != std::errc() || end != number.data() + number.size()) throw bad("is not a rate");

  constexpr std::int64_t kKiB = 1024;
  const std::string_view unit = aText.substr(digitsEnd);
  std::int64_t multiplier = 0;
  // No unit means KiB/s: "10" is 10240 bytes per second, "1.5M" is 1572864 and "500b" is 500.
  if (unit.empty() || unit == "k" || unit == "K") {
    multiplier = kKiB;
  } else if (unit == "m" || unit == "M") {
    multiplier = kKiB * kKiB;
  } else if (unit == "g" || unit == "G") {
    multiplier = kKiB * kKiB * kKiB;
  } else if (unit == "b" || unit == "B") {
    multiplier = 1;
  } else {
    throw bad("has an unknown unit");
  }
  // Zero in any unit means no limit and is checked before the range, so "0k" and "0.0" give
  // nullopt.
  if (amount == 0) return std::nullopt;
  // 2^50 bytes, one PiB.
  constexpr double kMost = 1024.0 * 1024 * 1024 * 1024 * 1024;
  const double bytes = std::round(amount * static_cast<double>(multiplier));
  // Rounding comes first, so "0.4b" is refused while "0.5b" becomes 1.
  if (bytes < 1) throw bad("is less than 1 byte per second");
  if (bytes > kMost) throw bad("is more than 1 PiB per second");
  return static_cast<std::int64_t>(bytes);
}

Invocation ParseInvocation(int argc, const char* const* argv) {
  Invocation invocation;
  GlobalOptions& options = invocation.options;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Global options may stand before or after the command, so "flk -v ls" and "flk ls -v" parse
    // the same.
    if (optionsEnded || !IsOption(arg)) {
      if (invocation.command.empty()) {
        invocation.command = arg;
      } else {
        invocation.args.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      // Everything after belongs to the command's operands.
      optionsEnded = true;
      // A "--" before the command is dropped; one after it is kept so that CommandArguments also
      // stops taking options there.
      if (!invocation.command.empty()) invocation.args.push_back(arg);
      continue;
    }
    auto [name, inlineValue] = SplitOption(arg);
    if (IsGlobalValued(name)) {
      // A separate value is the next argument whatever it looks like, so "--user -n" sets the user
      // to "-n".
      if (!inlineValue && i + 1 >= argc) throw EUsageError("option " + name + " needs a value");
      SetGlobalValue(name, inlineValue ? *inlineValue : std::string(argv[++i]), options);
      continue;
    }
    // A global flag given with '=', such as "--json=1", is not taken as a flag; it goes to the
    // command, or is an unknown option before one.
    if (!inlineValue && SetGlobalFlag(name, options)) continue;
    if (name == "--password") {
      throw EUsageError(
          "--password is not accepted: other users could read it in the process list; use "
          "FLK_PASSWORD, --password-file or the prompt");
    }
    // Only short clusters are split; a long option or a single non-global letter passes unchanged,
    // and a cluster of global letters only is used up here.
    const std::string rest = IsCluster(arg) ? TakeGlobalLetters(arg, options) : arg;
    if (rest.empty()) continue;
    // The message names what is left of a cluster: "-nx" before any command gives "unknown option
    // -x".
    if (invocation.command.empty()) throw EUsageError("unknown option " + (rest == arg ? name : rest));
    invocation.args.push_back(rest);  // the command's own option
  }
  return invocation;
}

CommandArguments::CommandArguments(const std::string& aCommand, const std::vector<std::string>& aArgs,
                                   std::initializer_list<std::string_view> aFlags,
                                   std::initializer_list<std::string_view> aValued, std::size_t aMin, std::size_t aMax)
    : command_(aCommand) {
  // Used for a valued letter at the end of a cluster and for a long option without '='; the next
  // argument is consumed whatever it is.
  const auto takeValue = [&](const std::string& aName, std::size_t& aIndex) {
    if (aIndex + 1 >= aArgs.size()) throw EUsageError(aCommand + ": option " + aName + " needs a value");
    valued_.emplace_back(aName, aArgs[++aIndex]);
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& arg = aArgs[i];
    // Operands and options may be mixed; after "--" every argument is an operand, even one
    // starting with a dash.
    if (optionsEnded || !IsOption(arg)) {
      operands_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (IsCluster(arg)) {
      for (std::size_t letter = 1; letter < arg.size(); ++letter) {
        const std::string name{'-', arg[letter]};
        if (Contains(aFlags, name)) {
          flags_.insert(name);
        } else if (Contains(aValued, name) && letter + 1 == arg.size()) {
          takeValue(name, i);
        } else if (Contains(aValued, name)) {
          throw EUsageError(aCommand + ": option " + name + " takes a value, so it must come last in " + arg);
        } else {
          throw EUsageError(aCommand + ": unknown option " + name + " in " + arg);
        }
      }
      continue;
    }
    auto [name, inlineValue] = SplitOption(arg);
    // A flag written with '=' is not matched here and, unless it is also valued, is reported as
    // unknown.
    if (Contains(aFlags, name) && !inlineValue) {
      flags_.insert(name);
    } else if (Contains(aValued, name)) {
      if (inlineValue) {
        valued_.emplace_back(name, *inlineValue);
      } else {
        takeValue(name, i);
      }
    } else {
      throw EUsageError(aCommand + ": unknown option " + name);
    }
  }
  // Operand counts are checked after all options are taken, so option values never count as
  // operands.
  if (operands_.size() < aMin) throw EUsageError(aCommand + ": missing operand");
  if (operands_.size() > aMax) throw EUsageError(aCommand + ": too many operands");
}

std::optional<std::string> CommandArguments::value(std::string_view aOption) const {
  // Scanning from the end makes the last occurrence win: "-o a -o b" gives "b".
  for (auto it = valued_.rbegin(); it != valued_.rend(); ++it) {
    if (it->first == aOption) return it->second;
  }
  return std::nullopt;
}

std::optional<std::int64_t> CommandArguments::number(std::string_view aOption, std::int64_t aMin,
                                                     std::int64_t aMax) const {
  const std::optional<std::string> text = value(aOption);
  if (!text) return std::nullopt;
  // An absent option gives nullopt, but a present one that fails ParseNumber throws, naming the
  // allowed range.
  const auto parsed = ParseNumber(*text, aMin, aMax);
  if (!parsed) {
    throw EUsageError(command_ + ": " + std::string(aOption) + " needs a number from " + std::to_string(aMin) + " to " +
                      std::to_string(aMax) + ", not \"" + *text + "\"");
  }
  return parsed;
}

}  // namespace flk::client
