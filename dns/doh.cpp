#include "dns/doh.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/result.h"
#include "common/unicode.h"
#include "dns/proxy_dial.h"
#include "http/buffered_conn.h"
#include "transport/h2_session.h"
#include "transport/socket_conn.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

namespace quarn::dns {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kDohTarget = "quarn_dns::doh";
constexpr std::string_view kDnsMessage = "application/dns-message";
constexpr std::size_t kReadChunk = 16384;

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ---- URI checks -----------------------------------------------------------------------------

bool is_reg_name_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_port_text(std::string_view s) noexcept {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

// host [":" port], with the host a registered name, an IPv4 address or a
// bracketed IPv6 literal; no user information.
bool is_valid_authority(std::string_view a) noexcept {
  if (a.empty()) return false;
  std::string_view rest;
  if (a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : a.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    rest = a.substr(close + 1);
  } else {
    const std::size_t colon = a.find(':');
    const std::string_view host = a.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_reg_name_char)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && is_port_text(rest.substr(1));
}

// An origin-form request target: "/" then visible ASCII, no fragment.
bool is_valid_path_and_query(std::string_view p) noexcept {
  if (p.empty() || p.front() != '/') return false;
  for (char c : p) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '#') return false;
  }
  return true;
}

// ---- HTTP/2 connection ----------------------------------------------------------------------

// What one HTTP/2 request gives: the body, a final error, or an error of the
// HTTP/2 layer that the attempt loop may retry.
struct H2Outcome {
  enum class Kind : std::uint8_t { Body, Error, Layer, Cancelled };
  Kind kind = Kind::Layer;
  Bytes body;
  ClientError error;
  std::string layer_text;

  static H2Outcome of_body(Bytes b) {
    H2Outcome o;
    o.kind = Kind::Body;
    o.body = std::move(b);
    return o;
  }
  static H2Outcome of_error(ClientError e) {
    H2Outcome o;
    o.kind = Kind::Error;
    o.error = std::move(e);
    return o;
  }
  static H2Outcome of_layer(std::string text) {
    H2Outcome o;
    o.kind = Kind::Layer;
    o.layer_text = std::move(text);
    return o;
  }
};

bool is_visible_ascii_or_tab(std::string_view v) noexcept {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

// What an error of the HTTP/2 session means for the query.
H2Outcome outcome_of(const IoError& e) {
  switch (e.kind()) {
    case IoErrorKind::InvalidInput:
      return H2Outcome::of_error(ClientError::invalid_response("doh: invalid HTTP/2 request"));
    case IoErrorKind::Interrupted: {
      H2Outcome cancelled;
      cancelled.kind = H2Outcome::Kind::Cancelled;
      return cancelled;
    }
    default:
      return H2Outcome::of_layer(e.message().empty() ? e.to_string() : e.message());
  }
}

// One POST on a stream of `session`; runs on the session's strand. A
// stream left early is reset when it is dropped, and the connection stays.
Task<H2Outcome> h2_query(std::shared_ptr<transport::H2Session> session, const std::string& authority,
                         const std::string& path, ConstByteSpan query) {
  std::array<char, 24> length_text{};
  const auto length_end = fmt::format_to(length_text.data(), "{}", query.size());
  const std::array<transport::H2HeaderRef, 8> headers{{
      {":method", "POST"},
      {":scheme", "https"},
      {":authority", authority},
      {":path", path},
      {"user-agent", "quarn-core"},
      {"accept", kDnsMessage},
      {"content-type", kDnsMessage},
      {"content-length", std::string_view(length_text.data(), length_end - length_text.data())},
  }};
  auto opened = co_await session->open_stream(headers);
  if (!opened) co_return outcome_of(opened.error());
  transport::H2Stream& stream = **opened;
  if (auto w = co_await write_all(stream, query); !w) co_return outcome_of(w.error());
  if (auto s = co_await stream.poll_shutdown(); !s) co_return outcome_of(s.error());
  if (auto h = co_await stream.wait_response(); !h) co_return outcome_of(h.error());

  const transport::H2ResponseHead& head = stream.response();
  if (head.status != 200) co_return H2Outcome::of_error(ClientError::invalid_response("doh: non-200 status"));
  const std::string* content_type = head.find("content-type");
  if (content_type == nullptr || !is_visible_ascii_or_tab(*content_type) ||
      !is_dns_message_content_type(*content_type)) {
    co_return H2Outcome::of_error(ClientError::invalid_response("doh: invalid content-type"));
  }
  Bytes body;
  body.reserve(1024);
  while (true) {
    if (body.size() == body.capacity()) body.reserve(body.capacity() * 2);
    const std::size_t have = body.size();
    // One byte past the limit tells a body that is too large.
    const std::size_t room = std::min(body.capacity() - have, kDohMaxBody + 1 - have);
    body.resize(have + room);
    auto n = co_await stream.poll_read(ByteSpan(body.data() + have, room));
    if (!n) co_return outcome_of(n.error());
    body.resize(have + *n);
    if (*n == 0) break;
    if (body.size() > kDohMaxBody) {
      co_return H2Outcome::of_error(ClientError::invalid_response("doh: response body too large"));
    }
  }
  co_return H2Outcome::of_body(std::move(body));
}

struct DohPooledSender {
  std::shared_ptr<transport::H2Session> session;
  std::uint64_t connection_id = 0;
};

// Opens the byte stream a connection runs on (direct TCP or through a proxy).
using StreamOpener = std::function<Task<IoResult<ConnPtr>>()>;

}  // namespace

// ---- Pools ----------------------------------------------------------------------------------

class DohConnectionPool {
 public:
  std::optional<DohPooledSender> current_sender() {
    std::lock_guard<std::mutex> g(sender_mutex_);
    return sender_;
  }
  void store_sender(DohPooledSender s) {
    std::optional<DohPooledSender> previous;
    std::lock_guard<std::mutex> g(sender_mutex_);
    previous = std::exchange(sender_, std::move(s));
  }
  void invalidate(std::uint64_t id) {
    std::optional<DohPooledSender> dropped;  // released outside the lock
    std::lock_guard<std::mutex> g(sender_mutex_);
    if (sender_ && sender_->connection_id == id) dropped = std::exchange(sender_, std::nullopt);
  }

  std::mutex sender_mutex_;
  std::optional<DohPooledSender> sender_;
  AsyncMutex connect_lock;
  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<bool> http11_only{false};
};

class DohRoutePools {
 public:
  std::shared_ptr<DohConnectionPool> direct = std::make_shared<DohConnectionPool>();
  std::mutex proxied_mutex;
  std::optional<std::pair<std::shared_ptr<ProxyAdapter>, std::shared_ptr<DohConnectionPool>>> proxied;
};

std::shared_ptr<DohRoutePools> make_doh_route_pools() { return std::make_shared<DohRoutePools>(); }

std::shared_ptr<DohConnectionPool> doh_direct_pool(const DohRoutePools& pools) { return pools.direct; }

std::optional<std::uint64_t> doh_pooled_connection_id(DohConnectionPool& pool) {
  auto s = pool.current_sender();
  if (!s) return std::nullopt;
  return s->connection_id;
}

bool doh_http11_only(const DohConnectionPool& pool) noexcept { return pool.http11_only.load(); }

void invalidate_sender(DohConnectionPool& pool, std::uint64_t connection_id) { pool.invalidate(connection_id); }

Task<std::shared_ptr<DohConnectionPool>> proxied_pool(std::shared_ptr<DohRoutePools> pools,
                                                      std::shared_ptr<ProxyAdapter> dialer) {
  std::optional<std::pair<std::shared_ptr<ProxyAdapter>, std::shared_ptr<DohConnectionPool>>> previous;
  std::lock_guard<std::mutex> g(pools->proxied_mutex);
  if (pools->proxied && pools->proxied->first.get() == dialer.get()) co_return pools->proxied->second;
  auto pool = std::make_shared<DohConnectionPool>();
  previous = std::exchange(pools->proxied, std::make_pair(std::move(dialer), pool));
  co_return pool;
}

// ---- Small pieces ---------------------------------------------------------------------------

std::string doh_authority(std::string_view host, std::uint16_t port) {
  std::string host_part;
  if (auto v6 = IpAddr::parse_v6(host)) {
    host_part = fmt::format("[{}]", v6->to_string());
  } else {
    host_part = std::string(host);
  }
  if (port == 443) return host_part;
  return fmt::format("{}:{}", host_part, port);
}

std::optional<std::size_t> find_subseq(ConstByteSpan data, ConstByteSpan pattern) {
  if (pattern.size() != 4 || data.size() < 4) return std::nullopt;
  auto it = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
  if (it == data.end()) return std::nullopt;
  return static_cast<std::size_t>(it - data.begin());
}

bool is_dns_message_content_type(std::string_view value) noexcept {
  const std::size_t semi = value.find(';');
  return iequals(trim(value.substr(0, semi)), kDnsMessage);
}

// ---- HTTP/1.1 response ----------------------------------------------------------------------

namespace {
// Answers are read leniently: lines without a colon are skipped and only a
// few fields are looked at; the head is bounded by its size alone.
const http::ResponseRules& head_rules() {
  static const http::ResponseRules rules = [] {
    http::ResponseRules r;
    r.max_headers = SIZE_MAX;
    r.fields = http::FieldSyntax::Tolerant;
    r.status_line = http::StatusSyntax::Raw;
    return r;
  }();
  return rules;
}

// The largest head with its blank line.
constexpr std::size_t kDohMaxHttp1HeadBytes = kDohMaxHttp1Head + 4;

// Judges a complete head (`text`, its bytes, parsed into `parse` and
// `head`): the reason it is refused, else the framing of the body.
Result<http::BodyFraming, std::string_view> judge_http1_head(std::string_view text, const http::ParseOutcome& parse,
                                                             const http::ResponseHead& head) {
  if (check_utf8(text)) return unexpected(std::string_view("doh: bad headers"));
  if (parse.start_line == 0) return unexpected(std::string_view("doh: empty response"));
  // The version is ignored; the status is the second token.
  const bool status_ok = http::status_line_tokens(text.substr(0, parse.start_line)).code == "200";
  bool content_type_ok = false;
  for (std::string_view value : head.headers.all("content-type")) {
    content_type_ok = content_type_ok || is_dns_message_content_type(value);
  }
  http::FramingFault fault;
  auto framing = http::response_body_framing("POST", 200, head.headers, &fault);
  if (!status_ok) return unexpected(std::string_view("doh: non-200 status"));
  if (!content_type_ok) return unexpected(std::string_view("doh: invalid content-type"));
  if (!framing) {
    return unexpected(std::string_view(fault.kind == http::FramingFault::Kind::LengthOverflow
                                           ? "doh: response body too large"
                                           : "doh: invalid content-length"));
  }
  return *framing;
}

// Why the body decoder refused the body.
std::string_view http1_body_fault(const http::BodyDecoder& decoder) {
  switch (decoder.fault()) {
    case http::BodyDecoder::Fault::TooLarge:
      return "doh: response body too large";
    case http::BodyDecoder::Fault::Truncated:
      return "doh: truncated response body";
    default:
      return "doh: invalid chunked body";
  }
}
}  // namespace

DohHttp1Response::State DohHttp1Response::fail(std::string reason) {
  error_ = ClientError::invalid_response(std::move(reason));
  pending_.clear();
  body_.clear();
  return state_ = State::Failed;
}

DohHttp1Response::State DohHttp1Response::feed(ConstByteSpan data) {
  if (state_ != State::NeedMore) return state_;
  pending_.insert(pending_.end(), data.begin(), data.end());
  return advance();
}

DohHttp1Response::State DohHttp1Response::finish() {
  if (state_ != State::NeedMore) return state_;
  if (!head_done_) return fail("doh: missing header terminator");
  if (decoder_.finish().kind != http::BodyDecoder::Step::Kind::Done) return fail(std::string(http1_body_fault(decoder_)));
  return state_ = State::Done;
}

DohHttp1Response::State DohHttp1Response::advance() {
  std::size_t pos = 0;
  if (!head_done_) {
    // A head is parsed again only once a line end has come in since.
    const ConstByteSpan fresh(pending_.data() + scanned_, pending_.size() - scanned_);
    const bool new_line = std::find(fresh.begin(), fresh.end(), std::uint8_t{'\n'}) != fresh.end();
    scanned_ = pending_.size();
    const std::string_view text(reinterpret_cast<const char*>(pending_.data()), pending_.size());
    http::ResponseHead head;
    const auto outcome = new_line ? http::parse_response_head(text, head, head_rules()) : http::ParseOutcome{};
    if (outcome.status != http::ParseStatus::Complete) {
      if (outcome.status != http::ParseStatus::Partial) return fail("doh: bad headers");
      if (pending_.size() > kDohMaxHttp1HeadBytes) return fail("doh: response head too large");
      return state_;
    }
    if (outcome.consumed > kDohMaxHttp1HeadBytes) return fail("doh: response head too large");
    auto framing = judge_http1_head(text.substr(0, outcome.consumed), outcome, head);
    if (!framing) return fail(std::string(framing.error()));
    body_.reserve(1024);
    decoder_ = http::BodyDecoder(*framing, kDohMaxBody);
    head_done_ = true;
    pos = outcome.consumed;
  }
  for (;;) {
    const auto step = decoder_.next(ConstByteSpan(pending_.data() + pos, pending_.size() - pos));
    pos += step.consumed;
    using K = http::BodyDecoder::Step::Kind;
    switch (step.kind) {
      case K::Data:
        body_.insert(body_.end(), step.data.begin(), step.data.end());
        continue;
      case K::Done:
        pending_.clear();
        return state_ = State::Done;
      case K::Invalid:
        return fail(std::string(http1_body_fault(decoder_)));
      case K::NeedMore:
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
        return state_;
    }
  }
}

namespace {

// ---- Streams and TLS ------------------------------------------------------------------------

Task<IoResult<ConnPtr>> open_direct(SocketAddr server) {
  auto socket = co_await connect_tcp(server);
  if (!socket) co_return unexpected(std::move(socket).error());
  co_return transport::make_socket_conn(std::move(*socket));
}

Task<IoResult<ConnPtr>> open_proxied(std::shared_ptr<ProxyAdapter> dialer, SocketAddr server, DialContext ctx) {
  co_return co_await dial_proxy_tcp(*dialer, server, ctx);
}

// Reads the HTTP/1.1 answer to one POST from `stream` through a buffer that
// holds the largest head; the head and body are judged as DohHttp1Response
// judges them, with the same reasons.
Task<ClientResult<Bytes>> read_doh_http1_response(ProxyConn& stream) {
  http::BufferedConn conn(stream, kDohMaxHttp1HeadBytes, kReadChunk);
  http::ResponseHead head;
  const auto read = co_await http::read_response_head(conn, head, head_rules());
  switch (read.result) {
    case http::HeadRead::Complete:
      break;
    case http::HeadRead::Failed:
      co_return client_fail(ClientError::io(read.io));
    case http::HeadRead::TooLarge:
      co_return client_fail(ClientError::invalid_response("doh: response head too large"));
    case http::HeadRead::Closed:
    case http::HeadRead::Truncated:
      co_return client_fail(ClientError::invalid_response("doh: missing header terminator"));
    case http::HeadRead::Invalid:
    case http::HeadRead::TooManyHeaders:
    case http::HeadRead::Refused:
      co_return client_fail(ClientError::invalid_response("doh: bad headers"));
  }
  auto framing = judge_http1_head(read.text, read.parse, head);
  if (!framing) co_return client_fail(ClientError::invalid_response(std::string(framing.error())));
  http::BodyDecoder decoder(*framing, kDohMaxBody);
  Bytes body;
  body.reserve(1024);
  const auto sink = [&body](std::span<const std::uint8_t> data) { body.insert(body.end(), data.begin(), data.end()); };
  const auto outcome = co_await http::read_body(conn, decoder, sink);
  switch (outcome.result) {
    case http::BodyRead::Complete:
      co_return body;
    case http::BodyRead::Invalid:
      co_return client_fail(ClientError::invalid_response(std::string(http1_body_fault(decoder))));
    case http::BodyRead::Failed:
      break;
  }
  co_return client_fail(ClientError::io(outcome.io));
}

Task<ClientResult<Bytes>> doh_http_1_1_exchange_on_stream(ConnPtr lower, std::string server_name,
                                                          std::string authority, std::string path,
                                                          ConstByteSpan query) {
  auto tls = co_await upstream_tls_connect(std::move(lower), server_name, tls_client_config("doh_http_1_1"));
  if (!tls) co_return client_fail(std::move(tls).error());
  ProxyConn& stream = **tls;

  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "User-Agent: quarn-core\r\n"
      "Accept: application/dns-message\r\n"
      "Content-Type: application/dns-message\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n",
      path, authority, query.size());
  const ConstByteSpan head_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  if (auto w = co_await write_all(stream, head_bytes); !w) co_return client_fail(ClientError::io(std::move(w).error()));
  if (auto w = co_await write_all(stream, query); !w) co_return client_fail(ClientError::io(std::move(w).error()));
  if (auto f = co_await stream.poll_flush(); !f) co_return client_fail(ClientError::io(std::move(f).error()));

  co_return co_await read_doh_http1_response(stream);
}

// ---- Attempt loop ---------------------------------------------------------------------------

// What the pool gives a query: the body, the HTTP/1.1 fallback, or an error.
struct PoolOutcome {
  enum class Kind : std::uint8_t { Body, Fallback, Error };
  Kind kind = Kind::Error;
  Bytes body;
  ClientError error;

  static PoolOutcome fallback() {
    PoolOutcome o;
    o.kind = Kind::Fallback;
    return o;
  }
  static PoolOutcome failed(ClientError e) {
    PoolOutcome o;
    o.error = std::move(e);
    return o;
  }
};

struct SenderOutcome {
  std::optional<DohPooledSender> sender;
  PoolOutcome other;  // when there is no sender
};

Task<SenderOutcome> sender_or_connect(std::shared_ptr<DohConnectionPool> pool, const StreamOpener& opener,
                                      const std::string& server_name,
                                      const std::shared_ptr<const transport::GeneralTlsConfig>& config) {
  SenderOutcome out;
  if (auto s = pool->current_sender()) {
    out.sender = std::move(s);
    co_return out;
  }
  AsyncMutex::Guard lock = co_await pool->connect_lock.lock();
  if (!lock) {
    out.other = PoolOutcome::failed(ClientError::io(IoError(IoErrorKind::Interrupted, "doh: query cancelled")));
    co_return out;
  }
  if (pool->http11_only.load()) {
    out.other = PoolOutcome::fallback();
    co_return out;
  }
  if (auto s = pool->current_sender()) {
    out.sender = std::move(s);
    co_return out;
  }

  auto open = opener();
  auto lower = co_await std::move(open);
  if (!lower) {
    out.other = PoolOutcome::failed(ClientError::io(std::move(lower).error()));
    co_return out;
  }
  auto tls = co_await upstream_tls_connect(std::move(*lower), server_name, config);
  if (!tls) {
    out.other = PoolOutcome::failed(std::move(tls).error());
    co_return out;
  }
  if ((*tls)->alpn_protocol() != "h2") {
    tls->reset();
    pool->http11_only.store(true);
    log::debug(kDohTarget, "{}", ClientError::http2_not_negotiated().to_string());
    out.other = PoolOutcome::fallback();
    co_return out;
  }

  // The connection's id is known once the session runs; until then an end
  // of the session leaves the pool alone.
  auto id_slot = std::make_shared<std::atomic<std::uint64_t>>(0);
  transport::H2SessionOptions options;
  options.on_closed = [weak = std::weak_ptr<DohConnectionPool>(pool), id_slot](const std::string& end_error) {
    if (auto p = weak.lock()) p->invalidate(id_slot->load());
    if (!end_error.empty()) {
      log::emit(log::Level::Debug, kDohTarget, "DoH HTTP/2 connection closed", {log::field("error", end_error)});
    }
  };
  auto session = co_await transport::H2Session::start(std::move(*tls), std::move(options));
  if (!session) {
    out.other = PoolOutcome::failed(ClientError::http2(session.error().message().empty()
                                                           ? session.error().to_string()
                                                           : session.error().message()));
    co_return out;
  }
  const std::uint64_t id = pool->next_connection_id.fetch_add(1);
  id_slot->store(id);
  DohPooledSender sender{std::move(*session), id};
  pool->store_sender(sender);
  // A session that ended before its id was known leaves no dead sender behind.
  if (!sender.session->alive()) pool->invalidate(id);
  out.sender = std::move(sender);
  co_return out;
}

Task<H2Outcome> h2_exchange(std::shared_ptr<transport::H2Session> session, const std::string& authority,
                            const std::string& path, ConstByteSpan query) {
  if (!is_valid_authority(authority) || !is_valid_path_and_query(path)) {
    co_return H2Outcome::of_error(ClientError::invalid_response("doh: invalid HTTP/2 URI"));
  }
  // The whole exchange runs on the session's strand: one hop there and back.
  const asio::any_io_executor ex = session->executor();
  co_return co_await asio::co_spawn(ex, h2_query(std::move(session), authority, path, query), asio::use_awaitable);
}

Task<PoolOutcome> pool_exchange(std::shared_ptr<DohConnectionPool> pool, const StreamOpener& opener,
                                const std::string& server_name, const std::string& authority,
                                const std::string& path,
                                const std::shared_ptr<const transport::GeneralTlsConfig>& config,
                                ConstByteSpan query) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (pool->http11_only.load()) co_return PoolOutcome::fallback();
    SenderOutcome got = co_await sender_or_connect(pool, opener, server_name, config);
    if (!got.sender) co_return std::move(got.other);
    H2Outcome r = co_await h2_exchange(got.sender->session, authority, path, query);
    switch (r.kind) {
      case H2Outcome::Kind::Body: {
        PoolOutcome o;
        o.kind = PoolOutcome::Kind::Body;
        o.body = std::move(r.body);
        co_return o;
      }
      case H2Outcome::Kind::Error:
        co_return PoolOutcome::failed(std::move(r.error));
      case H2Outcome::Kind::Cancelled:  // the caller gave up; the connection is fine
        co_return PoolOutcome::failed(ClientError::io(IoError(IoErrorKind::Interrupted, "doh: query cancelled")));
      case H2Outcome::Kind::Layer:
        pool->invalidate(got.sender->connection_id);
        if (attempt == 1) co_return PoolOutcome::failed(ClientError::http2(std::move(r.layer_text)));
        break;
    }
  }
  co_return PoolOutcome::failed(ClientError::http2("no attempt left"));  // not reached
}

ClientResult<Bytes> checked(ConstByteSpan query, Bytes body) {
  if (auto why = response_mismatch(query, body)) return client_fail(ClientError::invalid_response(std::string(*why)));
  return body;
}

Task<ClientResult<Bytes>> run_query(std::shared_ptr<DohConnectionPool> pool, StreamOpener opener,
                                    std::string server_name, std::uint16_t port, std::string path,
                                    std::shared_ptr<const transport::GeneralTlsConfig> config, ConstByteSpan query) {
  const std::string authority = doh_authority(server_name, port);
  PoolOutcome r = co_await pool_exchange(std::move(pool), opener, server_name, authority, path, config, query);
  if (r.kind == PoolOutcome::Kind::Body) co_return checked(query, std::move(r.body));
  if (r.kind == PoolOutcome::Kind::Error) co_return client_fail(std::move(r.error));

  // HTTP/1.1 on a fresh stream. The request line and Host header are built
  // from these texts, so a line break in them could forge headers.
  if (has_line_break(authority) || has_line_break(path)) {
    co_return client_fail(ClientError::invalid_response("doh: invalid HTTP/1.1 request"));
  }
  auto open = opener();
  auto lower = co_await std::move(open);
  if (!lower) co_return client_fail(ClientError::io(std::move(lower).error()));
  auto body = co_await doh_http_1_1_exchange_on_stream(std::move(*lower), std::move(server_name), authority,
                                                       std::move(path), query);
  if (!body) co_return client_fail(std::move(body).error());
  co_return checked(query, std::move(*body));
}

}  // namespace

Task<ClientResult<Bytes>> doh_exchange(SocketAddr server, std::shared_ptr<DohRoutePools> pools,
                                       std::string server_name, std::string path,
                                       std::shared_ptr<const transport::GeneralTlsConfig> config,
                                       ConstByteSpan query) {
  StreamOpener opener = [server] { return open_direct(server); };
  co_return co_await run_query(pools->direct, std::move(opener), std::move(server_name), server.port(),
                               std::move(path), std::move(config), query);
}

Task<ClientResult<Bytes>> proxy_doh_exchange(SocketAddr server, std::shared_ptr<DohConnectionPool> pool,
                                             std::shared_ptr<ProxyAdapter> dialer, DialContext ctx,
                                             std::string server_name, std::string path,
                                             std::shared_ptr<const transport::GeneralTlsConfig> config,
                                             ConstByteSpan query) {
  StreamOpener opener = [server, dialer = std::move(dialer), ctx = std::move(ctx)] {
    return open_proxied(dialer, server, ctx);
  };
  co_return co_await run_query(std::move(pool), std::move(opener), std::move(server_name), server.port(),
                               std::move(path), std::move(config), query);
}

}  // namespace quarn::dns
