#include "proxy/sudoku/http_mask.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/cancel_token.h"
#include "common/dial.h"
#include "common/duplex_pipe.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/text.h"
#include "common/tuning.h"
#include "common/unicode.h"
#include "http/buffered_conn.h"
#include "http/chunked.h"
#include "http/codec.h"
#include "proxy/sudoku/codec.h"
#include "transport/socket_conn.h"

namespace quarn::sudoku {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttpMaskLogTarget = "quarn_proxy::sudoku";
constexpr auto kDefaultDialBound = std::chrono::seconds(10);
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kDownloadBuffer = 32768;
constexpr std::size_t kPollUploadBuffer = 49152;
constexpr std::size_t kStreamUploadBuffer = 262144;
constexpr auto kEmptyPollPause = std::chrono::milliseconds(25);

QuarnError malformed_header() { return QuarnError::proxy("sudoku HTTP mask malformed response header"); }
QuarnError invalid_status() { return QuarnError::proxy("sudoku HTTP mask invalid status line"); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decimal digits with an optional leading '+', no more than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view t, std::uint64_t max) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The second field of a status line split at ASCII white space.
std::optional<std::uint16_t> status_of(std::string_view line) {
  std::size_t i = 0;
  auto next_field = [&]() -> std::string_view {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  if (next_field().empty()) return std::nullopt;
  const auto code = parse_decimal(next_field(), 65535);
  if (!code) return std::nullopt;
  return static_cast<std::uint16_t>(*code);
}

// Head lines are read leniently: any line with a colon is a field, a
// line without one is an error; lines and the whole head are bounded.
const http::ResponseRules& head_rules() {
  static const http::ResponseRules rules = [] {
    http::ResponseRules r;
    r.max_headers = SIZE_MAX;
    r.max_line = kMaskLineLimit + 2;
    r.line_end = http::LineEnd::CrlfOrLf;
    r.fields = http::FieldSyntax::Lenient;
    r.status_line = http::StatusSyntax::Raw;
    return r;
  }();
  return rules;
}

ConstByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Runs `op` unless the token is cancelled first; nothing when it was.
template <class T>
Task<std::optional<T>> unless_cancelled(const CancelToken& cancel, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto raced = co_await (cancel.cancelled() || std::move(op));
  if (raced.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(raced));
}

struct Paths {
  std::string upload;
  std::string close;
  std::string download;
};

// Sends what the protocol side writes, one POST per batch, strictly one
// after another. The end of the protocol's data sends the close request
// and ends this task only: the download goes on until the server ends it
// or the stream is dropped.
Task<void> run_upload(std::shared_ptr<const HttpMaskRuntime> rt, PipeReadHalf pipe, Paths paths,
                      CancelToken cancel) {
  const bool poll = rt->mode == HttpMaskMode::Poll;
  std::vector<std::uint8_t> buf(poll ? kPollUploadBuffer : kStreamUploadBuffer);
  const std::optional<std::string_view> type =
      poll ? std::string_view("text/plain") : std::string_view("application/octet-stream");
  for (;;) {
    auto n = co_await unless_cancelled(cancel, pipe.read(buf));
    if (!n) co_return;
    if (!*n) {
      log::debug(kHttpMaskLogTarget, "sudoku HTTP mask upload reader failed: {}", n->error().to_string());
      cancel.cancel();
      co_return;
    }
    if (**n == 0) {
      auto closed = co_await unless_cancelled(cancel, rt->request("POST", paths.close, "/api/v1/upload", {}, {}));
      (void)closed;
      co_return;
    }
    const ConstByteSpan data(buf.data(), **n);
    std::string text;
    ConstByteSpan body = data;
    if (poll) {
      text = base64_encode(data);
      text.push_back('\n');
      body = bytes_of(text);
    }
    auto resp = co_await unless_cancelled(cancel, rt->request("POST", paths.upload, "/api/v1/upload", body, type));
    if (!resp) co_return;
    if (!*resp) {
      log::debug(kHttpMaskLogTarget, "sudoku HTTP mask upload failed: {}", resp->error().to_string());
      cancel.cancel();
      co_return;
    }
    if ((*resp)->status() != 200) {
      log::emit(log::Level::Debug, kHttpMaskLogTarget, "sudoku HTTP mask upload rejected",
                {log::field("status", (*resp)->status())});
      cancel.cancel();
      co_return;
    }
    auto drained = co_await unless_cancelled(cancel, (*resp)->read_all(256));
    if (!drained) co_return;
  }
}

}  // namespace

// The data is taken in runs between line feeds and carriage returns, not
// byte by byte: the whole poll downlink passes here.
QResult<void> PollLineDecoder::feed(ConstByteSpan data, std::vector<std::uint8_t>& out) {
  const char* at = reinterpret_cast<const char*>(data.data());
  const char* const end = at + data.size();
  while (at != end) {
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* const stop = lf != nullptr ? lf : end;
    while (at != stop) {
      const auto* cr = static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(stop - at)));
      line_.append(at, cr != nullptr ? cr : stop);
      at = cr != nullptr ? cr + 1 : stop;
    }
    if (line_.size() > kMaskPollLineLimit) return fail(QuarnError::proxy("sudoku HTTP mask poll line exceeds limit"));
    if (lf == nullptr) break;
    at = lf + 1;
    if (line_.empty()) continue;
    auto decoded = decode_base64_strict(line_);
    line_.clear();
    if (!decoded) return fail(QuarnError::proxy(fmt::format("sudoku HTTP mask poll base64 failed: {}", decoded.error())));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded->data());
    out.insert(out.end(), bytes, bytes + decoded->size());
  }
  return {};
}

namespace {

// Fetches the server's bytes with one GET after another and writes them
// into the pipe.
Task<void> run_download(std::shared_ptr<const HttpMaskRuntime> rt, PipeWriteHalf pipe, std::string path,
                        CancelToken cancel) {
  const bool poll = rt->mode == HttpMaskMode::Poll;
  std::vector<std::uint8_t> buf(kDownloadBuffer);
  std::vector<std::uint8_t> decoded;
  PollLineDecoder lines;
  for (;;) {
    auto resp = co_await unless_cancelled(cancel, rt->request("GET", path, "/stream", {}, {}));
    if (!resp) co_return;
    if (!*resp) {
      log::debug(kHttpMaskLogTarget, "sudoku HTTP mask download failed: {}", resp->error().to_string());
      cancel.cancel();
      co_return;
    }
    HttpResponse response = std::move(**resp);
    if (response.status() != 200) {
      log::emit(log::Level::Debug, kHttpMaskLogTarget, "sudoku HTTP mask download rejected",
                {log::field("status", response.status())});
      cancel.cancel();
      co_return;
    }
    bool seen = false;
    for (;;) {
      auto n = co_await unless_cancelled(cancel, response.read_some(buf));
      if (!n) co_return;
      if (!*n) {
        log::debug(kHttpMaskLogTarget, "sudoku HTTP mask body failed: {}", n->error().to_string());
        cancel.cancel();
        co_return;
      }
      if (**n == 0) break;
      seen = true;
      ConstByteSpan data(buf.data(), **n);
      QResult<void> fed;
      if (poll) {
        // The lines before a fault still go through.
        decoded.clear();
        fed = lines.feed(data, decoded);
        data = decoded;
      }
      if ((!data.empty() && !co_await pipe.write_all(data)) || !fed) {
        if (!fed) log::debug(kHttpMaskLogTarget, "{}", fed.error().text());
        cancel.cancel();
        co_return;
      }
    }
    if (!seen) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kEmptyPollPause);
      auto waited = co_await unless_cancelled(cancel, pause.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (!waited) co_return;
    }
  }
}

// The protocol side's end of the split tunnel; dropping it stops both
// transfer tasks.
class HttpMaskStream final : public ProxyConn {
 public:
  HttpMaskStream(std::unique_ptr<DuplexPipeEnd> pipe, CancelToken cancel)
      : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}
  ~HttpMaskStream() override { cancel_.cancel(); }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override { return pipe_->poll_read(buf); }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override { return pipe_->poll_write(data); }
  Task<IoResult<void>> poll_shutdown() override { return pipe_->poll_shutdown(); }

 private:
  std::unique_ptr<DuplexPipeEnd> pipe_;
  CancelToken cancel_;
};

}  // namespace

QResult<HttpMaskMode> parse_http_mask_mode(std::string_view text) {
  const std::string t = ascii_lower(trim_unicode_space(text));
  if (t.empty() || t == "legacy") return HttpMaskMode::Legacy;
  if (t == "stream") return HttpMaskMode::Stream;
  if (t == "poll") return HttpMaskMode::Poll;
  if (t == "auto") return HttpMaskMode::Auto;
  if (t == "ws") return HttpMaskMode::WebSocket;
  return fail(QuarnError::config(
      fmt::format("sudoku http-mask-mode must be legacy, stream, poll, auto, or ws; got '{}'", text)));
}

std::string_view http_mask_mode_name(HttpMaskMode mode) noexcept {
  switch (mode) {
    case HttpMaskMode::Legacy: return "Legacy";
    case HttpMaskMode::Stream: return "Stream";
    case HttpMaskMode::Poll: return "Poll";
    case HttpMaskMode::Auto: return "Auto";
    case HttpMaskMode::WebSocket: return "WebSocket";
  }
  return "Legacy";
}

std::string_view http_mask_mode_word(HttpMaskMode mode) noexcept {
  switch (mode) {
    case HttpMaskMode::Legacy: return "legacy";
    case HttpMaskMode::Stream: return "stream";
    case HttpMaskMode::Poll: return "poll";
    case HttpMaskMode::Auto: return "stream";
    case HttpMaskMode::WebSocket: return "ws";
  }
  return "legacy";
}

std::chrono::milliseconds mask_dial_bound() {
  const auto tuned = runtime_tuning_field(&RuntimeTuning::dial_timeout);
  return tuned ? std::chrono::duration_cast<std::chrono::milliseconds>(*tuned)
               : std::chrono::milliseconds(kDefaultDialBound);
}

QResult<std::string> mask_auth_token(std::string_view key, std::string_view mode_word, std::string_view method,
                                     std::string_view path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return fail(QuarnError::proxy("sudoku system clock: time is before the Unix epoch"));
  const auto t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::string k = "sudoku-httpmask-auth-v1:";
  k.append(key);
  const auto kd = sha256({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()});
  std::vector<std::uint8_t> msg(mode_word.begin(), mode_word.end());
  msg.push_back(0);
  for (char c : method) msg.push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  msg.push_back(0);
  msg.insert(msg.end(), path.begin(), path.end());
  msg.push_back(0);
  std::array<std::uint8_t, 24> token{};
  for (int i = 0; i < 8; ++i) token[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  msg.insert(msg.end(), token.begin(), token.begin() + 8);
  const auto mac = hmac_sha256(kd, msg);
  std::copy_n(mac.begin(), 16, token.begin() + 8);
  return base64_url_encode_nopad(token);
}

std::string mask_host_header(std::string_view host, std::uint16_t port, bool tls) {
  // A bare IPv6 literal is bracketed: "2001:db8::1" would otherwise read
  // as a host with a port.
  std::string h = IpAddr::parse_v6(host) ? fmt::format("[{}]", host) : std::string(host);
  if (port == (tls ? 443 : 80)) return h;
  if (SocketAddr::parse(h) || (!h.starts_with('[') && h.find(':') != std::string::npos)) return h;
  return fmt::format("{}:{}", h, port);
}

std::string mask_tls_name(std::string_view host) {
  if (auto sa = SocketAddr::parse(host)) return sa->ip().to_string();
  if (IpAddr::parse_v6(host)) return std::string(host);  // a bare literal, whole
  if (host.starts_with('[')) {
    const std::string_view rest = host.substr(1);
    return std::string(rest.substr(0, rest.find(']')));
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos &&
        std::stoul(std::string(port)) <= 65535) {
      return std::string(host.substr(0, colon));
    }
  }
  return std::string(host);
}

// ---- Responses ------------------------------------------------------------------------------

// Chunked bodies of a mask host: the strict rules, with the lines and the
// trailer section bounded as the head is.
struct HttpResponse::Chunks {
  http::ChunkedDecoder decoder{
      http::ChunkedRules{.strict = true, .max_line_bytes = kMaskLineLimit, .max_trailer_bytes = kMaskHeadLimit}};
};

namespace {
QuarnError chunk_fault(http::ChunkedDecoder::Fault fault) {
  using F = http::ChunkedDecoder::Fault;
  switch (fault) {
    case F::Delimiter:
      return QuarnError::proxy("sudoku HTTP mask invalid chunk delimiter");
    case F::Trailer:
      return malformed_header();
    case F::Truncated:
      return QuarnError::proxy("sudoku HTTP mask truncated chunk");
    case F::CutDelimiter:
      return QuarnError::io(IoError(IoErrorKind::UnexpectedEof, "early eof"));
    case F::None:
    case F::Size:
      break;
  }
  return QuarnError::proxy("sudoku HTTP mask invalid chunk size");
}
}  // namespace

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

Task<QResult<HttpResponse>> HttpResponse::read(ConnPtr conn) {
  HttpResponse r;
  r.reader_ = std::make_unique<http::BufferedConn>(std::move(conn), kMaskHeadLimit, kReadBuffer);
  http::ResponseHead head;
  std::string status_line;
  auto outcome = co_await http::read_response_head(*r.reader_, head, head_rules(), [&](std::string_view line) {
    status_line = std::string(line);
    return true;
  });
  switch (outcome.result) {
    case http::HeadRead::Complete:
    case http::HeadRead::Truncated:
      break;
    case http::HeadRead::Closed:
      co_return fail(invalid_status());
    case http::HeadRead::Failed:
      co_return fail(QuarnError::io(std::move(outcome.io)));
    case http::HeadRead::Invalid:
    case http::HeadRead::TooManyHeaders:
    case http::HeadRead::TooLarge:
    case http::HeadRead::Refused:
      co_return fail(malformed_header());
  }
  if (outcome.result == http::HeadRead::Truncated && outcome.parse.start_line == http::kNoStartLine) {
    // The stream ended inside the status line.
    status_line = std::string(r.reader_->available_text());
  }
  for (const auto& f : head.headers.fields()) {
    if (check_utf8(f.name) || check_utf8(f.value)) {
      co_return fail(QuarnError::io(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
  }
  if (check_utf8(status_line)) {
    co_return fail(QuarnError::io(IoError(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  const auto status = status_of(status_line);
  if (!status) co_return fail(invalid_status());
  r.status_ = *status;
  if (outcome.result == http::HeadRead::Truncated) {
    // The head ended with the stream: there is no body.
    r.body_ = Body::Done;
    co_return r;
  }
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (const auto& f : head.headers.fields()) {
    if (f.name == "content-length") {
      length = parse_decimal(trim(f.value), UINT64_MAX);
      if (!length) co_return fail(QuarnError::proxy("sudoku HTTP mask invalid Content-Length"));
    } else if (f.name == "transfer-encoding" && ascii_lower(f.value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  if (chunked) {
    r.body_ = Body::Chunked;
    r.chunks_ = std::make_unique<Chunks>();
  } else if (length) {
    r.body_ = Body::Length;
    r.left_ = *length;
  } else {
    r.body_ = Body::UntilClose;
  }
  co_return r;
}

Task<QResult<std::size_t>> HttpResponse::read_some(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  switch (body_) {
    case Body::Done:
      co_return std::size_t{0};
    case Body::Length: {
      if (left_ == 0) {
        body_ = Body::Done;
        co_return std::size_t{0};
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
      auto n = co_await reader_->poll_read(buf.first(want));
      if (!n) co_return fail(QuarnError::io(std::move(n).error()));
      if (*n == 0) co_return fail(QuarnError::proxy("sudoku HTTP mask truncated response body"));
      left_ -= *n;
      co_return *n;
    }
    case Body::UntilClose: {
      auto n = co_await reader_->poll_read(buf);
      if (!n) co_return fail(QuarnError::io(std::move(n).error()));
      if (*n == 0) body_ = Body::Done;
      co_return *n;
    }
    case Body::Chunked:
      break;
  }
  using K = http::ChunkedDecoder::Step::Kind;
  for (;;) {
    std::optional<http::ChunkedDecoder::Step> step;
    if (reader_->available().empty()) {
      reader_->compact();
      auto n = co_await reader_->fill();
      if (!n) co_return fail(QuarnError::io(std::move(n).error()));
      if (*n == 0) step = chunks_->decoder.finish();
    }
    if (!step) {
      // At most as much input as the buffer takes, so that the data of one
      // step always fits.
      const ConstByteSpan in = reader_->available().first(std::min(reader_->available().size(), buf.size()));
      step = chunks_->decoder.next(in);
    }
    switch (step->kind) {
      case K::Invalid:
        co_return fail(chunk_fault(chunks_->decoder.fault()));
      case K::Done:
        reader_->consume(step->consumed);
        body_ = Body::Done;
        co_return std::size_t{0};
      case K::Data: {
        std::copy(step->data.begin(), step->data.end(), buf.begin());
        reader_->consume(step->consumed);
        co_return step->data.size();
      }
      case K::NeedMore:
        reader_->consume(step->consumed);
        break;
    }
  }
}

Task<QResult<std::vector<std::uint8_t>>> HttpResponse::read_all(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await read_some(buf);
    if (!n) co_return fail(std::move(n).error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) {
      co_return fail(QuarnError::proxy(fmt::format("sudoku HTTP mask response exceeds {} bytes", limit)));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// ---- Runtime --------------------------------------------------------------------------------

std::string HttpMaskRuntime::path(std::string_view base) const {
  return path_root.empty() ? std::string(base) : fmt::format("/{}{}", path_root, base);
}

Task<QResult<ConnPtr>> HttpMaskRuntime::dial() const {
  auto socket = co_await connect_tcp_proxy_host(ctx, server, port);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  boost::system::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  ConnPtr conn = transport::make_socket_conn(std::move(*socket));
  if (!tls) co_return conn;
  auto secured = co_await tls->connect(std::move(conn));
  if (!secured) co_return fail(QuarnError::proxy(fmt::format("sudoku HTTP mask TLS: {}", secured.error().to_string())));
  co_return std::move(*secured);
}

Task<QResult<HttpResponse>> HttpMaskRuntime::request(std::string_view method, std::string_view target,
                                                     std::string_view auth_path, ConstByteSpan body,
                                                     std::optional<std::string_view> content_type) const {
  const std::string_view word = http_mask_mode_word(mode);
  auto token = mask_auth_token(key, word, method, auth_path);
  if (!token) co_return fail(std::move(token).error());
  std::string head = fmt::format(
      "{} {}{}auth={} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "
      "AppleWebKit/537.36 Chrome/124.0 Safari/537.36\r\nAccept: */*\r\nCache-Control: no-cache\r\nPragma: "
      "no-cache\r\nConnection: close\r\nX-Sudoku-Tunnel: {}\r\nX-Sudoku-Version: 1\r\nAuthorization: Bearer {}\r\n",
      method, target, target.find('?') == std::string_view::npos ? '?' : '&', *token, host_header, word, *token);
  if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
  head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  auto exchange = [&]() -> Task<QResult<HttpResponse>> {
    auto conn = co_await dial();
    if (!conn) co_return fail(std::move(conn).error());
    if (auto w = co_await write_all(**conn, bytes_of(head)); !w) co_return fail(QuarnError::io(std::move(w).error()));
    if (auto w = co_await write_all(**conn, body); !w) co_return fail(QuarnError::io(std::move(w).error()));
    if (auto f = co_await (*conn)->poll_flush(); !f) co_return fail(QuarnError::io(std::move(f).error()));
    co_return co_await HttpResponse::read(std::move(*conn));
  };
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, mask_dial_bound());
  auto raced = co_await (exchange() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return fail(QuarnError::io(IoError(IoErrorKind::TimedOut, "sudoku HTTP mask request timed out")));
  }
  co_return std::get<0>(std::move(raced));
}

// ---- The split tunnel -----------------------------------------------------------------------

Task<QResult<ConnPtr>> open_http_mask_tunnel(std::shared_ptr<const HttpMaskRuntime> rt) {
  if (rt->mode != HttpMaskMode::Stream && rt->mode != HttpMaskMode::Poll) {
    co_return fail(QuarnError::config("sudoku split HTTP mask requires stream or poll mode"));
  }
  auto resp = co_await rt->request("GET", rt->path("/session"), "/session", {}, {});
  if (!resp) co_return fail(std::move(resp).error());
  if (resp->status() != 200) {
    co_return fail(QuarnError::proxy(fmt::format("sudoku HTTP mask authorize returned status {}", resp->status())));
  }
  auto body = co_await resp->read_all(4096);
  if (!body) co_return fail(std::move(body).error());
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (check_utf8(text)) co_return fail(QuarnError::proxy("sudoku HTTP mask session response is not UTF-8"));
  const std::size_t at = text.find("token=");
  if (at == std::string_view::npos) co_return fail(QuarnError::proxy("sudoku HTTP mask session token is missing"));
  std::size_t end = at + 6;
  while (end < text.size()) {
    const auto c = static_cast<unsigned char>(text[end]);
    if (!((c < 0x80 && std::isalnum(c)) || c == '-' || c == '_')) break;
    ++end;
  }
  const std::string_view session = text.substr(at + 6, end - at - 6);
  if (session.empty()) co_return fail(QuarnError::proxy("sudoku HTTP mask session token is empty"));
  Paths paths;
  paths.upload = fmt::format("{}?token={}", rt->path("/api/v1/upload"), session);
  paths.close = paths.upload + "&close=1";
  paths.download = fmt::format("{}?token={}", rt->path("/stream"), session);
  auto [near, far] = make_duplex_pipe(kMaskPipeBytes);
  auto [far_read, far_write] = std::move(*far).split();
  CancelToken cancel;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(fresh_strand(executor), run_upload(rt, std::move(far_read), paths, cancel), asio::detached);
  asio::co_spawn(fresh_strand(executor), run_download(rt, std::move(far_write), std::move(paths.download), cancel),
                 asio::detached);
  co_return ConnPtr(std::make_unique<HttpMaskStream>(std::move(near), std::move(cancel)));
}

}  // namespace quarn::sudoku
