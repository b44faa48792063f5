// The REALITY scheme over BoringSSL's libcrypto (prefixed build).
#include "transport/reality_auth.h"

#include <openssl/aead.h>
#include <openssl/bytestring.h>
#include <openssl/crypto.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "crypto/mldsa.h"

namespace quarn::transport::reality {

namespace {

constexpr std::uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};

// Wipes a secret on every path out of a scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
};

bool layout_ok(std::span<const std::uint8_t> m) noexcept {
  return m.size() >= kMinClientHello && m[0] == 0x01 && m[kSessionIdOffset - 1] == 32;
}

// The AEAD over the message with its session id zeroed.
bool aead(bool seal, const AuthKey& key, std::span<const std::uint8_t> message, const std::uint8_t* in,
          std::size_t in_len, std::uint8_t* out, std::size_t out_cap, std::size_t& out_len) noexcept {
  std::vector<std::uint8_t> ad(message.begin(), message.end());
  std::memset(ad.data() + kSessionIdOffset, 0, 32);
  EVP_AEAD_CTX ctx;
  if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_256_gcm(), key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH,
                        nullptr) != 1) {
    return false;
  }
  const std::uint8_t* nonce = message.data() + kRandomOffset + 20;
  const int ok = seal ? EVP_AEAD_CTX_seal(&ctx, out, &out_len, out_cap, nonce, 12, in, in_len, ad.data(), ad.size())
                      : EVP_AEAD_CTX_open(&ctx, out, &out_len, out_cap, nonce, 12, in, in_len, ad.data(), ad.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok == 1;
}

}  // namespace

std::array<std::uint8_t, 16> token_plaintext(const SealParams& params, std::uint64_t unix_seconds) noexcept {
  std::array<std::uint8_t, 16> p{};
  p[0] = static_cast<std::uint8_t>(params.client_version);
  p[1] = static_cast<std::uint8_t>(params.client_version >> 8);
  p[2] = static_cast<std::uint8_t>(params.client_version >> 16);
  p[3] = 0;
  const auto t = static_cast<std::uint32_t>(unix_seconds);
  p[4] = static_cast<std::uint8_t>(t >> 24);
  p[5] = static_cast<std::uint8_t>(t >> 16);
  p[6] = static_cast<std::uint8_t>(t >> 8);
  p[7] = static_cast<std::uint8_t>(t);
  std::memcpy(p.data() + 8, params.short_id.data(), 8);
  return p;
}

std::optional<AuthKey> derive_auth_key(std::span<const std::uint8_t, 32> shared,
                                       std::span<const std::uint8_t, 20> salt) noexcept {
  AuthKey key{};
  if (HKDF(key.data(), key.size(), EVP_sha256(), shared.data(), shared.size(), salt.data(), salt.size(), kInfo,
           sizeof kInfo) != 1) {
    return std::nullopt;
  }
  return key;
}

std::optional<AuthKey> seal_client_hello(std::span<std::uint8_t> message,
                                         std::span<const std::uint8_t, 32> share_private, const SealParams& params,
                                         std::uint64_t unix_seconds) noexcept {
  if (!layout_ok(message)) return std::nullopt;
  Secret<32> shared;
  if (X25519(shared.bytes.data(), share_private.data(), params.server_public_key.data()) != 1) return std::nullopt;
  auto key = derive_auth_key(shared.bytes, std::span<const std::uint8_t, 20>(message.data() + kRandomOffset, 20));
  if (!key) return std::nullopt;
  const auto plain = token_plaintext(params, unix_seconds);
  std::array<std::uint8_t, 32> sealed{};
  std::size_t n = 0;
  if (!aead(true, *key, message, plain.data(), plain.size(), sealed.data(), sealed.size(), n) || n != 32) {
    OPENSSL_cleanse(key->data(), key->size());
    return std::nullopt;
  }
  std::memcpy(message.data() + kSessionIdOffset, sealed.data(), 32);
  return key;
}

std::optional<std::array<std::uint8_t, 16>> open_client_hello(std::span<const std::uint8_t> message,
                                                              const AuthKey& auth_key) noexcept {
  if (!layout_ok(message)) return std::nullopt;
  std::array<std::uint8_t, 16> plain{};
  std::size_t n = 0;
  if (!aead(false, auth_key, message, message.data() + kSessionIdOffset, 32, plain.data(), plain.size(), n) ||
      n != 16) {
    return std::nullopt;
  }
  return plain;
}

std::optional<LeafParts> read_leaf(std::span<const std::uint8_t> der) noexcept {
  static constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};
  CBS in, cert, tbs, sig_alg, sig;
  CBS_init(&in, der.data(), der.size());
  if (!CBS_get_asn1(&in, &cert, CBS_ASN1_SEQUENCE) || CBS_len(&in) != 0 ||
      !CBS_get_asn1(&cert, &tbs, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&cert, &sig_alg, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&cert, &sig, CBS_ASN1_BITSTRING) || CBS_len(&cert) != 0) {
    return std::nullopt;
  }
  std::uint8_t unused = 0;
  if (!CBS_get_u8(&sig, &unused) || unused != 0) return std::nullopt;
  LeafParts out;
  out.signature = {CBS_data(&sig), CBS_len(&sig)};

  // version [0], serial, signature, issuer, validity, subject, spki.
  CBS skip, spki, alg, oid, key;
  if (!CBS_get_optional_asn1(&tbs, nullptr, nullptr, CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 0)) {
    return std::nullopt;
  }
  for (int i = 0; i < 5; ++i) {
    if (!CBS_get_any_asn1(&tbs, &skip, nullptr)) return std::nullopt;
  }
  if (!CBS_get_asn1(&tbs, &spki, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&spki, &alg, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&spki, &key, CBS_ASN1_BITSTRING) || !CBS_get_asn1(&alg, &oid, CBS_ASN1_OBJECT)) {
    return std::nullopt;
  }
  if (CBS_mem_equal(&oid, kEd25519Oid, sizeof kEd25519Oid) && CBS_len(&alg) == 0 && CBS_len(&key) == 33 &&
      CBS_data(&key)[0] == 0) {
    std::memcpy(out.ed25519.data(), CBS_data(&key) + 1, 32);
    out.is_ed25519 = true;
  }
  // issuerUniqueID [1], subjectUniqueID [2], extensions [3].
  if (!CBS_get_optional_asn1(&tbs, nullptr, nullptr, CBS_ASN1_CONTEXT_SPECIFIC | 1) ||
      !CBS_get_optional_asn1(&tbs, nullptr, nullptr, CBS_ASN1_CONTEXT_SPECIFIC | 2)) {
    return std::nullopt;
  }
  CBS wrapper;
  int present = 0;
  if (!CBS_get_optional_asn1(&tbs, &wrapper, &present, CBS_ASN1_CONSTRUCTED | CBS_ASN1_CONTEXT_SPECIFIC | 3)) {
    return std::nullopt;
  }
  if (present) {
    CBS exts, ext, ext_oid, value;
    if (!CBS_get_asn1(&wrapper, &exts, CBS_ASN1_SEQUENCE)) return std::nullopt;
    if (CBS_len(&exts) > 0) {
      if (!CBS_get_asn1(&exts, &ext, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&ext, &ext_oid, CBS_ASN1_OBJECT) ||
          !CBS_get_optional_asn1(&ext, nullptr, nullptr, CBS_ASN1_BOOLEAN) ||
          !CBS_get_asn1(&ext, &value, CBS_ASN1_OCTETSTRING)) {
        return std::nullopt;
      }
      out.first_extension = std::span<const std::uint8_t>(CBS_data(&value), CBS_len(&value));
    }
  }
  return out;
}

std::array<std::uint8_t, 64> leaf_hmac(const AuthKey& auth_key, std::span<const std::uint8_t, 32> ed25519,
                                       std::span<const std::uint8_t> client_hello,
                                       std::span<const std::uint8_t> server_hello) noexcept {
  std::array<std::uint8_t, 64> out{};
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  unsigned len = 0;
  if (HMAC_Init_ex(&ctx, auth_key.data(), auth_key.size(), EVP_sha512(), nullptr) != 1 ||
      HMAC_Update(&ctx, ed25519.data(), ed25519.size()) != 1 ||
      HMAC_Update(&ctx, client_hello.data(), client_hello.size()) != 1 ||
      HMAC_Update(&ctx, server_hello.data(), server_hello.size()) != 1 || HMAC_Final(&ctx, out.data(), &len) != 1) {
    out.fill(0);
  }
  HMAC_CTX_cleanup(&ctx);
  return out;
}

bool verify_leaf(const AuthKey& auth_key, std::span<const std::uint8_t> leaf_der, const MldsaCheck& mldsa) noexcept {
  const auto parts = read_leaf(leaf_der);
  if (!parts || !parts->is_ed25519 || parts->signature.size() != 64) return false;
  const auto expected = leaf_hmac(auth_key, parts->ed25519);
  if (CRYPTO_memcmp(expected.data(), parts->signature.data(), 64) != 0) return false;
  if (mldsa.public_key.empty()) return true;
  if (mldsa.public_key.size() != kMldsa65PublicKeyBytes || mldsa.client_hello.empty() ||
      mldsa.server_hello.empty() || !parts->first_extension ||
      parts->first_extension->size() != kMldsa65SignatureBytes) {
    return false;
  }
  const auto digest = leaf_hmac(auth_key, parts->ed25519, mldsa.client_hello, mldsa.server_hello);
  return crypto::mldsa65::verify(mldsa.public_key, digest, {}, *parts->first_extension);
}

}  // namespace quarn::transport::reality

using namespace quarn::transport::reality;

extern "C" int QUARN_reality_seal_client_hello(std::uint8_t* message, std::size_t message_len,
                                               const std::uint8_t share_private[32],
                                               const std::uint8_t server_public[32], const std::uint8_t short_id[8],
                                               const std::uint8_t version[4], std::uint8_t out_auth_key[32]) {
  if (message == nullptr || share_private == nullptr || server_public == nullptr || out_auth_key == nullptr) return 0;
  SealParams params;
  std::memcpy(params.server_public_key.data(), server_public, 32);
  if (short_id != nullptr) std::memcpy(params.short_id.data(), short_id, 8);
  if (version != nullptr) {
    params.client_version = version[0] | static_cast<std::uint32_t>(version[1]) << 8 |
                            static_cast<std::uint32_t>(version[2]) << 16;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now < 0) return 0;
  auto key = seal_client_hello({message, message_len}, std::span<const std::uint8_t, 32>(share_private, 32), params,
                               static_cast<std::uint64_t>(now));
  if (!key) return 0;
  std::memcpy(out_auth_key, key->data(), 32);
  OPENSSL_cleanse(key->data(), key->size());
  return 1;
}

extern "C" int QUARN_reality_verify_leaf(const std::uint8_t auth_key[32], const std::uint8_t* leaf,
                                         std::size_t leaf_len, const std::uint8_t* mldsa_key,
                                         std::size_t mldsa_key_len, const std::uint8_t* client_hello,
                                         std::size_t client_hello_len, const std::uint8_t* server_hello,
                                         std::size_t server_hello_len) {
  if (auth_key == nullptr || leaf == nullptr) return 0;
  AuthKey key;
  std::memcpy(key.data(), auth_key, 32);
  MldsaCheck check;
  if (mldsa_key != nullptr && mldsa_key_len > 0) {
    check.public_key = {mldsa_key, mldsa_key_len};
    if (client_hello != nullptr) check.client_hello = {client_hello, client_hello_len};
    if (server_hello != nullptr) check.server_hello = {server_hello, server_hello_len};
  }
  const bool ok = verify_leaf(key, {leaf, leaf_len}, check);
  OPENSSL_cleanse(key.data(), key.size());
  return ok ? 1 : 0;
}
