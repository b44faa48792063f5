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
#include <openssl/mem.h>
#include <openssl/evp.h>
#include <openssl/hpke.h>
#include <openssl/pem.h>
#include <openssl/pool.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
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
      // Echo, with four scripted lines: "keyupdate\n" sends a KeyUpdate
      // asking for the client's, then the echo under the new key; "big\n"
      // answers 40,000 bytes of 'b'; "close\n" answers close_notify;
      // "alert\n" answers a fatal handshake_failure alert.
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
      if (line == "alert\n") {
        SSL_send_fatal_alert(ssl, SSL_AD_HANDSHAKE_FAILURE);
        return;
      }
    }
    const bool ok = plain >= 0 ? write_all(plain, buf.data(), static_cast<std::size_t>(n))
                               : SSL_write(ssl, buf.data(), n) == n;
    if (!ok) return;
  }
}

// Cuts a byte stream into TLS records; "ok" when all were whole records of
// the types 20 to 23 with version 0303.
struct RecordCutter {
  std::vector<std::uint8_t> buf;
  std::size_t records = 0;
  std::size_t total = 0;
  bool ok = true;
  void feed(const std::uint8_t* p, std::size_t n) {
    total += n;
    if (!ok) return;
    buf.insert(buf.end(), p, p + n);
    std::size_t at = 0;
    while (buf.size() - at >= 5) {
      const std::size_t len = (std::size_t{buf[at + 3]} << 8) | buf[at + 4];
      if (buf[at] < 0x14 || buf[at] > 0x17 || buf[at + 1] != 3 || buf[at + 2] != 3) {
        ok = false;
        return;
      }
      if (buf.size() - at < 5 + len) break;
      at += 5 + len;
      ++records;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::string verdict() const { return ok && buf.empty() && records > 0 ? "ok" : "bad"; }
};

bool is_tls13_server_hello(const std::uint8_t* d, std::size_t n) {
  if (n < 46 || d[0] != 0x16 || d[5] != 0x02) return false;
  const std::size_t at = 44 + d[43];
  if (at + 2 > n) return false;
  const unsigned suite = (unsigned{d[at]} << 8) | d[at + 1];
  static constexpr std::uint8_t kVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  return suite >= 0x1301 && suite <= 0x1304 &&
         std::search(d, d + n, std::begin(kVersions), std::end(kVersions)) != d + n;
}

std::vector<std::uint8_t> vision_frame(std::uint8_t command, const std::uint8_t* p, std::size_t n,
                                       const std::array<std::uint8_t, 16>* user) {
  std::vector<std::uint8_t> out;
  if (user) out.insert(out.end(), user->begin(), user->end());
  out.insert(out.end(), {command, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 37});
  out.insert(out.end(), p, p + n);
  out.resize(out.size() + 37);
  return out;
}

// VLESS with XTLS Vision over an accepted TLS 1.3 connection, in one loop:
// the client's frames are unwrapped until one ends them (command 1: plain
// TLS from then on; command 2: raw on the socket); the destination's first
// read goes back in a frame of command 0, its second in one of command 2
// (raw from then on) when the first was a TLS 1.3 ServerHello, else 1.
// The TLS library reads no further than the record it needs, so the socket
// holds nothing but raw bytes after the client's switch.
void serve_vision(SSL* ssl, int fd, const std::array<std::uint8_t, 16>& user,
                  const std::function<void(std::string)>& note) {
  std::vector<std::uint8_t> in;
  std::array<std::uint8_t, 16384> buf;
  const auto more = [&] {
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return false;
    in.insert(in.end(), buf.data(), buf.data() + n);
    return true;
  };
  const auto need = [&](std::size_t k) {
    while (in.size() < k) {
      if (!more()) return false;
    }
    return true;
  };
  const auto take = [&](std::size_t k) {
    std::vector<std::uint8_t> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k));
    return out;
  };
  // The request: version, user, addons, command, port, address type.
  if (!need(18)) return;
  auto head = take(18);
  if (head[0] != 0 || !std::equal(user.begin(), user.end(), head.begin() + 1)) return;
  if (!need(head[17] + 4u)) return;
  take(head[17]);
  const auto cps = take(4);
  if (cps[0] != 1) return;
  const std::uint16_t port = static_cast<std::uint16_t>(cps[1] << 8 | cps[2]);
  if (cps[3] == 2) {
    if (!need(1)) return;
    const std::size_t len = take(1)[0];
    if (!need(len)) return;
    take(len);  // the destination is on loopback whatever its name
  } else {
    const std::size_t len = cps[3] == 1 ? 4 : 16;
    if (!need(len)) return;
    take(len);
  }
  const int target = connect_loopback(port);
  if (target < 0) return;
  struct CloseTarget {
    int fd;
    ~CloseTarget() { ::close(fd); }
  } close_target{target};

  bool c2s_framed = true, need_user = true, raw_read = false, c2s_done = false;
  bool raw_write = false, s2c_done = false, tls13 = false;
  std::size_t chunks = 0, raw_out = 0;
  std::optional<RecordCutter> c2s_cut;
  RecordCutter s2c_cut;
  const auto send_tls = [&](const std::vector<std::uint8_t>& b) {
    return raw_write ? write_all(fd, b.data(), b.size()) : SSL_write(ssl, b.data(), static_cast<int>(b.size())) > 0;
  };
  if (!send_tls({0x00, 0x00})) return;
  // Unwraps the frames buffered so far; false when the stream broke.
  const auto unwrap = [&] {
    while (c2s_framed) {
      const std::size_t h = need_user ? 21 : 5;
      if (in.size() < h) return true;
      const std::uint8_t* f = in.data() + (need_user ? 16 : 0);
      const std::size_t clen = (std::size_t{f[1]} << 8) | f[2], plen = (std::size_t{f[3]} << 8) | f[4];
      if (in.size() < h + clen + plen) return true;
      const std::uint8_t command = f[0];
      note("frame c2s " + std::to_string(command));
      if (clen && !write_all(target, in.data() + h, clen)) return false;
      take(h + clen + plen);
      need_user = false;
      if (command == 0) continue;
      c2s_framed = false;
      if (command == 2) {
        raw_read = true;
        c2s_cut.emplace();
        note("direct c2s");
      }
    }
    if (!in.empty()) {
      if (!write_all(target, in.data(), in.size())) return false;
      in.clear();
    }
    return true;
  };
  if (!unwrap()) return;
  while (!c2s_done || !s2c_done) {
    if (!c2s_done && !raw_read && SSL_pending(ssl) > 0) {
      if (!more() || !unwrap()) return;
      continue;
    }
    pollfd p[2] = {{c2s_done ? -1 : fd, POLLIN, 0}, {s2c_done ? -1 : target, POLLIN, 0}};
    if (::poll(p, 2, 30000) <= 0) return;
    if (p[0].revents != 0) {
      bool ended = false;
      if (raw_read) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ended = true;
        } else {
          c2s_cut->feed(buf.data(), static_cast<std::size_t>(n));
          if (!write_all(target, buf.data(), static_cast<std::size_t>(n))) return;
        }
      } else if (!more()) {
        ended = true;
      } else if (!unwrap()) {
        return;
      }
      if (ended) {
        c2s_done = true;
        if (c2s_cut) note("raw c2s " + std::to_string(c2s_cut->total) + " " + c2s_cut->verdict());
        ::shutdown(target, SHUT_WR);
      }
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::recv(target, buf.data(), buf.size(), 0);
      if (n <= 0) {
        s2c_done = true;
        if (raw_write) {
          note("raw s2c " + std::to_string(raw_out) + " " + (raw_out ? s2c_cut.verdict() : "bad"));
          ::shutdown(fd, SHUT_WR);
        }
        continue;
      }
      const std::size_t len = static_cast<std::size_t>(n);
      s2c_cut.feed(buf.data(), len);
      if (chunks == 0) {
        tls13 = is_tls13_server_hello(buf.data(), len);
        if (!send_tls(vision_frame(0, buf.data(), len, &user))) return;
      } else if (chunks == 1) {
        if (!send_tls(vision_frame(tls13 ? 2 : 1, buf.data(), len, nullptr))) return;
        if (tls13) {
          raw_write = true;
          note("direct s2c");
        }
      } else {
        if (raw_write) raw_out += len;
        if (!send_tls(std::vector<std::uint8_t>(buf.data(), buf.data() + len))) return;
      }
      ++chunks;
    }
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

std::vector<std::uint8_t> RealityTestServer::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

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

RealityTestServer::Ech RealityTestServer::make_ech(const std::string& public_name) {
  Ech ech;
  if (public_name.empty()) return ech;
  bssl::ScopedEVP_HPKE_KEY key;
  std::uint8_t* config = nullptr;
  std::size_t config_len = 0;
  std::uint8_t* list = nullptr;
  std::size_t list_len = 0;
  SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
  ech.keys = std::shared_ptr<void>(keys, [](void* k) { SSL_ECH_KEYS_free(static_cast<SSL_ECH_KEYS*>(k)); });
  const bool made = keys != nullptr && EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256()) == 1 &&
                    SSL_marshal_ech_config(&config, &config_len, 1, key.get(), public_name.c_str(), 0) == 1 &&
                    SSL_ECH_KEYS_add(keys, 1, config, config_len, key.get()) == 1 &&
                    SSL_ECH_KEYS_marshal_retry_configs(keys, &list, &list_len) == 1;
  if (made) ech.list.assign(list, list + list_len);
  OPENSSL_free(config);
  OPENSSL_free(list);
  if (!made) throw std::runtime_error("reality test server: cannot make an ECH key");
  return ech;
}

RealityTestServer::RealityTestServer(RealityServerOptions options)
    : options_(std::move(options)),
      ech_(make_ech(options_.ech_public_name)),
      acceptor_([this](int fd) { serve(fd); }, "reality test server") {}

RealityTestServer::~RealityTestServer() { acceptor_.stop(); }

std::vector<std::string> RealityTestServer::vision_log() const {
  std::lock_guard lock(mutex_);
  return vision_log_;
}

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
    if (auto hello = peek_client_hello(fd)) {
      std::lock_guard lock(mutex_);
      hellos_.push_back(std::move(*hello));
    }
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    if (ech_.keys && SSL_CTX_set1_ech_keys(ctx.get(), static_cast<SSL_ECH_KEYS*>(ech_.keys.get())) != 1) return;
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    const int backend = options_.backend_port != 0 ? connect_loopback(options_.backend_port) : -1;
    if (use_pem(ssl.get(), options_.plain_cert_pem, options_.plain_key_pem) && SSL_set_fd(ssl.get(), fd) == 1 &&
        SSL_accept(ssl.get()) == 1) {
      if (SSL_ech_accepted(ssl.get()) == 1) ++ech_accepted_;
      if (backend >= 0) {
        splice_tls(ssl.get(), fd, backend);
      } else {
        drain(ssl.get());
      }
    }
    ERR_clear_error();
    if (backend >= 0) ::close(backend);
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
  const std::uint16_t version = options_.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set1_curves_list(ctx.get(), options_.p256_only ? "P-256" : "X25519MLKEM768:X25519:P-256");
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  bssl::UniquePtr<CRYPTO_BUFFER> leaf(CRYPTO_BUFFER_new(der.data(), der.size(), nullptr));
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed.private_key.data(), 32));
  CRYPTO_BUFFER* chain[] = {leaf.get()};
  SSL_set_reality_test_server_ed25519(ssl.get(), 1);
  SSL_set_app_data(ssl.get(), this);
  SSL_set_info_callback(ssl.get(), [](const SSL* s, int type, int value) {
    if (type != SSL_CB_READ_ALERT) return;
    auto* self = static_cast<RealityTestServer*>(SSL_get_app_data(s));
    std::lock_guard lock(self->mutex_);
    self->alerts_.push_back(static_cast<std::uint8_t>(value & 0xff));
  });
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
    if (options_.vision_user) {
      serve_vision(ssl.get(), fd, *options_.vision_user, [this](std::string line) {
        std::lock_guard lock(mutex_);
        vision_log_.push_back(std::move(line));
      });
    } else if (options_.sink) {
      drain(ssl.get());
    } else {
      splice_tls(ssl.get(), fd, backend);
    }
  }
  ERR_clear_error();
  if (backend >= 0) ::close(backend);
}

}  // namespace quarn::test_support
