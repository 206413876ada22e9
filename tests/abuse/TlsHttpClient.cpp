/*
 * Gives tests a raw HTTP/1.1 client over TLS with a pre-shared key. TlsClientContext sets up the
 * key, TlsHttpClient connects a blocking TCP socket with send and receive time limits and
 * completes the handshake, and free helpers build request heads. Send writes all the bytes,
 * ReadAnswer parses one response from received_ while Receive pulls more in and leaves bytes
 * beyond that answer for the next call, and PeerCloses waits for the server to end the connection.
 * Each call that touches the socket keeps SIGPIPE blocked for its length.
 */
#include "TlsHttpClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/Exception.h"
#include "base/Text.h"
#include "SocketAddress.h"
#include "net/TlsPsk.h"

namespace flk::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Keeps SIGPIPE away from the calling thread while it lives: OpenSSL writes
// to the socket with write(), and a write to a connection the peer closed
// then fails with EPIPE instead of ending the program. A SIGPIPE raised
// meanwhile is taken off the thread before its mask is restored.
class SigpipeHeld {
 public:
  // Notes whether a SIGPIPE was already pending before blocking, so the destructor removes only a
  // signal raised while it was held.
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeld() {
    if (!alreadyPending_) {
      const timespec noWait{};
      // A zero timeout makes sigtimedwait return at once; the loop takes any pending SIGPIPE so
      // that it does not fire when the old mask returns.
      while (sigtimedwait(&pipe_, nullptr, &noWait) == SIGPIPE) {
      }
    }
    // Restores the mask saved in the constructor, so a caller that already blocked SIGPIPE keeps
    // it blocked.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool alreadyPending_ = false;
};

timeval TimeValue(std::chrono::milliseconds aWait) {
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500,000 µs.
  return timeval{static_cast<time_t>(aWait.count() / 1000), static_cast<suseconds_t>(aWait.count() % 1000 * 1000)};
}

// A blocking TCP socket connected to `aHost`:`aPort`, every send and receive
// bounded by `aWait`.
UniqueFd Connect(std::string_view aHost, std::uint16_t aPort, std::chrono::milliseconds aWait) {
  const SocketAddress address(aHost, aPort);
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit = TimeValue(aWait);
  const int on = 1;
  // Nagle's algorithm is turned off so that small requests go out at once; any failing step,
  // including socket creation, ends in the throw below.
  if (!socket.valid() || ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::connect(socket.get(), address.get(), address.length()) != 0) {
    // errno is copied first because building the message could change it.
    const int error = errno;
    throw std::runtime_error("cannot connect to " + std::string(aHost) + ":" + std::to_string(aPort) + ": " +
                             SystemErrorText(error));
  }
  return socket;
}

// The value of a decimal header field, or nullopt.
std::optional<std::size_t> DecimalField(const HttpHeaders& aHeaders, std::string_view aName) {
  const std::optional<std::string> text = aHeaders.find(aName);
  // Only non-empty, all-digit values are accepted, so a signed or blank value gives nullopt
  // instead of an exception from stoull; a number too large for it still throws out_of_range.
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(*text);
}

}  // namespace

// The context is owned with SSL_CTX_free as its deleter; a failed SSL_CTX_new throws before the
// key is configured.
TlsClientContext::TlsClientContext(std::string_view aKey) : context_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
  if (!context_) throw std::runtime_error("cannot create a TLS client context");
  net::ConfigureTlsPsk(context_.get(), net::TlsRole::Client, aKey);
}

std::string RequestHead(std::string_view aMethod, std::string_view aTarget,
                        const std::vector<std::pair<std::string, std::string>>& aFields) {
  std::string head;
  head.append(aMethod).append(" ").append(aTarget).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : aFields) head.append(name).append(": ").append(value).append("\r\n");
  return head.append("\r\n");
}

std::string CallRequest(std::string_view aBody, std::string_view aSid) {
  std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "application/msgpack"},
                                                          {"Content-Length", std::to_string(aBody.size())}};
  if (!aSid.empty()) fields.emplace_back("sid", std::string(aSid));
  // Content-Length always matches aBody, and the sid field is added only for a non-empty session
  // id.
  return RequestHead("POST", "/TEST", fields).append(aBody);
}

TlsHttpClient::TlsHttpClient(const TlsClientContext& aContext, std::string_view aHost, std::uint16_t aPort,
                             std::chrono::milliseconds aWait)
    : socket_(Connect(aHost, aPort, aWait)), ssl_(SSL_new(aContext.get())), wait_(aWait) {
  const SigpipeHeld held;
  // On a failed handshake the SSL object is freed here because the destructor does not run for a
  // constructor that throws, while the already built socket_ member is still destroyed.
  if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.get()) != 1 || SSL_connect(ssl_) != 1) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    throw std::runtime_error("TLS handshake with " + std::string(aHost) + ":" + std::to_string(aPort) + " failed");
  }
}

TlsHttpClient::~TlsHttpClient() { SSL_free(ssl_); }

bool TlsHttpClient::Send(std::string_view aBytes) {
  const SigpipeHeld held;
  while (!aBytes.empty()) {
    std::size_t written = 0;
    // If fewer bytes were written than asked, the loop sends the rest; any failure, including a
    // send timeout, returns false, and part of the data may already have gone out.
    if (SSL_write_ex(ssl_, aBytes.data(), aBytes.size(), &written) != 1) return false;
    aBytes.remove_prefix(written);
  }
  return true;
}

bool TlsHttpClient::Receive() {
  const SigpipeHeld held;  // reading may answer the peer
  // Bytes already decrypted inside OpenSSL would not wake poll, so poll runs only when none are
  // pending; a timeout after wait_ or a poll error returns false.
  if (SSL_pending(ssl_) == 0) {
    pollfd wait{socket_.get(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(wait_.count())) <= 0) return false;
  }
  char buffer[16384];
  std::size_t count = 0;
  // Reads at most 16 KiB per call and appends them to received_; a closed or broken connection
  // returns false.
  if (SSL_read_ex(ssl_, buffer, sizeof buffer, &count) != 1) return false;
  received_.append(buffer, count);
  return true;
}

std::optional<RawAnswer> TlsHttpClient::ReadAnswer() {
  // One deadline covers head and body, but it is checked only between reads, and each Receive may
  // itself wait up to wait_, so an answer can take almost twice wait_.
  const auto deadline = Clock::now() + wait_;
  std::size_t headEnd;
  while ((headEnd = received_.find(kHeadEnd)) == std::string::npos) {
    if (Clock::now() > deadline || !Receive()) return std::nullopt;
  }
  RawAnswer answer;
  const std::string head = received_.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  // The status line must start with HTTP/ and have at least 12 characters, as "HTTP/1.1 200" does,
  // so that the three digits at offset 9 exist; if it does not, received_ is left unconsumed.
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  answer.status = std::stoi(statusLine.substr(9, 3));
  // Walks each header line after the status line; a line without a colon is skipped, and blanks
  // around each value are trimmed.
  while (lineEnd != std::string::npos) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      answer.headers.set(line.substr(0, colon), std::string(TrimBlanks(line.substr(colon + 1))));
    }
    lineEnd = next;
  }
  // Without a usable Content-Length the body is taken as empty.
  const std::size_t bodyLength = DecimalField(answer.headers, "Content-Length").value_or(0);
  const std::size_t bodyStart = headEnd + kHeadEnd.size();
  while (received_.size() < bodyStart + bodyLength) {
    if (Clock::now() > deadline || !Receive()) return std::nullopt;
  }
  answer.body = received_.substr(bodyStart, bodyLength);
  // Only this answer's bytes are removed, so a response that follows stays in received_ for the
  // next ReadAnswer.
  received_.erase(0, bodyStart + bodyLength);
  return answer;
}

bool TlsHttpClient::PeerCloses() {
  const SigpipeHeld held;  // reading may answer the peer
  const auto deadline = Clock::now() + wait_;
  // Reads and discards whatever the server still sends until it closes the connection, an error
  // occurs or the deadline passes.
  while (Clock::now() < deadline) {
    if (SSL_pending(ssl_) == 0) {
      pollfd wait{socket_.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A poll timeout means the connection stayed open for the whole wait.
      if (::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    }
    char buffer[16384];
    std::size_t count = 0;
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &count) != 1) {
      const int error = SSL_get_error(ssl_, 0);
      // With the socket's receive time limit, a read that timed out shows as a syscall error with
      // EAGAIN, and that counts as still open.
      if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // waited out
      // A clean TLS close, a TCP end or reset, or a TLS failure all count as closed.
      return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
    }
  }
  return false;
}

}  // namespace flk::test
