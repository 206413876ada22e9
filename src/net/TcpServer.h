#pragma once
// The TCP server of the transfer channel: listens on every local address at
// a port and serves each connection one command at a time. A connection
// that waits for the peer (after accept, during the TLS handshake, between
// commands) holds no thread: it waits in one epoll set watched by the
// server's poller thread. Once its socket is readable a pooled thread takes
// it and runs the next TLS handshake step (when a context is given) or one
// handler call; when that call returns and nothing received waits unread
// (in the connection's buffer or in TLS), the connection goes back to the
// epoll set. Threads are started on demand and end after two idle seconds
// (TaskThreads), so there are never more threads than connections served at
// once lately, and none while every connection waits. A peer that closes
// while its connection waits is seen off without a thread. An exception
// from the handler, or a failed handshake, closes that connection only.
//
// Limits (TcpServerOptions): the handshake plus the first command line,
// from accept; the idle time between commands; a stall inside a command
// (TcpLimits); the open connections and the untrusted connections of one
// client address (ConnectionAdmission: the oldest untrusted connection is
// closed to make room; a new one is refused only when every open one is
// trusted, see TcpConnection::MarkTrusted). A connection closed for want of
// its first command, and a failed TLS handshake, are logged (rate-limited,
// base/Log.h); so is a connection closed to make room (ConnectionAdmission).
//
// Blocking I/O on plain descriptors: inside a command each connection's
// socket is non-blocking and every wait is a poll() with the connection's
// limit, so time-outs work the same for plain and TLS connections (OpenSSL
// runs on the same descriptor through SSL_read/SSL_write), and Stop ends
// any wait at once by shutting the sockets down.

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/ConnectionAdmission.h"
#include "net/Socket.h"
#include "net/TaskThreads.h"
#include "net/TcpConnection.h"

namespace flk::net {

inline constexpr std::size_t kMaxTcpConnections = 1'024;

struct TcpServerOptions {
  // Waits inside a command (stall) and the drain after an error reply.
  TcpLimits limits;
  // From accept to the end of the first command line, TLS handshake
  // included; then the connection is closed.
  std::chrono::milliseconds firstCommand = std::chrono::seconds(10);
  // Between commands; then the connection is closed.
  std::chrono::milliseconds idle = std::chrono::seconds(300);
  // Open connections at once, and untrusted ones from one client address
  // (an IPv6 address counted by its /64 prefix).
  std::size_t maxConnections = kMaxTcpConnections;
  std::size_t maxUntrustedPerAddress = kMaxUntrustedPerAddress;
};

class TcpServer {
 public:
  // Called on a pooled thread for one command each time the connection has
  // input; never for two commands of one connection at once. It reads the
  // command itself.
  using Handler = std::function<void(TcpConnection&)>;

  // `tlsContext`: a server context configured with ConfigureTlsPsk, or
  // nullptr for plain TCP; the server keeps its own reference.
  explicit TcpServer(Handler handler, SSL_CTX* tlsContext = nullptr, TcpServerOptions options = {});
  // Stops the server.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on [::] at `port` (IPv4 and IPv6; 0.0.0.0 where the machine has
  // no IPv6); port 0 takes a free port. Throws ENetError "Cannot listen on
  // TCP port PORT: REASON", or ENetError when already listening.
  void Start(std::uint16_t port);
  // Stops listening, shuts every connection down and waits for the threads
  // (a handler busy with something other than its connection is waited
  // for). Does nothing when not listening. Must not be called from a handler.
  void Stop();
  bool IsListening() const noexcept { return listening_.load(); }
  // The port listened on (the one chosen when Start was given 0); 0 when
  // not listening.
  std::uint16_t Port() const noexcept { return port_.load(); }

 private:
  static constexpr std::uint64_t kListenerKey = 0;
  static constexpr std::uint64_t kWakeKey = 1;
  static constexpr std::uint64_t kFirstLinkId = 2;

  struct Link;
  using Deadlines = std::set<std::pair<detail::Clock::time_point, std::uint64_t>>;

  void PollLoop();
  // Takes every waiting connection; false when the process is out of
  // descriptors or memory and accepting should pause.
  bool AcceptPending();
  void Admit(detail::UniqueFd socket, const sockaddr_storage& peerAddress);
  // A parked connection's socket became readable: hands it to a thread
  // (or closes it when the peer has closed and sent nothing more).
  void Dispatch(const detail::ReadinessSet::Report& report);
  // Runs on a pooled thread: handshake steps and commands while input waits.
  void Serve(const std::shared_ptr<Link>& link);
  // Puts a served connection back into the epoll set until `deadline`, or
  // closes it when the server stops or it was closed to make room.
  void Park(const std::shared_ptr<Link>& link, detail::Clock::time_point deadline);
  // Closes connections whose deadline passed; returns the wait until the
  // next deadline (negative: none).
  std::chrono::milliseconds CloseExpired();
  // From any thread: closes connection `id` to make room for another.
  void Evict(std::uint64_t id);
  // Takes a connection out of the table; its socket closes when the last
  // reference goes.
  void Forget(const Link& link);

  const Handler handler_;
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tlsContext_;
  const TcpServerOptions options_;
  // Outlives every connection (their tickets point into it).
  ConnectionAdmission admission_;

  std::mutex controlMutex_;  // serialises Start and Stop
  detail::UniqueFd listener_;
  detail::WakeEvent wake_;
  std::thread pollThread_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> port_{0};
  // Set while listening; used by the poller and by threads that park.
  std::optional<detail::ReadinessSet> readiness_;

  std::mutex linksMutex_;  // guards the members below and each Link's state
  std::unordered_map<std::uint64_t, std::shared_ptr<Link>> links_;
  Deadlines deadlines_;  // of the parked connections
  // When the poller wakes up next at the latest.
  detail::Clock::time_point plannedWake_ = detail::Clock::time_point::max();

  std::uint64_t nextId_ = kFirstLinkId;  // used by the poller thread only

  // Declared last: its threads use the members above.
  detail::TaskThreads threads_;
};

}  // namespace flk::net
