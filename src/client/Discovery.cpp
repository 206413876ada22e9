/*
 * Finds services with one UDP question. Discover resolves the target to an IPv4 address and sends
 * the single byte "?" from a socket with broadcast enabled. It then polls for answers until one
 * deadline, parses each answer with ParseAnswer and records the sender's address. Resolve and
 * ParseAnswer serve only Discover. The socket closes when the UniqueFd leaves scope, also on a
 * throw.
 */
#include "client/Discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/Exception.h"
#include "base/UniqueFd.h"

namespace flk::client {

namespace {

// A dotted IPv4 literal is taken as it is; only other text goes to getaddrinfo, limited to IPv4,
// and the first address it lists is used.
in_addr Resolve(const std::string& aAddress) {
  in_addr address{};
  if (::inet_pton(AF_INET, aAddress.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(aAddress.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    throw EOSError("Cannot resolve \"" + aAddress + "\": " + ::gai_strerror(error));
  }
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return address;
}

// "HOST" CR "PORT" with a port of 1 to 65535, or nothing.
std::optional<DiscoveredService> ParseAnswer(std::string_view aText) {
  const std::size_t cr = aText.find('\r');
  // A missing CR, or an empty host name (CR first), is not an answer. Example: "box\r8080" gives
  // host "box" and port 8080.
  if (cr == std::string_view::npos || cr == 0) return std::nullopt;
  const std::string_view portText = aText.substr(cr + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port text must be digits up to the end of the datagram, so "box\r8080\n" and "box\r" are
  // rejected, as are 0 and anything over 65535.
  if (error != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  DiscoveredService service;
  service.host = std::string(aText.substr(0, cr));
  service.port = static_cast<std::uint16_t>(port);
  return service;
}

}  // namespace

std::vector<DiscoveredService> Discover(const std::string& aAddress, std::chrono::milliseconds aWait,
                                        std::uint16_t aPort) {
  const in_addr target = Resolve(aAddress);
  const UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid()) throw SystemError<EOSError>(errno, "Cannot open a UDP socket");
  const int on = 1;
  ::setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(aPort);
  to.sin_addr = target;
  if (::sendto(udp.get(), "?", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1) {
    throw EOSError("Cannot send the discovery question to " + aAddress + ": " + SystemErrorText(errno));
  }
  std::vector<DiscoveredService> found;
  // There is one deadline for the whole collection: the time left is computed again on each pass,
  // so a stream of answers cannot stretch the wait past aWait.
  const auto deadline = std::chrono::steady_clock::now() + aWait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{udp.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal that interrupts poll retries with the time still left; any other poll error ends
    // collection with the answers so far, as the timeout does.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[512];
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = ::recvfrom(udp.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (n <= 0) continue;
    std::optional<DiscoveredService> service = ParseAnswer(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!service) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    service->address = text;
    // Duplicates are judged by sender address and port, not by the reported host name, so a
    // service that answers twice is listed once, in the place of its first answer.
    const bool known = std::any_of(found.begin(), found.end(), [&](const DiscoveredService& s) {
      return s.address == service->address && s.port == service->port;
    });
    if (!known) found.push_back(std::move(*service));
  }
  return found;
}

}  // namespace flk::client
