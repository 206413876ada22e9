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
// "sid". Answers to malformed requests: 400 (undecodable body), 404 (other
// paths), 405 (another method on the module path), 413 (body over the
// limit), 431 (request line and headers over the limit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/HttpMessage.h"
#include "rpc/RpcFunctionGroup.h"
#include "rpc/RpcSession.h"
#include "rpc/TransferLimits.h"

namespace flk {

// Limits of one request (the body limit: rpc/TransferLimits.h).
inline constexpr std::size_t kMaxRequestHeaderSize = 16000;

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
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(120);  // TLS + first header
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(300);       // keep-alive
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(120);      // inside a request
  std::chrono::milliseconds sessionLifetime = std::chrono::seconds(600);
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
