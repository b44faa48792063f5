// The native REALITY engine on the prefixed BoringSSL's libcrypto.
#include "transport/reality_tls.h"

#include <openssl/aead.h>
#include <openssl/bytestring.h>
#include <openssl/crypto.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/net.h"
#include "crypto/mlkem.h"
#include "transport/boring_internal.h"
#include "transport/reality_auth.h"
#include "transport/reality_spider.h"
#include "transport/send_queue.h"
#include "transport/tls_interface.h"

namespace quarn::transport {

namespace reality_native {

namespace {

void wipe(Secret& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

TransportError tls(std::string text) { return TransportError::tls(std::move(text)); }

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u24(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  put_u16(out, v & 0xffff);
}
void push_ext(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> data) {
  put_u16(out, type);
  put_u16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

EVP_AEAD_CTX* aead_of(const RecordKey& k) { return static_cast<EVP_AEAD_CTX*>(k.aead.get()); }

std::array<std::uint8_t, 12> nonce_of(const RecordKey& k, std::uint64_t seq) {
  std::array<std::uint8_t, 12> nonce = k.iv;
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

}  // namespace

Secret hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  Secret out(32);
  std::size_t len = 0;
  HKDF_extract(out.data(), &len, EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size());
  return out;
}

Secret hkdf_expand_label(std::span<const std::uint8_t> secret, std::string_view label,
                         std::span<const std::uint8_t> context, std::size_t length) {
  std::vector<std::uint8_t> info;
  put_u16(info, length);
  info.push_back(static_cast<std::uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
  for (char c : label) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  Secret out(length);
  HKDF_expand(out.data(), length, EVP_sha256(), secret.data(), secret.size(), info.data(), info.size());
  return out;
}

RecordKey RecordKey::from_secret(std::span<const std::uint8_t> secret) {
  RecordKey k;
  Secret key = hkdf_expand_label(secret, "key", {}, 16);
  Secret iv = hkdf_expand_label(secret, "iv", {}, 12);
  std::memcpy(k.key.data(), key.data(), 16);
  std::memcpy(k.iv.data(), iv.data(), 12);
  wipe(key);
  wipe(iv);
  auto* ctx = EVP_AEAD_CTX_new(EVP_aead_aes_128_gcm(), k.key.data(), k.key.size(), 16);
  if (ctx != nullptr) k.aead = std::shared_ptr<void>(ctx, [](void* p) { EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(p)); });
  return k;
}

RecordKey::~RecordKey() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
}

TResult<void> RecordKey::seal_append(std::uint8_t type, std::span<const std::uint8_t> plain,
                                     std::vector<std::uint8_t>& out) {
  const std::uint64_t n = seq++;
  const std::size_t at = out.size();
  const std::size_t inner = plain.size() + 1;
  out.resize(at + 5 + inner + 16);
  std::uint8_t* rec = out.data() + at;
  rec[0] = 0x17;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<std::uint8_t>((inner + 16) >> 8);
  rec[4] = static_cast<std::uint8_t>(inner + 16);
  if (!plain.empty()) std::memcpy(rec + 5, plain.data(), plain.size());
  rec[5 + plain.size()] = type;
  const auto nonce = nonce_of(*this, n);
  std::size_t len = 0;
  // Sealed in place: BoringSSL allows the input and output to coincide.
  if (aead_of(*this) == nullptr || EVP_AEAD_CTX_seal(aead_of(*this), rec + 5, &len, inner + 16, nonce.data(), 12,
                                                     rec + 5, inner, rec, 5) != 1) {
    OPENSSL_cleanse(rec + 5, inner);
    out.resize(at);
    return transport_fail(tls("TLS AES-128-GCM encrypt failed"));
  }
  return {};
}

TResult<std::vector<std::uint8_t>> RecordKey::seal(std::uint8_t type, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out;
  out.reserve(5 + plain.size() + 17);
  auto sealed = seal_append(type, plain, out);
  if (!sealed) return transport_fail(std::move(sealed).error());
  return out;
}

TResult<std::pair<std::uint8_t, std::size_t>> RecordKey::open_in_place(std::span<const std::uint8_t, 5> header,
                                                                       std::span<std::uint8_t> body) {
  const std::uint64_t n = seq++;
  if (body.size() < 16) return transport_fail(tls("TLS ciphertext too short"));
  std::size_t len = 0;
  const auto nonce = nonce_of(*this, n);
  // Opened in place: BoringSSL allows the input and output to coincide.
  if (aead_of(*this) == nullptr || EVP_AEAD_CTX_open(aead_of(*this), body.data(), &len, body.size(), nonce.data(), 12,
                                                     body.data(), body.size(), header.data(), 5) != 1) {
    OPENSSL_cleanse(body.data(), body.size());
    return transport_fail(tls("TLS AES-128-GCM decrypt failed"));
  }
  while (len > 0 && body[len - 1] == 0) --len;
  if (len == 0) return transport_fail(tls("TLS inner plaintext missing type"));
  return std::pair<std::uint8_t, std::size_t>{body[len - 1], len - 1};
}

TResult<std::pair<std::uint8_t, std::vector<std::uint8_t>>> RecordKey::open(std::span<const std::uint8_t, 5> header,
                                                                            std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> plain(body.begin(), body.end());
  auto opened = open_in_place(header, plain);
  if (!opened) return transport_fail(std::move(opened).error());
  plain.resize(opened->second);
  return std::pair<std::uint8_t, std::vector<std::uint8_t>>{opened->first, std::move(plain)};
}

void TrafficKey::update() {
  Secret next = hkdf_expand_label(secret, "traffic upd", {}, 32);
  wipe(secret);
  secret = std::move(next);
  key = RecordKey::from_secret(secret);
}

TrafficKey::~TrafficKey() { wipe(secret); }

HandshakeKeys::~HandshakeKeys() {
  wipe(client_secret);
  wipe(server_secret);
  wipe(master);
}

HandshakeKeys derive_handshake_keys(std::span<const std::uint8_t> shared,
                                    std::span<const std::uint8_t, 32> hello_hash) {
  static const std::array<std::uint8_t, 32> kZero{};
  const auto empty_hash = sha256({});
  Secret early = hkdf_extract(kZero, kZero);
  Secret derived = hkdf_expand_label(early, "derived", empty_hash, 32);
  Secret handshake = hkdf_extract(derived, shared);
  HandshakeKeys k;
  k.client_secret = hkdf_expand_label(handshake, "c hs traffic", hello_hash, 32);
  k.server_secret = hkdf_expand_label(handshake, "s hs traffic", hello_hash, 32);
  Secret derived2 = hkdf_expand_label(handshake, "derived", empty_hash, 32);
  k.master = hkdf_extract(derived2, kZero);
  k.client = RecordKey::from_secret(k.client_secret);
  k.server = RecordKey::from_secret(k.server_secret);
  wipe(early);
  wipe(derived);
  wipe(handshake);
  wipe(derived2);
  return k;
}

std::pair<TrafficKey, TrafficKey> derive_application_keys(std::span<const std::uint8_t> master,
                                                          std::span<const std::uint8_t, 32> transcript_hash) {
  std::pair<TrafficKey, TrafficKey> out;
  out.first.secret = hkdf_expand_label(master, "c ap traffic", transcript_hash, 32);
  out.second.secret = hkdf_expand_label(master, "s ap traffic", transcript_hash, 32);
  out.first.key = RecordKey::from_secret(out.first.secret);
  out.second.key = RecordKey::from_secret(out.second.secret);
  return out;
}

ClientKeys ClientKeys::generate(bool hybrid) {
  ClientKeys k;
  const auto x25519 = [](std::array<std::uint8_t, 32>& priv, std::array<std::uint8_t, 32>& pub) {
    RAND_bytes(priv.data(), priv.size());
    priv[0] &= 0xf8;
    priv[31] &= 0x3f;
    priv[31] |= 0x40;
    X25519_public_from_private(pub.data(), priv.data());
  };
  x25519(k.x25519_private, k.x25519_public);
  if (hybrid) {
    std::array<std::uint8_t, 32> hybrid_public{};
    x25519(k.hybrid_x25519_private, hybrid_public);
    crypto::mlkem768::Seed d, z;
    RAND_bytes(d.data(), d.size());
    RAND_bytes(z.data(), z.size());
    crypto::mlkem768::EncapsKey ek;
    crypto::mlkem768::DecapsKey dk;
    crypto::mlkem768::keygen(d, z, ek, dk);
    OPENSSL_cleanse(d.data(), d.size());
    OPENSSL_cleanse(z.data(), z.size());
    k.mlkem_decaps.assign(dk.begin(), dk.end());
    OPENSSL_cleanse(dk.data(), dk.size());
    std::vector<std::uint8_t> share(ek.begin(), ek.end());
    share.insert(share.end(), hybrid_public.begin(), hybrid_public.end());
    k.hybrid_share = std::move(share);
  }
  return k;
}

ClientKeys::~ClientKeys() {
  OPENSSL_cleanse(x25519_private.data(), x25519_private.size());
  OPENSSL_cleanse(hybrid_x25519_private.data(), hybrid_x25519_private.size());
  if (!mlkem_decaps.empty()) OPENSSL_cleanse(mlkem_decaps.data(), mlkem_decaps.size());
}

TResult<SealedHello> build_reality_client_hello(const std::string& server_name, const std::vector<std::string>& alpn,
                                                const RealityConfig& reality, const ClientKeys& keys,
                                                std::uint64_t unix_seconds) {
  {
    std::array<std::uint8_t, 32> shared{};
    const int ok = X25519(shared.data(), keys.x25519_private.data(), reality.public_key.data());
    OPENSSL_cleanse(shared.data(), shared.size());
    if (ok != 1) return transport_fail(tls("X25519 ECDH failed"));
  }
  std::array<std::uint8_t, 32> random{};
  RAND_bytes(random.data(), random.size());

  std::vector<std::uint8_t> ext;
  if (server_name.size() > 65535) return transport_fail(TransportError::config("SNI is too long"));
  {
    std::vector<std::uint8_t> sni;
    put_u16(sni, server_name.size() + 3);
    sni.push_back(0);
    put_u16(sni, server_name.size());
    sni.insert(sni.end(), server_name.begin(), server_name.end());
    push_ext(ext, 0x0000, sni);
  }
  const bool hybrid = reality.support_x25519mlkem768;
  if (hybrid) {
    static constexpr std::uint8_t kGroups[] = {0x00, 0x04, 0x11, 0xec, 0x00, 0x1d};
    push_ext(ext, 0x000a, kGroups);
  } else {
    static constexpr std::uint8_t kGroups[] = {0x00, 0x02, 0x00, 0x1d};
    push_ext(ext, 0x000a, kGroups);
  }
  static constexpr std::uint8_t kPointFormats[] = {0x01, 0x00};
  push_ext(ext, 0x000b, kPointFormats);
  static constexpr std::uint8_t kSigalgs[] = {0x00, 0x08, 0x08, 0x07, 0x04, 0x03, 0x08, 0x04, 0x08, 0x05};
  push_ext(ext, 0x000d, kSigalgs);
  if (!alpn.empty()) {
    std::vector<std::uint8_t> list;
    for (const auto& p : alpn) {
      if (p.size() > 255) {
        return transport_fail(TransportError::config("ALPN protocol id '" + p + "' is too long"));
      }
      list.push_back(static_cast<std::uint8_t>(p.size()));
      list.insert(list.end(), p.begin(), p.end());
    }
    std::vector<std::uint8_t> data;
    put_u16(data, list.size());
    data.insert(data.end(), list.begin(), list.end());
    push_ext(ext, 0x0010, data);
  }
  push_ext(ext, 0x0023, {});
  static constexpr std::uint8_t kVersions[] = {0x04, 0x03, 0x04, 0x03, 0x03};
  push_ext(ext, 0x002b, kVersions);
  static constexpr std::uint8_t kPskModes[] = {0x01, 0x01};
  push_ext(ext, 0x002d, kPskModes);
  {
    std::vector<std::uint8_t> shares;
    if (hybrid) {
      if (!keys.hybrid_share) return transport_fail(tls("Reality TLS: missing X25519MLKEM768 client key share"));
      if (keys.hybrid_share->size() != 1216) {
        return transport_fail(tls(fmt::format("Reality TLS: X25519MLKEM768 client key share must be {} bytes, got {}",
                                              1216, keys.hybrid_share->size())));
      }
      put_u16(shares, 0x11ec);
      put_u16(shares, 1216);
      shares.insert(shares.end(), keys.hybrid_share->begin(), keys.hybrid_share->end());
    }
    put_u16(shares, 0x001d);
    put_u16(shares, 32);
    shares.insert(shares.end(), keys.x25519_public.begin(), keys.x25519_public.end());
    std::vector<std::uint8_t> data;
    put_u16(data, shares.size());
    data.insert(data.end(), shares.begin(), shares.end());
    push_ext(ext, 0x0033, data);
  }

  std::vector<std::uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(32);
  body.resize(body.size() + 32, 0);
  static constexpr std::uint8_t kSuites[] = {0x00, 0x02, 0x13, 0x01, 0x01, 0x00};
  body.insert(body.end(), std::begin(kSuites), std::end(kSuites));
  put_u16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  if (body.size() > 65531) return transport_fail(tls("Reality ClientHello exceeds one TLS plaintext record"));

  SealedHello out;
  out.record = {0x16, 0x03, 0x01};
  put_u16(out.record, body.size() + 4);
  out.record.push_back(0x01);
  put_u24(out.record, body.size());
  out.record.insert(out.record.end(), body.begin(), body.end());

  reality::SealParams params;
  params.server_public_key = reality.public_key;
  params.short_id = reality.short_id;
  params.client_version = reality.client_version;
  auto key = reality::seal_client_hello(std::span<std::uint8_t>(out.record).subspan(5), keys.x25519_private, params,
                                        unix_seconds);
  if (!key) return transport_fail(tls("Reality session_id seal failed"));
  out.auth_key = *key;
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

}  // namespace reality_native

namespace {

using namespace reality_native;

constexpr std::string_view kRealityTarget = "quarn_transport::reality_tls";
constexpr std::size_t kMaxRecordBody = 18432;
constexpr std::size_t kMaxHandshakeMessage = 262144;
constexpr std::size_t kMaxTranscript = 524288;

std::string hex4(std::uint16_t v) { return fmt::format("{:04x}", v); }

struct Record {
  std::array<std::uint8_t, 5> header{};
  std::vector<std::uint8_t> body;
  std::uint8_t type() const { return header[0]; }
};

// One record into `r`, its buffer reused; false at a clean end before its
// header. An end inside the header is an "early eof" error, or, with
// `cut_header_is_end` (the handshake, which names its own end), also false.
Task<TResult<bool>> read_record_into(ProxyConn& lower, Record& r, bool cut_header_is_end = false) {
  // Only the first byte is read alone: an end there is a clean end.
  auto first = co_await lower.poll_read(ByteSpan(r.header.data(), 1));
  if (!first) {
    if (first.error().kind() == IoErrorKind::UnexpectedEof) co_return false;
    co_return transport_fail(TransportError::io(std::move(first).error()));
  }
  if (*first == 0) co_return false;
  auto head = co_await read_exact(lower, ByteSpan(r.header.data() + 1, 4));
  if (!head) {
    if (cut_header_is_end && head.error().kind() == IoErrorKind::UnexpectedEof) co_return false;
    co_return transport_fail(TransportError::io(std::move(head).error()));
  }
  const std::size_t len = static_cast<std::size_t>(r.header[3]) << 8 | r.header[4];
  if (len > kMaxRecordBody) co_return transport_fail(tls(fmt::format("TLS record too large: {}", len)));
  r.body.resize(len);
  auto body = co_await read_exact(lower, r.body);
  if (!body) co_return transport_fail(TransportError::io(std::move(body).error()));
  co_return true;
}

// One record; none when the stream ends before its header is whole.
Task<TResult<std::optional<Record>>> read_record(ProxyConn& lower) {
  Record r;
  auto got = co_await read_record_into(lower, r, true);
  if (!got) co_return transport_fail(std::move(got).error());
  if (!*got) co_return std::optional<Record>{};
  co_return std::optional<Record>(std::move(r));
}

// A bounds-checked reader over one message.
struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (data.size() - pos < n) return false;
    out = data.subspan(pos, n);
    pos += n;
    return true;
  }
  bool u8(std::size_t& v) {
    std::span<const std::uint8_t> b;
    if (!take(1, b)) return false;
    v = b[0];
    return true;
  }
  bool u16(std::size_t& v) {
    std::span<const std::uint8_t> b;
    if (!take(2, b)) return false;
    v = static_cast<std::size_t>(b[0]) << 8 | b[1];
    return true;
  }
  bool u24(std::size_t& v) {
    std::span<const std::uint8_t> b;
    if (!take(3, b)) return false;
    v = static_cast<std::size_t>(b[0]) << 16 | static_cast<std::size_t>(b[1]) << 8 | b[2];
    return true;
  }
  std::size_t left() const { return data.size() - pos; }
};

const TransportError kTruncated = TransportError::tls("TLS parser truncated input");

struct ServerHello {
  std::span<const std::uint8_t> session_id;
  std::uint16_t suite = 0;
  std::uint16_t group = 0;
  std::span<const std::uint8_t> key;
};

TResult<ServerHello> parse_server_hello(std::span<const std::uint8_t> msg) {
  static constexpr std::uint8_t kHrr[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                            0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                            0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  if (msg.size() < 42) return transport_fail(tls("invalid ServerHello"));
  if (msg[4] != 0x03 || msg[5] != 0x03) return transport_fail(tls("Reality TLS: server selected a non-TLS1.3 legacy version"));
  if (std::memcmp(msg.data() + 6, kHrr, 32) == 0) return transport_fail(tls("Reality TLS: HelloRetryRequest is not supported"));
  Reader r{msg, 38};
  ServerHello out;
  std::size_t sid_len = 0, suite = 0, compression = 0, ext_len = 0;
  if (!r.u8(sid_len) || !r.take(sid_len, out.session_id) || !r.u16(suite) || !r.u8(compression)) {
    return transport_fail(kTruncated);
  }
  if (compression != 0) return transport_fail(tls("Reality TLS: invalid ServerHello compression"));
  out.suite = static_cast<std::uint16_t>(suite);
  std::span<const std::uint8_t> exts;
  if (!r.u16(ext_len) || !r.take(ext_len, exts)) return transport_fail(kTruncated);
  Reader e{exts};
  bool tls13 = false, have_key = false;
  while (e.left() > 0) {
    std::size_t type = 0, len = 0;
    std::span<const std::uint8_t> data;
    if (!e.u16(type) || !e.u16(len) || !e.take(len, data)) return transport_fail(kTruncated);
    if (type == 43) {
      tls13 = data.size() == 2 && data[0] == 0x03 && data[1] == 0x04;
    } else if (type == 51) {
      Reader k{data};
      std::size_t group = 0, key_len = 0;
      std::span<const std::uint8_t> key;
      if (!k.u16(group) || !k.u16(key_len) || !k.take(key_len, key)) return transport_fail(kTruncated);
      log::debug(kRealityTarget, "Reality TLS ServerHello key_share group=0x{} key_len={}",
                 hex4(static_cast<std::uint16_t>(group)), key_len);
      if (k.left() != 0) return transport_fail(tls("Reality TLS: trailing bytes in ServerHello key_share"));
      if (group == 0x001d && key_len != 32) {
        return transport_fail(tls(fmt::format("Reality TLS: X25519 server key share must be 32 bytes, got {}", key_len)));
      }
      if (group == 0x11ec && key_len != 1120) {
        return transport_fail(tls(fmt::format("Reality TLS: X25519MLKEM768 server key share must be {} bytes, got {}",
                                              1120, key_len)));
      }
      if (group != 0x001d && group != 0x11ec) {
        return transport_fail(tls("Reality TLS: unsupported ServerHello key share group 0x" +
                                  hex4(static_cast<std::uint16_t>(group))));
      }
      out.group = static_cast<std::uint16_t>(group);
      out.key = key;
      have_key = true;
    }
  }
  if (!tls13) return transport_fail(tls("Reality TLS: server did not negotiate TLS 1.3"));
  if (!have_key) return transport_fail(tls("Reality TLS: missing supported server key share"));
  return out;
}

TResult<Secret> shared_secret(const ClientKeys& keys, const ServerHello& hello) {
  Secret out;
  if (hello.group == 0x001d) {
    out.resize(32);
    if (X25519(out.data(), keys.x25519_private.data(), hello.key.data()) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return transport_fail(tls("X25519 ECDH failed"));
    }
    return out;
  }
  if (!keys.hybrid_share) {
    return transport_fail(tls("Reality TLS: server selected X25519MLKEM768 but the client did not offer it"));
  }
  if (keys.mlkem_decaps.empty()) return transport_fail(tls("Reality TLS: missing ML-KEM-768 decapsulation key"));
  if (hello.key.size() != 1120) return transport_fail(tls("Reality TLS: invalid ML-KEM-768 ciphertext"));
  out.resize(64);
  crypto::mlkem768::SharedKey k;
  if (!crypto::mlkem768::decaps(keys.mlkem_decaps, hello.key.subspan(0, 1088), k)) {
    return transport_fail(tls("Reality TLS: invalid ML-KEM-768 ciphertext"));
  }
  std::memcpy(out.data(), k.data(), 32);
  OPENSSL_cleanse(k.data(), k.size());
  if (X25519(out.data() + 32, keys.hybrid_x25519_private.data(), hello.key.data() + 1088) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return transport_fail(tls("X25519 ECDH failed"));
  }
  return out;
}

std::vector<std::uint8_t> signed_content(std::span<const std::uint8_t, 32> transcript_hash) {
  std::vector<std::uint8_t> c(64, 0x20);
  for (char ch : std::string_view("TLS 1.3, server CertificateVerify")) c.push_back(static_cast<std::uint8_t>(ch));
  c.push_back(0);
  c.insert(c.end(), transcript_hash.begin(), transcript_hash.end());
  return c;
}

// (scheme, signature) of a CertificateVerify body.
TResult<std::pair<std::uint16_t, std::span<const std::uint8_t>>> read_certificate_verify(
    std::span<const std::uint8_t> body, std::string_view trailing) {
  Reader r{body};
  std::size_t scheme = 0, len = 0;
  std::span<const std::uint8_t> sig;
  if (!r.u16(scheme)) return transport_fail(kTruncated);
  if (!r.u16(len) || !r.take(len, sig)) return transport_fail(kTruncated);
  if (r.left() != 0) return transport_fail(tls(std::string(trailing)));
  return std::pair<std::uint16_t, std::span<const std::uint8_t>>{static_cast<std::uint16_t>(scheme), sig};
}

TResult<void> verify_with_key(std::span<const std::uint8_t, 32> ed25519, std::span<const std::uint8_t, 32> hash,
                              std::span<const std::uint8_t> body) {
  Reader r{body};
  std::size_t scheme = 0;
  if (!r.u16(scheme)) return transport_fail(kTruncated);
  if (scheme != 0x0807) {
    return transport_fail(tls("Reality TLS: unsupported CertificateVerify signature scheme 0x" +
                              hex4(static_cast<std::uint16_t>(scheme))));
  }
  auto cv = read_certificate_verify(body, "Reality TLS: trailing bytes in CertificateVerify");
  if (!cv) return transport_fail(std::move(cv).error());
  const auto content = signed_content(hash);
  if (cv->second.size() != 64 ||
      ED25519_verify(content.data(), content.size(), cv->second.data(), ed25519.data()) != 1) {
    return transport_fail(tls("Reality TLS: CertificateVerify signature mismatch"));
  }
  return {};
}

TResult<void> verify_genuine_certificate_verify(std::span<const std::uint8_t> leaf_der,
                                                std::span<const std::uint8_t, 32> hash,
                                                std::span<const std::uint8_t> body) {
  auto cv = read_certificate_verify(body, "Reality TLS: trailing bytes in genuine CertificateVerify");
  if (!cv) return transport_fail(std::move(cv).error());
  const auto [scheme, sig] = *cv;
  const EVP_MD* md = nullptr;
  bool pss = false;
  int curve = NID_undef;  // ECDSA schemes name their curve
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); curve = NID_X9_62_prime256v1; break;
    case 0x0503: md = EVP_sha384(); curve = NID_secp384r1; break;
    case 0x0804: md = EVP_sha256(); pss = true; break;
    case 0x0805: md = EVP_sha384(); pss = true; break;
    case 0x0806: md = EVP_sha512(); pss = true; break;
    case 0x0807: break;
    default:
      return transport_fail(
          tls("Reality decoy CertificateVerify uses unsupported signature scheme 0x" + hex4(scheme)));
  }
  const std::uint8_t* p = leaf_der.data();
  bssl::UniquePtr<X509> leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  if (!leaf) return transport_fail(tls("Reality decoy leaf certificate is invalid: " + boring::take_error()));
  bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(leaf.get()));
  if (!key) return transport_fail(tls("Reality decoy leaf certificate is invalid: " + boring::take_error()));
  const int id = EVP_PKEY_id(key.get());
  const auto on_curve = [&] {
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key.get());
    return ec != nullptr && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == curve;
  };
  const bool fits = scheme == 0x0807 ? id == EVP_PKEY_ED25519
                    : pss           ? id == EVP_PKEY_RSA && EVP_PKEY_bits(key.get()) >= 2048 &&
                                EVP_PKEY_bits(key.get()) <= 8192
                                    : id == EVP_PKEY_EC && on_curve();
  const auto content = signed_content(hash);
  bool ok = false;
  if (fits) {
    bssl::ScopedEVP_MD_CTX ctx;
    EVP_PKEY_CTX* pctx = nullptr;
    ok = EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) == 1 &&
         (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, -1) == 1)) &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), content.data(), content.size()) == 1;
  }
  ERR_clear_error();
  if (!ok) return transport_fail(tls("Reality decoy CertificateVerify signature mismatch"));
  return {};
}

TResult<void> verify_genuine_certificate_chain(const std::vector<std::vector<std::uint8_t>>& chain,
                                               const std::string& server_name, X509_STORE* store) {
  const auto ip = IpAddr::parse(server_name);
  if (!ip && !is_valid_dns_name(server_name)) return transport_fail(tls("Reality decoy server name is invalid"));
  const auto fail = [](std::string why) {
    return transport_fail(tls("Reality authentication failed and the genuine decoy certificate was invalid: " + why));
  };
  bssl::UniquePtr<STACK_OF(X509)> certs(sk_X509_new_null());
  for (const auto& der : chain) {
    const std::uint8_t* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (c == nullptr || !sk_X509_push(certs.get(), c)) {
      X509_free(c);
      return fail(boring::take_error("certificate parse error"));
    }
  }
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, sk_X509_value(certs.get(), 0), certs.get())) {
    return fail(boring::take_error());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const bool named = ip ? X509_VERIFY_PARAM_set1_ip(param, ip->bytes().data(), ip->is_v4() ? 4 : 16) == 1
                        : X509_VERIFY_PARAM_set1_host(param, server_name.data(), server_name.size()) == 1;
  if (!named) return fail(boring::take_error());
  if (X509_verify_cert(ctx.get()) != 1) {
    const std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return fail(why);
  }
  return {};
}

// The trust store of genuine certificates: the built-in roots plus the
// layer's additional ones, built once per set of additional roots.
TResult<bssl::UniquePtr<X509_STORE>> decoy_store(const std::vector<std::vector<std::uint8_t>>& additional) {
  return boring::root_store_with_additional(additional);
}

std::array<std::uint8_t, 32> finished(std::span<const std::uint8_t> traffic_secret,
                                      std::span<const std::uint8_t, 32> hash) {
  Secret key = hkdf_expand_label(traffic_secret, "finished", {}, 32);
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), key.size(), hash.data(), hash.size(), out.data(), &len);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// ---- The stream ------------------------------------------------------------------

class RealityTlsStream final : public TlsStream {
 public:
  RealityTlsStream(ConnPtr lower, TrafficKey write, TrafficKey read)
      : lower_(std::move(lower)), write_(std::move(write)), read_(std::move(read)) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
      if (plain_pos_ < plain_len_) {
        const std::size_t n = std::min(buf.size(), plain_len_ - plain_pos_);
        std::memcpy(buf.data(), rec_.body.data() + plain_pos_, n);
        plain_pos_ += n;
        co_return n;
      }
      if (raw_read_) co_return co_await lower_->poll_read(buf);
      if (failed_) co_return io_fail(IoErrorKind::InvalidData, *failed_);
      if (ended_) co_return std::size_t{0};
      // Records queued by writes (and KeyUpdate replies) go out first.
      auto sent = co_await send();
      if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
      plain_pos_ = plain_len_ = 0;
      auto got = co_await read_record_into(*lower_, rec_);
      if (!got) {
        const TransportError& e = got.error();
        if (e.kind() == TransportError::Kind::Io) co_return Unexpected<IoError>{e.io_error()};
        co_return io_fail(IoErrorKind::InvalidData, e.message());
      }
      if (!*got) {
        ended_ = true;
        co_return std::size_t{0};
      }
      if (rec_.type() != 23) continue;  // ChangeCipherSpec and other unprotected records
      auto opened = read_.key.open_in_place(rec_.header, rec_.body);
      if (!opened) {
        failed_ = opened.error().to_string();
        co_return io_fail(IoErrorKind::InvalidData, *failed_);
      }
      const auto [type, len] = *opened;
      const std::span<const std::uint8_t> plain(rec_.body.data(), len);
      if (type == 23) {
        plain_len_ = len;
        continue;
      }
      if (type == 22) {
        auto handled = post_handshake(plain);
        if (!handled) {
          failed_ = handled.error().to_string();
          co_return io_fail(IoErrorKind::InvalidData, *failed_);
        }
        continue;
      }
      if (type == 21) {
        // close_notify ends the stream; any other alert is the peer failing it.
        if (plain.size() == 2 && plain[1] == 0) {
          ended_ = true;
          co_return std::size_t{0};
        }
        failed_ = fmt::format("Reality TLS: server alert {}", plain.size() == 2 ? plain[1] : 0);
        co_return io_fail(IoErrorKind::InvalidData, *failed_);
      }
    }
  }

  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    auto sent = co_await send();
    if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
    if (data.empty()) co_return std::size_t{0};
    if (raw_write_) co_return co_await lower_->poll_write(data);
    for (std::size_t at = 0; at < data.size(); at += 16384) {
      auto sealed =
          write_.key.seal_append(23, data.subspan(at, std::min<std::size_t>(16384, data.size() - at)), out_.tail());
      if (!sealed) co_return io_fail(IoErrorKind::Other, sealed.error().to_string());
    }
    sent = co_await send();
    if (!sent) co_return Unexpected<IoError>{std::move(sent).error()};
    co_return data.size();
  }

  Task<IoResult<void>> poll_flush() override {
    auto sent = co_await send();
    if (!sent) co_return sent;
    co_return co_await lower_->poll_flush();
  }

  // No close_notify, in either mode: the lower stream's write side ends.
  Task<IoResult<void>> poll_shutdown() override {
    auto sent = co_await send();
    if (!sent) co_return sent;
    co_return co_await lower_->poll_shutdown();
  }

  std::string remote_destination() const override { return lower_->remote_destination(); }
  std::string alpn_protocol() const override { return {}; }
  std::string protocol_version() const override { return "TLSv1.3"; }
  bool enable_raw_read_passthrough() override {
    log::debug(kRealityTarget, "Reality TLS raw read passthrough enabled");
    raw_read_ = true;
    return true;
  }
  void enable_raw_write_passthrough() noexcept override {
    log::debug(kRealityTarget, "Reality TLS raw write passthrough enabled");
    raw_write_ = true;
  }
  bool raw_read() const noexcept override { return raw_read_; }
  bool raw_write() const noexcept override { return raw_write_; }
  bool export_keying_material(std::string_view, ConstByteSpan, ByteSpan) const override { return false; }
  ProxyConn& lower() noexcept override { return *lower_; }

 private:
  Task<IoResult<void>> send() { return out_.send(*lower_, "reality tls: zero write"); }

  TResult<void> post_handshake(std::span<const std::uint8_t> plain) {
    hs_.insert(hs_.end(), plain.begin(), plain.end());
    for (;;) {
      auto popped = reality_native::pop_handshake_message(hs_);
      if (!popped) return transport_fail(std::move(popped).error());
      if (!*popped) break;
      const std::vector<std::uint8_t>& msg = **popped;
      const std::uint8_t type = msg[0];
      if (type == 4) {
        log::trace(kRealityTarget, "Reality TLS ignored a post-handshake NewSessionTicket");
      } else if (type == 24) {
        if (msg.size() != 5 || msg[4] > 1) return transport_fail(tls("Reality TLS: malformed KeyUpdate message"));
        const bool requested = msg[4] == 1;
        read_.update();
        if (requested) {
          static constexpr std::uint8_t kReply[] = {0x18, 0x00, 0x00, 0x01, 0x00};
          auto rec = write_.key.seal(22, kReply);
          if (!rec) return transport_fail(std::move(rec).error());
          out_.append(*rec);
          write_.update();
        }
        log::debug(kRealityTarget, "Reality TLS applied peer KeyUpdate response_requested={}", requested);
      } else {
        return transport_fail(tls(fmt::format("Reality TLS: unexpected post-handshake message {}", type)));
      }
    }
    return {};
  }

  ConnPtr lower_;
  TrafficKey write_;
  TrafficKey read_;
  Record rec_;  // the last record read, opened in place: its plaintext first
  std::size_t plain_len_ = 0;
  std::size_t plain_pos_ = 0;
  std::vector<std::uint8_t> hs_;
  SendQueue out_;
  bool raw_read_ = false;
  bool raw_write_ = false;
  bool ended_ = false;
  std::optional<std::string> failed_;
};

struct Transcript {
  std::vector<std::uint8_t> bytes;
  TResult<void> add(std::span<const std::uint8_t> msg) {
    if (bytes.size() + msg.size() > kMaxTranscript) {
      return transport_fail(tls(fmt::format("Reality TLS: handshake transcript length {} exceeds limit {}",
                                            bytes.size() + msg.size(), kMaxTranscript)));
    }
    bytes.insert(bytes.end(), msg.begin(), msg.end());
    return {};
  }
  std::array<std::uint8_t, 32> hash() const { return sha256(bytes); }
};

#define REALITY_TRY(expr)                                              \
  do {                                                               \
    auto reality_try_ = (expr);                                        \
    if (!reality_try_) co_return transport_fail(std::move(reality_try_).error()); \
  } while (0)

}  // namespace

namespace reality_native {

TResult<std::vector<std::vector<std::uint8_t>>> parse_certificate_message(std::span<const std::uint8_t> body) {
  Reader r{body};
  std::size_t ctx_len = 0, list_len = 0;
  std::span<const std::uint8_t> ctx, list;
  if (!r.u8(ctx_len) || ctx_len >= r.left() || !r.take(ctx_len, ctx) || !r.u24(list_len) || !r.take(list_len, list)) {
    return transport_fail(kTruncated);
  }
  std::vector<std::vector<std::uint8_t>> chain;
  Reader l{list};
  while (l.left() > 0) {
    std::size_t cert_len = 0, ext_len = 0;
    std::span<const std::uint8_t> cert, ext;
    if (!l.u24(cert_len) || !l.take(cert_len, cert) || !l.u16(ext_len) || !l.take(ext_len, ext)) {
      return transport_fail(kTruncated);
    }
    chain.emplace_back(cert.begin(), cert.end());
  }
  if (chain.empty()) return transport_fail(tls("Reality TLS: server sent an empty certificate chain"));
  return chain;
}

ConnPtr make_reality_stream(ConnPtr lower, TrafficKey write, TrafficKey read) {
  return std::make_unique<RealityTlsStream>(std::move(lower), std::move(write), std::move(read));
}

TResult<std::optional<std::vector<std::uint8_t>>> pop_handshake_message(std::vector<std::uint8_t>& buffered) {
  if (buffered.size() < 4) return std::optional<std::vector<std::uint8_t>>{};
  const std::size_t len =
      static_cast<std::size_t>(buffered[1]) << 16 | static_cast<std::size_t>(buffered[2]) << 8 | buffered[3];
  if (len > kMaxHandshakeMessage) {
    return transport_fail(
        tls(fmt::format("Reality TLS: handshake message length {} exceeds limit {}", len, kMaxHandshakeMessage)));
  }
  if (buffered.size() < 4 + len) return std::optional<std::vector<std::uint8_t>>{};
  const auto end = buffered.begin() + static_cast<std::ptrdiff_t>(4 + len);
  std::optional<std::vector<std::uint8_t>> msg(std::in_place, buffered.begin(), end);
  buffered.erase(buffered.begin(), end);
  return msg;
}

TResult<void> check_server_hello(std::span<const std::uint8_t> message) {
  auto parsed = parse_server_hello(message);
  if (!parsed) return transport_fail(std::move(parsed).error());
  return {};
}

TResult<void> check_certificate_verify(std::span<const std::uint8_t> leaf_der, std::span<const std::uint8_t> body) {
  const std::array<std::uint8_t, 32> hash{};
  return verify_genuine_certificate_verify(leaf_der, hash, body);
}

}  // namespace reality_native

Task<TResult<ConnPtr>> reality_native_connect(const RealityTlsPending& layer, ConnPtr lower) {
  if (!lower) co_return transport_fail(tls("Reality TLS: no stream to run TLS on"));
  const RealityConfig& reality = *layer.config.reality;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) co_return transport_fail(tls("system clock before UNIX_EPOCH: negative time"));
  auto keys = std::make_unique<ClientKeys>(ClientKeys::generate(reality.support_x25519mlkem768));
  auto hello = build_reality_client_hello(layer.server_name, layer.alpn, reality, *keys,
                                          static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  if (!hello) co_return transport_fail(std::move(hello).error());
  reality::AuthKey auth_key = hello->auth_key;
  OPENSSL_cleanse(hello->auth_key.data(), 32);
  struct Wipe {
    reality::AuthKey& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe_auth{auth_key};

  {
    auto w = co_await write_all(*lower, hello->record);
    if (!w) co_return transport_fail(TransportError::io(std::move(w).error()));
    auto f = co_await lower->poll_flush();
    if (!f) co_return transport_fail(TransportError::io(std::move(f).error()));
  }
  const std::span<const std::uint8_t> client_hello = std::span<const std::uint8_t>(hello->record).subspan(5);
  Transcript transcript;
  REALITY_TRY(transcript.add(client_hello));

  // ServerHello, in the clear, possibly over several records.
  std::vector<std::uint8_t> sh;
  for (;;) {
    auto rec = co_await read_record(*lower);
    if (!rec) co_return transport_fail(std::move(rec).error());
    if (!*rec) co_return transport_fail(tls("Reality TLS: EOF while reading ServerHello"));
    Record& r = **rec;
    if (r.type() == 20) {
      if (!sh.empty()) co_return transport_fail(tls("Reality TLS: ChangeCipherSpec interrupted fragmented ServerHello"));
      continue;
    }
    if (r.type() != 22) co_return transport_fail(tls(fmt::format("Reality TLS: expected handshake record, got {}", r.type())));
    sh.insert(sh.end(), r.body.begin(), r.body.end());
    if (sh.empty()) continue;
    if (sh[0] != 2) co_return transport_fail(tls("Reality TLS: unexpected plaintext handshake"));
    if (sh.size() < 4) continue;
    const std::size_t len = static_cast<std::size_t>(sh[1]) << 16 | static_cast<std::size_t>(sh[2]) << 8 | sh[3];
    if (len > kMaxHandshakeMessage) {
      co_return transport_fail(tls(fmt::format("Reality TLS: handshake message length {} exceeds limit {}", len,
                                               kMaxHandshakeMessage)));
    }
    if (sh.size() < 4 + len) continue;
    if (sh.size() > 4 + len) co_return transport_fail(tls("Reality TLS: trailing bytes after plaintext ServerHello"));
    break;
  }
  auto parsed = parse_server_hello(sh);
  if (!parsed) co_return transport_fail(std::move(parsed).error());
  log::debug(kRealityTarget, "Reality TLS received ServerHello cipher_suite=0x{} session_id_len={}",
             hex4(parsed->suite), parsed->session_id.size());
  if (parsed->session_id.size() != 32 ||
      std::memcmp(parsed->session_id.data(), client_hello.data() + 39, 32) != 0) {
    co_return transport_fail(tls("Reality TLS: server did not echo ClientHello session_id"));
  }
  auto shared = shared_secret(*keys, *parsed);
  if (!shared) co_return transport_fail(std::move(shared).error());
  REALITY_TRY(transcript.add(sh));
  if (parsed->suite != 0x1301) {
    wipe(*shared);
    co_return transport_fail(tls("Reality TLS: unsupported cipher suite 0x" + hex4(parsed->suite)));
  }
  auto hs = std::make_unique<HandshakeKeys>(derive_handshake_keys(*shared, transcript.hash()));
  wipe(*shared);
  keys.reset();

  // The encrypted flight: EncryptedExtensions, Certificate,
  // CertificateVerify, Finished.
  static constexpr std::uint8_t kExpected[] = {8, 11, 15, 20};
  std::vector<std::uint8_t> buffered;
  std::optional<std::array<std::uint8_t, 32>> reality_key;
  std::vector<std::uint8_t> genuine_leaf;
  for (int stage = 0; stage < 4;) {
    {
      auto popped = reality_native::pop_handshake_message(buffered);
      if (!popped) co_return transport_fail(std::move(popped).error());
      if (*popped) {
        const std::vector<std::uint8_t> msg = std::move(**popped);
        if (msg[0] != kExpected[stage]) {
          co_return transport_fail(tls(fmt::format("Reality TLS: expected handshake message {} at stage {}, got {}",
                                                   kExpected[stage], stage, msg[0])));
        }
        const std::span<const std::uint8_t> body = std::span<const std::uint8_t>(msg).subspan(4);
        if (stage == 1) {
          auto parsed_chain = parse_certificate_message(body);
          if (!parsed_chain) co_return transport_fail(std::move(parsed_chain).error());
          const auto& chain = *parsed_chain;
          const reality::MldsaCheck mldsa =
              reality.mldsa65_verify ? reality::MldsaCheck{*reality.mldsa65_verify, client_hello, sh}
                                     : reality::MldsaCheck{};
          if (reality::verify_leaf(auth_key, chain[0], mldsa)) {
            reality_key = reality::read_leaf(chain[0])->ed25519;
          } else {
            auto store = decoy_store(layer.config.additional_roots);
            if (!store) co_return transport_fail(std::move(store).error());
            REALITY_TRY(verify_genuine_certificate_chain(chain, layer.server_name, store->get()));
            genuine_leaf = chain[0];
          }
        } else if (stage == 2) {
          const auto h = transcript.hash();
          if (reality_key) {
            REALITY_TRY(verify_with_key(*reality_key, h, body));
          } else {
            REALITY_TRY(verify_genuine_certificate_verify(genuine_leaf, h, body));
          }
        } else if (stage == 3) {
          const auto expected = finished(hs->server_secret, transcript.hash());
          if (body.size() != 32 || CRYPTO_memcmp(body.data(), expected.data(), 32) != 0) {
            co_return transport_fail(tls("Reality TLS: server Finished verify_data mismatch"));
          }
        }
        REALITY_TRY(transcript.add(msg));
        ++stage;
        continue;
      }
    }
    auto rec = co_await read_record(*lower);
    if (!rec) co_return transport_fail(std::move(rec).error());
    if (!*rec) co_return transport_fail(tls("Reality TLS: EOF during encrypted handshake"));
    Record& r = **rec;
    if (r.type() == 20) continue;
    if (r.type() != 23) co_return transport_fail(tls(fmt::format("Reality TLS: expected encrypted record, got {}", r.type())));
    auto opened = hs->server.open(r.header, r.body);
    if (!opened) co_return transport_fail(std::move(opened).error());
    if (opened->first == 21) co_return transport_fail(tls("Reality TLS: server alert"));
    if (opened->first == 22) buffered.insert(buffered.end(), opened->second.begin(), opened->second.end());
  }

  const auto through_finished = transcript.hash();
  auto [client_app, server_app] = derive_application_keys(hs->master, through_finished);
  const auto verify = finished(hs->client_secret, through_finished);
  std::vector<std::uint8_t> fin = {0x14, 0x00, 0x00, 0x20};
  fin.insert(fin.end(), verify.begin(), verify.end());
  auto fin_record = hs->client.seal(22, fin);
  if (!fin_record) co_return transport_fail(std::move(fin_record).error());
  hs.reset();
  {
    auto w = co_await write_all(*lower, *fin_record);
    if (!w) co_return transport_fail(TransportError::io(std::move(w).error()));
    auto f = co_await lower->poll_flush();
    if (!f) co_return transport_fail(TransportError::io(std::move(f).error()));
  }
  log::debug(kRealityTarget, "Reality TLS handshake complete");
  auto stream = std::make_unique<RealityTlsStream>(std::move(lower), std::move(client_app), std::move(server_app));
  if (!reality_key) co_return co_await reject_with_spider(ConnPtr(std::move(stream)), layer.server_name, reality);
  co_return ConnPtr(std::move(stream));
}

#undef REALITY_TRY

}  // namespace quarn::transport
