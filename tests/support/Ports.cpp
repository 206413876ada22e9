/*
 * Finds two neighbouring free TCP ports by letting the system pick one and then binding the port
 * right above it.
 */
#include "support/Ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace flk::test {

namespace {

// Binds [::]:port (IPv4 too) and returns the descriptor, or -1.
int BindAnyAddress(std::uint16_t aPort) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(aPort);
  address.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t BoundPort(int aFd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ::getsockname(aFd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin6_port);
}

}  // namespace

std::uint16_t FreeTcpPortPair() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = BindAnyAddress(0);
    if (first < 0) break;
    const std::uint16_t port = BoundPort(first);
    // P + 1 is tried while P is still bound, so the system cannot hand P out meanwhile; 65535 has
    // no neighbour and forces another attempt.
    const int second = port < 65535 ? BindAnyAddress(static_cast<std::uint16_t>(port + 1)) : -1;
    ::close(first);
    if (second >= 0) {
      ::close(second);
      return port;
    }
  }
  ADD_FAILURE() << "no free pair of TCP ports";
  return 0;
}

}  // namespace flk::test
