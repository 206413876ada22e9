#include "discovery/BroadcastRcv.h"

#include <string>
#include <string_view>

#include "config/HostName.h"

namespace flk {

namespace {

// The request is the text "?" with every byte above 0x7F read as "?": one
// byte, either "?" or any byte from 0x80 up.
bool IsDiscoveryRequest(std::string_view aBytes) {
  if (aBytes.size() != 1) return false;
  const auto byte = static_cast<unsigned char>(aBytes.front());
  return byte == '?' || byte > 0x7F;
}

}  // namespace

TBroadcastRcv::TBroadcastRcv(std::int32_t aServerPort, std::uint16_t aUdpPort)
    : FServerPort(aServerPort),
      FUDPServer(aUdpPort, [this](const net::UdpDatagram& aRequest) { Answer(aRequest); }) {}

void TBroadcastRcv::Answer(const net::UdpDatagram& aRequest) {
  if (!IsDiscoveryRequest(aRequest.bytes)) return;
  FUDPServer.SendTo(aRequest.peerAddress, aRequest.peerPort,
                    LocalHostName() + "\r" + std::to_string(FServerPort));
}

}  // namespace flk
