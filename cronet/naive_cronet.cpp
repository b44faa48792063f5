// The Naive outbound's Cronet engine: engine acquisition, the adapter's
// routes, the CONNECT streams, tunnels over another proxy through the
// loopback bridge and the idle-session cleanup.

#include "cronet/naive_cronet.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/resolver.h"
#include "common/text.h"
#include "cronet/route.h"
#include "cronet/stream.h"
#include "transport/socket_conn.h"
#include "tunnel/relay.h"

namespace quarn::cronet {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBridgeBuffer = 8192;

QuarnError unavailable() { return QuarnError::proxy("Naive Cronet configuration is unavailable"); }

// A bridge end Cronet has not taken yet; closed when nobody takes it.
struct PendingDial {
  std::mutex mutex;
  int fd = -1;
  bool claimed = false;
  ~PendingDial() {
    if (fd >= 0) ::close(fd);
  }
};

struct ChainDialer {
  std::mutex mutex;
  std::deque<std::shared_ptr<PendingDial>> queue;

  // Cronet's dial through the chain route: the oldest bridge end not yet
  // taken, or -104.
  std::int32_t take() {
    std::lock_guard lock(mutex);
    while (!queue.empty()) {
      auto pending = std::move(queue.front());
      queue.pop_front();
      std::lock_guard g(pending->mutex);
      if (pending->fd < 0) continue;
      pending->claimed = true;
      return std::exchange(pending->fd, -1);
    }
    return -104;
  }
  void remove(const std::shared_ptr<PendingDial>& pending) {
    {
      std::lock_guard g(pending->mutex);
      if (pending->claimed) return;
    }
    std::lock_guard lock(mutex);
    std::erase(queue, pending);
  }
};

struct AdapterState final : NaiveCronetState {
  AsyncMutex direct_lock;
  AsyncMutex chain_lock;
  // One chained open at a time hands its bridge to Cronet, so that the
  // connection Cronet makes for it takes that bridge and no other.
  AsyncMutex chain_open_lock;
  std::mutex routes_mutex;
  std::optional<RequestRoute> direct;
  std::optional<RequestRoute> chain;
  std::atomic<std::uint64_t> isolation{0};
  std::atomic<std::uint64_t> chain_opens{0};
  std::shared_ptr<ChainDialer> chain_dialer = std::make_shared<ChainDialer>();
};

AdapterState& state_of(NaiveAdapter& adapter) {
  return adapter.cronet_state<AdapterState>([] { return std::make_unique<AdapterState>(); });
}

std::optional<CronetRealityParams> reality_params(const NaiveAdapter& adapter) {
  const auto& settings = adapter.cronet_settings();
  if (!settings || !settings->reality_public_key) return std::nullopt;
  CronetRealityParams p;
  p.public_key = *settings->reality_public_key;
  p.short_id = settings->reality_short_id;
  return p;
}

Task<QResult<Engine>> cronet_engine(const NaiveAdapter& adapter) {
  const auto& settings = adapter.cronet_settings();
  if (!settings) co_return fail(unavailable());
  if (std::any_of(settings->host.begin(), settings->host.end(),
                  [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; })) {
    co_return fail(QuarnError::proxy("Naive Cronet SNI contains whitespace"));
  }
  auto engine = co_await Engine::shared(settings->window);
  if (!engine) co_return fail(QuarnError::proxy(fmt::format("naive Cronet engine: {}", engine.error().display())));
  co_return std::move(*engine);
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

// ---- Requests -------------------------------------------------------------------------------

std::optional<std::string> pool_isolation_key(std::uint64_t limit, std::uint64_t& counter_value, bool health_check) {
  if (limit < 2) return std::nullopt;
  const std::uint64_t index = health_check ? 0 : counter_value % limit;
  return fmt::format("https://pool-{}:443", index);
}

std::vector<std::pair<std::string, std::string>> connect_headers(const NaiveAdapter& adapter, const std::string& target,
                                                                 bool force_quic,
                                                                 const std::optional<std::string>& isolation_key) {
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(6 + adapter.headers().size());
  if (!target.empty()) h.emplace_back("-connect-authority", target);
  h.emplace_back("proxy-authorization", adapter.authorization());
  h.emplace_back("padding", naive::generate_padding_header());
  if (auto count = adapter.padding().advertised_count()) h.emplace_back("x-vt-padding-count", std::to_string(*count));
  if (force_quic) h.emplace_back("-force-quic", "true");
  if (isolation_key) h.emplace_back("-network-isolation-key", *isolation_key);
  for (const auto& [name, value] : adapter.headers()) h.emplace_back(name, value);
  return h;
}

std::optional<std::uint16_t> parse_status(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

namespace {

struct Attempt {
  std::shared_ptr<StreamState> state;
  Result<Response, CronetError> outcome = unexpected(CronetError::callback_closed());
  bool timed_out = false;
};

// Creates and starts one stream and waits for its answer within `bound`.
Task<Attempt> start_stream(Engine engine, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::optional<StreamLabel>& label, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  Attempt a;
  a.state = std::make_shared<StreamState>(label, engine);
  StreamState& s = *a.state;
  auto [sender, receiver] = make_oneshot<StreamState::Opened>();
  s.sender = std::move(sender);
  if (url.find('\0') != std::string::npos) {
    a.outcome = unexpected(CronetError::config("request URL contains NUL"));
    co_return a;
  }
  auto storage = HeaderStorage::create(headers);
  if (!storage) {
    a.outcome = unexpected(std::move(storage).error());
    co_return a;
  }
  void* annotation = StreamState::annotation_for(a.state);
  bidirectional_stream* native = bidirectional_stream_create(engine->streams(), annotation, &STREAM_CALLBACKS);
  if (native == nullptr) {
    s.release_annotation(annotation);
    a.outcome = unexpected(CronetError::null("bidirectional stream"));
    co_return a;
  }
  {
    std::unique_lock lock(s.native_mutex);
    s.native = native;
  }
  const int started = bidirectional_stream_start(native, url.c_str(), 0, "CONNECT", storage->array(), false);
  if (started != 0) {
    s.finished_.store(true);
    bidirectional_stream* taken = nullptr;
    {
      std::unique_lock lock(s.native_mutex);
      taken = std::exchange(s.native, nullptr);
    }
    if (taken != nullptr) bidirectional_stream_destroy(taken);
    s.release_annotation(annotation);
    a.outcome = unexpected(CronetError::stream_start(started));
    co_return a;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto raced = co_await (receiver.ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // An answer that came in the turn the time limit passed is still taken.
  if (auto got = receiver.try_recv()) {
    a.outcome = std::move(*got);
  } else if (raced.index() == 1) {
    a.timed_out = true;
  }
  co_return a;
}

}  // namespace

Task<QResult<std::unique_ptr<NaiveConn>>> open_cronet_tunnel_with_engine(
    const NaiveAdapter& adapter, Engine engine, std::string url, std::optional<std::string> via, std::string target,
    bool force_quic, std::optional<std::string> isolation_key) {
  for (const auto& [name, value] : adapter.headers()) {
    if (!visible_ascii(value)) {
      co_return fail(QuarnError::proxy(
          fmt::format("naive header '{}': {}", name, "value holds bytes outside tab and visible ASCII")));
    }
  }
  const auto headers = connect_headers(adapter, target, force_quic, isolation_key);
  StreamLabel label{std::string(adapter.addr()), target, force_quic ? "H3" : "H2", via};
  const std::chrono::milliseconds bound = naive::dial_bound();
  for (int attempt = 0;; ++attempt) {
    Attempt a = co_await start_stream(engine, url, headers, label, bound);
    if (a.timed_out) {
      cancel_native(*a.state);
      co_return fail(QuarnError::proxy(fmt::format("naive Cronet CONNECT: timed out after {} ms", bound.count())));
    }
    if (!a.outcome) {
      cancel_native(*a.state);
      const CronetError& e = a.outcome.error();
      if (e.kind() == CronetError::Kind::Net && e.code() == -352 && attempt == 0) {
        log::emit(log::Level::Warn, kNaiveLogTarget, "Naive Cronet H2 liveness PING failed; retrying on a fresh session",
                  {log::field("proxy", adapter.name()), log::field("target", target)});
        continue;
      }
      co_return fail(QuarnError::proxy(fmt::format("naive Cronet CONNECT: {}", e.display())));
    }
    const Response& response = *a.outcome;
    const std::string* status_text = response.header(":status");
    const auto status = status_text != nullptr ? parse_status(*status_text) : std::nullopt;
    if (!status) {
      cancel_native(*a.state);
      co_return fail(QuarnError::proxy("naive Cronet CONNECT response has no :status"));
    }
    if (*status != 200) {
      cancel_native(*a.state);
      co_return fail(*status == 407 ? QuarnError::proxy_auth_failed() : QuarnError::http_connect_failed(*status));
    }
    const std::uint16_t frames = naive::padding_count_from(response.header("x-vt-padding-count"));
    if (log::enabled(log::Level::Debug, kNaiveLogTarget)) {
      log::emit(log::Level::Debug, kNaiveLogTarget, "Naive CONNECT established by Chromium Cronet",
                {log::field("proxy", adapter.name()), log::field("cronet_version", engine->version()),
                 log::field("protocol", label.protocol), log::field("target", target)});
    }
    ConnPtr stream = std::make_unique<CronetStream>(std::move(a.state));
    co_return std::make_unique<NaiveConn>(std::move(target), std::move(stream), frames);
  }
}

// ---- The loopback bridge --------------------------------------------------------------------

Result<std::pair<int, int>, std::string> tcp_loopback_pair(const std::function<void(std::uint16_t)>& before_connect) {
  auto failure = [](std::string_view step) { return fmt::format("naive relay bridge {}: {}", step, std::strerror(errno)); };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return unexpected(failure("bind"));
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int client = -1;
  auto close_all = [&](std::string text) {
    ::close(listener);
    if (client >= 0) ::close(client);
    return unexpected(std::move(text));
  };
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    return close_all(failure("bind"));
  }
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return close_all(failure("local address"));
  if (before_connect) before_connect(ntohs(addr.sin_port));
  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return close_all(failure("connect"));
  int rc = 0;
  do {
    rc = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EISCONN) return close_all(failure("connect"));
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return close_all(failure("connect"));
  // Only our own connecting socket is taken; anything else that reached
  // the port in the meantime is turned away.
  int accepted = -1;
  while (accepted < 0) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return close_all(failure("accept"));
    }
    if (peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr) {
      accepted = fd;
    } else {
      ::close(fd);
    }
  }
  auto non_blocking = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  };
  if (!non_blocking(client)) {
    ::close(accepted);
    return close_all(fmt::format("naive relay Cronet socket: {}", std::strerror(errno)));
  }
  if (!non_blocking(accepted)) {
    ::close(accepted);
    return close_all(fmt::format("naive relay bridge socket: {}", std::strerror(errno)));
  }
  ::close(listener);
  return std::pair<int, int>{client, accepted};
}

// ---- The backend ----------------------------------------------------------------------------

namespace {

Task<void> relay_bridge(ConnPtr bridge, ConnPtr lower) {
  std::array<std::uint8_t, kBridgeBuffer> up{};
  std::array<std::uint8_t, kBridgeBuffer> down{};
  auto r = co_await tunnel::copy_bidirectional_buf_with_fairness(*bridge, *lower, up, down);
  if (!r && log::enabled(log::Level::Debug, "quarn_cronet")) {
    log::emit(log::Level::Debug, "quarn_cronet", "Naive Cronet relay bridge ended",
              {log::field("error", r.error().to_string())});
  }
}

class Backend final : public NaiveCronetBackend {
 public:
  Task<QResult<std::unique_ptr<NaiveConn>>> open_tunnel(NaiveAdapter& adapter, std::string target, bool force_quic,
                                                        bool health_check) override {
    auto engine = co_await cronet_engine(adapter);
    if (!engine) co_return fail(std::move(engine).error());
    AdapterState& st = state_of(adapter);
    auto route = co_await direct_route(adapter, st);
    if (!route) co_return fail(std::move(route).error());
    std::optional<std::string> via;
    if (route->udp_target()) via = route->udp_target()->ip().to_string();
    std::uint64_t counter = health_check ? 0 : st.isolation.fetch_add(1) + 1;
    auto key = pool_isolation_key(adapter.tuning().connections, counter, health_check);
    co_return co_await open_cronet_tunnel_with_engine(adapter, std::move(*engine), route->url(), std::move(via),
                                                      std::move(target), force_quic, std::move(key));
  }

  Task<QResult<std::unique_ptr<NaiveConn>>> open_tunnel_over(NaiveAdapter& adapter, ConnPtr lower,
                                                             std::string target) override {
    auto engine = co_await cronet_engine(adapter);
    if (!engine) co_return fail(std::move(engine).error());
    AdapterState& st = state_of(adapter);
    auto route = co_await chain_route(adapter, st);
    if (!route) co_return fail(std::move(route).error());
    auto pair = tcp_loopback_pair();
    if (!pair) co_return fail(QuarnError::proxy(pair.error()));
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket bridge(executor);
    boost::system::error_code ec;
    bridge.assign(asio::ip::tcp::v4(), pair->second, ec);
    if (ec) {
      ::close(pair->first);
      ::close(pair->second);
      co_return fail(QuarnError::proxy(fmt::format("naive relay async bridge: {}", ec.message())));
    }
    auto pending = std::make_shared<PendingDial>();
    pending->fd = pair->first;
    // Each chained open takes a connection of its own: its own isolation
    // key makes Cronet dial, and that dial takes this open's bridge.
    const std::string key = fmt::format("https://chain-{}:443", st.chain_opens.fetch_add(1) + 1);
    AsyncMutex::Guard guard = co_await st.chain_open_lock.lock();
    if (!guard) co_return fail(QuarnError::io(IoError(IoErrorKind::Interrupted, "cancelled")));
    {
      std::lock_guard lock(st.chain_dialer->mutex);
      st.chain_dialer->queue.push_back(pending);
    }
    auto relay_stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, relay_bridge(transport::make_socket_conn(std::move(bridge)), std::move(lower)),
                   asio::bind_cancellation_slot(relay_stop->slot(), [relay_stop](std::exception_ptr) {}));
    auto tunnel = co_await open_cronet_tunnel_with_engine(adapter, std::move(*engine), route->url(), std::nullopt,
                                                          std::move(target), false, key);
    bool claimed = false;
    {
      std::lock_guard g(pending->mutex);
      claimed = pending->claimed;
    }
    st.chain_dialer->remove(pending);
    if (!claimed) relay_stop->emit(asio::cancellation_type::terminal);
    co_return tunnel;
  }

  std::size_t release_idle(NaiveAdapter& adapter) override {
    const auto& settings = adapter.cronet_settings();
    if (!settings) return 0;
    AdapterState& st = state_of(adapter);
    std::vector<std::string> urls;
    {
      std::lock_guard lock(st.routes_mutex);
      if (st.direct) urls.push_back(st.direct->url());
      if (st.chain) urls.push_back(st.chain->url());
    }
    if (urls.empty()) return 0;
    Engine engine = Engine::find(settings->window);
    if (!engine) {
      log::emit(log::Level::Warn, kNaiveLogTarget, "Naive Cronet idle cleanup ran without a shared engine",
                {log::field("proxy", adapter.name())});
      return 0;
    }
    std::size_t scheduled = 0;
    for (const auto& url : urls) {
      if (engine.schedule_idle_cleanup(url)) ++scheduled;
    }
    return scheduled;
  }

 private:
  // The route in `cell`, made by `make` on first use (one maker at a time;
  // a failure leaves the cell empty for the next try).
  template <class Make>
  static Task<QResult<RequestRoute>> cached_route(AdapterState& st, std::optional<RequestRoute>& cell, AsyncMutex& lock,
                                                  Make make) {
    {
      std::lock_guard g(st.routes_mutex);
      if (cell) co_return *cell;
    }
    AsyncMutex::Guard guard = co_await lock.lock();
    if (!guard) co_return fail(QuarnError::io(IoError(IoErrorKind::Interrupted, "cancelled")));
    {
      std::lock_guard g(st.routes_mutex);
      if (cell) co_return *cell;
    }
    auto route = co_await make();
    if (!route) co_return route;
    std::lock_guard g(st.routes_mutex);
    cell = *route;
    co_return route;
  }

  static Task<QResult<RequestRoute>> make_direct_route(const NaiveAdapter& adapter) {
    const auto& settings = adapter.cronet_settings();
    if (!settings) co_return fail(unavailable());
    const std::string server(adapter.server());
    std::optional<SocketAddr> address;
    if (auto ip = IpAddr::parse(server)) {
      address = SocketAddr(*ip, adapter.port());
    } else {
      auto resolved = co_await resolve_proxy_host(DialContext{}, server, adapter.port());
      if (!resolved) co_return fail(QuarnError::io(std::move(resolved).error()));
      address = *resolved;
    }
    const auto reality = reality_params(adapter);
    // The dialer resolves the server again at each dial.
    auto route = RequestRoute::create(settings->host, RequestRoute::direct(server, adapter.port()), address,
                                      reality ? &*reality : nullptr);
    if (!route) co_return fail(QuarnError::proxy(fmt::format("naive Cronet route: {}", route.error().display())));
    co_return std::move(*route);
  }

  static Task<QResult<RequestRoute>> make_chain_route(const NaiveAdapter& adapter, std::weak_ptr<ChainDialer> dialer) {
    const auto& settings = adapter.cronet_settings();
    if (!settings) co_return fail(unavailable());
    RouteDialer take = [dialer](std::string, std::uint16_t) -> Task<std::int32_t> {
      auto d = dialer.lock();
      co_return d ? d->take() : -104;
    };
    const auto reality = reality_params(adapter);
    auto route = RequestRoute::create(settings->host, std::move(take), std::nullopt, reality ? &*reality : nullptr);
    if (!route) {
      co_return fail(QuarnError::proxy(fmt::format("naive Cronet chain route: {}", route.error().display())));
    }
    co_return std::move(*route);
  }

  static Task<QResult<RequestRoute>> direct_route(NaiveAdapter& adapter, AdapterState& st) {
    return cached_route(st, st.direct, st.direct_lock, [&adapter] { return make_direct_route(adapter); });
  }

  static Task<QResult<RequestRoute>> chain_route(NaiveAdapter& adapter, AdapterState& st) {
    std::weak_ptr<ChainDialer> dialer = st.chain_dialer;
    return cached_route(st, st.chain, st.chain_lock,
                        [&adapter, dialer] { return make_chain_route(adapter, dialer); });
  }
};

}  // namespace

void install_naive_backend() {
  static Backend backend;
  install_naive_cronet_backend(&backend);
}

}  // namespace quarn::cronet
