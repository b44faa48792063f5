#pragma once
// Sudoku keys: the canonical client key (a public key as lower-case hex,
// derived from a private scalar or a split pair of scalars when one is
// given), and the key schedule: pre-shared base keys from the canonical
// key, per-session base keys from the X25519 exchange, and one record key
// per epoch.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/error.h"

namespace quarn::sudoku {

using Key32 = std::array<std::uint8_t, 32>;

enum class AeadMethod : std::uint8_t { ChaCha20Poly1305 = 0, Aes128Gcm = 1, None = 2 };
// "chacha20-poly1305", "aes-128-gcm", "none".
std::string_view aead_word(AeadMethod method) noexcept;

// Trimmed; hex of 32 bytes that decode as a point stays (lower-cased); a
// canonical 32-byte scalar s, or a 64-byte split r || k (s = r + k mod l),
// becomes the hex of s*B; anything that is not 32 or 64 bytes of hex stays
// as trimmed text.
QResult<std::string> canonical_client_key(std::string_view key);

// Whether 32 bytes are a point: y (low 255 bits, not reduced) with
// (y^2 - 1) / (d y^2 + 1) a square mod 2^255 - 19, zero included.
bool decodes_as_point(const Key32& encoded);
// Whether 32 little-endian bytes are below the group order l.
bool is_canonical_scalar(const Key32& scalar) noexcept;

std::array<std::uint8_t, 32> sha256(ConstByteSpan data);
std::array<std::uint8_t, 32> hmac_sha256(ConstByteSpan key, ConstByteSpan data);
// HKDF-Expand, one block: HMAC(prk, info || 0x01).
Key32 hkdf_expand(const Key32& prk, std::string_view info);

struct BaseKeys {
  Key32 send{};  // client to server
  Key32 recv{};  // server to client
};
// From SHA-256 of the canonical key: "sudoku-psk-c2s", "sudoku-psk-s2c".
BaseKeys psk_bases(std::string_view canonical_key);
// salt = SHA-256(psk), PRK = HMAC(salt, shared || nonce).
BaseKeys session_bases(std::string_view psk, const Key32& shared, const std::array<std::uint8_t, 16>& nonce);
// HMAC(base, "sudoku-record:" || method word || epoch big-endian).
Key32 epoch_key(const Key32& base, std::uint32_t epoch, AeadMethod method);

// Never 0, never 2^64 - 1.
std::uint64_t random_nonzero_u64() noexcept;

}  // namespace quarn::sudoku
