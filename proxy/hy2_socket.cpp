#include "proxy/hy2_socket.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "common/random.h"
#include "common/text.h"

namespace quarn::proxy::hy2 {

// ---- port hopping ----------------------------------------------------------------------------

bool HopPorts::contains(std::uint16_t port) const noexcept {
  if (all) return port != 0;
  return std::binary_search(list.begin(), list.end(), port);
}

std::string HopPorts::to_string() const {
  if (all) return "All";
  return fmt::format("List([{}])", fmt::join(list, ", "));
}

Result<std::uint16_t, std::string> parse_hop_port(std::string_view text) {
  const std::string_view t = trim(text);
  auto v = parse_int<std::uint16_t>(t);
  if (!v) return unexpected(fmt::format("invalid hop port '{}': {}", t, int_error_text(v.error())));
  if (*v == 0) return unexpected(std::string("hop port must be non-zero"));
  return *v;
}

Result<HopPorts, std::string> parse_hop_ports(std::string_view text) {
  const std::string_view t = trim(text);
  HopPorts out;
  if (t == "*" || ascii_iequals(t, "all")) {
    out.all = true;
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = t.find(',', start);
    const std::string_view item = trim(t.substr(start, comma == t.npos ? t.npos : comma - start));
    if (item.empty()) return unexpected(fmt::format("invalid hop ports '{}'", t));
    if (const auto dash = item.find('-'); dash != item.npos) {
      auto a = parse_hop_port(item.substr(0, dash));
      if (!a) return unexpected(std::move(a).error());
      auto b = parse_hop_port(item.substr(dash + 1));
      if (!b) return unexpected(std::move(b).error());
      if (*b < *a) return unexpected(fmt::format("invalid hop port range '{}'", item));
      for (std::uint32_t p = *a; p <= *b; ++p) out.list.push_back(static_cast<std::uint16_t>(p));
    } else {
      auto p = parse_hop_port(item);
      if (!p) return unexpected(std::move(p).error());
      out.list.push_back(*p);
    }
    if (comma == t.npos) break;
    start = comma + 1;
  }
  std::sort(out.list.begin(), out.list.end());
  out.list.erase(std::unique(out.list.begin(), out.list.end()), out.list.end());
  if (out.list.empty()) return unexpected(std::string("empty hop port set"));
  return out;
}

HopState HopState::make(HopPorts ports, std::uint64_t min_seconds, std::uint64_t max_seconds, Clock::time_point now) {
  HopState s;
  s.ports = std::move(ports);
  const std::uint64_t lo = min_seconds == 0 ? 30 : std::max<std::uint64_t>(min_seconds, 5);
  const std::uint64_t hi = std::max(max_seconds, lo);
  // Far beyond any useful interval; keeps the arithmetic on the clock sound.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  s.min = std::chrono::seconds(std::min(lo, kCap));
  s.max = std::chrono::seconds(std::min(hi, kCap));
  s.next = now;
  return s;
}

void HopState::rotate(Clock::time_point now) {
  if (ports.all) {
    current = static_cast<std::uint16_t>(random_u32());
    if (current == 0xffff) current = 0;
    current = static_cast<std::uint16_t>(current + 1);
  } else {
    current = ports.list[random_u64() % ports.list.size()];
  }
  std::chrono::seconds wait = min;
  if (min < max) {
    const auto span = static_cast<std::uint64_t>((max - min).count()) + 1;
    wait += std::chrono::seconds(random_u64() % span);
  }
  next = now + wait;
}

std::string HopState::to_string() const {
  return fmt::format("HopState {{ ports: {}, min: {}s, max: {}s, current: {}, next: {}ns }}", ports.to_string(),
                     min.count(), max.count(), current, next.time_since_epoch().count());
}

// ---- Salamander ------------------------------------------------------------------------------

namespace {

static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

const crypto_generichash_state& state_of(const unsigned char* raw) {
  return *std::launder(reinterpret_cast<const crypto_generichash_state*>(raw));
}

void xor_key(const SalamanderKeyBytes& key, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kSalamanderKey <= n; i += kSalamanderKey) {
    for (std::size_t j = 0; j < kSalamanderKey; ++j) out[i + j] = in[i + j] ^ key[j];
  }
  for (std::size_t j = 0; i < n; ++i, ++j) out[i] = in[i] ^ key[j];
}

}  // namespace

Salamander::Salamander(std::string_view password) {
  (void)sodium_init();
  auto* st = new (prefix_) crypto_generichash_state;
  crypto_generichash_init(st, nullptr, 0, kSalamanderKey);
  crypto_generichash_update(st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
}

SalamanderKeyBytes Salamander::key(const SalamanderSalt& salt) const {
  crypto_generichash_state st = state_of(prefix_);
  crypto_generichash_update(&st, salt.data(), salt.size());
  SalamanderKeyBytes key{};
  crypto_generichash_final(&st, key.data(), key.size());
  sodium_memzero(&st, sizeof st);
  return key;
}

void Salamander::encode(const SalamanderSalt& salt, ConstByteSpan payload, ByteSpan out) const {
  std::memcpy(out.data(), salt.data(), salt.size());
  xor_key(key(salt), payload.data(), out.data() + kSalamanderSalt, payload.size());
}

std::optional<std::size_t> Salamander::decode(ConstByteSpan datagram, ByteSpan out) const {
  if (datagram.size() <= kSalamanderSalt) return std::nullopt;
  const std::size_t n = datagram.size() - kSalamanderSalt;
  if (n > out.size()) return std::nullopt;
  SalamanderSalt salt;
  std::memcpy(salt.data(), datagram.data(), salt.size());
  xor_key(key(salt), datagram.data() + kSalamanderSalt, out.data(), n);
  return n;
}

// ---- the socket ------------------------------------------------------------------------------

namespace {
constexpr std::size_t kMaxDatagram = 65535;
}  // namespace

bool Hy2UdpSocket::wanted(const Hy2SocketOptions& options) {
  return !options.obfs_password.empty() || !trim(options.ports).empty();
}

Result<std::shared_ptr<Hy2UdpSocket>, std::string> Hy2UdpSocket::with_inner(quic::UdpSocketPtr inner,
                                                                           SocketAddr server,
                                                                           Hy2SocketOptions options) {
  std::optional<HopState> hop;
  if (!trim(options.ports).empty()) {
    auto ports = parse_hop_ports(options.ports);
    if (!ports) return unexpected(std::move(ports).error());
    const auto now = options.now();
    hop = HopState::make(std::move(*ports), options.hop_min, options.hop_max, now);
    hop->rotate(now);
  }
  std::optional<Salamander> obfs;
  if (!options.obfs_password.empty()) obfs.emplace(options.obfs_password);
  return std::make_shared<Hy2UdpSocket>(std::move(inner), server, std::move(hop), std::move(obfs), options.now);
}

Hy2UdpSocket::Hy2UdpSocket(quic::UdpSocketPtr inner, SocketAddr server, std::optional<HopState> hop,
                           std::optional<Salamander> obfs, HopState::Clock::time_point (*now)())
    : inner_(std::move(inner)), server_(server), hop_(std::move(hop)), obfs_(std::move(obfs)), now_(now) {
  if (obfs_) {
    send_buf_.resize(kMaxDatagram + kSalamanderSalt);
    recv_buf_.resize(kMaxDatagram);
  }
}

IoResult<void> Hy2UdpSocket::try_send(const quic::Transmit& transmit) {
  quic::Transmit t = transmit;
  if (hop_ && t.destination.ip() == server_.ip() && t.destination.port() == server_.port()) {
    std::lock_guard lock(hop_mutex_);
    const auto now = now_();
    if (now >= hop_->next) hop_->rotate(now);
    t.destination.set_port(hop_->current);
  }
  if (!obfs_) return inner_->try_send(t);

  // A segment size of 0 means one datagram here; empty contents send nothing.
  if (t.contents.empty()) return {};
  const std::size_t segment = t.segment_size == 0 ? t.contents.size() : t.segment_size;
  for (std::size_t off = 0; off < t.contents.size(); off += segment) {
    const auto piece = t.contents.subspan(off, std::min(segment, t.contents.size() - off));
    if (piece.size() > kMaxDatagram) return io_fail(IoErrorKind::InvalidInput, "UDP datagram too large");
    SalamanderSalt salt;
    random_fill(salt);
    const ByteSpan out(send_buf_.data(), piece.size() + kSalamanderSalt);
    obfs_->encode(salt, piece, out);
    quic::Transmit one{t.destination, out, 0};
    if (auto r = inner_->try_send(one); !r) return r;
  }
  return {};
}

Task<IoResult<std::size_t>> Hy2UdpSocket::recv(std::span<ByteSpan> buffers, std::span<quic::RecvMeta> meta) {
  if (!obfs_) {
    auto r = co_await inner_->recv(buffers, meta);
    if (r && hop_) {
      for (std::size_t i = 0; i < std::min(*r, meta.size()); ++i) meta[i].source = incoming_source(meta[i].source);
    }
    co_return r;
  }
  if (buffers.empty() || meta.empty()) co_return io_fail(IoErrorKind::InvalidInput, "missing receive buffer");
  const std::size_t room = std::min(buffers.size(), meta.size());
  for (;;) {
    std::array<ByteSpan, 1> scratch{ByteSpan(recv_buf_)};
    std::array<quic::RecvMeta, 1> got{};
    auto r = co_await inner_->recv(scratch, got);
    if (!r || *r == 0) co_return r;
    std::size_t out = 0;
    // One datagram as a rule (one segment per receive); a coalescing inner
    // socket's further datagrams fill further buffers while there are any.
    quic::for_each_datagram(ConstByteSpan(recv_buf_), got[0], [&](ConstByteSpan d) {
      if (d.size() <= kSalamanderSalt) {
        short_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (out == room) return;
      // A datagram larger than the caller's buffer is dropped, not failed:
      // a receive error may end the connection, and anyone can send one.
      auto n = obfs_->decode(d, buffers[out]);
      if (!n) {
        oversize_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      meta[out] = quic::RecvMeta{incoming_source(got[0].source), *n, *n};
      ++out;
    });
    if (out != 0) co_return out;
  }
}

SocketAddr Hy2UdpSocket::incoming_source(SocketAddr source) const {
  if (!hop_ || source.ip() != server_.ip()) return source;
  std::lock_guard lock(hop_mutex_);
  if (!hop_->ports.contains(source.port())) return source;
  source.set_port(server_.port());
  return source;
}

std::uint16_t Hy2UdpSocket::current_port() const {
  std::lock_guard lock(hop_mutex_);
  return hop_ ? hop_->current : 0;
}

Hy2SocketStats Hy2UdpSocket::stats() const noexcept {
  return {short_dropped_.load(std::memory_order_relaxed), oversize_dropped_.load(std::memory_order_relaxed)};
}

std::string Hy2UdpSocket::to_string() const {
  std::string hop = "None";
  {
    std::lock_guard lock(hop_mutex_);
    if (hop_) hop = fmt::format("Some({})", hop_->to_string());
  }
  return fmt::format("Hy2UdpSocket {{ inner: .., server_addr: {}, hop: {}, obfs: {} }}", server_.to_string(), hop,
                     obfs_ ? "Some(Salamander { .. })" : "None");
}

}  // namespace quarn::proxy::hy2
