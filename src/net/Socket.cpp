/*
 * Linux socket helpers for the net layer: eventfd wake-ups, an epoll readiness set, waits with a
 * deadline through poll, address text, and TCP connect with a time-out per address. ConnectTcp
 * resolves with getaddrinfo, then tries each address through TryConnect, which connects without
 * blocking and waits with WaitUntil. Failures throw ENetError built from errno or the resolver's
 * text; OpenSslReason turns OpenSSL's error queue into text for its callers.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/NetError.h"

namespace flk::net::detail {

bool WouldBlock(int errorNumber) noexcept {
  // EINTR counts as well: an interrupted call is simply tried again.
  return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EINTR;
}

std::string OpenSslReason() {
  const unsigned long error = ERR_peek_last_error();
  // The queue is cleared so that the next OpenSSL call starts without stale errors.
  ERR_clear_error();
  if (error == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(error);
  return reason != nullptr ? reason : "error " + std::to_string(error);
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!fd_.valid()) throw SystemError<ENetError>(errno, "Cannot create an event descriptor");
}

void WakeEvent::Signal() noexcept {
  // Each signal adds one to the counter, which keeps the descriptor readable until Clear.
  const std::uint64_t one = 1;
  // Only fails when the counter is saturated, which still leaves it readable.
  [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::Clear() noexcept {
  std::uint64_t count = 0;
  // Without EFD_SEMAPHORE, one read resets the counter to zero; on an empty counter the
  // non-blocking read just returns.
  [[maybe_unused]] const auto read = ::read(fd_.get(), &count, sizeof count);
}

ReadinessSet::ReadinessSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!fd_.valid()) throw SystemError<ENetError>(errno, "Cannot create an epoll set");
}

void ReadinessSet::Control(int operation, int fd, std::uint64_t key, bool once) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | (once ? EPOLLONESHOT : 0u);
  event.data.u64 = key;
  if (::epoll_ctl(fd_.get(), operation, fd, &event) != 0)
    throw SystemError<ENetError>(errno, "Cannot watch a socket");
}

void ReadinessSet::Add(int fd, std::uint64_t key, bool once) { Control(EPOLL_CTL_ADD, fd, key, once); }

void ReadinessSet::Rearm(int fd, std::uint64_t key) { Control(EPOLL_CTL_MOD, fd, key, true); }

std::size_t ReadinessSet::Wait(Report* reports, std::size_t capacity, std::chrono::milliseconds timeout) {
  constexpr std::size_t kBatch = 64;
  epoll_event events[kBatch];
  // At most 64 reports come back per call, so a larger capacity is never filled in one wait.
  const int wanted = static_cast<int>(capacity < kBatch ? capacity : kBatch);
  // A negative timeout waits without limit (-1); longer times are clipped to a billion
  // milliseconds so the value fits in an int.
  const int limit = timeout.count() < 0              ? -1
                    : timeout.count() > 1'000'000'000 ? 1'000'000'000
                                                      : static_cast<int>(timeout.count());
  const int ready = ::epoll_wait(fd_.get(), events, wanted, limit);
  if (ready < 0) {
    // A signal is treated as a wait that ended with nothing ready.
    if (errno == EINTR) return 0;
    throw SystemError<ENetError>(errno, "Waiting on sockets failed");
  }
  for (int i = 0; i < ready; ++i)
    reports[i] = {events[i].data.u64, (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0};
  return static_cast<std::size_t>(ready);
}

std::size_t QueuedBytes(int fd) noexcept {
  int count = 0;
  // A failing ioctl or a negative count reads as nothing queued.
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<std::size_t>(count);
}

void SetNoDelay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    throw SystemError<ENetError>(errno, "Cannot set TCP_NODELAY");
}

bool WaitUntil(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    // Rounding up keeps a remainder such as 0.3 ms from becoming a zero wait that would spin; it
    // waits 1 ms instead.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int timeout = left.count() > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left.count());
    const int ready = ::poll(&entry, 1, timeout);
    // poll reports errors and hang-ups even when they were not asked for, so these also end the
    // wait with true.
    if (ready > 0) return true;
    // EINTR loops and works out again what is left before the deadline.
    if (ready < 0 && errno != EINTR) throw SystemError<ENetError>(errno, "Waiting on a socket failed");
  }
}

Endpoint EndpointOf(const sockaddr_storage& address) noexcept {
  char text[INET6_ADDRSTRLEN] = {};
  Endpoint result;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    result.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    result.port = ntohs(v6.sin6_port);
  }
  // Any other family leaves the address empty and the port 0.
  result.address = text;
  return result;
}

std::string DurationText(std::chrono::milliseconds duration) {
  // Whole seconds print as seconds: 30000 gives "30 seconds", 250 gives "250 milliseconds", and 0
  // gives "0 seconds".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " milliseconds";
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

// One connect attempt; an empty result with `reason` (and `timedOut`) set
// when it failed.
UniqueFd TryConnect(const addrinfo& address, std::chrono::milliseconds timeout, std::string& reason,
                    bool& timedOut) {
  timedOut = false;
  UniqueFd socket(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    reason = SystemErrorText(errno);
    return {};
  }
  // A non-blocking connect usually returns EINPROGRESS. Writability then shows that it finished,
  // and SO_ERROR says whether it worked.
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      reason = SystemErrorText(errno);
      return {};
    }
    if (!WaitUntil(socket.get(), POLLOUT, Clock::now() + timeout)) {
      reason = "no answer within " + DurationText(timeout);
      timedOut = true;
      return {};
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      reason = SystemErrorText(error);
      return {};
    }
  }
  // The returned socket stays non-blocking.
  SetNoDelay(socket.get());
  return socket;
}

}  // namespace

UniqueFd ConnectTcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout,
                    Endpoint& peer) {
  const std::string hostText(host);
  const std::string target = hostText + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV: the port is passed as digits, so no service lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(hostText.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    // EAI_SYSTEM means the real cause is in errno.
    const std::string reason = resolved == EAI_SYSTEM ? SystemErrorText(errno) : ::gai_strerror(resolved);
    throw ENetError("Cannot connect to " + target + ": " + reason);
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

  std::string reason;
  bool timedOut = false;
  // Each failed attempt overwrites reason and timedOut, so the error thrown describes the last
  // address tried.
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    UniqueFd socket = TryConnect(*address, timeout, reason, timedOut);
    if (socket.valid()) {
      sockaddr_storage storage{};
      // The address is copied into a sockaddr_storage, the type that EndpointOf reads.
      std::memcpy(&storage, address->ai_addr, address->ai_addrlen);
      peer = EndpointOf(storage);
      return socket;
    }
  }
  const std::string message = "Cannot connect to " + target + ": " + reason;
  if (timedOut) throw ENetTimeout(message);
  throw ENetError(message);
}

}  // namespace flk::net::detail
