#include "config/fetcher.h"

#include <algorithm>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/body.h"
#include "http/buffered_conn.h"
#include "common/net.h"
#include "common/text.h"
#include "common/version.h"
#include "common/unicode.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

namespace quarn::config {

namespace asio = boost::asio;

std::string download_user_agent() { return std::string(kUserAgent); }

DownloadTuning DownloadTuning::from(const RuntimeTuning& t) {
  DownloadTuning d;
  d.subscription_timeout = t.subscription_timeout;
  d.provider_timeout = t.provider_timeout;
  d.geodata_timeout = t.geodata_timeout;
  d.read_timeout = t.download_read_timeout;
  d.subscription_poll_interval = t.subscription_poll_interval;
  d.max_body_bytes = t.download_max_body_bytes;
  d.max_redirects = t.download_max_redirects;
  return d;
}

DownloadTuning DownloadTuning::current() { return from(runtime_tuning()); }

// ---- URLs ------------------------------------------------------------------

namespace {

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme at the start of `text` (before its ':'), when there is one.
std::optional<std::string_view> leading_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Leading and trailing C0 controls and spaces removed, tabs and line breaks
// removed everywhere.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

void percent_encode_into(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::string encode_component(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool enc = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' ||
                     (!query && (c == '`' || c == '{' || c == '}')) || (query && c == '\'');
    if (enc) {
      percent_encode_into(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool dot_segment(std::string_view s, bool two) {
  if (!two) return s == "." || s == "%2e" || s == "%2E";
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
         s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// Removes "." and ".." segments; the result starts with "/".
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  bool trailing_slash = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                    : slash - start);
    const bool last = slash == std::string_view::npos;
    if (dot_segment(seg, true)) {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else if (dot_segment(seg, false)) {
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

Result<std::string, std::string> parse_host(std::string_view host, bool special) {
  if (host.empty()) {
    if (special) return unexpected(std::string("empty host"));
    return std::string();
  }
  if (host.front() == '[') {
    if (host.back() != ']') return unexpected(std::string("invalid IPv6 address"));
    const auto inner = host.substr(1, host.size() - 2);
    if (!IpAddr::parse_v6(inner)) return unexpected(std::string("invalid IPv6 address"));
    return ascii_lower(host);
  }
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return unexpected(std::string("international domain names are not supported"));
    if (c <= 0x20 || c == 0x7f || ch == '#' || ch == '%' || ch == '/' || ch == ':' || ch == '<' || ch == '>' ||
        ch == '?' || ch == '@' || ch == '[' || ch == '\\' || ch == ']' || ch == '^' || ch == '|') {
      return unexpected(std::string("invalid domain character"));
    }
  }
  return ascii_lower(host);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

Result<Url, std::string> Url::parse(std::string_view raw) {
  const std::string text = clean_input(raw);
  const auto scheme = leading_scheme(text);
  if (!scheme) return unexpected(std::string("relative URL without a base"));
  Url url;
  url.scheme = ascii_lower(*scheme);
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return unexpected(std::string("URL has no authority"));
    rest.remove_prefix(2);
  }
  std::size_t auth_end = 0;
  while (auth_end < rest.size()) {
    const char c = rest[auth_end];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
    ++auth_end;
  }
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_credentials = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(std::string("invalid IPv6 address"));
      port = after.substr(1);
      has_port = true;
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  auto parsed_host = parse_host(host, special);
  if (!parsed_host) return unexpected(std::move(parsed_host).error());
  url.host = std::move(*parsed_host);
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return unexpected(std::string("invalid port number"));
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  }
  std::string_view path = rest;
  std::string_view query;
  bool has_query = false;
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    has_query = true;
    path = path.substr(0, q);
  }
  std::string p(path);
  if (special) std::replace(p.begin(), p.end(), '\\', '/');
  url.path = encode_component(normalize_path(p), false);
  if (has_query) url.query = encode_component(query, true);
  return url;
}

Result<Url, std::string> Url::join(std::string_view raw) const {
  const std::string ref = clean_input(raw);
  if (leading_scheme(ref)) return parse(ref);
  if (ref.starts_with("//") || ref.starts_with("\\\\")) return parse(scheme + ":" + ref);
  std::string base = scheme + "://";
  if (has_credentials) base += userinfo + "@";
  base += host;
  if (port) base += ":" + std::to_string(*port);
  if (ref.empty() || ref.front() == '#') {
    Url copy = *this;
    return copy;
  }
  if (ref.front() == '/' || ref.front() == '\\') return parse(base + ref);
  if (ref.front() == '?') return parse(base + path + ref);
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1);
  return parse(base + dir + ref);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::string_view Url::bare_host() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string Url::request_target() const { return query ? path + "?" + *query : path; }

std::string Url::to_string() const {
  std::string out = scheme + "://";
  if (has_credentials) out += userinfo + "@";
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::redacted() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?<redacted>";
  return out;
}

std::string redact_url(std::string_view text) {
  if (auto url = Url::parse(text)) return url->redacted();
  std::string_view t = text;
  bool cut = false;
  if (const auto q = t.find_first_of("?#"); q != std::string_view::npos) {
    t = t.substr(0, q);
    cut = true;
  }
  std::string out;
  const auto scheme_end = t.find("://");
  const std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto auth_end = t.find('/', auth_start);
  const auto at = t.substr(0, auth_end).rfind('@');
  if (at != std::string_view::npos && at >= auth_start) {
    out = std::string(t.substr(0, auth_start)) + std::string(t.substr(at + 1));
  } else {
    out = std::string(t);
  }
  if (cut) out += "?<redacted>";
  return lossy_utf8(out);
}

std::string host_header(std::string_view host, std::uint16_t port, bool tls) {
  if ((tls && port == 443) || (!tls && port == 80)) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

// ---- Responses -------------------------------------------------------------

namespace {

// The download client's reading of a response head: any HTTP/1 minor
// version and any three-digit status.
const http::ResponseRules& download_rules() {
  static const http::ResponseRules rules = [] {
    http::ResponseRules r;
    r.max_headers = 64;
    r.any_minor_version = true;
    r.min_status = 0;
    return r;
  }();
  return rules;
}

std::string head_error(http::ParseStatus status, http::ParseError error) {
  using E = http::ParseError;
  if (status == http::ParseStatus::TooManyHeaders) return "response parse error: too many headers";
  switch (error) {
    case E::None:
    case E::BadStartLine:
    case E::BadVersion:
      return "response parse error: invalid HTTP version";
    case E::MissingStatus:
      return "response missing status code";
    case E::BadToken:
      return "response parse error: invalid token";
    case E::BadStatus:
    case E::BadReason:
      return "response parse error: invalid status";
    case E::BadFieldValue:
    case E::BareCr:
      return "response parse error: invalid header value";
    case E::BadFieldName:
    case E::MissingColon:
    case E::Folding:
    case E::BareLf:
    case E::LineTooLong:
      break;
  }
  return "response parse error: invalid header name";
}

bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// The framing of a download's response. The request asked for no transfer
// coding, so any but chunked (and identity) is refused.
Result<http::BodyFraming, std::string> framing_of(const http::ResponseHead& head) {
  for (std::string_view coding : http::list_items(head.headers, "transfer-encoding")) {
    if (!ascii_iequals(coding, "chunked") && !ascii_iequals(coding, "identity")) {
      return unexpected(fmt::format("unsupported transfer coding '{}'", lossy_utf8(ascii_lower(coding))));
    }
  }
  http::FramingFault fault;
  const auto framing = http::response_body_framing("GET", head.status, head.headers, &fault);
  if (!framing) return unexpected(fmt::format("invalid Content-Length {}", quote_debug(fault.value)));
  return *framing;
}

// The failure of a body the decoder refused or the end of the stream cut.
std::string body_fault_text(const http::BodyDecoder& body) {
  if (body.fault() == http::BodyDecoder::Fault::Chunked) return "invalid chunked body";
  if (body.framing().kind == http::BodyFraming::Kind::Length) {
    return fmt::format("response body truncated: expected {} bytes, got {}", body.framing().length, body.received());
  }
  return "response body truncated: chunked body incomplete";
}

std::span<const std::uint8_t> text_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs `body` over the held bytes `in`, appending the data to `out` when
// given; the kind of step it stopped at: Done, Invalid, or NeedMore once
// `in` is used up.
http::BodyDecoder::Step::Kind decode_held_body(http::BodyDecoder& body, std::span<const std::uint8_t> in,
                                               std::vector<std::uint8_t>* out) {
  using K = http::BodyDecoder::Step::Kind;
  for (;;) {
    const auto step = body.next(in);
    in = in.subspan(step.consumed);
    if (step.kind == K::Data) {
      if (out) out->insert(out->end(), step.data.begin(), step.data.end());
      continue;
    }
    if (step.kind == K::NeedMore && step.consumed > 0 && !in.empty()) continue;
    return step.kind;
  }
}

}  // namespace

Result<std::optional<std::size_t>, std::string> parse_download_head(std::string_view bytes, http::ResponseHead& head) {
  const auto outcome = http::parse_response_head(bytes, head, download_rules());
  switch (outcome.status) {
    case http::ParseStatus::Complete:
      return std::optional<std::size_t>(outcome.consumed);
    case http::ParseStatus::Partial:
      return std::optional<std::size_t>{};
    case http::ParseStatus::Invalid:
    case http::ParseStatus::TooManyHeaders:
      break;
  }
  return unexpected(head_error(outcome.status, outcome.error));
}

ResponseProgress response_progress(std::string_view bytes) {
  http::ResponseHead head;
  auto head_len = parse_download_head(bytes, head);
  if (!head_len) return ResponseProgress::Complete;  // the full parse reports the fault
  if (!*head_len) return ResponseProgress::NeedMore;
  auto framing = framing_of(head);
  if (!framing) return ResponseProgress::Complete;
  if (framing->kind == http::BodyFraming::Kind::UntilClose) return ResponseProgress::UntilClose;
  http::BodyDecoder body(*framing);
  return decode_held_body(body, text_bytes(bytes.substr(**head_len)), nullptr) == http::BodyDecoder::Step::Kind::NeedMore
             ? ResponseProgress::NeedMore
             : ResponseProgress::Complete;
}

std::string status_text(int status, std::string_view server_reason) {
  if (status >= 0 && status <= 999) {
    const std::string_view reason = http::reason_phrase(static_cast<std::uint16_t>(status));
    if (!reason.empty()) return fmt::format("{} {}", status, reason);
  }
  if (server_reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, lossy_utf8(server_reason));
}

Result<ParsedResponse, std::string> parse_full_response(std::string_view bytes) {
  ParsedResponse out;
  auto head_len = parse_download_head(bytes, out.head);
  if (!head_len) return unexpected(std::move(head_len).error());
  if (!*head_len) return unexpected(std::string("incomplete HTTP response (no header terminator)"));
  auto framing = framing_of(out.head);
  if (!framing) return unexpected(std::move(framing).error());
  http::BodyDecoder body(*framing);
  using K = http::BodyDecoder::Step::Kind;
  K end = decode_held_body(body, text_bytes(bytes.substr(**head_len)), &out.body);
  // The server has closed: what the body still needs will not come.
  if (end == K::NeedMore) end = body.finish().kind;
  if (end != K::Done) return unexpected(body_fault_text(body));
  return out;
}

Result<FetchStep, std::string> parse_response(std::string_view bytes) {
  auto parsed = parse_full_response(bytes);
  if (!parsed) return unexpected(std::move(parsed).error());
  const int status = parsed->head.status;
  if (status >= 300 && status <= 399) {
    const auto location = parsed->head.headers.first("location");
    if (!location) return unexpected(fmt::format("HTTP {} redirect without Location header", status));
    if (auto bad = check_utf8(*location)) {
      return unexpected(fmt::format("non-UTF-8 Location header: {}", bad->to_string()));
    }
    return FetchStep(FetchRedirect{std::string(*location)});
  }
  if (status >= 200 && status <= 299) return FetchStep(FetchBody{std::move(parsed->body)});
  return unexpected(fmt::format("HTTP {}", status));
}

// ---- Fetching --------------------------------------------------------------

namespace {

using Bytes = std::vector<std::uint8_t>;

FetchError request_error(std::string message) { return FetchError{FetchError::Kind::Request, std::move(message), 0, {}}; }
FetchError body_error(std::string message) { return FetchError{FetchError::Kind::Body, std::move(message), 0, {}}; }

// Reads one response through a buffered stream: the head, then the body by
// its framing, taking at most `max_bytes` of head and body data.
// `head_seen` is set once the head has been read: later failures are the
// body's.
Task<Result<ParsedResponse, FetchError>> read_response(ProxyConn& stream, std::uint64_t max_bytes, bool& head_seen) {
  using R = Result<ParsedResponse, FetchError>;
  const std::string too_large = fmt::format("response exceeds max body size ({} bytes)", max_bytes);
  const auto capacity =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(max_bytes, 1, http::kMaxResponseHeadBytes));
  http::BufferedConn conn(stream, capacity, std::min<std::size_t>(capacity, 16384));
  ParsedResponse out;
  const auto head = co_await http::read_response_head(conn, out.head, download_rules());
  switch (head.result) {
    case http::HeadRead::Complete:
      break;
    case http::HeadRead::Failed:
      co_return R(unexpected(request_error(head.io.to_string())));
    case http::HeadRead::Closed:
    case http::HeadRead::Truncated:
      co_return R(unexpected(request_error("incomplete HTTP response (no header terminator)")));
    case http::HeadRead::TooLarge:
      if (max_bytes <= http::kMaxResponseHeadBytes) co_return R(unexpected(request_error(too_large)));
      co_return R(unexpected(request_error(
          fmt::format("response parse error: head exceeds {} bytes", http::kMaxResponseHeadBytes))));
    case http::HeadRead::Invalid:
    case http::HeadRead::TooManyHeaders:
    case http::HeadRead::Refused:
      co_return R(unexpected(request_error(head_error(head.parse.status, head.parse.error))));
  }
  head_seen = true;
  auto framing = framing_of(out.head);
  if (!framing) co_return R(unexpected(body_error(std::move(framing).error())));
  http::BodyDecoder body(*framing, max_bytes - head.parse.consumed);
  const auto read = co_await http::read_body(
      conn, body, [&](std::span<const std::uint8_t> data) { out.body.insert(out.body.end(), data.begin(), data.end()); });
  switch (read.result) {
    case http::BodyRead::Complete:
      co_return R(std::move(out));
    case http::BodyRead::Failed:
      co_return R(unexpected(body_error(read.io.to_string())));
    case http::BodyRead::Invalid:
      break;
  }
  if (body.fault() == http::BodyDecoder::Fault::TooLarge) co_return R(unexpected(body_error(too_large)));
  co_return R(unexpected(body_error(body_fault_text(body))));
}

Result<void, std::string> check_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_http_token(name)) return unexpected(fmt::format("invalid header name {}", quote_debug(name)));
    if (!valid_header_value(value)) return unexpected(fmt::format("invalid header value for '{}'", name));
  }
  return {};
}

std::string build_request(const Url& url, std::uint16_t port, bool tls, const HeaderList& extra) {
  auto overridden = [&](std::string_view name) {
    return std::any_of(extra.begin(), extra.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
  };
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", url.request_target(),
                                host_header(url.host, port, tls));
  if (!overridden("user-agent")) req += "User-Agent: " + download_user_agent() + "\r\n";
  if (!overridden("accept")) req += "Accept: */*\r\n";
  req += "Accept-Encoding: identity\r\nConnection: close\r\n";
  for (const auto& [name, value] : extra) {
    // The framing and connection headers stay ours.
    if (ascii_iequals(name, "host") || ascii_iequals(name, "connection") || ascii_iequals(name, "accept-encoding") ||
        ascii_iequals(name, "content-length") || ascii_iequals(name, "transfer-encoding")) {
      continue;
    }
    req += name + ": " + value + "\r\n";
  }
  req += "\r\n";
  return req;
}

struct OneResponse {
  ParsedResponse parsed;
};

Task<Result<OneResponse, FetchError>> one_request(const Url& url, ProxyAdapter& outbound, const FetchOptions& opt) {
  const std::string shown = url.redacted();
  bool tls = false;
  if (url.scheme == "https") {
    tls = true;
  } else if (url.scheme != "http") {
    co_return unexpected(request_error(fmt::format("unsupported URL scheme '{}': {}", url.scheme, shown)));
  }
  if (url.host.empty()) co_return unexpected(request_error(fmt::format("URL has no host: {}", shown)));
  const auto port = url.port_or_default();
  if (!port) co_return unexpected(request_error(fmt::format("URL has no port: {}", shown)));
  const std::string_view host = url.bare_host();

  Metadata md;
  md.network = Network::Tcp;
  md.host = ShortStr(ascii_lower(host));
  md.destination_port = *port;
  const DialContext ctx;
  auto dialed = co_await outbound.dial_tcp(md, ctx);
  if (!dialed) {
    co_return unexpected(
        request_error(fmt::format("dial via proxy '{}': {}", outbound.name(), dialed.error().to_string())));
  }
  ConnPtr conn = std::move(*dialed);
  if (tls) {
    auto server_name = transport::ServerName::parse(host);
    if (!server_name) {
      co_return unexpected(request_error(fmt::format("invalid TLS server name '{}': {}", host, server_name.error())));
    }
    const transport::TlsConfig tls_config;
    auto general = transport::build_general_tls_config(tls_config);
    if (!general) {
      co_return unexpected(request_error(fmt::format("TLS handshake to {}: {}", host, general.error().to_string())));
    }
    transport::GeneralTlsInner inner{std::move(*server_name), std::move(*general)};
    auto stream = co_await transport::GeneralTlsStream::connect(std::move(inner), std::move(conn));
    if (!stream) {
      co_return unexpected(request_error(fmt::format("TLS handshake to {}: {}", host, stream.error().message())));
    }
    conn = std::move(*stream);
  }
  const std::string request = build_request(url, *port, tls, opt.headers);
  const ConstByteSpan request_bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  if (auto w = co_await write_all(*conn, request_bytes); !w) co_return unexpected(request_error(w.error().to_string()));
  if (auto f = co_await conn->poll_flush(); !f) co_return unexpected(request_error(f.error().to_string()));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(opt.read_timeout);
  using namespace asio::experimental::awaitable_operators;
  bool head_seen = false;
  auto reading = read_response(*conn, opt.max_body_bytes, head_seen);
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(reading) || std::move(waiting));
  if (raced.index() == 1) {
    const std::string text = fmt::format("response read timed out after {}", format_duration(opt.read_timeout));
    co_return unexpected(head_seen ? body_error(text) : request_error(text));
  }
  auto& response = std::get<0>(raced);
  if (!response) co_return unexpected(std::move(response).error());
  co_return OneResponse{std::move(*response)};
}

std::string first_chars(const Bytes& body, std::size_t count) {
  const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < count) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    i += len == 0 ? 1 : len;
    ++chars;
  }
  return text.substr(0, i);
}

Task<Result<Bytes, FetchError>> fetch_loop(std::string url_text, std::shared_ptr<ProxyAdapter> outbound,
                                           FetchOptions opt) {
  auto start = Url::parse(url_text);
  if (!start) {
    co_return unexpected(request_error(fmt::format("invalid URL '{}': {}", redact_url(url_text), start.error())));
  }
  if (auto h = check_headers(opt.headers); !h) co_return unexpected(request_error(std::move(h).error()));
  Url current = std::move(*start);
  const std::string first_shown = current.redacted();
  const std::string first_host = current.host;
  const auto first_port = current.port_or_default();
  unsigned count = 0;
  while (true) {
    if (count > opt.max_redirects) {
      co_return unexpected(
          request_error(fmt::format("too many redirects (> {}) starting from {}", opt.max_redirects, first_shown)));
    }
    ++count;
    auto response = co_await one_request(current, *outbound, opt);
    if (!response) co_return unexpected(std::move(response).error());
    ParsedResponse& parsed = response->parsed;
    const int status = parsed.head.status;
    if (status >= 200 && status <= 299) co_return std::move(parsed.body);
    if (status >= 300 && status <= 399) {
      const auto location = parsed.head.headers.first("location");
      if (!location) {
        co_return unexpected(request_error(fmt::format("HTTP {} redirect without Location header", status)));
      }
      if (auto bad = check_utf8(*location)) {
        co_return unexpected(request_error(fmt::format("non-UTF-8 Location header: {}", bad->to_string())));
      }
      auto next = current.join(*location);
      if (!next) {
        co_return unexpected(
            request_error(fmt::format("bad redirect Location '{}': {}", redact_url(*location), next.error())));
      }
      if (current.scheme == "https" && next->scheme != "https") {
        co_return unexpected(request_error(fmt::format("refusing redirect from https to {}: {}", next->scheme,
                                                       next->redacted())));
      }
      current = std::move(*next);
      continue;
    }
    FetchError e;
    e.kind = FetchError::Kind::Status;
    e.status = status;
    e.status_text = status_text(status, parsed.head.reason);
    // A body is quoted only from the host first asked: after a redirect
    // elsewhere it may be another service's answer the caller may not read.
    const bool own_host = current.host == first_host && current.port_or_default() == first_port;
    if (opt.status_error_with_body && own_host) {
      e.message = fmt::format("HTTP {}: {}", e.status_text, first_chars(parsed.body, 200));
    } else if (opt.status_error_with_body) {
      e.message = fmt::format("HTTP {}", e.status_text);
    } else {
      e.message = fmt::format("HTTP {}", status);
    }
    co_return unexpected(std::move(e));
  }
}

}  // namespace

Task<Result<ParsedResponse, FetchError>> read_http_response(ProxyConn& stream, std::uint64_t max_bytes,
                                                            bool* head_seen) {
  bool local = false;
  co_return co_await read_response(stream, max_bytes, head_seen != nullptr ? *head_seen : local);
}

Task<Result<Bytes, FetchError>> fetch_url(std::string url, std::shared_ptr<ProxyAdapter> outbound,
                                          FetchOptions options) {
  if (!outbound) co_return unexpected(request_error("no outbound for the download"));
  if (!options.total_timeout) co_return co_await fetch_loop(std::move(url), std::move(outbound), std::move(options));
  const Duration total = *options.total_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(total);
  using namespace asio::experimental::awaitable_operators;
  auto fetching = fetch_loop(std::move(url), std::move(outbound), std::move(options));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(fetching) || std::move(waiting));
  if (raced.index() == 1) {
    co_return unexpected(request_error(fmt::format("request timed out after {}", format_duration(total))));
  }
  co_return std::move(std::get<0>(raced));
}

Task<Result<Bytes, std::string>> fetch_via_proxy_with_tuning(DownloadTuning tuning, std::string url,
                                                             std::shared_ptr<ProxyAdapter> outbound) {
  FetchOptions opt;
  opt.read_timeout = tuning.read_timeout;
  opt.max_body_bytes = tuning.max_body_bytes;
  opt.max_redirects = tuning.max_redirects;
  auto r = co_await fetch_url(std::move(url), std::move(outbound), std::move(opt));
  if (!r) co_return unexpected(std::move(r).error().message);
  co_return std::move(*r);
}

std::shared_ptr<Proxy> first_named_proxy(const std::optional<std::vector<ProxyEntry>>& proxies,
                                         const std::unordered_map<std::string, ProxyPtr>& built) {
  if (!proxies || proxies->empty()) return nullptr;
  const auto& first = proxies->front();
  const auto it = first.find("name");
  if (it == first.end() || !it->second.is_string()) return nullptr;
  const auto found = built.find(it->second.text());
  return found == built.end() ? nullptr : found->second;
}

}  // namespace quarn::config
