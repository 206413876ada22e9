#include "net/TlsPsk.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "NetTestSupport.h"
#include "base/Text.h"
#include "net/NetError.h"
#include "net/TcpServer.h"

namespace flk::net::test {
namespace {

TEST(TlsPskTest, DerivesHkdfSha256Keys) {
  struct Case {
    std::string_view keyText;
    std::string_view psk;
  };
  const Case cases[] = {
      {kTestKey, "35dadcc0317d4643d9bcd72e55215289ff5984e55d839bcf5da02a66d159d5a4"},  // the protocol's vector
      {"", "df3220c9fc669649bdf667557546454bb40da7288b261c0176bce1b318481bb5"},        // empty input key
  };
  for (const auto& row : cases) EXPECT_EQ(HexUpper(DerivePsk(row.keyText)), AsciiUpperCase(row.psk));
}

// The identity a hand-made client offers (the callback below has no other
// way in); the test thread is the only client.
std::string gOfferedIdentity;

int OfferIdentity(SSL* ssl, const EVP_MD*, const unsigned char** identity, size_t* length,
                  SSL_SESSION** session) {
  static const unsigned char kSuite[] = {0x13, 0x01};
  const auto psk = DerivePsk(kTestKey);
  *session = SSL_SESSION_new();
  SSL_SESSION_set1_master_key(*session, psk.data(), psk.size());
  SSL_SESSION_set_cipher(*session, SSL_CIPHER_find(ssl, kSuite));
  SSL_SESSION_set_protocol_version(*session, TLS1_3_VERSION);
  *identity = reinterpret_cast<const unsigned char*>(gOfferedIdentity.data());
  *length = gOfferedIdentity.size();
  return 1;
}

SslCtxPtr ClientOffering(std::string identity) {
  gOfferedIdentity = std::move(identity);
  SslCtxPtr context = PskContext(TlsRole::Client);
  SSL_CTX_set_psk_use_session_callback(context.get(), OfferIdentity);
  return context;
}

SslCtxPtr ClientWithSuites(const char* suites) {
  SslCtxPtr context = PskContext(TlsRole::Client);
  SSL_CTX_set_ciphersuites(context.get(), suites);
  return context;
}

SslCtxPtr ClientWithoutPsk() {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  return context;
}

// A client that would accept psk_ke and whose only key-exchange group the
// server below does not have: psk_ke is the only way to a handshake.
SslCtxPtr ClientLeavingOnlyPskKe() {
  SslCtxPtr context = PskContext(TlsRole::Client);
  SSL_CTX_set_options(context.get(), SSL_OP_ALLOW_NO_DHE_KEX);
  SSL_CTX_set1_groups_list(context.get(), "P-256");
  return context;
}

void ServerWithOtherGroup(SSL_CTX* context) { SSL_CTX_set1_groups_list(context, "X25519"); }

void ServerWithOtherGroupAllowingPskKe(SSL_CTX* context) {
  ServerWithOtherGroup(context);
  SSL_CTX_set_options(context, SSL_OP_ALLOW_NO_DHE_KEX);
}

// True when a client with `client` completes an exchange with the server at
// `port`; a failed handshake shows as an ENetError on either side.
bool Exchanges(std::uint16_t port, SSL_CTX* client) {
  try {
    const auto connection = TcpConnect("localhost", port, kTestWait, client, {kTestWait, kTestWait, kTestWait});
    connection->WriteLn("ECHO");
    connection->WriteLn("hello");
    return connection->ReadLn() == "hello";
  } catch (const ENetError&) {
    return false;
  }
}

struct HandshakeCase {
  const char* name;
  std::function<SslCtxPtr()> client;
  std::function<void(SSL_CTX*)> adjustServer;  // may be empty
  bool succeeds;
};

// Every row also checks that the server still serves a correct client after
// the row's handshake.
TEST(TlsPskTest, HandshakeNeedsIdentityKeyAndEphemeralKeyExchange) {
  const HandshakeCase cases[] = {
      {"same key", [] { return PskContext(TlsRole::Client); }, {}, true},
      {"wrong key", [] { return PskContext(TlsRole::Client, "0123456789ABCDEF0123456789ABCDEE"); }, {}, false},
      {"other identity", [] { return ClientOffering("intruder"); }, {}, false},
      {"identity in other case", [] { return ClientOffering("Ferrolink"); }, {}, false},
      {"identity with a NUL and more", [] { return ClientOffering(std::string("ferrolink\0x", 11)); }, {}, false},
      {"no PSK at all", ClientWithoutPsk, {}, false},
      {"no common cipher suite", [] { return ClientWithSuites("TLS_AES_256_GCM_SHA384"); }, {}, false},
      {"ChaCha20 suite only", [] { return ClientWithSuites("TLS_CHACHA20_POLY1305_SHA256"); }, {}, true},
      {"AES-128 suite only", [] { return ClientWithSuites("TLS_AES_128_GCM_SHA256"); }, {}, true},
      {"psk_ke only", ClientLeavingOnlyPskKe, ServerWithOtherGroup, false},
      // The row above fails for the right reason: a server that allows psk_ke
      // completes the same handshake.
      {"psk_ke allowed by the server", ClientLeavingOnlyPskKe, ServerWithOtherGroupAllowingPskKe, true},
  };
  const SslCtxPtr goodClient = PskContext(TlsRole::Client);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    SslCtxPtr serverContext = PskContext(TlsRole::Server);
    if (row.adjustServer) row.adjustServer(serverContext.get());
    ServerLog log;
    TcpServer server([&](TcpConnection& connection) { ServeTestCommand(connection, log); }, serverContext.get());
    server.Start(0);
    const SslCtxPtr client = row.client();
    EXPECT_EQ(Exchanges(server.Port(), client.get()), row.succeeds);
    EXPECT_TRUE(Exchanges(server.Port(), goodClient.get()));
  }
}

// The suite the last client handshake negotiated.
std::string gNegotiatedSuite;

void NoteNegotiatedSuite(const SSL* ssl, int where, int) {
  if (where & SSL_CB_HANDSHAKE_DONE) gNegotiatedSuite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
}

// AES-128-GCM is the faster cipher where the processor has AES instructions;
// a client that lists ChaCha20 first (one without them) gets ChaCha20.
TEST(TlsPskTest, PrefersAesUnlessTheClientListsChaChaFirst) {
  const std::pair<std::function<SslCtxPtr()>, std::string> cases[] = {
      {[] { return PskContext(TlsRole::Client); }, "TLS_AES_128_GCM_SHA256"},
      {[] { return ClientWithSuites("TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"); },
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  const SslCtxPtr serverContext = PskContext(TlsRole::Server);
  ServerLog log;
  TcpServer server([&](TcpConnection& connection) { ServeTestCommand(connection, log); }, serverContext.get());
  server.Start(0);
  for (const auto& [client, suite] : cases) {
    const SslCtxPtr context = client();
    SSL_CTX_set_info_callback(context.get(), NoteNegotiatedSuite);
    gNegotiatedSuite.clear();
    EXPECT_TRUE(Exchanges(server.Port(), context.get()));
    EXPECT_EQ(gNegotiatedSuite, suite);
  }
}

TEST(TlsPskTest, PlainClientGetsNoAnswerFromTlsServer) {
  const SslCtxPtr serverContext = PskContext(TlsRole::Server);
  ServerLog log;
  TcpServer server([&](TcpConnection& connection) { ServeTestCommand(connection, log); }, serverContext.get());
  server.Start(0);
  EXPECT_FALSE(Exchanges(server.Port(), nullptr));
  const SslCtxPtr goodClient = PskContext(TlsRole::Client);
  EXPECT_TRUE(Exchanges(server.Port(), goodClient.get()));
}

TEST(TlsPskTest, ConfiguringAgainReplacesTheKey) {
  const SslCtxPtr serverContext = PskContext(TlsRole::Server, "old key");
  ConfigureTlsPsk(serverContext.get(), TlsRole::Server, kTestKey);
  ServerLog log;
  TcpServer server([&](TcpConnection& connection) { ServeTestCommand(connection, log); }, serverContext.get());
  server.Start(0);
  EXPECT_TRUE(Exchanges(server.Port(), PskContext(TlsRole::Client).get()));
  EXPECT_FALSE(Exchanges(server.Port(), PskContext(TlsRole::Client, "old key").get()));
}

}  // namespace
}  // namespace flk::net::test
