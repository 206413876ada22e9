#pragma once
// An OpenSSL I/O object (BIO) on a socket. OpenSSL's own socket BIO writes
// with plain send(), which raises SIGPIPE and ends the process when the peer
// has gone; this one sends with MSG_NOSIGNAL, and it records the end of the
// data and the last system error for error reports. Works on blocking and
// non-blocking sockets (a would-block result asks OpenSSL to retry).

#include <openssl/types.h>

namespace flk::net {

// What the BIO saw last; read when OpenSSL reports a failure, as errno may
// be stale by then.
struct SocketBioState {
  int fd = -1;
  bool peerClosed = false;
  int lastError = 0;
};

// A new BIO on `aState.fd`, which it does not own or close; `aState` must
// outlive the BIO. nullptr when OpenSSL cannot create it (its error queue
// says why). Thread-safe.
BIO* NewSocketBio(SocketBioState& aState);

}  // namespace flk::net
