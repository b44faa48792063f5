/*
 * Wraps BLAKE3 and OpenSSL's EVP interface into the key derivation, sealing and keystream that the
 * VLESS handshake and records run on. AeadState derives its key once and reuses one lazily made
 * cipher context, which cipher() keys again only when the direction changes or a call has failed.
 * Sealing advances the stored nonce itself, while opening takes its nonce from the caller. Both
 * ends have to make matching calls in the same order, since neither nonce nor keystream position
 * is part of the output.
 */
#include "proxy/vless_crypto.h"

#include <blake3.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "proxy/vless.h"

namespace quarn::vless_crypto {

namespace {

constexpr std::size_t kTag = 16;

IoError invalid(const char* text) { return IoError(IoErrorKind::InvalidData, text); }

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* aead(bool use_aes) { return use_aes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(); }

}  // namespace

Key derive_key(ConstByteSpan context, ConstByteSpan material) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, material.data(), material.size());
  Key out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

void increase_nonce(Nonce& nonce) noexcept {
  // Carries from the last byte towards the first and stops at the first byte that does not roll
  // over: 00 .. 01 FF becomes 00 .. 02 00.
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

bool prefer_aes() noexcept {
  // The initializer runs once, even with several threads, so the choice is logged a single time
  // and then stays fixed.
  static const bool aes = [] {
    const bool yes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
    log::debug(kVlessLogTarget, "VLESS encryption AEAD: {}", yes ? "AES-256-GCM" : "ChaCha20-Poly1305");
    return yes;
  }();
  return aes;
}

struct AeadState::Cipher {
  CipherCtx c;
  int mode = -1;  // 1 sealing, 0 opening, -1 not keyed yet
};

AeadState::AeadState(ConstByteSpan context, ConstByteSpan key, bool use_aes)
    : key_(derive_key(context, key)), use_aes_(use_aes) {}
// A move copies the key array, so a moved-from state still holds the key until its own destructor
// runs.
AeadState::~AeadState() { OPENSSL_cleanse(key_.data(), key_.size()); }
AeadState::AeadState(AeadState&&) noexcept = default;
AeadState& AeadState::operator=(AeadState&&) noexcept = default;

AeadState::Cipher* AeadState::cipher(bool encrypt, const Nonce& nonce) const {
  if (!cipher_) cipher_ = std::make_unique<Cipher>();
  EVP_CIPHER_CTX* ctx = cipher_->c.ctx;
  if (!ctx) return nullptr;
  const int mode = encrypt ? 1 : 0;
  const bool keyed = cipher_->mode == mode;
  // Null cipher and key tell OpenSSL to keep the key already loaded and take just the new nonce.
  if (EVP_CipherInit_ex(ctx, keyed ? nullptr : aead(use_aes_), nullptr, keyed ? nullptr : key_.data(), nonce.data(),
                        mode) != 1) {
    // With -1 the next call passes cipher and key again instead of building on a context that
    // failed.
    cipher_->mode = -1;
    return nullptr;
  }
  cipher_->mode = mode;
  return cipher_.get();
}

IoResult<void> AeadState::seal_into(ConstByteSpan plaintext, ConstByteSpan aad, std::uint8_t* out) {
  // A fresh state has nonce zero and so seals first with 1. The number is spent even if the call
  // fails.
  increase_nonce(nonce_);
  // EVP lengths are int; the casts below would cut anything larger.
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX)) {
    return unexpected(invalid("VLESS AEAD seal failed"));
  }
  Cipher* c = cipher(true, nonce_);
  int n = 0;
  int tail = 0;
  // The AAD goes in before the text, with a null output, and the tag can be fetched only after the
  // final step. It lands behind the ciphertext: 100 plaintext bytes fill out[0..99], the tag
  // out[100..115].
  const bool ok =
      c && (aad.empty() || EVP_EncryptUpdate(c->c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(c->c.ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(c->c.ctx, out + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c->c.ctx, EVP_CTRL_AEAD_GET_TAG, kTag, out + plaintext.size()) == 1;
  if (!ok) {
    if (cipher_) cipher_->mode = -1;
    return unexpected(invalid("VLESS AEAD seal failed"));
  }
  return {};
}

IoResult<std::size_t> AeadState::open_into(ConstByteSpan sealed, ConstByteSpan aad, const Nonce& nonce,
                                           std::uint8_t* out) const {
  if (sealed.size() < kTag) return unexpected(invalid("VLESS AEAD ciphertext is shorter than its tag"));
  const std::size_t len = sealed.size() - kTag;
  if (len > static_cast<std::size_t>(INT32_MAX) || aad.size() > static_cast<std::size_t>(INT32_MAX)) {
    return unexpected(invalid("VLESS AEAD open failed"));
  }
  std::array<std::uint8_t, kTag> tag;
  std::memcpy(tag.data(), sealed.data() + len, kTag);
  Cipher* c = cipher(false, nonce);
  int n = 0;
  int tail = 0;
  // The final step is where the tag is checked, so it must be set before. Until then the bytes in
  // `out` are unverified, and a caller has to drop them on failure.
  const bool ok =
      c && (aad.empty() || EVP_DecryptUpdate(c->c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(c->c.ctx, out, &n, sealed.data(), static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c->c.ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c->c.ctx, out + n, &tail) == 1;
  if (!ok) {
    if (cipher_) cipher_->mode = -1;
    return unexpected(invalid("VLESS AEAD open failed"));
  }
  return len;
}

IoResult<std::vector<std::uint8_t>> AeadState::seal(ConstByteSpan plaintext, ConstByteSpan aad) {
  std::vector<std::uint8_t> out(plaintext.size() + kTag);
  auto sealed = seal_into(plaintext, aad, out.data());
  if (!sealed) return unexpected(std::move(sealed).error());
  return out;
}

IoResult<std::vector<std::uint8_t>> AeadState::open_with_nonce(ConstByteSpan sealed, ConstByteSpan aad,
                                                               const Nonce& nonce) const {
  // Needed ahead of open_into's own check, because the subtraction below would wrap.
  if (sealed.size() < kTag) return unexpected(invalid("VLESS AEAD ciphertext is shorter than its tag"));
  std::vector<std::uint8_t> out(sealed.size() - kTag);
  auto opened = open_into(sealed, aad, nonce, out.data());
  if (!opened) return unexpected(std::move(opened).error());
  return out;
}

struct CtrState::Impl {
  CipherCtx c;
};

CtrState::CtrState(ConstByteSpan key, const std::array<std::uint8_t, 16>& iv) : impl_(std::make_unique<Impl>()) {
  static constexpr std::uint8_t kContext[] = {'V', 'L', 'E', 'S', 'S'};
  Key k = derive_key(kContext, key);
  EVP_EncryptInit_ex(impl_->c.ctx, EVP_aes_256_ctr(), nullptr, k.data(), iv.data());
  OPENSSL_cleanse(k.data(), k.size());
}

CtrState::~CtrState() = default;

void CtrState::apply(ByteSpan data) {
  // The context keeps its position: two calls with 5 bytes use keystream bytes 0-4 and 5-9.
  int n = 0;
  EVP_EncryptUpdate(impl_->c.ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
}

}  // namespace quarn::vless_crypto
