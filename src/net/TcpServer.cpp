#include "net/TcpServer.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/Log.h"
#include "net/NetError.h"
#include "net/SocketChannel.h"

namespace flk::net {

namespace {

// How long accepting pauses when the process has run out of descriptors or
// memory (the waiting connection would otherwise wake poll() at once, again
// and again).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long a pooled thread waits for the next command before it ends.
constexpr auto kThreadLinger = std::chrono::seconds(2);

// Connections closed before their first command and failed handshakes are
// what floods cause: a few lines a minute, then a count.
LogRateLimit gRefusedConnectionLog(10, std::chrono::minutes(1));

std::string PeerText(const TcpConnection& connection) {
  return connection.PeerAddress() + " port " + std::to_string(connection.PeerPort());
}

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

// One accepted connection and where it is: parked in the epoll set (no
// thread), or with a thread (queued or running).
struct TcpServer::Link {
  Link(std::uint64_t anId, std::unique_ptr<TcpConnection> aConnection, detail::Clock::time_point aFirstDeadline)
      : id(anId), connection(std::move(aConnection)), firstCommandDeadline(aFirstDeadline) {}

  const std::uint64_t id;
  const std::unique_ptr<TcpConnection> connection;
  // The end of the handshake plus first command line.
  const detail::Clock::time_point firstCommandDeadline;

  // Guarded by linksMutex_.
  bool parked = true;
  bool closing = false;  // closed to make room, or the server stops
  detail::Clock::time_point deadline;  // while parked

  // Used by the thread that serves the connection; the poller reads
  // commandBegun of a parked connection (under linksMutex_, which Park took
  // after the thread set it).
  bool tlsReady = false;
  bool commandBegun = false;
};

TcpServer::TcpServer(Handler handler, SSL_CTX* tlsContext, TcpServerOptions options)
    : handler_(std::move(handler)),
      tlsContext_(Referenced(tlsContext), Release),
      options_(options),
      admission_({options.maxConnections, options.maxUntrustedPerAddress, "transfer channel"}),
      threads_(kThreadLinger) {}

TcpServer::~TcpServer() { Stop(); }

void TcpServer::Start(std::uint16_t port) {
  std::lock_guard control(controlMutex_);
  if (listening_.load())
    throw ENetError("The TCP server is already listening on port " + std::to_string(port_.load()));
  listener_ = OpenListener(port);
  try {
    readiness_.emplace();
    readiness_->Add(listener_.get(), kListenerKey, true);
    readiness_->Add(wake_.fd(), kWakeKey, false);
    wake_.Clear();
    stopping_.store(false);
    try {
      pollThread_ = std::thread(&TcpServer::PollLoop, this);
    } catch (const std::system_error& error) {
      throw ENetError(std::string("Cannot start the TCP server: ") + error.what());
    }
  } catch (const ENetError&) {
    readiness_.reset();
    listener_.reset();
    throw;
  }
  port_.store(LocalPort(listener_.get()));
  listening_.store(true);
}

void TcpServer::Stop() {
  std::lock_guard control(controlMutex_);
  if (!pollThread_.joinable()) return;
  stopping_.store(true);
  wake_.Signal();
  pollThread_.join();
  listener_.reset();
  listening_.store(false);
  port_.store(0);

  std::vector<std::shared_ptr<Link>> parked;
  {
    std::lock_guard lock(linksMutex_);
    for (auto& [id, link] : links_) {
      link->closing = true;
      if (link->parked) {
        parked.push_back(link);
      } else {
        link->connection->Abort();
      }
    }
    for (const auto& link : parked) links_.erase(link->id);
    deadlines_.clear();
  }
  parked.clear();
  // Served connections end at their next wait for the peer.
  threads_.Join();
  readiness_.reset();
}

void TcpServer::PollLoop() {
  constexpr std::size_t kBatch = 64;
  detail::ReadinessSet::Report reports[kBatch];
  bool acceptPaused = false;
  auto acceptResumes = detail::Clock::now();  // while paused
  for (;;) {
    std::chrono::milliseconds wait = CloseExpired();
    if (acceptPaused) {
      const auto pause = std::chrono::ceil<std::chrono::milliseconds>(acceptResumes - detail::Clock::now());
      const auto left = std::max(pause, std::chrono::milliseconds(0));
      wait = wait.count() < 0 ? left : std::min(wait, left);
    }
    std::size_t ready = 0;
    try {
      ready = readiness_->Wait(reports, kBatch, wait);
    } catch (const ENetError&) {
      // Cannot happen with a valid set; waiting again is all there is to do.
    }
    bool acceptReady = false;
    for (std::size_t i = 0; i < ready; ++i) {
      if (reports[i].key == kWakeKey) {
        wake_.Clear();
      } else if (reports[i].key == kListenerKey) {
        acceptReady = true;
      } else {
        Dispatch(reports[i]);
      }
    }
    if (stopping_.load()) return;
    if (acceptPaused && detail::Clock::now() >= acceptResumes) {
      acceptPaused = false;
      acceptReady = true;
    }
    if (!acceptReady) continue;
    try {
      if (AcceptPending()) {
        readiness_->Rearm(listener_.get(), kListenerKey);
        continue;
      }
    } catch (const ENetError&) {
      // Paused like a lack of descriptors.
    }
    acceptPaused = true;
    acceptResumes = detail::Clock::now() + kAcceptPause;
  }
}

bool TcpServer::AcceptPending() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int socket = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
      Admit(detail::UniqueFd(socket), peer);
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

void TcpServer::Admit(detail::UniqueFd socket, const sockaddr_storage& peerAddress) {
  try {
    detail::SetNoDelay(socket.get());
    detail::Endpoint peer = detail::EndpointOf(peerAddress);
    auto channel = std::make_unique<detail::SocketChannel>(std::move(socket));
    std::unique_ptr<TcpConnection> connection(
        new TcpConnection(std::move(channel), options_.limits, std::move(peer.address), peer.port));
    const std::uint64_t id = nextId_++;
    // May close older connections (Evict) to make room.
    connection->ticket_ = admission_.Admit(connection->PeerAddress(), [this, id] { Evict(id); });
    if (!connection->ticket_) return;  // every open connection is trusted
    auto link = std::make_shared<Link>(id, std::move(connection), detail::Clock::now() + options_.firstCommand);
    std::lock_guard lock(linksMutex_);
    readiness_->Add(link->connection->Descriptor(), id, true);
    link->deadline = link->firstCommandDeadline;
    deadlines_.emplace(link->deadline, id);
    links_.emplace(id, std::move(link));
  } catch (const std::exception&) {
    // A connection that cannot be set up is dropped; the server goes on.
  }
}

void TcpServer::Dispatch(const detail::ReadinessSet::Report& report) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(linksMutex_);
    const auto found = links_.find(report.key);
    if (found == links_.end() || !found->second->parked) return;
    link = found->second;
    link->parked = false;
    deadlines_.erase({link->deadline, link->id});
  }
  // A peer that closed while the connection waited, with nothing left to
  // read, needs no thread: the connection just closes.
  if (report.peerClosed && detail::QueuedBytes(link->connection->Descriptor()) == 0) {
    Forget(*link);
    return;
  }
  try {
    threads_.Run([this, link] { Serve(link); });
  } catch (const ENetError&) {
    Forget(*link);
  }
}

void TcpServer::Serve(const std::shared_ptr<Link>& link) {
  TcpConnection& connection = *link->connection;
  try {
    while (!stopping_.load()) {
      if (tlsContext_ && !link->tlsReady) {
        link->tlsReady =
            connection.ContinueServerTls(tlsContext_.get(), link->firstCommandDeadline, options_.firstCommand);
      } else {
        if (link->commandBegun) {
          connection.BeginCommand();
        } else {
          connection.BeginCommand(link->firstCommandDeadline, options_.firstCommand);
          link->commandBegun = true;
        }
        handler_(connection);
        if (!connection.Connected()) break;
      }
      // Input that waits unread would not wake the epoll set: go on now.
      if (!connection.HasBufferedInput()) {
        Park(link, link->commandBegun ? detail::Clock::now() + options_.idle : link->firstCommandDeadline);
        return;
      }
    }
  } catch (const std::exception& error) {
    // A failed handshake, a broken connection or a handler's error ends this
    // connection only.
    if (tlsContext_ && !link->tlsReady) {
      gRefusedConnectionLog.Write(LogLevel::Info, "transfer channel: TLS handshake with " + PeerText(connection) +
                                                      " failed: " + error.what());
    }
  } catch (...) {
  }
  connection.Disconnect();
  Forget(*link);
}

void TcpServer::Park(const std::shared_ptr<Link>& link, detail::Clock::time_point deadline) {
  link->connection->ReleaseIdleBuffer();
  {
    std::lock_guard lock(linksMutex_);
    if (!stopping_.load() && !link->closing) {
      try {
        readiness_->Rearm(link->connection->Descriptor(), link->id);
        link->parked = true;
        link->deadline = deadline;
        deadlines_.emplace(deadline, link->id);
        if (deadline < plannedWake_) wake_.Signal();
        return;
      } catch (const ENetError&) {
        // Closed below.
      }
    }
  }
  link->connection->Disconnect();
  Forget(*link);
}

std::chrono::milliseconds TcpServer::CloseExpired() {
  std::vector<std::shared_ptr<Link>> expired;  // closed when this returns, outside the lock
  std::lock_guard lock(linksMutex_);
  const auto now = detail::Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto found = links_.find(deadlines_.begin()->second);
    deadlines_.erase(deadlines_.begin());
    if (found == links_.end()) continue;
    if (!found->second->commandBegun) {
      gRefusedConnectionLog.Write(LogLevel::Warning, "transfer channel: closed the connection from " +
                                                         PeerText(*found->second->connection) +
                                                         ": no first command within " +
                                                         detail::DurationText(options_.firstCommand));
    }
    expired.push_back(std::move(found->second));
    links_.erase(found);
  }
  if (deadlines_.empty()) {
    plannedWake_ = detail::Clock::time_point::max();
    return std::chrono::milliseconds(-1);
  }
  plannedWake_ = deadlines_.begin()->first;
  return std::chrono::ceil<std::chrono::milliseconds>(plannedWake_ - now);
}

void TcpServer::Evict(std::uint64_t id) {
  std::shared_ptr<Link> parked;  // closed when this returns, outside the lock
  std::lock_guard lock(linksMutex_);
  const auto found = links_.find(id);
  if (found == links_.end()) return;
  Link& link = *found->second;
  link.closing = true;
  if (!link.parked) {
    link.connection->Abort();
    return;
  }
  deadlines_.erase({link.deadline, id});
  parked = std::move(found->second);
  links_.erase(found);
}

void TcpServer::Forget(const Link& link) {
  std::lock_guard lock(linksMutex_);
  links_.erase(link.id);
}

}  // namespace flk::net
