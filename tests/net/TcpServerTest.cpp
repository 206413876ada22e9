#include "net/TcpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "base/Stream.h"
#include "net/NetError.h"
#include "net/TcpProbe.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace flk::net::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const std::string kLongestLine(kMaxLineLength, 'x');

// Server options with the given time limits and the default caps.
TcpServerOptions WithLimits(milliseconds firstCommand, milliseconds idle, milliseconds stall,
                            milliseconds drain = kTestWait) {
  TcpServerOptions options;
  options.firstCommand = firstCommand;
  options.idle = idle;
  options.limits.stall = stall;
  options.limits.drain = drain;
  return options;
}

TcpServerOptions WithCaps(std::size_t maxConnections, std::size_t maxUntrustedPerAddress) {
  TcpServerOptions options;
  options.maxConnections = maxConnections;
  options.maxUntrustedPerAddress = maxUntrustedPerAddress;
  return options;
}

std::size_t EntriesIn(const char* folder) {
  const std::filesystem::directory_iterator entries(folder);
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}
std::size_t ThreadCount() { return EntriesIn("/proc/self/task"); }
std::size_t DescriptorCount() { return EntriesIn("/proc/self/fd"); }

// Whether the server ends the connection (rather than answer or leave it
// waiting until the client's own limit).
bool ServerCloses(TcpConnection& connection) {
  try {
    connection.ReadLn();
    return false;
  } catch (const ENetTimeout&) {
    return false;
  } catch (const ENetError&) {
    return true;
  }
}

// `bytes` as they are, without a line end.
void SendRaw(TcpConnection& connection, const std::string& bytes) {
  TMemoryStream stream(TBytes(bytes.begin(), bytes.end()));
  connection.WriteStream(stream);
}

// The byte-level rules, seen on the wire of a plain connection. The cases run
// one after another on one connection.
TEST(TcpServerWireTest, LinesIntegersAndStreamsByteForByte) {
  ServerLog log;
  TcpServer server([&](TcpConnection& connection) { ServeTestCommand(connection, log); });
  server.Start(0);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"CR LF line", "ECHO\r\nabc\r\n", "abc\r\n"},
      {"LF line", "ECHO\nabc\n", "abc\r\n"},
      {"only the CR before LF is dropped", "ECHO\nc\rd\r\r\n", "c\rd\r\r\n"},
      {"empty line", "ECHO\n\n", "\r\n"},
      {"bytes above 0x7F read as ?", "ECHO\n\xC3\xA9\x80\xFFz\n", "????z\r\n"},
      {"longest line", "ECHO\n" + kLongestLine + "\r\n", kLongestLine + "\r\n"},
      {"non-ASCII written as ?", "TEXT\n", std::string(kNonAsciiOnWire)},
      {"int64 300", "INT\n" + BigEndian(300), "300\r\n" + std::string("\0\0\0\0\0\0\x01\x2C", 8)},
      {"int64 -2", "INT\n" + BigEndian(-2), "-2\r\n" + std::string(7, '\xFF') + "\xFE"},
      {"stream", "STREAM\n" + BigEndian(3) + "xyz", "3\r\n" + BigEndian(3) + "xyz"},
      {"empty stream", "STREAM\n" + BigEndian(0), "0\r\n" + BigEndian(0)},
      {"pipelined commands", "ECHO\na\nECHO\nb\n", "a\r\nb\r\n"},
  };
  flk::test::RawTcpClient client(server.Port());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(client.Send(row.request));
    EXPECT_EQ(client.Receive(row.reply.size()), row.reply);
  }
}

TEST(TcpServerWireTest, ProtocolViolationsCloseTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    const char* error;
  };
  const Case cases[] = {
      {"line one character too long", "ECHO\n" + kLongestLine + "x\r\n", "ENetError: Line longer than 16384"},
      {"long line without end", "ECHO\n" + std::string(20'000, 'y'), "ENetError: Line longer than 16384"},
      {"negative stream length", "STREAM\n" + BigEndian(-1), "ENetError: Invalid stream length -1"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ServerLog log;
    TcpServer server([&](TcpConnection& connection) { ServeTestCommand(connection, log); });
    server.Start(0);
    flk::test::RawTcpClient client(server.Port());
    EXPECT_TRUE(client.Send(row.request));
    EXPECT_TRUE(client.PeerCloses());
    EXPECT_NE(log.WaitFor(row.error), "");
  }
}

TEST(TcpServerStartTest, StartOnATakenPortFails) {
  TcpServer first([](TcpConnection&) {});
  first.Start(0);
  TcpServer second([](TcpConnection&) {});
  try {
    second.Start(first.Port());
    ADD_FAILURE() << "Start succeeded on a taken port";
  } catch (const ENetError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot listen on TCP port " + std::to_string(first.Port()) + ": Address already in use");
  }
  EXPECT_FALSE(second.IsListening());
  EXPECT_THROW(first.Start(0), ENetError);  // already listening
  EXPECT_TRUE(first.IsListening());
}

// A transfer cut short leaves the file with the bytes that arrived and
// nothing beyond them.
TEST(TcpServerStreamTest, ReadStreamCutShortKeepsOnlyTheReceivedBytes) {
  flk::test::TempDir folder;
  const std::string path = folder.file("upload");
  ServerLog log;
  TcpServer server([&](TcpConnection& connection) {
    TFileStream file(path, TFileStream::Mode::Create);
    try {
      connection.ReadStream(file);
    } catch (const Exception& error) {
      log.Add(std::string(error.className()) + ": " + error.what());
      throw;
    }
  });
  server.Start(0);
  const std::string sent = RandomBytes(100'000, 7);
  {
    flk::test::RawTcpClient client(server.Port());
    EXPECT_TRUE(client.Send(BigEndian(1'000'000) + sent));
  }
  EXPECT_NE(log.WaitFor("Connection closed by the peer"), "");
  EXPECT_EQ(flk::test::ReadFile(path), sent);
}

// WriteStream sends the count it is given: no more when the stream is
// longer, and the bytes there are and then an error when it is shorter.
TEST(TcpServerStreamTest, WriteStreamSendsExactlyTheCountOrFails) {
  struct Case {
    std::int64_t count;
    std::string reply;
  };
  const Case cases[] = {
      {0, "done\r\n"},
      {2, "ab" "done\r\n"},
      {4, "abcd" "done\r\n"},
      {10, "abcd" "EReadError: Stream read error\r\n"},
  };
  TcpServer server([](TcpConnection& connection) {
    const std::int64_t count = connection.ReadInt64();
    TMemoryStream stream(TBytes{'a', 'b', 'c', 'd'});
    try {
      connection.WriteStream(stream, count);
      connection.WriteLn("done");
    } catch (const EReadError& error) {
      connection.WriteLn(std::string(error.className()) + ": " + error.what());
    }
  });
  server.Start(0);
  flk::test::RawTcpClient client(server.Port());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.count);
    EXPECT_TRUE(client.Send(BigEndian(row.count)));
    EXPECT_EQ(client.Receive(row.reply.size()), row.reply);
  }
}

enum class Transport { Plain, Tls };

void PrintTo(Transport transport, std::ostream* out) { *out << (transport == Transport::Tls ? "Tls" : "Plain"); }

class TcpChannelTest : public ::testing::TestWithParam<Transport> {
 protected:
  void StartServer(TcpServerOptions options = {}) {
    server_ = std::make_unique<TcpServer>([this](TcpConnection& connection) { ServeTestCommand(connection, log_); },
                                          Tls() ? serverContext_.get() : nullptr, options);
    server_->Start(0);
  }

  // Whether the ECHO command sent with `aText` comes back with it.
  static ::testing::AssertionResult Echoes(TcpConnection& aConnection, const std::string& aText) {
    aConnection.WriteLn("ECHO");
    aConnection.WriteLn(aText);
    const std::string answer = aConnection.ReadLn();
    if (answer == aText) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sent \"" << aText << "\", echoed \"" << answer << "\"";
  }

  std::unique_ptr<TcpConnection> Connect() {
    return TcpConnect("127.0.0.1", server_->Port(), kTestWait, Tls() ? clientContext_.get() : nullptr,
                      {kTestWait, kTestWait, kTestWait});
  }

  bool Tls() const { return GetParam() == Transport::Tls; }

  const SslCtxPtr serverContext_ = PskContext(TlsRole::Server);
  const SslCtxPtr clientContext_ = PskContext(TlsRole::Client);
  ServerLog log_;
  std::unique_ptr<TcpServer> server_;
};

TEST_P(TcpChannelTest, LinesBothWays) {
  StartServer();
  const auto connection = Connect();
  EXPECT_EQ(connection->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(connection->PeerPort(), server_->Port());
  struct Case {
    std::string sent;
    std::string echoed;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {kLongestLine, kLongestLine},
      {std::string(kNonAsciiText), std::string(kNonAsciiOnWire.substr(0, kNonAsciiOnWire.size() - 2))},
  };
  for (const auto& row : cases) {
    connection->WriteLn("ECHO");
    connection->WriteLn(row.sent);
    EXPECT_EQ(connection->ReadLn(), row.echoed);
  }
  // A line far beyond the limit ends the connection.
  connection->WriteLn("ECHO");
  connection->WriteLn(std::string(20'000, 'z'));
  EXPECT_NE(log_.WaitFor("Line longer than 16384 characters"), "");
  EXPECT_THROW(connection->ReadLn(), ENetError);
  EXPECT_FALSE(connection->Connected());
  EXPECT_THROW(connection->WriteLn("ECHO"), ENetError);
}

TEST_P(TcpChannelTest, StreamsRoundTripOneAfterAnotherOnOneConnection) {
  StartServer();
  const auto connection = Connect();
  const std::size_t sizes[] = {3 * 1024 * 1024 + 7, 0, 1, 64 * 1024};
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, seed++);
    TMemoryStream sent(TBytes(content.begin(), content.end()));
    sent.SetPosition(sent.Size());  // WriteStream starts from position 0 anyway
    connection->WriteLn("STREAM");
    connection->WriteInt64(static_cast<std::int64_t>(size));
    connection->WriteStream(sent);
    EXPECT_EQ(connection->ReadLn(), std::to_string(size));
    TMemoryStream received;
    connection->ReadStream(received);
    EXPECT_TRUE(received.Bytes() == sent.Bytes());
  }
  connection->WriteLn("INT");
  connection->WriteInt64(-1234567890123);
  EXPECT_EQ(connection->ReadLn(), "-1234567890123");
  EXPECT_EQ(connection->ReadInt64(), -1234567890123);
}

TEST_P(TcpChannelTest, AfterClosingItsSendingSideAPeerStillReceivesTheAnswer) {
  StartServer();
  const auto connection = Connect();
  connection->WriteLn("TEXT");
  connection->CloseSending();
  EXPECT_EQ(connection->ReadLn() + "\r\n", kNonAsciiOnWire);
  // The server's next command read meets the end and closes the connection.
  EXPECT_THROW(connection->ReadLn(), ENetError);
  EXPECT_THROW(connection->WriteLn("ECHO"), ENetError);
}

// Each time limit closes a connection that waits too long; the handler
// runs (and logs why) only where the peer had begun a command.
TEST_P(TcpChannelTest, TimeLimitsCloseWaitingConnections) {
  struct Case {
    const char* name;
    TcpServerOptions options;
    bool echoFirst;      // one whole command first, then the wait between commands
    std::string sent;    // then these bytes, and nothing more
    milliseconds limit;  // the limit that closes the connection
    const char* error;   // what the handler logs; nullptr when it never runs
  };
  const Case cases[] = {
      {"silent after connecting", WithLimits(milliseconds(300), kTestWait, kTestWait), false, "", milliseconds(300),
       nullptr},
      {"first command line incomplete", WithLimits(milliseconds(300), kTestWait, kTestWait), false, "ECH",
       milliseconds(300), "ENetTimeout: Connection timed out: no command within 300 milliseconds"},
      {"idle between commands", WithLimits(kTestWait, milliseconds(200), kTestWait), true, "", milliseconds(200),
       nullptr},
      {"stalled inside a command", WithLimits(kTestWait, kTestWait, milliseconds(300)), false, "ECHO\n",
       milliseconds(300), "ENetTimeout: Connection timed out: nothing received for 300 milliseconds"},
      {"stalled inside a later command", WithLimits(milliseconds(300), kTestWait, milliseconds(400)), true, "ECHO\n",
       milliseconds(400), "ENetTimeout: Connection timed out: nothing received for 400 milliseconds"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    StartServer(row.options);
    const auto connection = Connect();
    if (row.echoFirst) {
      EXPECT_TRUE(Echoes(*connection, "first"));
    }
    const auto waitBegan = Clock::now();
    if (!row.sent.empty()) SendRaw(*connection, row.sent);
    EXPECT_TRUE(ServerCloses(*connection));
    // Not closed at once (the first command's time counts from accept).
    EXPECT_GE(Clock::now() - waitBegan, row.limit / 2);
    if (row.error != nullptr) {
      EXPECT_NE(log_.WaitFor(row.error), "");
    }
  }
}

// The first-command limit ends with the first command: a later command may
// come after a longer pause.
TEST_P(TcpChannelTest, TheFirstCommandLimitEndsWithTheFirstCommand) {
  StartServer(WithLimits(milliseconds(300), kTestWait, kTestWait));
  const auto connection = Connect();
  for (const char* text : {"first", "after a pause"}) {
    EXPECT_TRUE(Echoes(*connection, text));
    std::this_thread::sleep_for(milliseconds(600));
  }
}

// A connection closed for want of its first command leaves a line (so does
// a failed handshake); one closed after its commands for idleness does not.
TEST_P(TcpChannelTest, ConnectionsRefusedBeforeTheirFirstCommandAreLogged) {
  flk::test::LogCapture log;
  StartServer(WithLimits(milliseconds(300), milliseconds(300), kTestWait));
  const auto hasLine = [&](std::string_view aPart) {
    return flk::test::WaitUntil([&] { return !log.Matching(aPart).empty(); }, std::chrono::seconds(5),
                                milliseconds(10));
  };
  flk::test::RawTcpClient silent(server_->Port());
  EXPECT_TRUE(hasLine("transfer channel: closed the connection from 127.0.0.1 port ")) << log.Text();
  EXPECT_EQ(log.Matching(": no first command within 300 milliseconds").size(), 1u) << log.Text();

  const auto idle = Connect();
  EXPECT_TRUE(Echoes(*idle, "once"));
  EXPECT_TRUE(ServerCloses(*idle));
  EXPECT_EQ(log.Matching("transfer channel: closed the connection").size(), 1u) << log.Text();

  if (Tls()) {
    const SslCtxPtr wrongKey = PskContext(TlsRole::Client, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_THROW(TcpConnect("127.0.0.1", server_->Port(), kTestWait, wrongKey.get(), {kTestWait, kTestWait, kTestWait})
                     ->ReadLn(),
                 std::exception);
    EXPECT_TRUE(hasLine("transfer channel: TLS handshake with 127.0.0.1 port ")) << log.Text();
  }
}

// Waits count one at a time: a stream whose pieces come slower than the
// whole stall limit, but each within it, arrives whole.
TEST_P(TcpChannelTest, ATransferThatKeepsMovingIsNeverCut) {
  StartServer(WithLimits(kTestWait, kTestWait, milliseconds(300)));
  const auto connection = Connect();
  constexpr int kPieces = 10;
  const std::string piece = RandomBytes(1000, 3);
  const auto began = Clock::now();
  connection->WriteLn("STREAM");
  connection->WriteInt64(kPieces * static_cast<std::int64_t>(piece.size()));
  for (int i = 0; i < kPieces; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    SendRaw(*connection, piece);
  }
  EXPECT_GT(Clock::now() - began, milliseconds(900));
  EXPECT_EQ(connection->ReadLn(), std::to_string(kPieces * piece.size()));
  TMemoryStream echoed;
  connection->ReadStream(echoed);
  EXPECT_EQ(echoed.Size(), kPieces * static_cast<std::int64_t>(piece.size()));
}

// Connections that wait for the peer (silent ones, and ones between
// commands) hold no thread of the server, and are served once they speak.
TEST_P(TcpChannelTest, WaitingConnectionsHoldNoThread) {
  StartServer();
  const std::size_t threadsBefore = ThreadCount();
  std::vector<std::unique_ptr<flk::test::RawTcpClient>> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<flk::test::RawTcpClient>(server_->Port()));
  std::vector<std::unique_ptr<TcpConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(Connect());
    EXPECT_TRUE(Echoes(*idle.back(), "once"));
  }
  // Threads that served the commands end once they find no more work.
  EXPECT_TRUE(flk::test::WaitUntil([&] { return ThreadCount() <= threadsBefore; }));
  EXPECT_EQ(ThreadCount(), threadsBefore);
  for (auto& connection : idle) {
    EXPECT_TRUE(Echoes(*connection, "again"));
  }
  if (!Tls()) {
    EXPECT_TRUE(silent.back()->Send("ECHO\nlast\n"));
    EXPECT_EQ(silent.back()->Receive(6), "last\r\n");
  }
}

TEST_P(TcpChannelTest, StopClosesOpenConnectionsAndAllowsARestart) {
  StartServer();
  const std::uint16_t port = server_->Port();
  std::vector<std::unique_ptr<TcpConnection>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(Connect());
  // One connection is in the middle of a transfer.
  connections[0]->WriteLn("STREAM");
  connections[0]->WriteInt64(1024 * 1024);
  connections[0]->WriteLn("part");
  // The rest wait for a command; the server's limits would keep them for
  // minutes.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  const bool stoppedInTime = stopped.wait_for(kTestWait) == std::future_status::ready;
  if (!stoppedInTime) connections.clear();  // lets a hanging Stop end, so the failure is reported
  ASSERT_TRUE(stoppedInTime);
  EXPECT_FALSE(server_->IsListening());
  for (auto& connection : connections) EXPECT_THROW(connection->ReadLn(), ENetError);
  EXPECT_FALSE(CanConnect("localhost", port, kTestWait));

  server_->Start(port);
  EXPECT_TRUE(server_->IsListening());
  const auto connection = Connect();
  EXPECT_TRUE(Echoes(*connection, "again"));
}

// A peer that closes while its connection waits is seen off by the server's
// poller: no thread is taken for it (one would linger for seconds).
TEST_P(TcpChannelTest, PeersThatCloseWhileWaitingTakeNoThread) {
  StartServer();
  const std::size_t threadsBefore = ThreadCount();
  const std::size_t descriptorsBefore = DescriptorCount();
  {
    std::vector<std::unique_ptr<flk::test::RawTcpClient>> peers;
    // Fewer than the untrusted connections one address may keep.
    for (int i = 0; i < 50; ++i) peers.push_back(std::make_unique<flk::test::RawTcpClient>(server_->Port()));
    EXPECT_TRUE(flk::test::WaitUntil([&] { return DescriptorCount() == descriptorsBefore + 100; }));
  }
  EXPECT_TRUE(flk::test::WaitUntil([&] { return DescriptorCount() == descriptorsBefore; }));
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

// With every open connection trusted, a new one is closed at once.
TEST_P(TcpChannelTest, ConnectionsBeyondTheLimitAreClosedWhenAllAreTrusted) {
  StartServer(WithCaps(2, 64));
  auto first = Connect();
  const auto second = Connect();
  for (auto* connection : {first.get(), second.get()}) {
    connection->WriteLn("TRUST");
    EXPECT_EQ(connection->ReadLn(), "trusted");
  }
  // The third is accepted by the system and closed by the server at once
  // (with TLS, the handshake fails already).
  EXPECT_THROW(
      {
        const auto third = Connect();
        third->WriteLn("ECHO");
        third->WriteLn("out");
        third->ReadLn();
      },
      ENetError);
  // A slot frees up once the server has seen a connection end.
  first->Disconnect();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    try {
      const auto next = Connect();
      next->WriteLn("ECHO");
      next->WriteLn("in");
      served = next->ReadLn() == "in";
    } catch (const ENetError&) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  EXPECT_TRUE(served);
}

// At a cap the oldest untrusted connection is closed to make room, whether
// it waits between commands or is in the middle of one; the newer ones and
// the newcomer are served.
TEST_P(TcpChannelTest, AtACapTheOldestUntrustedConnectionIsClosed) {
  struct Case {
    const char* name;
    TcpServerOptions options;
    bool oldestInACommand;
  };
  const Case cases[] = {
      {"per address, waiting", WithCaps(kMaxTcpConnections, 3), false},
      {"per address, in a command", WithCaps(kMaxTcpConnections, 3), true},
      {"all connections, waiting", WithCaps(3, 64), false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    StartServer(row.options);
    std::vector<std::unique_ptr<TcpConnection>> connections;
    for (int i = 0; i < 3; ++i) {
      connections.push_back(Connect());
      EXPECT_TRUE(Echoes(*connections.back(), "in"));
    }
    if (row.oldestInACommand) {
      connections[0]->WriteLn("HOLD");
      EXPECT_EQ(connections[0]->ReadLn(), "holding");
    }
    connections.push_back(Connect());
    EXPECT_TRUE(ServerCloses(*connections[0]));
    if (row.oldestInACommand) {
      EXPECT_NE(log_.WaitFor("Connection closed by the server"), "");
    }
    for (std::size_t i = 1; i < connections.size(); ++i) {
      connections[i]->WriteLn("ECHO");
      connections[i]->WriteLn("still in");
      EXPECT_EQ(connections[i]->ReadLn(), "still in") << "connection " << i;
    }
  }
}

// A trusted connection outlives a flood of silent connections from its own
// address, which close each other instead.
TEST_P(TcpChannelTest, ATrustedConnectionSurvivesAFlood) {
  StartServer(WithCaps(8, 4));
  const auto trusted = Connect();
  trusted->WriteLn("TRUST");
  EXPECT_EQ(trusted->ReadLn(), "trusted");
  std::vector<std::unique_ptr<flk::test::RawTcpClient>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<flk::test::RawTcpClient>(server_->Port()));
  EXPECT_TRUE(flood.front()->PeerCloses());
  EXPECT_TRUE(Echoes(*trusted, "survived"));
  const auto newcomer = Connect();
  EXPECT_TRUE(Echoes(*newcomer, "served"));
}

// After an error reply the server drops what the peer still sends, so the
// peer finishes sending and reads the reply instead of a reset.
TEST_P(TcpChannelTest, AnErrorReplyReachesAPeerThatIsStillSending) {
  StartServer(WithLimits(kTestWait, kTestWait, kTestWait, kTestWait));
  const std::string content = RandomBytes(24 * 1024 * 1024, 5);
  const auto connection = Connect();
  connection->WriteLn("REFUSE");
  SendRaw(*connection, content);
  EXPECT_EQ(connection->ReadLn(), "refused");
  EXPECT_TRUE(ServerCloses(*connection));
}

TEST_P(TcpChannelTest, APeerThatNeverStopsSendingIsCutAfterTheDrainLimit) {
  StartServer(WithLimits(kTestWait, kTestWait, kTestWait, milliseconds(300)));
  const auto connection = Connect();
  connection->WriteLn("REFUSE");
  // Slow enough that the time limit, not the byte limit, ends the drain.
  const std::string piece = RandomBytes(64 * 1024, 6);
  const auto began = Clock::now();
  EXPECT_THROW(
      while (Clock::now() - began < kTestWait) {
        SendRaw(*connection, piece);
        std::this_thread::sleep_for(milliseconds(10));
      },
      ENetError);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Transports, TcpChannelTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace flk::net::test
