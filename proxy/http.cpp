#include "proxy/http.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"
#include "http/buffered_conn.h"
#include "transport/socket_conn.h"

namespace quarn {

namespace {

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// "host:port", with an IPv6 literal host in square brackets.
std::string join_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool target_is_clean(std::string_view target) {
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}


// Sets the first entry named `name` (ASCII case ignored) to the given name
// and value, or appends it.
void replace_or_append(HttpHeaderList& list, std::string_view name, std::string_view value) {
  for (auto& entry : list) {
    if (ascii_iequals(entry.first, name)) {
      entry.first.assign(name);
      entry.second.assign(value);
      return;
    }
  }
  list.emplace_back(std::string(name), std::string(value));
}

// The status code of a status line (without its line end), or the error.
QResult<std::uint16_t> parse_status_line(std::string_view raw) {
  if (check_utf8(raw)) return fail(QuarnError::proxy("http proxy: non-UTF-8 status line"));
  if (!raw.starts_with("HTTP/")) {
    return fail(QuarnError::proxy("http proxy: unexpected response line: " + quote_debug(raw)));
  }
  const std::string_view code = http::split_status_line(raw).code;
  auto status = parse_int<std::uint16_t>(code);
  if (!status) return fail(QuarnError::proxy("http proxy: invalid status code: " + quote_debug(code)));
  return *status;
}

}  // namespace

std::string http_connect_target(const Metadata& metadata) {
  if (!metadata.host.empty()) return join_host_port(metadata.host.view(), metadata.destination_port);
  return metadata.destination_display().to_string();
}

Task<QResult<ConnPtr>> run_http_connect(ConnPtr stream, std::string_view target, std::string_view request) {
  if (!target_is_clean(target)) {
    co_return fail(QuarnError::config("http proxy: CONNECT target contains whitespace or control bytes"));
  }
  const ConstByteSpan bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto w = co_await write_all(*stream, bytes); !w) co_return fail(QuarnError::io(std::move(w).error()));
  if (auto f = co_await stream->poll_flush(); !f) co_return fail(QuarnError::io(std::move(f).error()));

  // Lines end in CR LF only and are bounded one by one; the header lines
  // are counted, not read.
  static const http::ResponseRules rules = [] {
    http::ResponseRules r;
    r.max_headers = HttpAdapter::kMaxHeaders;
    r.max_line = HttpAdapter::kMaxLine;
    r.line_end = http::LineEnd::Crlf;
    r.fields = http::FieldSyntax::Tolerant;
    r.status_line = http::StatusSyntax::Raw;
    return r;
  }();
  // Room for the status line and one header line past the limit, each of
  // the longest length; the buffer grows only as far as a head needs.
  constexpr std::size_t kCapacity = (HttpAdapter::kMaxHeaders + 2) * HttpAdapter::kMaxLine;
  constexpr std::size_t kInitial = 4096;
  auto conn = std::make_unique<http::BufferedConn>(std::move(stream), kCapacity, kInitial);
  // The status decides as soon as its line is there.
  QResult<void> verdict;
  auto check = [&verdict](std::string_view line) {
    auto status = parse_status_line(line);
    if (!status) {
      verdict = fail(std::move(status).error());
    } else if (*status == 407) {
      verdict = fail(QuarnError::proxy_auth_failed());
    } else if (*status < 200 || *status > 299) {
      verdict = fail(QuarnError::http_connect_failed(*status));
    }
    return verdict.has_value();
  };
  http::ResponseHead head;
  const auto read = co_await http::read_response_head(*conn, head, rules, check);
  switch (read.result) {
    case http::HeadRead::Complete:
      break;
    case http::HeadRead::Refused:
      co_return fail(std::move(verdict).error());
    case http::HeadRead::TooManyHeaders:
      co_return fail(
          QuarnError::proxy(fmt::format("http proxy: response has more than {} headers", HttpAdapter::kMaxHeaders)));
    case http::HeadRead::Invalid:
    case http::HeadRead::TooLarge:
      co_return fail(QuarnError::proxy("http proxy: response header line too long (> 8 KiB)"));
    case http::HeadRead::Closed:
    case http::HeadRead::Truncated:
      co_return fail(QuarnError::io(IoError(IoErrorKind::UnexpectedEof, "early eof")));
    case http::HeadRead::Failed:
      co_return fail(QuarnError::io(read.io));
  }
  // Bytes the proxy sent past its head start the tunnel; without any the
  // caller gets the bare stream.
  if (conn->available().empty()) co_return conn->release_lower();
  co_return ConnPtr(std::move(conn));
}

QResult<std::shared_ptr<HttpAdapter>> HttpAdapter::try_new(std::string name, std::string server, std::uint16_t port,
                                                           std::optional<HttpProxyCredentials> credentials,
                                                           std::optional<transport::TlsConfig> tls,
                                                           HttpHeaderList extra_headers) {
  for (const auto& [header, value] : extra_headers) {
    if (!is_http_token(header)) {
      return fail(QuarnError::config("http proxy: invalid extra header name " + quote_debug(header)));
    }
    if (!valid_header_value(value)) {
      return fail(QuarnError::config("http proxy: invalid value for extra header " + quote_debug(header)));
    }
  }
  std::shared_ptr<HttpAdapter> adapter(new HttpAdapter());
  if (tls) {
    auto layer = transport::TlsLayer::create(std::move(*tls));
    if (!layer) return fail(QuarnError::config("http proxy TLS: " + layer.error().to_string()));
    adapter->tls_.emplace(std::move(*layer));
  }
  adapter->extra_headers_ = std::move(extra_headers);
  adapter->credentials_ = std::move(credentials);
  adapter->name_ = std::move(name);
  adapter->addr_ = join_host_port(server, port);
  adapter->server_ = std::move(server);
  adapter->port_ = port;
  return adapter;
}

std::string HttpAdapter::connect_request(std::string_view target) const {
  HttpHeaderList headers;
  headers.reserve(4 + extra_headers_.size());
  headers.emplace_back("Host", std::string(target));
  headers.emplace_back("User-Agent", "Go-http-client/1.1");
  headers.emplace_back("Proxy-Connection", "Keep-Alive");
  for (const auto& [header, value] : extra_headers_) replace_or_append(headers, header, value);
  if (credentials_) {
    std::string joined = credentials_->user + ":" + credentials_->password;
    replace_or_append(headers, "Proxy-Authorization", "Basic " + base64_encode(joined));
  }
  std::string out = fmt::format("CONNECT {} HTTP/1.1\r\n", target);
  for (const auto& [header, value] : headers) {
    out += header;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Task<QResult<ConnPtr>> HttpAdapter::establish(ConnPtr stream, std::string target) const {
  if (tls_) {
    auto secured = co_await tls_->connect(std::move(stream));
    if (!secured) co_return fail(QuarnError::proxy(secured.error().to_string()));
    stream = std::move(*secured);
  }
  const std::string request = connect_request(target);
  co_return co_await run_http_connect(std::move(stream), target, request);
}

Task<QResult<ConnPtr>> HttpAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  std::string target = http_connect_target(metadata);
  log::debug(kHttpProxyLogTarget, "http proxy: CONNECT {} via {}", target, addr_);
  auto socket = co_await connect_tcp_proxy_host(ctx, server_, port_);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  ConnPtr stream = transport::make_socket_conn(std::move(*socket));
  co_return co_await establish(std::move(stream), std::move(target));
}

Task<QResult<PacketConnPtr>> HttpAdapter::dial_udp(const Metadata&, const DialContext&) {
  co_return fail(QuarnError::not_supported("http proxy: UDP not supported (HTTP CONNECT is TCP-only)"));
}

Task<QResult<ConnPtr>> HttpAdapter::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext&) {
  std::string target = http_connect_target(metadata);
  log::debug(kHttpProxyLogTarget, "http proxy: CONNECT (relay) {} over existing stream", target);
  co_return co_await establish(std::move(stream), std::move(target));
}

}  // namespace quarn
