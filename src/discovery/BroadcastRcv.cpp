#include "discovery/BroadcastRcv.h"

#include <string>
#include <string_view>

#include "config/HostName.h"

namespace flk {

namespace {

// "?" has no letter case, so the request is exactly this one byte.
constexpr std::string_view kDiscoveryRequest = "?";

}  // namespace

TBroadcastRcv::TBroadcastRcv(std::int32_t aServerPort, std::uint16_t aUdpPort)
    : FServerPort(aServerPort),
      FUDPServer(aUdpPort, [this](const net::UdpDatagram& aRequest) { Answer(aRequest); }) {}

void TBroadcastRcv::Answer(const net::UdpDatagram& aRequest) {
  if (aRequest.bytes != kDiscoveryRequest) return;
  FUDPServer.SendTo(aRequest.peerAddress, aRequest.peerPort,
                    LocalHostName() + "\r" + std::to_string(FServerPort));
}

}  // namespace flk
