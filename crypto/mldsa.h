#pragma once
// ML-DSA-65 (FIPS 204): key generation from a seed, deterministic (or
// hedged) signing and verification, with the message context of the pure
// (non-prehashed) form, plus the internal forms over an external mu.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quarn::crypto::mldsa65 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSecretKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kMuBytes = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using SecretKey = std::array<std::uint8_t, kSecretKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;
using Seed = std::array<std::uint8_t, kSeedBytes>;
using Mu = std::array<std::uint8_t, kMuBytes>;

// ML-DSA.KeyGen_internal(xi).
void keygen(const Seed& xi, PublicKey& pk, SecretKey& sk) noexcept;

// ML-DSA.Sign with context `ctx` (at most 255 bytes) and randomness `rnd`
// (all zero: the deterministic variant). None for a context that is too long
// or a secret key of the wrong length or with s1/s2 coefficients out of range.
std::optional<Signature> sign(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> msg,
                              std::span<const std::uint8_t> ctx, const Seed& rnd = {}) noexcept;
// Sign_internal over an external mu = SHAKE256(tr || M', 64).
std::optional<Signature> sign_mu(std::span<const std::uint8_t> sk, const Mu& mu, const Seed& rnd = {}) noexcept;

// ML-DSA.Verify with context; false for any malformed input.
bool verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg, std::span<const std::uint8_t> ctx,
            std::span<const std::uint8_t> sig) noexcept;
bool verify_mu(std::span<const std::uint8_t> pk, const Mu& mu, std::span<const std::uint8_t> sig) noexcept;

}  // namespace quarn::crypto::mldsa65
