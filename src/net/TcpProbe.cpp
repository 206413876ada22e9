/*
 * Tries a TCP connection and reports whether one succeeded, turning every ENetError into false.
 */
#include "net/TcpProbe.h"

#include "net/NetError.h"
#include "net/Socket.h"

namespace flk::net {

bool CanConnect(std::string_view aHost, std::uint16_t aPort, std::chrono::milliseconds aTimeout) {
  try {
    detail::Endpoint peer;
    return detail::ConnectTcp(aHost, aPort, aTimeout, peer).valid();
  } catch (const ENetError&) {
    return false;
  }
}

}  // namespace flk::net
