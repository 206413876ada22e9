#pragma once
// Raw bytes for tests of the byte-level protocols: a plain loopback TCP
// client, deterministic random content and big-endian lengths.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace flk::test {

// `aValue` as 8 big-endian bytes, two's complement.
std::string BigEndian(std::int64_t aValue);
// `aSize` pseudo-random bytes, the same for the same seed.
std::string RandomBytes(std::size_t aSize, std::uint64_t aSeed);

// A plain IPv4 loopback TCP client that sends and receives raw bytes; every
// wait is bounded by `aWait`.
class RawTcpClient {
 public:
  // Connects to 127.0.0.1:`aPort`; throws std::runtime_error when it cannot.
  explicit RawTcpClient(std::uint16_t aPort, std::chrono::milliseconds aWait = std::chrono::seconds(10));
  ~RawTcpClient();
  RawTcpClient(const RawTcpClient&) = delete;
  RawTcpClient& operator=(const RawTcpClient&) = delete;

  // Sends all of `aBytes`; false once the peer no longer takes bytes (it
  // closed the connection, or nothing moved for the wait).
  bool Send(std::string_view aBytes);
  // `aSize` bytes, or fewer when the peer closed or the wait passed.
  std::string Receive(std::size_t aSize);
  // True when the peer closes the connection within the wait; what it sends
  // before is dropped.
  bool PeerCloses();

 private:
  int fd_;
  const std::chrono::milliseconds wait_;
};

}  // namespace flk::test
