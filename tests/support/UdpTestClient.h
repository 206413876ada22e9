#pragma once
// A UDP client socket for tests, bound to 127.0.0.1 with broadcast enabled,
// so that even its broadcasts stay on the loopback interface.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace flk::test {

struct UdpReply {
  std::string bytes;
  std::string address;  // the sender's IPv4 address as text
  std::uint16_t port = 0;
};

class UdpTestClient {
 public:
  // Fails the calling test when the socket cannot be set up.
  UdpTestClient();
  ~UdpTestClient();
  UdpTestClient(const UdpTestClient&) = delete;
  UdpTestClient& operator=(const UdpTestClient&) = delete;

  // The client's own port.
  std::uint16_t Port() const { return port_; }
  // Sends `bytes` as one datagram to `address` (host order; loopback unless
  // given) and `port`; fails the calling test when it cannot be sent whole.
  void Send(std::uint16_t port, const std::string& bytes, in_addr_t address = INADDR_LOOPBACK);
  // The next datagram, or nullopt when none came within `wait`.
  std::optional<UdpReply> Receive(std::chrono::milliseconds wait);

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace flk::test
