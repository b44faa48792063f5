#include "listener/http_rules.h"

#include <array>

#include "common/base64.h"
#include "common/log.h"
#include "common/metadata.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn::http {

namespace {

constexpr std::string_view kHttpRulesLogTarget = "quarn_listener::http";

template <class F>
void split_commas(std::string_view v, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = v.find(',', start);
    f(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

std::string ascii_lower_copy(std::string_view s) { return ascii_lower(s); }

// Host and optional port text of an authority as written (brackets kept).
struct AuthorityParts {
  std::string_view host;
  std::optional<std::string_view> port;
};

AuthorityParts split_authority(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close != std::string_view::npos) {
      AuthorityParts p{a.substr(0, close + 1), std::nullopt};
      if (close + 1 < a.size() && a[close + 1] == ':') p.port = a.substr(close + 2);
      return p;
    }
    return {a, std::nullopt};
  }
  const std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return {a, std::nullopt};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  auto n = parse_int<std::uint16_t>(text);
  if (!n) return std::nullopt;
  return *n;
}

constexpr std::array<std::string_view, 9> kRequestHopByHop = {
    "connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "expect",     "te",               "transfer-encoding", "upgrade"};
constexpr std::array<std::string_view, 7> kResponseHopByHop = {
    "connection", "proxy-connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "upgrade"};

}  // namespace

// ---- Local responses --------------------------------------------------------------

LocalResponse local_error(std::uint16_t status, std::string_view text) {
  LocalResponse r;
  r.status = status;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.headers.append("content-length", std::to_string(text.size()));
  r.headers.append("connection", "close");
  r.body = std::string(text);
  return r;
}

LocalResponse proxy_auth_required() {
  LocalResponse r;
  r.status = 407;
  r.headers.append("proxy-authenticate", "Basic realm=\"quarn-core\"");
  r.headers.append("content-length", "0");
  r.headers.append("connection", "close");
  return r;
}

LocalResponse failure_response(const ProxyFailure& failure) {
  if (failure.kind == ProxyFailure::Kind::BadRequest) return local_error(400, failure.text);
  log::emit(log::Level::Debug, kHttpRulesLogTarget, "HTTP proxy upstream request failed",
            {log::field("message", failure.text)});
  return local_error(502, "Bad Gateway");
}

// ---- Authorities ----------------------------------------------------------------------

bool parse_authority(std::string_view text) {
  Target t;
  if (text.empty() || text.front() == '/' || text == "*") return false;
  if (!parse_target(text, t)) return false;
  return !t.has_scheme && t.has_authority;
}

Result<HostPort, std::string> authority_host_port(std::string_view authority, std::uint16_t default_port) {
  if (authority.find('@') != std::string_view::npos) return unexpected(std::string("authority must not contain userinfo"));
  HostPort out;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    const std::string_view inner =
        close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
    if (inner.empty()) return unexpected(std::string("empty authority host"));
    if (close == std::string_view::npos) return unexpected(std::string("authority IPv6 literal is malformed"));
    out.host = std::string(inner);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return unexpected(std::string("authority has invalid text after IPv6 literal"));
      port_text = authority.substr(close + 2);
    }
  } else {
    const std::size_t first = authority.find(':');
    const std::string_view host = authority.substr(0, first);
    if (host.empty()) return unexpected(std::string("empty authority host"));
    out.host = std::string(host);
    const std::size_t last = authority.rfind(':');
    if (last != std::string_view::npos) port_text = authority.substr(last + 1);
  }
  if (!is_clean_host(out.host)) return unexpected(std::string("authority host is malformed"));
  if (port_text) {
    auto p = read_port(*port_text);
    if (!p) return unexpected(std::string("authority port is invalid"));
    out.port = *p;
  } else {
    out.port = default_port;
  }
  return out;
}

bool authority_matches(std::string_view a, std::string_view b, std::uint16_t default_port) {
  const AuthorityParts pa = split_authority(a);
  const AuthorityParts pb = split_authority(b);
  if (!ascii_iequals(pa.host, pb.host)) return false;
  auto port_of = [&](const AuthorityParts& p) -> std::optional<std::uint16_t> {
    if (!p.port) return default_port;
    return read_port(*p.port);
  };
  const auto qa = port_of(pa);
  const auto qb = port_of(pb);
  return qa && qb && *qa == *qb;
}

Result<std::optional<std::string>, std::string> optional_host_authority(const HeaderMap& headers) {
  const auto values = headers.all("host");
  if (values.empty()) return std::optional<std::string>{};
  if (values.size() > 1) return unexpected(std::string("multiple Host headers"));
  const std::string_view v = values.front();
  if (!is_visible_ascii(v)) return unexpected(std::string("Host header is not valid ASCII"));
  if (v.empty() || !parse_authority(v)) return unexpected(std::string("Host header is not a valid authority"));
  auto hp = authority_host_port(v, 0);
  if (!hp) return unexpected(std::move(hp).error());
  return std::optional<std::string>(std::string(v));
}

// ---- Targets ------------------------------------------------------------------------------

Result<OrdinaryTarget, ProxyFailure> ordinary_target(const RequestHead& head) {
  const Target& uri = head.target;
  auto bad = [](std::string t) { return unexpected(ProxyFailure::bad_request(std::move(t))); };
  std::string authority;
  if (uri.has_scheme) {
    if (!ascii_iequals(uri.scheme, "http")) return bad("unsupported ordinary proxy scheme " + quote_debug(uri.scheme));
    if (!uri.has_authority) return bad("absolute URI is missing authority");
    auto host = optional_host_authority(head.headers);
    if (!host) return bad(std::move(host).error());
    if (*host) {
      if (!authority_matches(uri.authority, **host, 80)) return bad("Host does not match absolute-form authority");
    } else if (head.version == Version::Http11) {
      return bad("Host header is required");
    }
    authority = uri.authority;
  } else if (!uri.has_authority && !uri.path_and_query.empty() && uri.path_and_query.front() == '/') {
    auto host = optional_host_authority(head.headers);
    if (!host) return bad(std::move(host).error());
    if (!*host) return bad("Host header is required");
    authority = **host;
  } else {
    return bad("ordinary proxy request must use absolute-form http URI or origin-form with Host");
  }
  // The request line sent on must carry a path: an absolute URI with no
  // path (or only a query) would otherwise go out with an empty target.
  if (uri.path_and_query.empty() || uri.path_and_query.front() != '/') {
    return bad("ordinary proxy request must use absolute-form http URI or origin-form with Host");
  }
  auto hp = authority_host_port(authority, 80);
  if (!hp) return bad(std::move(hp).error());
  return OrdinaryTarget{std::move(authority), uri.path_and_query, hp->port};
}

Result<std::string, std::string> connect_target(const RequestHead& head) {
  const Target& uri = head.target;
  std::string authority;
  if (uri.has_authority) {
    authority = uri.authority;
  } else {
    std::string_view path = uri.path_and_query;
    path = path.substr(0, path.find('?'));
    if (!parse_authority(path)) return unexpected(std::string("CONNECT target must be an authority"));
    authority = std::string(path);
  }
  if (uri.has_scheme) return unexpected(std::string("CONNECT target must not include a scheme"));
  auto host = optional_host_authority(head.headers);
  if (!host) return unexpected(std::move(host).error());
  if (*host) {
    if (!authority_matches(authority, **host, 443)) return unexpected(std::string("Host does not match CONNECT authority"));
  } else if (head.version == Version::Http11) {
    return unexpected(std::string("Host header is required"));
  }
  auto hp = authority_host_port(authority, 443);
  if (!hp) return unexpected(std::move(hp).error());
  return authority;
}

// ---- Authentication ------------------------------------------------------------------------

std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto decoded = quarn::decode_base64_strict(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

AuthOutcome authenticate(const std::shared_ptr<const AuthConfig>& auth, const SocketAddr& src,
                         const HeaderMap& headers) {
  const auto required = auth_for_client(auth, src);
  if (!required) return {true, std::nullopt};
  const auto value = headers.first("proxy-authorization");
  if (!value || value->empty() || !is_visible_ascii(*value)) return {};
  const std::size_t ws = value->find_first_of(" \t");
  if (ws == std::string_view::npos) return {};
  const std::string_view scheme = value->substr(0, ws);
  if (scheme.size() != 5 || !ascii_iequals(scheme, "basic")) return {};
  const auto decoded = decode_base64_strict(trim_ows(value->substr(ws + 1)));
  if (!decoded || check_utf8(*decoded)) return {};
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  const std::string_view user = std::string_view(*decoded).substr(0, colon);
  const std::string_view password = std::string_view(*decoded).substr(colon + 1);
  if (required->credentials->verify(user, password)) return {true, std::string(user)};
  log::emit(log::Level::Warn, kHttpRulesLogTarget, "HTTP proxy authentication failed",
            {log::field("src_addr", src.to_string()), log::field("username", user)});
  return {};
}

// ---- Framing ---------------------------------------------------------------------------------

Result<void, std::string> validate_connect_framing(const HeaderMap& headers) {
  if (headers.contains("transfer-encoding")) return unexpected(std::string("CONNECT must not include Transfer-Encoding"));
  std::optional<std::uint64_t> previous;
  for (std::string_view v : headers.all("content-length")) {
    if (!is_visible_ascii(v)) return unexpected(std::string("CONNECT Content-Length is not valid ASCII"));
    auto n = parse_int<std::uint64_t>(trim_ows(v));
    if (!n) return unexpected(std::string("CONNECT Content-Length is invalid"));
    if (previous && *previous != *n) return unexpected(std::string("CONNECT has conflicting Content-Length headers"));
    previous = *n;
  }
  if (previous && *previous != 0) return unexpected(std::string("CONNECT must not include a request body"));
  return {};
}

Result<bool, std::string> validate_request_framing(const HeaderMap& headers) {
  const auto lengths = headers.all("content-length");
  if (!lengths.empty()) {
    if (!is_visible_ascii(lengths.front())) return unexpected(std::string("Content-Length is not valid ASCII"));
    for (std::size_t i = 1; i < lengths.size(); ++i) {
      if (lengths[i] != lengths.front()) return unexpected(std::string("conflicting Content-Length headers"));
    }
  }
  const auto codings = headers.all("transfer-encoding");
  for (std::string_view v : codings) {
    if (!is_visible_ascii(v)) return unexpected(std::string("Transfer-Encoding is not valid ASCII"));
  }
  if (codings.empty()) return false;
  if (codings.size() != 1 || !ascii_iequals(trim_ows(codings.front()), "chunked")) {
    return unexpected(std::string("Transfer-Encoding must contain exactly one chunked coding"));
  }
  if (!lengths.empty()) return unexpected(std::string("request must not contain both Content-Length and Transfer-Encoding"));
  return true;
}

// ---- Connection and Upgrade headers -------------------------------------------------------------

Result<std::vector<std::string>, std::string> connection_tokens(const HeaderMap& headers) {
  std::vector<std::string> out;
  for (std::string_view v : headers.all("connection")) {
    if (!is_visible_ascii(v)) return unexpected(std::string("Connection header is not valid ASCII"));
    std::optional<std::string> failure;
    split_commas(v, [&](std::string_view item) {
      if (failure) return;
      item = trim_ows(item);
      if (item.empty()) {
        failure = "Connection header contains an empty token";
      } else if (!is_http_token(item)) {
        failure = "Connection header contains an invalid token";
      } else {
        out.push_back(ascii_lower_copy(item));
      }
    });
    if (failure) return unexpected(std::move(*failure));
  }
  return out;
}

Result<std::vector<std::string>, std::string> upgrade_protocols(const HeaderMap& headers) {
  std::vector<std::string> out;
  for (std::string_view v : headers.all("upgrade")) {
    if (!is_visible_ascii(v)) return unexpected(std::string("Upgrade header is not valid ASCII"));
    bool bad = false;
    split_commas(v, [&](std::string_view item) {
      if (bad) return;
      item = trim_ows(item);
      const std::size_t slash = item.find('/');
      bool ok;
      if (slash == std::string_view::npos) {
        ok = is_http_token(item);
      } else {
        ok = is_http_token(item.substr(0, slash)) && is_http_token(item.substr(slash + 1));
      }
      if (!ok) {
        bad = true;
      } else {
        out.emplace_back(item);
      }
    });
    if (bad) return unexpected(std::string("Upgrade header contains an invalid protocol"));
  }
  return out;
}

Result<std::optional<UpgradeOffer>, std::string> upgrade_request(const HeaderMap& headers, Version version) {
  auto tokens = connection_tokens(headers);
  if (!tokens) return unexpected(std::move(tokens).error());
  bool named = false;
  for (const auto& t : *tokens) named = named || t == "upgrade";
  if (named) {
    if (version != Version::Http11) return unexpected(std::string("Upgrade requires HTTP/1.1 and Connection: upgrade"));
    auto protocols = upgrade_protocols(headers);
    if (!protocols) return unexpected(std::string("Upgrade header must contain valid protocol tokens"));
    if (protocols->empty()) return unexpected(std::string("Upgrade header must not be empty"));
    UpgradeOffer offer;
    for (std::size_t i = 0; i < protocols->size(); ++i) {
      if (i) offer.header_value += ", ";
      offer.header_value += (*protocols)[i];
    }
    for (unsigned char c : offer.header_value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return unexpected(std::string("Upgrade header cannot be represented"));
    }
    offer.protocols = std::move(*protocols);
    return std::optional<UpgradeOffer>(std::move(offer));
  }
  if (headers.contains("upgrade")) return unexpected(std::string("Upgrade requires HTTP/1.1 and Connection: upgrade"));
  return std::optional<UpgradeOffer>{};
}

Result<void, ProxyFailure> strip_request_hop_by_hop(HeaderMap& headers) {
  auto tokens = connection_tokens(headers);
  if (!tokens) return unexpected(ProxyFailure::bad_request(std::move(tokens).error()));
  for (const auto& t : *tokens) {
    if (!is_http_token(t)) return unexpected(ProxyFailure::bad_request("Connection header names an invalid field"));
  }
  for (const auto& t : *tokens) headers.remove(t);
  for (std::string_view name : kRequestHopByHop) headers.remove(name);
  return {};
}

Result<void, ProxyFailure> sanitize_response(HeaderMap& headers) {
  auto tokens = connection_tokens(headers);
  if (!tokens) return unexpected(ProxyFailure::upstream(std::move(tokens).error()));
  for (const auto& t : *tokens) {
    if (!is_http_token(t)) return unexpected(ProxyFailure::upstream("upstream Connection header names an invalid field"));
  }
  for (const auto& t : *tokens) headers.remove(t);
  for (std::string_view name : kResponseHopByHop) headers.remove(name);
  return {};
}

Result<std::string, ProxyFailure> selected_upgrade_response(const HeaderMap& headers,
                                                            const std::vector<std::string>& offered) {
  auto up = [](std::string t) { return unexpected(ProxyFailure::upstream(std::move(t))); };
  auto tokens = connection_tokens(headers);
  if (!tokens) return up(std::move(tokens).error());
  bool named = false;
  for (const auto& t : *tokens) named = named || t == "upgrade";
  if (!named) return up("101 response is missing Connection: upgrade");
  auto protocols = upgrade_protocols(headers);
  if (!protocols) return up(std::move(protocols).error());
  if (protocols->size() != 1) return up("101 response must select exactly one Upgrade protocol");
  const std::string& chosen = protocols->front();
  bool requested = false;
  for (const auto& o : offered) requested = requested || (o.size() == chosen.size() && ascii_iequals(o, chosen));
  if (!requested) return up("101 response selected an unrequested Upgrade protocol");
  for (unsigned char c : chosen) {
    if (c <= 0x08 || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return up("101 response Upgrade protocol is invalid");
  }
  return chosen;
}

Result<void, ProxyFailure> sanitize_upgrade_response(HeaderMap& headers, std::string_view selected) {
  auto r = sanitize_response(headers);
  if (!r) return r;
  headers.set("connection", "upgrade");
  headers.set("upgrade", selected);
  return {};
}

}  // namespace quarn::http
