#include "proxy/vless_crypto.h"

#include <blake3.h>
#include <openssl/evp.h>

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
  for (std::size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

bool prefer_aes() noexcept {
  static const bool aes = [] {
    const bool yes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
    log::debug(kVlessLogTarget, "VLESS encryption AEAD: {}", yes ? "AES-256-GCM" : "ChaCha20-Poly1305");
    return yes;
  }();
  return aes;
}

AeadState::AeadState(ConstByteSpan context, ConstByteSpan key, bool use_aes)
    : key_(derive_key(context, key)), use_aes_(use_aes) {}
AeadState::~AeadState() { OPENSSL_cleanse(key_.data(), key_.size()); }
AeadState::AeadState(AeadState&&) noexcept = default;
AeadState& AeadState::operator=(AeadState&&) noexcept = default;

IoResult<std::vector<std::uint8_t>> AeadState::seal(ConstByteSpan plaintext, ConstByteSpan aad) {
  increase_nonce(nonce_);
  CipherCtx c;
  std::vector<std::uint8_t> out(plaintext.size() + kTag);
  int n = 0;
  int tail = 0;
  const bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, aead(use_aes_), nullptr, key_.data(), nonce_.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(c.ctx, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + plaintext.size()) == 1;
  if (!ok) return unexpected(invalid("VLESS AEAD seal failed"));
  return out;
}

IoResult<std::vector<std::uint8_t>> AeadState::open_with_nonce(ConstByteSpan sealed, ConstByteSpan aad,
                                                               const Nonce& nonce) const {
  if (sealed.size() < kTag) return unexpected(invalid("VLESS AEAD ciphertext is shorter than its tag"));
  const std::size_t len = sealed.size() - kTag;
  CipherCtx c;
  std::vector<std::uint8_t> out(len);
  int n = 0;
  int tail = 0;
  std::array<std::uint8_t, kTag> tag;
  std::memcpy(tag.data(), sealed.data() + len, kTag);
  const bool ok =
      c.ctx && EVP_DecryptInit_ex(c.ctx, aead(use_aes_), nullptr, key_.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(c.ctx, out.data(), &n, sealed.data(), static_cast<int>(len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, out.data() + n, &tail) == 1;
  if (!ok) return unexpected(invalid("VLESS AEAD open failed"));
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
  int n = 0;
  EVP_EncryptUpdate(impl_->c.ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
}

}  // namespace quarn::vless_crypto
