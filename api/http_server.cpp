/*
 * Runs one client connection as a loop: read a head, decide on it, read a body if the route wants
 * one, run the handler, write the answer. serve_api_connection drives the loop; read_request and
 * decide_on_head supply its first two steps, and answer_request races the handler against the
 * client's leaving where the route asks for that. A stream route takes the connection over and
 * ends the loop. Whatever leaves the read position uncertain, such as an unread body, closes the
 * connection, since the next head could not be found. UnauthenticatedSet is shared between
 * connections and guarded by its own mutex.
 */
#include "api/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/auth.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/stream.h"
#include "common/asio_glue.h"
#include "common/log.h"
#include "common/percent.h"
#include "common/text.h"
#include "common/unicode.h"
#include "http/buffered_conn.h"
#include "http/chunked.h"
#include "http/codec.h"
#include "http/websocket_conn.h"

namespace quarn::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The serving loop puts these on refusals as well, so that a script in a browser can read the
// status of a 400 or 401 instead of seeing a bare network error.
void add_cors(ApiResponse& r) {
  r.headers.set("access-control-allow-origin", "*");
  r.headers.set("access-control-expose-headers", "*");
  r.headers.set("vary", kVary);
}

ApiResponse preflight() {
  ApiResponse r;
  r.status = 200;
  r.headers.set("access-control-allow-origin", "*");
  r.headers.set("access-control-allow-methods", "*");
  r.headers.set("access-control-allow-headers", "*");
  r.headers.set("vary", kVary);
  return r;
}

bool json_content_type(const http::HeaderMap& headers) {
  auto value = headers.first("content-type");
  if (!value) return false;
  std::string_view media = *value;
  // Parameters are cut off first, so "application/json; charset=utf-8" counts as JSON. Without a
  // ';' find gives npos and the whole value is kept.
  media = trim_ows(media.substr(0, media.find(';')));
  const std::string type = ascii_lower(media);
  if (type == "application/json") return true;
  // "application/" has 12 characters and "+json" 5, so more than 17 means there is a name between
  // them: "application/problem+json" passes, "application/+json" does not.
  return type.starts_with("application/") && type.ends_with("+json") && type.size() > 17;
}

// The target as it may be logged: the value of every parameter named
// "token" in any case or encoding replaced, whether pairs are separated by
// '&' or ';'.
std::string loggable_target(const ApiRequest& r) {
  std::string out = r.path;
  if (!r.has_query) return out;
  out.push_back('?');
  std::string_view q = r.query;
  for (;;) {
    const std::size_t sep = q.find_first_of("&;");
    const std::string_view pair = q.substr(0, sep);
    const std::size_t eq = pair.find('=');
    // The name is decoded only for the comparison and logged as it was sent: "%74oken=abc&x=1"
    // becomes "%74oken=<redacted>&x=1". A pair without '=' is taken whole as a name.
    if (ascii_lower(form_decode(trim_ows(pair.substr(0, eq)))) == "token") {
      out.append(pair.substr(0, eq)).append("=<redacted>");
    } else {
      out.append(pair);
    }
    if (sep == std::string_view::npos) break;
    out.push_back(q[sep]);
    q.remove_prefix(sep + 1);
  }
  return out;
}

void log_client_gone(const ApiRequest& request) {
  // The level is asked first so that no redacted or escaped copy is built when debug logging is
  // off.
  if (log::enabled(log::Level::Debug, kApiTarget)) {
    log::debug(kApiTarget, "{} {} -> client gone, request dropped", log::escape(request.method),
               log::escape(loggable_target(request)));
  }
}

enum class BodyOutcome { Complete, TooLarge, Broken };

Task<BodyOutcome> read_body(http::BufferedConn& conn, const http::BodyFraming& framing, std::string& out,
                            Clock::time_point deadline) {
  if (framing.kind == http::BodyFraming::Kind::Length) {
    // The declared length is tested before the reserve and the cast, so a huge number neither
    // allocates memory nor is narrowed.
    if (framing.length > kMaxApiBodyBytes) co_return BodyOutcome::TooLarge;
    const std::size_t want = static_cast<std::size_t>(framing.length);
    out.reserve(want);
    while (out.size() < want) {
      // Bytes that arrived together with the head are already buffered; the socket is read only
      // once they are used up.
      if (conn.available().empty()) {
        auto got = co_await conn.fill_until(deadline, "request body timed out");
        if (!got || *got == 0) co_return BodyOutcome::Broken;
      }
      const std::string_view avail = conn.available_text();
      // Bytes beyond the body belong to the next request and must stay buffered: with 10 wanted
      // and 14 available, 10 are taken and 4 remain.
      const std::size_t take = std::min(avail.size(), want - out.size());
      out.append(avail.substr(0, take));
      conn.consume(take);
    }
    co_return BodyOutcome::Complete;
  }
  if (framing.kind == http::BodyFraming::Kind::Chunked) {
    http::ChunkedDecoder decoder(kMaxApiBodyBytes);
    for (;;) {
      auto step = decoder.next(conn.available());
      conn.consume(step.consumed);
      switch (step.kind) {
        case http::ChunkedDecoder::Step::Kind::Data:
          out.append(reinterpret_cast<const char*>(step.data.data()), step.data.size());
          continue;
        case http::ChunkedDecoder::Step::Kind::Done:
          co_return BodyOutcome::Complete;
        case http::ChunkedDecoder::Step::Kind::Invalid:
          co_return decoder.too_large() ? BodyOutcome::TooLarge : BodyOutcome::Broken;
        case http::ChunkedDecoder::Step::Kind::NeedMore:
          // Progress was made, so the decoder gets another look at what is still buffered. Only a
          // step that consumed nothing goes on to wait for the socket.
          if (step.consumed > 0) continue;
          break;
      }
      conn.compact();
      auto got = co_await conn.fill_until(deadline, "request body timed out");
      if (!got || *got == 0) co_return BodyOutcome::Broken;
    }
  }
  // Neither a length nor chunks: the request has no body, and `out` stays as it was.
  co_return BodyOutcome::Complete;
}

}  // namespace

std::uint64_t UnauthenticatedSet::enter(int fd) {
  std::lock_guard g(mu_);
  // With a limit of 64 the 65th connection pushes out the first and the size stays 64. The empty
  // test ends the loop for a limit of 0, where the newcomer still becomes the one member.
  while (!members_.empty() && members_.size() >= limit_) {
    // The descriptor is open while its connection is a member: the member
    // leaves before its socket closes, under this lock.
    ::shutdown(members_.front().second, SHUT_RDWR);
    members_.pop_front();
  }
  // Members are known by a counter, not by descriptor: the system reuses descriptor numbers, so a
  // late leave() by number could remove another connection.
  const std::uint64_t id = next_id_++;
  members_.emplace_back(id, fd);
  return id;
}

void UnauthenticatedSet::leave(std::uint64_t id) {
  // Waiting for the lock also waits for any shutdown() in enter() to finish, so once this returns
  // the caller may close its socket.
  std::lock_guard g(mu_);
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == id) {
      members_.erase(it);
      return;
    }
  }
}

std::size_t UnauthenticatedSet::size() const {
  std::lock_guard g(mu_);
  return members_.size();
}

Task<IoResult<void>> write_response(ProxyConn& conn, ApiResponse& r, bool head_only, bool close) {
  // These statuses end at the head by the rules of HTTP; body bytes after them would be taken for
  // the start of the next response.
  const bool bodiless_status = r.status == 204 || r.status == 304 || r.status < 200;
  if (!bodiless_status) r.headers.set("content-length", std::to_string(r.body.size()));
  if (close) r.headers.set("connection", "close");
  std::string out = http::serialize_response_head(http::Version::Http11, r.status, http::reason_phrase(r.status),
                                                  r.headers);
  // A HEAD answer keeps the content-length of the body it leaves out. Otherwise head and body go
  // out in a single buffer.
  if (!head_only && !bodiless_status) out.append(r.body);
  co_return co_await write_all(conn, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

namespace {

bool wants_close(const ApiRequest& r) {
  if (http::connection_has(r.headers, "close")) return true;
  // HTTP/1.0 closes unless asked to keep alive, HTTP/1.1 stays open unless asked to close. A
  // "close" outranks "keep-alive" in both.
  if (r.version == http::Version::Http10) return !http::connection_has(r.headers, "keep-alive");
  return false;
}

bool expects_continue(const http::HeaderMap& headers) {
  auto v = headers.first("expect");
  return v && ascii_lower(trim_ows(*v)) == "100-continue";
}

ConstByteSpan bytes_of(std::string_view s) {
  return ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Ends when the client has gone: the stream ends or fails. What the client
// sends meanwhile is read and dropped (a stream takes no input).
Task<void> wait_for_client_gone(ProxyConn& conn) {
  std::array<std::uint8_t, 512> scratch{};
  for (;;) {
    auto n = co_await conn.poll_read(ByteSpan(scratch));
    if (!n || *n == 0) co_return;
  }
}

Task<void> send_documents(http::ws::Connection& ws, DocumentSource& source) {
  for (;;) {
    auto doc = co_await source.next();
    if (!doc) co_return;
    // The next document is asked for only after this one is written, so a slow client holds back
    // the pulling from the source.
    auto sent = co_await ws.write_message(http::ws::Opcode::Text, bytes_of(*doc));
    if (!sent) co_return;
  }
}

Task<void> send_chunks(ProxyConn& conn, DocumentSource& source, bool chunked) {
  std::string out;
  for (;;) {
    auto doc = co_await source.next();
    out.clear();
    if (!doc) {
      // The last chunk tells an HTTP/1.1 client that the body is whole. Without chunking the end
      // is shown by the close that the caller performs.
      if (chunked) {
        out = http::kLastChunk;
        if (co_await write_all(conn, bytes_of(out))) (void)co_await conn.poll_flush();
      }
      co_return;
    }
    // The added line feed is part of the chunk, hence the extra one: a document of 15 bytes is
    // announced as 16. The size must match the bytes appended below or the client loses the
    // framing.
    if (chunked) http::append_chunk_header(out, doc->size() + 1);
    out += *doc;
    out += '\n';
    if (chunked) out += http::kChunkTrailer;
    auto sent = co_await write_all(conn, bytes_of(out));
    // Flushing after each document keeps it from sitting in a lower layer's buffer until the next
    // one comes, which may take long.
    if (sent) sent = co_await conn.poll_flush();
    if (!sent) co_return;
  }
}

}  // namespace

Task<void> serve_chunked_stream(http::BufferedConn& conn, const ApiRequest& request, DocumentSource& source,
                                bool head_only, ApiResponse r) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool chunked = request.version == http::Version::Http11;
  if (chunked) {
    r.headers.set("transfer-encoding", "chunked");
  } else {
    r.headers.set("connection", "close");
  }
  const std::string head =
      http::serialize_response_head(http::Version::Http11, r.status, http::reason_phrase(r.status), r.headers);
  auto sent = co_await write_all(conn, bytes_of(head));
  // For HEAD the source is never asked for a document; the connection ends after the head.
  if (!sent || head_only) {
    (void)co_await conn.poll_shutdown();
    co_return;
  }
  // One side only writes and the other only reads, so both can use the connection at once.
  // Whichever ends first cancels the other, which lets a source with nothing to send still notice
  // that the client has gone.
  auto pump = send_chunks(conn, source, chunked);
  auto gone = wait_for_client_gone(conn);
  (void)co_await (std::move(pump) || std::move(gone));
  (void)co_await conn.poll_shutdown();
}

namespace {

// A WebSocket server only sends here: its read buffer stays small.
constexpr std::size_t kStreamWsReadBuffer = 512;

// Serves a stream after its route accepted the request: the 101 and the
// documents as text messages, or a 200 head and the documents as a chunked
// body (on HTTP/1.0 a body up to the close). The connection ends with the
// stream, when the client goes or when a write fails; a WebSocket is
// dropped without a close frame.
Task<void> serve_stream(http::BufferedConn& conn, const ApiRequest& request, StreamReply& stream, bool head_only) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stream.websocket) {
    ApiResponse r = websocket_handshake_reply(request);
    add_cors(r);
    const std::string head =
        http::serialize_response_head(http::Version::Http11, r.status, http::reason_phrase(r.status), r.headers);
    if (!co_await write_all(conn, bytes_of(head))) co_return;
    // Nothing past the request head is wanted: the stream takes no input.
    http::ws::Connection ws(conn.release_lower(), http::ws::Role::Server, {}, kStreamWsReadBuffer);
    auto pump = send_documents(ws, *stream.source);
    // This reads beneath the WebSocket layer, so incoming frames are discarded as raw bytes and
    // only the end or failure of the connection stops the stream.
    auto gone = wait_for_client_gone(ws.lower());
    (void)co_await (std::move(pump) || std::move(gone));
    co_return;
  }
  // Only the status and headers of this reply are used; serve_chunked_stream takes the body from
  // the source.
  ApiResponse r = json_reply(200, {});
  add_cors(r);
  co_await serve_chunked_stream(conn, request, *stream.source, head_only, std::move(r));
}

// Ends when the client goes while its request is handled: its stream ends
// or fails. What it sends meanwhile (its next request) stays buffered; once
// the buffer is full nothing more is read, and the wait lasts until the
// handler ends.
Task<void> client_leaves(http::BufferedConn& conn) {
  for (;;) {
    conn.compact();
    if (conn.full()) {
      // Returning here would count as the client having left and cancel the handler. The timer
      // never falls due in practice, so only the handler's finish, by cancelling this wait, ends
      // it.
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      (void)co_await never.async_wait(kAwait);
      co_return;
    }
    auto got = co_await conn.fill();
    if (!got || *got == 0) co_return;
  }
}

using HandlerOutcome = Result<ApiResponse, std::exception_ptr>;

// Carries an exception out as a value. The || operator waits for the first operand that succeeds,
// so a handler that threw would leave the race waiting for the client to go; as a value the
// failure ends the race at once.
Task<HandlerOutcome> handler_caught(std::shared_ptr<const ApiState> state, const Route& route, ApiRequest& request) {
  try {
    co_return HandlerOutcome(co_await run_handler(std::move(state), route, request));
  } catch (...) {
    co_return HandlerOutcome(unexpected(std::current_exception()));
  }
}

// Runs the route's handler. The work of a route that ends with its client
// is raced against the client's leaving: the handler is cancelled when the
// client goes first, and there is no answer.
Task<std::optional<ApiResponse>> answer_request(http::BufferedConn& conn, std::shared_ptr<const ApiState> state,
                                                const Route& route, ApiRequest& request) {
  // Other routes run to their end even if the client has gone, so their work is not cut off
  // halfway.
  if (!ends_with_client(route.id)) co_return co_await run_handler(std::move(state), route, request);
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (handler_caught(std::move(state), route, request) || client_leaves(conn));
  if (raced.index() == 1) co_return std::nullopt;
  HandlerOutcome& outcome = std::get<0>(raced);
  // Thrown again here so that the caller sees the same exception whether or not the handler was
  // raced.
  if (!outcome) std::rethrow_exception(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace


bool client_left_before_a_request(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // A zero time-out only looks at the present state. No event, or a failed poll, means the
  // connection is served normally.
  if (::poll(&p, 1, 0) != 1) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  // The client's side has ended: what it sent is all there will be. A head
  // longer than the limit is refused by the serving, not dropped here.
  thread_local std::array<char, kMaxApiHeadBytes> sent;
  // The peek leaves the bytes in the socket, so serving can still read them if the answer is
  // false.
  const ssize_t n = ::recv(fd, sent.data(), sent.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  // A hard error such as a reset counts as gone, while the three passing conditions prove nothing
  // and leave the connection to be served.
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (static_cast<std::size_t>(n) >= sent.size()) return false;
  http::RequestHead head;
  const auto parsed = http::parse_request_head(std::string_view(sent.data(), static_cast<std::size_t>(n)), head,
                                               kMaxApiHeaders);
  // A partial head can never be completed after the end. A complete or malformed one still gets
  // its answer, since the client may have closed only its sending side.
  return parsed.status == http::ParseStatus::Partial;
}

Task<RequestRead> read_request(http::BufferedConn& conn, std::chrono::steady_clock::time_point deadline) {
  RequestRead out;
  http::RequestHead head;
  for (;;) {
    // Each pass parses again from the start of the buffered bytes, as nothing is consumed until
    // the head is complete.
    auto parsed = http::parse_request_head(conn.available_text(), head, kMaxApiHeaders);
    switch (parsed.status) {
      case http::ParseStatus::Complete:
        // Just the head is consumed, so a body or a following request stays in the buffer. The
        // break leaves the switch and reaches the one that ends the loop.
        conn.consume(parsed.consumed);
        break;
      case http::ParseStatus::Invalid:
        out.refusal = text_reply(400, "malformed request head");
        co_return out;
      case http::ParseStatus::TooManyHeaders:
        out.refusal = text_reply(431, "too many header fields");
        co_return out;
      case http::ParseStatus::Partial: {
        // A full buffer without a whole head cannot take another byte, so waiting would not help.
        if (conn.full()) {
          out.refusal = text_reply(431, "request head too large");
          co_return out;
        }
        conn.compact();
        auto got = co_await conn.fill_until(deadline, "request head timed out");
        if (!got || *got == 0) co_return out;
        continue;
      }
    }
    break;
  }
  const std::string& raw = head.target.raw;
  if (raw.empty() || raw.front() != '/') {
    out.refusal = text_reply(400, "request target must be a path");
    co_return out;
  }
  ApiRequest& request = out.request.emplace();
  request.method = std::move(head.method);
  request.version = head.version;
  request.headers = std::move(head.headers);
  // The first '?' splits, so "/a?b?c" gives the path "/a" and the query "b?c". "/a?" has a query
  // that is empty, which has_query keeps apart from none.
  const std::size_t qmark = raw.find('?');
  request.path = raw.substr(0, qmark);
  if (qmark != std::string::npos) {
    request.has_query = true;
    request.query = raw.substr(qmark + 1);
  }
  co_return out;
}

// The order of the checks fixes which refusal wins: preflight, page guards, route, credentials,
// path parameters, content type. `route` is set only when all have passed, so callers must look at
// `answered` before using it.
HeadDecision decide_on_head(const ApiState& state, ApiRequest& request) {
  HeadDecision d;
  auto answer = [&](ApiResponse r) {
    d.answered = true;
    d.response = std::move(r);
    return d;
  };
  // Browsers send preflights without credentials, so these must be answered before authentication.
  // They leave `authenticated` false.
  if (request.method == "OPTIONS") return answer(preflight());
  if (state.secret.empty()) {
    // Without a secret any local program may use the API, but no web page:
    // browsers send the page's Origin, and a rebound DNS name shows in Host.
    if (auto origin = request.headers.first("origin"); origin && !origin_is_loopback(*origin)) {
      return answer(text_reply(403, "forbidden: cross-origin requests need a secret"));
    }
    if (auto host = request.headers.first("host"); host && !host_is_literal_or_localhost(*host)) {
      return answer(text_reply(403, "forbidden: Host must be an IP address or localhost"));
    }
  }
  RouteMatch m = match_route(request.method, request.path);
  if (m.kind == RouteMatch::Kind::NoPath) return answer(empty_reply(404));
  if (m.kind == RouteMatch::Kind::WrongMethod) {
    ApiResponse r = empty_reply(405);
    r.headers.set("allow", m.allow);
    return answer(std::move(r));
  }
  const Route& route = *m.route;
  // A refused credential ends the connection: a client without the secret
  // holds no slot beyond its one answer.
  auto unauthorized = [&] {
    ApiResponse r = text_reply(401, "unauthorized");
    r.close = true;
    return answer(std::move(r));
  };
  if (route.auth == AuthLayer::Header) {
    if (!header_auth_passes(state.secret, request.headers)) return unauthorized();
  } else {
    std::string error;
    auto query = parse_query(request.query, &error);
    // The stream check needs the parsed query, so an undecodable one is answered 400 before any
    // credential is judged.
    if (!query) return answer(text_reply(400, error));
    if (!stream_auth_passes(state.secret, request.headers, *query)) return unauthorized();
  }
  // Set before the remaining checks, so a client with the right secret gives up its place in the
  // set even if this request ends in 400 or 415.
  d.authenticated = true;
  for (std::string_view raw : m.raw_params) {
    // Routing has already been done on the path as sent, so a decoded slash cannot change which
    // route was chosen.
    auto decoded = decode_path_segment(raw);
    if (!decoded) {
      return answer(text_reply(400, "Invalid URL: Cannot parse `" + lossy_utf8(raw) + "` as a path segment"));
    }
    request.params.push_back(std::move(*decoded));
  }
  if (route.body == BodyUse::Json && !json_content_type(request.headers)) {
    return answer(text_reply(415, "Expected request with `Content-Type: application/json`"));
  }
  d.route = &route;
  return d;
}

Task<void> serve_api_connection(ConnPtr lower, std::shared_ptr<const ApiState> state,
                                std::chrono::milliseconds read_timeout, UnauthenticatedTicket ticket) {
  http::BufferedConn conn(std::move(lower), kMaxApiHeadBytes, 1024);
  // Declared after the connection: the ticket is given up before the socket
  // it names is closed.
  UnauthenticatedTicket unauthenticated = std::move(ticket);
  for (;;) {
    // With the default values this is the smaller of 30 and 5 seconds until the ticket is given
    // up, and 30 from then on. The deadline is set anew for each head.
    const std::chrono::milliseconds head_timeout =
        unauthenticated.held() ? std::min(read_timeout, unauthenticated.head_timeout())
                               : read_timeout;
    RequestRead read = co_await read_request(conn, Clock::now() + head_timeout);
    if (read.refusal) {
      add_cors(*read.refusal);
      (void)co_await write_response(conn, *read.refusal, false, true);
      co_return;
    }
    if (!read.request) co_return;
    ApiRequest& request = *read.request;
    const bool head_only = request.method == "HEAD";
    bool close = wants_close(request);

    auto framing = http::request_body_framing(request.headers);
    ApiResponse response;
    // Without usable framing nobody can tell where this request ends and the next begins, so the
    // connection cannot be kept.
    if (!framing) {
      response = text_reply(400, "unusable body framing");
      close = true;
    } else {
      const bool has_body = framing->kind == http::BodyFraming::Kind::Chunked ||
                            (framing->kind == http::BodyFraming::Kind::Length && framing->length > 0);
      HeadDecision decision = decide_on_head(*state, request);
      if (decision.authenticated) unauthenticated.leave();
      if (decision.answered) {
        response = std::move(decision.response);
        // An unread body is not drained: the connection ends instead.
        if (has_body) close = true;
      } else if (decision.route->body == BodyUse::Json) {
        // A declared length over the limit is refused before 100 Continue is sent and before a
        // body slot is taken.
        if (framing->kind == http::BodyFraming::Kind::Length && framing->length > kMaxApiBodyBytes) {
          response = text_reply(413, "request body larger than 2097152 bytes");
          close = true;
        } else {
          if (has_body && expects_continue(request.headers)) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto sent = co_await write_all(
                conn, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()));
            if (!sent) co_return;
          }
          // Bodies are read, parsed and handled a bounded number at a time.
          AsyncSemaphore::Permit body_slot;
          // Without a semaphore there is no bound. The permit lives to the end of this block, so
          // it covers the handler as well but is released before the response is written.
          if (state->json_bodies) body_slot = co_await state->json_bodies->acquire();
          const BodyOutcome got =
              co_await read_body(conn, *framing, request.body, Clock::now() + read_timeout);
          if (got == BodyOutcome::Broken) co_return;
          // Reached by chunked bodies, whose size shows only while reading; the rest stays unread,
          // hence the close.
          if (got == BodyOutcome::TooLarge) {
            response = text_reply(413, "request body larger than 2097152 bytes");
            close = true;
          } else {
            request.json = co_await parse_json_body(std::move(request.body));
            // A string that was moved from has an unspecified value; clearing makes it empty
            // before the handler gets the request.
            request.body.clear();
            auto handled = co_await answer_request(conn, state, *decision.route, request);
            if (!handled) {
              log_client_gone(request);
              co_return;
            }
            response = std::move(*handled);
          }
        }
      } else if (is_stream_route(decision.route->id)) {
        StreamReply stream = open_stream(state, *decision.route, request);
        // A route may answer with an ordinary response instead of a stream. Only without one does
        // the stream take the connection, which is not used for another request afterwards.
        if (!stream.response) {
          if (log::enabled(log::Level::Debug, kApiTarget)) {
            log::debug(kApiTarget, "{} {} -> stream", log::escape(request.method),
                       log::escape(loggable_target(request)));
          }
          co_await serve_stream(conn, request, stream, head_only);
          co_return;
        }
        if (has_body) close = true;
        response = std::move(*stream.response);
      } else {
        // This route does not read a body, so one that was sent would be parsed as the next head
        // if the connection stayed open.
        if (has_body) close = true;
        auto handled = co_await answer_request(conn, state, *decision.route, request);
        if (!handled) {
          log_client_gone(request);
          co_return;
        }
        response = std::move(*handled);
      }
    }
    if (log::enabled(log::Level::Debug, kApiTarget)) {
      log::debug(kApiTarget, "{} {} -> {}", log::escape(request.method), log::escape(loggable_target(request)),
                 response.status);
    }
    add_cors(response);
    // Three sources can end the connection: the client's wish, a body or framing problem noted
    // above, and the response itself, as with a 401.
    close = close || response.close;
    auto written = co_await write_response(conn, response, head_only, close);
    if (!written || close) {
      (void)co_await conn.poll_shutdown();
      co_return;
    }
  }
}


}  // namespace quarn::api
