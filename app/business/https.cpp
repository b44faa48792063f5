#include "app/business/https.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "common/proxy.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/version.h"
#include "http/codec.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"

namespace quarn::business {

namespace asio = boost::asio;

namespace {

// Any byte but the controls other than tab.
bool header_value_ok(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Resolves, connects and runs the TLS handshake.
Task<Result<ConnPtr, std::string>> https_connect(std::string host, std::uint16_t port) {
  auto addrs = co_await resolve_addrs_with(nullptr, host, port);
  if (!addrs) co_return unexpected(fmt::format("resolve {}: {}", host, addrs.error().to_string()));
  auto socket = co_await connect_tcp_candidates(std::move(*addrs));
  if (!socket) co_return unexpected(fmt::format("connect to {}:{}: {}", host, port, socket.error().to_string()));
  transport::TlsConfig tls;
  tls.sni = host;
  tls.alpn = {"http/1.1"};
  auto layer = transport::TlsLayer::create(std::move(tls));
  if (!layer) co_return unexpected(fmt::format("TLS setup for {}: {}", host, layer.error().to_string()));
  auto stream = co_await layer->connect(transport::make_socket_conn(std::move(*socket)));
  if (!stream) co_return unexpected(fmt::format("TLS handshake with {}: {}", host, stream.error().to_string()));
  co_return std::move(*stream);
}

// A plain TCP connection to this machine's loopback.
Task<Result<ConnPtr, std::string>> loopback_connect(std::uint16_t port) {
  const auto ip = IpAddr::parse_v4("127.0.0.1");
  std::vector<SocketAddr> candidates = {SocketAddr(*ip, port)};
  auto socket = co_await connect_tcp_candidates(std::move(candidates));
  if (!socket) co_return unexpected(fmt::format("connect to 127.0.0.1:{}: {}", port, socket.error().to_string()));
  co_return transport::make_socket_conn(std::move(*socket));
}

enum class Carrier : std::uint8_t { Tls, LoopbackPlain };

Task<Result<ConnPtr, std::string>> connect_by(Carrier carrier, std::string host, std::uint16_t port) {
  if (carrier == Carrier::Tls) co_return co_await https_connect(std::move(host), port);
  co_return co_await loopback_connect(port);
}

// A failure before the reply's head came.
Unexpected<HttpsFailure> early(std::string text) { return unexpected(HttpsFailure{std::move(text), false}); }

// `head_seen` is the caller's: it outlives this exchange when a time limit
// abandons it.
Task<Result<HttpsReply, HttpsFailure>> exchange_inner(HttpsRequest request, HttpsLimits limits, Carrier carrier,
                                                      bool& head_seen) {
  const config::Url& url = request.url;
  const bool tls = carrier == Carrier::Tls;
  if (url.scheme != (tls ? "https" : "http")) co_return early(fmt::format("unsupported URL scheme '{}'", url.scheme));
  const auto port = url.port_or_default();
  if (url.host.empty() || !port) co_return early("URL has no host");
  const std::string host(url.bare_host());
  if (!tls && host != "127.0.0.1") co_return early(fmt::format("{} is not this machine's loopback", host));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer connect_timer(co_await asio::this_coro::executor);
  connect_timer.expires_after(limits.connect);
  auto raced =
      co_await (connect_by(carrier, host, *port) || connect_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return early(fmt::format("connect timed out after {}", format_duration(limits.connect)));
  auto connected = std::move(std::get<0>(raced));
  if (!connected) co_return early(std::move(connected).error());
  ConnPtr conn = std::move(*connected);

  http::HeaderMap headers;
  headers.append("host", config::host_header(url.host, *port, tls));
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) co_return early(fmt::format("invalid header name {}", quote_debug(name)));
    if (!header_value_ok(value)) co_return early(fmt::format("invalid header value for '{}'", name));
    headers.append(name, value);
  }
  headers.append("user-agent", kUserAgent);
  if (request.method != "GET" || !request.body.empty()) headers.append("content-length", std::to_string(request.body.size()));
  headers.append("connection", "close");
  std::string bytes = http::serialize_request_head(request.method, url.request_target(), http::Version::Http11, headers);
  bytes += request.body;
  const ConstByteSpan out(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto w = co_await write_all(*conn, out); !w) co_return early(fmt::format("write: {}", w.error().to_string()));
  if (auto f = co_await conn->poll_flush(); !f) co_return early(fmt::format("write: {}", f.error().to_string()));

  auto parsed = co_await config::read_http_response(*conn, limits.max_body + http::kMaxResponseHeadBytes, &head_seen);
  if (!parsed) {
    const bool in_body = parsed.error().kind == config::FetchError::Kind::Body;
    // A reply over the cap is named the same whether its head declared the
    // size or its bytes showed it.
    if (parsed.error().message.starts_with("response exceeds max body size")) {
      co_return unexpected(HttpsFailure{"reply exceeds the size limit", in_body});
    }
    co_return unexpected(HttpsFailure{std::move(parsed).error().message, in_body});
  }
  if (parsed->body.size() > limits.max_body) co_return unexpected(HttpsFailure{"reply exceeds the size limit", true});
  HttpsReply reply;
  reply.status = parsed->head.status;
  reply.reason = parsed->head.reason;
  reply.body.assign(parsed->body.begin(), parsed->body.end());
  co_return reply;
}

Task<Result<HttpsReply, HttpsFailure>> exchange_within(HttpsRequest request, HttpsLimits limits, Carrier carrier) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limits.total);
  const Duration total = limits.total;
  bool head_seen = false;
  auto raced = co_await (exchange_inner(std::move(request), limits, carrier, head_seen) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return unexpected(HttpsFailure{fmt::format("request timed out after {}", format_duration(total)), head_seen});
  }
  co_return std::move(std::get<0>(raced));
}

}  // namespace

Task<Result<HttpsReply, HttpsFailure>> https_exchange(HttpsRequest request, HttpsLimits limits) {
  return exchange_within(std::move(request), limits, Carrier::Tls);
}

Task<Result<HttpsReply, HttpsFailure>> loopback_http_exchange(HttpsRequest request, HttpsLimits limits) {
  return exchange_within(std::move(request), limits, Carrier::LoopbackPlain);
}

std::string printable_body(std::string_view body, std::size_t max_bytes) {
  const std::string text = lossy_utf8(trim(body));
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) len = 1;
    const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp <= 0x9f);
    const std::size_t shown = control ? 1 : len;
    if (out.size() + shown > max_bytes) {
      out += "…";
      break;
    }
    if (control) {
      out += '?';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace quarn::business
