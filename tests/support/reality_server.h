#pragma once
// A REALITY server for the tests, on the patched BoringSSL (no BoringSSL type
// appears here, so tests built against OpenSSL use it too). It peeks at each
// connection's ClientHello and opens the sealed session id with its X25519
// key: an authenticated client (known short id, time within two minutes) gets
// a fresh Ed25519 leaf whose signature field is the HMAC of the auth key, and
// its plaintext is spliced to the backend (or echoed); anything else goes,
// byte for byte, to the decoy (nginx with a genuine certificate).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_acceptor.h"

namespace quarn::test_support {

// The X25519 key share of a ClientHello handshake message, if it has one.
std::optional<std::array<std::uint8_t, 32>> client_hello_x25519_share(std::span<const std::uint8_t> message);

struct RealityServerOptions {
  std::array<std::uint8_t, 32> private_key{};  // X25519
  std::vector<std::array<std::uint8_t, 8>> short_ids;
  std::uint16_t decoy_port = 0;
  std::uint16_t backend_port = 0;  // 0: echo the plaintext (with scripted lines, reality_server.cpp)
  // Authenticated clients get a leaf whose signature is not the HMAC.
  bool wrong_hmac = false;
  // Only P-256 is accepted, so a client offering X25519 first gets a
  // HelloRetryRequest.
  bool p256_only = false;
  // With a seed, the leaf's first extension also carries the ML-DSA-65
  // signature of the HMAC over key, ClientHello and ServerHello.
  std::optional<std::array<std::uint8_t, 32>> mldsa_seed;
  // The plaintext is read and dropped instead of echoed.
  bool sink = false;
  // With a user id, authenticated clients are served VLESS with XTLS
  // Vision instead of the splice: the request's destination is dialed, the
  // client's frames unwrapped, and each direction leaves TLS for the raw
  // socket at its Vision switch (vision_log() tells what passed raw).
  std::optional<std::array<std::uint8_t, 16>> vision_user;
  // Authenticated clients get TLS 1.2 (ECDHE, the Ed25519 leaf signing the
  // key exchange) instead of TLS 1.3.
  bool tls12 = false;
  // With a certificate (PEM chain, leaf first) and its key, every connection
  // is served plain TLS 1.3 with them and no REALITY: a baseline. Its
  // plaintext goes to the backend when one is set, else it is dropped.
  std::string plain_cert_pem;
  std::string plain_key_pem;
  // Plain mode: with a public name, Encrypted Client Hello is accepted too,
  // under a fresh X25519 key whose configuration carries that name.
  std::string ech_public_name;
};

class RealityTestServer {
 public:
  explicit RealityTestServer(RealityServerOptions options);
  ~RealityTestServer();
  RealityTestServer(const RealityTestServer&) = delete;
  RealityTestServer& operator=(const RealityTestServer&) = delete;

  std::uint16_t port() const noexcept { return acceptor_.port(); }
  // Connections whose seal opened, and connections sent to the decoy.
  std::size_t authenticated() const noexcept { return authenticated_.load(); }
  std::size_t forwarded() const noexcept { return forwarded_.load(); }
  // Every first ClientHello handshake message received, in order.
  std::vector<std::vector<std::uint8_t>> client_hellos() const;
  // The key exchange group of every completed handshake, in order.
  std::vector<std::uint16_t> groups() const;
  // The description of every alert an authenticated client sent during or
  // after its handshake, in order (42: bad_certificate).
  std::vector<std::uint8_t> alerts() const;
  // The Vision events, in order: "frame c2s <command>", "direct c2s",
  // "direct s2c", "raw c2s|s2c <bytes> ok|bad" ("ok": the raw bytes were
  // whole TLS records of types 20 to 23, version 0303; s2c followed from
  // the destination's first byte).
  std::vector<std::string> vision_log() const;
  // Plain mode with ECH: the ECHConfigList for clients, and the handshakes
  // that accepted ECH.
  const std::vector<std::uint8_t>& ech_config_list() const noexcept { return ech_.list; }
  std::size_t ech_accepted() const noexcept { return ech_accepted_.load(); }

  // The ML-DSA-65 public key of a seed (1,952 bytes).
  static std::vector<std::uint8_t> mldsa_public_key(const std::array<std::uint8_t, 32>& seed);

  // A fresh X25519 key pair: {private, public}.
  static std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> key_pair();

 private:
  void serve(int fd);

  RealityServerOptions options_;
  std::atomic<std::size_t> authenticated_{0};
  std::atomic<std::size_t> forwarded_{0};
  std::atomic<std::size_t> ech_accepted_{0};
  struct Ech {
    std::shared_ptr<void> keys;  // SSL_ECH_KEYS
    std::vector<std::uint8_t> list;
  };
  static Ech make_ech(const std::string& public_name);
  const Ech ech_;  // before the acceptor: ready when the first connection comes
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> hellos_;
  std::vector<std::uint16_t> groups_;
  std::vector<std::uint8_t> alerts_;
  std::vector<std::string> vision_log_;
  LoopbackAcceptor acceptor_;  // last: it stops before the rest goes
};

}  // namespace quarn::test_support
