#pragma once
// The HTTP server of remote calls and raw transfers.
//
// Listens on every local address (IPv6 and IPv4 through one dual-stack
// socket, IPv4 alone where IPv6 is absent). A few I/O threads run one
// coroutine per connection: optional TLS handshake (pre-shared key), then
// requests with keep-alive, each within the limits below. Work for a request
// runs on a pool of at most `threads` worker threads, never on an I/O
// thread, so an idle or slow client holds no worker.
//
// For each request the data providers are asked first (in the order they
// were added); a provider that accepts the request gets it with its complete
// body and fills the response. Otherwise a POST to the module path (letter
// case ignored) is a remote call: the body is a MessagePack call request,
// the call runs in the session named by the "sid" header (a new one when
// there is none or it is not live), and the answer carries the session's
// "sid".
//
// Limits, decided from the header before the body is read. The body limit
// depends on the request's session (the "sid" header) under the logon
// rule: a session that is not logged on may send maxAnonymousBodySize bytes
// (after inflating), a logged-on one maxBodySize. A provider may refuse the
// requests of sessions that are not logged on outright (answerNotLoggedOn):
// their bodies are then not read at all. A body over its limit (by its
// Content-Length, or once it passes it) is not read or inflated further: a
// remote call of a session that is not logged on gets the rule's refusal as
// its error result, just as such a call gets it otherwise, every other
// request 413; the connection then closes. Request bodies are reserved from
// a memory budget before they are buffered: bodies of sessions that are not
// logged on from the server's own (kAnonymousBodiesBudget), logged-on ones
// from the daemon's (memoryBudget) and, for a body announced as no larger
// than a body before the logon may be, when that has no room from the
// server's own, so calls go on while large parts hold the daemon's. A
// read waits while its budgets are used up, and the reservations live until
// the answer has been written,
// together with what the request's work kept for its answer
// (AnswerMemoryScope, base/MemoryBudget.h).
//
// Answers to malformed requests, each closing the connection: 400 (a
// Transfer-Encoding other than chunked, an undecodable header or body,
// broken deflate data), 404 (other paths), 405 (another method on the module
// path), 413 (body over the limit), 415 (a Content-Encoding other than
// deflate), 431 (request line and headers over kMaxRequestHeaderSize bytes
// or kMaxRequestHeaderFields fields). When the client may still be sending
// the request, the server reads and drops what follows for a short while
// (lingerTimeout, at most a few MiB) before it closes, so that the client
// sees the answer rather than a reset connection.
//
// Connections: at most maxConnections, and at most maxUntrustedPerAddress
// per client address that have not yet carried a request of a logged-on
// session (checked after the request ran, so a logon counts); at either cap
// the oldest such connection is closed to make room (net/
// ConnectionAdmission.h). Time-outs: TLS handshake plus the first request
// header, keep-alive wait for the next request, and inside a request a read
// or write that moves no byte (re-armed whenever bytes move: by every read
// that brings bytes and every written piece of an answer, at most 16 KiB);
// time spent waiting for a worker or for the memory budget is not limited.
//
// A remote call may be postponed by its hooks or its function
// (RpcCallContext::postpone): the worker drops it, the connection waits for
// the time on a timer (no thread, no time-out; closing the connection or
// stopping the server ends the wait) and the call runs again from the start
// on a worker. The client is answered once a run is not postponed.
//
// Clients are named by address and port (an IPv4-mapped IPv6 address as
// IPv4, in requests, calls, events and the log). Logged (base/Log.h): each
// remote call at debug; connections closed before their first request or
// whose TLS handshake failed, and bodies refused for their size or for want
// of a logon, each kind through a rate limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/MemoryBudget.h"
#include "net/ConnectionAdmission.h"
#include "rpc/HttpMessage.h"
#include "rpc/RpcFunctionGroup.h"
#include "rpc/RpcSession.h"
#include "rpc/TransferLimits.h"

namespace flk {

// Limits of one request's head (the body limits: rpc/TransferLimits.h).
inline constexpr std::size_t kMaxRequestHeaderSize = 16000;
inline constexpr std::size_t kMaxRequestHeaderFields = 100;
inline constexpr std::size_t kMaxHttpConnections = 4096;

// How the server tells requests of logged-on sessions from the others.
// Without a test every session counts as logged on.
struct RpcLogonRule {
  // Whether `aSession` is logged on; null when the request names no live
  // session. Runs on server threads (I/O threads too): quick, no I/O.
  std::function<bool(const RpcSession* aSession)> isLoggedOn;
  // The error result a remote call of a session that is not logged on gets.
  std::string refusal;
};

struct RpcServerSettings {
  std::uint16_t port = 0;          // 0 picks a free port (see RpcServer::port())
  std::string bindAddress;         // one local address; empty: every local address
  bool encrypt = true;             // TLS 1.3 with the pre-shared key below
  std::string secureKey;
  bool compress = true;            // answer compressed when the client accepts it
  std::string modulePath = "/TEST";
  std::size_t threads = 64;        // request workers
  std::size_t ioThreads = 2;
  // Time-outs; zero switches one off.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);  // TLS + first header
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(300);      // keep-alive
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(120);     // no byte moving inside a request
  std::chrono::milliseconds lingerTimeout = std::chrono::seconds(2);      // draining before a close
  std::chrono::milliseconds sessionLifetime = std::chrono::seconds(600);
  // Limits (see above).
  std::size_t maxConnections = kMaxHttpConnections;
  std::size_t maxUntrustedPerAddress = net::kMaxUntrustedPerAddress;
  std::size_t maxBodySize = kMaxRequestBodySize;
  std::size_t maxAnonymousBodySize = kMaxAnonymousRequestBodySize;
  // Request bodies held at once; null: no budget. Must outlive the server.
  MemoryBudget* memoryBudget = nullptr;
  RpcLogonRule logon;
};

// What the server tells its owner; every handler is optional and runs on a
// server thread.
struct RpcServerEvents {
  std::function<void()> listenStart;
  std::function<void()> listenStop;
  std::function<void(const std::string& aError)> listenError;
  std::function<void(const std::string& aPeer)> clientConnect;
  std::function<void(const std::string& aPeer)> clientDisconnect;
  std::function<void(const std::shared_ptr<RpcSession>&)> sessionOpen;
  std::function<void(const std::shared_ptr<RpcSession>&)> sessionClose;
};

// A request as a data provider sees it.
class RpcRequestContext {
 public:
  RpcRequestContext(const HttpRequest& aRequest, HttpResponse& aResponse, RpcSessionTable& aSessions)
      : request_(aRequest), response_(aResponse), sessions_(aSessions) {}

  const HttpRequest& request() const noexcept { return request_; }
  HttpResponse& response() noexcept { return response_; }
  // Looks a session up by identifier and makes it the request's session,
  // in use until the request ends; false when there is none.
  bool findSession(std::string_view aId);
  // The request's session; empty until findSession found one.
  const RpcSessionUse& session() const noexcept { return session_; }
  RpcSessionTable& sessions() noexcept { return sessions_; }

 private:
  const HttpRequest& request_;
  HttpResponse& response_;
  RpcSessionTable& sessions_;
  RpcSessionUse session_;
};

class RpcDataProvider {
 public:
  virtual ~RpcDataProvider() = default;
  // Whether this provider serves the request; sees the request line and
  // headers only (the body is not read yet). Runs on an I/O thread: decide
  // quickly and do no I/O.
  virtual bool checkRequest(const HttpRequest& aRequest) = 0;
  // Serves an accepted request with its complete body, on a worker thread.
  // An error thrown here answers 500 with the error's message.
  virtual void dataReceived(RpcRequestContext& aContext) = 0;
  // Fills the answer to an accepted request whose session is not logged on
  // (RpcServerSettings::logon) and returns true, so that the server sends it
  // without reading the body; false (the default) lets the request be read
  // within the body limit of such sessions and served. Runs on an I/O
  // thread: quick, no I/O.
  virtual bool answerNotLoggedOn(const HttpRequest& aRequest, HttpResponse& aResponse);
};

class RpcServer {
 public:
  // `aFunctions` and `aProviders` must outlive the server.
  RpcServer(RpcServerSettings aSettings, const RpcFunctionGroup& aFunctions,
            std::vector<RpcDataProvider*> aProviders = {}, RpcServerEvents aEvents = {});
  ~RpcServer();  // stops
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Starts listening (no effect while listening). Throws Exception when the
  // port cannot be bound; the listenError event reports it too.
  void listen();
  // Stops at once: closes the listener and every connection, waits for the
  // running requests to end. Sessions stay until they expire or the server
  // is destroyed. listen() may follow.
  void stop();
  bool isListening() const;
  // The listening port (the chosen one when the settings asked for 0).
  std::uint16_t port() const;
  std::size_t connectionCount() const;
  RpcSessionTable& sessions();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace flk
