// The remote-call server and client over real sockets on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include "net/TcpServer.h"
#include "net/TlsPsk.h"
#include "rpc/Deflate.h"
#include "rpc/RpcClient.h"
#include "rpc/RpcMessages.h"
#include "rpc/RpcServer.h"
#include "support/LogCapture.h"
#include "support/RpcParams.h"
#include "support/WaitUntil.h"

namespace flk {
namespace {

using namespace std::chrono_literals;
using test::Params;

// The pre-shared key both sides use by default; the tests with a wrong key give the client another
// 32-character value.
constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";

// A plain socket to the server for requests a well-behaved client never sends.
class RawConnection {
 public:
  // `aReceiveBuffer`: the socket's receive buffer in bytes; 0 leaves the
  // system's.
  explicit RawConnection(std::uint16_t aPort, int aReceiveBuffer = 0) {
    // Connection failures do not throw: callers check connected().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect so that it applies to the connection from the start; a small buffer makes
    // the server's writes block sooner.
    if (aReceiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Bounds every recv at 10 s, so a server that never closes ends ReceiveAll instead of hanging;
    // tests tell a close by the server from this limit by checking that under 5 s passed.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Loops over partial sends; MSG_NOSIGNAL turns a write to a closed peer into an error instead of
  // SIGPIPE, and on an error it stops without a report, because some servers close mid-request on
  // purpose.
  void Send(std::string_view aBytes) {
    std::size_t sent = 0;
    while (sent < aBytes.size()) {
      const ssize_t n = ::send(fd_, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Everything the server sends until it closes (or 10 s pass), with
  // `aPause` between reads.
  std::string ReceiveAll(std::chrono::milliseconds aPause = std::chrono::milliseconds(0)) {
    std::string data;
    char buffer[64 * 1024];
    while (true) {
      // recv returns 0 when the server closes and -1 on the receive timeout or a reset; both end
      // the loop.
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(aPause);
    }
    return data;
  }
  // One answer: status line, headers and the body its Content-Length
  // announces; the connection stays open.
  std::string ReceiveAnswer() {
    std::string data;
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    char c = 0;
    while (end == std::string::npos || data.size() < end + length) {
      if (::recv(fd_, &c, 1, 0) != 1) break;
      data += c;
      if (end == std::string::npos && data.ends_with("\r\n\r\n")) {
        end = data.size();
        const std::string lengthField = HeaderOf(data, "Content-Length");
        length = lengthField.empty() ? 0 : std::stoul(lengthField);
      }
    }
    return data;
  }
  // Whether the server closes the connection within `aLimit`; what it
  // sends meanwhile is dropped.
  bool ClosedWithin(std::chrono::milliseconds aLimit) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }

  // The value of header `aName` in an answer; empty when it has none.
  static std::string HeaderOf(const std::string& aAnswer, const std::string& aName) {
    const std::string key = "\r\n" + aName + ": ";
    const std::size_t at = aAnswer.find(key);
    if (at == std::string::npos || at > aAnswer.find("\r\n\r\n")) return {};
    const std::size_t start = at + key.size();
    return aAnswer.substr(start, aAnswer.find("\r\n", start) - start);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The text up to the first CR LF; the whole answer when there is none, which leaves an empty
// answer empty.
std::string StatusLine(const std::string& aAnswer) { return aAnswer.substr(0, aAnswer.find("\r\n")); }

// Everything after the blank line, as sent; a chunked body is not decoded.
std::string BodyOf(const std::string& aAnswer) {
  const std::size_t end = aAnswer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : aAnswer.substr(end + 4);
}

std::string Text(const TBytes& aBytes) { return std::string(aBytes.begin(), aBytes.end()); }

// A POST to the module path with `aBody` and the header lines `aFields`
// (each ending in CR LF), announcing the body's length.
std::string CallRequest(const std::string& aBody, const std::string& aFields = "") {
  return "POST /TEST HTTP/1.1\r\nHost: x\r\n" + aFields + "Content-Length: " + std::to_string(aBody.size()) +
         "\r\n\r\n" + aBody;
}

// The body of a call of "echo" whose encoding is exactly `aSize` bytes.
std::string EchoBodyOfSize(std::size_t aSize) {
  // Starts with `aSize` bytes of padding and corrects by the difference between the wanted and the
  // actual size each round; a round can miss again when the new padding changes the width of the
  // str's length prefix, hence the loop.
  std::size_t padding = aSize;
  while (true) {
    const TBytes body = EncodeCallRequest("echo", Params({{"s", RpcValue::String(std::string(padding, 'p'))}}));
    if (body.size() == aSize) return Text(body);
    padding = padding + aSize - body.size();
  }
}

// The chunked coding of `aBody` in chunks of `aChunk` bytes, without the
// last (empty) chunk.
std::string Chunks(const std::string& aBody, std::size_t aChunk) {
  std::string coded;
  for (std::size_t at = 0; at < aBody.size(); at += aChunk) {
    const std::string piece = aBody.substr(at, aChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    coded += size + piece + "\r\n";
  }
  return coded;
}

// The refusal text the logon rule gives, which is also what the beforeExecute hook throws for
// "forbidden".
constexpr char kNotLoggedOn[] = "Invalid user credentials!";

// A session is logged on once "login" ran in it.
RpcLogonRule UserLogonRule() {
  // A null session, or one without a "user" text, is not logged on; the "login" function below
  // sets that text.
  return {[](const RpcSession* aSession) { return aSession != nullptr && !aSession->asText("user").empty(); },
          kNotLoggedOn};
}

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns the parameters as given; "count" keeps a counter in the session, so the number it
    // returns shows which session a call ran in.
    functions_.registerFunction("echo", [](RpcCallContext& c) { c.result.newRecord() = c.params; });
    functions_.registerFunction("count", [](RpcCallContext& c) {
      const std::int64_t next = c.session.asInteger("count") + 1;
      c.session.setInteger("count", next);
      c.result.setLargeInt(next);
    });
    // Each remaining function serves one test: "fail" throws, "sleep" holds a worker for "ms",
    // "big" returns "size" bytes and "login" marks the session as logged on.
    functions_.registerFunction("fail", [](RpcCallContext&) { throw Exception("it went wrong"); });
    functions_.registerFunction("sleep", [](RpcCallContext& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.params.get("ms").asInteger()));
    });
    functions_.registerFunction("big", [](RpcCallContext& c) {
      c.result.setByteArray(TBytes(static_cast<std::size_t>(c.params.get("size").asInteger()), 'x'));
    });
    functions_.registerFunction("login", [](RpcCallContext& c) { c.session.setText("user", "someone"); });
    // Keeps `bytes` of the budget for the answer, which is `size` bytes.
    functions_.registerFunction("keep", [this](RpcCallContext& c) {
      // Keeps a reservation of "bytes" from the fixture's budget until the answer has been
      // written, then returns "size" bytes.
      KeepForAnswer(budget_.Acquire(static_cast<std::size_t>(c.params.get("bytes").asInteger())));
      c.result.setByteArray(TBytes(static_cast<std::size_t>(c.params.get("size").asInteger()), 'k'));
    });
    // Runs before every call, before the function is looked up, so "forbidden" is refused although
    // nothing is registered under that name.
    functions_.setBeforeExecute([](RpcCallContext& c) {
      if (c.function == "forbidden") throw Exception("Invalid user credentials!");
    });
  }

  // Forces loopback and port 0, so the system picks a free port, read back through port(); keeps a
  // key the test chose. Tests add providers, events and functions before calling this.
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

  RpcClientSettings PlainClientSettings() const {
    RpcClientSettings settings = ClientSettings();
    settings.encrypt = false;
    return settings;
  }

  // Waits until the server holds `aCount` connections.
  bool HoldsConnections(std::size_t aCount) const {
    return test::WaitUntil([&] { return server_->connectionCount() == aCount; }, std::chrono::seconds(2),
                           std::chrono::milliseconds(5));
  }

  RpcFunctionGroup functions_;
  std::vector<RpcDataProvider*> providers_;
  RpcServerEvents events_;
  MemoryBudget budget_{1 << 20};  // lent to the server by the tests that ask for it
  std::unique_ptr<RpcServer> server_;
};

// Runs every check with and without compression on one TLS connection per pass: results, a raised
// error, unknown names, the beforeExecute refusal and a 3 MiB result.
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
    // A call without parameters reaches the function as an empty record.
    EXPECT_EQ(client.call("echo"), client.call("echo", Params({})));
    try {
      client.call("fail");
      FAIL() << "no error";
    } catch (const ERpcCallError& error) {
      EXPECT_STREQ(error.what(), "it went wrong");
    }
    EXPECT_EQ(client.execute("nosuch").asException(), "Function \"nosuch\" not found.");
    // Function names are matched with their case: "Echo" is not "echo".
    EXPECT_EQ(client.execute("Echo").asException(), "Function \"Echo\" not found.");
    EXPECT_EQ(client.execute("forbidden").asException(), "Invalid user credentials!");
    EXPECT_EQ(client.call("big", Params({{"size", RpcValue::Integer(3 << 20)}})).asByteArray().size(),
              3u << 20);
  }
}

// A wrong key fails in the TLS handshake and a client without TLS fails too; afterwards the server
// still serves, and a count of 1 shows the failed attempts left no session behind.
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
  // A session id is 32 upper-case hex digits.
  const std::string sid = client.sessionId();
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(client.call("count").asLargeInt(), 2);

  // Another connection naming the session (in lower case) continues it.
  RpcClient second(ClientSettings());
  // The lower-case form of the id still finds the session, so ids are looked up without regard to
  // case.
  std::string lower = sid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  second.setSessionId(lower);
  EXPECT_EQ(second.call("count").asLargeInt(), 3);

  // A session in use does not expire; an idle one does.
  {
    // Holding a use keeps the session alive for well past its 300 ms lifetime; once the use ends
    // at the closing brace, the session can expire.
    RpcSessionUse held = server_->sessions().find(sid);
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(held->closed());
  }
  // Waits up to 5 s for the expiry to run.
  for (int i = 0; i < 100 && server_->sessions().size() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->sessions().size(), 0u);
  // The client still sends its old id, which is no longer known, so the server opens a new session
  // and the counter starts again.
  EXPECT_EQ(client.call("count").asLargeInt(), 1);  // a new session
  EXPECT_NE(client.sessionId(), sid);
  // Two opens (the first session and the one after expiry) and one close; the second connection
  // joined an existing session.
  EXPECT_EQ(opened.load(), 2);
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(RpcServerTest, MalformedRequestsGetTheirStatus) {
  RpcServerSettings settings;
  settings.encrypt = false;
  Start(settings);
  const TBytes call = EncodeCallRequest("echo", RpcValue());
  const std::string callBody(call.begin(), call.end());
  // One byte above the fixed request body limit, announced but never sent.
  const std::string oversized = std::to_string(kMaxRequestBodySize + 1);
  // A small deflate stream of zeros that inflates past the limit.
  TBytes bomb = DeflateBytes(TBytes(kMaxRequestBodySize + 1024, 0));
  const std::string bombBody(bomb.begin(), bomb.end());
  // A complete deflate stream followed by one extra byte.
  const std::string trailing = Text(DeflateBytes(call)) + "x";
  // `aCount` counts every header field: Host, Connection, the X-Field lines and Content-Length.
  // For 100, i runs from 2 to 98, giving 97 X-Field lines plus those three.
  const auto withFields = [&](std::size_t aCount) {
    std::string fields = "Host: x\r\nConnection: close\r\n";
    for (std::size_t i = 2; i + 1 < aCount; ++i) fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    return "POST /TEST HTTP/1.1\r\n" + fields + "Content-Length: " + std::to_string(callBody.size()) + "\r\n\r\n" +
           callBody;
  };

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
      {"100 header fields", withFields(100), "HTTP/1.1 200 OK"},
      {"101 header fields", withFields(101), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown content coding", CallRequest(callBody, "Content-Encoding: gzip\r\n"),
       "HTTP/1.1 415 Unsupported Media Type"},
      {"deflate twice", CallRequest(callBody, "Content-Encoding: deflate, deflate\r\n"),
       "HTTP/1.1 415 Unsupported Media Type"},
      {"deflate and another coding", CallRequest(callBody, "Content-Encoding: deflate\r\nContent-Encoding: br\r\n"),
       "HTTP/1.1 415 Unsupported Media Type"},
      {"bytes after the deflate stream", CallRequest(trailing, "Content-Encoding: deflate\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"transfer coding other than chunked, with a length",
       CallRequest(callBody, "Transfer-Encoding: xchunked\r\n"), "HTTP/1.1 400 Bad Request"},
      {"chunked after another transfer coding",
       "POST /TEST HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunks(callBody, 4) + "0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked with a length", CallRequest(callBody, "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 400 Bad Request"},
  };
  // A fresh connection per case; ReceiveAll only ends early if the server closes, which it does
  // after each error status and after answers to requests that asked for Connection: close.
  for (const Case& c : cases) {
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.connected());
    const auto start = std::chrono::steady_clock::now();
    connection.Send(c.request);
    EXPECT_EQ(StatusLine(connection.ReceiveAll()), c.status) << c.name;
    // Closed by the server, not by the 10 s receive limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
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
  settings.maxUntrustedPerAddress = 2000;
  Start(settings);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Some of them send half a request and stall.
  for (int i = 0; i < 100; ++i) idle[static_cast<std::size_t>(i)]->Send("POST /TEST HTTP/1.1\r\nContent-Le");
  // Waits up to 2 s for the server to accept all of them.
  for (int i = 0; i < 100 && server_->connectionCount() < 1000; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->connectionCount(), 1000u);

  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  plain.requestTimeout = 5s;
  RpcClient client(plain);
  const auto start = std::chrono::steady_clock::now();
  // Answered within 5 s with only four workers, so neither idle connections nor half-sent requests
  // hold a worker.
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
  // Eight clients of five 10 ms calls each on two workers: 40 answers show queued calls neither
  // deadlock nor get lost.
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
  // A connection that sends nothing and one that stops inside its announced body are both closed
  // with no answer at all.
  RawConnection silent(server_->port());
  EXPECT_EQ(silent.ReceiveAll(), "");  // closed by the server, not by the 10 s receive limit
  RawConnection stalled(server_->port());
  stalled.Send("POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(stalled.ReceiveAll(), "");

  RpcClientSettings plain = ClientSettings();
  plain.encrypt = false;
  RpcClient client(plain);
  EXPECT_EQ(client.call("count").asLargeInt(), 1);
  // Waits past the idle limit; a count of 2 shows the reconnected client kept its session.
  std::this_thread::sleep_for(500ms);
  // The server closed the idle keep-alive connection; the client reconnects.
  EXPECT_EQ(client.call("count").asLargeInt(), 2);
}

// Answers with the request's body; serves sessions that are not logged on
// too (within their body limit).
class EchoProvider final : public RpcDataProvider {
 public:
  // Takes only requests for "/RAW"; everything else goes to the remote functions.
  bool checkRequest(const HttpRequest& aRequest) override { return aRequest.path == "/RAW"; }
  void dataReceived(RpcRequestContext& aContext) override {
    // Looks up the session named by the request's "sid" header and reports whether it was found.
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
  // An 8 MiB body through the provider, after a call gave the client a session; "found: yes" shows
  // the client sends its session id with plain requests too.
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
  // Stopping closes the client's open connection, so its next call fails with a transport error.
  server_->stop();
  EXPECT_FALSE(server_->isListening());
  EXPECT_THROW(client.call("count"), ERpcTransportError);
  server_->listen();
  // Port 0 lets the second listen take another port, so the settings are read again after it.
  RpcClientSettings settings = ClientSettings();
  RpcClient again(settings);
  EXPECT_EQ(again.call("echo"), Params({}));
}

TEST_F(RpcServerTest, OpensTheTransferChannelWithTheSameKey) {
  Start();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  net::ConfigureTlsPsk(tls.get(), net::TlsRole::Server, kKey);
  // A separate TLS server with the same key that answers each line with "echo " and the line.
  net::TcpServer channel([](net::TcpConnection& c) { c.WriteLn("echo " + c.ReadLn()); }, tls.get());
  channel.Start(0);

  RpcClient client(ClientSettings());
  const auto connection = client.openTransferChannel(channel.Port());
  connection->WriteLn("hello");
  EXPECT_EQ(connection->ReadLn(), "echo hello");

  RpcClientSettings wrong = ClientSettings();
  wrong.secureKey = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  // A client with another key cannot open the channel.
  EXPECT_THROW(RpcClient(wrong).openTransferChannel(channel.Port()), ERpcTransportError);
  channel.Stop();
}

// Before a session has logged on, a request body may hold 64 KiB after
// inflating; beyond that the server stops reading, answers as it answers a
// session that is not logged on, and closes. Logged-on sessions have the
// larger limit (1 MiB here), beyond which the answer is 413. Several cases
// send only the start of what they announce: the answer must come without
// the rest.
TEST_F(RpcServerTest, BodyLimitsDependOnTheLogon) {
  EchoProvider provider;
  providers_.push_back(&provider);
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.logon = UserLogonRule();
  settings.maxBodySize = 1 << 20;
  Start(settings);
  RpcClient client(PlainClientSettings());
  client.call("login");
  // The header line that names the logged-on session.
  const std::string loggedOn = "sid: " + client.sessionId() + "\r\n";
  // The exact body the server answers a request refused before a logon: an error envelope with the
  // logon rule's text.
  const std::string refusal = Text(EncodeCallResult(RpcValue::Exception(kNotLoggedOn)));
  const std::string atLimit = EchoBodyOfSize(kMaxAnonymousRequestBodySize);
  const std::string overLimit = EchoBodyOfSize(kMaxAnonymousRequestBodySize + 1);
  // 64 MiB of zeros deflated; only the first 16 KiB of it are sent.
  const std::string bomb = Text(DeflateBytes(TBytes(64 << 20, 0)));
  const std::string raw = "PUT /RAW HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: ";
  const std::string chunked = "POST /TEST HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  const std::string tooLarge = "HTTP/1.1 413 Payload Too Large";

  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::optional<std::string> body;  // nullopt: not checked
  };
  const Case cases[] = {
      {"announced over the limit, 1,000 bytes sent",
       "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 200 OK", refusal},
      {"one byte over the limit", CallRequest(overLimit), "HTTP/1.1 200 OK", refusal},
      {"unknown session, one byte over", CallRequest(overLimit, "sid: " + std::string(32, '0') + "\r\n"),
       "HTTP/1.1 200 OK", refusal},
      {"chunks past the limit, no last chunk", chunked + "\r\n" + Chunks(std::string(80 * 1024, 'c'), 16 * 1024),
       "HTTP/1.1 200 OK", refusal},
      {"deflate bomb, its start sent",
       "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\nContent-Length: " + std::to_string(bomb.size()) +
           "\r\n\r\n" + bomb.substr(0, 16 * 1024),
       "HTTP/1.1 200 OK", refusal},
      {"exactly the limit", CallRequest(atLimit, "Connection: close\r\n"), "HTTP/1.1 200 OK", std::nullopt},
      {"raw request at the limit", raw + "65536\r\n\r\n" + std::string(65536, 'r'), "HTTP/1.1 200 OK",
       std::string(65536, 'r')},
      {"raw request over the limit", raw + "65537\r\n\r\n" + std::string(65537, 'r'), tooLarge, std::nullopt},
      {"logged on, over 64 KiB", CallRequest(overLimit, loggedOn + "Connection: close\r\n"), "HTTP/1.1 200 OK",
       std::nullopt},
      {"logged on, announced over its limit",
       "POST /TEST HTTP/1.1\r\nHost: x\r\n" + loggedOn + "Content-Length: 1048577\r\n\r\n", tooLarge, std::nullopt},
      {"logged on, chunks past its limit", chunked + loggedOn + "\r\n" + Chunks(std::string(1100 * 1024, 'c'), 100 * 1024),
       tooLarge, std::nullopt},
      {"logged on, inflating past its limit",
       "POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Encoding: deflate\r\n" + loggedOn +
           "Content-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb.substr(0, 16 * 1024),
       tooLarge, std::nullopt},
  };
  for (const Case& c : cases) {
    RawConnection connection(server_->port());
    const auto start = std::chrono::steady_clock::now();
    connection.Send(c.request);
    const std::string answer = connection.ReceiveAll();
    EXPECT_EQ(StatusLine(answer), c.status) << c.name;
    // A 200 answer whose body is not checked must at least not be the refusal.
    if (c.body) {
      EXPECT_EQ(BodyOf(answer), *c.body) << c.name;
    } else if (c.status == "HTTP/1.1 200 OK") {
      EXPECT_NE(BodyOf(answer), refusal) << c.name;
    }
    // Closed by the server, not by the 10 s receive limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
  // The refused calls leave the client's session as it was.
  EXPECT_EQ(client.call("count").asLargeInt(), 1);
}

// A connection that has not carried a request of a logged-on session is
// closed to make room: for the cap of one address and for the cap of the
// server. A logon counts; a call of a session that is not logged on does
// not. When every connection is trusted, a new one is refused.
TEST_F(RpcServerTest, ConnectionCapsCloseTheOldestUntrustedConnection) {
  struct Case {
    const char* name;
    std::size_t perAddress;
    std::size_t total;
  };
  // The first case trips the cap of one address and the second the cap of the server: one
  // logged-on connection plus three others fill a total of 4.
  const Case cases[] = {{"cap of one address", 3, 100}, {"cap of the server", 100, 4}};
  const std::string login = CallRequest(Text(EncodeCallRequest("login", RpcValue())));
  const std::string echo = CallRequest(Text(EncodeCallRequest("echo", RpcValue())));
  for (const Case& c : cases) {
    RpcServerSettings settings;
    settings.encrypt = false;
    settings.logon = UserLogonRule();
    settings.maxUntrustedPerAddress = c.perAddress;
    settings.maxConnections = c.total;
    Start(settings);
    RawConnection trusted(server_->port());
    trusted.Send(login);
    // The session id comes back in the answer's "sid" header.
    const std::string sid = RawConnection::HeaderOf(trusted.ReceiveAnswer(), "sid");
    ASSERT_EQ(sid.size(), 32u) << c.name;
    std::vector<std::unique_ptr<RawConnection>> untrusted;
    for (std::size_t i = 0; i < 3; ++i) {
      untrusted.push_back(std::make_unique<RawConnection>(server_->port()));
      // Waits for the server to hold each new connection before opening the next, so their order
      // by age is known.
      ASSERT_TRUE(HoldsConnections(i + 2)) << c.name;
    }
    // A call of a session that is not logged on is answered but earns no trust, so this connection
    // stays the oldest untrusted one.
    untrusted[0]->Send(echo);
    EXPECT_EQ(StatusLine(untrusted[0]->ReceiveAnswer()), "HTTP/1.1 200 OK") << c.name;

    // One more connection goes over the cap: the oldest untrusted connection is closed, while the
    // next one and the newcomer stay.
    RawConnection newcomer(server_->port());
    EXPECT_TRUE(untrusted[0]->ClosedWithin(2s)) << c.name;
    EXPECT_FALSE(untrusted[1]->ClosedWithin(100ms)) << c.name;
    EXPECT_FALSE(newcomer.ClosedWithin(100ms)) << c.name;
    // The logged-on connection was never a candidate and still serves calls of its session.
    trusted.Send(CallRequest(Text(EncodeCallRequest("count", RpcValue())), "sid: " + sid + "\r\n"));
    EXPECT_EQ(StatusLine(trusted.ReceiveAnswer()), "HTTP/1.1 200 OK") << c.name;
    // Destroys the server before the next case starts one with other caps.
    server_.reset();
  }

  RpcServerSettings settings;
  settings.encrypt = false;
  settings.logon = UserLogonRule();
  settings.maxConnections = 1;
  Start(settings);
  RawConnection trusted(server_->port());
  trusted.Send(login);
  EXPECT_EQ(StatusLine(trusted.ReceiveAnswer()), "HTTP/1.1 200 OK");
  RawConnection refused(server_->port());
  // With the only slot held by a logged-on connection, the new connection itself is closed.
  EXPECT_TRUE(refused.ClosedWithin(2s));
  EXPECT_FALSE(trusted.ClosedWithin(100ms));
}

// The stall limit cuts a read or write that moves no byte, not one that
// keeps moving for longer than the limit in all.
TEST_F(RpcServerTest, OnlyTransfersThatStopMovingAreCut) {
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.stallTimeout = 200ms;
  Start(settings);

  // A body that arrives a byte every 40 ms, for about a second.
  const std::string body = Text(EncodeCallRequest("echo", Params({{"s", RpcValue::String("trickle")}})));
  RawConnection trickle(server_->port());
  trickle.Send("POST /TEST HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n");
  // One byte every 40 ms stays under the 200 ms stall limit although the whole body takes about a
  // second.
  for (const char c : body) {
    std::this_thread::sleep_for(40ms);
    trickle.Send(std::string(1, c));
  }
  EXPECT_EQ(StatusLine(trickle.ReceiveAll()), "HTTP/1.1 200 OK");

  // A 6 MiB answer (more than the system's buffers hold) read 64 KiB at a
  // time with pauses, well past the limit in all; and one whose reader
  // stops.
  const std::string big = CallRequest(
      Text(EncodeCallRequest("big", Params({{"size", RpcValue::Integer(6 << 20)}}))), "Connection: close\r\n");
  // The 64 KiB receive buffer keeps the server's writes waiting on this reader.
  RawConnection slowReader(server_->port(), 64 * 1024);
  slowReader.Send(big);
  const std::string answer = slowReader.ReceiveAll(10ms);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  // Larger than 6 MiB because the headers come on top of the body.
  EXPECT_GT(answer.size(), 6u << 20);
  RawConnection stoppedReader(server_->port(), 64 * 1024);
  stoppedReader.Send(big);
  // 600 ms without reading is past the stall limit, so the server cuts the answer short.
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(stoppedReader.ReceiveAll().size(), 6u << 20);
}

// A body read waits while the memory budget is used up, however long,
// and goes on once memory is released; what a request's work keeps for its
// answer stays held until the answer has been written.
TEST_F(RpcServerTest, ReadsWaitForTheMemoryBudget) {
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.stallTimeout = 200ms;
  settings.memoryBudget = &budget_;
  Start(settings);
  const std::string text(100 * 1024, 's');

  // Takes the whole capacity, so the server cannot reserve memory for the body.
  std::optional<MemoryBudget::Reservation> held = budget_.TryAcquire(budget_.Capacity());
  ASSERT_TRUE(held);
  std::future<std::string> waiting = std::async(std::launch::async, [&] {
    RpcClientSettings plain = PlainClientSettings();
    // Without compression the body is at least as large as the 100 KiB text.
    plain.compress = false;
    return RpcClient(plain).call("echo", Params({{"s", RpcValue::String(text)}})).asRecord().get("s").asString();
  });
  // Still waiting after 800 ms, four times the stall limit: waiting for memory is not a stall.
  EXPECT_EQ(waiting.wait_for(800ms), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), text);
  // Everything the server reserved is released once the answer is out.
  EXPECT_TRUE(test::WaitUntil([&] { return budget_.Held() == 0; }, 2s, 10ms));

  // An 8 MiB answer that keeps 300,000 bytes, to a reader that pauses.
  RawConnection reader(server_->port(), 64 * 1024);
  reader.Send(CallRequest(Text(EncodeCallRequest("keep", Params({{"bytes", RpcValue::Integer(300000)},
                                                                  {"size", RpcValue::Integer(8 << 20)}}))),
                          "Connection: close\r\n"));
  // The 300,000 bytes are held while the 8 MiB answer is still being written to a reader that has
  // not read it yet.
  EXPECT_TRUE(test::WaitUntil([&] { return budget_.Held() >= 300000; }, 2s, 10ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(budget_.Held(), 300000u);
  EXPECT_EQ(StatusLine(reader.ReceiveAll()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(test::WaitUntil([&] { return budget_.Held() == 0; }, 2s, 10ms));
}

TEST_F(RpcServerTest, StopIsPromptWhileReadsWaitForMemoryOrTrickle) {
  RpcServerSettings settings;
  settings.encrypt = false;
  settings.memoryBudget = &budget_;
  Start(settings);
  std::optional<MemoryBudget::Reservation> held = budget_.TryAcquire(budget_.Capacity());
  // One connection waits for memory for its 100,000-byte body; the other has sent 3 of its 100
  // announced bytes.
  RawConnection waiting(server_->port());
  waiting.Send("POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
  RawConnection trickling(server_->port());
  trickling.Send("POST /TEST HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(HoldsConnections(2));
  std::this_thread::sleep_for(200ms);

  const auto start = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(waiting.ClosedWithin(1s));
  EXPECT_TRUE(trickling.ClosedWithin(1s));
  // Only the test's own reservation is still held; the stopped reads left nothing behind.
  EXPECT_EQ(budget_.Held(), budget_.Capacity());
}

// A remote function that postpones its call until a time set by its first
// run, and counts its runs.
class PostponingFunction {
 public:
  explicit PostponingFunction(std::chrono::milliseconds aWait) : wait_(aWait) {}

  // The first run fixes the due time; every run before it postpones the call until then, and a run
  // at or after it answers with the number of runs. The mutex guards the state because runs can
  // come from different threads.
  void operator()(RpcCallContext& aCall) {
    std::lock_guard guard(lock_);
    ++runs_;
    const auto now = RpcCallContext::Clock::now();
    if (!due_) due_ = now + wait_;
    if (now < *due_) {
      aCall.postpone(*due_);
      return;
    }
    aCall.result.setInteger(runs_);
  }
  int runs() const {
    std::lock_guard guard(lock_);
    return runs_;
  }

 private:
  const std::chrono::milliseconds wait_;
  mutable std::mutex lock_;
  int runs_ = 0;
  std::optional<RpcCallContext::Clock::time_point> due_;
};

// A postponed call waits without a worker: with one worker, other clients'
// calls go on meanwhile; the call then runs again and is answered.
TEST_F(RpcServerTest, PostponedCallsHoldNoWorkerAndRunAgainAtTheirTime) {
  PostponingFunction later(3s);
  functions_.registerFunction("later", std::ref(later));
  RpcServerSettings settings;
  settings.threads = 1;
  Start(settings);
  const auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    RpcClient client(ClientSettings());
    return client.call("later").asInteger();
  });
  // The call has run once and now waits.
  ASSERT_TRUE(test::WaitUntil([&] { return later.runs() == 1; }, 5s, 5ms));

  RpcClient other(ClientSettings());
  // The single worker still serves another client while the postponed call waits.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(other.call("count").asLargeInt(), i + 1);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered before its time";
  EXPECT_EQ(later.runs(), 1) << "ran again before its time";

  // A result of 2 shows the call ran exactly twice; 2,900 ms instead of 3 s leaves room for clock
  // steps.
  EXPECT_EQ(waiting.get(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
  // Both runs of the call without a "sid" were in one session.
  EXPECT_EQ(server_->sessions().size(), 2u);
}

TEST_F(RpcServerTest, StopEndsTheWaitOfAPostponedCall) {
  // A due time 60 s away, far beyond the test's limits.
  PostponingFunction later(60s);
  functions_.registerFunction("later", std::ref(later));
  Start();
  auto waiting = std::async(std::launch::async, [&] {
    RpcClient client(ClientSettings());
    client.call("later");
  });
  ASSERT_TRUE(test::WaitUntil([&] { return later.runs() == 1; }, 5s, 5ms));
  const auto start = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Stopping ends the wait with a transport error and never runs the call a second time.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(waiting.get(), ERpcTransportError);
  EXPECT_EQ(later.runs(), 1);
}

// Handlers see the client's address as the IPv4 world knows it (not the
// IPv4-mapped form of the dual-stack listener) and its port.
TEST_F(RpcServerTest, CallsSeeTheClientsAddressAndPort) {
  functions_.registerFunction("peer", [](RpcCallContext& c) {
    RpcRecord& record = c.result.newRecord();
    record.setString("address", c.peerAddress);
    record.setInteger("port", c.peerPort);
  });
  RpcServerSettings settings;
  settings.encrypt = false;
  RpcServer server(settings, functions_);  // every local address
  server.listen();
  RpcClientSettings clientSettings;
  clientSettings.host = "127.0.0.1";
  clientSettings.port = server.port();
  clientSettings.encrypt = false;
  // Binds the client to another loopback address so the reported address cannot come from a
  // default.
  clientSettings.localAddress = "127.0.0.3";
  RpcClient client(clientSettings);
  const RpcValue peer = client.call("peer");
  EXPECT_EQ(peer.asRecord().get("address").asString(), "127.0.0.3");
  EXPECT_NE(peer.asRecord().get("port").asInteger(), 0);
}

// Refuses the requests of sessions that are not logged on from their header.
class RefusingProvider final : public RpcDataProvider {
 public:
  bool checkRequest(const HttpRequest& aRequest) override { return aRequest.path == "/GUARDED"; }
  void dataReceived(RpcRequestContext&) override {}
  // Returning true makes the server send this response, header included, in place of its own
  // refusal.
  bool answerNotLoggedOn(const HttpRequest&, HttpResponse& aResponse) override {
    aResponse.headers.set("exception", "refused");
    return true;
  }
};

// The server's log: each call at debug, and the refusals a flood causes.
TEST_F(RpcServerTest, CallsAndRefusalsAreLogged) {
  test::LogCapture log;
  RefusingProvider provider;
  providers_.push_back(&provider);
  RpcServerSettings settings;
  settings.handshakeTimeout = 300ms;
  settings.logon = UserLogonRule();
  Start(settings);
  RpcClient client(ClientSettings());
  // execute returns the error as a value instead of throwing, so the logon afterwards goes on.
  client.execute("fail");
  client.call("login");
  EXPECT_EQ(log.Matching("Remote call \"fail\" from 127.0.0.1 port ").size(), 1u) << log.Text();
  const auto failed = log.Matching(": error \"it went wrong\"");
  ASSERT_EQ(failed.size(), 1u) << log.Text();
  EXPECT_EQ(failed[0].level, LogLevel::Debug);
  EXPECT_EQ(log.Matching("Remote call \"login\" from 127.0.0.1 port ").size(), 1u) << log.Text();

  // A connection that never starts TLS is closed after the 300 ms handshake limit, and the log
  // names the limit.
  RawConnection silent(server_->port());
  EXPECT_EQ(silent.ReceiveAll(), "");
  EXPECT_TRUE(test::WaitUntil(
      [&] { return !log.Matching(": no TLS handshake within 300 ms").empty(); }, 2s, 10ms))
      << log.Text();

  RpcClientSettings wrong = ClientSettings();
  wrong.secureKey = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  RpcClient stranger(wrong);
  EXPECT_THROW(stranger.call("count"), ERpcTransportError);
  EXPECT_TRUE(test::WaitUntil([&] { return !log.Matching("HTTP server: TLS handshake with 127.0.0.1 port").empty(); },
                              2s, 10ms))
      << log.Text();

  HttpHeaders headers;
  RpcClient anonymous(ClientSettings());
  // One byte over the limit before a logon, sent by a client that never logged on.
  anonymous.request("POST", "/TEST", headers, TBytes(kMaxAnonymousRequestBodySize + 1, 1));
  const auto refused = log.Matching("HTTP server: refused the body of a request to \"/TEST\" from 127.0.0.1 port ");
  ASSERT_EQ(refused.size(), 1u) << log.Text();
  EXPECT_NE(refused[0].text.find("over the limit of 65536 bytes before a logon"), std::string::npos) << log.Text();

  RpcClient guarded(ClientSettings());
  // The provider's header reaches the client, and the log records the refused request with its
  // path.
  EXPECT_EQ(guarded.request("PUT", "/GUARDED", headers, TBytes(100, 1)).headers.get("exception"), "refused");
  EXPECT_EQ(log.Matching("HTTP server: refused a request to \"/GUARDED\" from 127.0.0.1 port ").size(), 1u)
      << log.Text();
}

TEST(RpcSessionLogTest, ExpiryIsLoggedAtDebugWithoutIdentifiers) {
  test::LogCapture log;
  RpcSessionTable table(2s);
  std::string id;
  {
    // Both uses end at the closing brace, so both sessions are idle for the expiry below.
    const RpcSessionUse first = table.open();
    const RpcSessionUse second = table.open();
    id = first->id();
  }
  // Three seconds on is past the 2 s lifetime, so both sessions close and the count returned is 2.
  ASSERT_EQ(table.expireIdle(RpcSessionTable::Clock::now() + 3s), 2u);
  const auto lines = log.Matching("Closed 2 sessions unused for 2 s");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_EQ(lines[0].level, LogLevel::Debug);
  // No log line may carry a session id.
  EXPECT_EQ(log.Matching(id).size(), 0u);
}

}  // namespace
}  // namespace flk
