// The REALITY test server (reality_server.h). Compiled against the prefixed
// BoringSSL headers.
#include "tests/support/reality_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/mldsa.h"
#include "tests/support/peer_process.h"
#include "tests/support/reality_cert.h"
#include "transport/reality_auth.h"

namespace quarn::test_support {

namespace {

namespace reality = transport::reality;

// Waits until `fd` is readable (or hung up); false after `ms`.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// The first record's body when it is a whole ClientHello handshake message
// in one record, peeked (the bytes stay in the socket).
std::optional<std::vector<std::uint8_t>> peek_client_hello(int fd) {
  std::vector<std::uint8_t> buf(5 + 0x4000 + 256);
  std::size_t want = 5;
  for (int rounds = 0; rounds < 200; ++rounds) {
    if (!wait_readable(fd, 5000)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= 5) {
      if (buf[0] != 0x16) return std::nullopt;
      want = 5 + (static_cast<std::size_t>(buf[3]) << 8 | buf[4]);
      if (want > buf.size()) return std::nullopt;
    }
    if (static_cast<std::size_t>(n) >= want && want > 5) {
      std::vector<std::uint8_t> msg(buf.begin() + 5, buf.begin() + static_cast<std::ptrdiff_t>(want));
      if (msg.size() < 4 || msg[0] != 0x01) return std::nullopt;
      const std::size_t len = static_cast<std::size_t>(msg[1]) << 16 | msg[2] << 8 | msg[3];
      if (len + 4 != msg.size()) return std::nullopt;
      return msg;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the rest of the record is in flight
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> client_hello_x25519_share(std::span<const std::uint8_t> msg) {
  CBS cbs, body, skip, exts;
  CBS_init(&cbs, msg.data() + 4, msg.size() - 4);
  if (!CBS_skip(&cbs, 2 + 32) || !CBS_get_u8_length_prefixed(&cbs, &skip) ||
      !CBS_get_u16_length_prefixed(&cbs, &skip) || !CBS_get_u8_length_prefixed(&cbs, &skip) ||
      !CBS_get_u16_length_prefixed(&cbs, &exts)) {
    return std::nullopt;
  }
  while (CBS_len(&exts) > 0) {
    std::uint16_t type;
    if (!CBS_get_u16(&exts, &type) || !CBS_get_u16_length_prefixed(&exts, &body)) return std::nullopt;
    if (type != 0x0033) continue;
    CBS shares;
    if (!CBS_get_u16_length_prefixed(&body, &shares)) return std::nullopt;
    while (CBS_len(&shares) > 0) {
      std::uint16_t group;
      CBS key;
      if (!CBS_get_u16(&shares, &group) || !CBS_get_u16_length_prefixed(&shares, &key)) return std::nullopt;
      if (group == 0x001d && CBS_len(&key) == 32) {
        std::array<std::uint8_t, 32> out;
        std::memcpy(out.data(), CBS_data(&key), 32);
        return out;
      }
    }
  }
  return std::nullopt;
}

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Byte relay between two sockets until either side ends.
void splice_plain(int a, int b) {
  std::vector<std::uint8_t> buf(65536);
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::shutdown(p[1 - i].fd, SHUT_WR);
        return;
      }
      if (!write_all(p[1 - i].fd, buf.data(), static_cast<std::size_t>(n))) return;
    }
  }
}

// Relay between a TLS connection and a plain socket (or an echo when
// `plain` is -1).
void splice_tls(SSL* ssl, int fd, int plain) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
      if (::poll(p, plain >= 0 ? 2 : 1, 30000) <= 0) return;
      if (plain >= 0 && p[1].revents != 0) {
        const ssize_t n = ::recv(plain, buf.data(), buf.size(), 0);
        if (n <= 0) {
          SSL_shutdown(ssl);
          return;
        }
        if (SSL_write(ssl, buf.data(), static_cast<int>(n)) <= 0) return;
        continue;
      }
    }
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) {
      if (plain >= 0) ::shutdown(plain, SHUT_WR);
      return;
    }
    if (plain < 0) {
      // Echo, with three scripted lines: "keyupdate\n" sends a KeyUpdate
      // asking for the client's, then the echo under the new key; "big\n"
      // answers 40,000 bytes of 'b'; "close\n" answers close_notify.
      const std::string_view line(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
      if (line == "keyupdate\n" && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return;
      if (line == "big\n") {
        const std::string big(40000, 'b');
        if (SSL_write(ssl, big.data(), static_cast<int>(big.size())) != static_cast<int>(big.size())) return;
        continue;
      }
      if (line == "close\n") {
        SSL_shutdown(ssl);
        return;
      }
    }
    const bool ok = plain >= 0 ? write_all(plain, buf.data(), static_cast<std::size_t>(n))
                               : SSL_write(ssl, buf.data(), n) == n;
    if (!ok) return;
  }
}

// What the ML-DSA-65 leaf needs once the ServerHello is written.
struct MldsaLeaf {
  reality::AuthKey auth{};
  Ed25519Pair ed;
  std::array<std::uint8_t, 64> mac{};
  std::vector<std::uint8_t> client_hello;
  crypto::mldsa65::SecretKey secret{};
  EVP_PKEY* key = nullptr;
  bool done = false;
};

// The message callback sees the ServerHello as it is written, before the
// Certificate message is built: the leaf is issued again with the
// signature over both hellos (same key, so the chosen algorithm holds).
void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void* arg) {
  auto* m = static_cast<MldsaLeaf*>(arg);
  const auto* p = static_cast<const std::uint8_t*>(buf);
  if (write_p != 1 || content_type != SSL3_RT_HANDSHAKE || len == 0 || p[0] != 2 || m->done) return;
  m->done = true;
  const auto digest = reality::leaf_hmac(m->auth, m->ed.public_key, m->client_hello, {p, len});
  const auto sig = crypto::mldsa65::sign(m->secret, digest, {});
  if (!sig) return;
  const auto der = reality_leaf_der(ed25519_spki(m->ed.public_key), m->mac, std::span<const std::uint8_t>(*sig));
  bssl::UniquePtr<CRYPTO_BUFFER> leaf(CRYPTO_BUFFER_new(der.data(), der.size(), nullptr));
  CRYPTO_BUFFER* chain[] = {leaf.get()};
  SSL_set_chain_and_key(ssl, chain, 1, m->key, nullptr);
}

}  // namespace

std::vector<std::uint8_t> RealityTestServer::mldsa_public_key(const std::array<std::uint8_t, 32>& seed) {
  crypto::mldsa65::PublicKey pk;
  crypto::mldsa65::SecretKey sk;
  crypto::mldsa65::keygen(seed, pk, sk);
  return std::vector<std::uint8_t>(pk.begin(), pk.end());
}

std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> RealityTestServer::key_pair() {
  std::array<std::uint8_t, 32> priv, pub;
  X25519_keypair(pub.data(), priv.data());
  return {priv, pub};
}

RealityTestServer::RealityTestServer(RealityServerOptions options)
    : options_(std::move(options)), acceptor_([this](int fd) { serve(fd); }, "reality test server") {}

RealityTestServer::~RealityTestServer() { acceptor_.stop(); }

std::vector<std::uint16_t> RealityTestServer::groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

std::vector<std::vector<std::uint8_t>> RealityTestServer::client_hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

namespace {

// Plain TLS 1.3 with a PEM certificate chain and key.
bool use_pem(SSL* ssl, const std::string& cert_pem, const std::string& key_pem) {
  bssl::UniquePtr<BIO> certs(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  bssl::UniquePtr<BIO> keys(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  bssl::UniquePtr<X509> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (!leaf || !key || SSL_use_certificate(ssl, leaf.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
    return false;
  }
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    SSL_add1_chain_cert(ssl, extra);
    X509_free(extra);
  }
  ERR_clear_error();
  return true;
}

// Reads until the end, dropping the plaintext.
void drain(SSL* ssl) {
  std::vector<std::uint8_t> buf(65536);
  while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
  }
}

}  // namespace

void RealityTestServer::serve(int fd) {
  if (!options_.plain_cert_pem.empty()) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    if (use_pem(ssl.get(), options_.plain_cert_pem, options_.plain_key_pem) && SSL_set_fd(ssl.get(), fd) == 1 &&
        SSL_accept(ssl.get()) == 1) {
      drain(ssl.get());
    }
    ERR_clear_error();
    return;
  }
  auto hello = peek_client_hello(fd);
  std::optional<reality::AuthKey> auth;
  if (hello) {
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(*hello);
    }
    if (auto share = client_hello_x25519_share(*hello); share && (*hello)[38] == 32) {
      std::array<std::uint8_t, 32> shared{};
      if (X25519(shared.data(), options_.private_key.data(), share->data()) == 1) {
        auto key = reality::derive_auth_key(shared, std::span<const std::uint8_t, 20>(hello->data() + 6, 20));
        auto plain = key ? reality::open_client_hello(*hello, *key) : std::nullopt;
        if (plain) {
          const std::uint32_t t = static_cast<std::uint32_t>((*plain)[4]) << 24 | (*plain)[5] << 16 |
                                  (*plain)[6] << 8 | (*plain)[7];
          const auto now = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
          std::array<std::uint8_t, 8> sid;
          std::memcpy(sid.data(), plain->data() + 8, 8);
          const bool known = std::find(options_.short_ids.begin(), options_.short_ids.end(), sid) !=
                             options_.short_ids.end();
          if (known && std::llabs(now - static_cast<std::int64_t>(t)) <= 120) auth = key;
        }
      }
    }
  }

  if (!auth) {
    ++forwarded_;
    const int decoy = connect_loopback(options_.decoy_port);
    if (decoy >= 0) {
      splice_plain(fd, decoy);
      ::close(decoy);
    }
    return;
  }
  ++authenticated_;

  const auto ed = Ed25519Pair::generate();
  std::array<std::uint8_t, 64> mac = reality::leaf_hmac(*auth, ed.public_key);
  if (options_.wrong_hmac) mac[0] ^= 1;
  const auto der = reality_leaf_der(ed25519_spki(ed.public_key), mac);
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set1_curves_list(ctx.get(), options_.p256_only ? "P-256" : "X25519MLKEM768:X25519:P-256");
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  bssl::UniquePtr<CRYPTO_BUFFER> leaf(CRYPTO_BUFFER_new(der.data(), der.size(), nullptr));
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed.private_key.data(), 32));
  CRYPTO_BUFFER* chain[] = {leaf.get()};
  SSL_set_reality_test_server_ed25519(ssl.get(), 1);
  MldsaLeaf mldsa;
  if (options_.mldsa_seed) {
    mldsa.auth = *auth;
    mldsa.ed = ed;
    mldsa.mac = mac;
    mldsa.client_hello = *hello;
    crypto::mldsa65::PublicKey pk;
    crypto::mldsa65::keygen(*options_.mldsa_seed, pk, mldsa.secret);
    mldsa.key = key.get();
    SSL_set_msg_callback(ssl.get(), &on_message);
    SSL_set_msg_callback_arg(ssl.get(), &mldsa);
  }
  const int backend = options_.backend_port != 0 ? connect_loopback(options_.backend_port) : -1;
  if (SSL_set_chain_and_key(ssl.get(), chain, 1, key.get(), nullptr) == 1 && SSL_set_fd(ssl.get(), fd) == 1 &&
      SSL_accept(ssl.get()) == 1 && (options_.backend_port == 0 || backend >= 0)) {
    {
      std::lock_guard lock(mutex_);
      groups_.push_back(SSL_get_curve_id(ssl.get()));
    }
    if (options_.sink) {
      drain(ssl.get());
    } else {
      splice_tls(ssl.get(), fd, backend);
    }
  }
  ERR_clear_error();
  if (backend >= 0) ::close(backend);
}

}  // namespace quarn::test_support
