/*
 * Opens many plain TCP connections from chosen local addresses, sends nothing on them, keeps the
 * established ones and later checks which of them the peer has closed. The constructor starts
 * every connect without blocking, then polls all pending sockets for writability until each is
 * settled or the deadline passes; only sockets whose SO_ERROR is zero go into connections_.
 * ClosedByPeer polls the kept sockets without waiting and marks each connection once a close is
 * seen, so a close stays counted until Close empties the list.
 */
#include "SilentFlood.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "SocketAddress.h"

namespace flk::test {

namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking socket bound to `aSource` whose connect to `aTarget` has
// begun; an invalid descriptor when it failed at once.
UniqueFd BeginConnect(const SocketAddress& aSource, const SocketAddress& aTarget) {
  // Because the socket is non-blocking, connect returns at once instead of waiting for the
  // handshake.
  UniqueFd socket(::socket(aTarget.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  if (::bind(socket.get(), aSource.get(), aSource.length()) != 0) return UniqueFd();
  // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; any other
  // error fails the socket at once, and the caller skips the invalid descriptor.
  if (::connect(socket.get(), aTarget.get(), aTarget.length()) != 0 && errno != EINPROGRESS) return UniqueFd();
  return socket;
}

}  // namespace

std::vector<FloodSource> LoopbackSources(int aTotal, int aPerAddress) {
  std::vector<FloodSource> sources;
  for (int given = 0, index = 0; given < aTotal; given += aPerAddress, ++index) {
    // host / 250 gives the third byte and host % 250 + 1 the fourth, so index 249 (host 250) wraps
    // to 127.1.1.1.
    const int host = index + 1;  // 127.1.0.2, 127.1.0.3, ...
    // The last source takes only what is left: aTotal 10 with aPerAddress 4 gives 4, 4 and 2.
    sources.push_back({"127.1." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1),
                       std::min(aPerAddress, aTotal - given)});
  }
  return sources;
}

SilentFlood::SilentFlood(std::string_view aTarget, std::uint16_t aPort, const std::vector<FloodSource>& aSources,
                         std::chrono::milliseconds aLimit) {
  const SocketAddress target(aTarget, aPort);
  std::vector<UniqueFd> pending;
  for (const FloodSource& source : aSources) {
    // Port 0 lets the kernel choose a free local port for each connection from this address.
    const SocketAddress local(source.address, 0);
    for (int i = 0; i < source.connections; ++i) {
      if (UniqueFd socket = BeginConnect(local, target); socket.valid()) pending.push_back(std::move(socket));
    }
  }
  const auto deadline = Clock::now() + aLimit;
  while (!pending.empty()) {
    std::vector<pollfd> waits;
    waits.reserve(pending.size());
    for (const UniqueFd& socket : pending) waits.push_back({socket.get(), POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A timeout or a poll error ends the wait; sockets still pending are then dropped along with
    // pending.
    if (left.count() <= 0 || ::poll(waits.data(), waits.size(), static_cast<int>(left.count())) <= 0) break;
    std::vector<UniqueFd> stillPending;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // revents 0 means poll reported nothing yet for this socket, so it is carried to the next
      // round with a fresh pollfd list.
      if (waits[i].revents == 0) {
        stillPending.push_back(std::move(pending[i]));
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // A failed connect also wakes poll, so SO_ERROR decides; a failed socket is neither kept nor
      // carried over and is dropped with pending.
      if (::getsockopt(pending[i].get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        connections_.push_back({std::move(pending[i]), false});
      }
    }
    pending = std::move(stillPending);
  }
}

std::size_t SilentFlood::ClosedByPeer() {
  std::vector<pollfd> checks;
  checks.reserve(connections_.size());
  for (const Connection& connection : connections_) checks.push_back({connection.socket.get(), POLLIN | POLLRDHUP, 0});
  ::poll(checks.data(), checks.size(), 0);
  std::size_t closed = 0;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& connection = connections_[i];
    // A connection already seen closed is not read again.
    if (!connection.closedByPeer && checks[i].revents != 0) {
      char byte;
      // MSG_PEEK leaves any byte the server sent in place; 0 means an orderly end of stream, and
      // an error other than EAGAIN or EINTR, such as a reset, also counts as closed, while data
      // without a close leaves the connection open.
      const ssize_t received = ::recv(connection.socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      connection.closedByPeer = received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (connection.closedByPeer) ++closed;
  }
  return closed;
}

}  // namespace flk::test
