// QUIC Initial sniffing: Initial keys (RFC 9001 section 5.2 for version 1,
// RFC 9369 section 3.3 for version 2), header-protection removal, payload
// decryption, CRYPTO frame collection and the per-flow holding table.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "listener/sniffer.h"
#include "listener/sniffer_inner.h"

namespace quarn::listener {

namespace {

constexpr std::size_t kMaxCryptoFragments = 64;
constexpr std::uint64_t kMaxCryptoStream = 16384;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kSampleLen = 16;

constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltV2 = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                                  0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

struct KdfDeleter {
  void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

bool hkdf(const char* mode, ConstByteSpan key, ConstByteSpan salt_or_info, bool is_salt, std::uint8_t* out,
          std::size_t out_len) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                  key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(is_salt ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
                                                  const_cast<std::uint8_t*>(salt_or_info.data()),
                                                  salt_or_info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, out_len, params) == 1;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expand_label(ConstByteSpan secret, std::string_view label, std::uint8_t* out, std::size_t out_len) {
  std::uint8_t info[2 + 1 + 255 + 1];
  constexpr std::string_view kPrefix = "tls13 ";
  const std::size_t full = kPrefix.size() + label.size();
  if (full > 255) return false;
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out_len >> 8);
  info[n++] = static_cast<std::uint8_t>(out_len);
  info[n++] = static_cast<std::uint8_t>(full);
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  return hkdf("EXPAND_ONLY", secret, ConstByteSpan(info, n), false, out, out_len);
}

bool aes_ecb_block(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (EVP_EncryptUpdate(ctx.get(), out, &len, in, 16) != 1 || len != 16) return false;
  return true;
}

bool aes_gcm_open(const InitialKeys& keys, std::uint64_t pn, ConstByteSpan aad, ConstByteSpan sealed,
                  std::vector<std::uint8_t>& plain) {
  if (sealed.size() < kTagLen) return false;
  std::uint8_t nonce[12];
  std::memcpy(nonce, keys.iv, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, KdfDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  const std::size_t ct_len = sealed.size() - kTagLen;
  plain.resize(ct_len);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) return false;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keys.key, nonce) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (ct_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(ct_len)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<std::uint8_t*>(sealed.data() + ct_len)) != 1) {
    return false;
  }
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx.get(), plain.data() + ct_len, &fin) == 1;
}

bool skip_varints(ConstByteSpan data, std::size_t& pos, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!read_varint(data, pos)) return false;
  }
  return true;
}

// Walks the frames of one decrypted Initial payload; false ends the attempt.
bool collect_crypto_frames(ConstByteSpan plain, std::vector<CryptoFragment>& out) {
  std::size_t pos = 0;
  std::size_t in_packet = 0;
  while (pos < plain.size()) {
    const auto type = read_varint(plain, pos);
    if (!type) return false;
    switch (*type) {
      case 0x00:
      case 0x01:
        break;
      case 0x02:
      case 0x03: {
        if (!skip_varints(plain, pos, 2)) return false;
        const auto ranges = read_varint(plain, pos);
        if (!ranges || !read_varint(plain, pos)) return false;
        // Every range costs at least two bytes, so a count beyond the rest
        // of the payload fails without looping long.
        if (*ranges > plain.size()) return false;
        if (!skip_varints(plain, pos, *ranges * 2)) return false;
        if (*type == 0x03 && !skip_varints(plain, pos, 3)) return false;
        break;
      }
      case 0x06: {
        const auto offset = read_varint(plain, pos);
        if (!offset) return false;
        const auto length = read_varint(plain, pos);
        if (!length) return false;
        if (*offset > kMaxCryptoStream || *length > kMaxCryptoStream - *offset) return false;
        if (*length > plain.size() - pos) return false;
        if (++in_packet > kMaxCryptoFragments) return false;
        CryptoFragment f;
        f.offset = *offset;
        f.data.assign(plain.begin() + static_cast<std::ptrdiff_t>(pos),
                      plain.begin() + static_cast<std::ptrdiff_t>(pos + *length));
        out.push_back(std::move(f));
        pos += static_cast<std::size_t>(*length);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Decrypts the Initial packet at the start of `rest` and adds its CRYPTO
// fragments. Returns the packet's length, or 0 to end the attempt.
std::size_t open_initial_packet(ConstByteSpan rest, std::vector<CryptoFragment>& fragments,
                                std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& plain) {
  const auto hdr = parse_initial_header(rest);
  if (!hdr) return 0;
  const auto keys = derive_client_initial_keys(hdr->dcid, hdr->version);
  if (!keys) return 0;
  const std::size_t pn_off = hdr->pn_offset;
  if (pn_off == 0 || hdr->packet_end > rest.size() || hdr->packet_end < pn_off + 4) return 0;
  if (pn_off + 4 + kSampleLen > rest.size()) return 0;
  std::uint8_t mask[16];
  if (!aes_ecb_block(keys->hp, rest.data() + pn_off + 4, mask)) return 0;
  scratch.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(hdr->packet_end));
  scratch[0] ^= mask[0] & 0x0f;
  const std::size_t pn_len = (scratch[0] & 3) + 1;
  for (std::size_t i = 0; i < 4; ++i) scratch[pn_off + i] ^= mask[1 + i];
  const std::size_t header_end = pn_off + pn_len;
  if (header_end > hdr->packet_end) return 0;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) pn = (pn << 8) | scratch[pn_off + i];
  // Only the packet-number bytes belong to the header; restore the rest of
  // the 4 bytes unmasked above to their protected form for the payload.
  for (std::size_t i = pn_len; i < 4; ++i) scratch[pn_off + i] = rest[pn_off + i];
  const ConstByteSpan all(scratch);
  if (!aes_gcm_open(*keys, pn, all.first(header_end), all.subspan(header_end, hdr->packet_end - header_end),
                    plain)) {
    return 0;
  }
  std::vector<CryptoFragment> mine;
  if (!collect_crypto_frames(plain, mine)) return 0;
  if (fragments.size() + mine.size() > kMaxCryptoFragments) return 0;
  for (auto& f : mine) fragments.push_back(std::move(f));
  return hdr->packet_end;
}

}  // namespace

std::optional<std::uint64_t> read_varint(ConstByteSpan data, std::size_t& pos) noexcept {
  if (pos >= data.size()) return std::nullopt;
  const std::size_t len = std::size_t(1) << (data[pos] >> 6);
  if (len > data.size() - pos) return std::nullopt;
  std::uint64_t v = data[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data[pos + i];
  pos += len;
  return v;
}

std::optional<InitialHeader> parse_initial_header(ConstByteSpan p) noexcept {
  if (p.size() <= 5 || p[0] < 0xC0) return std::nullopt;
  const std::uint32_t version = (std::uint32_t(p[1]) << 24) | (std::uint32_t(p[2]) << 16) |
                                (std::uint32_t(p[3]) << 8) | p[4];
  const unsigned type = (p[0] >> 4) & 3;
  if (version == kQuicV1) {
    if (type != 0) return std::nullopt;
  } else if (version == kQuicV2) {
    if (type != 1) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::size_t d = p[5];
  if (!(6 + d < p.size())) return std::nullopt;
  InitialHeader h;
  h.version = version;
  h.dcid = p.subspan(6, d);
  const std::size_t s = p[6 + d];
  std::size_t pos = 7 + d + s;
  if (pos > p.size()) return std::nullopt;
  const auto token_len = read_varint(p, pos);
  if (!token_len || *token_len > p.size() - pos) return std::nullopt;
  pos += static_cast<std::size_t>(*token_len);
  const auto length = read_varint(p, pos);
  if (!length || *length > p.size() - pos) return std::nullopt;
  h.pn_offset = pos;
  h.packet_end = pos + static_cast<std::size_t>(*length);
  return h;
}

std::optional<InitialKeys> derive_client_initial_keys(ConstByteSpan dcid, std::uint32_t version) {
  const bool v2 = version == kQuicV2;
  if (!v2 && version != kQuicV1) return std::nullopt;
  const auto& salt = v2 ? kSaltV2 : kSaltV1;
  std::uint8_t initial[32];
  if (!hkdf("EXTRACT_ONLY", dcid, ConstByteSpan(salt), true, initial, sizeof initial)) return std::nullopt;
  InitialKeys k{};
  if (!expand_label(ConstByteSpan(initial), "client in", k.secret, sizeof k.secret)) return std::nullopt;
  const ConstByteSpan secret(k.secret);
  if (!expand_label(secret, v2 ? "quicv2 key" : "quic key", k.key, sizeof k.key)) return std::nullopt;
  if (!expand_label(secret, v2 ? "quicv2 iv" : "quic iv", k.iv, sizeof k.iv)) return std::nullopt;
  if (!expand_label(secret, v2 ? "quicv2 hp" : "quic hp", k.hp, sizeof k.hp)) return std::nullopt;
  return k;
}

std::optional<ShortStr> sniff_crypto_fragments(std::vector<CryptoFragment>& fragments) {
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const CryptoFragment& a, const CryptoFragment& b) { return a.offset < b.offset; });
  std::vector<std::uint8_t> stream;
  for (const auto& f : fragments) {
    if (f.offset > stream.size()) break;
    const std::uint64_t end = f.offset + f.data.size();
    if (end <= stream.size()) continue;
    const std::size_t skip = stream.size() - static_cast<std::size_t>(f.offset);
    stream.insert(stream.end(), f.data.begin() + static_cast<std::ptrdiff_t>(skip), f.data.end());
  }
  return sniff_tls_handshake(stream);
}

std::optional<ShortStr> sniff_quic_datagrams(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::vector<CryptoFragment> fragments;
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> plain;
  for (const auto& dg : datagrams) {
    ConstByteSpan rest(dg);
    while (!rest.empty()) {
      const std::size_t used = open_initial_packet(rest, fragments, scratch, plain);
      if (used == 0) return std::nullopt;
      rest = rest.subspan(used);
    }
  }
  return sniff_crypto_fragments(fragments);
}

QuicSniffOutcome SnifferRuntime::process_quic_bytes(ConstByteSpan datagram, Metadata& metadata) const {
  using Kind = QuicSniffOutcome::Kind;
  const auto& cfg = inner_->config;
  if (!cfg.enable) return {};
  if (!host_filter_passes(metadata)) return {};
  if (std::find(cfg.quic_ports.begin(), cfg.quic_ports.end(), metadata.destination_port) == cfg.quic_ports.end()) {
    return {};
  }
  if (!metadata.source_ip || !metadata.destination_ip) return {};
  const FlowKey key{SocketAddr(*metadata.source_ip, metadata.source_port),
                    SocketAddr(*metadata.destination_ip, metadata.destination_port)};
  const auto hdr = parse_initial_header(datagram);
  auto copy = [&] { return std::vector<std::uint8_t>(datagram.begin(), datagram.end()); };

  if (!hdr) {
    std::unique_lock lock(inner_->quic_mutex);
    auto it = inner_->pending.find(key);
    if (it == inner_->pending.end()) return {};
    QuicSniffOutcome out{Kind::Release, std::move(it->second.datagrams)};
    inner_->pending.erase(it);
    lock.unlock();
    out.datagrams.push_back(copy());
    return out;
  }

  std::lock_guard lock(inner_->quic_mutex);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = inner_->pending.begin(); it != inner_->pending.end();) {
    if (!(it->first == key) && now - it->second.first_seen >= cfg.timeout) {
      it = inner_->pending.erase(it);
    } else {
      ++it;
    }
  }
  auto it = inner_->pending.find(key);
  if (it != inner_->pending.end() &&
      !std::equal(it->second.dcid.begin(), it->second.dcid.end(), hdr->dcid.begin(), hdr->dcid.end())) {
    QuicSniffOutcome out{Kind::Release, std::move(it->second.datagrams)};
    inner_->pending.erase(it);
    out.datagrams.push_back(copy());
    return out;
  }
  if (it == inner_->pending.end()) {
    if (inner_->pending.size() >= cfg.max_pending_quic_flows) return {};
    PendingQuic entry;
    entry.dcid.assign(hdr->dcid.begin(), hdr->dcid.end());
    entry.first_seen = now;
    it = inner_->pending.emplace(key, std::move(entry)).first;
  }
  it->second.datagrams.push_back(copy());
  if (const auto host = sniff_quic_datagrams(it->second.datagrams)) {
    maybe_apply_sniff_with_override(host->view(), metadata, cfg.quic_override.value_or(cfg.override_destination));
    QuicSniffOutcome out{Kind::Release, std::move(it->second.datagrams)};
    inner_->pending.erase(it);
    return out;
  }
  if (it->second.datagrams.size() < cfg.max_pending_quic_packets && now - it->second.first_seen < cfg.timeout) {
    return QuicSniffOutcome{Kind::Hold, {}};
  }
  QuicSniffOutcome out{Kind::Release, std::move(it->second.datagrams)};
  inner_->pending.erase(it);
  return out;
}

}  // namespace quarn::listener
