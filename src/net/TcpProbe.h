#pragma once
// The port self-test: does anything accept TCP connections at a host and port?

#include <chrono>
#include <cstdint>
#include <string_view>

namespace flk::net {

// Resolves `aHost` ("localhost" may give ::1 and 127.0.0.1) and tries each
// address in turn, each attempt given up to `aTimeout`; true as soon as one
// accepts (the connection is closed at once). False when the name does not
// resolve or no address accepts. Never throws; thread-safe.
bool CanConnect(std::string_view aHost, std::uint16_t aPort, std::chrono::milliseconds aTimeout);

}  // namespace flk::net
