#pragma once
// The native REALITY engine: our own minimal TLS 1.3 client. One ClientHello
// of a fixed shape (not a browser's: one suite, TLS_AES_128_GCM_SHA256, a
// fixed extension list, X25519 and optionally X25519MLKEM768 first) whose
// session id carries the sealed REALITY token; one handshake shape (no
// HelloRetryRequest, PSK, early data or client certificate); the server
// proves the REALITY key with its leaf (reality_auth.h), or shows a genuine
// certificate and gets the decoy spider. The pieces below are exposed for
// the tests; no BoringSSL type appears here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "transport/error.h"
#include "transport/tls_config.h"

namespace quarn::transport {

// Runs the native handshake over `lower` for a layer built with the native
// engine.
Task<TResult<ConnPtr>> reality_native_connect(const RealityTlsPending& layer, ConnPtr lower);

namespace reality_native {

using Secret = std::vector<std::uint8_t>;  // wiped by its owners

// HKDF-SHA256 pieces and the TLS 1.3 label expansion (RFC 8446 section 7.1).
Secret hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
Secret hkdf_expand_label(std::span<const std::uint8_t> secret, std::string_view label,
                         std::span<const std::uint8_t> context, std::size_t length);

// One direction's AES-128-GCM record protection.
struct RecordKey {
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 12> iv{};
  std::uint64_t seq = 0;
  std::shared_ptr<void> aead;  // the AES-128-GCM context of `key`, set up once

  static RecordKey from_secret(std::span<const std::uint8_t> secret);
  ~RecordKey();
  // A whole record (header, ciphertext, tag) of `type` carrying `plain`.
  TResult<std::vector<std::uint8_t>> seal(std::uint8_t type, std::span<const std::uint8_t> plain);
  // The same record appended to `out`, built in place.
  TResult<void> seal_append(std::uint8_t type, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // Opens `body` in place: (inner type, plaintext length), the plaintext at
  // the start of `body`.
  TResult<std::pair<std::uint8_t, std::size_t>> open_in_place(std::span<const std::uint8_t, 5> header,
                                                              std::span<std::uint8_t> body);
  // (inner type, plaintext) of a record body under `header`.
  TResult<std::pair<std::uint8_t, std::vector<std::uint8_t>>> open(std::span<const std::uint8_t, 5> header,
                                                                   std::span<const std::uint8_t> body);
};

struct TrafficKey {
  Secret secret;
  RecordKey key;
  // KeyUpdate: the next generation of this direction.
  void update();
  ~TrafficKey();
};

struct HandshakeKeys {
  RecordKey client, server;
  Secret client_secret, server_secret, master;
  ~HandshakeKeys();
};
// From the (EC)DHE secret and SHA-256 of ClientHello || ServerHello.
HandshakeKeys derive_handshake_keys(std::span<const std::uint8_t> shared, std::span<const std::uint8_t, 32> hello_hash);
// Client and server application traffic keys from the transcript hash
// through the server Finished.
std::pair<TrafficKey, TrafficKey> derive_application_keys(std::span<const std::uint8_t> master,
                                                          std::span<const std::uint8_t, 32> transcript_hash);

// The client key material of one handshake.
struct ClientKeys {
  std::array<std::uint8_t, 32> x25519_private{}, x25519_public{};
  std::optional<std::vector<std::uint8_t>> hybrid_share;  // 1,216 bytes
  std::array<std::uint8_t, 32> hybrid_x25519_private{};
  std::vector<std::uint8_t> mlkem_decaps;  // 2,400 bytes when hybrid
  static ClientKeys generate(bool hybrid);
  ~ClientKeys();
};

struct SealedHello {
  std::vector<std::uint8_t> record;  // header and handshake message
  std::array<std::uint8_t, 32> auth_key{};
};
// The ClientHello record with its sealed session id at `unix_seconds`.
TResult<SealedHello> build_reality_client_hello(const std::string& server_name, const std::vector<std::string>& alpn,
                                                const RealityConfig& reality, const ClientKeys& keys,
                                                std::uint64_t unix_seconds);

// The stream the handshake hands over: application records over `lower`,
// sealed with `write` and opened with `read` (for the tests and the fuzz
// targets, which bring keys of their own).
ConnPtr make_reality_stream(ConnPtr lower, TrafficKey write, TrafficKey read);

// The next whole handshake message at the front of `buffered`, taken out of
// it; nothing while it is incomplete. A declared length above 262,144
// bytes is an error as soon as the 4-byte header is there.
TResult<std::optional<std::vector<std::uint8_t>>> pop_handshake_message(std::vector<std::uint8_t>& buffered);

// The readers of server bytes, alone (for the fuzz target and the tests):
// a ServerHello message, a Certificate message body, a CertificateVerify
// body against a leaf.
TResult<void> check_server_hello(std::span<const std::uint8_t> message);
TResult<std::vector<std::vector<std::uint8_t>>> parse_certificate_message(std::span<const std::uint8_t> body);
TResult<void> check_certificate_verify(std::span<const std::uint8_t> leaf_der, std::span<const std::uint8_t> body);

}  // namespace reality_native

}  // namespace quarn::transport
