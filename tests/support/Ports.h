#pragma once
// Free network ports for tests.

#include <cstdint>

namespace flk::test {

// A TCP port P, with P + 1 free as well, that nothing listens on at the
// moment of the call (both on every address). Fails the calling test and
// returns 0 when none is found.
std::uint16_t FreeTcpPortPair();

}  // namespace flk::test
