// The daemon end to end: the real flkd, started through a symbolic link in a
// temporary folder (so that its settings live there) and stopped with
// signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/FLKDCommon.h"
#include "config/HostName.h"
#include "net/TcpProbe.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcValue.h"
#include "support/DaemonProcess.h"
#include "support/Process.h"
#include "support/RpcParams.h"
#include "support/TempDir.h"
#include "support/UdpTestClient.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::Params;
using test::WaitUntil;

// The key a settings file without SecureKey gives.

std::string Banner() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return "Ferrolink for Linux 1.7.10, (c) " + std::to_string(local.tm_year + 1900) + "\n\n";
}

// Sends `aDatagram` to 127.0.0.1 at the discovery port and returns the
// first reply within two seconds ("" when none came).
std::string AskDiscovery(const std::string& aDatagram) {
  test::UdpTestClient client;
  client.Send(kDiscoveryPort, aDatagram);
  const std::optional<test::UdpReply> reply = client.Receive(2s);
  return reply ? reply->bytes : std::string();
}

class FlkdDaemon : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::DaemonProcess daemon_{FLKD_BINARY, dir_.path()};
};

TEST_F(FlkdDaemon, DetachesServesAndStopsOnSigterm) {
  const std::uint16_t port = daemon_.port();
  const test::ProcessResult started = daemon_.Run();
  EXPECT_EQ(started.exitStatus, 0);
  EXPECT_EQ(started.output,
            Banner() + "Server listening on port " + std::to_string(port) +
                "\nUse [-help | -h] for help\n"
                "WARNING! No password has been set. You can set the password using the -password "
                "option (e.g -password myNewPass)\n"
                "Until a password is set, logons are accepted only from this machine.\n\n");
  ASSERT_GT(daemon_.pid(), 0);
  EXPECT_TRUE(net::CanConnect("127.0.0.1", port, 1s));
  EXPECT_TRUE(net::CanConnect("127.0.0.1", port + 1, 1s));

  auto client = daemon_.Client();
  const RpcValue version = client->call("getversioninfo");
  EXPECT_EQ(version.asRecord().get("versionasstring").asString(), "1.7.10");
  EXPECT_EQ(version.asRecord().get("tcptransfersport").asInteger(), port + 1);
  EXPECT_EQ(version.asRecord().get("loginmethod").asInteger(), ELM_Password);
  EXPECT_EQ(client->execute("fsdetails").asException(), "Invalid user credentials!");
  ASSERT_TRUE(client->call("logon", Params({{"password", RpcValue::WideString("")},
                                            {"action", RpcValue::WideString("LOGIN")}}))
                  .asBoolean());

  // A few calls of each kind: folders, files, a digest, settings.
  const std::string folder = EncodeRemoteFileName(dir_.file("sub"));
  const std::string file = EncodeRemoteFileName(dir_.file("sub/data"));
  client->call("makedir", Params({{"path", RpcValue::WideString(folder)}}));
  EXPECT_TRUE(client->call("direxists", Params({{"path", RpcValue::WideString(folder)}})).asBoolean());
  client->call("uploadstart", Params({{"filename", RpcValue::WideString(file)}}));
  client->call("uploadpart", Params({{"filename", RpcValue::WideString(file)},
                                     {"data", RpcValue::ByteArray(TBytes{'a', 'b', 'c'})},
                                     {"pos", RpcValue::LargeInt(0)}}));
  EXPECT_EQ(test::ReadFile(dir_.file("sub/data")), "abc");
  EXPECT_EQ(client->call("hash", Params({{"filename", RpcValue::WideString(file)},
                                         {"hash", RpcValue::Integer(EHM_MD5)}}))
                .asString(),
            "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(client->call("list", Params({{"path", RpcValue::WideString(folder)}})).kind(),
            RpcValue::Kind::Array);
  EXPECT_EQ(client->call("getsettings").asRecord().get("FLKDport").asInteger(), port);

  EXPECT_EQ(AskDiscovery("?"), LocalHostName() + "\r" + std::to_string(port));
  EXPECT_EQ(AskDiscovery("x"), "");

  // SIGHUP changes nothing.
  ::kill(daemon_.pid(), SIGHUP);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(client->call("direxists", Params({{"path", RpcValue::WideString(folder)}})).asBoolean());

  EXPECT_EQ(daemon_.Terminate(), 0);
  EXPECT_FALSE(net::CanConnect("127.0.0.1", port, 1s));
  EXPECT_FALSE(net::CanConnect("127.0.0.1", port + 1, 1s));
  EXPECT_TRUE(test::DiscoveryPortFree());
}

TEST_F(FlkdDaemon, SecondStartOnTheSamePortFails) {
  ASSERT_TRUE(daemon_.StartServing());
  const test::ProcessResult second = daemon_.Run();
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.output, Banner() + "Error starting server on port " + std::to_string(daemon_.port()) +
                               ". Port is already in use or Ferrolink is already running\n\n");
  EXPECT_TRUE(net::CanConnect("127.0.0.1", daemon_.port(), 1s));
  EXPECT_EQ(daemon_.Terminate(), 0);
}

// A stop in the middle of work deletes the temporary files of unfinished
// safe uploads and still ends with status 0.
TEST_F(FlkdDaemon, StopDuringWorkDeletesUnfinishedUploads) {
  ASSERT_TRUE(daemon_.StartServing());
  const std::string temporary = dir_.file("upload.tmp");
  const auto client = daemon_.StartUnfinishedSafeCopy(temporary);
  ASSERT_TRUE(std::filesystem::exists(temporary));

  // Clients keep calling while the stop comes.
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto caller = daemon_.Client();
      try {
        caller->call("logon", Params({{"action", RpcValue::WideString("LOGIN")}}));
        for (int n = 0; n < 100000 && !stop; ++n) {
          caller->call("list", Params({{"path", RpcValue::WideString(EncodeRemoteFileName(dir_.path().string()))}}));
        }
      } catch (const std::exception&) {
        // The daemon went away mid-call.
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.Terminate(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// Started with no parent (process 1 of its own process namespace), the
// program takes the service start: no banner, no detaching, servers at once,
// nothing on standard output (its log goes to standard error).
TEST_F(FlkdDaemon, ServiceStartRunsInTheForeground) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the privilege to make a process namespace";
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(output[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(output[0]);
    const std::string program = daemon_.link();
    ::execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", program.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(output[1]);
  const bool serving = WaitUntil([&] { return net::CanConnect("127.0.0.1", daemon_.port(), 1s); });
  ::kill(child, SIGKILL);  // --kill-child takes the daemon with it
  ::waitpid(child, nullptr, 0);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  ::close(output[0]);
  EXPECT_TRUE(serving);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(WaitUntil([&] { return !net::CanConnect("127.0.0.1", daemon_.port(), 1s); }));
}

}  // namespace
}  // namespace flk
