/*
 * An OpenSSL BIO whose callbacks send and receive on the descriptor held in a SocketBioState,
 * which NewSocketBio attaches as the BIO's data. Would-block results become OpenSSL retry flags;
 * end of data and other errno values are recorded in that state.
 */
#include "net/SocketBio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/Socket.h"

namespace flk::net {

namespace {

using detail::WouldBlock;

SocketBioState& StateOf(BIO* bio) { return *static_cast<SocketBioState*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int size) {
  // Retry flags left from an earlier call are cleared first, so a success or a hard error is not
  // read as would-block.
  BIO_clear_retry_flags(bio);
  SocketBioState& state = StateOf(bio);
  const ssize_t sent = ::send(state.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (WouldBlock(errno))
    BIO_set_retry_write(bio);
  else
    state.lastError = errno;
  return -1;
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  SocketBioState& state = StateOf(bio);
  const ssize_t received = ::recv(state.fd, buffer, static_cast<size_t>(size), 0);
  if (received > 0) return static_cast<int>(received);
  if (received == 0) {
    state.peerClosed = true;
    return 0;
  }
  if (WouldBlock(errno))
    BIO_set_retry_read(bio);
  else
    state.lastError = errno;
  return -1;
}

long BioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Data goes straight to send(), so there is nothing to flush; commands not listed answer 0.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return StateOf(bio).peerClosed ? 1 : 0;
    default: return 0;
  }
}

BIO_METHOD* SocketBioMethod() {
  // Built once, even under concurrent first calls; a failed build leaves nullptr for all later
  // calls.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "flk socket");
    if (created == nullptr || BIO_meth_set_write(created, BioWrite) != 1 ||
        BIO_meth_set_read(created, BioRead) != 1 || BIO_meth_set_ctrl(created, BioControl) != 1) {
      BIO_meth_free(created);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return created;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(SocketBioState& aState) {
  BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, &aState);
  // Marks the BIO as initialised, so OpenSSL calls its read and write.
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace flk::net
