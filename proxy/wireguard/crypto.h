#pragma once
// The primitives of the WireGuard protocol: X25519, ChaCha20-Poly1305,
// BLAKE2s-256, HMAC over BLAKE2s, keyed BLAKE2s-128 (from OpenSSL 3) and
// XChaCha20-Poly1305 for cookie replies (from libsodium, which OpenSSL 3.0
// lacks). Each call stands alone; nothing here keeps state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::wg {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;
inline constexpr std::size_t kTagLen = 16;

// ---- X25519 ----
// A fresh private key (clamped as X25519 clamps it).
Key x25519_generate();
Key x25519_public(const Key& private_key);
// False when the result is all zeros (a low-order point).
bool x25519(const Key& private_key, const Key& public_key, Key& shared);

// ---- BLAKE2s ----
Hash blake2s(Bytes a, Bytes b = {});
Hash hmac_blake2s(Bytes key, Bytes a, Bytes b = {});
// Keyed BLAKE2s with a 16-byte output (the MAC of mac1, mac2 and cookies).
Mac blake2s_mac(Bytes key, Bytes data);

// ---- AEAD ----
// ChaCha20-Poly1305 with the 64-bit counter as nonce (little endian after
// four zero bytes). `out` takes plain.size() + 16 bytes.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes aad, std::span<std::uint8_t> out);
// `out` takes sealed.size() - 16 bytes; false when the tag does not verify.
bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, std::span<std::uint8_t> out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void xaead_seal(const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes plain, Bytes aad,
                std::span<std::uint8_t> out);
bool xaead_open(const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes sealed, Bytes aad,
                std::span<std::uint8_t> out);

// Constant-time equality.
bool equal(Bytes a, Bytes b) noexcept;

}  // namespace quarn::wg
