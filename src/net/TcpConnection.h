#pragma once
// One TCP transfer-channel connection, plain or TLS: blocking line, 64-bit
// integer and stream I/O with the channel's byte-level rules.
//
// Waits for the peer are bounded (TcpLimits). When a wait passes its limit
// the connection is closed and the call throws ENetTimeout; any other
// transport failure closes it too and throws ENetError. Once closed, every
// call throws ENetError "Connection is closed".
//
// Threads: a connection is used by one thread at a time (a server runs its
// handler on one thread at a time per connection); only the owning
// TcpServer touches it from elsewhere, to shut it down when it stops or
// closes it to make room. MarkTrusted may be called from any thread.

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Stream.h"
#include "net/ConnectionAdmission.h"
#include "net/TlsPsk.h"

namespace flk::net {

namespace detail {
class SocketChannel;
}

// The longest line ReadLn accepts, in characters (CR LF not counted).
inline constexpr std::size_t kMaxLineLength = 16'384;

// At most this many bytes of the peer's input are dropped by DrainAndClose.
inline constexpr std::uint64_t kMaxDrainBytes = 64 * 1024 * 1024;

struct TcpLimits {
  // Every wait for the peer inside a command or transfer: a read or write
  // that moves no byte for this long ends the connection. Each wait counts
  // on its own, so a transfer that keeps moving is never cut.
  std::chrono::milliseconds stall = std::chrono::seconds(120);
  // Client connections: the whole TLS handshake. (A server bounds its
  // handshake with its first-command limit, TcpServerOptions.)
  std::chrono::milliseconds handshake = std::chrono::seconds(120);
  // DrainAndClose: how long the peer's input is dropped at most.
  std::chrono::milliseconds drain = std::chrono::seconds(2);
};

class TcpConnection;

// Connects to `host` (each resolved address in turn, each attempt given up
// to `connectTimeout`), then runs the TLS handshake as a client when
// `tlsClientContext` is set (configured with ConfigureTlsPsk; the
// connection holds its own reference). Returns the open connection; every
// wait of it is bounded by `limits.stall`. Throws ENetError "Cannot connect
// to HOST:PORT: REASON", ENetTimeout, or ENetError "TLS handshake failed:
// REASON". Thread-safe.
std::unique_ptr<TcpConnection> TcpConnect(std::string_view host, std::uint16_t port,
                                          std::chrono::milliseconds connectTimeout,
                                          SSL_CTX* tlsClientContext = nullptr, TcpLimits limits = {});

class TcpConnection {
 public:
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Reads a line: the bytes up to a line feed, which is dropped with a
  // carriage return just before it; each byte above 0x7F reads as '?'. A line
  // longer than kMaxLineLength closes the connection and throws ENetError.
  std::string ReadLn();
  // Writes `text` and CR LF; each UTF-8 character outside ASCII (and each
  // byte that is not valid UTF-8) is sent as one '?'.
  void WriteLn(std::string_view text);

  // Eight bytes, big-endian, two's complement.
  void WriteInt64(std::int64_t value);
  std::int64_t ReadInt64();

  // Sends `count` bytes of the stream from position 0, with no length before
  // them, in bounded pieces; a stream longer than that (a file that grew
  // meanwhile) sends no more. A stream that ends sooner (a file shortened
  // meanwhile) throws EReadError "Stream read error", and a failing stream
  // throws its own error; both leave the connection open with the peer short
  // of the bytes it was told to expect.
  void WriteStream(TStream& stream, std::int64_t count);
  // The whole stream: its size when the call starts, from position 0.
  void WriteStream(TStream& stream);

  // Receives exactly `length` bytes (their length already read) and writes
  // them at the stream's position, growing it with the content only: when
  // the connection fails part-way (and closes, as on every transport
  // failure), the stream holds every byte received and nothing beyond them.
  // A negative length, or one that would take the position past the largest
  // 64-bit value, throws ENetError before anything is read; that and the
  // errors of a failing stream leave the connection open with the rest of
  // the content unread: the caller may still write a reply and should then
  // disconnect.
  void ReadStream(TStream& stream, std::int64_t length);
  // An 8-byte big-endian length, then ReadStream(stream, length). The peer
  // chooses the size: never read into a memory stream from an untrusted
  // peer.
  void ReadStream(TStream& stream);

  // Closes the connection (TLS sends its close notification first).
  void Disconnect() noexcept;
  // Tells the peer that nothing more comes (TLS close notification, then
  // the sending side shut down) while reading goes on: a peer that fails on
  // the missing rest of a stream can still answer, and its close is seen.
  void CloseSending() noexcept;
  // Closes after an error reply while the peer may still be sending (a
  // refused upload): CloseSending, then what the peer still sends is
  // dropped until it closes, for at most the drain limit and kMaxDrainBytes,
  // then the connection closes. Closing at once would reset the connection
  // and destroy the reply before the peer reads it.
  void DrainAndClose() noexcept;
  bool Connected() const noexcept;

  // Server connections: this connection carried work of a logged-on
  // session, so the server never closes it to make room for others. Does
  // nothing on client connections.
  void MarkTrusted() noexcept { ticket_.MarkTrusted(); }

  // The peer's address as text (an IPv4-mapped address in IPv4 form) and port.
  const std::string& PeerAddress() const noexcept { return peerAddress_; }
  std::uint16_t PeerPort() const noexcept { return peerPort_; }

 private:
  friend class TcpServer;
  friend std::unique_ptr<TcpConnection> TcpConnect(std::string_view, std::uint16_t,
                                                   std::chrono::milliseconds, SSL_CTX*, TcpLimits);

  TcpConnection(std::unique_ptr<detail::SocketChannel> channel, TcpLimits limits, std::string peerAddress,
                std::uint16_t peerPort);

  // Client side: the whole TLS handshake, bounded by the handshake limit.
  void StartTls(SSL_CTX* context, TlsRole role);
  // Server side, step by step, see SocketChannel::ContinueServerTls.
  bool ContinueServerTls(SSL_CTX* context, std::chrono::steady_clock::time_point deadline,
                         std::chrono::milliseconds limit);
  // Server side, before each handler call. The first command of a
  // connection must have its first line complete by `lineDeadline` (which
  // is `lineLimit` after the connection began); a wait that would pass it
  // fails with ENetTimeout. Later commands begin without such a bound, and
  // ReadLn drops it once a line is in.
  void BeginCommand(std::chrono::steady_clock::time_point lineDeadline, std::chrono::milliseconds lineLimit);
  void BeginCommand() noexcept;
  // Server side: bytes were received and not read yet, here or in TLS.
  bool HasBufferedInput() const noexcept;
  // Server side, when the connection goes idle: gives back the read buffer
  // when nothing waits in it.
  void ReleaseIdleBuffer() noexcept;
  // Server side, from any thread: makes the owner's blocking call end.
  void Abort() noexcept;
  // Server side: the socket, for the server's epoll set.
  int Descriptor() const noexcept;

  // Receives into the read buffer; it must be empty. A receive `forLine`
  // keeps to the line deadline of BeginCommand.
  void Fill(bool forLine);
  // Receives up to `size` bytes straight into `target`.
  std::size_t ReceiveSome(void* target, std::size_t size);
  // Reads between 1 and `size` bytes: buffered ones, else one receive.
  std::size_t ReadSome(void* target, std::size_t size);
  // Reads exactly `size` bytes.
  void ReadExact(void* target, std::size_t size);
  [[noreturn]] void FailProtocol(const std::string& message);
  // Throws ENetError once the connection is closed, bytes still buffered
  // or not.
  void EnsureOpen() const;

  std::unique_ptr<detail::SocketChannel> channel_;
  TcpLimits limits_;
  std::string peerAddress_;
  std::uint16_t peerPort_;
  std::unique_ptr<char[]> buffer_;  // allocated by the first receive
  std::size_t begin_ = 0;           // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  // While a command's first line must arrive by a deadline: that deadline
  // and the time-out text; max() otherwise.
  std::chrono::steady_clock::time_point lineDeadline_ = std::chrono::steady_clock::time_point::max();
  std::string lineLateMessage_;
  // Server connections: the connection's place among the server's.
  ConnectionAdmission::Ticket ticket_;
};

}  // namespace flk::net
