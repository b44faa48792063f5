#include "listener/http_inbound.h"

#include <atomic>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"
#include "common/log.h"
#include "common/text.h"
#include "http/buffered_conn.h"
#include "http/codec.h"
#include "listener/http_rules.h"
#include "listener/sniffer.h"
#include "transport/socket_conn.h"
#include "common/cancel_token.h"

namespace quarn::listener {

namespace asio = boost::asio;
using namespace quarn::http;

namespace {

constexpr std::string_view kHttpInboundTarget = kHttpInboundLogTarget;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

IoError io_other(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }

// Writes every buffer in order.
Task<IoResult<void>> write_all_vec(ProxyConn& conn, std::span<ConstByteSpan> bufs) {
  std::size_t first = 0;
  while (first < bufs.size()) {
    if (bufs[first].empty()) {
      ++first;
      continue;
    }
    auto rest = bufs.subspan(first);
    auto n = co_await conn.poll_write_vectored(rest);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    std::size_t left = *n;
    while (left > 0 && first < bufs.size()) {
      const std::size_t take = std::min(left, bufs[first].size());
      bufs[first] = bufs[first].subspan(take);
      left -= take;
      if (bufs[first].empty()) ++first;
    }
  }
  co_return IoResult<void>{};
}

ConstByteSpan bytes_of(std::string_view s) {
  return ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Task<IoResult<void>> write_text(ProxyConn& conn, std::string_view s) { return write_all(conn, bytes_of(s)); }

// A failed copy and the side it failed on: reading the source or writing
// the destination.
struct CopyError {
  IoError error;
  bool writing = false;
};
using CopyResult = Result<void, CopyError>;

Unexpected<CopyError> read_failed(IoError e) { return {CopyError{std::move(e), false}}; }
Unexpected<CopyError> write_failed(IoError e) { return {CopyError{std::move(e), true}}; }

// Copies a body of known length from `from` to `to`.
Task<CopyResult> copy_length(BufferedConn& from, ProxyConn& to, std::uint64_t length) {
  while (length > 0) {
    if (from.available().empty()) {
      auto n = co_await from.fill();
      if (!n) co_return read_failed(std::move(n).error());
      if (*n == 0) co_return read_failed(IoError(IoErrorKind::UnexpectedEof, "unexpected end of body"));
    }
    auto chunk = from.available();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length));
    auto w = co_await write_all(to, chunk.first(take));
    if (!w) co_return write_failed(std::move(w).error());
    from.consume(take);
    length -= take;
  }
  co_return CopyResult{};
}

// Copies until `from` ends.
Task<CopyResult> copy_until_close(BufferedConn& from, ProxyConn& to) {
  for (;;) {
    if (from.available().empty()) {
      auto n = co_await from.fill();
      if (!n) co_return read_failed(std::move(n).error());
      if (*n == 0) co_return CopyResult{};
    }
    auto chunk = from.available();
    auto w = co_await write_all(to, chunk);
    if (!w) co_return write_failed(std::move(w).error());
    from.consume(chunk.size());
  }
}

// Decodes a chunked body from `from`; with `rechunk` writes it chunked to
// `to` (ending with the last chunk), else writes the bare data.
Task<CopyResult> copy_chunked(BufferedConn& from, ProxyConn& to, bool rechunk) {
  ChunkedDecoder decoder;
  std::string header;
  for (;;) {
    if (from.available().empty()) {
      auto n = co_await from.fill();
      if (!n) co_return read_failed(std::move(n).error());
      if (*n == 0) co_return read_failed(IoError(IoErrorKind::UnexpectedEof, "unexpected end of chunked body"));
    }
    const auto step = decoder.next(from.available());
    using K = ChunkedDecoder::Step::Kind;
    if (step.kind == K::Invalid) co_return read_failed(IoError(IoErrorKind::InvalidData, "invalid chunked body"));
    if (step.kind == K::Data && !step.data.empty()) {
      IoResult<void> w;
      if (rechunk) {
        header.clear();
        append_chunk_header(header, step.data.size());
        std::array<ConstByteSpan, 3> parts{bytes_of(header), step.data, bytes_of(kChunkTrailer)};
        w = co_await write_all_vec(to, parts);
      } else {
        w = co_await write_all(to, step.data);
      }
      if (!w) co_return write_failed(std::move(w).error());
    }
    from.consume(step.consumed);
    if (step.kind == K::Done) {
      if (rechunk) {
        auto w = co_await write_text(to, kLastChunk);
        if (!w) co_return write_failed(std::move(w).error());
      }
      co_return CopyResult{};
    }
  }
}

Task<IoResult<void>> write_local(ProxyConn& client, Version version, const LocalResponse& r) {
  std::string out = serialize_response_head(version, r.status, reason_phrase(r.status), r.headers);
  out += r.body;
  co_return co_await write_all(client, bytes_of(out));
}

template <class T>
Task<std::optional<T>> unless_cancelled(Task<T> op, HttpRoute& route) {
  using namespace asio::experimental::awaitable_operators;
  auto cancel = route.cancelled();
  auto raced_op = std::move(op) || std::move(cancel);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::get<0>(std::move(raced)));
}

// Races the relay against a close by the controller.
enum class RelayEnd : std::uint8_t { Finished, Failed, Cancelled };
Task<std::pair<RelayEnd, IoError>> relay_unless_cancelled(HttpRoute& route, ProxyConn& client) {
  auto relay = route.relay(client);
  auto outcome = co_await unless_cancelled(std::move(relay), route);
  if (!outcome) co_return std::pair{RelayEnd::Cancelled, IoError()};
  if (!*outcome) co_return std::pair{RelayEnd::Failed, std::move(*outcome).error()};
  co_return std::pair{RelayEnd::Finished, IoError()};
}

// What happens to the client connection after one exchange. Drain: the
// request body was left unread, so the connection ends with a graceful close.
enum class Next : std::uint8_t { KeepAlive, Close, Drain };

// How long a connection whose request body was left unread goes on reading
// (and dropping) what the client still sends after the response, so that
// closing it does not reset the connection before the client has read the
// response.
constexpr std::chrono::seconds kUnreadBodyLinger{2};

// The log lines of the upstream side of one forwarded request.
struct DriverLog {
  std::string_view closed;
  std::string_view failed;
};
constexpr DriverLog kPlainDriver{"HTTP upstream connection driver closed by controller",
                                 "HTTP upstream connection driver failed"};
constexpr DriverLog kUpgradeDriver{"HTTP upstream upgrade driver closed by controller",
                                   "HTTP upstream upgrade driver failed"};

void log_driver_failed(const DriverLog& driver, std::string_view error) {
  log::emit(log::Level::Debug, kHttpInboundTarget, driver.failed, {log::field("error", std::string(error))});
}

// What the two sides of one forwarded request share. The upload (the
// request body, client to destination) and the response (destination to
// client) run at the same time, each a coroutine of its own on the
// connection's strand, so that a destination may answer before it has read
// the body. A request without a body has no upload side.
struct Exchange {
  Exchange(const DriverLog& d, BodyFraming b) : driver(&d), body(b) {}

  const DriverLog* driver;
  BodyFraming body;
  // Set by the upload.
  bool upload_ended = false;
  bool upload_complete = false;              // the whole body reached the destination
  std::optional<IoError> client_body_error;  // the client's body could not be read
  std::optional<IoError> upstream_write_error;
  // Set by the response side.
  bool head_sent = false;  // the client has (part of) the response head

  // Wake-ups between the two sides (only while there is a body to upload).
  struct Signals {
    CancelToken upload_end;          // the upload ended, whatever the way
    CancelToken client_body_failed;  // ... because the client's body failed
    CancelToken stop_upload;         // the response is done; the upload stops
  };
  std::optional<Signals> signals;
};

// How one exchange ended.
struct ExchangeEnd {
  enum class Kind : std::uint8_t { Failed, Finished, Switched } kind = Kind::Failed;
  ProxyFailure failure;
  Next next = Next::Close;
  ResponseHead switched;  // the 101 response, for Switched

  static ExchangeEnd failed(ProxyFailure f) {
    ExchangeEnd e;
    e.failure = std::move(f);
    return e;
  }
  static ExchangeEnd finished(Next n) {
    ExchangeEnd e;
    e.kind = Kind::Finished;
    e.next = n;
    return e;
  }
  static ExchangeEnd switching(ResponseHead head) {
    ExchangeEnd e;
    e.kind = Kind::Switched;
    e.switched = std::move(head);
    return e;
  }
};

// The state of one client connection.
class Connection {
 public:
  Connection(HttpInboundContext context, ProxyConn& client)
      : ctx_(std::move(context)), client_(client), reader_(client, kHttpHeadBufferBytes) {}

  BufferedConn& reader() noexcept { return reader_; }

  // Serves requests until the connection ends; the error text of an
  // abnormal end.
  Task<std::optional<std::string>> run() {
    for (;;) {
      RequestHead head;
      auto got = co_await read_head(head);
      if (!got) co_return std::move(got).error();
      if (!*got) co_return std::nullopt;  // clean end between requests
      auto next = co_await handle_request(head);
      if (next == Next::Drain) co_await linger();
      if (next != Next::KeepAlive) co_return std::exchange(end_error_, std::nullopt);
    }
  }

 private:
  // True with a head, false at a clean end of stream, or the error text.
  Task<Result<bool, std::string>> read_head(RequestHead& head) {
    reader_.compact();
    const auto deadline = std::chrono::steady_clock::now() + inbound_head_timeout();
    for (;;) {
      if (!reader_.available().empty()) {
        const auto outcome = parse_request_head(reader_.available_text(), head, kHttpMaxHeaderFields);
        switch (outcome.status) {
          case ParseStatus::Complete:
            reader_.consume(outcome.consumed);
            co_return true;
          case ParseStatus::Invalid:
            co_await reject_head(400);
            co_return unexpected(std::string("invalid HTTP request head"));
          case ParseStatus::TooManyHeaders:
            co_await reject_head(431);
            co_return unexpected(std::string("too many request header fields"));
          case ParseStatus::Partial:
            if (reader_.full()) {
              co_await reject_head(431);
              co_return unexpected(std::string("request head is too large"));
            }
            break;
        }
      }
      auto n = co_await reader_.fill_until(deadline, "read header from client timeout");
      if (!n) co_return unexpected(n.error().to_string());
      if (*n == 0) {
        if (reader_.available().empty()) co_return false;
        co_return unexpected(std::string("connection closed before message completed"));
      }
    }
  }

  // Ends a connection whose request body was not read to its end: the
  // sending side is shut at once (the response is complete), then input is
  // read and dropped until the client closes or the linger time passes.
  Task<void> linger() {
    (void)co_await client_.poll_shutdown();
    const auto deadline = std::chrono::steady_clock::now() + kUnreadBodyLinger;
    for (;;) {
      reader_.consume(reader_.available().size());
      auto n = co_await reader_.fill_until(deadline, "read header from client timeout");
      if (!n || *n == 0) co_return;
    }
  }

  Task<void> reject_head(std::uint16_t status) {
    HeaderMap headers;
    headers.append("content-length", "0");
    headers.append("connection", "close");
    const std::string out = serialize_response_head(Version::Http11, status, reason_phrase(status), headers);
    (void)co_await write_all(client_, bytes_of(out));
  }

  Task<Next> respond_local(Version version, const LocalResponse& r) {
    (void)co_await write_local(client_, version, r);
    co_return Next::Close;
  }

  Task<Next> handle_request(RequestHead& head) {
    const AuthOutcome auth = authenticate(ctx_.auth, ctx_.src_addr, head.headers);
    if (!auth.accepted) co_return co_await respond_local(head.version, proxy_auth_required());
    if (head.method == "CONNECT") co_return co_await handle_connect(head, auth.user);

    auto chunked = validate_request_framing(head.headers);
    if (!chunked) co_return co_await respond_local(head.version, local_error(400, chunked.error()));
    auto offer = upgrade_request(head.headers, head.version);
    if (!offer) co_return co_await respond_local(head.version, local_error(400, offer.error()));
    auto outcome = co_await handle_ordinary(head, auth.user, std::move(*offer), *chunked);
    if (!outcome) co_return co_await respond_local(head.version, failure_response(outcome.error()));
    co_return *outcome;
  }

  // ---- CONNECT ----------------------------------------------------------------

  Task<Next> handle_connect(RequestHead& head, const std::optional<std::string>& user) {
    auto framing = validate_connect_framing(head.headers);
    if (!framing) co_return co_await respond_local(head.version, local_error(400, framing.error()));
    auto authority = connect_target(head);
    if (!authority) co_return co_await respond_local(head.version, local_error(400, authority.error()));

    // The tunnel is answered before the destination is dialed.
    const std::string ok = std::string(version_text(head.version)) + " 200 OK\r\n\r\n";
    auto w = co_await write_all(client_, bytes_of(ok));
    if (!w) co_return Next::Close;

    auto result = co_await connect_tunnel(*authority, user);
    if (!result) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP opaque relay failed",
                {log::field("error", result.error().to_string())});
    }
    co_return Next::Close;
  }

  Task<IoResult<void>> connect_tunnel(const std::string& authority, const std::optional<std::string>& user) {
    auto hp = authority_host_port(authority, 443);
    if (!hp) co_return unexpected(io_other(hp.error()));
    Metadata metadata = http_metadata_for(ctx_, authority, hp->port, InboundType::Https, user);

    // The bytes the client sent behind the CONNECT head start the payload.
    std::vector<std::uint8_t> initial(reader_.available().begin(), reader_.available().end());
    reader_.consume(initial.size());
    if (ctx_.sniffer && ctx_.sniffer->should_sniff(metadata)) {
      const ConstByteSpan held(initial.data(), initial.size());
      if (!ctx_.sniffer->payload_complete(held, hp->port) && initial.size() < kSniffPeekSize) {
        co_await sniff_read(initial);
      }
      const ConstByteSpan payload(initial.data(), initial.size());
      ctx_.sniffer->sniff_bytes(payload, metadata);
    }
    log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP CONNECT", {log::field("host", hp->host), log::field("port", hp->port)});

    auto route = co_await ctx_.dialer->dial(std::move(metadata));
    if (!route) co_return unexpected(io_other(std::move(route).error()));
    HttpRoute& r = **route;
    if (!initial.empty()) {
      auto w = co_await write_all(r.stream(), ConstByteSpan(initial.data(), initial.size()));
      if (!w) co_return w;
    }
    auto [end, error] = co_await relay_unless_cancelled(r, client_);
    if (end == RelayEnd::Cancelled) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP CONNECT relay closed by controller");
    } else if (end == RelayEnd::Failed) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP CONNECT relay closed with an error",
                {log::field("error", error.to_string())});
    }
    co_return IoResult<void>{};
  }

  // One read for the sniffer, bounded by its timeout; whatever arrives is
  // appended to the payload.
  Task<void> sniff_read(std::vector<std::uint8_t>& payload) {
    using namespace asio::experimental::awaitable_operators;
    const std::size_t old = payload.size();
    payload.resize(kSniffPeekSize);
    asio::steady_timer timer(co_await asio::this_coro::executor, ctx_.sniffer->config().timeout);
    auto read = client_.poll_read(ByteSpan(payload.data() + old, payload.size() - old));
    auto wait = timer.async_wait(kAwait);
    auto raced_op = std::move(read) || std::move(wait);
    auto raced = co_await std::move(raced_op);
    std::size_t got = 0;
    if (raced.index() == 0) {
      auto& n = std::get<0>(raced);
      if (n) got = *n;
    }
    payload.resize(old + got);
  }

  // ---- Ordinary requests -----------------------------------------------------------

  Task<Result<Next, ProxyFailure>> handle_ordinary(RequestHead& head, const std::optional<std::string>& user,
                                                   std::optional<UpgradeOffer> offer, bool chunked) {
    auto target = ordinary_target(head);
    if (!target) co_return unexpected(std::move(target).error());
    Metadata metadata = http_metadata_for(ctx_, target->authority, target->port, InboundType::Http, user);
    if (ctx_.sniffer) {
      auto hp = authority_host_port(target->authority, 80);
      if (hp) {
        const auto& cfg = ctx_.sniffer->config();
        ctx_.sniffer->maybe_apply_sniff_with_override(hp->host, metadata,
                                                      cfg.http_override.value_or(cfg.override_destination));
      }
    }

    // What the client asked of its own connection, read before the
    // connection-scoped headers go.
    const bool client_keep_alive = head.version == Version::Http11 ? !connection_has(head.headers, "close")
                                                                   : connection_has(head.headers, "keep-alive");
    const auto expect = head.headers.first("expect");
    const bool expect_continue =
        head.version == Version::Http11 && expect && ascii_iequals(trim(*expect), "100-continue");
    auto body = request_body_framing(head.headers);
    if (!body) co_return unexpected(ProxyFailure::bad_request("invalid request body framing"));

    auto route_result = co_await ctx_.dialer->dial(std::move(metadata));
    if (!route_result) co_return unexpected(ProxyFailure::upstream(std::move(route_result).error()));
    std::unique_ptr<HttpRoute> route = std::move(*route_result);

    HeaderMap& headers = head.headers;
    auto stripped = strip_request_hop_by_hop(headers);
    if (!stripped) co_return unexpected(std::move(stripped).error());
    if (!is_visible_ascii(target->authority)) co_return unexpected(ProxyFailure::bad_request("authority cannot be used as Host"));
    headers.set("host", target->authority);
    if (offer) {
      headers.set("connection", "upgrade");
      headers.set("upgrade", offer->header_value);
    } else if (chunked) {
      headers.set("transfer-encoding", "chunked");
    }
    const std::string request_head =
        serialize_request_head(head.method, target->path_and_query, head.version, headers);

    if (!upstream_) {
      upstream_ = std::make_unique<BufferedConn>(route->stream(), kMaxResponseHeadBytes);
    } else {
      upstream_->reset(route->stream());
    }
    const DriverLog& driver = offer ? kUpgradeDriver : kPlainDriver;

    Exchange exchange(driver, *body);
    auto running = run_exchange(exchange, *route, request_head, expect_continue, head.method, head.version,
                                client_keep_alive);
    ExchangeEnd end = co_await std::move(running);
    switch (end.kind) {
      case ExchangeEnd::Kind::Failed:
        co_return unexpected(std::move(end.failure));
      case ExchangeEnd::Kind::Finished:
        co_return end.next;
      case ExchangeEnd::Kind::Switched:
        break;
    }
    co_return co_await finish_upgrade(end.switched, std::move(route), offer);
  }

  // The whole exchange, raced against a close by the controller.
  Task<ExchangeEnd> run_exchange(Exchange& x, HttpRoute& route, const std::string& request_head,
                                 bool expect_continue, const std::string& method, Version version,
                                 bool client_keep_alive) {
    using namespace asio::experimental::awaitable_operators;
    auto forwarding = forward(x, route.stream(), request_head, expect_continue, method, version, client_keep_alive);
    auto cancel = route.cancelled();
    auto raced_op = std::move(forwarding) || std::move(cancel);
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    log::emit(log::Level::Debug, kHttpInboundTarget, x.driver->closed);
    // Once the client holds part of the response head, no status of the
    // proxy's own can follow: the connection just ends.
    if (x.head_sent) co_return ExchangeEnd::finished(Next::Close);
    co_return ExchangeEnd::failed(ProxyFailure::upstream("connection closed by controller"));
  }

  // Sends the request head; a client that asked for it then gets its
  // 100 Continue, so that it starts sending the body. Then the body goes up
  // while the response comes down.
  Task<ExchangeEnd> forward(Exchange& x, ProxyConn& upstream, const std::string& request_head,
                            bool expect_continue, const std::string& method, Version version,
                            bool client_keep_alive) {
    using namespace asio::experimental::awaitable_operators;
    auto w = co_await write_all(upstream, bytes_of(request_head));
    if (!w) {
      const std::string text = w.error().to_string();
      log_driver_failed(*x.driver, text);
      co_return ExchangeEnd::failed(ProxyFailure::upstream(text));
    }
    if (x.body.kind == BodyFraming::Kind::None) {
      x.upload_ended = x.upload_complete = true;
      co_return co_await respond(x, method, version, client_keep_alive);
    }
    if (expect_continue) {
      auto c = co_await write_text(client_, kContinue);
      if (!c) co_return ExchangeEnd::finished(client_failed(c.error()));
    }
    x.signals.emplace();
    auto up = upload(x, upstream);
    auto down = respond(x, method, version, client_keep_alive);
    auto both = std::move(up) && std::move(down);
    co_return co_await std::move(both);
  }

  // The upload side: the request body as it arrives from the client, until
  // it is complete, fails, or the response side is done with the exchange.
  Task<void> upload(Exchange& x, ProxyConn& upstream) {
    using namespace asio::experimental::awaitable_operators;
    auto copying = x.body.kind == BodyFraming::Kind::Length ? copy_length(reader_, upstream, x.body.length)
                                                            : copy_chunked(reader_, upstream, true);
    auto stop = x.signals->stop_upload.cancelled();
    auto raced_op = std::move(copying) || std::move(stop);
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 0) {
      auto copied = std::get<0>(std::move(raced));
      if (copied) {
        x.upload_complete = true;
      } else if (copied.error().writing) {
        // The destination stopped taking the body; its answer (if any)
        // decides how the exchange ends.
        x.upstream_write_error = std::move(copied).error().error;
      } else {
        x.client_body_error = std::move(copied).error().error;
        x.signals->client_body_failed.cancel();
      }
    }
    x.upload_ended = true;
    x.signals->upload_end.cancel();
  }

  // Runs `op` unless the client's body fails first (nothing then). Without
  // an upload in progress nothing can fail, and `op` runs alone.
  template <class T>
  Task<std::optional<T>> unless_body_failed(Task<T> op, Exchange& x) {
    using namespace asio::experimental::awaitable_operators;
    if (x.client_body_error) co_return std::nullopt;
    if (x.upload_ended) {
      auto alone = co_await std::move(op);
      co_return std::optional<T>(std::move(alone));
    }
    auto failed = x.signals->client_body_failed.cancelled();
    auto raced_op = std::move(op) || std::move(failed);
    auto raced = co_await std::move(raced_op);
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::get<0>(std::move(raced)));
  }

  // The response side: reads the response head, hands it to the client and
  // streams the body. When it returns, an upload still running is stopped.
  Task<ExchangeEnd> respond(Exchange& x, const std::string& method, Version version, bool client_keep_alive) {
    struct StopUpload {
      Exchange& x;
      ~StopUpload() {
        if (x.signals) x.signals->stop_upload.cancel();
      }
    } stop_upload{x};

    auto reading = read_response_head();
    auto head_raced = co_await unless_body_failed(std::move(reading), x);
    if (!head_raced) {
      const std::string text = x.client_body_error->to_string();
      log_driver_failed(*x.driver, text);
      co_return ExchangeEnd::failed(ProxyFailure::upstream(text));
    }
    auto& received = *head_raced;
    if (!received) {
      log_driver_failed(*x.driver, received.error().text);
      co_return ExchangeEnd::failed(std::move(received).error());
    }
    ResponseHead& resp = *received;

    if (resp.status == 101) {
      // The switch takes effect after the request, body included.
      if (!x.upload_ended) co_await x.signals->upload_end.cancelled();
      if (!x.upload_complete) {
        const auto& e = x.client_body_error ? x.client_body_error : x.upstream_write_error;
        const std::string text = e ? e->to_string() : std::string("request body was not sent");
        log_driver_failed(*x.driver, text);
        co_return ExchangeEnd::failed(ProxyFailure::upstream(text));
      }
      co_return ExchangeEnd::switching(std::move(resp));
    }

    auto sane = sanitize_response(resp.headers);
    if (!sane) co_return ExchangeEnd::failed(std::move(sane).error());
    auto framing = response_body_framing(method, resp.status, resp.headers);
    if (!framing) co_return ExchangeEnd::failed(ProxyFailure::upstream("invalid response body framing"));

    bool keep_alive = client_keep_alive;
    bool rechunk = false;
    using FK = BodyFraming::Kind;
    if (framing->kind == FK::Chunked) {
      if (version == Version::Http11) {
        rechunk = true;
      } else {
        // An HTTP/1.0 client knows no chunks: the body ends with the connection.
        resp.headers.remove("transfer-encoding");
        keep_alive = false;
      }
    } else if (framing->kind == FK::UntilClose) {
      keep_alive = false;
    }
    // A response that comes before the whole request body was forwarded
    // ends the connection: the rest of that body is never read as a request.
    if (!x.upload_complete) keep_alive = false;
    if (!keep_alive) {
      resp.headers.set("connection", "close");
    } else if (version == Version::Http10) {
      resp.headers.set("connection", "keep-alive");
    }
    const std::string_view reason = resp.reason.empty() ? reason_phrase(resp.status) : std::string_view(resp.reason);
    const std::string out = serialize_response_head(version, resp.status, reason, resp.headers);
    // The head leaves together with the body bytes already at hand, so that
    // a small response goes out in one write.
    std::uint64_t remaining = framing->length;
    ConstByteSpan early;
    if (framing->kind == FK::Length) {
      early = upstream_->available().first(
          static_cast<std::size_t>(std::min<std::uint64_t>(upstream_->available().size(), remaining)));
    }
    std::array<ConstByteSpan, 2> parts{bytes_of(out), early};
    x.head_sent = true;
    auto w = co_await write_all_vec(client_, parts);
    if (!w) co_return ExchangeEnd::finished(client_failed(w.error()));
    upstream_->consume(early.size());
    remaining -= early.size();

    auto streaming = stream_body(*framing, remaining, rechunk);
    auto body_raced = co_await unless_body_failed(std::move(streaming), x);
    if (!body_raced) {
      log_driver_failed(*x.driver, x.client_body_error->to_string());
      co_return ExchangeEnd::finished(Next::Close);
    }
    const auto& copied = *body_raced;
    if (!copied) {
      if (copied.error().writing) co_return ExchangeEnd::finished(client_failed(copied.error().error));
      log_driver_failed(*x.driver, copied.error().error.to_string());
      co_return ExchangeEnd::finished(Next::Close);
    }
    if (!x.upload_complete && !x.client_body_error) co_return ExchangeEnd::finished(Next::Drain);
    co_return ExchangeEnd::finished(keep_alive ? Next::KeepAlive : Next::Close);
  }

  Task<CopyResult> stream_body(BodyFraming framing, std::uint64_t remaining, bool rechunk) {
    switch (framing.kind) {
      case BodyFraming::Kind::None:
        break;
      case BodyFraming::Kind::Length:
        co_return co_await copy_length(*upstream_, client_, remaining);
      case BodyFraming::Kind::Chunked:
        co_return co_await copy_chunked(*upstream_, client_, rechunk);
      case BodyFraming::Kind::UntilClose:
        co_return co_await copy_until_close(*upstream_, client_);
    }
    co_return CopyResult{};
  }

  // Reads the final response head (or a 101); interim 1xx responses are
  // skipped.
  Task<Result<ResponseHead, ProxyFailure>> read_response_head() {
    static const ResponseRules rules{};
    for (;;) {
      ResponseHead head;
      const auto read = co_await http::read_response_head(*upstream_, head, rules);
      switch (read.result) {
        case HeadRead::Complete:
          if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
          co_return head;
        case HeadRead::Invalid:
        case HeadRead::Refused:
          co_return unexpected(ProxyFailure::upstream("invalid HTTP response head"));
        case HeadRead::TooManyHeaders:
          co_return unexpected(ProxyFailure::upstream("too many response header fields"));
        case HeadRead::TooLarge:
          co_return unexpected(ProxyFailure::upstream("response head is too large"));
        case HeadRead::Failed:
          co_return unexpected(ProxyFailure::upstream(read.io.to_string()));
        case HeadRead::Closed:
        case HeadRead::Truncated:
          co_return unexpected(ProxyFailure::upstream("connection closed before message completed"));
      }
    }
  }

  // A write to the client failed: the connection ends with that error.
  Next client_failed(const IoError& e) {
    if (!end_error_) end_error_ = e.to_string();
    return Next::Close;
  }

  Task<Result<Next, ProxyFailure>> finish_upgrade(ResponseHead& resp, std::unique_ptr<HttpRoute> route,
                                                  const std::optional<UpgradeOffer>& offer) {
    if (!offer) {
      co_return unexpected(ProxyFailure::upstream("origin returned 101 without a validated downstream upgrade"));
    }
    auto selected = selected_upgrade_response(resp.headers, offer->protocols);
    if (!selected) co_return unexpected(std::move(selected).error());
    auto sane = sanitize_upgrade_response(resp.headers, *selected);
    if (!sane) co_return unexpected(std::move(sane).error());
    const std::string_view reason = resp.reason.empty() ? reason_phrase(101) : std::string_view(resp.reason);
    const std::string out = serialize_response_head(Version::Http11, 101, reason, resp.headers);
    auto w = co_await write_all(client_, bytes_of(out));
    if (!w) co_return Next::Close;

    // Bytes either side sent past its head go first.
    IoResult<void> early;
    if (!reader_.available().empty()) {
      early = co_await write_all(route->stream(), reader_.available());
      reader_.consume(reader_.available().size());
    }
    if (early && !upstream_->available().empty()) {
      early = co_await write_all(client_, upstream_->available());
      upstream_->consume(upstream_->available().size());
    }
    if (!early) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP opaque relay failed", {log::field("error", early.error().to_string())});
      co_return Next::Close;
    }
    auto [end, error] = co_await relay_unless_cancelled(*route, client_);
    if (end == RelayEnd::Cancelled) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP Upgrade relay closed by controller");
    } else if (end == RelayEnd::Failed) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP Upgrade relay closed with an error",
                {log::field("error", error.to_string())});
    }
    co_return Next::Close;
  }

  HttpInboundContext ctx_;
  ProxyConn& client_;
  BufferedConn reader_;
  std::unique_ptr<BufferedConn> upstream_;
  // Why the connection ended, when it was not the client's doing.
  std::optional<std::string> end_error_;
};

}  // namespace

namespace {
std::atomic<std::int64_t> g_head_timeout_ms{std::chrono::milliseconds(kHttpHeadTimeout).count()};
}  // namespace

std::chrono::milliseconds inbound_head_timeout() noexcept {
  return std::chrono::milliseconds(g_head_timeout_ms.load(std::memory_order_relaxed));
}

void set_inbound_head_timeout(std::chrono::milliseconds limit) noexcept {
  g_head_timeout_ms.store(limit.count(), std::memory_order_relaxed);
}

Metadata http_metadata_for(const HttpInboundContext& context, std::string_view authority, std::uint16_t port,
                           InboundType type, const std::optional<std::string>& user) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  Metadata md;
  md.network = Network::Tcp;
  md.type = type;
  md.source_ip = context.src_addr.ip();
  md.source_port = context.src_addr.port();
  md.destination_port = port;
  if (auto v4 = IpAddr::parse_v4(host)) {
    md.destination_ip = v4;
  } else if (auto v6 = IpAddr::parse_v6(host)) {
    md.destination_ip = v6;
  }
  md.host = Metadata::lower_host(host);
  md.inbound_name = context.inbound_name;
  md.inbound_port = context.inbound_port;
  md.inbound_local_addr = context.local_addr;
  if (user) md.inbound_user = ShortStr(*user);
  return md;
}

Task<void> serve_http_connection(asio::ip::tcp::socket socket, HttpInboundContext context,
                                 std::vector<std::uint8_t> already_read) {
  boost::system::error_code ec;
  if (context.local_addr.port() == 0) {
    const auto local = socket.local_endpoint(ec);
    if (ec) {
      log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP proxy could not read local address",
                {log::field("src_addr", context.src_addr.to_string()),
                 log::field("error", io_error_from(ec).to_string())});
      co_return;
    }
    context.local_addr = from_endpoint(local);
  }
  if (!context.nodelay_set) socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const SocketAddr src = context.src_addr;
  auto client = transport::make_socket_conn(std::move(socket));
  Connection connection(std::move(context), *client);
  connection.reader().preload(ConstByteSpan(already_read.data(), already_read.size()));
  auto error = co_await connection.run();
  if (error) {
    log::emit(log::Level::Debug, kHttpInboundTarget, "HTTP proxy connection ended with an error",
              {log::field("src_addr", src.to_string()), log::field("error", *error)});
  }
}

}  // namespace quarn::listener
