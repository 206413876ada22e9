#pragma once
// A connected TCP socket, plain or TLS, with blocking byte I/O built on a
// non-blocking descriptor and poll(): every wait for the peer has a limit,
// after which the channel closes and the call throws ENetTimeout. Any other
// transport failure also closes the channel before it throws ENetError.
// Internal to src/net.
//
// Threads: one owner thread does all I/O, StartTls and Close; Abort may be
// called from any thread at any time.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "net/Socket.h"
#include "net/SocketBio.h"
#include "net/TlsPsk.h"

namespace flk::net::detail {

class SocketChannel {
 public:
  // Takes a connected socket; it is switched to non-blocking mode.
  explicit SocketChannel(UniqueFd socket);
  ~SocketChannel();
  SocketChannel(const SocketChannel&) = delete;
  SocketChannel& operator=(const SocketChannel&) = delete;

  // Runs the TLS handshake in `role` with a context configured by
  // ConfigureTlsPsk; the whole handshake must end within `limit`. Afterwards
  // all I/O is encrypted. Throws ENetError "TLS handshake failed: REASON" or
  // ENetTimeout; the channel is closed then.
  void StartTls(SSL_CTX* context, TlsRole role, std::chrono::milliseconds limit);

  // Receives between 1 and `size` bytes, waiting at most `waitLimit` for the
  // peer. Throws ENetError when the peer closed or the channel failed or is
  // closed, ENetTimeout when nothing came in time.
  std::size_t ReceiveSome(void* buffer, std::size_t size, std::chrono::milliseconds waitLimit);
  // Sends all `size` bytes; each wait for room to send lasts at most
  // `waitLimit`. Throws as ReceiveSome.
  void SendAll(const void* data, std::size_t size, std::chrono::milliseconds waitLimit);

  bool IsOpen() const noexcept { return open_.load(std::memory_order_relaxed); }
  // Ends the connection (a TLS close notification first, when TLS is up and
  // healthy); further I/O throws ENetError. Idempotent.
  void Close() noexcept;
  // Ends the sending direction only (a TLS close notification, then the
  // socket's sending side is shut down); receiving goes on until the peer
  // closes. Further sends fail.
  void CloseSending() noexcept;
  // Shuts the socket down so that the owner's current or next wait ends at
  // once and its call throws; the owner still closes the channel.
  void Abort() noexcept;

 private:
  enum class Direction { Receive, Send };
  // Closes the channel and throws `error`.
  template <typename Error>
  [[noreturn]] void Fail(const std::string& message);
  // Waits for `events` until `deadline`; fails with `timeoutMessage` when it
  // passes.
  void Await(short events, Clock::time_point deadline, const std::string& timeoutMessage);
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
