// The daemon's start and stop, end to end: the real flkd in a network
// namespace of this program's own (entered in main, before any thread), so
// that it binds the fixed discovery port and any TCP port without meeting
// other programs, and so that tests can hold those ports themselves.
//
// The detaching start is ready when its parent exits, and fails (status 1,
// naming the port, nothing left running) when any of its three ports is
// taken. The service start (flkd as process 1 of a process namespace of its
// own, so that it has no visible parent) logs to standard error only, tells
// the service manager READY=1 and STOPPING=1, and stops in order on
// SIGTERM. Both refuse settings that would serve more than was asked for.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/PrivateNetwork.h"
#include "base/UniqueFd.h"
#include "config/FLKDCommon.h"
#include "config/HostName.h"
#include "config/ServiceSettings.h"
#include "net/TcpProbe.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"
#include "support/DaemonProcess.h"
#include "support/Process.h"
#include "support/RawTcpClient.h"
#include "support/RpcParams.h"
#include "support/TempDir.h"
#include "support/UdpTestClient.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::Params;

// Why this program runs in the machine's network; empty inside its own.
std::string& PrivateNetworkFailure() {
  static std::string failure;
  return failure;
}

const std::string kBusy = ". Port is already in use or Ferrolink is already running\n";

std::string Banner() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return "Ferrolink for Linux 1.7.10, (c) " + std::to_string(local.tm_year + 1900) + "\n\n";
}

bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}

// Holds a port the way another program would: a TCP socket bound to it on
// every address without listening (so that the daemon's port self-test,
// which connects, passes, and its bind fails), or a bound UDP socket.
class PortHolder {
 public:
  enum Kind { Tcp, Udp };
  PortHolder(Kind aKind, std::uint16_t aPort)
      : fd_(::socket(AF_INET6, (aKind == Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)) {
    const int off = 0;
    ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(aPort);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "cannot hold port " << aPort << ": " << std::strerror(errno);
  }

 private:
  UniqueFd fd_;
};

// The service manager's end of the notify protocol: a datagram socket at a
// path in the test's folder.
class NotifySocket {
 public:
  explicit NotifySocket(std::string aPath)
      : path_(std::move(aPath)), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  std::string Environment() const { return "NOTIFY_SOCKET=" + path_; }

  // The next notification within `aWait`, or nullopt.
  std::optional<std::string> Receive(std::chrono::milliseconds aWait) const {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(aWait.count())) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

class FlkdStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetworkFailure().empty()) {
      GTEST_SKIP() << "needs a network namespace of its own (run as root): " << PrivateNetworkFailure();
    }
  }

  // Adds lines to the settings file that DaemonProcess wrote.
  void AddSettings(const std::string& aLines) {
    test::WriteFile(daemon_.settingsFile(), test::ReadFile(daemon_.settingsFile()) + aLines + "\n");
  }

  // Starts the daemon the way the service manager does: with no visible
  // parent, as process 1 of a process namespace of its own (which `unshare`
  // leaves as soon as the daemon ends), its standard streams kept apart.
  std::unique_ptr<test::ChildProcess> StartService(const NotifySocket& aManager) {
    test::ProcessOptions options;
    options.separateStreams = true;
    options.timeoutSeconds = 60;
    options.environment = {aManager.Environment(), "JOURNAL_STREAM="};
    return std::make_unique<test::ChildProcess>(
        "/usr/bin/unshare", std::vector<std::string>{"--pid", "--fork", "--kill-child", daemon_.link()},
        options);
  }

  // Nothing listens on either TCP port and the discovery port is free.
  void ExpectNothingBound() const {
    EXPECT_FALSE(net::CanConnect("127.0.0.1", daemon_.port(), 1s));
    EXPECT_FALSE(net::CanConnect("127.0.0.1", daemon_.port() + 1, 1s));
    EXPECT_TRUE(test::DiscoveryPortFree());
  }

  test::TempDir dir_;
  test::DaemonProcess daemon_{FLKD_BINARY, dir_.path()};
};

// Sends "?" to the discovery port and returns the reply within two seconds
// ("" when none came).
std::string AskDiscovery() {
  test::UdpTestClient client;
  client.Send(kDiscoveryPort, "?");
  const std::optional<test::UdpReply> reply = client.Receive(2s);
  return reply ? reply->bytes : std::string();
}

TEST_F(FlkdStart, DetachingStartIsReadyWhenTheParentExits) {
  const test::ProcessResult started = daemon_.Run();
  ASSERT_EQ(started.exitStatus, 0) << started.output;
  EXPECT_EQ(started.output,
            Banner() + "Server listening on port " + std::to_string(daemon_.port()) +
                "\nUse [-help | -h] for help\n"
                "WARNING! No password has been set. You can set the password using the -password "
                "option (e.g -password myNewPass)\n"
                "Until a password is set, logons are accepted only from this machine.\n\n");
  // At once, without waiting: all three ports were bound before the parent
  // printed.
  EXPECT_TRUE(net::CanConnect("127.0.0.1", daemon_.port(), 1s));
  EXPECT_TRUE(net::CanConnect("127.0.0.1", daemon_.port() + 1, 1s));
  EXPECT_EQ(AskDiscovery(), LocalHostName() + "\r" + std::to_string(daemon_.port()));
  EXPECT_EQ(daemon_.Terminate(), 0);
  ExpectNothingBound();
}

TEST_F(FlkdStart, DetachingStartWithAPortTakenNamesItAndLeavesNothingRunning) {
  struct Case {
    const char* name;
    PortHolder::Kind kind;
    std::uint16_t port;
    std::string detail;  // in the line after the busy-port line
  };
  const std::uint16_t http = daemon_.port();
  const std::uint16_t channel = http + 1;
  const Case cases[] = {
      {"HTTP port", PortHolder::Tcp, http, "Cannot listen on port " + std::to_string(http) + ": "},
      {"channel port", PortHolder::Tcp, channel, "Cannot listen on TCP port " + std::to_string(channel) + ": "},
      {"discovery port", PortHolder::Udp, kDiscoveryPort,
       "Cannot bind UDP port " + std::to_string(kDiscoveryPort) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const PortHolder holder(c.kind, c.port);
      const test::ProcessResult started = daemon_.Run();
      EXPECT_EQ(started.exitStatus, 1);
      const std::string busy = Banner() + "Error starting server on port " + std::to_string(http) + kBusy;
      ASSERT_EQ(started.output.substr(0, busy.size()), busy) << started.output;
      const std::string detail = started.output.substr(busy.size());
      EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail);
      EXPECT_TRUE(Contains(detail, "in use")) << detail;
      EXPECT_EQ(detail.find('\n'), detail.size() - 2) << "one detail line, then an empty line: " << detail;
      EXPECT_EQ(daemon_.find(), -1) << "a daemon process stayed behind";
    }
    // The ports that had been bound before the failure were let go.
    ExpectNothingBound();
  }
}

TEST_F(FlkdStart, SettingsThatWouldServeMoreThanAskedRefuseTheStart) {
  struct Case {
    const char* name;
    std::string setting;
    std::string error;
  };
  const std::string missing = dir_.file("missing");
  const Case cases[] = {
      {"malformed ReadOnly", "ReadOnly=yes", "Invalid setting ReadOnly=\"yes\""},
      {"missing served folder", "ServeRoots=" + missing, "Invalid setting ServeRoots=\"" + missing + "\""},
  };
  const std::string settings = test::ReadFile(daemon_.settingsFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(daemon_.settingsFile(), settings + c.setting + "\n");

    const test::ProcessResult detaching = daemon_.Run();
    EXPECT_EQ(detaching.exitStatus, 1);
    EXPECT_TRUE(Contains(detaching.output, c.error)) << detaching.output;
    EXPECT_FALSE(Contains(detaching.output, "Server listening")) << detaching.output;
    EXPECT_EQ(daemon_.find(), -1) << "a daemon process stayed behind";

    NotifySocket manager(dir_.file("notify"));
    const test::ProcessResult service = StartService(manager)->Wait();
    std::filesystem::remove(dir_.file("notify"));
    EXPECT_EQ(service.exitStatus, 1);
    EXPECT_EQ(service.standardOutput, "");
    EXPECT_TRUE(Contains(service.standardError, "error: Start failed: " + c.error)) << service.standardError;
    EXPECT_EQ(manager.Receive(0ms), std::nullopt);
    ExpectNothingBound();
  }
}

TEST_F(FlkdStart, ServiceStartNotifiesLogsToStandardErrorAndStopsInOrderOnSigterm) {
  AddSettings("LogLevel=loud");  // not understood: the default level, and a warning
  NotifySocket manager(dir_.file("notify"));
  const auto service = StartService(manager);
  ASSERT_EQ(manager.Receive(20s), "READY=1");
  // Ready means all three ports are bound.
  EXPECT_TRUE(net::CanConnect("127.0.0.1", daemon_.port(), 1s));
  EXPECT_TRUE(net::CanConnect("127.0.0.1", daemon_.port() + 1, 1s));
  EXPECT_EQ(AskDiscovery(), LocalHostName() + "\r" + std::to_string(daemon_.port()));

  // An unfinished safe copy: its temporary file goes when the daemon stops.
  const std::string temporary = dir_.file("upload.tmp");
  const auto client = daemon_.StartUnfinishedSafeCopy(temporary);
  ASSERT_TRUE(std::filesystem::exists(temporary));

  const pid_t daemon = daemon_.find();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_EQ(manager.Receive(10s), "STOPPING=1");
  const test::ProcessResult ended = service->Wait();
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.standardOutput, "");
  const std::string port = std::to_string(daemon_.port());
  EXPECT_TRUE(Contains(ended.standardError,
                       "info: flkd 1.7.10 started: HTTP port " + port + ", channel port " +
                           std::to_string(daemon_.port() + 1) + ", discovery UDP port 24671; settings \"" +
                           daemon_.settingsFile() +
                           "\"; no password: logons from this machine only; serving whole machine; "
                           "read-write\n"))
      << ended.standardError;
  EXPECT_TRUE(Contains(ended.standardError, "warning: SecureKey is the built-in default key"));
  EXPECT_TRUE(Contains(ended.standardError, "warning: Invalid setting LogLevel=\"loud\""));
  EXPECT_TRUE(Contains(ended.standardError, "info: flkd stopping: SIGTERM\n"));
  EXPECT_TRUE(Contains(ended.standardError, "info: flkd stopped: SIGTERM\n"));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  ExpectNothingBound();
}

TEST_F(FlkdStart, ServiceStartLogsEachKindOfEventAndNoSecret) {
  ASSERT_EQ(daemon_.Run({"-password", "s3cret-pw"}).exitStatus, 0);
  AddSettings("LogLevel=debug");
  NotifySocket manager(dir_.file("notify"));
  const auto service = StartService(manager);
  ASSERT_EQ(manager.Receive(20s), "READY=1");

  // Logons: a wrong password, then the right one; settings; a logoff.
  auto client = daemon_.Client();
  const auto logOn = [&](const char* aPassword, const char* aAction = "LOGIN") {
    return client->call("logon", Params({{"username", RpcValue::WideString("alice")},
                                         {"password", RpcValue::WideString(aPassword)},
                                         {"action", RpcValue::WideString(aAction)}}));
  };
  EXPECT_FALSE(logOn("wrong").asBoolean());
  ASSERT_TRUE(logOn("s3cret-pw").asBoolean());
  EXPECT_TRUE(client->call("setsettings", Params({{"FLKMport", RpcValue::Integer(8200)}})).isNull());
  // Transfers in parts and on the channel (flk uses the channel).
  const std::string uploaded = dir_.file("parts.bin");
  const auto remote = RpcValue::WideString(EncodeRemoteFileName(uploaded));
  client->call("uploadstart", Params({{"filename", remote}}));
  client->call("uploadpart", Params({{"filename", remote}, {"data", RpcValue::ByteArray(TBytes(1000, 7))}}));
  client->call("uploadfinish", Params({{"filename", remote}}));
  // Larger than one part, so flk takes the channel.
  test::WriteFile(dir_.file("channel.bin"), std::string(5 * 1024 * 1024 + 1, 'c'));
  test::ProcessOptions flkOptions;
  flkOptions.environment = {"FLK_PASSWORD=s3cret-pw"};
  const std::vector<std::string> flk = {"--host", "127.0.0.1", "--port", std::to_string(daemon_.port())};
  const auto flkRun = [&](std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), flk.begin(), flk.end());
    return test::RunProcess(FLK_BINARY, aArgs, flkOptions);
  };
  std::filesystem::create_directory(dir_.file("to"));
  EXPECT_EQ(flkRun({"put", dir_.file("channel.bin"), dir_.file("to") + "/"}).exitStatus, 0);
  EXPECT_EQ(flkRun({"get", dir_.file("to/channel.bin"), dir_.file("back.bin")}).exitStatus, 0);
  EXPECT_TRUE(logOn("", "LOGOUT").asBoolean());
  // A peer that does not speak TLS with the key.
  {
    test::RawTcpClient stranger(daemon_.port());
    stranger.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(stranger.PeerCloses());
  }

  ASSERT_EQ(::kill(daemon_.find(), SIGTERM), 0);
  const test::ProcessResult ended = service->Wait();
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.standardOutput, "");
  const std::string& log = ended.standardError;
  const std::string peer = "from 127.0.0.1 port ";
  const char* const kinds[] = {
      "info: flkd 1.7.10 started: ",
      "warning: Failed logon from 127.0.0.1 port ",
      "info: Logon from 127.0.0.1 port ",
      "info: Settings set by user \"$FLKLocalUser$\" from 127.0.0.1 port ",
      "info: Upload finished: \"",
      "(parts)\n",
      "info: Download finished: \"",
      "(channel)\n",
      "info: Logoff from 127.0.0.1 port ",
      "HTTP server: TLS handshake with 127.0.0.1 port ",
      "debug: Remote call \"uploadpart\" from 127.0.0.1 port ",
      "info: flkd stopped: SIGTERM\n",
  };
  for (const char* kind : kinds) EXPECT_TRUE(Contains(log, kind)) << kind << "\n" << log;
  EXPECT_TRUE(Contains(log, "Upload finished: \"" + uploaded + "\", 1000 bytes in ")) << log;
  EXPECT_TRUE(Contains(log, "Upload finished: \"" + dir_.file("to/channel.bin") + "\", 5242881 bytes in ")) << log;
  // Each upload once: the channel's upload is not reported again at its finish.
  std::size_t uploads = 0;
  for (std::size_t at = log.find("Upload finished"); at != std::string::npos; at = log.find("Upload finished", at + 1)) {
    ++uploads;
  }
  EXPECT_EQ(uploads, 2u) << log;
  // Never a password, its digest or a session identifier.
  EXPECT_FALSE(Contains(log, "s3cret-pw"));
  EXPECT_FALSE(Contains(log, HashLocalPassword("s3cret-pw")));
  EXPECT_FALSE(Contains(log, client->sessionId())) << client->sessionId();
}

TEST_F(FlkdStart, ServiceStartWithAPortTakenLogsItAndExitsOne) {
  const PortHolder holder(PortHolder::Udp, kDiscoveryPort);
  NotifySocket manager(dir_.file("notify"));
  const test::ProcessResult ended = StartService(manager)->Wait();
  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.standardOutput, "");
  EXPECT_TRUE(Contains(ended.standardError, "error: Start failed: Cannot bind UDP port 24671: ")) << ended.standardError;
  EXPECT_TRUE(Contains(ended.standardError, "info: flkd stopped: the start failed\n")) << ended.standardError;
  EXPECT_EQ(manager.Receive(0ms), std::nullopt);
  EXPECT_FALSE(net::CanConnect("127.0.0.1", daemon_.port(), 1s));
  EXPECT_FALSE(net::CanConnect("127.0.0.1", daemon_.port() + 1, 1s));
}

}  // namespace
}  // namespace flk

int main(int argc, char** argv) {
  flk::PrivateNetworkFailure() = flk::test::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
