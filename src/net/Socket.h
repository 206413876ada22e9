#pragma once
// Socket building blocks shared by the net layer's servers and clients:
// descriptor ownership, socket options, waiting with a deadline, address
// text and connecting with a time-out. Internal to src/net.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace flk::net::detail {

using Clock = std::chrono::steady_clock;

using flk::UniqueFd;

// An eventfd that one thread signals to wake another thread's poll().
class WakeEvent {
 public:
  WakeEvent();  // throws ENetError
  int fd() const noexcept { return fd_.get(); }
  void Signal() noexcept;
  void Clear() noexcept;

 private:
  UniqueFd fd_;
};

// An epoll set that reports descriptors as readable (or hung up, or
// failed), each under a key of the caller's. An entry added or re-armed with
// `once` reports one time and then stays silent until it is re-armed.
// Thread safety: all members may be called from any thread.
class ReadinessSet {
 public:
  ReadinessSet();  // throws ENetError
  // Throws ENetError.
  void Add(int fd, std::uint64_t key, bool once);
  void Rearm(int fd, std::uint64_t key);
  struct Report {
    std::uint64_t key;
    bool peerClosed;  // hung up, failed, or the peer's sending side closed
  };
  // Waits up to `timeout` (negative: without limit) for entries to report
  // and writes them to `reports`; returns how many, 0 when the time passed.
  // Throws ENetError when epoll fails.
  std::size_t Wait(Report* reports, std::size_t capacity, std::chrono::milliseconds timeout);

 private:
  void Control(int operation, int fd, std::uint64_t key, bool once);

  UniqueFd fd_;
};

// The bytes received on socket `fd` and not read yet; 0 when that cannot
// be told.
std::size_t QueuedBytes(int fd) noexcept;

// Whether a failed send or receive only means "not now" (retry later).
bool WouldBlock(int errorNumber) noexcept;

// The reason of OpenSSL's newest queued error, for error texts; clears the
// queue. "unknown error" when nothing is queued.
std::string OpenSslReason();

// Switches Nagle's algorithm off: small writes leave at once. Throws ENetError.
void SetNoDelay(int fd);

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), an error or a
// hang-up, at most until `deadline`. Returns false when the deadline passed.
// Throws ENetError when poll() itself fails.
bool WaitUntil(int fd, short events, Clock::time_point deadline);

// An address as text ("192.0.2.1", "2001:db8::1"; an IPv4-mapped IPv6
// address as its IPv4 form) and its port.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
};
Endpoint EndpointOf(const sockaddr_storage& address) noexcept;

// "250 milliseconds" or "300 seconds", for error texts.
std::string DurationText(std::chrono::milliseconds duration);

// Resolves `host` and connects to its addresses in turn, each attempt given
// up to `timeout`; returns the first non-blocking socket that connected, with
// TCP_NODELAY set, and its endpoint in `peer`. Throws ENetError
// "Cannot connect to HOST:PORT: REASON" (the reason of the last attempt, or
// of the failed resolution) or ENetTimeout when the last attempt timed out.
UniqueFd ConnectTcp(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout,
                    Endpoint& peer);

}  // namespace flk::net::detail
