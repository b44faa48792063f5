#pragma once
// One HTTPS request and its reply, as the account client and usage
// telemetry send them: the host resolved by the system resolver (on the
// blocking pool), TCP, the general TLS backend with the built-in roots and
// verification always on, one HTTP/1.1 request with "connection: close",
// the reply read under a body cap. No proxy variable is looked at, and a
// redirect is just another status for the caller to judge.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "common/tuning.h"
#include "config/fetcher.h"

namespace quarn::business {

struct HttpsRequest {
  std::string method;  // "GET", "POST"
  config::Url url;
  // Sent in this order after "host"; "user-agent", "content-length" (for a
  // POST or a body) and "connection" are added after them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpsReply {
  std::uint16_t status = 0;
  std::string reason;  // as the server wrote it
  std::string body;    // transfer coding removed
};

// Why an exchange failed, and whether the reply's head had come by then
// (so that it was its body that could not be read in full).
struct HttpsFailure {
  std::string text;
  bool reading_body = false;
};

struct HttpsLimits {
  // Name lookup, TCP connect and TLS handshake together.
  Duration connect = std::chrono::seconds(10);
  // The whole exchange, connecting included.
  Duration total = std::chrono::seconds(60);
  // The reply's bytes beyond its head.
  std::size_t max_body = std::size_t{16} << 20;
};

// Sends the request and reads the whole reply. A failure to resolve,
// connect, handshake, write or read, a timeout, a malformed reply or one
// over the cap is a failure; any status is a reply.
Task<Result<HttpsReply, HttpsFailure>> https_exchange(HttpsRequest request, HttpsLimits limits);

// The same exchange in plain HTTP with a server on 127.0.0.1 (the local
// controller): the URL must be http://127.0.0.1[:port]/…
Task<Result<HttpsReply, HttpsFailure>> loopback_http_exchange(HttpsRequest request, HttpsLimits limits);

// A reply body as an error message may show it: blanks trimmed, cut at
// `max_bytes` (on a character boundary, "…" appended when cut), invalid
// UTF-8 replaced, and every control character but tab shown as "?", so
// that an error page can neither flood nor drive the terminal.
std::string printable_body(std::string_view body, std::size_t max_bytes = 4096);

}  // namespace quarn::business
