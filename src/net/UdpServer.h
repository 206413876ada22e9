#pragma once
// A UDP server on the IPv4 wildcard address with broadcast enabled: its own
// listener thread hands every datagram to a handler, and SendTo answers
// through the same socket (so replies leave from the server's port).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "net/Socket.h"

namespace flk::net {

// The largest UDP payload over IPv4.
inline constexpr std::size_t kMaxUdpDatagram = 65'507;

struct UdpDatagram {
  std::string bytes;        // the payload, unchanged
  std::string peerAddress;  // the sender's IPv4 address as text
  std::uint16_t peerPort = 0;
};

class UdpServer {
 public:
  // Called on the listener thread for each datagram received; exceptions it
  // throws are dropped with that datagram.
  using Handler = std::function<void(const UdpDatagram&)>;

  // Binds 0.0.0.0:`port` (0 takes a free port) with SO_BROADCAST and starts
  // the listener thread. Throws ENetError "Cannot bind UDP port PORT: REASON"
  // (a port already in use, for example).
  UdpServer(std::uint16_t port, Handler handler);
  // Stops the listener thread (at once; a handler call in progress is waited
  // for) and closes the socket. Must not run on the listener thread.
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  // Sends `bytes` as one datagram to IPv4 `address` (dotted text; the
  // broadcast address 255.255.255.255 included) and `port`. Throws ENetError
  // for an invalid address or a failed send (a datagram larger than
  // kMaxUdpDatagram, for example). Thread-safe; may be called from the
  // handler.
  void SendTo(std::string_view address, std::uint16_t port, std::string_view bytes);

  // The bound port.
  std::uint16_t Port() const noexcept { return port_; }

 private:
  void Listen();

  const Handler handler_;
  detail::UniqueFd socket_;
  std::uint16_t port_ = 0;
  detail::WakeEvent stop_;
  std::thread thread_;
};

}  // namespace flk::net
