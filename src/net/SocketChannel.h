#pragma once
// A connected TCP socket, plain or TLS, with blocking byte I/O built on a
// non-blocking descriptor and poll(): every wait for the peer has a limit,
// after which the channel closes and the call throws ENetTimeout. Any other
// transport failure also closes the channel before it throws ENetError.
// Internal to src/net.
//
// Threads: one thread at a time (the owner) does all I/O, the handshake and
// Close; Abort may be called from any thread at any time.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "net/Socket.h"
#include "net/SocketBio.h"
#include "net/TlsPsk.h"

namespace flk::net::detail {

// How long one receive may wait for the peer: each wait at most `eachWait`,
// and none past `notAfter`; a wait that `notAfter` ends fails with
// `lateMessage` rather than the usual time-out text.
struct WaitLimit {
  std::chrono::milliseconds eachWait;
  Clock::time_point notAfter = Clock::time_point::max();
  std::string_view lateMessage = {};
};

class SocketChannel {
 public:
  // Takes a connected socket; it is switched to non-blocking mode.
  explicit SocketChannel(UniqueFd socket);
  ~SocketChannel();
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  // Runs the whole TLS handshake in `role` with a context configured by
  // ConfigureTlsPsk; it must end within `limit`. Afterwards all I/O is
  // encrypted. Throws ENetError "TLS handshake failed: REASON" or
  // ENetTimeout; the channel is closed then.
  void StartTls(SSL_CTX* context, TlsRole role, std::chrono::milliseconds limit);
  // The server's handshake, one step at a time: sets TLS up on the first
  // call, then goes on with what the peer has sent. True once the handshake
  // is complete; false when it waits for the peer's next bytes (call again
  // when the socket is readable). A wait for room to send ends by
  // `deadline`, which is `limit` after the connection began. Throws as
  // StartTls.
  bool ContinueServerTls(SSL_CTX* context, Clock::time_point deadline, std::chrono::milliseconds limit);

  // Receives between 1 and `size` bytes, waiting for the peer within
  // `limit`. Throws ENetError when the peer closed or the channel failed or
  // is closed, ENetTimeout when nothing came in time.
  std::size_t ReceiveSome(void* buffer, std::size_t size, const WaitLimit& limit);
  // Sends all `size` bytes; each wait for room to send lasts at most
  // `waitLimit`. Throws as ReceiveSome.
  void SendAll(const void* data, std::size_t size, std::chrono::milliseconds waitLimit);
  // Whether received bytes wait in TLS's buffer, to be read without the
  // socket.
  bool HasPendingInput() const noexcept;

  int fd() const noexcept { return fd_; }
  bool IsOpen() const noexcept { return open_.load(std::memory_order_relaxed); }
  // Ends the connection (a TLS close notification first, when TLS is up and
  // healthy); further I/O throws ENetError. Idempotent.
  void Close() noexcept;
  // Ends the sending direction only (a TLS close notification, then the
  // socket's sending side is shut down); receiving goes on until the peer
  // closes. Further sends fail.
  void CloseSending() noexcept;
  // CloseSending, then drops what the peer still sends (without decrypting
  // it) until it closes, `until` passes or `maxBytes` were dropped, then
  // Close: a peer that is still sending gets no reset, which would destroy
  // what it has not read yet.
  void DrainAndClose(Clock::time_point until, std::uint64_t maxBytes) noexcept;
  // Shuts the socket down so that the owner's current or next call throws
  // at once (also one that would find bytes already received); the owner
  // still closes the channel, which then resets the connection.
  void Abort() noexcept;

 private:
  enum class Direction { Receive, Send };
  // Closes the channel and throws `error`.
  template <typename Error>
  [[noreturn]] void Fail(const std::string& message);
  // Waits for `events` until `deadline`; fails with `timeoutMessage` when it
  // passes.
  void Await(short events, Clock::time_point deadline, std::string_view timeoutMessage);
  // Waits for `events` within `limit`; fails with `timeoutMessage` (or the
  // limit's late message) when it passes.
  void Await(short events, const WaitLimit& limit, std::string_view timeoutMessage);
  // Creates the TLS state of `role` on the socket.
  void BeginTls(SSL_CTX* context, TlsRole role);
  // Goes on with the handshake as far as it can without the peer's next
  // bytes, waiting for room to send until `deadline`: true when it is
  // complete.
  bool HandshakeStep(Clock::time_point deadline, std::string_view timeoutMessage);
  // The error text for a peer that went away or a failed system call.
  std::string TransportError(Direction direction, int errorNumber) const;
  [[noreturn]] void FailTls(Direction direction, int sslError);
  void EnsureOpen() const;

  mutable std::mutex mutex_;  // guards fd_ against Abort racing with Close
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  SocketBioState bioState_;
  bool tlsHealthy_ = false;
  std::atomic<bool> open_{true};
  std::atomic<bool> aborted_{false};
};

}  // namespace flk::net::detail
