/*
 * Binds one IPv4 wildcard UDP socket with broadcast allowed and runs one listener thread that
 * waits on it together with a stop event, copies each datagram and its sender into a UdpDatagram
 * and calls the handler. The constructor binds before it starts the thread, so port_ already holds
 * the bound port. The destructor signals the stop event and joins the thread. SendTo writes
 * through the same socket, so replies leave from the bound port.
 */
#include "net/UdpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "net/NetError.h"

namespace flk::net {

namespace {

// The message names the requested port, so a failure with port 0 reports port 0.
detail::UniqueFd BindUdp(std::uint16_t port) {
  const std::string failed = "Cannot bind UDP port " + std::to_string(port);
  detail::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) throw SystemError<ENetError>(errno, failed);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw SystemError<ENetError>(errno, failed);
  return socket;
}

// Reads back the port the kernel assigned, which is how a request for port 0 learns the free port
// chosen; 0 if getsockname fails.
std::uint16_t BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

// socket_ is declared before port_, so BoundPort sees the bound descriptor; the thread starts only
// after every member exists.
UdpServer::UdpServer(std::uint16_t port, Handler handler)
    : handler_(std::move(handler)), socket_(BindUdp(port)), port_(BoundPort(socket_.get())) {
  try {
    thread_ = std::thread(&UdpServer::Listen, this);
  } catch (const std::system_error& error) {
    throw ENetError(std::string("Cannot start the UDP listener: ") + error.what());
  }
}

// The listener returns on its next poll wake-up; a running handler call finishes first.
UdpServer::~UdpServer() {
  stop_.Signal();
  thread_.join();
}

void UdpServer::Listen() {
  std::vector<char> buffer(kMaxUdpDatagram);
  pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) continue;  // EINTR or a passing ENOMEM: wait again
    // Stop is checked before reading, so datagrams still queued when stop is signalled are never
    // handled.
    if (waits[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // MSG_TRUNC: the result is the datagram's real size, so one that does
    // not fit (impossible over IPv4) is recognised and dropped.
    const ssize_t received = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&peer), &length);
    // MSG_DONTWAIT makes a wake-up with nothing queued fail here instead of blocking, so the loop
    // goes back to poll and can still see the stop event.
    if (received < 0 || static_cast<std::size_t>(received) > buffer.size()) continue;
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const UdpDatagram datagram{std::string(buffer.data(), static_cast<std::size_t>(received)), address,
                               ntohs(peer.sin_port)};
    try {
      handler_(datagram);
    } catch (...) {
      // The datagram is dropped; the listener goes on.
    }
  }
}

void UdpServer::SendTo(std::string_view address, std::uint16_t port, std::string_view bytes) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  const std::string addressText(address);
  // Only dotted IPv4 text is accepted; a host name such as "localhost" is refused.
  if (::inet_pton(AF_INET, addressText.c_str(), &target.sin_addr) != 1)
    throw ENetError("Invalid IPv4 address \"" + addressText + "\"");
  const ssize_t sent = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (sent < 0)
    throw SystemError<ENetError>(errno, "Cannot send a datagram to " + addressText + ":" +
                                          std::to_string(port));
}

}  // namespace flk::net
