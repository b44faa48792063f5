/*
 * Runs one peer's WireGuard tunnel as a state machine that does no network I/O: a call takes a
 * packet, a datagram or a timer tick and yields at most one result in the caller's buffer.
 * Outgoing packets are sealed under current_, or queued until a handshake supplies keys. An
 * initiator installs its new keys in current_ at once, while a responder parks them in next_ until
 * data arrives under them; the displaced pair stays in previous_ for late datagrams. Both ends
 * must mix the same values in the same order, or the next sealed field fails to open. Sends and
 * receipts set the flags and instants that steer update_timers.
 */
#include "proxy/wireguard/tunnel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "netstack/wire.h"

namespace quarn::wg {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

constexpr std::uint8_t kTypeInitiation = 1;
constexpr std::uint8_t kTypeResponse = 2;
constexpr std::uint8_t kTypeCookieReply = 3;
constexpr std::uint8_t kTypeData = 4;

Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Each byte is widened before its shift, since a plain p[3] << 24 would be done in signed int and
// reach the sign bit for values from 0x80. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t get32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t get64le(const std::uint8_t* p) { return std::uint64_t(get32le(p)) | std::uint64_t(get32le(p + 4)) << 32; }
void put32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The running transcript hash: each call folds new bytes into everything mixed before, so a
// skipped or reordered call changes every later value.
Hash mix_hash(const Hash& h, Bytes data) { return blake2s(h, data); }

// HKDF over HMAC-BLAKE2s: the first one, two or three outputs.
struct Kdf {
  Hash t1, t2, t3;
};
// t0 is the extracted key; each output is then an HMAC under t0 of the previous output followed by
// a counter byte. Outputs beyond n stay zeroed, so a caller must ask for at least the highest one
// it reads.
Kdf kdf(const Hash& chaining, Bytes input, int n) {
  const Hash t0 = hmac_blake2s(chaining, input);
  Kdf k{};
  const std::uint8_t one = 1;
  k.t1 = hmac_blake2s(t0, Bytes(&one, 1));
  if (n >= 2) {
    const std::uint8_t two = 2;
    k.t2 = hmac_blake2s(t0, k.t1, Bytes(&two, 1));
  }
  if (n >= 3) {
    const std::uint8_t three = 3;
    k.t3 = hmac_blake2s(t0, k.t2, Bytes(&three, 1));
  }
  return k;
}

struct InitialState {
  Hash chaining;
  Hash hash;
};
// The handshake state before the first message, for a responder whose
// static public key is `responder`.
InitialState initial_state(const Key& responder) {
  InitialState s;
  s.chaining = blake2s(text_bytes(kConstruction));
  // The responder's static key goes into the hash but not into the chaining key. Ends that
  // disagree on that key hold different hashes from the start, and the first sealed field does not
  // open.
  s.hash = mix_hash(mix_hash(s.chaining, text_bytes(kIdentifier)), responder);
  return s;
}

// Clears secrets when it goes.
template <class T>
void wipe(T& v) {
  // OPENSSL_cleanse is not dropped as a dead store the way a memset before destruction can be.
  // size() is passed as a byte count, so T must hold byte-sized elements.
  OPENSSL_cleanse(v.data(), v.size());
}

}  // namespace

// Several strings differ from their enumerator, such as RateLimited giving "UnderLoad", so a log
// line cannot be searched for by enumerator name alone.
std::string_view to_string(TunnelError e) noexcept {
  switch (e) {
    case TunnelError::InvalidPacket: return "InvalidPacket";
    case TunnelError::WrongIndex: return "WrongIndex";
    case TunnelError::InvalidMac: return "InvalidMac";
    case TunnelError::InvalidAead: return "InvalidAeadTag";
    case TunnelError::WrongKey: return "WrongKey";
    case TunnelError::ReplayedTimestamp: return "WrongTai64nTimestamp";
    case TunnelError::DuplicateCounter: return "DuplicateCounter";
    case TunnelError::NoCurrentSession: return "NoCurrentSession";
    case TunnelError::RateLimited: return "UnderLoad";
    case TunnelError::ConnectionExpired: return "ConnectionExpired";
    case TunnelError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
  }
  return "?";
}

namespace {

class SystemClock final : public TunnelClock {
 public:
  // The steady clock has an arbitrary origin, so these values mean something only as differences,
  // and a change of the wall clock does not disturb the timers.
  Nanos now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::array<std::uint8_t, 12> tai64n() override {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - secs).count();
    // TAI64 labels count seconds from 2^62. One second past the epoch becomes 40 00 00 00 00 00 00
    // 01; the big-endian order, with nanoseconds last, is what lets on_initiation compare two
    // stamps with memcmp.
    const std::uint64_t label = (std::uint64_t(1) << 62) + static_cast<std::uint64_t>(secs.count());
    std::array<std::uint8_t, 12> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(std::uint32_t(nanos) >> (24 - 8 * i));
    return out;
  }
};

}  // namespace

std::shared_ptr<TunnelClock> system_tunnel_clock() { return std::make_shared<SystemClock>(); }

// ---- replay window ----------------------------------------------------------------

bool ReplayWindow::may_take(std::uint64_t counter) const noexcept {
  // Only answers the question and changes nothing, so on_data can ask before it spends a
  // decryption and record the counter afterwards.
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > highest_) return true;
  // The reach is 2048 - 64 = 1984 counters. With highest_ at 5000, counter 3017 (distance 1983)
  // can still pass and 3016 is refused.
  if (highest_ - counter >= kBits - 64) return false;  // the window's oldest word is being reused
  return (bits_[(counter / 64) % kWords] & (std::uint64_t(1) << (counter % 64))) == 0;
}

// The bitmap is a ring of 32 words indexed by counter / 64, so moving forward clears words instead
// of shifting bits. The caller must have had may_take accept the counter first, as nothing is
// checked here.
void ReplayWindow::take(std::uint64_t counter) noexcept {
  if (!any_ || counter > highest_) {
    const std::uint64_t from = any_ ? highest_ / 64 : 0;
    const std::uint64_t to = counter / 64;
    // Words the window moved past are cleared (all of them after a jump).
    const std::uint64_t steps = any_ ? std::min<std::uint64_t>(to - from, kWords) : kWords;
    // Going from 130 (word 2) to 300 (word 4) clears words 3 and 4, whose bits belong to counters
    // 2,048 lower. A move inside one word clears nothing, which keeps the bits already set there.
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(from + i) % kWords] = 0;
    if (!any_) bits_[to % kWords] = 0;
    highest_ = counter;
    any_ = true;
  }
  bits_[(counter / 64) % kWords] |= std::uint64_t(1) << (counter % 64);
}

// ---- state ----------------------------------------------------------------------------

struct Tunnel::Keypair {
  Key send{}, recv{};
  std::uint32_t local_index = 0, remote_index = 0;
  std::uint64_t send_counter = 0;
  ReplayWindow window;
  Nanos created = 0;
  bool initiator = false;
  ~Keypair() {
    wipe(send);
    wipe(recv);
  }
};

// What an initiator keeps between its initiation and the response: the chaining key and hash as
// they stood after the last mixed field, and the ephemeral private key needed for two more steps.
struct Tunnel::Handshake {
  Hash chaining{}, hash{};
  Key ephemeral{};
  std::uint32_t local_index = 0;
  ~Handshake() {
    wipe(chaining);
    wipe(ephemeral);
  }
};

Tunnel::Tunnel(const TunnelConfig& config, std::shared_ptr<TunnelClock> clock)
    : config_(config), clock_(std::move(clock)) {
  // Only 24 bits are kept because the index is shifted left by 8 to make room for the
  // per-handshake counter byte.
  config_.index &= 0xffffff;
  static_public_ = x25519_public(config_.private_key);
  // This product is the same for every handshake with the peer, so it is computed once. A failure
  // is kept in static_static_ok_ and surfaces as WrongKey when a handshake needs it.
  static_static_ok_ = x25519(config_.private_key, config_.peer_public, static_static_);
  // A MAC key derives from the receiver's public key: the peer's for messages sent, our own for
  // messages checked on receipt.
  mac1_key_peer_ = blake2s(text_bytes(kLabelMac1), config_.peer_public);
  mac1_key_ours_ = blake2s(text_bytes(kLabelMac1), static_public_);
  cookie_key_ = blake2s(text_bytes(kLabelCookie), config_.peer_public);
  std::uint8_t r = 0;
  RAND_bytes(&r, 1);
  index_counter_ = r;
}

// Key pairs and a pending handshake wipe their own keys in their destructors; these two belong to
// the tunnel itself.
Tunnel::~Tunnel() {
  wipe(config_.private_key);
  wipe(static_static_);
}

bool Tunnel::has_session() const noexcept { return current_ != nullptr; }

std::uint32_t Tunnel::next_local_index() const noexcept {
  // The cast matters at 255: the sum is computed as int, and 256 would spill into the tunnel's
  // index bits. Wrapped to 0, it matches what new_local_index will produce.
  return config_.index << 8 | static_cast<std::uint8_t>(index_counter_ + 1);
}

std::optional<std::uint32_t> Tunnel::session_index() const noexcept {
  if (!current_) return std::nullopt;
  return current_->local_index;
}

// The counter byte wraps after 256 handshakes. With index 0x123456 and the counter at 0xff, the
// next result is 0x12345600.
std::uint32_t Tunnel::new_local_index() { return config_.index << 8 | ++index_counter_; }

// The pointer is borrowed from current_ and must not be held across a change of keys. Expired keys
// yield null but stay in place, so has_session can be true while nothing can be sent.
Tunnel::Keypair* Tunnel::sending_keypair() {
  if (!current_) return nullptr;
  const Nanos now = clock_->now();
  if (now - current_->created >= kRejectAfterTime || current_->send_counter >= kRejectAfterMessages) return nullptr;
  return current_.get();
}

// Fills the last 32 bytes, so everything before them must be final. For a 148-byte initiation mac1
// covers bytes 0 to 115 and sits at 116; mac2 covers 0 to 131, mac1 included, and sits at 132.
void Tunnel::write_macs(std::span<std::uint8_t> msg) {
  const std::size_t n = msg.size();
  const Mac mac1 = blake2s_mac(mac1_key_peer_, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, mac1.data(), 16);
  // Kept because a cookie reply is sealed with this value as associated data; on_cookie_reply
  // cannot open one without it.
  last_mac1_ = mac1;
  if (cookie_ && clock_->now() - cookie_at_ < kCookieLifetime) {
    const Mac mac2 = blake2s_mac(*cookie_, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

// ---- handshake ------------------------------------------------------------------------

TunnelResult Tunnel::initiation(std::span<std::uint8_t> out, bool retry) {
  // Checked before any state changes, so a short buffer neither uses up an index nor starts the
  // rekey time-out.
  if (out.size() < kInitiationLen) return TunnelResult::fail(TunnelError::DestinationBufferTooSmall);
  const Nanos now = clock_->now();
  // At most one initiation per rekey time-out, retransmissions included.
  if (initiated_once_ && now - last_initiation_ < kRekeyTimeout) return TunnelResult::done();
  if (!static_static_ok_) return TunnelResult::fail(TunnelError::WrongKey);
  // A retry keeps the first start time, so the limit of kRekeyAttemptTime covers the whole series
  // and not just the latest transmission.
  if (!handshake_ || !retry) attempt_started_ = now;
  auto hs = std::make_unique<Handshake>();
  InitialState st = initial_state(config_.peer_public);
  hs->ephemeral = x25519_generate();
  const Key e_pub = x25519_public(hs->ephemeral);
  // Every transmission gets a fresh ephemeral key and index. A late response to an earlier one
  // therefore no longer matches handshake_ and ends as WrongIndex.
  hs->local_index = new_local_index();
  std::uint8_t* m = out.data();
  std::memset(m, 0, kInitiationLen);
  m[0] = kTypeInitiation;
  put32le(m + 4, hs->local_index);
  std::memcpy(m + 8, e_pub.data(), 32);
  Hash c = kdf(st.chaining, e_pub, 1).t1;
  Hash h = mix_hash(st.hash, e_pub);
  Key dh;
  if (!x25519(hs->ephemeral, config_.peer_public, dh)) return TunnelResult::fail(TunnelError::WrongKey);
  Kdf k = kdf(c, dh, 2);
  c = k.t1;
  // Sealed with the hash so far as associated data, which ties the field to all that precedes it.
  // Nonce 0 is used because each sealing key comes from a new kdf step and seals one field.
  aead_seal(k.t2, 0, static_public_, h, std::span(m + 40, 48));
  h = mix_hash(h, Bytes(m + 40, 48));
  k = kdf(c, static_static_, 2);
  c = k.t1;
  const auto ts = clock_->tai64n();
  aead_seal(k.t2, 0, ts, h, std::span(m + 88, 28));
  h = mix_hash(h, Bytes(m + 88, 28));
  wipe(dh);
  wipe(k.t2);
  hs->chaining = c;
  hs->hash = h;
  // Replaced only after the key exchanges have succeeded, so an early return leaves a previous
  // attempt intact.
  handshake_ = std::move(hs);
  write_macs(std::span(m, kInitiationLen));
  last_initiation_ = now;
  initiated_once_ = true;
  // An initiation counts as an answer to received data, so the keepalive that was due is
  // cancelled.
  received_data_ = false;
  std::uint8_t j = 0;
  RAND_bytes(&j, 1);
  // The product is taken in 64 bits, as 255 * 333,000,000 does not fit in 32. A random byte of 51
  // gives 66.6 ms.
  jitter_ = Nanos(j) * 333'000'000 / 255;  // up to a third of a second
  last_sent_ = now;
  sent_any_ = true;
  TunnelResult r;
  r.kind = TunnelResult::Kind::WriteToNetwork;
  r.data = out.first(kInitiationLen);
  return r;
}

TunnelResult Tunnel::on_initiation(Bytes msg, std::span<std::uint8_t> out) {
  if (msg.size() != kInitiationLen) return TunnelResult::fail(TunnelError::InvalidPacket);
  // The keyed hash costs far less than the curve operations below, so messages not made for our
  // public key stop here. 116 is the length without the two 16-byte MACs.
  if (!equal(blake2s_mac(mac1_key_ours_, msg.first(116)), msg.subspan(116, 16))) {
    return TunnelResult::fail(TunnelError::InvalidMac);
  }
  if (out.size() < kResponseLen) return TunnelResult::fail(TunnelError::DestinationBufferTooSmall);
  InitialState st = initial_state(static_public_);
  Key e_i;
  std::memcpy(e_i.data(), msg.data() + 8, 32);
  Hash c = kdf(st.chaining, e_i, 1).t1;
  Hash h = mix_hash(st.hash, e_i);
  Key dh;
  if (!x25519(config_.private_key, e_i, dh)) return TunnelResult::fail(TunnelError::WrongKey);
  Kdf k = kdf(c, dh, 2);
  c = k.t1;
  Key peer_static;
  if (!aead_open(k.t2, 0, msg.subspan(40, 48), h, peer_static)) return TunnelResult::fail(TunnelError::InvalidAead);
  // Another peer's initiation (several peers share one session's socket).
  if (!equal(peer_static, config_.peer_public)) return TunnelResult::fail(TunnelError::WrongKey);
  h = mix_hash(h, msg.subspan(40, 48));
  if (!static_static_ok_) return TunnelResult::fail(TunnelError::WrongKey);
  k = kdf(c, static_static_, 2);
  c = k.t1;
  std::array<std::uint8_t, 12> ts;
  if (!aead_open(k.t2, 0, msg.subspan(88, 28), h, ts)) return TunnelResult::fail(TunnelError::InvalidAead);
  h = mix_hash(h, msg.subspan(88, 28));
  // A replayed initiation carries an old timestamp.
  if (timestamp_seen_ && std::memcmp(ts.data(), last_timestamp_.data(), ts.size()) <= 0) {
    return TunnelResult::fail(TunnelError::ReplayedTimestamp);
  }
  const Nanos now = clock_->now();
  // The handshake rate limiter: at most one answer per 20 ms.
  if (last_response_at_ && now - *last_response_at_ < kSecond / 50) {
    return TunnelResult::fail(TunnelError::RateLimited);
  }
  // Stored only once both sealed fields have opened and the rate limit has passed, so a message
  // refused earlier cannot push the timestamp forward and shut out genuine ones.
  last_timestamp_ = ts;
  timestamp_seen_ = true;
  last_response_at_ = now;

  // The response.
  const Key e_r = x25519_generate();
  const Key e_r_pub = x25519_public(e_r);
  std::uint8_t* m = out.data();
  std::memset(m, 0, kResponseLen);
  m[0] = kTypeResponse;
  const std::uint32_t local = new_local_index();
  put32le(m + 4, local);
  // The initiator's index is copied as raw bytes; it comes back as the receiver index that
  // on_response compares with its handshake.
  std::memcpy(m + 8, msg.data() + 4, 4);
  std::memcpy(m + 12, e_r_pub.data(), 32);
  c = kdf(c, e_r_pub, 1).t1;
  h = mix_hash(h, e_r_pub);
  // Ephemeral with ephemeral first, then ephemeral with the initiator's static key. on_response
  // mixes its two products in this same order.
  if (!x25519(e_r, e_i, dh)) return TunnelResult::fail(TunnelError::WrongKey);
  c = kdf(c, dh, 1).t1;
  if (!x25519(e_r, config_.peer_public, dh)) return TunnelResult::fail(TunnelError::WrongKey);
  c = kdf(c, dh, 1).t1;
  const Key psk = config_.pre_shared_key.value_or(Key{});
  k = kdf(c, psk, 3);
  c = k.t1;
  h = mix_hash(h, k.t2);
  // An empty plaintext leaves just the 16-byte tag, which proves to the initiator that both ends
  // reached the same keys, pre-shared key included.
  aead_seal(k.t3, 0, {}, h, std::span(m + 44, 16));
  h = mix_hash(h, Bytes(m + 44, 16));
  const Kdf keys = kdf(c, {}, 2);
  auto kp = std::make_unique<Keypair>();
  // The two outputs are crossed relative to on_response: the responder sends with t2, which the
  // initiator receives with, and the reverse for t1.
  kp->send = keys.t2;
  kp->recv = keys.t1;
  kp->local_index = local;
  kp->remote_index = get32le(msg.data() + 4);
  kp->created = now;
  kp->initiator = false;
  // Used for sending once the initiator's first message confirms it.
  next_ = std::move(kp);
  keys_made_at_ = now;
  wipe(dh);
  write_macs(std::span(m, kResponseLen));
  last_sent_ = now;
  sent_any_ = true;
  received_data_ = false;
  TunnelResult r;
  r.kind = TunnelResult::Kind::WriteToNetwork;
  r.data = out.first(kResponseLen);
  return r;
}

TunnelResult Tunnel::on_response(Bytes msg, std::span<std::uint8_t> out) {
  if (msg.size() != kResponseLen) return TunnelResult::fail(TunnelError::InvalidPacket);
  // Response layout: sender index at 4, receiver index at 8, ephemeral key at 12, empty sealed
  // field at 44, mac1 at 60. The index must name the initiation now in flight.
  if (!handshake_ || get32le(msg.data() + 8) != handshake_->local_index) {
    return TunnelResult::fail(TunnelError::WrongIndex);
  }
  if (!equal(blake2s_mac(mac1_key_ours_, msg.first(60)), msg.subspan(60, 16))) {
    return TunnelResult::fail(TunnelError::InvalidMac);
  }
  Key e_r;
  std::memcpy(e_r.data(), msg.data() + 12, 32);
  // Works on copies of the chaining key and hash, so a response that fails below leaves handshake_
  // as it was and a good one can still complete it.
  Hash c = kdf(handshake_->chaining, e_r, 1).t1;
  Hash h = mix_hash(handshake_->hash, e_r);
  Key dh;
  if (!x25519(handshake_->ephemeral, e_r, dh)) return TunnelResult::fail(TunnelError::WrongKey);
  c = kdf(c, dh, 1).t1;
  if (!x25519(config_.private_key, e_r, dh)) return TunnelResult::fail(TunnelError::WrongKey);
  c = kdf(c, dh, 1).t1;
  wipe(dh);
  const Key psk = config_.pre_shared_key.value_or(Key{});
  const Kdf k = kdf(c, psk, 3);
  c = k.t1;
  h = mix_hash(h, k.t2);
  // The sealed field has no content; the array merely gives the zero-length span a real address.
  std::uint8_t none[1];
  if (!aead_open(k.t3, 0, msg.subspan(44, 16), h, std::span(none, 0))) {
    return TunnelResult::fail(TunnelError::InvalidAead);
  }
  const Kdf keys = kdf(c, {}, 2);
  const Nanos now = clock_->now();
  auto kp = std::make_unique<Keypair>();
  kp->send = keys.t1;
  kp->recv = keys.t2;
  kp->local_index = handshake_->local_index;
  kp->remote_index = get32le(msg.data() + 4);
  kp->created = now;
  kp->initiator = true;
  // The old pair remains able to open datagrams the peer sealed before it switched. Whatever was
  // in previous_ is destroyed here, its keys wiped.
  previous_ = std::move(current_);
  current_ = std::move(kp);
  next_.reset();
  handshake_.reset();
  keys_made_at_ = now;
  sent_data_ = false;
  // The responder uses the keys once it hears on them: the first waiting
  // packet, or a keepalive.
  return send_queued_or_keepalive(out, true);
}

TunnelResult Tunnel::on_cookie_reply(Bytes msg) {
  if (msg.size() != kCookieReplyLen) return TunnelResult::fail(TunnelError::InvalidPacket);
  if (!last_mac1_) return TunnelResult::fail(TunnelError::WrongIndex);
  const std::uint32_t receiver = get32le(msg.data() + 4);
  // A cookie may answer either message we send: an initiation, whose index is in handshake_, or a
  // response, whose index is in next_.
  const bool ours = (handshake_ && handshake_->local_index == receiver) || (next_ && next_->local_index == receiver);
  if (!ours) return TunnelResult::fail(TunnelError::WrongIndex);
  std::array<std::uint8_t, 24> nonce;
  std::memcpy(nonce.data(), msg.data() + 8, 24);
  Mac cookie;
  if (!xaead_open(cookie_key_, nonce, msg.subspan(32, 32), *last_mac1_, cookie)) {
    return TunnelResult::fail(TunnelError::InvalidAead);
  }
  // Storing the cookie sends nothing. It takes effect in the next write_macs call, as mac2, while
  // it is younger than kCookieLifetime.
  cookie_ = cookie;
  cookie_at_ = clock_->now();
  return TunnelResult::done();
}

// ---- transport data -------------------------------------------------------------------

TunnelResult Tunnel::seal_data(Keypair& kp, Bytes packet, std::span<std::uint8_t> out) {
  // Pads to a multiple of 16 without exceeding the MTU: with an MTU of 1420, a 1415-byte packet
  // would need 9 bytes to reach 1424 and gets 5. An empty packet gets none, which makes it a
  // keepalive of header and tag alone.
  std::size_t pad = (16 - packet.size() % 16) % 16;
  if (packet.size() + pad > config_.mtu) pad = config_.mtu > packet.size() ? config_.mtu - packet.size() : 0;
  const std::size_t len = kDataHeaderLen + packet.size() + pad + kTagLen;
  if (out.size() < len) return TunnelResult::fail(TunnelError::DestinationBufferTooSmall);
  std::uint8_t* m = out.data();
  m[0] = kTypeData;
  m[1] = m[2] = m[3] = 0;
  put32le(m + 4, kp.remote_index);
  // The counter is the AEAD nonce and must not repeat under one key, so it advances before
  // sealing. Callers get kp from sending_keypair, which enforces the upper limit.
  const std::uint64_t counter = kp.send_counter++;
  put64le(m + 8, counter);
  std::uint8_t* body = m + kDataHeaderLen;
  // memmove allows the packet to overlap the output buffer; sealing then runs in place over body.
  if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, pad);
  aead_seal(kp.send, counter, Bytes(body, packet.size() + pad), {}, std::span(body, packet.size() + pad + kTagLen));
  const Nanos now = clock_->now();
  last_sent_ = now;
  sent_any_ = true;
  received_data_ = false;  // anything sent answers received data
  // The first data since the peer was last heard starts the wait for it.
  if (!packet.empty() && !sent_data_) {
    last_data_sent_ = now;
    sent_data_ = true;
  }
  TunnelResult r;
  r.kind = TunnelResult::Kind::WriteToNetwork;
  r.data = out.first(len);
  return r;
}

// Hands out one packet per call. The owner empties the rest of the queue by calling decapsulate
// with an empty datagram until the result is Done.
TunnelResult Tunnel::send_queued_or_keepalive(std::span<std::uint8_t> out, bool keepalive_if_empty) {
  Keypair* kp = sending_keypair();
  if (!kp) return TunnelResult::done();
  if (!queue_.empty()) {
    std::vector<std::uint8_t> p = std::move(queue_.front());
    queue_.pop_front();
    return seal_data(*kp, p, out);
  }
  if (keepalive_if_empty) return seal_data(*kp, {}, out);
  return TunnelResult::done();
}

TunnelResult Tunnel::on_data(Bytes msg, std::span<std::uint8_t> out) {
  if (msg.size() < kDataHeaderLen + kTagLen) return TunnelResult::fail(TunnelError::InvalidPacket);
  const std::uint32_t receiver = get32le(msg.data() + 4);
  Keypair* kp = nullptr;
  // All three pairs are searched, since datagrams sealed just before or after a change of keys can
  // arrive out of order.
  for (Keypair* k : {current_.get(), next_.get(), previous_.get()}) {
    if (k && k->local_index == receiver) {
      kp = k;
      break;
    }
  }
  if (!kp) return TunnelResult::fail(TunnelError::WrongIndex);
  const Nanos now = clock_->now();
  if (now - kp->created >= kRejectAfterTime) return TunnelResult::fail(TunnelError::ConnectionExpired);
  const std::uint64_t counter = get64le(msg.data() + 8);
  if (!kp->window.may_take(counter)) return TunnelResult::fail(TunnelError::DuplicateCounter);
  const std::size_t plain_len = msg.size() - kDataHeaderLen - kTagLen;
  if (out.size() < plain_len) return TunnelResult::fail(TunnelError::DestinationBufferTooSmall);
  if (!aead_open(kp->recv, counter, msg.subspan(kDataHeaderLen), {}, out.first(plain_len))) {
    return TunnelResult::fail(TunnelError::InvalidAead);
  }
  // Recorded only after the tag has verified; otherwise a forged high counter could move the
  // window past genuine messages.
  kp->window.take(counter);
  if (kp == next_.get()) {
    // The initiator used the new keys: they are ours to send with now.
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  // Any authenticated message, a keepalive included, shows the peer is alive and stops the wait
  // that update_timers would end with a new handshake.
  sent_data_ = false;
  if (plain_len == 0) return TunnelResult::done();  // a keepalive
  // Only the first unanswered packet sets the time, so a steady inbound stream cannot keep
  // postponing the keepalive that is owed.
  if (!received_data_) {
    last_data_received_ = now;
    received_data_ = true;
  }
  // The inner packet, cut to its IP length (the padding goes).
  TunnelResult r;
  const wire::IpHeaderView v = wire::view_ip_header(wire::Bytes(out.data(), plain_len));
  if (!v.fields_read()) return TunnelResult::fail(TunnelError::InvalidPacket);
  const std::size_t len = v.total_len;
  r.source = v.source();
  // The length comes from the inner header, so it is checked against the bytes actually decrypted.
  // A 61-byte packet padded to 64 is cut back to 61.
  if (len > plain_len || len == 0) return TunnelResult::fail(TunnelError::InvalidPacket);
  r.kind = TunnelResult::Kind::WriteToTunnel;
  r.data = out.first(len);
  return r;
}

// ---- the three calls ------------------------------------------------------------------

TunnelResult Tunnel::encapsulate(Bytes packet, std::span<std::uint8_t> out) {
  const Nanos now = clock_->now();
  Keypair* kp = sending_keypair();
  if (kp) {
    // The initiator of old keys starts the next handshake itself.
    if (kp->initiator && !handshake_ &&
        (now - kp->created >= kRekeyAfterTime || kp->send_counter >= kRekeyAfterMessages)) {
      if (queue_.size() < kMaxQueuedPackets) queue_.emplace_back(packet.begin(), packet.end());
      auto init = initiation(out, false);
      if (init.kind == TunnelResult::Kind::WriteToNetwork) return init;
      queue_.pop_back();
    }
    // A handshake in flight does not hold up traffic: with handshake_ set the rekey branch is
    // skipped, and packets use the current keys until those expire.
    return seal_data(*kp, packet, out);
  }
  // No keys: the packet waits for the handshake, which starts now.
  if (queue_.size() >= kMaxQueuedPackets) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  // (Keys the peer made for us are used once it confirms them.)
  if (handshake_ || next_) return TunnelResult::done();
  return initiation(out, false);
}

TunnelResult Tunnel::decapsulate(Bytes datagram, std::span<std::uint8_t> out) {
  // Passes false so that an empty queue yields Done and not a keepalive, which is what lets a
  // draining loop end.
  if (datagram.empty()) return send_queued_or_keepalive(out, false);
  if (datagram.size() < 4) return TunnelResult::fail(TunnelError::InvalidPacket);
  // Reserved bytes are the session's business: it zeroes them on receipt.
  switch (datagram[0]) {
    case kTypeInitiation:
      return on_initiation(datagram, out);
    case kTypeResponse:
      return on_response(datagram, out);
    case kTypeCookieReply:
      return on_cookie_reply(datagram);
    case kTypeData:
      return on_data(datagram, out);
    default:
      return TunnelResult::fail(TunnelError::InvalidPacket);
  }
}

TunnelResult Tunnel::update_timers(std::span<std::uint8_t> out) {
  // At most one message leaves per call, so the order of the checks is their priority: forgetting
  // old keys, the handshake in flight, rekeying, then keepalives.
  const Nanos now = clock_->now();
  // Keys unused for three reject times are forgotten.
  if ((current_ || previous_ || next_) && now - keys_made_at_ >= 3 * kRejectAfterTime) {
    current_.reset();
    previous_.reset();
    next_.reset();
  }
  if (handshake_) {
    // Tested before the retry, so an attempt that has reached 90 seconds ends instead of sending
    // once more.
    if (now - attempt_started_ >= kRekeyAttemptTime) {
      // Given up: the waiting packets go too.
      handshake_.reset();
      queue_.clear();
      return TunnelResult::fail(TunnelError::ConnectionExpired);
    }
    if (now - last_initiation_ >= kRekeyTimeout + jitter_) return initiation(out, true);
    // While a handshake is pending the keepalive checks below are not reached.
    return TunnelResult::done();
  }
  Keypair* kp = sending_keypair();
  if (kp) {
    // Only the initiator rekeys by age, which keeps both ends from starting a handshake at the
    // same moment.
    if (kp->initiator && now - kp->created >= kRekeyAfterTime) return initiation(out, false);
    // Sent data and heard nothing back for long: a new handshake.
    if (sent_data_ && now - last_data_sent_ >= kKeepaliveTimeout + kRekeyTimeout) {
      sent_data_ = false;
      return initiation(out, false);
    }
    // Heard data and sent nothing since: a keepalive.
    if (received_data_ && now - last_data_received_ >= kKeepaliveTimeout) return seal_data(*kp, {}, out);
  }
  if (config_.persistent_keepalive && *config_.persistent_keepalive > 0 &&
      (!sent_any_ || now - last_sent_ >= Nanos(*config_.persistent_keepalive) * kSecond)) {
    // kp is null when there are no usable keys, so a configured interval also brings the tunnel up
    // by itself: on the first tick sent_any_ is false and an initiation goes out.
    if (kp) return seal_data(*kp, {}, out);
    return initiation(out, false);
  }
  return TunnelResult::done();
}

}  // namespace quarn::wg
