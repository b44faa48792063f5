#pragma once
// The rules the HTTP proxy inbound applies to request and response heads:
// proxy authentication, message framing, request targets and authorities,
// connection-scoped (hop-by-hop) headers, protocol upgrades, and the local
// responses it answers refusals with. All pure: they read a head and return
// a value or a failure text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth.h"
#include "common/net.h"
#include "common/result.h"
#include "http/codec.h"

namespace quarn::http {

// Failure of ordinary request handling.
struct ProxyFailure {
  enum class Kind : std::uint8_t { BadRequest, Upstream } kind = Kind::BadRequest;
  std::string text;

  static ProxyFailure bad_request(std::string t) { return {Kind::BadRequest, std::move(t)}; }
  static ProxyFailure upstream(std::string t) { return {Kind::Upstream, std::move(t)}; }
};

// A response the proxy writes itself: a complete, small message.
struct LocalResponse {
  std::uint16_t status = 200;
  HeaderMap headers;
  std::string body;
};

// Status, three headers (content-type, content-length, connection: close)
// and the text as body.
LocalResponse local_error(std::uint16_t status, std::string_view text);
// 407 with the Basic challenge, content-length 0 and connection: close.
LocalResponse proxy_auth_required();
// 400 for BadRequest; 502 "Bad Gateway" for Upstream (the text is logged at
// debug level, never sent).
LocalResponse failure_response(const ProxyFailure& failure);

// ---- Authorities and targets ------------------------------------------------------

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::uint16_t port = 0;
};

Result<HostPort, std::string> authority_host_port(std::string_view authority, std::uint16_t default_port);
bool authority_matches(std::string_view a, std::string_view b, std::uint16_t default_port);
// The Host header's authority, none without a Host header, or a failure text.
Result<std::optional<std::string>, std::string> optional_host_authority(const HeaderMap& headers);
// Parses a text as an authority (host with optional port).
bool parse_authority(std::string_view text);

struct OrdinaryTarget {
  std::string authority;
  std::string path_and_query;
  std::uint16_t port = 80;
};

// The destination of an ordinary (non-CONNECT) request.
Result<OrdinaryTarget, ProxyFailure> ordinary_target(const RequestHead& head);

// The validated authority of a CONNECT request, or a failure text.
Result<std::string, std::string> connect_target(const RequestHead& head);

// ---- Authentication -----------------------------------------------------------------

// The outcome of checking proxy credentials.
struct AuthOutcome {
  bool accepted = false;
  std::optional<std::string> user;  // set when verified credentials were given
};

// Checks the request against `auth`. A wrong user or password is logged
// once at warning level with the peer address and user name; every other
// refusal is silent.
AuthOutcome authenticate(const std::shared_ptr<const AuthConfig>& auth, const SocketAddr& src,
                         const HeaderMap& headers);

// Strict standard Base64 (canonical padding, no trailing bits).
std::optional<std::string> decode_base64_strict(std::string_view text);

// ---- Framing and upgrades -------------------------------------------------------------

Result<void, std::string> validate_connect_framing(const HeaderMap& headers);
// Yields whether the body uses the chunked coding.
Result<bool, std::string> validate_request_framing(const HeaderMap& headers);

struct UpgradeOffer {
  std::vector<std::string> protocols;
  std::string header_value;
};

Result<std::optional<UpgradeOffer>, std::string> upgrade_request(const HeaderMap& headers, Version version);

// ---- Hop-by-hop rules -------------------------------------------------------------------

Result<std::vector<std::string>, std::string> connection_tokens(const HeaderMap& headers);
Result<std::vector<std::string>, std::string> upgrade_protocols(const HeaderMap& headers);

// Removes the headers the request's Connection header names and the
// request hop-by-hop set.
Result<void, ProxyFailure> strip_request_hop_by_hop(HeaderMap& headers);
// Removes the headers the response's Connection header names and the
// response hop-by-hop set; unchanged on failure.
Result<void, ProxyFailure> sanitize_response(HeaderMap& headers);
// The protocol a 101 response selected among those offered.
Result<std::string, ProxyFailure> selected_upgrade_response(const HeaderMap& headers,
                                                            const std::vector<std::string>& offered);
// Sanitises a 101 and leaves exactly connection: upgrade and the selected
// upgrade.
Result<void, ProxyFailure> sanitize_upgrade_response(HeaderMap& headers, std::string_view selected);

}  // namespace quarn::http
