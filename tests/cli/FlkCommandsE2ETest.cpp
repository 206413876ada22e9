// flk's commands against a running daemon: each command's main path and
// its likely failures, the logon and the key, and the command line.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/Text.h"
#include "cli/FlkEndToEnd.h"
#include "support/Ports.h"

namespace flk {
namespace {

using test::FlkE2E;
using test::FlkE2EServed;
using test::FlkResult;
using test::Json;

namespace fs = std::filesystem;

// 2001-02-03T04:05:06Z
constexpr std::int64_t kOldTime = 981173106;

// The failure convention: status 1, nothing on standard output and one
// line "flk: COMMAND: ..." holding `aPhrase` on standard error.
void ExpectFailure(const FlkResult& aRun, const std::string& aCommand, const std::string& aPhrase) {
  EXPECT_EQ(aRun.status, 1);
  EXPECT_EQ(aRun.out, "");
  // rfind with a start of 0 matches only at position 0, so this is a prefix test: the message must
  // begin with "flk: ", the command's name and ": ".
  EXPECT_EQ(aRun.err.rfind("flk: " + aCommand + ": ", 0), 0u) << aRun.err;
  EXPECT_NE(aRun.err.find(aPhrase), std::string::npos) << aRun.err;
  // Exactly one newline, together with the prefix check above, means one message line; a path with
  // an embedded newline would push this count to two.
  EXPECT_EQ(std::count(aRun.err.begin(), aRun.err.end(), '\n'), 1) << aRun.err;
}

TEST_F(FlkE2EServed, InfoEvalAndFoldersDescribeTheService) {
  const FlkResult info = Flk({"info", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  const Json json = info.json();
  EXPECT_EQ(json["host"], "127.0.0.1");
  EXPECT_EQ(json["port"], daemon_.port());
  EXPECT_EQ(json["version"], "1.7.10");
  // The service reports its transfer port as the port directly above the service port the daemon
  // listens on.
  EXPECT_EQ(json["transferPort"], daemon_.port() + 1);
  EXPECT_EQ(json["loginMethod"], "password");
  EXPECT_EQ(json["fileSystem"]["slash"], "/");
  EXPECT_EQ(json["fileSystem"]["driveLetters"], false);

  const FlkResult eval = Flk({"eval", "%FLK_VERSION%"});
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_EQ(eval.out, "1.7.10\n");

  const FlkResult folders = Flk({"folders", "--json"});
  ASSERT_EQ(folders.status, 0) << folders.err;
  const Json list = folders.json();
  // Only the count and the first entry are pinned; the Home path just has to be non-empty.
  ASSERT_EQ(list.size(), 21u);
  EXPECT_EQ(list[0]["name"], "Home");
  EXPECT_NE(list[0]["path"], "");
}

TEST_F(FlkE2EServed, ListsFoldersAndFiles) {
  test::WriteFile(Remote("a.txt"), "abc");
  test::SetModified(Remote("a.txt"), kOldTime);
  fs::create_directory(Remote("sub"));
  // Each case is a command line and its exact standard output: folders end in "/", -a adds "./"
  // and "../", and -l prints a type column ("-" for a file), the size padded to the right, the UTC
  // time and the name.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"ls", Remote("")}, "a.txt\nsub/\n"},
      {{"ls", "-a", Remote("")}, "./\n../\na.txt\nsub/\n"},
      {{"ls", Remote("a.txt")}, "a.txt\n"},
      {{"ls", "-l", Remote("a.txt")}, "-              3  2001-02-03T04:05:06Z  a.txt\n"},
  };
  for (const auto& c : cases) {
    const FlkResult run = Flk(c.args);
    // PrintToString names the failing case's arguments in the message, since the loop itself gives
    // no case number.
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.args) << run.err;
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
  }

  const FlkResult json = Flk({"ls", "--json", Remote("")});
  ASSERT_EQ(json.status, 0) << json.err;
  const Json list = json.json();
  // Unlike -a, --json lists no "." or "..", and a folder's name carries no trailing "/"; its type
  // says "folder" instead.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "a.txt");
  EXPECT_EQ(list[0]["type"], "file");
  EXPECT_EQ(list[0]["size"], 3);
  EXPECT_EQ(list[0]["modified"], "2001-02-03T04:05:06Z");
  EXPECT_EQ(list[1]["name"], "sub");
  EXPECT_EQ(list[1]["type"], "folder");
}

// A name on the service may hold any byte but "/" and NUL: listed as text,
// its control characters must not reach the terminal (escape sequences,
// forged lines); --json keeps the name exact.
TEST_F(FlkE2EServed, ControlCharactersOfNamesNeverReachTheTerminal) {
  // The name holds an escape sequence ended by BEL and a newline that would start a second, forged
  // line of output.
  const std::string name = "evil\x1b]0;title\x07\nforged line";
  test::WriteFile(Remote(name), "x");
  const FlkResult plain = Flk({"ls", Remote("")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Each of the three control bytes (ESC, BEL, newline) is printed as "?", which leaves the
  // listing one line long.
  EXPECT_EQ(plain.out, "evil?]0;title??forged line\n");
  // The failing get echoes the path in its error, so the same filtering must hold on standard
  // error, including for the extra ESC sequence added to the name.
  const FlkResult missing = Flk({"get", Remote(name + "\x1b[2J"), Local("x")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.find('\x1b'), std::string::npos) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  // --json placed before the command works as a global option, and it must return the name byte
  // for byte.
  const FlkResult json = Flk({"--json", "ls", Remote("")});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.json()[0]["name"], name);
}

TEST_F(FlkE2EServed, StatShowsTypeSizeTimeAndPermissions) {
  test::WriteFile(Remote("a.txt"), "abcd");
  // Mode 0640 is expected back as the text "rw-r-----".
  fs::permissions(Remote("a.txt"), fs::perms(0640));
  test::SetModified(Remote("a.txt"), kOldTime);
  const FlkResult file = Flk({"stat", "--json", Remote("a.txt")});
  ASSERT_EQ(file.status, 0) << file.err;
  const Json json = file.json();
  EXPECT_EQ(json["type"], "file");
  EXPECT_EQ(json["size"], 4);
  EXPECT_EQ(json["modified"], "2001-02-03T04:05:06Z");
  EXPECT_EQ(json["permissions"], "rw-r-----");

  // Remote("") is the test's root folder on the service, so it must stat as a folder.
  const FlkResult folder = Flk({"stat", "--json", Remote("")});
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.json()["type"], "folder");
}

TEST_F(FlkE2EServed, ChangesFilesAndFoldersOnTheService) {
  test::WriteFile(Remote("a.txt"), "a");
  test::WriteFile(Remote("b.txt"), "b");
  test::WriteFile(Remote("c.txt"), "c");

  EXPECT_EQ(Flk({"rm", Remote("a.txt")}).status, 0);
  EXPECT_FALSE(fs::exists(Remote("a.txt")));

  // mkdir creates the missing parents x and x/y as well.
  EXPECT_EQ(Flk({"mkdir", Remote("x/y/z")}).status, 0);
  EXPECT_TRUE(fs::is_directory(Remote("x/y/z")));
  EXPECT_EQ(Flk({"mkdir", Remote("x/y/z")}).status, 0) << "an existing folder is no error";
  EXPECT_EQ(Flk({"rmdir", Remote("x/y/z")}).status, 0);
  EXPECT_FALSE(fs::exists(Remote("x/y/z")));
  // rmdir removes only the last component; its parents stay.
  EXPECT_TRUE(fs::is_directory(Remote("x/y")));

  // Rename a file, rename a folder, move a file into a folder, replace a file.
  EXPECT_EQ(Flk({"mv", Remote("b.txt"), Remote("b2.txt")}).status, 0);
  EXPECT_EQ(test::ReadFile(Remote("b2.txt")), "b");
  EXPECT_EQ(Flk({"mv", Remote("x"), Remote("x2")}).status, 0);
  EXPECT_TRUE(fs::is_directory(Remote("x2/y")));
  EXPECT_FALSE(fs::exists(Remote("x")));
  // When the destination is an existing folder, mv moves the file into it under its own name.
  EXPECT_EQ(Flk({"mv", Remote("b2.txt"), Remote("x2")}).status, 0);
  EXPECT_EQ(test::ReadFile(Remote("x2/b2.txt")), "b");
  // When the destination is an existing file, mv replaces its content, and the source disappears.
  EXPECT_EQ(Flk({"mv", Remote("c.txt"), Remote("x2/b2.txt")}).status, 0);
  EXPECT_EQ(test::ReadFile(Remote("x2/b2.txt")), "c");
  EXPECT_FALSE(fs::exists(Remote("c.txt")));
}

TEST_F(FlkE2EServed, MissingPathsAndWrongKindsFailAndChangeNothing) {
  fs::create_directories(Remote("full/inner"));
  const std::string missing = Remote("missing");
  const struct {
    std::vector<std::string> args;
    std::string phrase;
  } cases[] = {
      {{"ls", missing}, "No such file or folder: " + missing},
      {{"stat", missing}, "No such file or folder: " + missing},
      {{"rm", missing}, "No such file: " + missing},
      {{"rm", Remote("full")}, Remote("full") + " is a folder"},
      {{"rmdir", missing}, "No such folder: " + missing},
      {{"rmdir", Remote("full")}, Remote("full")},
      {{"mv", missing, Remote("other")}, "No such file or folder: " + missing},
      {{"hash", missing}, missing},
      {{"hash", Remote("full")}, Remote("full") + " is a folder"},
      {{"get", missing, Local("copy")}, missing},
  };
  // ExpectFailure takes the command's name from the first argument, so each case must start with
  // the command.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ExpectFailure(Flk(c.args), c.args[0], c.phrase);
  }
  // After all the failures, the nonempty folder and its child are still there, no mv or get
  // created its target, and no transfer temporaries were left in the local folder.
  EXPECT_TRUE(fs::is_directory(Remote("full/inner")));
  EXPECT_FALSE(fs::exists(Remote("other")));
  EXPECT_FALSE(fs::exists(Local("copy")));
  EXPECT_TRUE(test::TransferTemporaries(Local("")).empty());
}

TEST_F(FlkE2EServed, HashesMatchTheLocalDigests) {
  const std::string file = Remote("data");
  // Seed 7 makes the content repeatable, and the size ends 5 bytes past a whole MiB, so the data
  // does not stop on a MiB boundary.
  test::WriteRandomFile(file, 3 * 1024 * 1024 + 5, 7);
  const struct {
    const char* option;  // nullptr: the default
    EHashMethod method;
  } cases[] = {{"--md5", EHM_MD5}, {"--sha1", EHM_SHA1}, {"--sha256", EHM_SHA256}, {nullptr, EHM_SHA256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<std::string> args = {"hash"};
    if (c.option) args.push_back(c.option);
    args.push_back(file);
    const FlkResult run = Flk(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // The expected line is the digest in lower-case hex, two spaces and the path, as computed by a
    // local tool over the same file.
    EXPECT_EQ(run.out, AsciiLowerCase(test::ToolFileDigest(c.method, file)) + "  " + file + "\n");
  }
}

TEST_F(FlkE2EServed, SettingsShowTheServiceAndSetItsPort) {
  const FlkResult shown = Flk({"settings", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json json = shown.json();
  EXPECT_EQ(json["port"], daemon_.port());
  // These are the values of a daemon started with nothing configured: no management address,
  // management port 8100 and no password.
  EXPECT_EQ(json["managementAddress"], "");
  EXPECT_EQ(json["managementPort"], 8100);
  EXPECT_EQ(json["passwordSet"], false);

  // The new port applies at the next start; this connection stays on the
  // port the service listens on now.
  const std::uint16_t newPort = test::FreeTcpPortPair();
  const FlkResult set = Flk({"settings", "set", "--service-port", std::to_string(newPort)});
  EXPECT_EQ(set.status, 0) << set.err;
  // The new port is only written to the daemon's settings file, as a line FLKD_Port=N.
  EXPECT_NE(test::ReadFile(daemon_.settingsFile()).find("FLKD_Port=" + std::to_string(newPort) + "\n"),
            std::string::npos)
      << test::ReadFile(daemon_.settingsFile());
}

TEST_F(FlkE2EServed, MarkerIsSafeUntilItsFileChanges) {
  const std::string marker = Remote("marker");
  // With no marker set up, check is not an error: it exits with 0 and prints "not set up".
  const FlkResult before = Flk({"marker", "check"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out, "not set up\n");

  ASSERT_EQ(Flk({"marker", "init", marker}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(marker));
  const FlkResult safe = Flk({"marker", "check"});
  EXPECT_EQ(safe.status, 0) << safe.err;
  EXPECT_EQ(safe.out, "safe  " + marker + "\n");

  // Appending bytes changes the marker's hash, so check exits with 1, prints "unsafe" on standard
  // output and explains the mismatch on standard error.
  test::WriteFile(marker, test::ReadFile(marker) + "encrypted");
  const FlkResult unsafe = Flk({"marker", "check"});
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_EQ(unsafe.out, "unsafe  " + marker + "\n");
  EXPECT_EQ(unsafe.err, "flk: marker: Ransomware marker file hash mismatch (" + marker + ")\n");
}

TEST_F(FlkE2E, LogsOnOnlyWithTheRightPassword) {
  // The daemon sets its password in a run of its own, which must exit with 0 before the service
  // starts.
  ASSERT_EQ(daemon_.Run({"-password", "secret"}).exitStatus, 0);
  ASSERT_TRUE(daemon_.StartServing());
  test::WriteFile(Local("right"), "secret\n");
  test::WriteFile(Local("wrong"), "secret2\n");
  // Every refused logon gives this same message: no password, a wrong one, or an empty
  // FLK_PASSWORD.
  const std::string refused =
      "flk: info: Logon to 127.0.0.1:" + std::to_string(daemon_.port()) + " refused: wrong password\n";
  const struct {
    std::vector<std::string> environment;
    std::vector<std::string> options;
    int status;
    std::string err;
  } cases[] = {
      {{}, {}, 1, refused},
      {{"FLK_PASSWORD=secret"}, {}, 0, ""},
      {{"FLK_PASSWORD=wrong"}, {}, 1, refused},
      {{"FLK_PASSWORD="}, {}, 1, refused},
      {{}, {"--password-file", Local("right")}, 0, ""},
      {{}, {"--password-file", Local("wrong")}, 1, refused},
      {{}, {"--password-file", Local("none")}, 1,
       "flk: info: Cannot read the password file \"" + Local("none") + "\": it does not exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment) + ::testing::PrintToString(c.options));
    // Options go before the command, so each case's options are global.
    std::vector<std::string> args = c.options;
    args.push_back("info");
    // The password file's trailing newline is not taken as part of the password: "secret\n" logs
    // on.
    const FlkResult run = Flk(args, c.environment);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  // Once a password is set, settings reports passwordSet as true, where the first-run daemon
  // reported false.
  const FlkResult settings = Flk({"settings", "--json"}, {"FLK_PASSWORD=secret"});
  ASSERT_EQ(settings.status, 0) << settings.err;
  EXPECT_EQ(settings.json()["passwordSet"], true);
}

TEST_F(FlkE2E, RefusesAWrongKey) {
  ASSERT_TRUE(daemon_.StartServing());
  // The daemon here starts with no key given, and this key is the one it accepts; each key file
  // ends in a newline that must not count as part of the key.
  const std::string defaultKey = "495C275E1EC09D695ABBE8B8A75676BC";
  const std::string otherKey = "0123456789ABCDEF0123456789ABCDEF";
  test::WriteFile(Local("right.key"), defaultKey + "\n");
  test::WriteFile(Local("wrong.key"), otherKey + "\n");
  const std::string where = "127.0.0.1:" + std::to_string(daemon_.port());
  // In the last case, --key-file wins over FLK_KEY: the right file logs on despite the wrong
  // variable.
  const struct {
    std::vector<std::string> environment;
    std::vector<std::string> options;
    int status;
  } cases[] = {
      {{"FLK_KEY=" + defaultKey}, {}, 0},
      {{"FLK_KEY=" + otherKey}, {}, 1},
      {{}, {"--key-file", Local("right.key")}, 0},
      {{}, {"--key-file", Local("wrong.key")}, 1},
      {{"FLK_KEY=" + otherKey}, {"--key-file", Local("right.key")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment) + ::testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back("info");
    const FlkResult run = Flk(args, c.environment);
    if (c.status == 0) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      // A refused key fails like any other error, with the message naming the service's host and
      // port.
      ExpectFailure(run, "info", where);
    }
  }
}

TEST_F(FlkE2E, CommandLineErrorsExitWithTwo) {
  // Covered here: no command, an unknown command, missing operands, unknown options, ports that
  // are 0, above 65535 or not a number, --password on the command line, two hash methods at once,
  // and set or init with nothing to act on.
  const std::vector<std::string> cases[] = {
      {},
      {"frob"},
      {"rm"},
      {"mv", "a"},
      {"ls", "-z"},
      {"--bogus", "info"},
      {"--port", "0", "info"},
      {"--port", "65536", "info"},
      {"--port", "abc", "info"},
      {"--password", "x", "info"},
      {"hash", "--md5", "--sha1", "x"},
      {"settings", "set"},
      {"marker", "init"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const FlkResult run = Flk(args);
    // Command-line errors exit with 2, kept apart from the 1 of a failed operation.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("flk: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // One pointer to the manual is enough.
    const std::size_t hint = run.err.find("(see: flk help");
    // Searching again from hint + 1 must find no second hint.
    EXPECT_NE(hint, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("(see: flk help", hint + 1), std::string::npos) << run.err;
  }
}

// The service runs as an unprivileged user; what that user may not read is
// refused with the service's own message.
TEST_F(FlkE2E, ReportsWhatTheServiceMayNotRead) {
  // Only root can chown the test folder and start the service as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const std::optional<uid_t> nobody = test::NobodyUser();
  if (!nobody) GTEST_SKIP() << "no unprivileged user to run the service as";
  // lchown changes a link itself rather than what it points to, and a gid of -1 leaves each
  // entry's group as it is.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  }
  // recursive_directory_iterator never yields the folder it starts from, so the root is chowned on
  // its own.
  ASSERT_EQ(::chown(dir_.path().c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  // Made after the chown, the folder and the file below stay owned by root, and their modes keep
  // the unprivileged service out.
  fs::create_directory(Remote("secret"));
  fs::permissions(Remote("secret"), fs::perms(0700));
  test::WriteFile(Remote("secret.txt"), "root only");
  fs::permissions(Remote("secret.txt"), fs::perms(0600));
  test::WriteFile(Local("upload"), "data");
  test::ProcessOptions asNobody;
  asNobody.user = nobody;
  ASSERT_TRUE(daemon_.StartServing(asNobody));

  ExpectFailure(Flk({"ls", Remote("secret")}), "ls",
                "Scan failed on [" + Remote("secret") + "/] with error code 13");
  // Both forms of get must report the same permission error: the default one, and the one with
  // --no-channel as a global option.
  for (const char* path : {"", "--no-channel"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> args = {"get", Remote("secret.txt"), Local("copy")};
    if (*path) args.insert(args.begin(), path);
    ExpectFailure(Flk(args), "get", "Cannot open file \"" + Remote("secret.txt") + "\". Permission denied");
  }
  // A refused get leaves neither the target nor a transfer temporary behind.
  EXPECT_FALSE(fs::exists(Local("copy")));
  EXPECT_TRUE(test::TransferTemporaries(Local("")).empty());
  // Writing into the folder the service may not enter must fail as well.
  ExpectFailure(Flk({"put", Local("upload"), Remote("secret/upload")}), "put", "Permission denied");
}

}  // namespace
}  // namespace flk
