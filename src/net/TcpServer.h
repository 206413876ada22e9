#pragma once
// The TCP server of the transfer channel: listens on every local address at
// a port and gives each connection its own thread, which runs the TLS
// handshake first (when a context is given) and then calls the handler again
// and again for as long as the connection is open. An exception from the
// handler, or a failed handshake, closes that connection only.
//
// Blocking I/O on plain descriptors: each connection's socket is
// non-blocking and every wait is a poll() with the connection's limit, so
// time-outs work the same for plain and TLS connections (OpenSSL runs on the
// same descriptor through SSL_read/SSL_write), and Stop ends any wait at once
// by shutting the sockets down.

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/Socket.h"
#include "net/TcpConnection.h"

namespace flk::net {

// Connections beyond this many at once are closed as soon as they arrive.
inline constexpr std::size_t kMaxTcpConnections = 1'024;

struct TcpServerOptions {
  TcpLimits limits;
  std::size_t maxConnections = kMaxTcpConnections;
};

class TcpServer {
 public:
  // Called on the connection's thread, again and again while it is open.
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
  // Stops listening, shuts every connection down and waits for their threads
  // (a handler busy with something other than its connection is waited
  // for). Does nothing when not listening. Must not be called from a handler.
  void Stop();
  bool IsListening() const noexcept { return listening_.load(); }
  // The port listened on (the one chosen when Start was given 0); 0 when
  // not listening.
  std::uint16_t Port() const noexcept { return port_.load(); }

 private:
  struct Worker {
    std::shared_ptr<TcpConnection> connection;
    std::thread thread;
  };

  void AcceptLoop();
  // Takes every waiting connection; false when the process is out of
  // descriptors or memory and accepting should pause.
  bool AcceptPending();
  void Launch(detail::UniqueFd socket, const sockaddr_storage& peerAddress);
  void Serve(std::uint64_t id, TcpConnection& connection);
  // Joins the threads of connections that have ended.
  void ReapFinished();

  const Handler handler_;
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tlsContext_;
  const TcpServerOptions options_;

  std::mutex controlMutex_;  // serialises Start and Stop
  detail::UniqueFd listener_;
  detail::WakeEvent wake_;
  std::thread acceptThread_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> port_{0};

  std::mutex workersMutex_;  // guards workers_, finished_ and nextId_
  std::map<std::uint64_t, Worker> workers_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t nextId_ = 0;
};

}  // namespace flk::net
