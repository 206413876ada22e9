#pragma once
// The command line of `flk`: global options (anywhere on the line), the
// command, and the command's own options and operands.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"

namespace flk::client {

// The command line is wrong; the message says how. Exit status 2.
FLK_DECLARE_EXCEPTION(EUsageError, Exception);

struct GlobalOptions {
  std::string host = "localhost";
  std::uint16_t port = 8080;
  std::optional<std::string> keyFile;
  std::optional<std::string> passwordFile;
  std::string user;
  bool json = false;
  bool noChannel = false;  // move files in parts even where the TCP channel is offered
  bool help = false;
};

struct Invocation {
  GlobalOptions options;
  std::string command;            // empty when none was given
  std::vector<std::string> args;  // everything after the command that is not a global option
};

// Throws EUsageError for an unknown global option, a missing or bad value.
Invocation ParseInvocation(int argc, const char* const* argv);

// A command's own options and operands.
class CommandArguments {
 public:
  // `aFlags` are options without a value ("-l", "--pull"); `aValued` take
  // one ("--wait 3" or "--wait=3"). "--" ends the options. Throws
  // EUsageError naming `aCommand` for an unknown option or an operand count
  // outside [aMin, aMax].
  CommandArguments(const std::string& aCommand, const std::vector<std::string>& aArgs,
                   std::initializer_list<std::string_view> aFlags, std::initializer_list<std::string_view> aValued,
                   std::size_t aMin, std::size_t aMax);

  bool has(std::string_view aFlag) const { return flags_.contains(std::string(aFlag)); }
  std::optional<std::string> value(std::string_view aOption) const;
  // The value parsed as a whole number in [aMin, aMax]; EUsageError otherwise.
  std::optional<std::int64_t> number(std::string_view aOption, std::int64_t aMin, std::int64_t aMax) const;
  const std::vector<std::string>& operands() const noexcept { return operands_; }
  const std::string& operand(std::size_t aIndex) const { return operands_.at(aIndex); }

 private:
  std::string command_;
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> operands_;
};

// Parses a whole decimal number in [aMin, aMax]; nullopt otherwise.
std::optional<std::int64_t> ParseNumber(std::string_view aText, std::int64_t aMin, std::int64_t aMax);

}  // namespace flk::client
