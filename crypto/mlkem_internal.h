#pragma once
// The step of ML-KEM-768 key generation after the seed is expanded, for the
// tests: published key pairs and accumulated checks made with the draft key
// generation (G(d) without the parameter byte) are reproduced through it.

#include <array>
#include <cstdint>

#include "crypto/mlkem.h"

namespace quarn::crypto::mlkem768 {

// Key generation from rho || sigma (the 64 bytes G produced) and z.
void keygen_from_rho_sigma(const std::array<std::uint8_t, 64>& rho_sigma, const Seed& z, EncapsKey& ek,
                           DecapsKey& dk) noexcept;

}  // namespace quarn::crypto::mlkem768
