#pragma once
// Errors of the net layer. Every failed socket, TLS or name-resolution step
// throws ENetError (or ENetTimeout when the peer kept us waiting too long);
// the message says what failed and why, in the system's or OpenSSL's words.

#include "base/Exception.h"

namespace flk::net {

FLK_DECLARE_EXCEPTION(ENetError, Exception);
// A wait for the peer (data, room to send, a handshake, a connect) passed its
// limit.
FLK_DECLARE_EXCEPTION(ENetTimeout, ENetError);

}  // namespace flk::net
