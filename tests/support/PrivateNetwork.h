#pragma once
// A network of the test's own: the calling process leaves the machine's
// network namespace for a new, empty one whose loopback interface is up.
// Daemons started afterwards share it, so they bind the fixed discovery
// port and any TCP port without meeting other programs, and every address
// of 127.0.0.0/8 reaches them (many client addresses for tests of caps
// per address).
//
// Call before any thread is started: a namespace is left by the calling
// thread only, and threads inherit it from their creator.

#include <string>
#include <string_view>

namespace flk::test {

// Moves the process into a new network namespace and brings "lo" up. Empty
// text on success, else why not (typically: the process may not create
// namespaces, as without root).
std::string EnterPrivateNetwork();

// Adds the IPv6 address `aAddress` with prefix length `aPrefixLength` to
// "lo". Empty text on success, else why not.
std::string AddLoopbackAddress(std::string_view aAddress, int aPrefixLength);

}  // namespace flk::test
