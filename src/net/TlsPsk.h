#pragma once
// TLS 1.3 with an external pre-shared key: the channel security of both TCP
// ports. The key is derived from the secure-key setting; there are no
// certificates, and every handshake does an ECDHE exchange as well (psk_dhe_ke),
// so recorded traffic stays safe if the key leaks later.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace flk::net {

inline constexpr std::string_view kPskIdentity = "ferrolink";
inline constexpr std::string_view kPskInfo = "ferrolink tls psk v1";

// The 32-byte PSK: HKDF-SHA256 with the key text's bytes as input keying
// material, an empty salt and kPskInfo as info. Throws ENetError when
// OpenSSL cannot derive it. Thread-safe.
std::array<std::uint8_t, 32> DerivePsk(std::string_view aKeyText);

enum class TlsRole { Server, Client };

// Configures `aContext` for TLS 1.3 only with the cipher suites
// TLS_CHACHA20_POLY1305_SHA256 and TLS_AES_128_GCM_SHA256, the external PSK
// (identity kPskIdentity, key DerivePsk(aKeyText)) and psk_dhe_ke only; no
// certificates, no session tickets and no resumption. The PSK is stored with
// the context and wiped when the context is freed (or configured again).
// A server fails the handshake of a peer that offers another identity, no
// PSK, a wrong key or psk_ke alone; a client fails a handshake that would not
// use the PSK (a server presenting a certificate is refused).
// Throws ENetError when OpenSSL refuses a setting. Call it before the context
// is shared between threads.
void ConfigureTlsPsk(SSL_CTX* aContext, TlsRole aRole, std::string_view aKeyText);

}  // namespace flk::net
