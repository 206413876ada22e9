#pragma once
// The discovery responder: clients on the local network find the service by
// sending the one-byte datagram "?" to UDP port kDiscoveryPort, directly or
// as a broadcast; the responder answers each such datagram, to its sender's
// address and port, with the host name (LocalHostName), one carriage return
// and the service's TCP port in decimal. The datagram is read as text with
// every byte above 0x7F read as "?", so a single such byte is answered too.
// Every other datagram (empty, longer, other bytes) is ignored without a
// reply.

#include <cstdint>

#include "config/FLKDCommon.h"
#include "net/UdpServer.h"

namespace flk {

// Thread safety: requests are answered on the UDP listener thread; the
// announced port is fixed at construction, and the host name is read anew
// for every request, so nothing needs a lock.
class TBroadcastRcv {
 public:
  // Announces `aServerPort` and listens on the IPv4 wildcard address, UDP
  // port `aUdpPort` (0 takes a free port; tests use that), with broadcast
  // enabled. Throws ENetError "Cannot bind UDP port PORT: REASON" when the
  // port cannot be bound (already in use, for example).
  explicit TBroadcastRcv(std::int32_t aServerPort, std::uint16_t aUdpPort = kDiscoveryPort);
  // Closes the socket and stops the listener thread, waiting for a reply
  // being sent.
  ~TBroadcastRcv() = default;
  TBroadcastRcv(const TBroadcastRcv&) = delete;
  TBroadcastRcv& operator=(const TBroadcastRcv&) = delete;

  // The bound UDP port.
  std::uint16_t Port() const noexcept { return FUDPServer.Port(); }

 private:
  void Answer(const net::UdpDatagram& aRequest);

  // Constant after construction; set before the listener starts.
  const std::int32_t FServerPort;
  net::UdpServer FUDPServer;
};

}  // namespace flk
