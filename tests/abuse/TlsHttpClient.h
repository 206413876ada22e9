#pragma once
// An attacker's HTTP client: TLS with the service's pre-shared key, then
// whatever bytes the test writes, well-formed or not, and answers read back
// as they come. Every wait for the server is bounded.
//
// Not thread-safe: one thread uses a client. A TlsClientContext may be
// shared by clients on any number of threads. A write to a connection the
// server closed fails; it raises no SIGPIPE (which programs the tests start
// would inherit if the test ignored it).

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"
#include "rpc/HttpMessage.h"

namespace flk::test {

// A TLS client context keyed with `aKey` (the service's secure key text).
class TlsClientContext {
 public:
  // Throws net::ENetError when OpenSSL refuses the settings.
  explicit TlsClientContext(std::string_view aKey);
  SSL_CTX* get() const noexcept { return context_.get(); }

 private:
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context_;
};

// An answer as read from the wire; the body is as sent (never inflated).
struct RawAnswer {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The head of a request: request line, a Host field, `aFields` in order
// and the empty line. Add Content-Length or Transfer-Encoding yourself.
std::string RequestHead(std::string_view aMethod, std::string_view aTarget,
                        const std::vector<std::pair<std::string, std::string>>& aFields);
// A remote call to /TEST with a plain body and its Content-Length; `aSid`
// is sent when not empty.
std::string CallRequest(std::string_view aBody, std::string_view aSid = {});

class TlsHttpClient {
 public:
  // Connects to `aHost` (an IPv4 or IPv6 literal) at `aPort` and runs the
  // TLS handshake; each later wait for the server lasts at most `aWait`.
  // Throws std::runtime_error when the connection or the handshake fails.
  TlsHttpClient(const TlsClientContext& aContext, std::string_view aHost, std::uint16_t aPort,
                std::chrono::milliseconds aWait);
  ~TlsHttpClient();
  TlsHttpClient(const TlsHttpClient&) = delete;
  TlsHttpClient& operator=(const TlsHttpClient&) = delete;

  // Sends all of `aBytes`; false once the server no longer takes bytes (it
  // closed the connection, or nothing moved for the wait).
  bool Send(std::string_view aBytes);
  // The next answer: status line, header fields and a body of its
  // Content-Length (none without one). Nullopt when the connection ended or
  // the wait passed before it was complete.
  std::optional<RawAnswer> ReadAnswer();
  // True when the server ends the connection within the wait; what it sends
  // before is dropped.
  bool PeerCloses();

 private:
  // Reads more decrypted bytes into received_; false when the connection
  // ended or nothing came within the wait.
  bool Receive();

  UniqueFd socket_;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds wait_;
  std::string received_;  // read but not yet taken by an answer
};

}  // namespace flk::test
