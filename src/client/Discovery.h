#pragma once
// Finds Ferrolink services on the local network: sends the discovery
// question "?" as one UDP datagram and collects the answers ("HOST", CR,
// "PORT") that arrive within a bounded time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/FLKDCommon.h"

namespace flk::client {

struct DiscoveredService {
  std::string host;        // the name the service reported
  std::string address;     // the IPv4 address the answer came from
  std::uint16_t port = 0;  // the service's remote-call port
};

// Sends the question to `aAddress` (an IPv4 address or host name; the
// broadcast address 255.255.255.255 reaches the local network) and returns
// the well-formed answers received within `aWait`, each sender once, in the
// order they came. Throws EOSError when the socket cannot be set up, the
// address cannot be resolved or the question cannot be sent.
std::vector<DiscoveredService> Discover(const std::string& aAddress, std::chrono::milliseconds aWait,
                                        std::uint16_t aPort = kDiscoveryPort);

}  // namespace flk::client
