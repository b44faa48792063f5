#pragma once
// Test-side QUIC Initial packet sealing: builds client Initial packets that
// carry chosen CRYPTO frames, protected with the Initial keys, so that the
// sniffer can be fed ClientHellos split at any point.

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "listener/sniffer.h"

namespace quarn::listener::test {

inline void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 24)));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

// A CRYPTO frame.
inline std::vector<std::uint8_t> crypto_frame(std::uint64_t offset, const std::uint8_t* data, std::size_t len) {
  std::vector<std::uint8_t> f{0x06};
  put_varint(f, offset);
  put_varint(f, len);
  f.insert(f.end(), data, data + len);
  return f;
}

// Seals one client Initial packet with a 2-byte packet number; the plaintext
// is padded with PADDING frames to at least `min_plain` bytes.
inline std::vector<std::uint8_t> seal_initial(std::uint32_t version, const std::vector<std::uint8_t>& dcid,
                                              std::vector<std::uint8_t> plain, std::uint16_t pn,
                                              std::size_t min_plain = 64) {
  if (plain.size() < min_plain) plain.resize(min_plain, 0x00);
  const auto keys = derive_client_initial_keys(dcid, version);
  if (!keys) throw std::runtime_error("no keys");
  const std::uint8_t type = version == kQuicV2 ? 1 : 0;
  std::vector<std::uint8_t> p;
  p.push_back(static_cast<std::uint8_t>(0xC0 | (type << 4) | 0x01));  // pn length 2
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  p.push_back(static_cast<std::uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(0);  // no source connection ID
  p.push_back(0);  // no token
  const std::size_t length = 2 + plain.size() + 16;
  p.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  p.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_off = p.size();
  p.push_back(static_cast<std::uint8_t>(pn >> 8));
  p.push_back(static_cast<std::uint8_t>(pn));
  std::uint8_t nonce[12];
  std::memcpy(nonce, keys->iv, 12);
  nonce[10] ^= static_cast<std::uint8_t>(pn >> 8);
  nonce[11] ^= static_cast<std::uint8_t>(pn);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, keys->key, nonce);
  EVP_EncryptUpdate(ctx, nullptr, &len, p.data(), static_cast<int>(p.size()));
  std::vector<std::uint8_t> ct(plain.size() + 16);
  EVP_EncryptUpdate(ctx, ct.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  p.insert(p.end(), ct.begin(), ct.end());
  // Header protection.
  std::uint8_t mask[16];
  EVP_CIPHER_CTX* hp = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(hp, EVP_aes_128_ecb(), nullptr, keys->hp, nullptr);
  EVP_CIPHER_CTX_set_padding(hp, 0);
  EVP_EncryptUpdate(hp, mask, &len, p.data() + pn_off + 4, 16);
  EVP_CIPHER_CTX_free(hp);
  p[0] ^= mask[0] & 0x0f;
  p[pn_off] ^= mask[1];
  p[pn_off + 1] ^= mask[2];
  return p;
}

}  // namespace quarn::listener::test
