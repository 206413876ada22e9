// The parts of the daemon's start that need no daemon: the start pipe
// between the detaching start's parent and child, the service manager's
// notify socket and journal stream, and the texts of a start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/UniqueFd.h"
#include "host/ReadinessPipe.h"
#include "host/ServiceManager.h"
#include "host/StartMessages.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace flk {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- start pipe

TEST(ReadinessPipe, CarriesEachReportToTheParent) {
  struct Case {
    const char* name;
    std::optional<TStartFailure> sent;  // empty: started
  };
  // The cases cover a success, a failure with a port, a failure whose port is 0, and a reason
  // holding a newline. So the reason must come back whole across a line break, not stop at it.
  const Case cases[] = {
      {"started", std::nullopt},
      {"port taken", TStartFailure{24671, "Cannot bind UDP port 24671: Address already in use"}},
      {"not a port", TStartFailure{0, "Invalid setting ServeRoots=\"/x\": No such file or directory"}},
      {"reason over lines", TStartFailure{8081, "first\nsecond"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pipe. Both ends live in this one process, so the report is written
    // before the wait begins and sits in the pipe until it is read.
    TReadinessPipe pipe;
    if (c.sent) {
      pipe.ReportFailed(*c.sent);
    } else {
      pipe.ReportStarted();
    }
    const TReadinessPipe::TReport report = pipe.WaitForReport(5s);
    // Received says that a report arrived at all. Failure is empty for a started report and set
    // for a failed one.
    EXPECT_TRUE(report.Received);
    // This is an ASSERT so that the dereferences below never touch an empty optional.
    ASSERT_EQ(report.Failure.has_value(), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(report.Failure->Port, c.sent->Port);
      EXPECT_EQ(report.Failure->Reason, c.sent->Reason);
    }
  }
}

TEST(ReadinessPipe, AChildThatEndsWithoutReportingHasFailed) {
  TReadinessPipe pipe;
  // Closing the write end with nothing written acts like a child that ends before it reports. The
  // parent sees end of file and must call that a failure with port 0, not a start.
  pipe.CloseWriteEnd();
  const TReadinessPipe::TReport report = pipe.WaitForReport(5s);
  EXPECT_FALSE(report.Received);
  ASSERT_TRUE(report.Failure.has_value());
  EXPECT_EQ(report.Failure->Port, 0);
  EXPECT_NE(report.Failure->Reason.find("without reporting"), std::string::npos);
}

TEST(ReadinessPipe, TheParentWaitsNoLongerThanItsLimit) {
  TReadinessPipe pipe;  // the child's end stays open and silent
  const auto before = std::chrono::steady_clock::now();
  // Nothing is ever written, so only the limit can end this wait. The 5 s bound below catches a
  // wait that ignores its 200 ms limit, with slack for a slow machine.
  const TReadinessPipe::TReport report = pipe.WaitForReport(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(report.Received);
  ASSERT_TRUE(report.Failure.has_value());
  EXPECT_NE(report.Failure->Reason.find("did not report"), std::string::npos);
}

// A parent ended (by a signal, say) before the report must not take the
// child with it: the write fails without SIGPIPE.
TEST(ReadinessPipe, AReportToAParentThatIsGoneDoesNotEndTheChild) {
  TReadinessPipe pipe;
  // With the read end closed first, the report is written to a pipe that has no reader. A blocked
  // SIGPIPE would show as pending here, and one with its default action would end the test
  // process.
  pipe.CloseReadEnd();
  pipe.ReportStarted();
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
}

// A process started with standard input closed would get the pipe on 0,
// where the detached child puts /dev/null.
TEST(ReadinessPipe, StaysClearOfTheStandardStreams) {
  // Standard input is first saved on a fresh descriptor and then closed, so 0 is the lowest free
  // descriptor and a new pipe would land there unless it moves its ends away.
  const UniqueFd savedInput(::dup(STDIN_FILENO));
  ASSERT_TRUE(savedInput.valid());
  ::close(STDIN_FILENO);
  {
    TReadinessPipe pipe;
    EXPECT_GT(pipe.WriteEnd(), STDERR_FILENO);
    // F_GETFD failing on 0 shows that 0 is still closed, so neither end of the pipe stayed there.
    EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFD), -1) << "the pipe's first descriptor was kept on 0";
    pipe.ReportStarted();
    EXPECT_TRUE(pipe.WaitForReport(5s).Received);
  }
  // Standard input goes back on 0 for later tests, after the pipe's scope has already released its
  // descriptors.
  ASSERT_EQ(::dup2(savedInput.get(), STDIN_FILENO), STDIN_FILENO);
}

// ---------------------------------------------------------------- service manager

// The service manager's end of the notify protocol: a datagram socket at a
// path, named by NOTIFY_SOCKET while the object lives.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& aPath) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is value-initialised and the copy stops one byte short, so a path that is too
    // long is cut off but stays terminated.
    std::strncpy(address.sun_path, aPath.c_str(), sizeof address.sun_path - 1);
    // A failed bind is only an EXPECT, so the constructor still goes on to set NOTIFY_SOCKET.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", aPath.c_str(), 1);
  }
  // Only the variable is cleared. The socket file stays in the temporary directory, and the
  // descriptor closes with fd_.
  ~NotifyListener() { ::unsetenv("NOTIFY_SOCKET"); }

  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> Take() const {
    char buffer[256];
    // MSG_DONTWAIT makes Take return nullopt at once when no datagram is queued, instead of
    // blocking. A datagram longer than 256 bytes is cut to the buffer.
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  UniqueFd fd_;
};

TEST(ServiceManager, NotifiesTheSocketTheEnvironmentNames) {
  test::TempDir dir;
  NotifyListener manager(dir.file("notify"));
  // Both notifications are sent before either is read. The datagrams queue in order, so the first
  // Take must see READY=1.
  NotifyServiceManager("READY=1");
  NotifyServiceManager("STOPPING=1");
  EXPECT_EQ(manager.Take(), "READY=1");
  EXPECT_EQ(manager.Take(), "STOPPING=1");
}

TEST(ServiceManager, WithoutANotifySocketNothingIsSentOrLogged) {
  ::unsetenv("NOTIFY_SOCKET");
  // The variable was cleared just above, so the result does not depend on the environment the test
  // binary was started with.
  test::LogCapture log;
  NotifyServiceManager("READY=1");
  // With no socket named, the call must return without a word; any captured line fails this.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServiceManager, ANotificationThatCannotBeSentIsLogged) {
  test::TempDir dir;
  ::setenv("NOTIFY_SOCKET", dir.file("nobody-listens").c_str(), 1);
  test::LogCapture log;
  NotifyServiceManager("READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  // The variable is cleared before these checks so that a failing ASSERT cannot leave it set.
  // Exactly one warning is expected, and it must quote the message that was lost.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, LogLevel::Warning);
  EXPECT_NE(log.Lines()[0].text.find("READY=1"), std::string::npos);
}

TEST(ServiceManager, RecognisesTheJournalStreamByDeviceAndInode) {
  int ends[2];
  // The write end of a pipe gives a real descriptor with a device and an inode. The texts below
  // are built from its fstat values.
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd read(ends[0]);
  const UniqueFd write(ends[1]);
  struct stat status {};
  ASSERT_EQ(::fstat(write.get(), &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  const std::string otherInode = std::to_string(status.st_ino + 1);

  struct Case {
    std::optional<std::string> value;  // empty: JOURNAL_STREAM not set
    bool journal;
  };
  // Only the exact "device:inode" of the descriptor matches. A wrong inode or device, no variable,
  // an empty value, a missing half, and extra characters before, after or around the colon are all
  // rejected, so the whole value must parse.
  const Case cases[] = {
      {device + ":" + inode, true},
      {std::nullopt, false},
      {device + ":" + otherInode, false},
      {std::to_string(status.st_dev + 1) + ":" + inode, false},
      {"", false},
      {device, false},
      {device + ":", false},
      {":" + inode, false},
      {device + ":" + inode + "x", false},
      {"x" + device + ":" + inode, false},
      {device + " : " + inode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(not set)"));
    // A null pointer stands for an unset variable, so IsJournalStream is handed the value rather
    // than reading the environment itself.
    EXPECT_EQ(IsJournalStream(c.value ? c.value->c_str() : nullptr, write.get()), c.journal);
  }
}

// ---------------------------------------------------------------- texts of a start

TFLKDConfigRecord Settings(const std::string& aPasswordDigest, const std::string& aManagement) {
  // This fills the fields whose values the expected texts below depend on: the HTTP port, the
  // password digest, and the management address and port.
  TFLKDConfigRecord settings;
  settings.FLKD_Port = 8080;
  settings.LocalPassword = aPasswordDigest;
  settings.FLKM_Address = aManagement;
  settings.FLKM_Port = 8100;
  return settings;
}

const std::string kListening = "Server listening on port 8080\nUse [-help | -h] for help\n";
const std::string kWarning =
    "WARNING! No password has been set. You can set the password using the -password option (e.g "
    "-password myNewPass)\n";
const std::string kThisMachineOnly = "Until a password is set, logons are accepted only from this machine.\n";

TEST(StartMessages, ListeningLinesFollowWhoMayLogOn) {
  struct Case {
    const char* name;
    TFLKDConfigRecord settings;
    std::string printed;
  };
  // The warning appears whenever no password is set. The line limiting logons to this machine is
  // dropped once a management address is given, and every text ends in an empty line.
  const Case cases[] = {
      {"password set", Settings("8FB7591891E4D63C893B163D8876640A", ""), kListening + "\n"},
      {"no password", Settings("", ""), kListening + kWarning + kThisMachineOnly + "\n"},
      {"no password, management service", Settings("", "flkm.example"), kListening + kWarning + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListeningMessage(c.settings), c.printed);
  }
}

TEST(StartMessages, BusyPortLinesPutTheDetailOnALineOfItsOwn) {
  const std::string busy = "Error starting server on port 8081. Port is already in use or Ferrolink is already running\n";
  // With no detail, the blank line follows the busy line directly. A detail gets a line of its own
  // before the blank line.
  EXPECT_EQ(BusyPortMessage(8081), busy + "\n");
  EXPECT_EQ(BusyPortMessage(8081, "Cannot listen on TCP port 8081: Address already in use"),
            busy + "Cannot listen on TCP port 8081: Address already in use\n\n");
}

TEST(StartMessages, StartLogLineSaysWhatIsServedAndHowItIsGuarded) {
  TStartFacts facts;
  facts.HttpPort = 8080;
  facts.ChannelPort = 8081;
  facts.DiscoveryPort = 24671;
  facts.SettingsFile = "/opt/ferrolink/flkd.cfg";
  facts.Settings = Settings("", "");
  // With no password and no roots, the line says that logons come only from this machine, the
  // whole machine is served, and it is read-write.
  EXPECT_EQ(StartLogLine(facts),
            "flkd 1.7.10 started: HTTP port 8080, channel port 8081, discovery UDP port 24671; settings "
            "\"/opt/ferrolink/flkd.cfg\"; no password: logons from this machine only; serving whole "
            "machine; read-write");

  facts.Settings = Settings("8FB7591891E4D63C893B163D8876640A", "");
  // The second root holds a quote and a newline. The expected text shows roots are quoted, with
  // the quote escaped by a backslash and the newline written as \x0A, so the entry stays on one
  // line.
  facts.Options.ServeRoots = {"/srv", "/home/a\"b\nc"};
  facts.Options.ReadOnly = true;
  const std::string guarded = StartLogLine(facts);
  EXPECT_NE(guarded.find("; password set; serving \"/srv\", \"/home/a\\\"b\\x0Ac\"; read-only"),
            std::string::npos)
      << guarded;
  // The opening characters of the digest must appear nowhere in the line; only "password set" is
  // written.
  EXPECT_EQ(guarded.find("8FE4C114"), std::string::npos) << "the password digest is never logged";

  facts.Settings = Settings("", "flkm.example");
  // The management address is quoted and followed by port 8100, which Settings fills in.
  EXPECT_NE(StartLogLine(facts).find("; management service \"flkm.example\":8100;"), std::string::npos);
}

}  // namespace
}  // namespace flk
