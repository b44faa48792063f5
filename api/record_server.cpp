// The record server: started and stopped through the controller, served on
// a strand of its own, its connections ended together when it stops.

#include <fcntl.h>

#include <cerrno>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "api/http_server.h"
#include "api/request_records.h"
#include "api/server.h"
#include "api/stream.h"
#include "api/ticker.h"
#include "common/asio_glue.h"
#include "common/async_lock.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/strand_task.h"
#include "common/text.h"
#include "http/buffered_conn.h"
#include "transport/socket_conn.h"
#include "tunnel/statistics.h"

namespace quarn::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RecordServer {
  RecordServer(asio::strand<asio::any_io_executor> s, tcp::acceptor a)
      : strand(std::move(s)), acceptor(std::move(a)), stop_signal(make_signal(strand)) {}

  asio::strand<asio::any_io_executor> strand;
  // Both used on the strand only.
  tcp::acceptor acceptor;
  asio::steady_timer stop_signal;
  bool stopping = false;
  std::shared_ptr<tunnel::Statistics> stats;
  std::string address;
};

namespace {

constexpr std::string_view kIndexText =
    "Veltrip request record events\n"
    "Open /request-records/stream in a browser, or /request-records/stream?format=text for plain text.\n\n";
constexpr std::string_view kEventsPath = "/request-records/stream/events";

// ---- Binding ----

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct Bound {
  tcp::acceptor acceptor;
  SocketAddr local;
};

Result<Bound, std::string> bind_record_server(const asio::any_io_executor& ex, std::string_view address) {
  std::string_view text = trim(address);
  if (text.empty()) text = kDefaultRecordServerAddress;
  auto parsed = SocketAddr::parse(text);
  if (!parsed) return unexpected(std::string("invalid request record stream address: invalid socket address syntax"));
  for (unsigned offset = 0; offset <= kRecordServerPortSearch; ++offset) {
    const unsigned port = parsed->port() + offset;
    if (port > 65535) return unexpected(std::string("stream port overflow"));
    SocketAddr candidate = *parsed;
    candidate.set_port(static_cast<std::uint16_t>(port));
    const auto ep = to_tcp_endpoint(candidate);
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (ec == asio::error::address_in_use) continue;
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) continue;
    // Programs the engine starts must not keep the port open after a stop.
    if (!ec) set_cloexec(acceptor.native_handle());
    if (ec) return unexpected(ec.message());
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return unexpected(ec.message());
    return Bound{std::move(acceptor), from_endpoint(local)};
  }
  return unexpected(fmt::format("request record stream address {} and next {} ports are unavailable",
                                parsed->to_string(), kRecordServerPortSearch));
}

// ---- Server-sent events ----

// "ready", then a snapshot at once and one each period (missed periods
// made up back to back), and the keep-alive comment (a line holding only a
// colon) whenever the keep-alive time passes without an event. Each
// document is one event without its closing blank line, which the chunked
// writer's line feed adds.
class RecordEvents final : public DocumentSource {
 public:
  using Clock = TickSchedule::Clock;

  RecordEvents(std::shared_ptr<tunnel::Statistics> stats, Clock::duration period, Clock::duration keep_alive)
      : stats_(std::move(stats)), period_(period), keep_alive_(keep_alive) {}

  Task<std::optional<std::string>> next() override {
    if (!ready_sent_) {
      ready_sent_ = true;
      last_sent_ = Clock::now();
      std::string o = "event: ready\ndata: {\"connectionStartedAt\":";
      append_json_string(o, stats_->start_time());
      o += ",\"path\":\"";
      o += kEventsPath;
      o += "\"}\n";
      co_return o;
    }
    for (;;) {
      if (!schedule_) schedule_.emplace(Clock::now(), period_, FirstTick::Immediate, MissedTicks::Burst);
      const Clock::time_point quiet_until = last_sent_ + keep_alive_;
      if (schedule_->due() > quiet_until) {
        asio::steady_timer timer(co_await asio::this_coro::executor, quiet_until);
        co_await timer.async_wait(asio::use_awaitable);
        last_sent_ = Clock::now();
        co_return std::string(":\n");
      }
      co_await next_tick(*schedule_);
      auto doc = stats_->request_record_snapshot().to_json();
      if (!doc) {
        log::warn(kRecordsTarget, "request record snapshot failed: {}", doc.error());
        continue;
      }
      last_sent_ = Clock::now();
      co_return "event: snapshot\ndata: " + *doc + "\n";
    }
  }

 private:
  std::shared_ptr<tunnel::Statistics> stats_;
  Clock::duration period_;
  Clock::duration keep_alive_;
  bool ready_sent_ = false;
  Clock::time_point last_sent_{};
  std::optional<TickSchedule> schedule_;
};

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

bool wants_html(const ApiRequest& request) {
  if (auto query = parse_query(request.query)) {
    if (const std::string* format = query->find("format")) {
      const std::string f = ascii_lower(*format);
      if (f == "plain" || f == "text") return false;
      if (f == "html") return true;
    }
  }
  auto accept = request.headers.first("accept");
  return accept && visible_ascii(*accept) && ascii_lower(*accept).find("text/html") != std::string::npos;
}

ApiResponse viewer_reply() {
  ApiResponse r;
  r.status = 200;
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.headers.set("content-security-policy", record_viewer_csp());
  r.headers.set("x-content-type-options", "nosniff");
  r.headers.set("referrer-policy", "no-referrer");
  r.body = std::string(record_viewer_html());
  return r;
}

// ---- Connections ----

bool wants_close(const ApiRequest& r) {
  if (http::connection_has(r.headers, "close")) return true;
  if (r.version == http::Version::Http10) return !http::connection_has(r.headers, "keep-alive");
  return false;
}

Task<void> serve_record_connection(ConnPtr lower, std::shared_ptr<tunnel::Statistics> stats) {
  http::BufferedConn conn(std::move(lower), kMaxApiHeadBytes, 1024);
  for (;;) {
    RequestRead read = co_await read_request(conn, std::chrono::steady_clock::now() + kApiReadTimeout);
    if (read.refusal) {
      (void)co_await write_response(conn, *read.refusal, false, true);
      co_return;
    }
    if (!read.request) co_return;
    ApiRequest& request = *read.request;
    const bool head_only = request.method == "HEAD";
    auto framing = http::request_body_framing(request.headers);
    // No route reads a body: a request with one ends the connection.
    const bool has_body = !framing || framing->kind == http::BodyFraming::Kind::Chunked ||
                          (framing->kind == http::BodyFraming::Kind::Length && framing->length > 0);
    RecordReply reply = answer_record_request(stats, request);
    if (reply.events) {
      co_await serve_chunked_stream(conn, request, *reply.events, head_only, std::move(reply.response));
      co_return;
    }
    const bool close = has_body || wants_close(request);
    auto written = co_await write_response(conn, reply.response, head_only, close);
    if (!written || close) {
      (void)co_await conn.poll_shutdown();
      co_return;
    }
  }
}

// One connection under its permit, ended early when the server stops.
Task<void> serve_until_stopped(std::shared_ptr<RecordServer> server, ConnPtr conn,
                               std::shared_ptr<OneshotSender<bool>> alive, AsyncSemaphore::Permit permit) {
  using namespace asio::experimental::awaitable_operators;
  (void)co_await (serve_record_connection(std::move(conn), server->stats) || wait_signal(server->stop_signal));
  (void)alive;
  permit.release();
}

Task<void> halt_server(std::shared_ptr<RecordServer> server) {
  server->stopping = true;
  boost::system::error_code ignored;
  server->acceptor.close(ignored);
  server->stop_signal.cancel();
  co_return;
}

Task<IoResult<void>> accept_connections(std::shared_ptr<RecordServer> server,
                                        std::shared_ptr<OneshotSender<bool>> alive) {
  // As many connections as the controller serves at once; more wait in the
  // backlog, holding no descriptor of ours.
  AsyncSemaphore slots(kMaxApiConnections);
  for (;;) {
    auto permit = co_await slots.acquire();
    if (server->stopping) co_return IoResult<void>{};
    auto [ec, socket] = co_await server->acceptor.async_accept(kAwait);
    if (server->stopping) co_return IoResult<void>{};
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return Unexpected<IoError>{io_error_from(ec)};
      }
      // A full descriptor table and the like: try again shortly.
      asio::steady_timer pause(server->strand, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(kAwait);
      continue;
    }
    boost::system::error_code ignored;
    // A client that left before its request was whole (a backlog of them
    // piles up behind busy slots) costs one look, not a served connection.
    if (client_left_before_a_request(socket.native_handle())) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    set_cloexec(socket.native_handle());
    asio::co_spawn(server->strand,
                   serve_until_stopped(server, transport::make_socket_conn(std::move(socket)), alive,
                                       std::move(permit)),
                   asio::detached);
  }
}

}  // namespace

// ---- Routing ----

std::unique_ptr<DocumentSource> record_events(std::shared_ptr<tunnel::Statistics> stats,
                                              std::chrono::milliseconds period,
                                              std::chrono::milliseconds keep_alive) {
  return std::make_unique<RecordEvents>(std::move(stats), period, keep_alive);
}

RecordReply answer_record_request(const std::shared_ptr<tunnel::Statistics>& stats, const ApiRequest& request) {
  RecordReply out;
  // Anyone's web page could reach a loopback server through a rebound DNS
  // name; such a request names that host.
  if (auto host = request.headers.first("host"); host && !host_is_literal_or_localhost(*host)) {
    out.response = text_reply(403, "forbidden: Host must be an IP address or localhost");
    return out;
  }
  const std::string& path = request.path;
  const bool routed = path == "/" || path == "/request-records" || path == "/request-records/stream" ||
                      path == kEventsPath;
  if (!routed) {
    out.response = empty_reply(404);
    return out;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    out.response = empty_reply(405);
    out.response.headers.set("allow", "GET,HEAD");
    return out;
  }
  if (path == "/") {
    out.response = text_reply(200, kIndexText);
  } else if (path == "/request-records") {
    auto doc = stats->request_record_snapshot().to_json();
    out.response = doc ? json_reply(200, std::move(*doc)) : text_reply(500, doc.error());
  } else if (path == "/request-records/stream") {
    out.response = wants_html(request) ? viewer_reply() : text_reply(200, stats->request_record_snapshot().to_text());
  } else {
    out.response.status = 200;
    out.response.headers.set("content-type", "text/event-stream");
    out.response.headers.set("cache-control", "no-cache");
    out.events = record_events(stats);
  }
  return out;
}

// ---- The manager's start and stop ----

RequestRecordStreamManager::~RequestRecordStreamManager() {
  if (running_) {
    auto server = running_->server;
    asio::co_spawn(server->strand, halt_server(server), asio::detached);
  }
}

Task<Result<std::string, std::string>> RequestRecordStreamManager::start(std::string address) {
  auto guard = co_await mutex_.lock();
  if (running_) co_return status_locked();
  const auto ex = co_await asio::this_coro::executor;
  auto strand = fresh_strand(ex);
  auto bound = bind_record_server(strand, address);
  if (!bound) co_return unexpected(std::move(bound).error());
  auto server = std::make_shared<RecordServer>(strand, std::move(bound->acceptor));
  server->stats = stats_;
  server->address = bound->local.to_string();
  if (!bound->local.ip().is_loopback()) {
    log::warn(kRecordsTarget,
              "request record server on {} is reachable from the network and shows browsing history without "
              "authentication",
              server->address);
  }
  auto [tx, rx] = make_oneshot<bool>();
  auto alive = std::make_shared<OneshotSender<bool>>(std::move(tx));
  running_.emplace(Running{server->address, server, std::move(rx)});
  apply_capture_rule();
  log::info(kRecordsTarget, "request record server listening on {}", server->address);
  asio::co_spawn(strand, serve(server, weak_from_this(), std::move(alive)), asio::detached);
  co_return status_locked();
}

Task<void> RequestRecordStreamManager::serve(std::shared_ptr<RecordServer> server,
                                             std::weak_ptr<RequestRecordStreamManager> manager,
                                             std::shared_ptr<OneshotSender<bool>> alive) {
  auto served = co_await accept_connections(server, alive);
  if (!served) log::warn(kRecordsTarget, "request record stream server failed: {}", served.error().to_string());
  // The accept loop is over: what still holds the sender are the
  // connections, which end with the stop signal.
  alive.reset();
  if (auto m = manager.lock()) co_await m->server_ended(server->address);
}

Task<void> RequestRecordStreamManager::server_ended(std::string address) {
  auto guard = co_await mutex_.lock();
  if (running_ && running_->address == address) {
    auto server = running_->server;
    running_.reset();
    apply_capture_rule();
    co_await on_strand(server->strand, halt_server(server));
  }
}

Task<std::string> RequestRecordStreamManager::stop() {
  std::optional<Running> stopped;
  {
    auto guard = co_await mutex_.lock();
    stopped = std::move(running_);
    running_.reset();
    apply_capture_rule();
  }
  if (stopped) {
    co_await on_strand(stopped->server->strand, halt_server(stopped->server));
    (void)co_await stopped->finished.recv();
    log::info(kRecordsTarget, "request record server on {} stopped", stopped->address);
  }
  auto guard = co_await mutex_.lock();
  co_return status_locked();
}

}  // namespace quarn::api
