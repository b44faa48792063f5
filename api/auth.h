#pragma once
// The controller's request guards: the bearer-token layers of the main and
// the stream routes, and, when no secret is set, the refusal of requests
// that a web page could have sent (a foreign Origin, or a Host that is not
// an IP literal or localhost, as DNS rebinding would give).

#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"
#include "http/codec.h"

namespace quarn::api {

// The token of an authorization header that is visible ASCII and starts
// with exactly "Bearer " or "bearer "; nothing otherwise.
std::optional<std::string_view> bearer_token(const http::HeaderMap& headers);
// Equal texts, compared in constant time once the lengths agree.
bool token_matches(std::string_view token, std::string_view secret) noexcept;

// A secret that a client can send as a bearer token: printable ASCII with
// no blank at either end (header values are trimmed, and other bytes make
// the header count as absent). The empty secret fits.
bool secret_fits_header(std::string_view secret) noexcept;

// The main routes: the header alone decides. True also when the secret is
// empty.
bool header_auth_passes(std::string_view secret, const http::HeaderMap& headers);
// The stream routes: a bearer header wins; else the "token" query
// parameter.
bool stream_auth_passes(std::string_view secret, const http::HeaderMap& headers, const QueryMap& query);

// True for an Origin whose host is a loopback address or localhost.
bool origin_is_loopback(std::string_view origin);
// True for a Host that is an IP literal or localhost, with or without a
// port.
bool host_is_literal_or_localhost(std::string_view host);

}  // namespace quarn::api
