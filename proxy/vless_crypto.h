#pragma once
// The building blocks of VLESS encryption: BLAKE3 key derivation with a
// context of any bytes, an AEAD with a running 96-bit big-endian nonce
// (AES-256-GCM where the processor has AES and carry-less multiplication,
// ChaCha20-Poly1305 elsewhere) and an AES-256 counter-mode keystream that
// goes on across calls.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"

namespace quarn::vless_crypto {

using Key = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

// BLAKE3 derive-key mode, 32 bytes: `context` keys the hash of `material`.
Key derive_key(ConstByteSpan context, ConstByteSpan material);

// Adds one to a 96-bit big-endian number; all FF bytes wrap to zero.
void increase_nonce(Nonce& nonce) noexcept;

// Whether this processor runs AES-GCM in hardware.
bool prefer_aes() noexcept;

class AeadState {
 public:
  // The cipher key is derive_key(context, key).
  AeadState(ConstByteSpan context, ConstByteSpan key, bool use_aes);
  ~AeadState();
  AeadState(AeadState&&) noexcept;
  AeadState& operator=(AeadState&&) noexcept;

  // Increments the nonce, then seals: ciphertext and the 16-byte tag.
  // "VLESS AEAD seal failed" (InvalidData).
  IoResult<std::vector<std::uint8_t>> seal(ConstByteSpan plaintext, ConstByteSpan aad);
  // Opens with an explicit nonce, leaving the counter as it is. "VLESS AEAD
  // ciphertext is shorter than its tag", "VLESS AEAD open failed".
  IoResult<std::vector<std::uint8_t>> open_with_nonce(ConstByteSpan sealed, ConstByteSpan aad,
                                                      const Nonce& nonce) const;
  // The same into a caller's buffer: `out` takes plaintext.size() + 16
  // bytes when sealing, sealed.size() - 16 when opening (it may be the
  // input itself).
  IoResult<void> seal_into(ConstByteSpan plaintext, ConstByteSpan aad, std::uint8_t* out);
  IoResult<std::size_t> open_into(ConstByteSpan sealed, ConstByteSpan aad, const Nonce& nonce,
                                  std::uint8_t* out) const;
  Nonce& nonce() noexcept { return nonce_; }

 private:
  struct Cipher;
  // The cipher context, keyed once and given a new nonce per call.
  Cipher* cipher(bool encrypt, const Nonce& nonce) const;

  Key key_{};
  Nonce nonce_{};
  bool use_aes_ = false;
  mutable std::unique_ptr<Cipher> cipher_;
};

class CtrState {
 public:
  // The AES-256 key is derive_key("VLESS", key); `iv` the first counter.
  CtrState(ConstByteSpan key, const std::array<std::uint8_t, 16>& iv);
  ~CtrState();
  CtrState(const CtrState&) = delete;
  CtrState& operator=(const CtrState&) = delete;
  // XORs `data` with the next keystream bytes.
  void apply(ByteSpan data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::vless_crypto
