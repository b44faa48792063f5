// The REALITY entry points of the prefixed BoringSSL build, called directly:
// the two setters' argument rules and what reaches the sealed session id,
// the certificate check before, during and after a handshake with the
// REALITY test server (tests/support/reality_server.h), and ClientHellos
// that cannot be sealed. Compiled against the prefixed BoringSSL headers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/curve25519.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/support/boring_cert.h"
#include "tests/support/reality_server.h"
#include "tests/transport/first_flight.h"
#include "transport/reality_auth.h"

namespace quarn::transport {
namespace {

using test_support::RealityTestServer;
using Bytes = std::vector<std::uint8_t>;
using testing::first_client_hello;

bssl::UniquePtr<SSL_CTX> tls13_context(const char* curves = "X25519") {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set1_curves_list(ctx.get(), curves);
  return ctx;
}

// The 16 sealed bytes of a ClientHello, opened with the server's key.
std::optional<Bytes> open_hello(const Bytes& hello, const std::array<std::uint8_t, 32>& server_private) {
  const auto share = test_support::client_hello_x25519_share(hello);
  if (!share || hello.size() < 71) return std::nullopt;
  std::array<std::uint8_t, 32> shared{};
  if (X25519(shared.data(), server_private.data(), share->data()) != 1) return std::nullopt;
  auto key = reality::derive_auth_key(shared, std::span<const std::uint8_t, 20>(hello.data() + 6, 20));
  if (!key) return std::nullopt;
  auto plain = reality::open_client_hello(hello, *key);
  if (!plain) return std::nullopt;
  return Bytes(plain->begin(), plain->end());
}

TEST(RealityBoringSetters, ConfigArgumentsAndTheSealedBytes) {
  auto [priv, pub] = RealityTestServer::key_pair();
  const std::uint8_t sid[9] = {0xaa, 0xbb, 0xcc, 4, 5, 6, 7, 8, 9};
  const std::uint32_t version = 1 + 256 * 2 + 65536 * 3;
  struct Case {
    const char* what;
    const std::uint8_t* key;
    const std::uint8_t* short_id;
    std::size_t short_id_len;
    const std::uint32_t* version;
    int result;
    const char* sealed;  // the 16 opened bytes as hex, time (bytes 4-8) as "tttttttt"; null: not sealed
  };
  const Case cases[] = {
      {"a short id of 3", pub.data(), sid, 3, &version, 1, "01020300ttttttttaabbcc0000000000"},
      {"a null short id of length 8", pub.data(), nullptr, 8, &version, 1, "01020300tttttttt0000000000000000"},
      {"a null version", pub.data(), sid, 8, nullptr, 1, "00000000ttttttttaabbcc0405060708"},
      {"a short id of 9", pub.data(), sid, 9, &version, 0, nullptr},
      {"no key", nullptr, sid, 3, &version, 0, nullptr},
  };
  auto ctx = tls13_context();
  for (const auto& c : cases) {
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_tlsext_host_name(ssl.get(), "setters.test");
    EXPECT_EQ(SSL_set_reality_config(ssl.get(), c.key, c.short_id, c.short_id_len, c.version), c.result) << c.what;
    const Bytes hello = first_client_hello(ssl.get());
    ASSERT_GT(hello.size(), 71u) << c.what;
    EXPECT_EQ(SSL_reality_is_enabled(ssl.get()), c.result) << c.what;
    const auto opened = open_hello(hello, priv);
    ASSERT_EQ(opened.has_value(), c.sealed != nullptr) << c.what;
    if (!opened) continue;
    std::string hex;
    for (std::size_t i = 0; i < opened->size(); ++i) {
      hex += (i >= 4 && i < 8) ? std::string("tt") : fmt::format("{:02x}", (*opened)[i]);
    }
    EXPECT_EQ(hex, c.sealed) << c.what;
  }
  EXPECT_EQ(SSL_set_reality_config(nullptr, pub.data(), sid, 3, &version), 0);
}

TEST(RealityBoringSetters, MldsaKeyArguments) {
  auto [priv, pub] = RealityTestServer::key_pair();
  const Bytes key(1952, 1), short_key(1951, 1), long_key(1953, 1);
  auto ctx = tls13_context();
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(ssl.get(), key.data(), key.size()), 0) << "before the config";
  ASSERT_EQ(SSL_set_reality_config(ssl.get(), pub.data(), nullptr, 0, nullptr), 1);
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(ssl.get(), short_key.data(), short_key.size()), 0);
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(ssl.get(), long_key.data(), long_key.size()), 0);
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(ssl.get(), nullptr, 1952), 0);
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(nullptr, key.data(), key.size()), 0);
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(ssl.get(), key.data(), key.size()), 1);
  EXPECT_EQ(SSL_set_reality_mldsa65_verify(ssl.get(), key.data(), key.size()), 1) << "again";
}

// A fingerprint whose key shares hold no plain X25519 one (P-256 alone, or
// the hybrid alone): the ClientHello cannot be sealed and is not sent.
TEST(RealityBoringSetters, NoX25519ShareSendsNothing) {
  auto [priv, pub] = RealityTestServer::key_pair();
  for (const char* curves : {"P-256", "X25519MLKEM768"}) {
    auto ctx = tls13_context(curves);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    ASSERT_EQ(SSL_set_reality_config(ssl.get(), pub.data(), nullptr, 0, nullptr), 1);
    ERR_clear_error();
    EXPECT_TRUE(first_client_hello(ssl.get()).empty()) << curves;
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_HANDSHAKE_FAILURE_ON_CLIENT_HELLO) << curves;
    EXPECT_EQ(SSL_reality_is_enabled(ssl.get()), 0) << curves;
    ERR_clear_error();
  }
}

// Whether a ClientHello handshake message carries an extension of `type`.
bool has_extension(const Bytes& hello, std::uint16_t type) {
  std::size_t at = 4 + 2 + 32;
  const auto u16 = [&](std::size_t i) { return static_cast<std::size_t>(hello[i]) << 8 | hello[i + 1]; };
  if (hello.size() < at + 1) return false;
  at += 1 + hello[at];  // session id
  if (hello.size() < at + 2) return false;
  at += 2 + u16(at);  // cipher suites
  if (hello.size() < at + 1) return false;
  at += 1 + hello[at];  // compression methods
  if (hello.size() < at + 2) return false;
  const std::size_t end = std::min(hello.size(), at + 2 + u16(at));
  for (at += 2; at + 4 <= end; at += 4 + u16(at + 2)) {
    if (u16(at) == type) return true;
  }
  return false;
}

// A TLS 1.3 session a client got from a server in memory (a handshake
// over a BIO pair, then the server's tickets read).
bssl::UniquePtr<SSL_SESSION> resumable_session(SSL_CTX* client_ctx) {
  auto [cert, key] = test_support::boring_self_signed("resume.test");
  bssl::UniquePtr<SSL_CTX> server_ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_use_certificate(server_ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());
  bssl::UniquePtr<SSL> client(SSL_new(client_ctx)), server(SSL_new(server_ctx.get()));
  SSL_set_custom_verify(client.get(), SSL_VERIFY_PEER, [](SSL*, std::uint8_t*) { return ssl_verify_ok; });
  BIO* c = nullptr;
  BIO* s = nullptr;
  BIO_new_bio_pair(&c, 0, &s, 0);
  SSL_set_bio(client.get(), c, c);
  SSL_set_bio(server.get(), s, s);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  for (int i = 0; i < 10 && (!SSL_is_init_finished(client.get()) || !SSL_is_init_finished(server.get())); ++i) {
    SSL_do_handshake(client.get());
    SSL_do_handshake(server.get());
  }
  // TLS 1.3 hands out resumable sessions as their tickets arrive.
  static thread_local SSL_SESSION* t_ticketed = nullptr;
  t_ticketed = nullptr;
  SSL_CTX_sess_set_new_cb(client_ctx, [](SSL*, SSL_SESSION* session) {
    if (t_ticketed != nullptr) return 0;
    t_ticketed = session;
    return 1;  // the reference is ours
  });
  std::uint8_t byte = 'x';
  SSL_write(server.get(), &byte, 1);
  SSL_read(client.get(), &byte, 1);
  ERR_clear_error();
  SSL_CTX_sess_set_new_cb(client_ctx, nullptr);
  return bssl::UniquePtr<SSL_SESSION>(std::exchange(t_ticketed, nullptr));
}

// Sealing follows the binder of a pre-shared key, which covers the session
// id: a REALITY ClientHello never offers one, and a connection given a
// session to resume sends nothing.
TEST(RealityBoringSetters, NoPskOnARealityConnection) {
  auto [priv, pub] = RealityTestServer::key_pair();
  auto ctx = tls13_context();
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  auto session = resumable_session(ctx.get());
  ASSERT_TRUE(session);
  ASSERT_TRUE(SSL_SESSION_is_resumable(session.get()));

  bssl::UniquePtr<SSL> plain(SSL_new(ctx.get()));
  ASSERT_EQ(SSL_set_session(plain.get(), session.get()), 1);
  EXPECT_TRUE(has_extension(first_client_hello(plain.get()), 41)) << "without REALITY the session is offered";

  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  ASSERT_EQ(SSL_set_session(ssl.get(), session.get()), 1);
  ASSERT_EQ(SSL_set_reality_config(ssl.get(), pub.data(), nullptr, 0, nullptr), 1);
  ERR_clear_error();
  EXPECT_TRUE(first_client_hello(ssl.get()).empty());
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_HANDSHAKE_FAILURE_ON_CLIENT_HELLO);
  ERR_clear_error();
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

struct Verdicts {
  int before = -1;  // before the handshake started
  int during = -1;  // in the certificate callback
  int after = -1;   // once the handshake finished
  bool completed = false;
};

thread_local int t_during = -1;

// A handshake with the REALITY test server; the callback notes the check's
// verdict and accepts (the handshake then completes only for a leaf whose
// Ed25519 key the library was told to trust by the check).
Verdicts handshake(std::uint16_t port, const std::array<std::uint8_t, 32>& server_public,
                   const std::vector<Bytes>& mldsa_keys) {
  Verdicts v;
  auto ctx = tls13_context();
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  static constexpr std::uint8_t kShortId[8] = {0x0a, 0x1b, 0x2c};
  const std::uint32_t version = 26 + 256 * 7 + 65536 * 28;
  if (SSL_set_reality_config(ssl.get(), server_public.data(), kShortId, 8, &version) != 1) return v;
  for (const auto& k : mldsa_keys) {
    if (SSL_set_reality_mldsa65_verify(ssl.get(), k.data(), k.size()) != 1) return v;
  }
  t_during = -1;
  SSL_set_custom_verify(ssl.get(), SSL_VERIFY_PEER, [](SSL* s, std::uint8_t*) {
    t_during = SSL_reality_verify_peer_cert(s);
    return ssl_verify_ok;
  });
  v.before = SSL_reality_verify_peer_cert(ssl.get());
  const int fd = connect_loopback(port);
  if (fd < 0) return v;
  SSL_set_fd(ssl.get(), fd);
  v.completed = SSL_connect(ssl.get()) == 1;
  v.during = t_during;
  v.after = SSL_reality_verify_peer_cert(ssl.get());
  ERR_clear_error();
  ::close(fd);
  return v;
}

// The leaf carries the ML-DSA-65 signature: the check passes with the
// server's key, fails with another, and the last key set is the one used.
TEST(RealityBoringSetters, CertificateCheckAroundTheHandshake) {
  auto [priv, pub] = RealityTestServer::key_pair();
  std::array<std::uint8_t, 32> seed{}, other_seed{};
  seed[0] = 3;
  other_seed[0] = 4;
  const Bytes right = RealityTestServer::mldsa_public_key(seed), wrong = RealityTestServer::mldsa_public_key(other_seed);
  RealityTestServer server({.private_key = priv, .short_ids = {{0x0a, 0x1b, 0x2c}}, .mldsa_seed = seed});
  struct Case {
    const char* what;
    std::vector<Bytes> keys;
    int during;
  };
  const Case cases[] = {
      {"HMAC only", {}, 1},
      {"the server's ML-DSA-65 key", {right}, 1},
      {"another key", {wrong}, 0},
      {"another key, then the server's", {wrong, right}, 1},
      {"the server's key, then another", {right, wrong}, 0},
  };
  for (const auto& c : cases) {
    const Verdicts v = handshake(server.port(), pub, c.keys);
    EXPECT_EQ(v.before, 0) << c.what;
    EXPECT_EQ(v.during, c.during) << c.what;
    EXPECT_EQ(v.completed, c.during == 1) << c.what;
    EXPECT_EQ(v.after, 0) << c.what;
  }
  EXPECT_EQ(server.authenticated(), std::size(cases));
}

}  // namespace
}  // namespace quarn::transport
