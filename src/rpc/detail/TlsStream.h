#pragma once
// TlsStream: TLS straight on a TCP socket for Beast's HTTP operations.
//
// OpenSSL reads and writes the non-blocking socket itself (through a socket
// BIO that never raises SIGPIPE); when it needs the socket to become readable
// or writable the operation waits for that with the socket's async_wait. Compared with Asio's generic TLS stream this
// saves one copy of every byte and the two 17 KiB staging buffers that each
// connection would otherwise keep for its whole life, so an idle connection
// costs little more than OpenSSL's session state (whose record buffers are
// released while idle, SSL_MODE_RELEASE_BUFFERS).
//
// Time-outs work as with beast::tcp_stream: expires_after() arms a deadline
// for the operations that follow; when it passes, the pending operation
// completes with beast::error::timeout. One read and one write may be
// pending at a time, as Beast needs; everything runs on the socket's
// executor (a strand).

#include "rpc/detail/Asio.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "net/SocketBio.h"

namespace flk::asio_detail {

class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  // Takes a connected socket and prepares TLS in the given role on it.
  // Throws boost::system::system_error when OpenSSL cannot create the session.
  TlsStream(tcp::socket aSocket, SSL_CTX* aContext, bool aServer)
      : socket_(std::move(aSocket)), timer_(socket_.get_executor()), ssl_(SSL_new(aContext), &SSL_free) {
    bio_.fd = socket_.native_handle();
    BIO* bio = ssl_ ? net::NewSocketBio(bio_) : nullptr;
    if (!bio) throw boost::system::system_error(asio::error::no_memory, "TLS session");
    SSL_set_bio(ssl_.get(), bio, bio);
    socket_.non_blocking(true);
    // A write completes when all of it is sent, however many records that
    // takes; its retries may come from a different copy of the same bytes.
    SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (aServer) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
  }

  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() noexcept { return socket_; }

  // Operations started from now on fail with beast::error::timeout once
  // `aLimit` has passed; zero removes the deadline.
  void expires_after(std::chrono::milliseconds aLimit) {
    timedOut_ = false;
    ++deadline_;
    if (aLimit.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(aLimit);
    timer_.async_wait([this, deadline = deadline_](const beast::error_code& ec) {
      if (ec || deadline != deadline_) return;
      timedOut_ = true;
      beast::error_code ignored;
      socket_.cancel(ignored);
    });
  }
  void expires_never() { expires_after(std::chrono::milliseconds(0)); }

  // A server's handshake starts once the peer has sent something: OpenSSL
  // sets up its handshake state (some 16 KiB) on the first attempt, which a
  // peer that stays silent then never costs.
  template <class Token>
  auto async_handshake(Token&& aToken) {
    const bool awaitPeer = SSL_is_server(ssl_.get()) == 1 && SSL_in_before(ssl_.get()) == 1;
    return Run([this](std::size_t& aDone) {
      aDone = 0;
      return SSL_do_handshake(ssl_.get()) == 1 ? 1 : 0;
    }, std::forward<Token>(aToken), awaitPeer);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& aBuffers, Token&& aToken) {
    return Run([this, aBuffers](std::size_t& aDone) {
      const asio::mutable_buffer target = FirstNonEmpty<asio::mutable_buffer>(aBuffers);
      aDone = 0;
      if (target.size() == 0) return 1;
      // One call returns at most one record; take every record that has
      // already arrived, so that a large body needs few operations.
      auto* out = static_cast<std::uint8_t*>(target.data());
      while (aDone < target.size()) {
        std::size_t got = 0;
        const int status = SSL_read_ex(ssl_.get(), out + aDone, target.size() - aDone, &got);
        if (status != 1) return aDone > 0 ? 1 : status;
        aDone += got;
      }
      return 1;
    }, std::forward<Token>(aToken));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& aBuffers, Token&& aToken) {
    return Run([this, aBuffers](std::size_t& aDone) {
      // Small pieces (a header and a short body) go out as one record.
      const std::size_t total = asio::buffer_size(aBuffers);
      asio::const_buffer source = FirstNonEmpty<asio::const_buffer>(aBuffers);
      if (source.size() < total && total <= kGatherLimit) {
        thread_local std::array<std::uint8_t, kGatherLimit> gather;
        asio::buffer_copy(asio::buffer(gather), aBuffers);
        source = asio::buffer(gather.data(), total);
      }
      if (source.size() == 0) {
        aDone = 0;
        return 1;
      }
      return SSL_write_ex(ssl_.get(), source.data(), source.size(), &aDone);
    }, std::forward<Token>(aToken));
  }

  // Sends the closing alert if it can go out at once, then closes the socket.
  void close() {
    if (socket_.is_open()) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      beast::error_code ignored;
      socket_.close(ignored);
    }
    timer_.cancel();
  }

 private:
  // Largest write that is gathered into one TLS record.
  static constexpr std::size_t kGatherLimit = 16 * 1024;

  template <class Buffer, class Buffers>
  static Buffer FirstNonEmpty(const Buffers& aBuffers) {
    for (auto it = asio::buffer_sequence_begin(aBuffers); it != asio::buffer_sequence_end(aBuffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // Runs `aAttempt` (an OpenSSL call that returns 1 on success) until it
  // succeeds or fails, waiting for the socket in between; with
  // `aReadableFirst` it waits for the socket to be readable before the
  // first attempt. Completes with the byte count the attempt reported.
  // Never completes inside the call that started it.
  template <class Attempt, class Token>
  auto Run(Attempt aAttempt, Token&& aToken, bool aReadableFirst = false) {
    enum class Phase { Start, Waited, Done };
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, aAttempt, phase = Phase::Start, result = beast::error_code(), done = std::size_t(0),
         readableFirst = aReadableFirst](auto& self, beast::error_code ec = {}) mutable {
          if (phase == Phase::Done) return self.complete(result, done);
          if (ec) {
            if (ec == asio::error::operation_aborted && timedOut_) ec = beast::error::timeout;
            return self.complete(ec, 0);
          }
          if (!socket_.is_open()) return self.complete(asio::error::bad_descriptor, 0);
          if (readableFirst) {
            readableFirst = false;
            phase = Phase::Waited;
            return socket_.async_wait(tcp::socket::wait_read, std::move(self));
          }
          ERR_clear_error();
          const int status = aAttempt(done);
          if (status == 1) {
            result = {};
          } else {
            switch (SSL_get_error(ssl_.get(), status)) {
              case SSL_ERROR_WANT_READ:
                phase = Phase::Waited;
                return socket_.async_wait(tcp::socket::wait_read, std::move(self));
              case SSL_ERROR_WANT_WRITE:
                phase = Phase::Waited;
                return socket_.async_wait(tcp::socket::wait_write, std::move(self));
              case SSL_ERROR_ZERO_RETURN:
                result = asio::error::eof;
                break;
              case SSL_ERROR_SYSCALL:
                result = bio_.lastError != 0 ? beast::error_code(bio_.lastError, asio::error::get_system_category())
                                             : beast::error_code(asio::error::eof);
                break;
              default: {
                const unsigned long error = ERR_get_error();
                result = error != 0 ? beast::error_code(static_cast<int>(error), asio::error::get_ssl_category())
                                    : beast::error_code(asio::error::connection_aborted);
                break;
              }
            }
            done = 0;
          }
          if (phase == Phase::Start) {
            // Finished without waiting: complete from the executor, not here.
            phase = Phase::Done;
            return asio::post(socket_.get_executor(), std::move(self));
          }
          self.complete(result, done);
        },
        aToken, socket_);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  net::SocketBioState bio_;  // before ssl_: the session's I/O object refers to it
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  std::uint64_t deadline_ = 0;
  bool timedOut_ = false;
};

}  // namespace flk::asio_detail
