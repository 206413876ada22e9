#pragma once
// A socket address made from an IPv4 or IPv6 literal and a port.

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

namespace flk::test {

class SocketAddress {
 public:
  // Throws std::invalid_argument when `aAddress` is not an IP literal.
  SocketAddress(std::string_view aAddress, std::uint16_t aPort);

  int family() const noexcept { return storage_.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const noexcept { return length_; }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

}  // namespace flk::test
