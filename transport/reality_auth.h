#pragma once
// The REALITY authentication scheme, written once and used by both REALITY
// engines: the BoringSSL engine's patched libssl calls the C entry points at
// the bottom (third_party/boringssl/patches), the native engine the C++ ones.
//
// The client hides a 16-byte token in the 32-byte legacy_session_id of its
// ClientHello: AES-256-GCM under an auth key that only it and the server can
// derive (HKDF-SHA256 over X25519(client share key, server key), salted with
// the first 20 bytes of the random, info "REALITY"), nonce the last 12 bytes
// of the random, the whole message with a zero session id as additional data.
// The token holds the client version (X, Y, Z, 0), the time (seconds, low 32
// bits, big-endian) and the short id (8 bytes). The server proves it derived
// the same key with an Ed25519 leaf whose signature field is
// HMAC-SHA512(auth key, Ed25519 public key); optionally it also signs
// HMAC-SHA512(auth key, public key || ClientHello || ServerHello) with
// ML-DSA-65 in the leaf's first extension.
//
// Messages are whole handshake messages: 4-byte header and body, no record
// header. Runs on BoringSSL's libcrypto; no BoringSSL type appears here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quarn::transport::reality {

inline constexpr std::size_t kAuthKeyBytes = 32;
inline constexpr std::size_t kSessionIdOffset = 39;
inline constexpr std::size_t kRandomOffset = 6;
inline constexpr std::size_t kMinClientHello = 71;
inline constexpr std::size_t kMldsa65PublicKeyBytes = 1952;
inline constexpr std::size_t kMldsa65SignatureBytes = 3309;

using AuthKey = std::array<std::uint8_t, kAuthKeyBytes>;

// What goes into the sealed token besides the time.
struct SealParams {
  std::array<std::uint8_t, 32> server_public_key{};
  std::array<std::uint8_t, 8> short_id{};
  // X + 256·Y + 65536·Z for version X.Y.Z; carried as X, Y, Z, 0.
  std::uint32_t client_version = 0;
};

// The 16-byte plaintext: version bytes, time, short id.
std::array<std::uint8_t, 16> token_plaintext(const SealParams& params, std::uint64_t unix_seconds) noexcept;

// auth key = HKDF-SHA256(ikm = shared, salt = random[0..20], info "REALITY").
std::optional<AuthKey> derive_auth_key(std::span<const std::uint8_t, 32> shared,
                                       std::span<const std::uint8_t, 20> salt) noexcept;

// Seals `message` (a ClientHello with a 32-byte session id of zeros) in
// place: ECDH of `share_private` (the private key of its first x25519 key
// share) with the server key, the auth key, the token of `unix_seconds`.
// None on any failure (layout, all-zero secret, AEAD); the message is then
// left with its zero session id. Secrets are wiped.
std::optional<AuthKey> seal_client_hello(std::span<std::uint8_t> message,
                                         std::span<const std::uint8_t, 32> share_private, const SealParams& params,
                                         std::uint64_t unix_seconds) noexcept;

// The server side: the token of a sealed ClientHello under `auth_key`, or
// none when it does not open.
std::optional<std::array<std::uint8_t, 16>> open_client_hello(std::span<const std::uint8_t> message,
                                                              const AuthKey& auth_key) noexcept;

// The parts of a DER certificate the check reads. Spans point into the DER.
struct LeafParts {
  std::span<const std::uint8_t> signature;  // signatureValue after the unused-bits byte
  std::array<std::uint8_t, 32> ed25519{};   // empty (all zero) unless `is_ed25519`
  bool is_ed25519 = false;
  std::optional<std::span<const std::uint8_t>> first_extension;  // extnValue of the first extension
};
std::optional<LeafParts> read_leaf(std::span<const std::uint8_t> der) noexcept;

// HMAC-SHA512(auth key, Ed25519 key [|| client hello || server hello]).
std::array<std::uint8_t, 64> leaf_hmac(const AuthKey& auth_key, std::span<const std::uint8_t, 32> ed25519,
                                       std::span<const std::uint8_t> client_hello = {},
                                       std::span<const std::uint8_t> server_hello = {}) noexcept;

// The ML-DSA-65 check's inputs; empty `public_key` switches it off.
struct MldsaCheck {
  std::span<const std::uint8_t> public_key;
  std::span<const std::uint8_t> client_hello;
  std::span<const std::uint8_t> server_hello;
};

// Whether `leaf_der` proves knowledge of `auth_key`: an Ed25519 leaf whose
// 64-byte signature equals the HMAC (constant-time), and with an ML-DSA-65
// key the signature of the digest in its first extension.
bool verify_leaf(const AuthKey& auth_key, std::span<const std::uint8_t> leaf_der,
                 const MldsaCheck& mldsa = {}) noexcept;

}  // namespace quarn::transport::reality

// The entry points our BoringSSL patch calls (1 on success, 0 otherwise).
extern "C" {
// `version` is the four token bytes X, Y, Z, 0.
int QUARN_reality_seal_client_hello(std::uint8_t* message, std::size_t message_len,
                                    const std::uint8_t share_private[32], const std::uint8_t server_public[32],
                                    const std::uint8_t short_id[8], const std::uint8_t version[4],
                                    std::uint8_t out_auth_key[32]);
int QUARN_reality_verify_leaf(const std::uint8_t auth_key[32], const std::uint8_t* leaf, std::size_t leaf_len,
                              const std::uint8_t* mldsa_key, std::size_t mldsa_key_len,
                              const std::uint8_t* client_hello, std::size_t client_hello_len,
                              const std::uint8_t* server_hello, std::size_t server_hello_len);
}
