#pragma once
// A synchronous client of the remote-call server: one connection, kept
// alive between requests and opened again (once, transparently) when the
// server closed an idle connection. Not thread-safe: one thread at a time.
//
// The client keeps the newest session identifier ("sid") the server gave it
// and sends it with every later request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "net/TcpConnection.h"
#include "rpc/HttpMessage.h"
#include "rpc/RpcValue.h"

namespace flk {

// The transport failed: refused, timed out, TLS handshake failed, connection
// lost, or an answer that is not a valid remote-call answer.
FLK_DECLARE_EXCEPTION(ERpcTransportError, Exception);
// The remote call answered with an error; the message is its text.
FLK_DECLARE_EXCEPTION(ERpcCallError, Exception);

struct RpcClientSettings {
  std::string host = "localhost";
  std::uint16_t port = 8080;
  // The local address the connection is made from (a numeric address of
  // the family of the server's); empty: the system chooses. Not used for
  // the transfer channel.
  std::string localAddress;
  bool encrypt = true;          // TLS 1.3 with the pre-shared key below
  std::string secureKey;
  bool compress = false;        // compress large requests, accept compressed answers
  std::string modulePath = "/TEST";
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);  // TCP connect + TLS handshake
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(120); // one request and its answer
};

// Largest answer body the client reads.
inline constexpr std::size_t kMaxResponseBodySize = 256 * 1024 * 1024;

class RpcClient {
 public:
  explicit RpcClient(RpcClientSettings aSettings);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls a remote function with named parameters (a Record, or null for
  // none) and returns its result. Throws ERpcCallError with the error text
  // when the call answered with an error, ERpcTransportError when the
  // transport failed.
  RpcValue call(std::string_view aFunction, const RpcValue& aParams = RpcValue());
  // The same, but an error answer is returned as an Exception-kind value.
  RpcValue execute(std::string_view aFunction, const RpcValue& aParams = RpcValue());

  // A raw request to `aTarget` with the given headers and body; the "sid"
  // header is added when absent and the client holds a session. Returns the
  // answer whatever its status. Throws ERpcTransportError.
  HttpResponse request(std::string_view aMethod, std::string_view aTarget, const HttpHeaders& aHeaders,
                       TBytes aBody = {});

  // A new connection to the server's TCP transfer channel at `aPort` on the
  // same host, TLS-keyed like the calls when they are encrypted; each wait
  // of it is bounded by the request time-out. Throws ERpcTransportError when
  // it cannot be opened; its own I/O throws net::ENetError.
  std::unique_ptr<net::TcpConnection> openTransferChannel(std::uint16_t aPort);

  // Opens the connection now (requests open it when needed).
  void connect();
  bool isConnected() const;
  void disconnect();

  const std::string& sessionId() const noexcept;
  void setSessionId(std::string aId);
  const RpcClientSettings& settings() const noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace flk
