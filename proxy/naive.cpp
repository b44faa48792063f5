// The Naive outbound: construction, dialing and the tunnels on the native
// HTTP/2 client.

#include "proxy/naive.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/text.h"
#include "common/tuning.h"
#include "proxy/uot.h"
#include "transport/h2_session.h"
#include "transport/socket_conn.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using naive::kUdpTarget;
constexpr std::uint32_t kNativeDefaultWindow = 4194304;
constexpr std::uint32_t kCronetDefaultWindow = 16777216;
constexpr std::uint32_t kMaxConnectionWindow = 16777216;
// The most a tunnel's writer queues: the stream's send window, at most this.
constexpr std::size_t kSendCapacity = 409600;
constexpr std::chrono::milliseconds kDefaultDialTimeout{10000};

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

using naive::dial_bound;


// Runs `task` until it completes or `bound` passes; the timeout gives
// `on_timeout()`. (The timeout value is made only when needed, and the
// coroutine takes no parameter of class type by value besides the task.)
template <class T, class OnTimeout>
Task<T> bounded(Task<T> task, std::chrono::milliseconds bound, OnTimeout on_timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto raced = co_await (std::move(task) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return on_timeout();
  co_return std::get<0>(std::move(raced));
}

// A valid header name (an HTTP token), in lower case.
std::optional<std::string> header_name_error(std::string_view name) {
  if (name.empty()) return std::string("empty header name");
  if (!is_http_token(name)) return std::string("invalid HTTP header name");
  return std::nullopt;
}

std::optional<std::string> header_value_error(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\t') continue;
    if (b < 0x20 || b == 0x7F) return std::string("failed to parse header value");
  }
  return std::nullopt;
}

bool is_h3(const std::optional<NaiveTransport>& t) { return t && *t == NaiveTransport::H3; }

}  // namespace

std::chrono::milliseconds naive::dial_bound() {
  if (auto configured = runtime_tuning_field(&RuntimeTuning::dial_timeout)) {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*configured));
  }
  return kDefaultDialTimeout;
}

// ---- Sessions and tunnels -------------------------------------------------------------------

// One pooled (or private) HTTP/2 connection to the Naive server.
struct NaiveAdapter::Session {
  std::shared_ptr<transport::H2Session> h2;
  // Tunnels established on it now.
  std::atomic<std::size_t> active{0};
  // When the last tunnel ended (or the session started), steady-clock ns.
  std::atomic<std::int64_t> idle_since{now_ns()};

  void tunnel_ended() {
    if (active.fetch_sub(1) == 1) idle_since.store(now_ns());
  }
};

namespace {

using Session = NaiveAdapter::Session;

// One tunnel: an HTTP/2 stream of a session, with the texts of this
// outbound on its failures. It keeps its session alive while it lives.
class NaiveH2Stream final : public ProxyConn {
 public:
  NaiveH2Stream(std::shared_ptr<Session> session, std::unique_ptr<transport::H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {
    session_->active.fetch_add(1);
  }
  ~NaiveH2Stream() override {
    stream_.reset();
    session_->tunnel_ended();
  }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    auto n = co_await stream_->poll_read(buf);
    if (!n) co_return io_fail(IoErrorKind::Other, fmt::format("naive H2 receive: {}", n.error().to_string()));
    co_return *n;
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    if (data.empty()) co_return std::size_t{0};
    auto n = co_await stream_->poll_write(data);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) co_return unexpected(std::move(n).error());
      if (transport::stream_gone(n.error())) co_return io_fail(IoErrorKind::BrokenPipe, "naive H2 stream closed");
      co_return io_fail(IoErrorKind::Other, fmt::format("naive H2 send: {}", n.error().to_string()));
    }
    co_return *n;
  }
  // Queued bytes go out with the session's driver.
  Task<IoResult<void>> poll_flush() override { co_return IoResult<void>{}; }
  Task<IoResult<void>> poll_shutdown() override {
    if (shut_) co_return IoResult<void>{};
    auto r = co_await stream_->poll_shutdown();
    if (!r) co_return io_fail(IoErrorKind::Other, fmt::format("naive H2 shutdown: {}", r.error().to_string()));
    shut_ = true;
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<Session> session_;
  std::unique_ptr<transport::H2Stream> stream_;
  bool shut_ = false;
};

// The outcome of one CONNECT on a session. `transport` marks a failure of
// the session itself (worth a fresh session); a complete answer that
// refuses the tunnel is not one.
struct OpenOutcome {
  QResult<std::unique_ptr<NaiveConn>> result;
  bool transport = false;
};

}  // namespace

NaiveAdapter::NaiveAdapter() = default;
NaiveAdapter::~NaiveAdapter() = default;

std::size_t NaiveAdapter::pooled_sessions() const noexcept { return pool_size_.load(); }

// ---- Construction ---------------------------------------------------------------------------

Result<std::shared_ptr<NaiveAdapter>, std::string> NaiveAdapter::create(NaiveOptions o) {
  using R = Result<std::shared_ptr<NaiveAdapter>, std::string>;
  auto refuse = [](std::string text) -> R { return unexpected(std::move(text)); };
  if (o.server.empty()) return refuse("naive: server must not be empty");
  if (o.port == 0) return refuse("naive: port must be non-zero");
  if (o.username.empty()) return refuse("naive: username must not be empty");
  if (o.password.empty()) return refuse("naive: password must not be empty");
  if (o.padding.max < o.padding.min) return refuse("naive: padding minimum exceeds maximum");
  if ((o.padding.min == 0) != (o.padding.max == 0)) return refuse("naive: explicit padding range must not include zero");
  // What this build runs the entry's engine on (the compat build: always the
  // native client, telling the user once).
  const NaiveEngineChoice choice =
      o.engine_choice.value_or(o.engine == NaiveEngine::Cronet ? NaiveEngineChoice::Chrome : NaiveEngineChoice::Native);
  o.engine = resolve_naive_engine(o.name, choice).engine;

  auto a = std::make_shared<NaiveAdapter>();
  a->authorization_ = "Basic " + base64_encode(fmt::format("{}:{}", o.username, o.password));
  for (auto& [name, value] : o.headers) {
    if (auto why = header_name_error(name)) return refuse(fmt::format("naive: invalid header name '{}': {}", name, *why));
    std::string lower = ascii_lower(name);
    if (auto why = header_value_error(value)) {
      return refuse(fmt::format("naive: invalid value for header '{}': {}", lower, *why));
    }
    a->headers_.emplace_back(std::move(lower), std::move(value));
  }
  const std::string server_name = o.sni.value_or(o.server);

  if (o.xhttp) {
    if (o.engine != NaiveEngine::Native) return refuse("naive: XHTTP requires engine=native");
    if (o.transport != NaiveTransport::H2) {
      return refuse("naive: XHTTP carries the native H2 transport; QUIC/H3 is not supported");
    }
    if (o.reality) {
      return refuse("naive: XHTTP requires certificate TLS; REALITY cannot be used on the CDN-facing listener");
    }
    if (o.ech_config) return refuse("naive: XHTTP with inline ECH is not implemented");
    if (std::any_of(o.alpn.begin(), o.alpn.end(), [](const std::string& p) { return p != "h2"; })) {
      return refuse("naive: XHTTP supports ALPN h2 only");
    }
  }

  std::uint32_t window = o.h2_receive_window;
  if (window == 0) {
    window = o.engine == NaiveEngine::Native ? kNativeDefaultWindow : kCronetDefaultWindow;
  } else if (window < 65535) {
    window = 65535;
  } else if (window > NaiveSessionTuning::kMaxWindow) {
    // Windows above 2^31-1 are not valid in SETTINGS.
    log::emit(log::Level::Warn, kNaiveLogTarget, "naive h2-receive-window is larger than HTTP/2 allows; clamped",
              {log::field("proxy", o.name), log::field("configured", window),
               log::field("used", NaiveSessionTuning::kMaxWindow)});
    window = NaiveSessionTuning::kMaxWindow;
  }
  a->tuning_.stream_window = window;
  const std::uint64_t four = std::uint64_t{window} * 4;
  a->tuning_.connection_window =
      four > 0xFFFFFFFFull ? kMaxConnectionWindow : static_cast<std::uint32_t>(std::min<std::uint64_t>(four, kMaxConnectionWindow));

  if (o.engine == NaiveEngine::Native) {
    if (o.transport != NaiveTransport::H2) {
      return refuse("naive: native engine supports transport=tcp only; engine=chrome is required for QUIC");
    }
    transport::TlsConfig tls;
    tls.sni = server_name;
    tls.alpn.push_back("h2");
    for (const auto& p : o.alpn) {
      if (p != "h2") tls.alpn.push_back(p);
    }
    tls.skip_cert_verify = o.skip_cert_verify;
    tls.pin = o.certificate_pin;
    tls.fingerprint = o.client_fingerprint;
    tls.ech = o.ech_config;
    tls.reality = o.reality;
    tls.additional_roots = o.additional_roots;
    a->tls_alpn_ = tls.alpn;
    auto layer = transport::TlsLayer::create(std::move(tls));
    if (!layer) return refuse(fmt::format("naive: TLS configuration: {}", layer.error().to_string()));
    a->tls_.emplace(std::move(*layer));
    if (o.xhttp) {
      transport::TlsConfig outer;
      outer.sni = server_name;
      outer.alpn = {"h2"};
      outer.skip_cert_verify = o.skip_cert_verify;
      outer.fingerprint = o.client_fingerprint;
      outer.additional_roots = o.additional_roots;
      auto outer_layer = transport::TlsLayer::create(std::move(outer));
      if (!outer_layer) {
        return refuse(fmt::format("naive: outer XHTTP TLS configuration: {}", outer_layer.error().to_string()));
      }
      auto xhttp = transport::XhttpLayer::create(std::move(*o.xhttp));
      if (!xhttp) return refuse(fmt::format("naive: XHTTP configuration: {}", xhttp.error().to_string()));
      a->outer_.push(std::make_shared<transport::TlsTransport>(std::move(*outer_layer)));
      a->outer_.push(std::move(*xhttp));
    }
  } else {
    if (o.skip_cert_verify) {
      log::emit(log::Level::Warn, kNaiveLogTarget,
                "naive engine=chrome ignores skip-cert-verify; the Cronet engine's system certificate "
                "verification stays enabled",
                {log::field("proxy", o.name)});
    }
    if (o.certificate_pin) {
      log::emit(log::Level::Warn, kNaiveLogTarget,
                "naive engine=chrome ignores the certificate fingerprint; the Cronet engine's system certificate "
                "verification stays enabled",
                {log::field("proxy", o.name)});
    }
    if (o.ech_config) return refuse("naive: inline ech-opts are not supported by Cronet");
    // Cronet hands over only tab and visible ASCII; a value beyond that
    // would fail every dial of the proxy.
    for (const auto& [name, value] : a->headers_) {
      if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; })) {
        return refuse(fmt::format("naive: invalid value for header '{}': {}", name,
                                  "engine=chrome sends only tab and visible ASCII (0x20 to 0x7E)"));
      }
    }
    if (o.reality && (o.transport == NaiveTransport::H3 || is_h3(o.prefer_transport_tcp) ||
                      is_h3(o.prefer_transport_udp))) {
      return refuse("naive: Cronet H3 is not reliable with REALITY; use H2 and UoT");
    }
    CronetSettings cronet;
    cronet.host = server_name;
    cronet.window = window;
    if (o.reality) {
      cronet.reality_public_key = o.reality->public_key;
      // The short ID's significant bytes: the configured text's, without
      // the zero padding of the fixed 8-byte field.
      cronet.reality_short_id.assign(o.reality->short_id.begin(), o.reality->short_id.end());
      while (!cronet.reality_short_id.empty() && cronet.reality_short_id.back() == 0) cronet.reality_short_id.pop_back();
    }
    a->cronet_ = std::move(cronet);
  }

  a->name_ = ShortStr(o.name);
  a->server_ = ShortStr(o.server);
  a->addr_ = ShortStr(fmt::format("{}:{}", o.server, o.port));
  a->port_ = o.port;
  a->engine_ = o.engine;
  a->transport_ = o.transport;
  a->prefer_tcp_ = o.prefer_transport_tcp;
  a->prefer_udp_ = o.prefer_transport_udp;
  a->udp_mode_ = o.udp_mode;
  a->padding_ = o.padding;
  a->tuning_.max_streams = o.max_streams && *o.max_streams > 0 ? o.max_streams : std::nullopt;
  a->tuning_.min_streams = std::max<std::uint64_t>(o.min_streams, 1);
  a->tuning_.connections = std::max<std::uint64_t>(o.max_connections, 1);
  return a;
}

// ---- Session set-up -------------------------------------------------------------------------

Task<QResult<ConnPtr>> NaiveAdapter::connect_session_stream(ConnPtr lower) const {
  const bool nested = !outer_.empty();
  if (nested) {
    auto outer = co_await outer_.connect(std::move(lower));
    if (!outer) co_return fail(QuarnError::proxy(fmt::format("naive outer XHTTP transport: {}", outer.error().to_string())));
    lower = std::move(*outer);
  }
  if (!tls_) co_return fail(QuarnError::proxy("native Naive session requested for Cronet backend"));
  auto secured = co_await tls_->connect(std::move(lower));
  if (!secured) {
    co_return fail(QuarnError::proxy(fmt::format("naive {}: {}", nested ? "nested TLS handshake" : "TLS handshake",
                                                 secured.error().to_string())));
  }
  co_return std::move(*secured);
}

Task<QResult<std::shared_ptr<Session>>> NaiveAdapter::session_from_stream(ConnPtr stream) {
  transport::H2SessionOptions options;
  options.header_table_size = 65536;
  options.stream_window = tuning_.stream_window;
  options.announce_stream_window = true;
  options.max_frame_size = 65535;
  options.max_header_list_size = 262144;
  options.connection_window = tuning_.connection_window;
  options.send_buffer = kSendCapacity;
  options.send_within_window = true;
  options.max_concurrent_streams = 65535;
  // A tunnel that only receives yields its thread after 32 reads in a row.
  options.read_budget = 32;
  options.on_closed = [](const std::string& end_error) {
    if (!end_error.empty()) log::debug(kNaiveLogTarget, "naive H2 connection ended: {}", end_error);
  };
  auto h2 = co_await transport::H2Session::start(std::move(stream), std::move(options));
  if (!h2) co_return fail(QuarnError::proxy(fmt::format("naive H2 handshake: {}", h2.error().to_string())));
  sessions_started_.fetch_add(1);
  auto session = std::make_shared<Session>();
  session->h2 = std::move(*h2);
  co_return std::move(session);
}

namespace {

// Sends the CONNECT for `target` on `session` and waits for the answer.
Task<OpenOutcome> open_stream(std::shared_ptr<Session> session, std::string target, std::string_view authorization,
                              const std::vector<std::pair<std::string, std::string>>& extra,
                              const naive::NaivePadding& padding) {
  const std::string padding_value = naive::generate_padding_header();
  std::string count_text;
  std::vector<transport::H2HeaderRef> headers;
  headers.reserve(5 + extra.size());
  headers.push_back({":method", "CONNECT"});
  headers.push_back({":authority", target});
  headers.push_back({"proxy-authorization", authorization, true});
  headers.push_back({"padding", padding_value});
  if (auto count = padding.advertised_count()) {
    count_text = std::to_string(*count);
    headers.push_back({"x-vt-padding-count", count_text});
  }
  for (const auto& [name, value] : extra) headers.push_back({name, value});

  auto opened = co_await session->h2->open_stream(headers, false);
  if (!opened) {
    const IoError& e = opened.error();
    if (e.kind() == IoErrorKind::InvalidInput) {
      co_return OpenOutcome{fail(QuarnError::proxy(fmt::format("naive CONNECT request: {}", e.to_string())))};
    }
    co_return OpenOutcome{fail(QuarnError::proxy(fmt::format("naive H2 session not ready: {}", e.to_string()))),
                          true};
  }
  std::unique_ptr<transport::H2Stream> stream = std::move(*opened);
  if (auto head = co_await stream->wait_response(); !head) {
    co_return OpenOutcome{
        fail(QuarnError::proxy(fmt::format("naive H2 CONNECT response: {}", head.error().to_string()))), true};
  }
  const int status = stream->response().status;
  if (status == 407) co_return OpenOutcome{fail(QuarnError::proxy_auth_failed())};
  if (status != 200) {
    co_return OpenOutcome{fail(QuarnError::http_connect_failed(static_cast<std::uint16_t>(std::clamp(status, 0, 65535))))};
  }
  const std::uint16_t frames = naive::padding_count_from(stream->response().find("x-vt-padding-count"));
  ConnPtr tunnel = std::make_unique<NaiveH2Stream>(std::move(session), std::move(stream));
  co_return OpenOutcome{std::make_unique<NaiveConn>(std::move(target), std::move(tunnel), frames)};
}

// The failure of a session set-up that ran out of time.
auto setup_timed_out(std::chrono::milliseconds bound) {
  return [bound]() -> QResult<std::shared_ptr<Session>> {
    return fail(QuarnError::proxy(fmt::format("naive H2 session setup: timed out after {} ms", bound.count())));
  };
}

QuarnError dial_timed_out(std::chrono::milliseconds bound) {
  return QuarnError::proxy(fmt::format("naive H2 CONNECT response: timed out after {} ms", bound.count()));
}

// open_stream within the dial timeout. A silent server or a dead session
// would hold the dial: running out of time is a failure of the session.
Task<OpenOutcome> open_stream_bounded(std::shared_ptr<Session> session, std::string target,
                                      std::string_view authorization,
                                      const std::vector<std::pair<std::string, std::string>>& extra,
                                      const naive::NaivePadding& padding) {
  const std::chrono::milliseconds bound = dial_bound();
  co_return co_await bounded(open_stream(std::move(session), std::move(target), authorization, extra, padding), bound,
                             [bound] { return OpenOutcome{fail(dial_timed_out(bound)), true}; });
}

}  // namespace

void NaiveAdapter::drop_from_pool(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(pool_mutex_);
  std::erase(pool_, session);
  pool_size_.store(pool_.size());
}

Task<bool> NaiveAdapter::still_answers(const std::shared_ptr<Session>& session) const {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, tuning_.ping_timeout);
  auto raced = co_await (session->h2->ping() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

Task<QResult<std::shared_ptr<Session>>> NaiveAdapter::new_session(DialContext ctx) {
  std::string host = server_.str();
  auto socket = co_await connect_tcp_proxy_host(ctx, std::move(host), port_);
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  co_return co_await session_over(transport::make_socket_conn(std::move(*socket)));
}

Task<QResult<std::shared_ptr<Session>>> NaiveAdapter::session_over(ConnPtr lower) {
  auto stream = co_await connect_session_stream(std::move(lower));
  if (!stream) co_return fail(std::move(stream).error());
  co_return co_await session_from_stream(std::move(*stream));
}

Task<QResult<std::shared_ptr<Session>>> NaiveAdapter::select_session(const DialContext& ctx) {
  AsyncMutex::Guard guard = co_await pool_lock_.lock();
  if (!guard) co_return fail(QuarnError::io(IoError(IoErrorKind::Interrupted, "cancelled")));
  while (true) {
    std::shared_ptr<Session> chosen;
    std::size_t pooled = 0;
    {
      std::lock_guard lock(pool_mutex_);
      // Sessions whose connection has ended or is going away take no tunnel.
      std::erase_if(pool_, [](const std::shared_ptr<Session>& s) { return !s->h2->usable(); });
      pool_size_.store(pool_.size());
      pooled = pool_.size();
      for (const auto& s : pool_) {
        if (!chosen || s->active.load() < chosen->active.load()) chosen = s;
      }
    }
    bool create = chosen == nullptr;
    if (chosen) {
      const std::size_t n = chosen->active.load();
      const bool room = pooled < tuning_.connections;
      if (!tuning_.max_streams || n < *tuning_.max_streams) {
        create = n >= tuning_.min_streams && room;
      } else if (room) {
        create = true;
      } else if (chosen->active.load() >= *tuning_.max_streams) {
        co_return fail(QuarnError::proxy("naive H2 session pool reached max-streams on every connection"));
      }
    }
    if (!create) {
      const auto idle_for = std::chrono::nanoseconds(now_ns() - chosen->idle_since.load());
      if (chosen->active.load() == 0 && idle_for >= tuning_.idle_check_after && !co_await still_answers(chosen)) {
        log::debug(kNaiveLogTarget, "naive H2 session idle for {} did not answer a PING; replacing it",
                   format_duration(idle_for));
        drop_from_pool(chosen);
        continue;
      }
      co_return std::move(chosen);
    }
    const std::chrono::milliseconds bound = dial_bound();
    auto session = co_await bounded(new_session(ctx), bound, setup_timed_out(bound));
    if (!session) co_return fail(std::move(session).error());
    {
      std::lock_guard lock(pool_mutex_);
      pool_.push_back(*session);
      pool_size_.store(pool_.size());
    }
    co_return std::move(*session);
  }
}

Task<QResult<std::unique_ptr<NaiveConn>>> NaiveAdapter::open_native_tunnel(std::string target,
                                                                           const DialContext& ctx) {
  std::optional<QuarnError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await select_session(ctx);
    if (!session) co_return fail(std::move(session).error());
    OpenOutcome outcome = co_await open_stream_bounded(*session, target, authorization_, headers_, padding_);
    if (outcome.result || !outcome.transport) co_return std::move(outcome.result);
    // The session failed as a connection: it takes no further tunnel.
    drop_from_pool(*session);
    last = std::move(outcome.result).error();
  }
  co_return fail(std::move(*last));
}

Task<QResult<std::unique_ptr<NaiveConn>>> NaiveAdapter::open_tunnel_over(ConnPtr lower, std::string target) {
  if (engine_ == NaiveEngine::Cronet) {
    NaiveCronetBackend* backend = naive_cronet_backend();
    if (backend == nullptr || !cronet_) co_return fail(QuarnError::proxy("Naive Cronet configuration is unavailable"));
    co_return co_await backend->open_tunnel_over(*this, std::move(lower), std::move(target));
  }
  const std::chrono::milliseconds bound = dial_bound();
  auto session = co_await bounded(session_over(std::move(lower)), bound, setup_timed_out(bound));
  if (!session) co_return fail(std::move(session).error());
  // The tunnel is the connection's only stream; the session stays out of
  // the pool and closes with the tunnel.
  OpenOutcome outcome =
      co_await open_stream_bounded(std::move(*session), std::move(target), authorization_, headers_, padding_);
  co_return std::move(outcome.result);
}

Task<QResult<std::unique_ptr<NaiveConn>>> NaiveAdapter::open_cronet_tunnel(std::string target,
                                                                           std::optional<NaiveTransport> preference,
                                                                           const DialContext& ctx) {
  NaiveCronetBackend* backend = naive_cronet_backend();
  if (backend == nullptr || !cronet_) co_return fail(QuarnError::proxy("Naive Cronet configuration is unavailable"));
  // An `auto` preference or transport forces nothing: the engine chooses.
  const bool force_quic = preference ? *preference == NaiveTransport::H3 : transport_ == NaiveTransport::H3;
  co_return co_await backend->open_tunnel(*this, std::move(target), force_quic, ctx.health_check);
}

std::size_t NaiveAdapter::release_idle_connections() {
  if (engine_ != NaiveEngine::Cronet) return 0;
  NaiveCronetBackend* backend = naive_cronet_backend();
  return backend == nullptr ? 0 : backend->release_idle(*this);
}

namespace {
std::atomic<NaiveCronetBackend*> g_cronet_backend{nullptr};
}  // namespace

void install_naive_cronet_backend(NaiveCronetBackend* backend) noexcept { g_cronet_backend.store(backend); }
NaiveCronetBackend* naive_cronet_backend() noexcept { return g_cronet_backend.load(); }

// ---- Dialing --------------------------------------------------------------------------------

Task<QResult<ConnPtr>> NaiveAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  auto target = naive::target_from_metadata(metadata);
  if (!target) co_return fail(std::move(target).error());
  log::debug(kNaiveLogTarget, "Naive CONNECT {} via {}", *target, addr_.view());
  QResult<std::unique_ptr<NaiveConn>> tunnel = fail(QuarnError::proxy("naive: no engine"));
  if (engine_ == NaiveEngine::Cronet) {
    tunnel = co_await open_cronet_tunnel(std::move(*target), prefer_tcp_, ctx);
  } else {
    tunnel = co_await open_native_tunnel(std::move(*target), ctx);
  }
  if (!tunnel) co_return fail(std::move(tunnel).error());
  co_return ConnPtr(std::move(*tunnel));
}

namespace {

Task<QResult<SocketAddr>> udp_target_from_metadata(const Metadata& metadata, const DialContext& ctx) {
  const std::uint16_t port = metadata.destination_port;
  if (port == 0) co_return fail(QuarnError::proxy("naive UoT: metadata has no destination port"));
  if (metadata.destination_ip) co_return SocketAddr(*metadata.destination_ip, port);
  const std::string_view host = metadata.host.view();
  if (auto ip = IpAddr::parse(host)) co_return SocketAddr(*ip, port);
  if (host.empty()) co_return fail(QuarnError::proxy("naive UoT: metadata has no destination"));
  auto resolved = co_await resolve_host(ctx, std::string(host), port);
  if (!resolved) co_return fail(QuarnError::io(std::move(resolved).error()));
  co_return *resolved;
}

}  // namespace

Task<QResult<PacketConnPtr>> NaiveAdapter::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  if (!support_udp()) co_return fail(QuarnError::not_supported("Naive UDP is disabled for this proxy"));
  auto target = co_await udp_target_from_metadata(metadata, ctx);
  if (!target) co_return fail(std::move(target).error());
  QResult<std::unique_ptr<NaiveConn>> tunnel = fail(QuarnError::proxy("naive: no engine"));
  if (engine_ == NaiveEngine::Cronet) {
    tunnel = co_await open_cronet_tunnel(std::string(kUdpTarget), prefer_udp_, ctx);
  } else {
    tunnel = co_await open_native_tunnel(std::string(kUdpTarget), ctx);
  }
  if (!tunnel) co_return fail(std::move(tunnel).error());
  PacketConnPtr conn = UotPacketConn::new_addressed_v2(ConnPtr(std::move(*tunnel)), *target, ctx);
  co_return std::move(conn);
}

Task<QResult<ConnPtr>> NaiveAdapter::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext&) {
  auto target = naive::target_from_metadata(metadata);
  if (!target) co_return fail(std::move(target).error());
  log::debug(kNaiveLogTarget, "Naive CONNECT {} over existing relay stream", *target);
  auto tunnel = co_await open_tunnel_over(std::move(stream), std::move(*target));
  if (!tunnel) co_return fail(std::move(tunnel).error());
  co_return ConnPtr(std::move(*tunnel));
}

Task<QResult<PacketConnPtr>> NaiveAdapter::connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                            const DialContext& ctx) {
  if (!support_udp()) co_return fail(QuarnError::not_supported("Naive UDP is disabled for this proxy"));
  auto target = co_await udp_target_from_metadata(metadata, ctx);
  if (!target) co_return fail(std::move(target).error());
  auto tunnel = co_await open_tunnel_over(std::move(stream), std::string(kUdpTarget));
  if (!tunnel) co_return fail(std::move(tunnel).error());
  PacketConnPtr conn = UotPacketConn::new_addressed_v2(ConnPtr(std::move(*tunnel)), *target, ctx);
  co_return std::move(conn);
}

}  // namespace quarn
