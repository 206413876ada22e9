#include "net/TcpServer.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "net/NetError.h"
#include "net/SocketChannel.h"

namespace flk::net {

namespace {

// How long accepting pauses when the process has run out of descriptors or
// memory (the waiting connection would otherwise wake poll() at once, again
// and again).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

SSL_CTX* Referenced(SSL_CTX* context) {
  if (context != nullptr) SSL_CTX_up_ref(context);
  return context;
}

void Release(SSL_CTX* context) { SSL_CTX_free(context); }

// A listening non-blocking socket on the wildcard address of `family`, or
// an empty one with `error` set.
detail::UniqueFd ListenOn(int family, std::uint16_t port, int& error) {
  detail::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) {
    error = errno;
    return {};
  }
  const int on = 1;
  const int off = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    length = sizeof v4;
  }
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (family == AF_INET6 && ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    error = errno;
    return {};
  }
  return listener;
}

// Dual-stack [::], or 0.0.0.0 where IPv6 is switched off.
detail::UniqueFd OpenListener(std::uint16_t port) {
  int error = 0;
  detail::UniqueFd listener = ListenOn(AF_INET6, port, error);
  if (!listener.valid() && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL))
    listener = ListenOn(AF_INET, port, error);
  if (!listener.valid())
    throw SystemError<ENetError>(error, "Cannot listen on TCP port " + std::to_string(port));
  return listener;
}

std::uint16_t LocalPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return detail::EndpointOf(address).port;
}

}  // namespace

TcpServer::TcpServer(Handler handler, SSL_CTX* tlsContext, TcpServerOptions options)
    : handler_(std::move(handler)), tlsContext_(Referenced(tlsContext), Release), options_(options) {}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Start(std::uint16_t port) {
  std::lock_guard control(controlMutex_);
  if (listening_.load())
    throw ENetError("The TCP server is already listening on port " + std::to_string(port_.load()));
  listener_ = OpenListener(port);
  wake_.Clear();
  stopping_.store(false);
  try {
    acceptThread_ = std::thread(&TcpServer::AcceptLoop, this);
  } catch (const std::system_error& error) {
    listener_.reset();
    throw ENetError(std::string("Cannot start the TCP server: ") + error.what());
  }
  port_.store(LocalPort(listener_.get()));
  listening_.store(true);
}

void TcpServer::Stop() {
  std::lock_guard control(controlMutex_);
  if (!acceptThread_.joinable()) return;
  stopping_.store(true);
  wake_.Signal();
  acceptThread_.join();
  listener_.reset();
  listening_.store(false);
  port_.store(0);

  std::map<std::uint64_t, Worker> workers;
  {
    std::lock_guard lock(workersMutex_);
    for (auto& [id, worker] : workers_) worker.connection->Abort();
    workers.swap(workers_);
  }
  for (auto& [id, worker] : workers) worker.thread.join();
  std::lock_guard lock(workersMutex_);
  finished_.clear();
}

void TcpServer::AcceptLoop() {
  pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  bool paused = false;
  for (;;) {
    waits[0].events = paused ? 0 : POLLIN;
    const int ready = ::poll(waits, 2, paused ? static_cast<int>(kAcceptPause.count()) : -1);
    if (ready > 0 && waits[1].revents != 0) wake_.Clear();
    ReapFinished();
    if (stopping_.load()) return;
    paused = !AcceptPending();
  }
}

bool TcpServer::AcceptPending() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int socket = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
      Launch(detail::UniqueFd(socket), peer);
      continue;
    }
    switch (errno) {
      case EAGAIN: return true;
      // The connection (or the call) failed; others may be waiting.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENONET:
      case ENOPROTOOPT:
      case EOPNOTSUPP: continue;
      default: return false;
    }
  }
}

void TcpServer::Launch(detail::UniqueFd socket, const sockaddr_storage& peerAddress) {
  std::lock_guard lock(workersMutex_);
  if (workers_.size() - finished_.size() >= options_.maxConnections) return;
  try {
    detail::SetNoDelay(socket.get());
    detail::Endpoint peer = detail::EndpointOf(peerAddress);
    auto channel = std::make_unique<detail::SocketChannel>(std::move(socket));
    std::shared_ptr<TcpConnection> connection(
        new TcpConnection(std::move(channel), options_.limits, std::move(peer.address), peer.port));
    const std::uint64_t id = nextId_++;
    Worker& worker = workers_[id];
    worker.connection = connection;
    try {
      worker.thread = std::thread([this, id, connection] { Serve(id, *connection); });
    } catch (...) {
      workers_.erase(id);
      throw;
    }
  } catch (const std::exception&) {
    // A connection that cannot be set up is dropped; the server goes on.
  }
}

void TcpServer::Serve(std::uint64_t id, TcpConnection& connection) {
  try {
    if (tlsContext_) connection.StartTls(tlsContext_.get(), TlsRole::Server);
    while (connection.Connected() && !stopping_.load()) {
      connection.BeginCommand();
      handler_(connection);
    }
  } catch (...) {
    // A failed handshake, a broken connection or a handler's error ends this
    // connection only.
  }
  connection.Disconnect();
  {
    std::lock_guard lock(workersMutex_);
    finished_.push_back(id);
  }
  wake_.Signal();
}

void TcpServer::ReapFinished() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(workersMutex_);
    for (const std::uint64_t id : finished_) {
      const auto found = workers_.find(id);
      if (found == workers_.end()) continue;
      ended.push_back(std::move(found->second.thread));
      workers_.erase(found);
    }
    finished_.clear();
  }
  for (std::thread& thread : ended) thread.join();
}

}  // namespace flk::net
