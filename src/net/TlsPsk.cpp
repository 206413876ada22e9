#include "net/TlsPsk.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/NetError.h"
#include "net/Socket.h"

namespace flk::net {

using detail::OpenSslReason;

namespace {

// AES-128-GCM first: with the processor's AES instructions it is the faster
// cipher. A server keeps this order but lets a client that lists ChaCha20
// first (one without such instructions) have ChaCha20.
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS_AES_128_GCM_SHA256: the PSK sessions name a SHA-256 suite, which makes
// them usable with both configured suites.
constexpr unsigned char kPskSessionCipher[] = {0x13, 0x01};

using Psk = std::array<std::uint8_t, 32>;


// The PSK kept with an SSL_CTX (ex_data); wiped when freed.
struct StoredPsk {
  Psk key{};
  ~StoredPsk() { OPENSSL_cleanse(key.data(), key.size()); }
};

void FreeStoredPsk(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<StoredPsk*>(pointer);
}

int StoredPskIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeStoredPsk);
  if (index < 0) throw ENetError("Cannot register the TLS key slot: " + OpenSslReason());
  return index;
}

// A PSK session for `ssl` carrying the context's stored key, or nullptr when
// OpenSSL cannot build it (which fails the handshake).
SSL_SESSION* NewPskSession(SSL* ssl) {
  const auto* stored =
      static_cast<const StoredPsk*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StoredPskIndex()));
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSessionCipher);
  if (stored == nullptr || cipher == nullptr) return nullptr;
  SSL_SESSION* session = SSL_SESSION_new();
  if (session == nullptr) return nullptr;
  if (SSL_SESSION_set1_master_key(session, stored->key.data(), stored->key.size()) != 1 ||
      SSL_SESSION_set_cipher(session, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

// Server: the identity must be exactly kPskIdentity; for any other the
// handshake goes on without a PSK and fails, as there is no certificate.
int FindPskSession(SSL* ssl, const unsigned char* identity, size_t identityLength, SSL_SESSION** session) {
  *session = nullptr;
  const std::string_view offered(reinterpret_cast<const char*>(identity), identityLength);
  if (offered != kPskIdentity) return 1;
  *session = NewPskSession(ssl);
  return *session != nullptr ? 1 : 0;
}

// Client: offers kPskIdentity. A second call names the hash the server chose;
// every configured suite uses SHA-256, so any other hash means no PSK.
int UsePskSession(SSL* ssl, const EVP_MD* digest, const unsigned char** identity, size_t* identityLength,
                  SSL_SESSION** session) {
  *session = nullptr;
  if (digest != nullptr && !EVP_MD_is_a(digest, "SHA256")) return 1;
  *session = NewPskSession(ssl);
  if (*session == nullptr) return 0;
  *identity = reinterpret_cast<const unsigned char*>(kPskIdentity.data());
  *identityLength = kPskIdentity.size();
  return 1;
}

void Require(bool succeeded, const char* what) {
  if (!succeeded) throw ENetError(std::string("Cannot configure TLS (") + what + "): " + OpenSslReason());
}

}  // namespace

Psk DerivePsk(std::string_view aKeyText) {
  using KdfPtr = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
  using KdfContextPtr = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
  const KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), EVP_KDF_free);
  if (!kdf) throw ENetError("Cannot derive the TLS key: " + OpenSslReason());
  const KdfContextPtr context(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!context) throw ENetError("Cannot derive the TLS key: " + OpenSslReason());

  // An unset salt is HKDF's empty salt.
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(aKeyText.data()),
                                        aKeyText.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kPskInfo.data()),
                                        kPskInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  Psk psk{};
  if (EVP_KDF_derive(context.get(), psk.data(), psk.size(), parameters) != 1)
    throw ENetError("Cannot derive the TLS key: " + OpenSslReason());
  return psk;
}

void ConfigureTlsPsk(SSL_CTX* aContext, TlsRole aRole, std::string_view aKeyText) {
  auto stored = std::make_unique<StoredPsk>();
  stored->key = DerivePsk(aKeyText);
  const int index = StoredPskIndex();

  Require(SSL_CTX_set_min_proto_version(aContext, TLS1_3_VERSION) == 1, "protocol version");
  Require(SSL_CTX_set_max_proto_version(aContext, TLS1_3_VERSION) == 1, "protocol version");
  Require(SSL_CTX_set_ciphersuites(aContext, kCipherSuites) == 1, "cipher suites");
  SSL_CTX_clear_options(aContext, SSL_OP_ALLOW_NO_DHE_KEX);
  SSL_CTX_set_options(aContext, SSL_OP_NO_TICKET);
  if (aRole == TlsRole::Server) {
    SSL_CTX_set_options(aContext, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  }
  SSL_CTX_set_session_cache_mode(aContext, SSL_SESS_CACHE_OFF);
  if (aRole == TlsRole::Server) {
    Require(SSL_CTX_set_num_tickets(aContext, 0) == 1, "session tickets");
    SSL_CTX_set_psk_find_session_callback(aContext, FindPskSession);
  } else {
    // Nothing is trusted, so a server that answers with a certificate instead
    // of the PSK fails verification.
    SSL_CTX_set_verify(aContext, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_psk_use_session_callback(aContext, UsePskSession);
  }

  auto* previous = static_cast<StoredPsk*>(SSL_CTX_get_ex_data(aContext, index));
  Require(SSL_CTX_set_ex_data(aContext, index, stored.get()) == 1, "key storage");
  stored.release();
  delete previous;
}

}  // namespace flk::net
