// The command line of flk: global options, a command's own arguments, and
// the input it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/CommandLine.h"

namespace flk::client {
namespace {

Invocation Parse(std::vector<const char*> aArgs) {
  aArgs.insert(aArgs.begin(), "flk");
  return ParseInvocation(static_cast<int>(aArgs.size()), aArgs.data());
}

TEST(FlkCommandLine, GlobalOptionsAnywhereAndTheCommandsOwnArgumentsInOrder) {
  const Invocation invocation =
      Parse({"--host", "nas", "ls", "-l", "--port=9000", "/srv", "--json", "--", "-odd", "--user", "x"});
  EXPECT_EQ(invocation.options.host, "nas");
  EXPECT_EQ(invocation.options.port, 9000);
  EXPECT_TRUE(invocation.options.json);
  EXPECT_EQ(invocation.command, "ls");
  // After "--" nothing is a global option any more.
  EXPECT_EQ(invocation.args, (std::vector<std::string>{"-l", "/srv", "--", "-odd", "--user", "x"}));
  EXPECT_EQ(invocation.options.user, "");

  const CommandArguments args("ls", invocation.args, {"-l"}, {}, 0, 4);
  EXPECT_TRUE(args.has("-l"));
  EXPECT_EQ(args.operands(), (std::vector<std::string>{"/srv", "-odd", "--user", "x"}));
}

TEST(FlkCommandLine, RefusesBadInput) {
  const std::vector<std::vector<const char*>> bad = {
      {"--port", "0", "info"}, {"--port", "65536", "info"},      {"--port", "8x", "info"},      {"--host"},
      {"--bogus", "info"},     {"--password", "secret", "info"}, {"--password=secret", "info"}, {"--host=", "info"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(Parse(args), EUsageError) << args[0];
  }
  const std::vector<std::string> operands{"a", "b"};
  EXPECT_THROW(CommandArguments("rm", operands, {}, {}, 1, 1), EUsageError);
  EXPECT_THROW(CommandArguments("rm", {}, {}, {}, 1, 1), EUsageError);
  EXPECT_THROW(CommandArguments("rm", {"-x", "a"}, {}, {}, 1, 1), EUsageError);
  EXPECT_THROW(CommandArguments("discover", {"--wait"}, {}, {"--wait"}, 0, 1), EUsageError);
  const CommandArguments wait("discover", {"--wait=70000"}, {}, {"--wait"}, 0, 1);
  EXPECT_THROW(wait.number("--wait", 1, 60000), EUsageError);
}

}  // namespace
}  // namespace flk::client
