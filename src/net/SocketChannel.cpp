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
constexpr const char* kAbortedText = "Connection closed: the server is stopping";

}  // namespace

SocketChannel::SocketChannel(UniqueFd socket) : fd_(socket.release()) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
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
    if (tlsHealthy_) SSL_shutdown(ssl_);
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
  open_.store(false, std::memory_order_relaxed);
}

void SocketChannel::CloseSending() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  if (ssl_ != nullptr && tlsHealthy_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

void SocketChannel::Abort() noexcept {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  aborted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

template <typename Error>
void SocketChannel::Fail(const std::string& message) {
  tlsHealthy_ = false;
  Close();
  throw Error(message);
}

void SocketChannel::EnsureOpen() const {
  if (!IsOpen()) throw ENetError("Connection is closed");
}

void SocketChannel::Await(short events, Clock::time_point deadline, const std::string& timeoutMessage) {
  bool ready = false;
  try {
    ready = WaitUntil(fd_, events, deadline);
  } catch (const ENetError& error) {
    Fail<ENetError>(error.what());
  }
  if (!ready) Fail<ENetTimeout>(timeoutMessage);
}

std::string SocketChannel::TransportError(Direction direction, int errorNumber) const {
  if (aborted_.load()) return kAbortedText;
  if (errorNumber == 0) return kPeerClosedText;
  return std::string(direction == Direction::Receive ? "Receiving failed: " : "Sending failed: ") +
         SystemErrorText(errorNumber);
}

void SocketChannel::FailTls(Direction direction, int sslError) {
  if (aborted_.load()) Fail<ENetError>(kAbortedText);
  if (sslError == SSL_ERROR_ZERO_RETURN || bioState_.peerClosed) Fail<ENetError>(kPeerClosedText);
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    Fail<ENetError>(TransportError(direction, bioState_.lastError));
  Fail<ENetError>("TLS error: " + OpenSslReason());
}

void SocketChannel::StartTls(SSL_CTX* context, TlsRole role, std::chrono::milliseconds limit) {
  EnsureOpen();
  ERR_clear_error();
  const std::string failed = "TLS handshake failed: ";
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) Fail<ENetError>(failed + OpenSslReason());
  bioState_.fd = fd_;
  BIO* bio = NewSocketBio(bioState_);
  if (bio == nullptr) Fail<ENetError>(failed + OpenSslReason());
  SSL_set_bio(ssl_, bio, bio);
  if (role == TlsRole::Server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);

  const auto deadline = Clock::now() + limit;
  const std::string timeoutMessage = "TLS handshake not completed within " + DurationText(limit);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      tlsHealthy_ = true;
      return;
    }
    switch (const int error = SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ: Await(POLLIN, deadline, timeoutMessage); break;
      case SSL_ERROR_WANT_WRITE: Await(POLLOUT, deadline, timeoutMessage); break;
      default:
        if (aborted_.load()) Fail<ENetError>(kAbortedText);
        if (error == SSL_ERROR_SSL) Fail<ENetError>(failed + OpenSslReason());
        Fail<ENetError>(failed + (bioState_.peerClosed ? std::string("connection closed by the peer")
                                                       : SystemErrorText(bioState_.lastError)));
    }
  }
}

std::size_t SocketChannel::ReceiveSome(void* buffer, std::size_t size, std::chrono::milliseconds waitLimit) {
  EnsureOpen();
  const std::string timeoutMessage = "Connection timed out: nothing received for " + DurationText(waitLimit);
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      std::size_t received = 0;
      const int result = SSL_read_ex(ssl_, buffer, size, &received);
      if (result == 1) return received;
      switch (const int error = SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ: Await(POLLIN, Clock::now() + waitLimit, timeoutMessage); break;
        case SSL_ERROR_WANT_WRITE: Await(POLLOUT, Clock::now() + waitLimit, timeoutMessage); break;
        default: FailTls(Direction::Receive, error);
      }
      continue;
    }
    const ssize_t received = ::recv(fd_, buffer, size, 0);
    if (received > 0) return static_cast<std::size_t>(received);
    if (received == 0) Fail<ENetError>(TransportError(Direction::Receive, 0));
    if (!WouldBlock(errno)) Fail<ENetError>(TransportError(Direction::Receive, errno));
    if (errno != EINTR) Await(POLLIN, Clock::now() + waitLimit, timeoutMessage);
  }
}

void SocketChannel::SendAll(const void* data, std::size_t size, std::chrono::milliseconds waitLimit) {
  EnsureOpen();
  const std::string timeoutMessage = "Connection timed out: the peer took no data for " + DurationText(waitLimit);
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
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
