#pragma once
// The size limits of file parts, named once for the service, the raw
// transfer endpoints, the HTTP server and clients, so that no single request
// or answer makes either side hold an unbounded buffer.

#include <cstddef>
#include <cstdint>

namespace flk {

// The largest file part one request or answer carries: both the part size a
// client asks for and the bytes a part would hold (a part size of 0 asking
// for the whole file).
inline constexpr std::int64_t kMaxTransferPartSize = 128 * 1024 * 1024;

// The largest request body the HTTP server accepts, after inflating: one
// whole part sent raw.
inline constexpr std::size_t kMaxRequestBodySize = kMaxTransferPartSize;

// The largest request body the HTTP server accepts, after inflating, from a
// session that is not logged on: enough for a logon and the calls allowed
// before it, and all that a peer that has not logged on can make the server
// hold per request.
inline constexpr std::size_t kMaxAnonymousRequestBodySize = 64 * 1024;
// What the bodies of sessions that are not logged on may hold together in
// the HTTP server at once; further ones wait.
inline constexpr std::size_t kAnonymousBodiesBudget = 64 * 1024 * 1024;

// The largest part a client sends or asks for inside a remote call: half the
// part limit, leaving room for the call's encoding within one request body.
inline constexpr std::int64_t kMaxClientPartSize = kMaxTransferPartSize / 2;

}  // namespace flk
