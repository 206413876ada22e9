// The remote-call server and client over real sockets on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/ssl.h>

#include "net/TcpServer.h"
#include "net/TlsPsk.h"
#include "rpc/Deflate.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcMessages.h"
#include "rpc/RpcServer.h"
#include "support/RpcParams.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::Params;

constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";

// A plain socket to the server for requests a well-behaved client never sends.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t aPort) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view aBytes) {
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
      const ssize_t n = ::send(fd_, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything the server sends until it closes (or 10 s pass).
  std::string ReceiveAll() {
    std::string data;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StatusLine(const std::string& aAnswer) { return aAnswer.substr(0, aAnswer.find("\r\n")); }

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    functions_.registerFunction("echo", [](RpcCallContext& c) { c.result.newRecord() = c.params; });
    functions_.registerFunction("count", [](RpcCallContext& c) {
      const std::int64_t next = c.session.asInteger("count") + 1;
      c.session.setInteger("count", next);
      c.result.setLargeInt(next);
    });
    functions_.registerFunction("fail", [](RpcCallContext&) { throw Exception("it went wrong"); });
    functions_.registerFunction("sleep", [](RpcCallContext& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.params.get("ms").asInteger()));
    });
    functions_.registerFunction("big", [](RpcCallContext& c) {
      c.result.setByteArray(TBytes(static_cast<std::size_t>(c.params.get("size").asInteger()), 'x'));
    });
    functions_.setBeforeExecute([](RpcCallContext& c) {
      if (c.function == "forbidden") throw Exception("Invalid user credentials!");
    });
  }

  void Start(RpcServerSettings aSettings = {}) {
    aSettings.bindAddress = "127.0.0.1";
    aSettings.port = 0;
    if (aSettings.secureKey.empty()) aSettings.secureKey = kKey;
    server_ = std::make_unique<RpcServer>(aSettings, functions_, providers_, events_);
    server_->listen();
  }

  RpcClientSettings ClientSettings() const {
    RpcClientSettings settings;
    settings.host = "127.0.0.1";
    settings.port = server_->port();
    settings.secureKey = kKey;
    return settings;
  }

  RpcFunctionGroup functions_;
  std::vector<RpcDataProvider*> providers_;
  RpcServerEvents events_;
  std::unique_ptr<RpcServer> server_;
};

TEST_F(RpcServerTest, CallsOverTlsWithResultsErrorsAndCompression) {
  Start();
  for (const bool compress : {false, true}) {
    RpcClientSettings settings = ClientSettings();
    settings.compress = compress;
    RpcClient client(settings);
    const RpcValue params = Params({{"Name", RpcValue::WideString(std::string(5000, 'n'))},
                                    {"n", RpcValue::LargeInt(1LL << 40)},
                                    {"when", RpcValue::DateTime(1.0)}});
    EXPECT_EQ(client.call("echo", params), params);
    EXPECT_EQ(client.call("echo"), client.call("echo", Params({})));
    try {
      client.call("fail");
      FAIL() << "no error";
    } catch (const ERpcCallError& error) {
      EXPECT_STREQ(error.what(), "it went wrong");
    }
    EXPECT_EQ(client.execute("nosuch").asException(), "Function \"nosuch\" not found.");
    EXPECT_EQ(client.execute("Echo").asException(), "Function \"Echo\" not found.");
    EXPECT_EQ(client.execute("forbidden").asException(), "Invalid user credentials!");
    EXPECT_EQ(client.call("big", Params({{"size", RpcValue::Integer(3 << 20)}})).asByteArray().size(),
              3u << 20);
  }
}

TEST_F(RpcServerTest, WrongKeyFailsTheHandshakeAndTheServerGoesOn) {
  Start();
  RpcClientSettings wrong = ClientSettings();
  wrong.secureKey = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  RpcClient intruder(wrong);
  try {
    intruder.call("echo");
    FAIL() << "no error";
  } catch (const ERpcTransportError& error) {
    EXPECT_NE(std::string(error.what()).find("TLS handshake"), std::string::npos) << error.what();
  }
  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  EXPECT_THROW(RpcClient(plain).call("echo"), ERpcTransportError);
  RpcClient client(ClientSettings());
  EXPECT_EQ(client.call("count").asLargeInt(), 1);
}

TEST_F(RpcServerTest, SessionsAreKeptAcrossConnectionsAndExpire) {
  RpcServerSettings settings;
  settings.sessionLifetime = 300ms;
  std::atomic<int> opened{0}, closed{0};
  events_.sessionOpen = [&](const std::shared_ptr<RpcSession>&) { ++opened; };
  events_.sessionClose = [&](const std::shared_ptr<RpcSession>&) { ++closed; };
  Start(settings);

  RpcClient client(ClientSettings());
  EXPECT_EQ(client.call("count").asLargeInt(), 1);
  const std::string sid = client.sessionId();
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(client.call("count").asLargeInt(), 2);

  // Another connection naming the session (in lower case) continues it.
  RpcClient second(ClientSettings());
  std::string lower = sid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  second.setSessionId(lower);
  EXPECT_EQ(second.call("count").asLargeInt(), 3);

  // A session in use does not expire; an idle one does.
  {
    RpcSessionUse held = server_->sessions().find(sid);
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(held->closed());
  }
  for (int i = 0; i < 100 && server_->sessions().size() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->sessions().size(), 0u);
  EXPECT_EQ(client.call("count").asLargeInt(), 1);  // a new session
  EXPECT_NE(client.sessionId(), sid);
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(RpcServerTest, MalformedRequestsGetTheirStatus) {
  RpcServerSettings settings;
  settings.encrypt = false;
  Start(settings);
  const TBytes call = EncodeCallRequest("echo", RpcValue());
  const std::string callBody(call.begin(), call.end());
  const std::string oversized = std::to_string(kMaxRequestBodySize + 1);
  TBytes bomb = DeflateBytes(TBytes(kMaxRequestBodySize + 1024, 0));
  const std::string bombBody(bomb.begin(), bomb.end());

  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"call", "POST /TEST HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(callBody.size()) + "\r\n\r\n" + callBody,
       "HTTP/1.1 200 OK"},
      {"absolute target, lower-case path, query",
       "POST http://127.0.0.1:1/test?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(callBody.size()) + "\r\n\r\n" + callBody,
       "HTTP/1.1 200 OK"},
      {"not msgpack", "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"bad deflate",
       "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"unknown path", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"wrong method", "GET /TEST HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"announced body too large", "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: " + oversized + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"inflates past the limit",
       "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\nContent-Length: " +
           std::to_string(bombBody.size()) + "\r\n\r\n" + bombBody,
       "HTTP/1.1 413 Payload Too Large"},
      {"headers too large", "POST /TEST HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    connection.Send(c.request);
    EXPECT_EQ(StatusLine(connection.ReceiveAll()), c.status) << c.name;
  }
  // The server still answers.
  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  EXPECT_EQ(RpcClient(plain).call("count").asLargeInt(), 1);
}

TEST_F(RpcServerTest, IdleConnectionsHoldNoWorker) {
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.threads = 4;
  Start(settings);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Some of them send half a request and stall.
  for (int i = 0; i < 100; ++i) idle[static_cast<std::size_t>(i)]->Send("POST /TEST HTTP/1.1\r\nContent-Le");
  for (int i = 0; i < 100 && server_->connectionCount() < 1000; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connectionCount(), 1000u);

  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  plain.requestTimeout = 5s;
  RpcClient client(plain);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.call("count").asLargeInt(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RpcServerTest, BusyWorkersQueueCallsWithoutDeadlock) {
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.threads = 2;
  Start(settings);
  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      RpcClient client(plain);
      for (int j = 0; j < 5; ++j) {
        client.call("sleep", Params({{"ms", RpcValue::Integer(10)}}));
        ++answered;
      }
    });
  }
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(answered.load(), 40);
}

TEST_F(RpcServerTest, TimeOutsCloseStalledAndIdleConnections) {
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.handshakeTimeout = 200ms;
  settings.idleTimeout = 200ms;
  settings.stallTimeout = 200ms;
  Start(settings);
  RawConnection silent(server_->port());
  EXPECT_EQ(silent.ReceiveAll(), "");  // closed by the server, not by the 10 s receive limit
  RawConnection stalled(server_->port());
  stalled.Send("POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(stalled.ReceiveAll(), "");

  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  RpcClient client(plain);
  EXPECT_EQ(client.call("count").asLargeInt(), 1);
  std::this_thread::sleep_for(500ms);
  // The server closed the idle keep-alive connection; the client reconnects.
  EXPECT_EQ(client.call("count").asLargeInt(), 2);
}

class EchoProvider final : public RpcDataProvider {
 public:
  bool checkRequest(const HttpRequest& aRequest) override { return aRequest.path == "/RAW"; }
  void dataReceived(RpcRequestContext& aContext) override {
    const bool found = aContext.findSession(aContext.request().headers.get("sid"));
    aContext.response().headers.set("found", found ? "yes" : "no");
    aContext.response().headers.set("method", aContext.request().method);
    aContext.response().body = aContext.request().body;
  }
};

TEST_F(RpcServerTest, DataProvidersAreAskedFirstAndSeeSessions) {
  EchoProvider provider;
  providers_.push_back(&provider);
  Start();
  RpcClient client(ClientSettings());
  client.call("count");
  const TBytes body(8 << 20, 7);
  const HttpResponse answer = client.request("PUT", "/RAW", HttpHeaders(), body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("found"), "yes");
  EXPECT_EQ(answer.headers.get("method"), "PUT");
  EXPECT_EQ(answer.body, body);
  EXPECT_EQ(client.call("count").asLargeInt(), 2);  // same connection, same session
}

TEST_F(RpcServerTest, StopClosesConnectionsAndListenAgainWorks) {
  Start();
  RpcClient client(ClientSettings());
  client.call("count");
  server_->stop();
  EXPECT_FALSE(server_->isListening());
  EXPECT_THROW(client.call("count"), ERpcTransportError);
  server_->listen();
  RpcClientSettings settings = ClientSettings();
  RpcClient again(settings);
  EXPECT_EQ(again.call("echo"), Params({}));
}

TEST_F(RpcServerTest, OpensTheTransferChannelWithTheSameKey) {
  Start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  net::ConfigureTlsPsk(tls.get(), net::TlsRole::Server, kKey);
  net::TcpServer channel([](net::TcpConnection& c) { c.WriteLn("echo " + c.ReadLn()); }, tls.get());
  channel.Start(0);

  RpcClient client(ClientSettings());
  const auto connection = client.openTransferChannel(channel.Port());
  connection->WriteLn("hello");
  EXPECT_EQ(connection->ReadLn(), "echo hello");

  RpcClientSettings wrong = ClientSettings();
  wrong.secureKey = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  EXPECT_THROW(RpcClient(wrong).openTransferChannel(channel.Port()), ERpcTransportError);
  channel.Stop();
}

}  // namespace
}  // namespace flk
