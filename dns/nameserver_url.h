#pragma once
// Nameserver URLs: the one-string form in which the configuration names a
// DNS upstream ("udp://192.0.2.1:53", "tls://dns.example", "https://host/path",
// "rcode://refused", "system", ...) with optional per-upstream options after
// a "#" (a proxy name, "disable-ipv6=true").
//
// Parsing is pure: it allocates the result and touches no shared state. The
// display forms serve log and error messages only and are never parsed back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/net.h"
#include "common/result.h"
#include "dns/types.h"

namespace quarn::dns {

// An IP address or a host name kept exactly as written.
class HostOrIp {
 public:
  HostOrIp() = default;
  explicit HostOrIp(IpAddr ip) : value_(ip) {}
  explicit HostOrIp(std::string name) : value_(std::move(name)) {}

  bool is_ip() const noexcept { return std::holds_alternative<IpAddr>(value_); }
  const IpAddr* ip() const noexcept { return std::get_if<IpAddr>(&value_); }
  const std::string* name() const noexcept { return std::get_if<std::string>(&value_); }

  // The address in standard text form (IPv6 compressed, no brackets) or the
  // host name.
  std::string to_string() const;

  friend bool operator==(const HostOrIp&, const HostOrIp&) = default;

 private:
  std::variant<std::string, IpAddr> value_;
};

enum class NameServerKind : std::uint8_t { System, Udp, Tcp, Tls, Https, RCode };

struct NameServerUrl {
  NameServerKind kind = NameServerKind::System;
  HostOrIp host;               // udp, tcp, tls, https
  std::uint16_t port = 0;      // udp, tcp, tls, https: 1-65535
  std::string server_name;     // tls, https: the display text of the host
  std::string path;            // https: verbatim, query string included
  std::string rcode_name;      // rcode: "success", "refused", ...
  Rcode rcode = Rcode::NoError;  // rcode: 0-5

  // "system", "udp://host:53", "tls://host:853#name",
  // "https://host:443/path#name", "rcode://refused". The https path is
  // shown in its log form (see doh_path_for_log): no query string, no token.
  std::string to_string() const;

  friend bool operator==(const NameServerUrl&, const NameServerUrl&) = default;
};

// A DNS-over-HTTPS path as log and error messages may show it: the query
// string and fragment are dropped, and every path segment that is not a
// plain word (ASCII letters, "-", "_" and "." only) is replaced by "***",
// since such segments commonly carry an account token
// ("/dns-query?token=x" gives "/dns-query", "/abc123" gives "/***").
std::string doh_path_for_log(std::string_view path);

class NameServerParseError {
 public:
  enum class Kind : std::uint8_t {
    EmptyInput,
    QuicNotSupported,
    UnsupportedScheme,
    InvalidHost,
    InvalidPort,
    UnsupportedRCode,
  };

  NameServerParseError() = default;
  NameServerParseError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const noexcept { return kind_; }
  // The offending piece of the input (empty for the variants without text).
  const std::string& text() const noexcept { return text_; }

  // "invalid host in nameserver: '{}'", ...
  std::string to_string() const;
  // The variant name, with the quoted text for the variants that carry one:
  // InvalidPort("0").
  std::string debug_string() const;

  friend bool operator==(const NameServerParseError&, const NameServerParseError&) = default;

 private:
  Kind kind_ = Kind::EmptyInput;
  std::string text_;
};

template <class T>
using NsResult = Result<T, NameServerParseError>;

struct NameServerEntry {
  NameServerUrl url;
  std::optional<std::string> proxy_name;
  bool disable_ipv6 = false;

  static NsResult<NameServerEntry> parse(std::string_view text);

  friend bool operator==(const NameServerEntry&, const NameServerEntry&) = default;
};

struct HostPort {
  HostOrIp host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// "host", "host:port", "[v6]", "[v6]:port", a bare IPv6 address; the
// default port when none is written.
NsResult<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);
NsResult<HostOrIp> parse_host_or_ip(std::string_view text);
NsResult<std::uint16_t> parse_port(std::string_view text);
// An rcode URL from one of the six names.
NsResult<NameServerUrl> parse_rcode(std::string_view text);

}  // namespace quarn::dns
