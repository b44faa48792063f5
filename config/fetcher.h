#pragma once
// The engine's own small HTTP/1.1 download client. It sends one GET with
// "Connection: close" over a connection obtained from any outbound's
// dial_tcp (DIRECT, a proxy, a group), optionally inside TLS verified
// against the built-in web roots, reads the response and follows redirects
// up to a limit.
//
// The body ends where the response says it ends: at Content-Length, at the
// last chunk of a chunked body, or at the server's close when neither is
// given. The whole response is held in memory and capped; a redirect from
// https to http is refused. URLs in error texts have their credentials and
// query strings left out (see redact_url), so errors can be logged as they
// are.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/tuning.h"
#include "config/raw_config.h"
#include "http/codec.h"

namespace quarn::config {

// The User-Agent of every download: the program's own (common/version.h).
std::string download_user_agent();

// The download settings of the runtime tuning, in their configured order.
struct DownloadTuning {
  Duration subscription_timeout = std::chrono::seconds(30);
  Duration provider_timeout = std::chrono::seconds(30);
  Duration geodata_timeout = std::chrono::seconds(60);
  Duration read_timeout = std::chrono::seconds(60);
  Duration subscription_poll_interval = std::chrono::seconds(60);
  std::uint64_t max_body_bytes = 268435456;
  std::uint8_t max_redirects = 5;

  static DownloadTuning from(const RuntimeTuning& t);
  // From the current process-wide tuning.
  static DownloadTuning current();
};

// ---- URLs ------------------------------------------------------------------

// An absolute URL with an authority ("scheme://[user@]host[:port]/path?q").
// The scheme and host are lower-cased; dot segments of the path are removed;
// bytes outside printable ASCII in the path and query are percent-encoded;
// the fragment is dropped.
struct Url {
  std::string scheme;
  bool has_credentials = false;
  std::string userinfo;
  std::string host;  // as written in the URL (an IPv6 literal keeps its brackets)
  std::optional<std::uint16_t> port;
  std::string path;  // starts with "/"
  std::optional<std::string> query;

  static Result<Url, std::string> parse(std::string_view text);
  // Resolves a reference (absolute, scheme-relative, absolute-path,
  // relative-path or query-only) against this URL.
  Result<Url, std::string> join(std::string_view reference) const;

  // The explicit port, else 80 for http and 443 for https.
  std::optional<std::uint16_t> port_or_default() const;
  // The host without IPv6 brackets.
  std::string_view bare_host() const;
  // The path followed by "?" and the query when there is one.
  std::string request_target() const;
  std::string to_string() const;
  // scheme://host[:port]/path, with "?…" standing for a query and no
  // credentials: the form written into logs and error texts.
  std::string redacted() const;
};

// The log form of a URL text: Url::redacted() when it parses, else the text
// up to its first "?" or "#" with any "user@" part removed.
std::string redact_url(std::string_view text);

// The Host header value: the host alone on the scheme's default port (443
// with TLS, 80 without), else "host:port".
std::string host_header(std::string_view host, std::uint16_t port, bool tls);

// ---- Responses -------------------------------------------------------------

// Parses the status line and headers (at most 64) into `head`; returns the
// bytes of the head up to and including the empty line. `nullopt` when the
// empty line that ends the head has not arrived yet; an error text
// ("response parse error: …", "response missing status code") when the
// head is malformed.
Result<std::optional<std::size_t>, std::string> parse_download_head(std::string_view bytes, http::ResponseHead& head);

// How far a response has arrived: its head and body are complete, more
// bytes are needed, or the body runs until the server closes.
enum class ResponseProgress : std::uint8_t { NeedMore, Complete, UntilClose };
ResponseProgress response_progress(std::string_view bytes);

// The status with its canonical reason phrase ("404 Not Found"); the
// server's own phrase for codes without one.
std::string status_text(int status, std::string_view server_reason);

struct ParsedResponse {
  http::ResponseHead head;
  std::vector<std::uint8_t> body;  // transfer coding removed
};

// A complete response (the server has closed, or response_progress said
// Complete): its head and its body per Content-Length or chunked coding,
// else everything after the head. Errors: the head errors,
// "incomplete HTTP response (no header terminator)", "response body
// truncated: …", "invalid chunked body", "unsupported transfer coding
// '…'", "invalid Content-Length …".
Result<ParsedResponse, std::string> parse_full_response(std::string_view bytes);

// The three outcomes of one request of the redirect-following fetch.
struct FetchBody {
  std::vector<std::uint8_t> bytes;
};
struct FetchRedirect {
  std::string location;
};
using FetchStep = std::variant<FetchBody, FetchRedirect>;
// 2xx: the body; 3xx: the Location ("HTTP {} redirect without Location
// header", "non-UTF-8 Location header: {}"); else "HTTP {}".
Result<FetchStep, std::string> parse_response(std::string_view bytes);

// ---- Fetching --------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Why a fetch failed: the request could not be made or answered, the server
// answered with a status outside 200 to 399 (`status`, `status_text` set),
// or the body could not be read in full.
struct FetchError {
  enum class Kind : std::uint8_t { Request, Status, Body };
  Kind kind = Kind::Request;
  std::string message;
  int status = 0;
  std::string status_text;
};

// Reads one response from `stream` (which it owns for the call): the head,
// then the body by its framing, at most `max_bytes` of head and body data.
// `head_seen`, when given, is set once the head has been read, also for a
// read that is abandoned later (by a time limit).
Task<Result<ParsedResponse, FetchError>> read_http_response(ProxyConn& stream, std::uint64_t max_bytes,
                                                            bool* head_seen = nullptr);

struct FetchOptions {
  Duration read_timeout = std::chrono::seconds(60);
  std::uint64_t max_body_bytes = 268435456;
  std::uint8_t max_redirects = 5;
  // Bounds the whole fetch, redirects included: "request timed out after {}".
  std::optional<Duration> total_timeout;
  // Sent after the standard headers; a header of the same name as a
  // standard one (User-Agent, Accept) takes its place. Names must be HTTP
  // tokens and values free of control bytes other than tab.
  HeaderList headers;
  // A status outside 200 to 399 reads "HTTP {status text}: {first 200
  // characters of the body}" instead of "HTTP {code}"; after a redirect to
  // another host or port only "HTTP {status text}", so that the caller
  // learns nothing of the body another service answered.
  bool status_error_with_body = false;
};

// Fetches `url` through `outbound` and returns the body. Nothing is logged.
Task<Result<std::vector<std::uint8_t>, FetchError>> fetch_url(std::string url, std::shared_ptr<ProxyAdapter> outbound,
                                                              FetchOptions options);

// The fetch with the download settings (read time-out, body cap, redirect
// limit) and no overall deadline; errors are their message texts.
Task<Result<std::vector<std::uint8_t>, std::string>> fetch_via_proxy_with_tuning(DownloadTuning tuning,
                                                                                 std::string url,
                                                                                 std::shared_ptr<ProxyAdapter> outbound);

// The first entry's "name" of a configuration's `proxies` list, looked up in
// the built proxies.
std::shared_ptr<Proxy> first_named_proxy(const std::optional<std::vector<ProxyEntry>>& proxies,
                                         const std::unordered_map<std::string, ProxyPtr>& built);

}  // namespace quarn::config
