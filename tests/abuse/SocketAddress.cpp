/*
 * Fills a sockaddr_storage from an IPv4 or IPv6 literal, trying IPv4 first, and records the length
 * of the address form that was used.
 */
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>
#include <string>

namespace flk::test {

SocketAddress::SocketAddress(std::string_view aAddress, std::uint16_t aPort) {
  const std::string text(aAddress);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage_);
  // Both pointers view storage_, and only the branch whose parse succeeded sets the family and the
  // port, in network byte order.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(aPort);
    length_ = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(aPort);
    length_ = sizeof *v6;
  } else {
    throw std::invalid_argument("not an IP address: " + text);
  }
}

}  // namespace flk::test
