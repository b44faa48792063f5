#pragma once
// ML-KEM-768 (FIPS 203): key generation from seeds, encapsulation with the
// encapsulation-key check, decapsulation with the decapsulation-key check and
// implicit rejection. Secret-dependent work is constant time: no branch or
// table index depends on a secret, and the re-encryption check compares in
// constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn::crypto::mlkem768 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kEncapsKeyBytes = 1184;
inline constexpr std::size_t kDecapsKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedKeyBytes = 32;

using EncapsKey = std::array<std::uint8_t, kEncapsKeyBytes>;
using DecapsKey = std::array<std::uint8_t, kDecapsKeyBytes>;
using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;
using SharedKey = std::array<std::uint8_t, kSharedKeyBytes>;
using Seed = std::array<std::uint8_t, kSeedBytes>;

// ML-KEM.KeyGen_internal(d, z).
void keygen(const Seed& d, const Seed& z, EncapsKey& ek, DecapsKey& dk) noexcept;

// ML-KEM.Encaps_internal(ek, m) after the encapsulation-key check (lengths
// and every coefficient below q); false when the key fails it.
bool encaps(std::span<const std::uint8_t> ek, const Seed& m, Ciphertext& ct, SharedKey& key) noexcept;

// ML-KEM.Decaps after the input checks (lengths, and the hash of the
// encapsulation key inside `dk`); false when they fail. A ciphertext that does
// not re-encrypt yields the implicit-rejection key, not a failure.
bool decaps(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct, SharedKey& key) noexcept;

// The encapsulation key inside a decapsulation key.
std::span<const std::uint8_t, kEncapsKeyBytes> encaps_key_of(const DecapsKey& dk) noexcept;

}  // namespace quarn::crypto::mlkem768
