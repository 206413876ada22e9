#pragma once
// The cheapest attack on a server's connection table: plain TCP connections
// that are opened and then say nothing (not even a TLS hello), held until
// the flood is closed. The flood notes which of them the server has closed.
//
// Not thread-safe: one thread uses a flood.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace flk::test {

// Connections to open from one local address (IPv4 or IPv6 literal).
struct FloodSource {
  std::string address;
  int connections = 0;
};

// `aTotal` connections spread over IPv4 loopback addresses 127.1.X.Y,
// `aPerAddress` to each (the last takes the rest).
std::vector<FloodSource> LoopbackSources(int aTotal, int aPerAddress);

class SilentFlood {
 public:
  // Opens the connections of every source to `aTarget`:`aPort` (an address
  // of the same family as the sources) and waits up to `aLimit` for all of
  // them to be established. Connections that fail or are not established in
  // time are dropped; Established() counts the others.
  SilentFlood(std::string_view aTarget, std::uint16_t aPort, const std::vector<FloodSource>& aSources,
              std::chrono::milliseconds aLimit);
  // Closes every connection still open.
  ~SilentFlood() = default;
  SilentFlood(const SilentFlood&) = delete;
  SilentFlood& operator=(const SilentFlood&) = delete;

  std::size_t Established() const noexcept { return connections_.size(); }
  // How many established connections the server has closed by now (an end
  // of stream or a reset seen); checks without waiting.
  std::size_t ClosedByPeer();
  // Closes every connection.
  void Close() noexcept { connections_.clear(); }

 private:
  struct Connection {
    UniqueFd socket;
    bool closedByPeer = false;
  };
  std::vector<Connection> connections_;
};

}  // namespace flk::test
