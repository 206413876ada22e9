#pragma once
// Helpers of the net layer's tests: TLS contexts, the test server's command
// handler, a record of the server's errors, and raw loopback sockets.

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/TcpConnection.h"
#include "net/TlsPsk.h"
#include "support/RawTcpClient.h"

namespace flk::net::test {

inline constexpr std::string_view kTestKey = "0123456789ABCDEF0123456789ABCDEF";
// Every wait of a test is bounded by this.
inline constexpr std::chrono::seconds kTestWait{10};

struct SslCtxFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A context configured by ConfigureTlsPsk.
SslCtxPtr PskContext(TlsRole role, std::string_view keyText = kTestKey);

// The errors that ended the test server's connections, as "class: message".
class ServerLog {
 public:
  void Add(std::string entry);
  // Waits (bounded) until an entry holds `text`; returns that entry, or ""
  // when none came.
  std::string WaitFor(std::string_view text);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The test server's commands, one per handler call:
//   ECHO   reads a line and writes it back
//   INT    reads an int64, writes it in decimal as a line, then as an int64
//   TEXT   writes a line of UTF-8 text with non-ASCII characters
//   STREAM reads a stream, writes its size as a line, then writes it back
//          with WriteInt64 + WriteStream
//   HOLD   writes "holding", then reads a line and writes it back
//   TRUST  marks the connection trusted and writes "trusted"
//   REFUSE writes "refused" and ends the connection with DrainAndClose
// Errors are added to `log` and rethrown.
void ServeTestCommand(TcpConnection& connection, ServerLog& log);

// The UTF-8 text of TEXT, and what the wire carries for it.
inline constexpr std::string_view kNonAsciiText = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF.";
inline constexpr std::string_view kNonAsciiOnWire = "Gr??e ? ? ?.\r\n";

using flk::test::BigEndian;
using flk::test::RandomBytes;

}  // namespace flk::net::test
