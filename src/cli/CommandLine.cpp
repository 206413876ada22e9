#include "cli/CommandLine.h"

#include <charconv>

namespace flk::client {

namespace {

// Splits "--name=value" into its two parts.
std::pair<std::string, std::optional<std::string>> SplitOption(const std::string& aArg) {
  const std::size_t equals = aArg.find('=');
  if (aArg.rfind("--", 0) != 0 || equals == std::string::npos) return {aArg, std::nullopt};
  return {aArg.substr(0, equals), aArg.substr(equals + 1)};
}

bool IsOption(const std::string& aArg) { return aArg.size() > 1 && aArg[0] == '-'; }

}  // namespace

std::optional<std::int64_t> ParseNumber(std::string_view aText, std::int64_t aMin, std::int64_t aMax) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (aText.empty() || error != std::errc() || end != aText.data() + aText.size()) return std::nullopt;
  if (value < aMin || value > aMax) return std::nullopt;
  return value;
}

Invocation ParseInvocation(int argc, const char* const* argv) {
  Invocation invocation;
  GlobalOptions& options = invocation.options;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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
      if (!invocation.command.empty()) invocation.args.push_back(arg);
      continue;
    }
    auto [name, inlineValue] = SplitOption(arg);
    auto takeValue = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) throw EUsageError("option " + name + " needs a value");
      return argv[++i];
    };
    if (name == "--host") {
      options.host = takeValue();
      if (options.host.empty()) throw EUsageError("--host needs a host name or address");
    } else if (name == "--port") {
      const std::string text = takeValue();
      const auto port = ParseNumber(text, 1, 65535);
      if (!port) throw EUsageError("--port needs a number from 1 to 65535, not \"" + text + "\"");
      options.port = static_cast<std::uint16_t>(*port);
    } else if (name == "--key-file") {
      options.keyFile = takeValue();
    } else if (name == "--password-file") {
      options.passwordFile = takeValue();
    } else if (name == "--user") {
      options.user = takeValue();
    } else if (name == "--json" && !inlineValue) {
      options.json = true;
    } else if (name == "--no-channel" && !inlineValue) {
      options.noChannel = true;
    } else if ((name == "--help" || name == "-h") && !inlineValue) {
      options.help = true;
    } else if (name == "--password") {
      throw EUsageError(
          "--password is not accepted: other users could read it in the process list; use "
          "FLK_PASSWORD, --password-file or the prompt");
    } else if (invocation.command.empty()) {
      throw EUsageError("unknown option " + name);
    } else {
      invocation.args.push_back(arg);  // the command's own option
    }
  }
  return invocation;
}

CommandArguments::CommandArguments(const std::string& aCommand, const std::vector<std::string>& aArgs,
                                   std::initializer_list<std::string_view> aFlags,
                                   std::initializer_list<std::string_view> aValued, std::size_t aMin, std::size_t aMax)
    : command_(aCommand) {
  auto contains = [](std::initializer_list<std::string_view> aList, const std::string& aName) {
    for (std::string_view item : aList) {
      if (item == aName) return true;
    }
    return false;
  };
  bool optionsEnded = false;
  for (std::size_t i = 0; i < aArgs.size(); ++i) {
    const std::string& arg = aArgs[i];
    if (optionsEnded || !IsOption(arg)) {
      operands_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    auto [name, inlineValue] = SplitOption(arg);
    if (contains(aFlags, name) && !inlineValue) {
      flags_.insert(name);
    } else if (contains(aValued, name)) {
      if (!inlineValue && i + 1 >= aArgs.size()) throw EUsageError(aCommand + ": option " + name + " needs a value");
      values_[name] = inlineValue ? *inlineValue : aArgs[++i];
    } else {
      throw EUsageError(aCommand + ": unknown option " + name);
    }
  }
  if (operands_.size() < aMin) throw EUsageError(aCommand + ": missing operand");
  if (operands_.size() > aMax) throw EUsageError(aCommand + ": too many operands");
}

std::optional<std::string> CommandArguments::value(std::string_view aOption) const {
  const auto found = values_.find(std::string(aOption));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::int64_t> CommandArguments::number(std::string_view aOption, std::int64_t aMin,
                                                     std::int64_t aMax) const {
  const std::optional<std::string> text = value(aOption);
  if (!text) return std::nullopt;
  const auto parsed = ParseNumber(*text, aMin, aMax);
  if (!parsed) {
    throw EUsageError(command_ + ": " + std::string(aOption) + " needs a number from " + std::to_string(aMin) + " to " +
                      std::to_string(aMax) + ", not \"" + *text + "\"");
  }
  return parsed;
}

}  // namespace flk::client
