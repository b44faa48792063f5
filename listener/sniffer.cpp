#include "listener/sniffer.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/net.h"
#include "common/text.h"
#include "common/unicode.h"
#include "listener/sniffer_inner.h"

namespace quarn::listener {

namespace {

std::uint32_t be16(const std::uint8_t* p) noexcept { return (std::uint32_t(p[0]) << 8) | p[1]; }

std::string_view as_text(ConstByteSpan b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool is_ip_literal(std::string_view host) noexcept { return IpAddr::parse(host).has_value(); }

// ---- HTTP/1 request head ------------------------------------------------

constexpr std::size_t kMaxHeaderFields = 32;

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

enum class HeadStatus : std::uint8_t { Complete, Partial, Invalid };

// Reads a line ending at `pos`: CR LF, or a bare LF. Returns the position
// after the line end, 0 when more bytes are needed, SIZE_MAX when invalid.
constexpr std::size_t kNeedMore = 0;
constexpr std::size_t kInvalid = static_cast<std::size_t>(-1);

std::size_t line_end(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return kNeedMore;
  if (s[pos] == '\n') return pos + 1;
  if (s[pos] == '\r') {
    if (pos + 1 >= s.size()) return kNeedMore;
    return s[pos + 1] == '\n' ? pos + 2 : kInvalid;
  }
  return kInvalid;
}

// A strict request-head parser: request line, then header fields, each on
// its own line; an incomplete head keeps the fields read so far.
HeadStatus parse_request_head(std::string_view s, HeaderField (&fields)[kMaxHeaderFields], std::size_t& count) {
  count = 0;
  std::size_t pos = 0;
  // Empty lines before the request line are tolerated.
  while (pos < s.size() && (s[pos] == '\r' || s[pos] == '\n')) {
    const std::size_t e = line_end(s, pos);
    if (e == kNeedMore) return HeadStatus::Partial;
    if (e == kInvalid) return HeadStatus::Invalid;
    pos = e;
  }
  // Method.
  const std::size_t method_start = pos;
  while (pos < s.size() && is_http_token_char(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos >= s.size()) return HeadStatus::Partial;
  if (pos == method_start || s[pos] != ' ') return HeadStatus::Invalid;
  ++pos;
  // Request target.
  const std::size_t target_start = pos;
  while (pos < s.size() && std::uint8_t(s[pos]) > 0x20 && std::uint8_t(s[pos]) != 0x7F) ++pos;
  if (pos >= s.size()) return HeadStatus::Partial;
  if (pos == target_start || s[pos] != ' ') return HeadStatus::Invalid;
  ++pos;
  // Version.
  constexpr std::string_view kHttp = "HTTP/1.";
  for (char c : kHttp) {
    if (pos >= s.size()) return HeadStatus::Partial;
    if (s[pos] != c) return HeadStatus::Invalid;
    ++pos;
  }
  if (pos >= s.size()) return HeadStatus::Partial;
  if (s[pos] != '0' && s[pos] != '1') return HeadStatus::Invalid;
  ++pos;
  {
    const std::size_t e = line_end(s, pos);
    if (e == kNeedMore) return HeadStatus::Partial;
    if (e == kInvalid) return HeadStatus::Invalid;
    pos = e;
  }
  // Header fields.
  for (;;) {
    if (pos >= s.size()) return HeadStatus::Partial;
    if (s[pos] == '\r' || s[pos] == '\n') {
      const std::size_t e = line_end(s, pos);
      if (e == kNeedMore) return HeadStatus::Partial;
      if (e == kInvalid) return HeadStatus::Invalid;
      return HeadStatus::Complete;
    }
    const std::size_t name_start = pos;
    while (pos < s.size() && is_http_token_char(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos >= s.size()) return HeadStatus::Partial;
    if (pos == name_start || s[pos] != ':') return HeadStatus::Invalid;
    const std::string_view name = s.substr(name_start, pos - name_start);
    ++pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    const std::size_t value_start = pos;
    for (;;) {
      if (pos >= s.size()) return HeadStatus::Partial;
      const auto c = std::uint8_t(s[pos]);
      if (c == '\r' || c == '\n') break;
      if ((c < 0x20 && c != '\t') || c == 0x7F) return HeadStatus::Invalid;
      ++pos;
    }
    std::string_view value = s.substr(value_start, pos - value_start);
    const std::size_t e = line_end(s, pos);
    if (e == kNeedMore) return HeadStatus::Partial;
    if (e == kInvalid) return HeadStatus::Invalid;
    pos = e;
    if (count == kMaxHeaderFields) return HeadStatus::Invalid;
    fields[count++] = HeaderField{name, value};
  }
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ws(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

}  // namespace

// ---- Stateless parsers ------------------------------------------------------

std::optional<ShortStr> parse_sni_extension(ConstByteSpan d) {
  if (d.size() < 2) return std::nullopt;
  const std::size_t n_list = be16(d.data());
  if (n_list + 2 > d.size() || n_list < 3) return std::nullopt;
  const ConstByteSpan list = d.subspan(2, n_list);
  std::size_t p = 0;
  while (p + 3 <= n_list) {
    const std::uint8_t type = list[p];
    const std::size_t n = be16(list.data() + p + 1);
    if (p + 3 + n > n_list) return std::nullopt;
    if (type == 0) {
      const std::string_view name = as_text(list.subspan(p + 3, n));
      if (check_utf8(name)) return std::nullopt;
      return Metadata::lower_host(name);
    }
    p += 3 + n;
  }
  return std::nullopt;
}

std::optional<ShortStr> sniff_tls_handshake(ConstByteSpan h) {
  if (h.size() < 4 || h[0] != 1) return std::nullopt;
  const std::size_t declared = (std::size_t(h[1]) << 16) | (std::size_t(h[2]) << 8) | h[3];
  const std::size_t L = std::min(h.size() - 4, declared);
  const ConstByteSpan B = h.subspan(4, L);
  if (L <= 34) return std::nullopt;
  const std::size_t s = B[34];
  if (!(s + 36 < L)) return std::nullopt;
  const std::size_t c = be16(B.data() + 35 + s);
  const std::size_t m_pos = s + c + 37;
  if (!(m_pos < L)) return std::nullopt;
  const std::size_t m = B[m_pos];
  std::size_t e = m_pos + m + 3;
  if (e > L) return std::nullopt;
  const std::size_t ext_total = be16(B.data() + m_pos + m + 1);
  const std::size_t E = std::min(L, e + ext_total);
  if (e + 4 > E) return std::nullopt;
  for (;;) {
    const std::size_t type = be16(B.data() + e);
    const std::size_t n = be16(B.data() + e + 2);
    const std::size_t next = e + 4 + n;
    if (type == 0) {
      if (next > L) return std::nullopt;
      return parse_sni_extension(B.subspan(e + 4, n));
    }
    e = next;
    if (e + 4 > E) return std::nullopt;
  }
}

std::optional<ShortStr> sniff_tls_record(ConstByteSpan bytes) {
  if (bytes.size() < 5 || bytes[0] != 22) return std::nullopt;
  const std::size_t len = be16(bytes.data() + 3);
  if (bytes.size() < 5 + len) return std::nullopt;
  return sniff_tls_handshake(bytes.subspan(5, len));
}

std::optional<ShortStr> sniff_http_host(ConstByteSpan bytes) {
  HeaderField fields[kMaxHeaderFields];
  std::size_t count = 0;
  if (parse_request_head(as_text(bytes), fields, count) == HeadStatus::Invalid) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    if (!iequals(fields[i].name, "host")) continue;
    if (check_utf8(fields[i].value)) return std::nullopt;
    std::string_view v = trim_ws(fields[i].value);
    std::string_view host;
    if (!v.empty() && v.front() == '[') {
      const auto close = v.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = v.substr(1, close - 1);
    } else {
      host = v.substr(0, v.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return Metadata::lower_host(host);
  }
  return std::nullopt;
}

// ---- Runtime --------------------------------------------------------------

SnifferRuntime::SnifferRuntime(SnifferConfig config) : inner_(std::make_shared<Inner>()) {
  for (const auto& p : config.skip_domain) inner_->skip_domains.insert(p);
  for (const auto& p : config.force_domain) inner_->force_domains.insert(p);
  inner_->skip_domains.seal();
  inner_->force_domains.seal();
  const bool tls_ov = config.tls_override.value_or(config.override_destination);
  const bool http_ov = config.http_override.value_or(config.override_destination);
  for (auto port : config.tls_ports) inner_->port_map[port] = PortEntry{Proto::Tls, tls_ov};
  for (auto port : config.http_ports) inner_->port_map[port] = PortEntry{Proto::Http, http_ov};
  inner_->config = std::move(config);
}

const SnifferConfig& SnifferRuntime::config() const noexcept { return inner_->config; }

bool SnifferRuntime::host_filter_passes(const Metadata& metadata) const {
  if (!inner_->config.parse_pure_ip) return true;
  const std::string_view host = metadata.host.view();
  if (host.empty() || is_ip_literal(host)) return true;
  return inner_->force_domains.search(host);
}

bool SnifferRuntime::should_sniff(const Metadata& metadata) const {
  if (!inner_->config.enable) return false;
  if (!host_filter_passes(metadata)) return false;
  if (inner_->port_map.empty()) return false;
  return inner_->port_map.contains(metadata.destination_port);
}

bool SnifferRuntime::sniff_bytes(ConstByteSpan bytes, Metadata& metadata) const {
  if (!should_sniff(metadata)) return false;
  const auto it = inner_->port_map.find(metadata.destination_port);
  if (it == inner_->port_map.end()) return false;
  std::optional<ShortStr> host;
  if (it->second.proto == Proto::Http) {
    host = sniff_http_host(bytes);
  } else {
    host = sniff_tls_record(bytes);
  }
  if (!host) return false;
  return maybe_apply_sniff_with_override(host->view(), metadata, it->second.override_dst);
}

bool SnifferRuntime::payload_complete(ConstByteSpan bytes, std::uint16_t port) const {
  const auto it = inner_->port_map.find(port);
  if (it == inner_->port_map.end()) return true;
  if (it->second.proto == Proto::Http) {
    return as_text(bytes).find("\r\n\r\n") != std::string_view::npos;
  }
  if (bytes.size() <= 4) return false;
  if (bytes[0] != 22) return true;
  return bytes.size() >= 5 + be16(bytes.data() + 3);
}

bool SnifferRuntime::maybe_apply_sniff_with_override(std::string_view host, Metadata& metadata,
                                                     bool override_dst) const {
  if (!inner_->config.enable) return false;
  if (is_ip_literal(host)) return false;
  if (inner_->skip_domains.search(host)) return false;
  if (log::enabled(log::Level::Debug, kSnifferTarget)) {
    log::debug(kSnifferTarget, "sniffer: {} \u2192 {}", metadata.to_string(), host);
  }
  metadata.sniff_host = ShortStr(host);
  if (override_dst) metadata.host = ShortStr(host);
  return true;
}

std::size_t SnifferRuntime::pending_quic_flows() const {
  std::lock_guard lock(inner_->quic_mutex);
  return inner_->pending.size();
}

}  // namespace quarn::listener
