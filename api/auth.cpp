/*
 * Judges a request from its headers and query alone, keeping no state between calls.
 * header_auth_passes and stream_auth_passes let everything through when the secret is empty;
 * otherwise they take a candidate from bearer_token, the stream one failing that from the query,
 * and hand it to token_matches. The Origin and Host checks share host_part, which cuts an
 * authority down to its host so that it can be tried as localhost, then as IPv4, then as IPv6.
 */
#include "api/auth.h"

#include "common/net.h"
#include "common/text.h"

namespace quarn::api {

std::optional<std::string_view> bearer_token(const http::HeaderMap& headers) {
  auto value = headers.first("authorization");
  if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
  if (value->size() < 7) return std::nullopt;
  const std::string_view scheme = value->substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return std::nullopt;
  return value->substr(7);
}

bool token_matches(std::string_view token, std::string_view secret) noexcept {
  if (token.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differing bits pile up and are never cleared: 'a' against 'b' leaves 0x03 for good. Leaving
    // the loop at the first difference would let the time taken show how many leading bytes were
    // right.
    diff |= static_cast<unsigned char>(token[i] ^ secret[i]);
  }
  return diff == 0;
}

bool secret_fits_header(std::string_view secret) noexcept {
  return http::is_visible_ascii(secret) && trim_ows(secret).size() == secret.size();
}

bool header_auth_passes(std::string_view secret, const http::HeaderMap& headers) {
  if (secret.empty()) return true;
  auto token = bearer_token(headers);
  return token && token_matches(*token, secret);
}

bool stream_auth_passes(std::string_view secret, const http::HeaderMap& headers, const QueryMap& query) {
  if (secret.empty()) return true;
  std::optional<std::string_view> candidate = bearer_token(headers);
  // Only an absent or unusable header lets the query speak. A well-formed bearer header with a
  // wrong token is refused even when the query holds the right one.
  if (!candidate) {
    if (const std::string* t = query.find("token")) candidate = *t;
  }
  return candidate && token_matches(*candidate, secret);
}

namespace {

// "host", "host:port", "[v6]" or "[v6]:port": the host part.
std::optional<std::string_view> host_part(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    // For "[::1]:9090" the bracket closes at index 4, so three characters from index 1 give "::1".
    return authority.substr(1, close - 1);
  }
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;  // a bare IPv6 address needs brackets here
  }
  return authority.substr(0, colon);
}

bool is_localhost(std::string_view host) { return ascii_lower(host) == "localhost"; }

}  // namespace

bool origin_is_loopback(std::string_view origin) {
  origin = trim_ows(origin);
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = origin.substr(sep + 3);
  // Userinfo must be refused before the host is cut out: "localhost:80@other" would be split at
  // its colon and pass as "localhost".
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  auto host = host_part(authority);
  if (!host) return false;
  if (is_localhost(*host)) return true;
  if (auto v4 = IpAddr::parse_v4(*host)) return v4->is_loopback();
  if (auto v6 = IpAddr::parse_v6(*host)) return v6->is_loopback();
  return false;
}

bool host_is_literal_or_localhost(std::string_view host_header) {
  auto host = host_part(trim_ows(host_header));
  if (!host) return false;
  if (is_localhost(*host)) return true;
  return IpAddr::parse_v4(*host).has_value() || IpAddr::parse_v6(*host).has_value();
}

}  // namespace quarn::api
