#include "net/TcpServer.h"

#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "base/Stream.h"
#include "net/NetError.h"
#include "net/TcpProbe.h"
#include "support/TempDir.h"

namespace flk::net::test {
namespace {

using std::chrono::milliseconds;

const std::string kLongestLine(kMaxLineLength, 'x');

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

TEST_P(TcpChannelTest, SilentPeerTimesOut) {
  struct Case {
    const char* name;
    TcpLimits limits;
    bool sendCommand;  // wait inside a command rather than between commands
    const char* error;
  };
  const Case cases[] = {
      {"idle between commands", {milliseconds(200), kTestWait, kTestWait}, false,
       "ENetTimeout: Connection timed out: nothing received for 200 milliseconds"},
      {"stalled inside a command", {kTestWait, milliseconds(300), kTestWait}, true,
       "ENetTimeout: Connection timed out: nothing received for 300 milliseconds"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    StartServer({row.limits, kMaxTcpConnections});
    const auto connection = Connect();
    if (row.sendCommand) connection->WriteLn("ECHO");
    EXPECT_NE(log_.WaitFor(row.error), "");
    EXPECT_THROW(connection->ReadLn(), ENetError);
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
  connection->WriteLn("ECHO");
  connection->WriteLn("again");
  EXPECT_EQ(connection->ReadLn(), "again");
}

TEST_P(TcpChannelTest, ConnectionsBeyondTheLimitAreClosed) {
  StartServer({TcpLimits{}, 2});
  auto first = Connect();
  const auto second = Connect();
  for (auto* connection : {first.get(), second.get()}) {
    connection->WriteLn("ECHO");
    connection->WriteLn("in");
    EXPECT_EQ(connection->ReadLn(), "in");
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

INSTANTIATE_TEST_SUITE_P(Transports, TcpChannelTest, ::testing::Values(Transport::Plain, Transport::Tls),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace flk::net::test
