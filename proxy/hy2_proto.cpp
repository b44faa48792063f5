#include "proxy/hy2_proto.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/net.h"
#include "common/random.h"
#include "common/unicode.h"
#include "http/codec.h"

namespace quarn::proxy::hy2 {

// ---- errors ---------------------------------------------------------------------------------

Error Error::io(IoError e) {
  Error out(Kind::Io, {});
  out.io_ = std::move(e);
  return out;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return io_.to_string();
    case Kind::Config: return "config: " + text_;
    case Kind::Resolve: return "resolve: " + text_;
    case Kind::Tls: return "tls: " + text_;
    case Kind::Quic: return "quic: " + text_;
    case Kind::Http3: return "http3: " + text_;
    case Kind::Auth: return "auth: " + text_;
    case Kind::Protocol: return "protocol: " + text_;
    case Kind::Closed: return "closed";
  }
  return text_;
}

std::string Error::debug_string() const {
  static constexpr std::string_view kNames[] = {"Io", "Config", "Resolve", "Tls", "Quic",
                                                "Http3", "Auth", "Protocol", "Closed"};
  const std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::Closed) return std::string(name);
  if (kind_ == Kind::Io) return fmt::format("{}({})", name, io_.to_string());
  return fmt::format("{}({:?})", name, text_);
}

IoError Error::to_io_error() const {
  if (kind_ == Kind::Io) return io_;
  return IoError(IoErrorKind::Other, to_string());
}

// ---- variable-length integer ------------------------------------------------------------------

std::size_t varint_size(std::uint64_t value) noexcept {
  if (value <= 63) return 1;
  if (value <= 16383) return 2;
  if (value <= 1073741823) return 4;
  if (value <= kMaxVarint) return 8;
  return 0;
}

Hy2Result<void> put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t n = varint_size(value);
  if (n == 0) return Unexpected<Error>{Error::protocol("QUIC varint overflow")};
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
    if (i == 0) byte |= prefix;
    out.push_back(byte);
  }
  return {};
}

std::optional<Varint> read_varint(ConstByteSpan data) noexcept {
  if (data.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (data[0] >> 6);
  if (data.size() < n) return std::nullopt;
  std::uint64_t v = data[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | data[i];
  return Varint{v, n};
}

// ---- TCP stream -----------------------------------------------------------------------------

Hy2Result<std::vector<std::uint8_t>> encode_tcp_request(std::string_view target, ConstByteSpan first_data) {
  if (target.empty() || target.size() > kMaxAddressLength) {
    return Unexpected<Error>{Error::protocol("invalid TCP request address length")};
  }
  std::vector<std::uint8_t> out;
  out.reserve(5 + target.size() + first_data.size() - (target.size() < 64 ? 1 : 0));
  out.push_back(0x44);
  out.push_back(0x01);
  (void)put_varint(out, target.size());
  out.insert(out.end(), target.begin(), target.end());
  out.push_back(0x00);
  out.insert(out.end(), first_data.begin(), first_data.end());
  return out;
}

bool TcpResponseReader::read_length(ConstByteSpan data, std::size_t& used, std::uint64_t& out) {
  while (used < data.size()) {
    varint_[varint_len_++] = data[used++];
    const std::size_t need = std::size_t{1} << (varint_[0] >> 6);
    if (varint_len_ == need) {
      out = read_varint(ConstByteSpan(varint_.data(), varint_len_))->value;
      varint_len_ = 0;
      return true;
    }
  }
  return false;
}

std::size_t TcpResponseReader::feed(ConstByteSpan data) {
  std::size_t used = 0;
  while (state_ == State::NeedMore) {
    switch (step_) {
      case Step::Status:
        if (used == data.size()) return used;
        status_ = data[used++];
        step_ = Step::MessageLength;
        break;
      case Step::MessageLength: {
        std::uint64_t len = 0;
        if (!read_length(data, used, len)) return used;
        if (len > kMaxResponseMessage) {
          state_ = State::Failed;
          error_ = Error::protocol("invalid TCP response message length");
          return used;
        }
        remaining_ = len;
        step_ = Step::Message;
        break;
      }
      case Step::Message: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - used));
        message_.append(reinterpret_cast<const char*>(data.data() + used), n);
        used += n;
        remaining_ -= n;
        if (remaining_ > 0) return used;
        step_ = Step::PaddingLength;
        break;
      }
      case Step::PaddingLength: {
        std::uint64_t len = 0;
        if (!read_length(data, used, len)) return used;
        if (len > kMaxResponsePadding) {
          state_ = State::Failed;
          error_ = Error::protocol("invalid TCP response padding length");
          return used;
        }
        remaining_ = len;
        step_ = Step::Padding;
        break;
      }
      case Step::Padding: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - used));
        used += n;
        remaining_ -= n;
        if (remaining_ > 0) return used;
        finish();
        break;
      }
    }
  }
  return used;
}

void TcpResponseReader::finish() {
  if (status_ == 0) {
    state_ = State::Done;
    return;
  }
  state_ = State::Failed;
  if (status_ != 1) {
    error_ = Error::protocol("invalid TCP response status");
    return;
  }
  // The message as UTF-8, invalid sequences replaced.
  std::string text;
  for (std::size_t i = 0; i < message_.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(message_, i, cp);
    if (n == 0) {
      append_utf8(text, U'\uFFFD');
      ++i;
    } else {
      text.append(message_, i, n);
      i += n;
    }
  }
  error_ = Error::protocol("remote TCP error: " + text);
}

// ---- UDP messages ---------------------------------------------------------------------------

namespace {

std::size_t udp_header_size(std::size_t address_len) noexcept { return 10 + address_len - (address_len < 64 ? 1 : 0); }

bool valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

Hy2Result<std::vector<std::uint8_t>> encode_udp_message(const UdpMessage& m) {
  if (m.address.empty() || m.address.size() > kMaxAddressLength) {
    return Unexpected<Error>{Error::protocol("invalid UDP address length")};
  }
  if (m.payload.size() > kMaxUdpPayload) return Unexpected<Error>{Error::protocol("UDP payload is too large")};
  std::vector<std::uint8_t> out;
  out.reserve(udp_header_size(m.address.size()) + m.payload.size());
  put_u32(out, m.session_id);
  out.push_back(static_cast<std::uint8_t>(m.packet_id >> 8));
  out.push_back(static_cast<std::uint8_t>(m.packet_id));
  out.push_back(m.fragment_id);
  out.push_back(m.fragment_count);
  (void)put_varint(out, m.address.size());
  out.insert(out.end(), m.address.begin(), m.address.end());
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

Hy2Result<UdpMessage> decode_udp_message(ConstByteSpan d) {
  if (d.size() < 9) return Unexpected<Error>{Error::protocol("UDP message too short")};
  const auto len = read_varint(d.subspan(8));
  if (!len) return Unexpected<Error>{Error::protocol("truncated QUIC varint")};
  UdpMessage m;
  m.session_id = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  m.packet_id = static_cast<std::uint16_t>((d[4] << 8) | d[5]);
  m.fragment_id = d[6];
  m.fragment_count = d[7];
  if (len->value < 1 || len->value > kMaxAddressLength) {
    return Unexpected<Error>{Error::protocol("invalid UDP address length")};
  }
  const std::size_t start = 8 + len->size;
  const auto n = static_cast<std::size_t>(len->value);
  if (d.size() < start + n) return Unexpected<Error>{Error::protocol("truncated UDP address")};
  m.address.assign(reinterpret_cast<const char*>(d.data() + start), n);
  if (!valid_utf8(m.address)) return Unexpected<Error>{Error::protocol("UDP address is not UTF-8")};
  m.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(start + n), d.end());
  return m;
}

std::size_t udp_size_limit(std::uint64_t udp_mtu, std::optional<std::size_t> connection_max) noexcept {
  const std::size_t configured = udp_mtu == 0 ? kDefaultUdpLimit : static_cast<std::size_t>(std::min<std::uint64_t>(udp_mtu, SIZE_MAX));
  return std::min(configured, !connection_max ? kDefaultUdpLimit : std::max<std::size_t>(*connection_max, 1));
}

Hy2Result<std::vector<std::vector<std::uint8_t>>> fragment_udp_packet(std::uint32_t session_id,
                                                                        std::uint16_t packet_id,
                                                                        std::string_view target,
                                                                        ConstByteSpan payload, std::size_t limit) {
  if (payload.size() > kMaxUdpPayload) return Unexpected<Error>{Error::protocol("UDP payload is too large")};
  if (limit == 0) limit = kDefaultUdpLimit;
  if (target.empty() || target.size() > kMaxAddressLength) {
    return Unexpected<Error>{Error::protocol("invalid UDP address length")};
  }
  const std::size_t header = udp_header_size(target.size());
  if (limit <= header) return Unexpected<Error>{Error::protocol("UDP address is too long for QUIC datagram")};
  const std::size_t room = limit - header;
  const std::size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  if (count > 255) return Unexpected<Error>{Error::protocol("UDP payload needs too many fragments")};
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(count);
  UdpMessage m;
  m.session_id = session_id;
  m.packet_id = packet_id;
  m.fragment_count = static_cast<std::uint8_t>(count);
  m.address.assign(target);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t off = i * room;
    const std::size_t n = std::min(room, payload.size() - std::min(off, payload.size()));
    m.fragment_id = static_cast<std::uint8_t>(i);
    m.payload.assign(payload.begin() + static_cast<std::ptrdiff_t>(off),
                     payload.begin() + static_cast<std::ptrdiff_t>(off + n));
    auto encoded = encode_udp_message(m);
    if (!encoded) return Unexpected<Error>{encoded.error()};
    out.push_back(std::move(*encoded));
  }
  return out;
}

Hy2Result<std::optional<UdpMessage>> Reassembler::add(UdpMessage message, Clock::time_point now) {
  std::erase_if(packets_, [&](const auto& entry) { return now > entry.second.created && now - entry.second.created > kMaxAge; });
  if (message.fragment_count <= 1) return std::optional<UdpMessage>(std::move(message));
  if (message.fragment_id >= message.fragment_count) return std::optional<UdpMessage>();

  auto it = packets_.find(message.packet_id);
  if (it == packets_.end()) {
    if (packets_.size() >= kMaxIncomplete) {
      auto oldest = std::min_element(packets_.begin(), packets_.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      packets_.erase(oldest);
    }
    it = packets_.emplace(message.packet_id, Packet{}).first;
    it->second.slots.resize(message.fragment_count);
    it->second.created = now;
    it->second.order = next_order_++;
  } else if (it->second.slots.size() != message.fragment_count) {
    it->second.slots.assign(message.fragment_count, std::nullopt);
    it->second.created = now;
    it->second.received = 0;
    it->second.order = next_order_++;
  }
  Packet& p = it->second;
  auto& slot = p.slots[message.fragment_id];
  if (slot) return std::optional<UdpMessage>();
  slot = std::move(message);
  if (++p.received < p.slots.size()) return std::optional<UdpMessage>();

  UdpMessage whole = std::move(*p.slots[0]);
  std::size_t total = whole.payload.size();
  for (std::size_t i = 1; i < p.slots.size(); ++i) total += p.slots[i]->payload.size();
  if (total > kMaxUdpPayload) {
    packets_.erase(it);
    return Unexpected<Error>{Error::protocol("reassembled UDP payload is too large")};
  }
  whole.payload.reserve(total);
  for (std::size_t i = 1; i < p.slots.size(); ++i) {
    whole.payload.insert(whole.payload.end(), p.slots[i]->payload.begin(), p.slots[i]->payload.end());
  }
  packets_.erase(it);
  return std::optional<UdpMessage>(std::move(whole));
}

// ---- authentication -------------------------------------------------------------------------

std::string auth_padding() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::size_t len = 256 + (random_u32() & 0xffff) % 1792;
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) out.push_back(kAlphabet[(random_u32() & 0xff) % kAlphabet.size()]);
  return out;
}

bool udp_permitted(std::string_view v) noexcept {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  auto equals_ignoring_case = [&](std::string_view word) {
    return v.size() == word.size() && std::equal(v.begin(), v.end(), word.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
           });
  };
  return v == "1" || equals_ignoring_case("yes") || equals_ignoring_case("true");
}

Error auth_status_error(int status) {
  const std::string_view reason =
      status >= 0 && status <= 999 ? http::reason_phrase(static_cast<std::uint16_t>(status)) : std::string_view();
  return Error::auth(reason.empty() ? fmt::format("authentication failed, status code: {}", status)
                                    : fmt::format("authentication failed, status code: {} {}", status, reason));
}

// ---- configuration texts --------------------------------------------------------------------

Hy2Result<ServerTarget> ServerTarget::parse(std::string_view text) {
  if (auto sa = SocketAddr::parse(text)) return ServerTarget{sa->ip().to_string(), sa->port()};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Unexpected<Error>{Error::config(fmt::format("server address has no port: {}", text))};
  }
  const std::string_view host = text.substr(0, colon);
  if (host.empty() || host.find(':') != std::string_view::npos) {
    return Unexpected<Error>{Error::config(fmt::format("invalid server address, bracket IPv6 literals: {}", text))};
  }
  std::string_view digits = text.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string why;
  std::uint32_t port = 0;
  if (text.size() == colon + 1) {
    why = "cannot parse integer from empty string";
  } else {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
      why = "invalid digit found in string";
    } else if (ec == std::errc::result_out_of_range || port > 65535) {
      why = "number too large to fit in target type";
    }
  }
  if (!why.empty()) {
    return Unexpected<Error>{Error::config(fmt::format("invalid server port in '{}': {}", text, why))};
  }
  if (port == 0) return Unexpected<Error>{Error::config("server port must be non-zero")};
  return ServerTarget{std::string(host), static_cast<std::uint16_t>(port)};
}

Hy2Result<std::optional<std::array<std::uint8_t, 32>>> parse_pin(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::optional<std::array<std::uint8_t, 32>>();
  if (text.starts_with("sha256=") || text.starts_with("SHA256=")) text.remove_prefix(7);
  std::string digits;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':') continue;
    digits.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), [&](char c) { return nibble(c) >= 0; })) {
    return Unexpected<Error>{Error::config("pin-sha256/fingerprint must be a SHA-256 hex digest")};
  }
  std::array<std::uint8_t, 32> pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    pin[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
  }
  return std::optional<std::array<std::uint8_t, 32>>(pin);
}

}  // namespace quarn::proxy::hy2
