/*
 * Sets up an isolated network with plain system calls: unshare creates the namespace, then
 * interface ioctls on a throwaway datagram socket raise lo or add an IPv6 address to it. Each step
 * reports failure as text instead of throwing.
 */
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/Exception.h"
#include "base/UniqueFd.h"

namespace flk::test {

namespace {

// `aWhat` and the text of the error number the failed call left.
std::string Failure(std::string_view aWhat) {
  // errno is saved first, since building the text could change it.
  const int error = errno;
  return std::string(aWhat) + ": " + SystemErrorText(error);
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return Failure("cannot create a network namespace");
  const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.valid()) return Failure("cannot open a control socket");
  ifreq request{};
  // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return Failure("cannot read the flags of lo");
  // The current flags are read first and only UP and RUNNING are added, so the other flags are
  // kept.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return Failure("cannot bring lo up");
  return {};
}

std::string AddLoopbackAddress(std::string_view aAddress, int aPrefixLength) {
  in6_ifreq request{};
  // inet_pton returns 1 only for a valid address of the given family.
  if (::inet_pton(AF_INET6, std::string(aAddress).c_str(), &request.ifr6_addr) != 1) {
    return "not an IPv6 address: " + std::string(aAddress);
  }
  request.ifr6_prefixlen = static_cast<std::uint32_t>(aPrefixLength);
  request.ifr6_ifindex = static_cast<int>(::if_nametoindex("lo"));
  // if_nametoindex gives 0 when no interface has that name.
  if (request.ifr6_ifindex == 0) return Failure("no interface lo");
  const UniqueFd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control.valid()) return Failure("cannot open an IPv6 control socket");
  if (::ioctl(control.get(), SIOCSIFADDR, &request) != 0) return Failure("cannot add the address to lo");
  return {};
}

}  // namespace flk::test
