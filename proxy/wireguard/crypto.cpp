/*
 * Wraps OpenSSL and libsodium in the one-shot primitives a WireGuard tunnel needs. Algorithm
 * objects are fetched once and kept for the process, and ChaCha20-Poly1305 contexts are kept per
 * thread; keys and nonces are given anew in each call. OpenSSL failures while hashing, computing a
 * MAC or sealing throw through fail(), while a peer key or sealed message that is refused comes
 * back as false. Output spans must already have the right size, as their length is not checked
 * here.
 */
#include "proxy/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace quarn::wg {
namespace {

struct FreeMdCtx {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct FreeMacCtx {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct FreeCipherCtx {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct FreePkey {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct FreePkeyCtx {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("wireguard crypto: ") + what); }

// Fetched once: the algorithms never change within a process.
const EVP_CIPHER* chacha20_poly1305() {
  // The handle is never freed. A null result stays in the static, so each later call fails too.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) fail("ChaCha20-Poly1305 unavailable");
  return c;
}

// A sealing and an opening context per thread, given the cipher once and
// a key and nonce per message: no allocation per packet.
struct AeadContexts {
  std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx> seal{EVP_CIPHER_CTX_new()}, open{EVP_CIPHER_CTX_new()};
  AeadContexts() {
    if (!seal || !open || EVP_EncryptInit_ex(seal.get(), chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(open.get(), chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
      fail("ChaCha20-Poly1305 context");
    }
  }
};
AeadContexts& aead_contexts() {
  // One pair per thread needs no locking, and a seal or open runs to its end without suspending,
  // so no other call can disturb the context halfway.
  thread_local AeadContexts contexts;
  return contexts;
}

const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (!md) fail("BLAKE2S-256 unavailable");
  return md;
}
EVP_MAC* mac_algorithm(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (!m) fail(name);
  return m;
}
EVP_MAC* hmac_alg() {
  static EVP_MAC* m = mac_algorithm("HMAC");
  return m;
}
EVP_MAC* blake2s_mac_alg() {
  static EVP_MAC* m = mac_algorithm("BLAKE2SMAC");
  return m;
}

void sodium_ready() {
  // sodium_init returns 0 on first success and 1 when already initialised, so only a negative
  // value is a failure.
  static const bool ok = sodium_init() >= 0;
  if (!ok) fail("libsodium init");
}

void nonce_of(std::uint64_t counter, std::uint8_t out[12]) {
  // Counter 0x0102 becomes four zero bytes, then 02 01, then six zeros.
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

Key x25519_generate() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) fail("random");
  // Clamping clears the low three bits of the first byte, and in the last byte clears the top bit
  // and sets the next: a draw of ff in both gives f8 and 7f.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key x25519_public(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, FreePkey> p(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!p) fail("X25519 key");
  Key out;
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len) != 1 || len != out.size()) fail("X25519 public key");
  return out;
}

bool x25519(const Key& private_key, const Key& public_key, Key& shared) {
  std::unique_ptr<EVP_PKEY, FreePkey> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, FreePkey> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) return false;
  std::unique_ptr<EVP_PKEY_CTX, FreePkeyCtx> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    // A failed derive must not leave part of a secret behind.
    shared.fill(0);
    return false;
  }
  return true;
}

// The two spans are hashed as one run of bytes with no separator, so splitting the same bytes
// differently gives the same hash.
Hash blake2s(Bytes a, Bytes b) {
  std::unique_ptr<EVP_MD_CTX, FreeMdCtx> ctx(EVP_MD_CTX_new());
  Hash out;
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    fail("BLAKE2s");
  }
  return out;
}

Hash hmac_blake2s(Bytes key, Bytes a, Bytes b) {
  std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> ctx(EVP_MAC_CTX_new(hmac_alg()));
  // OSSL_PARAM keeps a pointer to this text and wants it non-const, so it is a local array that
  // must outlive EVP_MAC_init. The size 0 in the parameter has OpenSSL measure the string itself.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  Hash out;
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), a.data(), a.size()) != 1 || EVP_MAC_update(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    fail("HMAC-BLAKE2s");
  }
  return out;
}

Mac blake2s_mac(Bytes key, Bytes data) {
  std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> ctx(EVP_MAC_CTX_new(blake2s_mac_alg()));
  // The output length is one of BLAKE2's own parameters: the result is not the first half of a
  // 32-byte MAC, so the size must be set before any data is hashed.
  std::size_t size = 16;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out;
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    fail("keyed BLAKE2s");
  }
  return out;
}

// A key must never see the same counter twice, since a repeated nonce breaks ChaCha20-Poly1305.
// The tag goes right after the ciphertext: 100 bytes of plaintext fill 116 bytes of out, and an
// empty plaintext gives the 16-byte tag alone.
void aead_seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes aad, std::span<std::uint8_t> out) {
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  EVP_CIPHER_CTX* ctx = aead_contexts().seal.get();
  int n = 0;
  // The null cipher keeps the one already set in the context; only key and nonce change.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plain.size()) != 1) {
    fail("ChaCha20-Poly1305 seal");
  }
}

// Plaintext is written to out before the tag is checked at the end, so out must not be used when
// this returns false. Fewer than 16 bytes cannot hold a tag and are refused; exactly 16 is an
// empty message whose tag is still verified.
bool aead_open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes aad, std::span<std::uint8_t> out) {
  if (sealed.size() < kTagLen) return false;
  const std::size_t len = sealed.size() - kTagLen;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, hence the copy of the tag.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + len, kTagLen);
  EVP_CIPHER_CTX* ctx = aead_contexts().open.get();
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (len > 0 && EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) {
    return false;
  }
  return EVP_DecryptFinal_ex(ctx, out.data() + len, &n) == 1;
}

void xaead_seal(const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes plain, Bytes aad,
                std::span<std::uint8_t> out) {
  sodium_ready();
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, const std::array<std::uint8_t, 24>& nonce, Bytes sealed, Bytes aad,
                std::span<std::uint8_t> out) {
  sodium_ready();
  if (sealed.size() < kTagLen) return false;
  unsigned long long n = 0;
  // libsodium returns 0 only when the tag verifies.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                    aad.size(), nonce.data(), key.data()) == 0;
}

bool equal(Bytes a, Bytes b) noexcept {
  // CRYPTO_memcmp reads a.size() bytes of both spans, so the lengths must be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarn::wg
