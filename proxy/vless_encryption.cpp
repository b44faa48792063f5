/*
 * Turns a VLESS encryption setting into a client that runs a combined ML-KEM-768 and X25519
 * handshake and then carries data in sealed records. Client::parse fixes keys, mode and padding;
 * handshake() then makes a full round trip or, with a live ticket, returns a stream at once whose
 * hello leaves with the first write. EncryptedStream reads as a state machine: fill() buffers the
 * block the state waits for, take_block() consumes it and picks the next. Handshakes of one Client
 * share a TicketStore under its mutex: a full handshake may fill it, a later one reads it, a
 * refused ticket empties it.
 */
#include "proxy/vless_encryption.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <blake3.h>
#include <openssl/crypto.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/random.h"
#include "crypto/mlkem.h"
#include "proxy/wireguard/crypto.h"

namespace quarn {

namespace vless::encryption {

namespace asio = boost::asio;
namespace mlkem = crypto::mlkem768;
using vless_crypto::AeadState;
using vless_crypto::CtrState;
using vless_crypto::Key;
using vless_crypto::Nonce;
using Bytes = std::vector<std::uint8_t>;
using Iv = std::array<std::uint8_t, 16>;

namespace {

constexpr std::string_view kScheme = "mlkem768x25519plus";
constexpr std::size_t kX25519 = 32;
constexpr std::size_t kPfsPublic = mlkem::kEncapsKeyBytes + kX25519;       // 1216
constexpr std::size_t kServerPfs = mlkem::kCiphertextBytes + kX25519;      // 1120
constexpr std::size_t kTag = 16;
constexpr std::size_t kSealedLength = 2 + kTag;                           // 18
constexpr std::size_t kTicket = 16;

IoError invalid_data(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }
IoError invalid_input(std::string text) { return IoError(IoErrorKind::InvalidInput, std::move(text)); }

// Takes one optional plus sign, then digits to the end: "+35" gives 35, while "", "+", "-1", "35x"
// and "4294967296" give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Yields at least one piece and keeps empty ones: "a..b" gives "a", "" and "b". The pieces are
// views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

Key blake3_256(ConstByteSpan data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Key out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

void put_be16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

bool all_ff(const Nonce& n) {
  return std::all_of(n.begin(), n.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Seals `plaintext` with the next nonce and appends the result to `out`.
IoResult<void> seal_append(AeadState& aead, ConstByteSpan plaintext, Bytes& out) {
  // The resize may move the buffer, so `plaintext` must not lie inside `out`. An empty plaintext
  // still adds a 16-byte tag.
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTag);
  return aead.seal_into(plaintext, {}, out.data() + at);
}

// Opens with the state's next nonce.
IoResult<Bytes> open_next(AeadState& aead, ConstByteSpan sealed) {
  // seal_into also advances before use, so sealer and opener both start at nonce 1.
  vless_crypto::increase_nonce(aead.nonce());
  return aead.open_with_nonce(sealed, {}, aead.nonce());
}

// The hello's relay layers, their wire bytes and the last layer's secret.
struct Relays {
  Iv iv{};
  Bytes bytes;
  Key secret{};
};

// Writes one entry per relay key: an ML-KEM ciphertext (1088 bytes) or an ephemeral X25519 public
// key (32), followed, except after the last, by the masked hash of the next key. A layer's secret
// keys the stream that hides that hash and the first 32 bytes of the next entry, so reading on
// takes this layer's secret. The last layer's secret is what the hello is sealed with.
IoResult<Relays> build_relays(const Client& client, const std::vector<Key>& hashes) {
  Relays r;
  random_fill(r.iv);
  r.bytes.resize(client.relays_length());
  std::optional<CtrState> chain;
  std::size_t o = 0;
  const auto& keys = client.relay_keys();
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const RelayKey& key = keys[j];
    Key secret{};
    std::size_t len = 0;
    if (key.mlkem) {
      mlkem::Seed m;
      random_fill(m);
      mlkem::Ciphertext ct;
      mlkem::SharedKey ss;
      if (!mlkem::encaps(key.encoded, m, ct, ss)) return unexpected(invalid_input("invalid VLESS encryption key"));
      std::memcpy(r.bytes.data() + o, ct.data(), ct.size());
      std::memcpy(secret.data(), ss.data(), ss.size());
      OPENSSL_cleanse(ss.data(), ss.size());
      OPENSSL_cleanse(m.data(), m.size());
      len = ct.size();
    } else {
      wg::Key eph = wg::x25519_generate();
      const wg::Key pub = wg::x25519_public(eph);
      wg::Key peer;
      std::memcpy(peer.data(), key.encoded.data(), peer.size());
      wg::Key shared{};
      const bool ok = wg::x25519(eph, peer, shared);
      // The ephemeral secret serves this one exchange, so it is wiped before the result is even
      // looked at.
      OPENSSL_cleanse(eph.data(), eph.size());
      if (!ok) return unexpected(invalid_input("VLESS encryption contains a low-order X25519 public key"));
      std::memcpy(r.bytes.data() + o, pub.data(), pub.size());
      secret = shared;
      len = pub.size();
    }
    const ByteSpan material(r.bytes.data() + o, len);
    // This mask is keyed by the relay's public key. It changes how the key exchange bytes look on
    // the wire, but removing it takes no secret.
    if (client.xor_mode() != XorMode::Native) CtrState(key.encoded, r.iv).apply(material);
    // Still the previous layer's stream: its first 32 bytes went to this key's hash, and the next
    // 32 are used here. It must run before `chain` is replaced below.
    if (chain) chain->apply(material.first(32));
    if (j + 1 < keys.size()) {
      const ByteSpan hash(r.bytes.data() + o + len, 32);
      std::memcpy(hash.data(), hashes[j + 1].data(), 32);
      chain.reset();
      chain.emplace(secret, r.iv);
      chain->apply(hash);
      o += len + 32;
    } else {
      o += len;
    }
    r.secret = secret;
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  return r;
}

Task<IoResult<void>> wait_ms(std::uint32_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(IoError::from_errno(ECANCELED));
  co_return IoResult<void>{};
}

// Joins 64 bytes of `pfs_key` and 32 of `relay_secret` into the 96-byte connection key; the inputs
// must have that many bytes. Only the sending half is ready on return, because the receiving key
// takes bytes from the server as its context.
StreamKeys keys_for(const Key& relay_secret, ConstByteSpan pfs_key, ConstByteSpan send_context, bool use_aes,
                    bool random_mask) {
  std::array<std::uint8_t, 96> ck{};
  std::memcpy(ck.data(), pfs_key.data(), 64);
  std::memcpy(ck.data() + 64, relay_secret.data(), 32);
  StreamKeys k{.connection_key = ck,
               .send = AeadState(send_context, ck, use_aes),
               .receive = std::nullopt,
               .send_mask = nullptr,
               .receive_mask = nullptr,
               .use_aes = use_aes,
               .random_mask = random_mask};
  OPENSSL_cleanse(ck.data(), ck.size());
  return k;
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------

Result<Padding, std::string> parse_padding(std::string_view text) {
  Padding out;
  // An empty result makes the handshake use its built-in ranges.
  if (text.empty()) return out;
  const auto pieces = split(text, '.');
  std::uint64_t total = 0;
  std::uint64_t gaps = 0;
  // Pieces alternate between lengths and gaps, each written probability-min-max:
  // 100-111-1111.75-0-111.50-0-3333 gives two lengths with one gap between them. Fields after the
  // third are ignored.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const auto fields = split(piece, '-');
    const auto bad = [&] { return fmt::format("invalid VLESS encryption padding `{}`", piece); };
    if (fields.size() < 3) return unexpected(bad());
    const auto p = parse_u32(fields[0]);
    const auto lo = parse_u32(fields[1]);
    const auto hi = parse_u32(fields[2]);
    if (!p || !lo || !hi || *hi < *lo) return unexpected(bad());
    // The handshake needs at least 34 bytes of padding, 18 for the sealed length and 16 for a tag,
    // so the first length may not be skipped. Draws run from 0 to 99, and none exceeds a
    // probability of 100.
    if (i == 0 && (*p < 100 || *lo < 35 || *hi < 35)) {
      return unexpected(std::string("first VLESS encryption padding length must not be smaller than 35"));
    }
    const PaddingRange range{*p, *lo, *hi};
    if (i % 2 == 0) {
      out.lengths.push_back(range);
      total = std::min<std::uint64_t>(total + *hi, UINT32_MAX);
    } else {
      out.gaps.push_back(range);
      gaps += *hi;
    }
  }
  // The handshake writes the padding size less 18 into two bytes: 65553 - 18 = 65535, the largest
  // value that fits.
  if (total > 65553) return unexpected(std::string("total VLESS encryption padding must not exceed 65553 bytes"));
  if (gaps > kMaxTotalGapMs) {
    return unexpected(fmt::format("total VLESS encryption padding gaps must not exceed {} ms", kMaxTotalGapMs));
  }
  return out;
}

std::uint32_t random_padding_value(const PaddingRange& range) noexcept {
  const auto r = static_cast<std::uint32_t>(random_between(0, 99));
  if (range.probability < r) return 0;
  // Equal ends must return here, as 5-5 would otherwise ask for a number between 5 and 4. With
  // unequal ends the maximum itself is not drawn: 0-111 asks for 0 to 110.
  if (range.min == range.max) return range.min;
  return static_cast<std::uint32_t>(random_between(range.min, std::uint64_t{range.max} - 1));
}

Result<std::shared_ptr<const Client>, std::string> Client::parse(std::string_view value) {
  const auto bad = [&] { return fmt::format("invalid VLESS encryption value `{}`", value); };
  const auto fields = split(value, '.');
  if (fields.size() < 4 || fields[0] != kScheme) return unexpected(bad());
  auto c = std::make_shared<Client>();
  if (fields[1] == "native") {
    c->xor_mode_ = XorMode::Native;
  } else if (fields[1] == "xorpub") {
    c->xor_mode_ = XorMode::Xorpub;
  } else if (fields[1] == "random") {
    c->xor_mode_ = XorMode::Random;
  } else {
    return unexpected(bad());
  }
  if (fields[2] == "1rtt") {
    c->zero_rtt_ = false;
  } else if (fields[2] == "0rtt") {
    c->zero_rtt_ = true;
  } else {
    return unexpected(bad());
  }
  std::string padding;
  bool any_padding = false;
  for (std::size_t i = 3; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    // Length alone tells the two kinds apart: in unpadded base64 a 32-byte key has 43 characters
    // and an ML-KEM key 1579. Keys and padding may be mixed; the padding pieces are joined again
    // in their order for parse_padding. A padding piece of 20 or more characters is taken for a
    // key and rejected.
    if (f.size() <= 19) {
      if (any_padding) padding.push_back('.');
      any_padding = true;
      padding.append(f);
      continue;
    }
    auto bytes = decode_base64_url_nopad(f);
    if (!bytes) return unexpected(bad());
    if (bytes->size() == kX25519) {
      c->keys_.push_back(RelayKey{.mlkem = false, .encoded = std::move(*bytes)});
    } else if (bytes->size() == mlkem::kEncapsKeyBytes) {
      // The encapsulation-key check runs inside encaps.
      mlkem::Seed m{};
      mlkem::Ciphertext ct;
      mlkem::SharedKey ss;
      // The outputs are thrown away, so the fixed zero seed does not matter.
      if (!mlkem::encaps(*bytes, m, ct, ss)) return unexpected(bad());
      c->keys_.push_back(RelayKey{.mlkem = true, .encoded = std::move(*bytes)});
    } else {
      return unexpected(bad());
    }
  }
  if (c->keys_.empty()) return unexpected(std::string("VLESS encryption requires at least one server public key"));
  auto pad = parse_padding(padding);
  if (!pad) return unexpected(std::move(pad).error());
  c->padding_ = std::move(*pad);
  std::size_t length = 0;
  for (const RelayKey& k : c->keys_) {
    c->hashes_.push_back(blake3_256(k.encoded));
    length += k.mlkem ? mlkem::kCiphertextBytes + 32 : kX25519 + 32;
  }
  // The last layer carries no hash of a following key: an X25519 key and then an ML-KEM key take
  // 64 + 1120 - 32 = 1152 bytes.
  c->relays_length_ = length - 32;
  c->tickets_ = std::make_shared<TicketStore>();
  return std::shared_ptr<const Client>(std::move(c));
}

// ---- Handshake ---------------------------------------------------------------------

Task<IoResult<ConnPtr>> Client::handshake(std::shared_ptr<const Client> client, ConnPtr lower) {
  // `client` is held by value, which keeps its keys and ticket store alive across the suspensions
  // below.
  auto relays = build_relays(*client, client->hashes_);
  if (!relays) co_return unexpected(std::move(relays).error());
  const bool use_aes = vless_crypto::prefer_aes();
  const bool random_mask = client->xor_mode_ == XorMode::Random;
  // Its nonce counts the sealed parts, 1 to 4 in a full hello and 1 to 2 in a resumed one, so the
  // order of the seal_append calls is part of the protocol.
  AeadState hello(relays->iv, relays->secret, use_aes);

  // Resumption with a live ticket: nothing is sent until the first record.
  if (client->zero_rtt_) {
    Bytes pfs_key;
    Bytes ticket;
    {
      // The values are copied out, so the lock ends with this block and another handshake may
      // replace the ticket meanwhile.
      std::lock_guard lock(client->tickets_->mutex);
      const TicketStore& t = *client->tickets_;
      if (t.expiry && std::chrono::steady_clock::now() < *t.expiry) {
        pfs_key = t.pfs_key;
        ticket = t.ticket;
      }
    }
    if (!pfs_key.empty()) {
      Bytes prefix;
      prefix.reserve(16 + relays->bytes.size() + kSealedLength + kTicket + kTag);
      prefix.insert(prefix.end(), relays->iv.begin(), relays->iv.end());
      prefix.insert(prefix.end(), relays->bytes.begin(), relays->bytes.end());
      std::array<std::uint8_t, 2> len{};
      put_be16(len.data(), kTicket + kTag);
      if (auto s = seal_append(hello, len, prefix); !s) co_return unexpected(std::move(s).error());
      const std::size_t sealed_at = prefix.size();
      if (auto s = seal_append(hello, ticket, prefix); !s) co_return unexpected(std::move(s).error());
      // The sealed ticket is the context of the send key. It was sealed under this hello's fresh
      // secret, so connections that share a ticket still get different keys.
      StreamKeys keys = keys_for(relays->secret, pfs_key, ConstByteSpan(prefix).subspan(sealed_at), use_aes,
                                 random_mask);
      if (random_mask) keys.send_mask = std::make_unique<CtrState>(keys.connection_key, relays->iv);
      // The stream keeps `pfs_key` and `ticket` to tell later whether the store still holds the
      // pair it used.
      ConnPtr out = std::make_unique<EncryptedStream>(std::move(lower), std::move(keys), std::move(prefix),
                                                      client->tickets_, std::move(pfs_key), std::move(ticket));
      co_return std::move(out);
    }
  }

  // 1-RTT. The padding plan first.
  static const std::vector<PaddingRange> kLengths{{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingRange> kGaps{{75, 0, 111}};
  // Lengths alone decide: a configured padding has at least one, its first piece, and if it names
  // no gaps it gets none.
  const bool builtin = client->padding_.lengths.empty();
  const auto& length_ranges = builtin ? kLengths : client->padding_.lengths;
  const auto& gap_ranges = builtin ? kGaps : client->padding_.gaps;
  std::vector<std::size_t> lengths;
  std::vector<std::uint32_t> gaps;
  std::size_t padding = 0;
  // The sum counts wire bytes, with the sealed length and the tag included, so the fragments below
  // add up to the whole hello.
  for (const auto& r : length_ranges) padding += lengths.emplace_back(random_padding_value(r));
  for (const auto& r : gap_ranges) gaps.push_back(random_padding_value(r));

  // Ephemeral keys.
  mlkem::Seed d, z;
  random_fill(d);
  random_fill(z);
  mlkem::EncapsKey ek;
  auto dk = std::make_unique<mlkem::DecapsKey>();
  mlkem::keygen(d, z, ek, *dk);
  OPENSSL_cleanse(d.data(), d.size());
  OPENSSL_cleanse(z.data(), z.size());
  // Wipes the private keys on each way out, early errors included. The instance is declared after
  // the keys it refers to and is therefore destroyed before them.
  struct Wipe {
    mlkem::DecapsKey& dk;
    wg::Key& x;
    ~Wipe() {
      OPENSSL_cleanse(dk.data(), dk.size());
      OPENSSL_cleanse(x.data(), x.size());
    }
  };
  wg::Key x_secret = wg::x25519_generate();
  Wipe wipe{*dk, x_secret};
  const wg::Key x_public = wg::x25519_public(x_secret);
  Bytes pfs_public;
  pfs_public.reserve(kPfsPublic);
  pfs_public.insert(pfs_public.end(), ek.begin(), ek.end());
  pfs_public.insert(pfs_public.end(), x_public.begin(), x_public.end());

  // The ClientHello.
  Bytes out;
  out.reserve(16 + relays->bytes.size() + 1266 + padding);
  out.insert(out.end(), relays->iv.begin(), relays->iv.end());
  out.insert(out.end(), relays->bytes.begin(), relays->bytes.end());
  std::array<std::uint8_t, 2> len{};
  put_be16(len.data(), kPfsPublic + kTag);
  if (auto s = seal_append(hello, len, out); !s) co_return unexpected(std::move(s).error());
  if (auto s = seal_append(hello, pfs_public, out); !s) co_return unexpected(std::move(s).error());
  // The field counts zeros plus tag. With padding 111 it holds 93, which is 77 zeros and a 16-byte
  // tag; this sealed length itself makes up the other 18. The comparison keeps the subtraction
  // from wrapping.
  put_be16(len.data(), padding < kSealedLength ? 0 : padding - kSealedLength);
  if (auto s = seal_append(hello, len, out); !s) co_return unexpected(std::move(s).error());
  // Nothing has been written to `lower` yet when this fails.
  if (padding < kSealedLength + kTag) {
    co_return unexpected(invalid_input("VLESS encryption padding must be at least 34 bytes"));
  }
  const Bytes zeros(padding - kSealedLength - kTag, 0);
  if (auto s = seal_append(hello, zeros, out); !s) co_return unexpected(std::move(s).error());

  // Sent in fragments, each followed by its gap.
  std::size_t sent = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The first fragment takes the whole key exchange along with its share of padding, so no gap
    // falls inside the key exchange.
    std::size_t size = i == 0 ? lengths[0] + 16 + relays->bytes.size() + kSealedLength + kPfsPublic + kTag
                              : lengths[i];
    size = std::min(size, out.size() - sent);
    // A length drawn as zero sends nothing, but its gap is still waited for.
    if (size != 0) {
      auto w = co_await write_all(*lower, ConstByteSpan(out).subspan(sent, size));
      if (!w) co_return unexpected(std::move(w).error());
      sent += size;
    }
    if (i < gaps.size() && gaps[i] != 0) {
      // Without the flush a buffering lower layer could hold the fragment back and send it
      // together with the next, and the gap would be lost.
      if (sent != 0) {
        auto f = co_await lower->poll_flush();
        if (!f) co_return unexpected(std::move(f).error());
      }
      auto waited = co_await wait_ms(gaps[i]);
      if (!waited) co_return unexpected(std::move(waited).error());
    }
  }
  if (sent != out.size()) {
    co_return unexpected(invalid_data("VLESS encryption padding fragments did not cover ClientHello"));
  }
  if (auto f = co_await lower->poll_flush(); !f) co_return unexpected(std::move(f).error());

  // The server's key exchange, sealed under the all-FF nonce.
  Bytes reply(kServerPfs + kTag);
  if (auto r = co_await read_exact(*lower, reply); !r) co_return unexpected(std::move(r).error());
  Nonce ff;
  // The hello's own counter stands at 4 here, so this value is not one it has sealed with.
  ff.fill(0xFF);
  auto server = hello.open_with_nonce(reply, {}, ff);
  if (!server) co_return unexpected(std::move(server).error());
  if (server->size() != kServerPfs) {
    co_return unexpected(invalid_data("VLESS encryption server PFS response has an invalid length"));
  }
  std::array<std::uint8_t, 64> pfs_key{};
  mlkem::SharedKey ss;
  if (!mlkem::decaps(*dk, ConstByteSpan(*server).first(mlkem::kCiphertextBytes), ss)) {
    co_return unexpected(invalid_data("VLESS encryption server PFS response has an invalid length"));
  }
  // The ML-KEM secret fills bytes 0 to 31 and the X25519 secret bytes 32 to 63. The order matters,
  // because the result goes straight into the connection key.
  std::memcpy(pfs_key.data(), ss.data(), 32);
  OPENSSL_cleanse(ss.data(), ss.size());
  wg::Key peer;
  std::memcpy(peer.data(), server->data() + mlkem::kCiphertextBytes, 32);
  wg::Key xs{};
  if (!wg::x25519(x_secret, peer, xs)) {
    co_return unexpected(invalid_data("VLESS encryption server sent a low-order X25519 key"));
  }
  std::memcpy(pfs_key.data() + 32, xs.data(), 32);
  OPENSSL_cleanse(xs.data(), xs.size());
  struct WipeKey {
    std::array<std::uint8_t, 64>& k;
    ~WipeKey() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe_pfs{pfs_key};

  // Each direction has its own context, the client's public keys for sending and the server's
  // reply for receiving, so one connection key yields two different AEAD keys.
  StreamKeys keys = keys_for(relays->secret, pfs_key, pfs_public, use_aes, random_mask);
  keys.receive.emplace(*server, keys.connection_key, use_aes);

  // The ticket.
  std::array<std::uint8_t, kTicket + kTag> sealed_ticket;
  if (auto r = co_await read_exact(*lower, sealed_ticket); !r) co_return unexpected(std::move(r).error());
  auto ticket = open_next(*keys.receive, sealed_ticket);
  if (!ticket) co_return unexpected(std::move(ticket).error());
  if (ticket->size() != kTicket) co_return unexpected(invalid_data("VLESS encryption ticket has an invalid length"));
  // The first two ticket bytes are a lifetime in seconds, high byte first: 02 58 means 600. With
  // zero the ticket is used for this connection but not stored.
  const unsigned lifetime = (unsigned{(*ticket)[0]} << 8) | (*ticket)[1];
  if (lifetime != 0 && client->zero_rtt_) {
    // The three fields change under one lock, so a reader cannot pair a ticket with another
    // handshake's key.
    std::lock_guard lock(client->tickets_->mutex);
    TicketStore& t = *client->tickets_;
    t.expiry = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    t.pfs_key.assign(pfs_key.begin(), pfs_key.end());
    t.ticket = *ticket;
  }

  // The size of the server's padding block.
  std::array<std::uint8_t, kSealedLength> sealed_len;
  if (auto r = co_await read_exact(*lower, sealed_len); !r) co_return unexpected(std::move(r).error());
  auto peer_len = open_next(*keys.receive, sealed_len);
  if (!peer_len) co_return unexpected(std::move(peer_len).error());
  if (peer_len->size() < 2) co_return unexpected(invalid_data("VLESS encrypted length is truncated"));
  // Counts the tag too and can reach 65535. The block itself is left to the stream's first read,
  // so the handshake does not wait for it.
  const std::size_t peer_padding = (std::size_t{(*peer_len)[0]} << 8) | (*peer_len)[1];

  // The receive mask starts from the ticket, so it cannot be made earlier. The send mask starts
  // from the hello's IV, which gives two separate streams under one key.
  if (random_mask) {
    Iv ticket_iv;
    std::memcpy(ticket_iv.data(), ticket->data(), 16);
    keys.send_mask = std::make_unique<CtrState>(keys.connection_key, relays->iv);
    keys.receive_mask = std::make_unique<CtrState>(keys.connection_key, ticket_iv);
  }
  ConnPtr stream = std::make_unique<EncryptedStream>(std::move(lower), std::move(keys), peer_padding);
  co_return std::move(stream);
}

// ---- Records -----------------------------------------------------------------------

EncryptedStream::EncryptedStream(ConnPtr lower, StreamKeys keys, std::size_t peer_padding)
    : lower_(std::move(lower)), keys_(std::move(keys)), state_(ReadState::PeerPadding), expected_(peer_padding) {
  in_.resize(2 * (kRecordHeader + kMaxRecordBody));
}

// Builds a resumed stream. Reading starts with 16 random bytes from the server, from which the
// receive key is made, while `prefix` holds the hello until the first write.
EncryptedStream::EncryptedStream(ConnPtr lower, StreamKeys keys, std::vector<std::uint8_t> prefix,
                                 std::shared_ptr<TicketStore> tickets, std::vector<std::uint8_t> pfs_key,
                                 std::vector<std::uint8_t> ticket)
    : lower_(std::move(lower)),
      keys_(std::move(keys)),
      prefix_(std::move(prefix)),
      zero_rtt_(ZeroRttCheck{std::move(tickets), std::move(pfs_key), std::move(ticket)}),
      state_(ReadState::ServerRandom),
      expected_(16) {
  in_.resize(2 * (kRecordHeader + kMaxRecordBody));
}

EncryptedStream::~EncryptedStream() {
  OPENSSL_cleanse(keys_.connection_key.data(), keys_.connection_key.size());
  if (zero_rtt_) OPENSSL_cleanse(zero_rtt_->pfs_key.data(), zero_rtt_->pfs_key.size());
}

// Makes `n` bytes lie in one run from in_begin_, reading ahead as far as the buffer allows. False
// means that the peer closed between two records; a close at another point is an error.
Task<IoResult<bool>> EncryptedStream::fill(std::size_t n) {
  while (in_end_ - in_begin_ < n) {
    // Unread bytes move to the front only when the block would not fit where it starts, and the
    // buffer grows if the block is larger than all of it. That leaves at least one free byte, so a
    // read of zero means the end of the stream.
    if (in_.size() - in_begin_ < n) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
      if (in_.size() < n) in_.resize(n);
    }
    auto got = co_await lower_->poll_read(ByteSpan(in_).subspan(in_end_));
    const bool eof = (got && *got == 0) || (!got && got.error().kind() == IoErrorKind::UnexpectedEof);
    if (eof) {
      if (state_ == ReadState::RecordHeader && in_end_ == in_begin_) co_return false;
      co_return unexpected(IoError(IoErrorKind::UnexpectedEof, "VLESS encrypted stream ended mid-record"));
    }
    if (!got) co_return unexpected(std::move(got).error());
    in_end_ += *got;
  }
  co_return true;
}

// zero_rtt_ is set until the first record has opened. While it is, a bad header is taken as a
// refused ticket; afterwards it is a plain error.
IoError EncryptedStream::header_error(const std::array<std::uint8_t, kRecordHeader>& h) {
  IoError e = invalid_data(
      fmt::format("invalid VLESS encrypted record header [{}, {}, {}, {}, {}]", h[0], h[1], h[2], h[3], h[4]));
  if (!zero_rtt_) return e;
  // The server did not take our ticket: drop it unless a newer one replaced it.
  ZeroRttCheck check = std::move(*zero_rtt_);
  zero_rtt_.reset();
  {
    std::lock_guard lock(check.tickets->mutex);
    TicketStore& t = *check.tickets;
    if (t.pfs_key == check.pfs_key && t.ticket == check.ticket) {
      OPENSSL_cleanse(t.pfs_key.data(), t.pfs_key.size());
      t.pfs_key.clear();
      t.ticket.clear();
      t.expiry.reset();
    }
  }
  OPENSSL_cleanse(check.pfs_key.data(), check.pfs_key.size());
  return invalid_data("VLESS 0-RTT ticket rejected; new handshake needed: " + e.message());
}

// Acts on the block the state waited for, which is buffered whole.
IoResult<void> EncryptedStream::take_block() {
  std::uint8_t* block = in_.data() + in_begin_;
  switch (state_) {
    case ReadState::ServerRandom: {
      Iv random;
      std::memcpy(random.data(), block, 16);
      keys_.receive.emplace(random, keys_.connection_key, keys_.use_aes);
      if (keys_.random_mask) keys_.receive_mask = std::make_unique<CtrState>(keys_.connection_key, random);
      in_begin_ += 16;
      break;
    }
    case ReadState::PeerPadding: {
      if (!keys_.receive) return unexpected(invalid_data("VLESS AEAD is not initialized"));
      // The padding takes a nonce of its own: ticket and length used 1 and 2, this is 3, and the
      // first record follows with 4. Leaving out this step would put the later records out of
      // step.
      vless_crypto::increase_nonce(keys_.receive->nonce());
      plain_.resize(std::max<std::size_t>(expected_, kTag));
      auto opened = keys_.receive->open_into(ConstByteSpan(block, expected_), {}, keys_.receive->nonce(),
                                             plain_.data());
      // The block is decrypted to authenticate it; clearing plain_ keeps the padding from reaching
      // the reader.
      plain_.clear();
      plain_pos_ = 0;
      if (!opened) return unexpected(std::move(opened).error());
      in_begin_ += expected_;
      break;
    }
    case ReadState::RecordHeader: {
      // The unmasked copy stays in header_, because the body step needs it as AAD. The mask moves
      // on 5 bytes per header, so headers must pass through here once and in order.
      std::memcpy(header_.data(), block, kRecordHeader);
      if (keys_.receive_mask) keys_.receive_mask->apply(header_);
      in_begin_ += kRecordHeader;
      // Length of the body with its tag, high byte first: 03 E8 is 1000 bytes on the wire and 984
      // of plaintext.
      const std::size_t l = (std::size_t{header_[3]} << 8) | header_[4];
      if (header_[0] != 0x17 || header_[1] != 0x03 || header_[2] != 0x03 || l < kMinRecordBody ||
          l > kMaxRecordBody) {
        return unexpected(header_error(header_));
      }
      state_ = ReadState::RecordBody;
      expected_ = l;
      return {};
    }
    case ReadState::RecordBody: {
      if (!keys_.receive) return unexpected(invalid_data("VLESS AEAD is not initialized"));
      // Looked at before the increment: when it is true, this record opens under the zero nonce
      // and is the last one for this key.
      const bool wrap = all_ff(keys_.receive->nonce());
      vless_crypto::increase_nonce(keys_.receive->nonce());
      // poll_read comes here only after earlier plaintext has been handed out, so nothing unread
      // is overwritten. Decryption does not run in place, since the rekeying below still needs the
      // ciphertext.
      if (plain_.size() < expected_) plain_.resize(expected_);
      auto opened = keys_.receive->open_into(ConstByteSpan(block, expected_), header_, keys_.receive->nonce(),
                                             plain_.data());
      if (!opened) return unexpected(std::move(opened).error());
      if (wrap) {
        // The context is the unmasked header and the sealed body, the same bytes the writing side
        // uses. The new state starts at nonce zero, so the next record takes 1.
        Bytes context(header_.begin(), header_.end());
        context.insert(context.end(), block, block + expected_);
        keys_.receive.emplace(context, keys_.connection_key, keys_.use_aes);
      }
      // A record that opens shows that the server took the ticket, so a later bad header must not
      // remove it from the store.
      if (zero_rtt_) {
        OPENSSL_cleanse(zero_rtt_->pfs_key.data(), zero_rtt_->pfs_key.size());
        zero_rtt_.reset();
      }
      plain_.resize(*opened);
      plain_pos_ = 0;
      in_begin_ += expected_;
      break;
    }
  }
  state_ = ReadState::RecordHeader;
  expected_ = kRecordHeader;
  return {};
}

Task<IoResult<std::size_t>> EncryptedStream::poll_read(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  // Headers and handshake blocks bring no plaintext, hence the loop. For a non-empty `buf`, zero
  // is returned only when the stream ended between records.
  while (plain_pos_ == plain_.size()) {
    auto filled = co_await fill(expected_);
    if (!filled) co_return unexpected(std::move(filled).error());
    if (!*filled) co_return std::size_t{0};
    if (auto taken = take_block(); !taken) co_return unexpected(std::move(taken).error());
  }
  const std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
  std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  co_return n;
}

Task<IoResult<std::size_t>> EncryptedStream::poll_write(ConstByteSpan data) {
  if (data.empty()) co_return std::size_t{0};
  // A non-empty out_ is a record from an earlier call that did not run to its end. Its nonce is
  // spent, so it is sent on as it stands and its own byte count returned; the caller has to offer
  // the same data again.
  if (out_.empty()) {
    const std::size_t n = std::min(data.size(), kMaxRecordPlaintext);
    // Puts the resumed hello and the first record into one buffer.
    if (!prefix_.empty()) {
      out_ = std::move(prefix_);
      prefix_.clear();
    }
    const std::size_t at = out_.size();
    out_.resize(at + kRecordHeader + n + kTag);
    std::uint8_t* header = out_.data() + at;
    header[0] = 0x17;
    header[1] = 0x03;
    header[2] = 0x03;
    put_be16(header + 3, n + kTag);
    const bool wrap = all_ff(keys_.send.nonce());
    auto sealed = keys_.send.seal_into(data.first(n), ConstByteSpan(header, kRecordHeader), header + kRecordHeader);
    if (!sealed) {
      out_.clear();
      co_return unexpected(std::move(sealed).error());
    }
    // Follows the same rule as take_block. It has to come before the masking below, because the
    // reader derives the new key from the unmasked header.
    if (wrap) {
      keys_.send = AeadState(ConstByteSpan(header, kRecordHeader + n + kTag), keys_.connection_key, keys_.use_aes);
    }
    if (keys_.send_mask) keys_.send_mask->apply(ByteSpan(header, kRecordHeader));
    out_written_ = 0;
    out_carried_ = n;
  }
  while (out_written_ < out_.size()) {
    auto w = co_await lower_->poll_write(ConstByteSpan(out_).subspan(out_written_));
    if (!w) {
      out_.clear();
      co_return unexpected(std::move(w).error());
    }
    if (*w == 0) {
      out_.clear();
      co_return unexpected(IoError(IoErrorKind::WriteZero, "VLESS encrypted stream write returned zero"));
    }
    out_written_ += *w;
  }
  out_.clear();
  co_return out_carried_;
}

}  // namespace vless::encryption

Result<std::shared_ptr<const VlessEncryption>, std::string> VlessEncryption::parse(std::string_view value) {
  auto client = vless::encryption::Client::parse(value);
  if (!client) return unexpected(std::move(client).error());
  return std::make_shared<const VlessEncryption>(std::move(*client));
}

// `lower` is handed over for good: a failed handshake destroys it, and another try needs a new
// connection.
Task<transport::TResult<ConnPtr>> VlessEncryption::connect(ConnPtr lower) const {
  auto stream = co_await vless::encryption::Client::handshake(client_, std::move(lower));
  if (!stream) co_return unexpected(transport::TransportError::io(std::move(stream).error()));
  co_return std::move(*stream);
}

}  // namespace quarn
