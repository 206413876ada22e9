/*
 * Drives a connected non-blocking socket, plain or over TLS on the custom BIO, with waits through
 * poll. Each I/O loop tries the operation and turns would-block, or OpenSSL's WANT_READ and
 * WANT_WRITE, into an Await with a deadline. Any other outcome goes to Fail, which marks TLS
 * unhealthy, closes and throws. Abort sets aborted_ and shuts the socket down; the loops and error
 * texts check aborted_ first, so the owner's call ends with the abort text.
 */
#include "net/SocketChannel.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "net/NetError.h"
#include "net/SocketBio.h"

namespace flk::net::detail {

namespace {

constexpr const char* kPeerClosedText = "Connection closed by the peer";
constexpr const char* kAbortedText = "Connection closed by the server";
const std::string kHandshakeFailedText = "TLS handshake failed: ";

std::string HandshakeTimeoutText(std::chrono::milliseconds limit) {
  return "TLS handshake not completed within " + DurationText(limit);
}

}  // namespace

SocketChannel::SocketChannel(UniqueFd socket) : fd_(socket.release()) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    // errno is saved before close() can change it. fd_ is a plain int, so a constructor that
    // throws must close it here.
    const int error = errno;
    ::close(fd_);
    throw SystemError<ENetError>(error, "Cannot make a socket non-blocking");
  }
}

SocketChannel::~SocketChannel() { Close(); }

void SocketChannel::Close() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  if (ssl_ != nullptr) {
    // One try at a close notification; a peer that cannot take it now does
    // not get it.
    if (tlsHealthy_ && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) SSL_shutdown(ssl_);
    // Errors the shutdown queued are dropped, so they do not show up in a later OpenSSL reason on
    // this thread.
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (aborted_.load()) {
    // A reset: a peer that is still sending learns at once that nothing
    // takes its bytes any more (after a plain close it could wait on a
    // closed window until its own time limit).
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd_);
  fd_ = -1;
  open_.store(false, std::memory_order_relaxed);
}

void SocketChannel::CloseSending() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // The close notification goes out only once, and only after a completed handshake, because
  // tlsHealthy_ is set there.
  if (ssl_ != nullptr && tlsHealthy_ && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

void SocketChannel::DrainAndClose(Clock::time_point until, std::uint64_t maxBytes) noexcept {
  CloseSending();
  // TLS is not read any more: what comes is dropped as it is.
  tlsHealthy_ = false;
  char sink[16 * 1024];
  // The byte cap is checked after each read, so it can be passed by up to one read: with maxBytes
  // 20000, two reads of 16384 stop it at 32768.
  for (std::uint64_t dropped = 0; fd_ >= 0 && !aborted_.load() && dropped < maxBytes;) {
    // MSG_TRUNC: TCP drops the bytes without copying them.
    const ssize_t received = ::recv(fd_, sink, sizeof sink, MSG_TRUNC);
    if (received > 0) {
      dropped += static_cast<std::uint64_t>(received);
      continue;
    }
    // Zero means the peer has finished, and other errors end the drain. EINTR counts as
    // would-block and goes on to the wait.
    if (received == 0 || !WouldBlock(errno)) break;
    try {
      if (!WaitUntil(fd_, POLLIN, until)) break;
    } catch (const ENetError&) {
      break;
    }
  }
  Close();
}

void SocketChannel::Abort() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // aborted_ is set before the shutdown, so a call woken by the shutdown sees it and reports the
  // abort rather than a peer close.
  aborted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

template <typename Error>
void SocketChannel::Fail(const std::string& message) {
  // The channel is marked unhealthy so that Close sends no close notification over a failed TLS
  // session.
  tlsHealthy_ = false;
  Close();
  throw Error(message);
}

void SocketChannel::EnsureOpen() const {
  if (!IsOpen()) throw ENetError("Connection is closed");
}

void SocketChannel::Await(short events, Clock::time_point deadline, std::string_view timeoutMessage) {
  bool ready = false;
  try {
    ready = WaitUntil(fd_, events, deadline);
  } catch (const ENetError& error) {
    // poll's own failure is thrown again through Fail, so the channel is closed first.
    Fail<ENetError>(error.what());
  }
  if (!ready) Fail<ENetTimeout>(std::string(timeoutMessage));
}

void SocketChannel::Await(short events, const WaitLimit& limit, std::string_view timeoutMessage) {
  const auto deadline = Clock::now() + limit.eachWait;
  // The earlier end wins: with eachWait 30 s and notAfter 10 s away, the wait ends at notAfter and
  // fails with lateMessage.
  if (deadline <= limit.notAfter) {
    Await(events, deadline, timeoutMessage);
  } else {
    Await(events, limit.notAfter, limit.lateMessage);
  }
}

std::string SocketChannel::TransportError(Direction direction, int errorNumber) const {
  // This is checked first because, after Abort's shutdown, recv returns 0, which would otherwise
  // read as the peer closing.
  if (aborted_.load()) return kAbortedText;
  if (errorNumber == 0) return kPeerClosedText;
  return std::string(direction == Direction::Receive ? "Receiving failed: " : "Sending failed: ") +
         SystemErrorText(errorNumber);
}

void SocketChannel::FailTls(Direction direction, int sslError) {
  if (aborted_.load()) Fail<ENetError>(kAbortedText);
  // The BIO's peerClosed flag also counts, so a bare TCP close reads as the peer closing whatever
  // error OpenSSL reports.
  if (sslError == SSL_ERROR_ZERO_RETURN || bioState_.peerClosed) Fail<ENetError>(kPeerClosedText);
  // SYSCALL with an empty OpenSSL queue is a socket failure. Its errno was saved by the BIO,
  // because errno may have changed since.
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    Fail<ENetError>(TransportError(direction, bioState_.lastError));
  Fail<ENetError>("TLS error: " + OpenSslReason());
}

void SocketChannel::BeginTls(SSL_CTX* context, TlsRole role) {
  EnsureOpen();
  ERR_clear_error();
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) Fail<ENetError>(kHandshakeFailedText + OpenSslReason());
  // The BIO reads fd_ from bioState_, so it must be set before the BIO is made.
  bioState_.fd = fd_;
  BIO* bio = NewSocketBio(bioState_);
  if (bio == nullptr) Fail<ENetError>(kHandshakeFailedText + OpenSslReason());
  // The same BIO serves both directions; SSL_free in Close frees it along with ssl_.
  SSL_set_bio(ssl_, bio, bio);
  if (role == TlsRole::Server) {
    // An idle server connection keeps no record buffers.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

bool SocketChannel::HandshakeStep(Clock::time_point deadline, std::string_view timeoutMessage) {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      tlsHealthy_ = true;
      return true;
    }
    switch (const int error = SSL_get_error(ssl_, result)) {
      // The wait for the peer's bytes is left to the caller: StartTls polls, and ContinueServerTls
      // returns false to its event loop.
      case SSL_ERROR_WANT_READ: return false;
      case SSL_ERROR_WANT_WRITE: Await(POLLOUT, deadline, timeoutMessage); break;
      default:
        if (aborted_.load()) Fail<ENetError>(kAbortedText);
        if (error == SSL_ERROR_SSL) Fail<ENetError>(kHandshakeFailedText + OpenSslReason());
        Fail<ENetError>(kHandshakeFailedText + (bioState_.peerClosed ? std::string("connection closed by the peer")
                                                                     : SystemErrorText(bioState_.lastError)));
    }
  }
}

void SocketChannel::StartTls(SSL_CTX* context, TlsRole role, std::chrono::milliseconds limit) {
  BeginTls(context, role);
  // One deadline covers the whole handshake, so all the waits together stay within limit.
  const auto deadline = Clock::now() + limit;
  const std::string timeoutMessage = HandshakeTimeoutText(limit);
  while (!HandshakeStep(deadline, timeoutMessage)) Await(POLLIN, deadline, timeoutMessage);
}

bool SocketChannel::ContinueServerTls(SSL_CTX* context, Clock::time_point deadline, std::chrono::milliseconds limit) {
  if (ssl_ == nullptr) BeginTls(context, TlsRole::Server);
  EnsureOpen();
  return HandshakeStep(deadline, HandshakeTimeoutText(limit));
}

// Decrypted bytes held by OpenSSL do not make the socket readable, so a caller must check this
// before polling.
bool SocketChannel::HasPendingInput() const noexcept { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

std::size_t SocketChannel::ReceiveSome(void* buffer, std::size_t size, const WaitLimit& limit) {
  EnsureOpen();
  const std::string timeoutMessage = "Connection timed out: nothing received for " + DurationText(limit.eachWait);
  for (;;) {
    // Bytes already queued are not read once aborted: the call ends now.
    if (aborted_.load()) Fail<ENetError>(kAbortedText);
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t received = 0;
      const int result = SSL_read_ex(ssl_, buffer, size, &received);
      if (result == 1) return received;
      switch (const int error = SSL_get_error(ssl_, result)) {
        // A TLS read may need to send, just as a write may need to receive, so both kinds of wait
        // occur here.
        case SSL_ERROR_WANT_READ: Await(POLLIN, limit, timeoutMessage); break;
        case SSL_ERROR_WANT_WRITE: Await(POLLOUT, limit, timeoutMessage); break;
        default: FailTls(Direction::Receive, error);
      }
      continue;
    }
    const ssize_t received = ::recv(fd_, buffer, size, 0);
    if (received > 0) return static_cast<std::size_t>(received);
    if (received == 0) Fail<ENetError>(TransportError(Direction::Receive, 0));
    if (!WouldBlock(errno)) Fail<ENetError>(TransportError(Direction::Receive, errno));
    // EINTR retries at once, and only a real would-block waits. Each wait gets a fresh eachWait,
    // capped by notAfter.
    if (errno != EINTR) Await(POLLIN, limit, timeoutMessage);
  }
}

void SocketChannel::SendAll(const void* data, std::size_t size, std::chrono::milliseconds waitLimit) {
  EnsureOpen();
  const std::string timeoutMessage = "Connection timed out: the peer took no data for " + DurationText(waitLimit);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (aborted_.load()) Fail<ENetError>(kAbortedText);
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t sent = 0;
      // A retry after WANT_* repeats the same arguments, as OpenSSL requires.
      const int result = SSL_write_ex(ssl_, bytes, size, &sent);
      if (result == 1) {
        bytes += sent;
        size -= sent;
        continue;
      }
      switch (const int error = SSL_get_error(ssl_, result)) {
        // waitLimit bounds each wait, not the whole send. With 5 s, a slow peer that takes a
        // little within each 5 s may keep the call going far longer overall.
        case SSL_ERROR_WANT_READ: Await(POLLIN, Clock::now() + waitLimit, timeoutMessage); break;
        case SSL_ERROR_WANT_WRITE: Await(POLLOUT, Clock::now() + waitLimit, timeoutMessage); break;
        default: FailTls(Direction::Send, error);
      }
      continue;
    }
    const ssize_t sent = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (!WouldBlock(errno)) Fail<ENetError>(TransportError(Direction::Send, errno));
    if (errno != EINTR) Await(POLLOUT, Clock::now() + waitLimit, timeoutMessage);
  }
}

}  // namespace flk::net::detail
