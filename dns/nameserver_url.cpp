#include "dns/nameserver_url.h"

#include <fmt/format.h>

#include "common/percent.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn::dns {
namespace {

using Kind = NameServerParseError::Kind;

Unexpected<NameServerParseError> fail(Kind kind, std::string_view text = {}) {
  return {NameServerParseError(kind, std::string(text))};
}

// Length of the Unicode white-space character (White_Space property) that
// starts at `s`, or 0.
std::size_t space_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t space_suffix(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  while (std::size_t n = space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

bool all_digits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_scheme_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

NsResult<NameServerUrl> host_port_url(NameServerKind kind, std::string_view rest, std::uint16_t default_port) {
  auto hp = parse_host_port(rest, default_port);
  if (!hp) return unexpected(std::move(hp).error());
  NameServerUrl url;
  url.kind = kind;
  url.host = std::move(hp->host);
  url.port = hp->port;
  if (kind == NameServerKind::Tls || kind == NameServerKind::Https) url.server_name = url.host.to_string();
  return url;
}

NsResult<NameServerUrl> parse_url_part(std::string_view url) {
  if (ascii_iequals(url, "system") || url == "system://") {
    return NameServerUrl{};
  }
  auto starts = [&](std::string_view p) { return url.substr(0, p.size()) == p; };
  if (starts("tls://")) return host_port_url(NameServerKind::Tls, url.substr(6), 853);
  if (starts("https://")) {
    std::string_view rest = url.substr(8);
    std::string path = "/dns-query";
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      path = std::string(rest.substr(slash));
      rest = rest.substr(0, slash);
    }
    auto r = host_port_url(NameServerKind::Https, rest, 443);
    if (r) r->path = std::move(path);
    return r;
  }
  if (starts("udp://")) return host_port_url(NameServerKind::Udp, url.substr(6), 53);
  if (starts("tcp://")) return host_port_url(NameServerKind::Tcp, url.substr(6), 53);
  if (starts("rcode://")) return parse_rcode(url.substr(8));
  if (starts("quic://")) return fail(Kind::QuicNotSupported);
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    if (scheme.empty()) return fail(Kind::UnsupportedScheme);
    bool scheme_like = scheme.size() <= 20;
    for (char c : scheme) scheme_like = scheme_like && is_scheme_char(c);
    if (scheme_like) return fail(Kind::UnsupportedScheme, scheme);
  }
  return host_port_url(NameServerKind::Udp, url, 53);
}

}  // namespace

std::string HostOrIp::to_string() const {
  if (const IpAddr* a = ip()) return a->to_string();
  return std::get<std::string>(value_);
}

std::string doh_path_for_log(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    bool word = true;
    for (char c : seg) {
      word = word && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.');
    }
    out += word ? seg : std::string_view("***");
    if (end < path.size()) out.push_back('/');
    i = end + 1;
  }
  return out;
}

std::string NameServerUrl::to_string() const {
  switch (kind) {
    case NameServerKind::System:
      return "system";
    case NameServerKind::Udp:
      return fmt::format("udp://{}:{}", host.to_string(), port);
    case NameServerKind::Tcp:
      return fmt::format("tcp://{}:{}", host.to_string(), port);
    case NameServerKind::Tls:
      return fmt::format("tls://{}:{}#{}", host.to_string(), port, server_name);
    case NameServerKind::Https:
      return fmt::format("https://{}:{}{}#{}", host.to_string(), port, doh_path_for_log(path), server_name);
    case NameServerKind::RCode:
      return "rcode://" + rcode_name;
  }
  return {};
}

std::string NameServerParseError::to_string() const {
  switch (kind_) {
    case Kind::EmptyInput:
      return "nameserver string is empty";
    case Kind::QuicNotSupported:
      return "nameserver uses the 'quic' scheme which is not yet supported; tracked as roadmap M1.E-6 / M2. "
             "Use 'tls://' or 'https://' for now.";
    case Kind::UnsupportedScheme:
      return fmt::format("nameserver uses unsupported scheme '{}'", text_);
    case Kind::InvalidHost:
      return fmt::format("invalid host in nameserver: '{}'", text_);
    case Kind::InvalidPort:
      return fmt::format("invalid port in nameserver: '{}'", text_);
    case Kind::UnsupportedRCode:
      return fmt::format("unsupported rcode nameserver type '{}'", text_);
  }
  return {};
}

std::string NameServerParseError::debug_string() const {
  switch (kind_) {
    case Kind::EmptyInput:
      return "EmptyInput";
    case Kind::QuicNotSupported:
      return "QuicNotSupported";
    case Kind::UnsupportedScheme:
      return "UnsupportedScheme(" + quote_debug(text_) + ")";
    case Kind::InvalidHost:
      return "InvalidHost(" + quote_debug(text_) + ")";
    case Kind::InvalidPort:
      return "InvalidPort(" + quote_debug(text_) + ")";
    case Kind::UnsupportedRCode:
      return "UnsupportedRCode(" + quote_debug(text_) + ")";
  }
  return {};
}

NsResult<NameServerEntry> NameServerEntry::parse(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return fail(Kind::EmptyInput);

  NameServerEntry entry;
  std::string_view url_part = trimmed;
  if (auto hash = trimmed.find('#'); hash != std::string_view::npos) {
    url_part = trimmed.substr(0, hash);
    std::string_view options = trimmed.substr(hash + 1);
    if (options.empty()) return fail(Kind::InvalidHost, trimmed);
    std::string decoded(options);
    if (options.find('%') != std::string_view::npos) {
      auto d = percent_decode(options);
      if (!d) return fail(Kind::InvalidHost, trimmed);
      decoded = std::move(*d);
    }
    std::string_view rest = decoded;
    while (true) {
      std::size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      if (!piece.empty()) {
        if (ascii_iequals(piece, "disable-ipv6=true")) {
          entry.disable_ipv6 = true;
        } else if (piece.find('=') == std::string_view::npos) {
          entry.proxy_name = std::string(piece);
        }
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }

  url_part = trim_unicode(url_part);
  if (url_part.empty()) return fail(Kind::EmptyInput);
  auto url = parse_url_part(url_part);
  if (!url) return unexpected(std::move(url).error());
  entry.url = std::move(*url);
  return entry;
}

NsResult<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port) {
  if (text.empty()) return fail(Kind::InvalidHost);
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(Kind::InvalidHost, text);
    auto ip = IpAddr::parse(text.substr(1, close - 1));
    if (!ip) return fail(Kind::InvalidHost, text);
    if (close + 1 == text.size()) return HostPort{HostOrIp(*ip), default_port};
    if (text[close + 1] != ':') return fail(Kind::InvalidHost, text);
    auto port = parse_port(text.substr(close + 2));
    if (!port) return unexpected(std::move(port).error());
    return HostPort{HostOrIp(*ip), *port};
  }
  // A bare IPv6 address is an address, whatever its last group looks like:
  // "2001:db8::1" is never the host "2001:db8:" with port 1. A port after an
  // IPv6 address needs the bracket form.
  if (auto v6 = IpAddr::parse_v6(text)) return HostPort{HostOrIp(*v6), default_port};
  std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && all_digits(text.substr(colon + 1))) {
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return unexpected(std::move(port).error());
    auto host = parse_host_or_ip(text.substr(0, colon));
    if (!host) return unexpected(std::move(host).error());
    return HostPort{std::move(*host), *port};
  }
  auto host = parse_host_or_ip(text);
  if (!host) return unexpected(std::move(host).error());
  return HostPort{std::move(*host), default_port};
}

NsResult<HostOrIp> parse_host_or_ip(std::string_view text) {
  if (text.empty()) return fail(Kind::InvalidHost);
  if (auto v4 = IpAddr::parse_v4(text)) return HostOrIp(*v4);
  if (auto v6 = IpAddr::parse_v6(text)) return HostOrIp(*v6);
  if (text.find_first_of("/ ") != std::string_view::npos) return fail(Kind::InvalidHost, text);
  return HostOrIp(std::string(text));
}

NsResult<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !all_digits(digits)) return fail(Kind::InvalidPort, text);
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFFFFFFFFu) return fail(Kind::InvalidPort, text);
  }
  if (value < 1 || value > 65535) return fail(Kind::InvalidPort, text);
  return static_cast<std::uint16_t>(value);
}

NsResult<NameServerUrl> parse_rcode(std::string_view text) {
  std::string_view name = trim_unicode(text);
  static constexpr std::pair<std::string_view, Rcode> kNames[] = {
      {"success", Rcode::NoError},       {"format_error", Rcode::FormErr},  {"server_failure", Rcode::ServFail},
      {"name_error", Rcode::NXDomain},   {"not_implemented", Rcode::NotImp}, {"refused", Rcode::Refused},
  };
  for (const auto& [n, code] : kNames) {
    if (n == name) {
      NameServerUrl url;
      url.kind = NameServerKind::RCode;
      url.rcode_name = std::string(n);
      url.rcode = code;
      return url;
    }
  }
  return fail(Kind::UnsupportedRCode, name);
}

}  // namespace quarn::dns
