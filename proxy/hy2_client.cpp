/*
 * Sets up authenticated Hysteria2 connections and shares them among streams. A dial goes through
 * ReconnectableClient::pick, which gets or makes the primary connection, may start one extra
 * connection under load, and returns a lease on the less busy one. Setting up resolves the server,
 * binds and wraps a socket, does the QUIC handshake and then authenticates over HTTP/3, all on a
 * runtime of its own threads unless the caller brings the socket. Background tasks then route
 * datagrams to UDP sessions, adapt the receive windows and log statistics. Leases count the
 * streams in use, and that count decides both the choice of a connection and when an extra one is
 * idle.
 */
#include "proxy/hy2_client.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/text.h"
#include "common/tuning.h"
#include "proxy/hy2_bbr.h"
#include "proxy/hy2_socket.h"
#include "proxy/hy2_udp_threads.h"
#include "quic/plain_udp_socket.h"

namespace quarn::proxy::hy2 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- runtimes --------------------------------------------------------------------------------

unsigned hy2_worker_count(const char* value) noexcept {
  // A missing, unreadable or out-of-range value gives one worker: "3" gives 3, while "0", "5" and
  // "x" give 1.
  if (value == nullptr) return 1;
  const auto n = parse_int<std::uint64_t>(value);
  return n && *n >= 1 && *n <= 4 ? static_cast<unsigned>(*n) : 1;
}

bool hy2_spin_worker(const char* value) noexcept { return value != nullptr && std::string_view(value) == "1"; }

namespace {

// Owns an io_context run by detached threads. Those threads use this object without holding it, so
// it must outlive them; hy2_quic_runtime allocates it and does not delete it.
struct Runtime {
  asio::io_context context;
  // Without the guard run() would return as soon as no handler was queued, and the threads would
  // end before the first connection. It is declared after context because it is built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);

  Runtime() {
    const unsigned workers = hy2_worker_count(std::getenv("QUARN_HY2_WORKERS"));
    for (unsigned i = 0; i < workers; ++i) {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "hy2-quic");
        context.run();
      }).detach();
    }
    if (hy2_spin_worker(std::getenv("QUARN_HY2_SPIN_WORKER"))) spin();
  }

  // Keeps one worker from ever sleeping: a handler that only queues itself
  // again, so every other handler still gets its turn between two passes.
  void spin() {
    // Posting puts the next pass at the back of the queue; calling spin() directly would recurse
    // without end.
    asio::post(context, [this] { spin(); });
  }
};

}  // namespace

// Even indexes share the first runtime and odd ones the second, so an extra connection does not
// compete with the primary for a worker thread.
asio::any_io_executor hy2_quic_runtime(unsigned index) {
  // Never torn down: connections and their tasks may run until the process
  // ends.
  static Runtime* const runtimes[2] = {new Runtime, nullptr};
  static std::once_flag second;
  if (index % 2 == 0) return runtimes[0]->context.get_executor();
  static Runtime* extra = nullptr;
  // The second runtime and its threads start with the first odd index; call_once keeps concurrent
  // first callers from starting two.
  std::call_once(second, [] { extra = new Runtime; });
  return extra->context.get_executor();
}

// ---- UDP routing -----------------------------------------------------------------------------

Receiver<UdpMessage> UdpRouter::add(std::uint32_t session_id) {
  auto [tx, rx] = make_channel<UdpMessage>(kSessionQueue);
  std::lock_guard<std::mutex> g(mutex_);
  // Adding an id that is already present replaces its queue, so later messages go to the new
  // receiver and no longer to the earlier one.
  sessions_.insert_or_assign(session_id, std::move(tx));
  return std::move(rx);
}

void UdpRouter::remove(std::uint32_t session_id) {
  // Declared before the lock guard and so destroyed after it: the sender goes away with the mutex
  // released, and nothing its destruction sets off runs under the lock.
  std::optional<Sender<UdpMessage>> gone;
  std::lock_guard<std::mutex> g(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
}

// Copies the sender under the lock and sends after releasing it, so add and remove are not held up
// by a delivery. A message for an unknown session is dropped, and so is one the session's queue
// does not accept, since the receive loop must not wait for a slow session.
void UdpRouter::deliver(UdpMessage message) {
  std::optional<Sender<UdpMessage>> to;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = sessions_.find(message.session_id);
    if (it == sessions_.end()) return;
    to.emplace(it->second);
  }
  (void)to->try_send(std::move(message));
}

void UdpRouter::close_all() {
  // Takes over the whole map and, being declared before the guard, destroys the senders after the
  // mutex is released.
  std::unordered_map<std::uint32_t, Sender<UdpMessage>> gone;
  std::lock_guard<std::mutex> g(mutex_);
  gone.swap(sessions_);
}

std::size_t UdpRouter::sessions() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sessions_.size();
}

// ---- connections -----------------------------------------------------------------------------

ClientConnection::ClientConnection(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<quic::Connection> quic,
                                   std::shared_ptr<quic::H3Session> h3, bool udp_allowed,
                                   std::uint64_t udp_mtu, asio::any_io_executor executor)
    : endpoint_(std::move(endpoint)),
      quic_(std::move(quic)),
      h3_(std::move(h3)),
      udp_allowed_(udp_allowed),
      udp_mtu_(udp_mtu),
      executor_(std::move(executor)) {}

// Closing is asynchronous and a destructor cannot wait, so a detached task does it. The connection
// is passed as a parameter, which lives in the coroutine's frame, and thus outlasts this object; a
// lambda capture would die with the temporary lambda.
ClientConnection::~ClientConnection() {
  if (!quic_ || quic_->close_reason()) return;
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<quic::Connection> q) -> Task<void> { co_await q->close(0, ""); }(quic_),
      asio::detached);
}

Clock::time_point ClientConnection::idle_since() const {
  std::lock_guard<std::mutex> g(idle_mutex_);
  return idle_since_;
}

// Restarts the idle time on the new clock as well; otherwise an instant of one clock would later
// be subtracted from an instant of the other.
void ClientConnection::use_clock(std::function<Clock::time_point()> now) {
  std::lock_guard<std::mutex> g(idle_mutex_);
  now_ = std::move(now);
  idle_since_ = now_ ? now_() : Clock::now();
}

// Each lease with a connection adds one to active_ and takes it away once in release(), so the
// count is the number of streams or dials using the connection.
StreamLease::StreamLease(std::shared_ptr<ClientConnection> conn) : conn_(std::move(conn)) {
  if (conn_) conn_->active_.fetch_add(1, std::memory_order_acq_rel);
}

StreamLease& StreamLease::operator=(StreamLease&& o) noexcept {
  if (this != &o) {
    // Gives up the old connection first. The count of the new one does not change, as its lease
    // moves over and leaves the source empty.
    release();
    conn_ = std::move(o.conn_);
  }
  return *this;
}

void StreamLease::release() noexcept {
  if (!conn_) return;
  // fetch_sub returns the value before the subtraction, so 1 means the last lease is gone and the
  // idle time starts now. The reset below makes a second release() do nothing.
  if (conn_->active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> g(conn_->idle_mutex_);
    conn_->idle_since_ = conn_->now_ ? conn_->now_() : Clock::now();
  }
  conn_.reset();
}

// ---- authentication over HTTP/3 --------------------------------------------------------------

Task<Hy2Result<bool>> authenticate(std::shared_ptr<quic::Connection> conn, const Config& config,
                                   std::shared_ptr<quic::H3Session>& session) {
  const std::string cc_rx = std::to_string(config.down);
  const std::string padding = auth_padding();
  // Only tab is allowed among the control characters.
  if (nghttp3_check_header_value(reinterpret_cast<const std::uint8_t*>(config.password.data()),
                                 config.password.size()) == 0) {
    // A password that cannot be a header value fails here, before anything is sent, and the text
    // does not quote it.
    co_return unexpected(Error::http3("auth request build: invalid HTTP header field value"));
  }
  auto started = co_await quic::H3Session::start(conn);
  if (!started) co_return unexpected(Error::http3(fmt::format("auth send: {}", started.error().to_string())));
  // Stored in the caller's variable rather than kept local: the session must live on with the
  // connection, and it is there even if a later step fails.
  session = std::move(*started);
  const std::array<quic::H3HeaderRef, 8> headers{{{":method", "POST"},
                                                  {":scheme", "https"},
                                                  {":authority", kAuthHost},
                                                  {":path", kAuthPath},
                                                  {"host", kAuthHost},
                                                  {"hysteria-auth", config.password},
                                                  {"hysteria-cc-rx", cc_rx},
                                                  {"hysteria-padding", padding}}};
  auto request = co_await session->open_stream(headers, true);
  if (!request) co_return unexpected(Error::http3(fmt::format("auth send: {}", request.error().to_string())));
  if (auto head = co_await (*request)->wait_response(); !head) {
    co_return unexpected(Error::http3(fmt::format("auth response: {}", head.error().to_string())));
  }
  const quic::H3ResponseHead& response = (*request)->response();
  // A status of zero or less means the response head carried none; it is kept apart from a
  // refusal, which has a status of its own.
  if (response.status <= 0) co_return unexpected(Error::http3("auth response: response without a status"));
  if (response.status != kAuthOkStatus) co_return unexpected(auth_status_error(response.status));
  // UDP needs the server's explicit consent: without the header the result is false, which is
  // still a successful authentication.
  const std::string* udp = response.find("hysteria-udp");
  const bool udp_allowed = udp != nullptr && udp_permitted(*udp);
  // The body, if any, to its end.
  std::array<std::uint8_t, 4096> buf{};
  // The content is discarded. Reading until 0 bytes come back means a stream that breaks off in
  // the body counts as a failed authentication.
  for (;;) {
    auto n = co_await (*request)->poll_read(buf);
    if (!n) co_return unexpected(Error::http3(fmt::format("auth body: {}", n.error().to_string())));
    if (*n == 0) break;
  }
  co_return udp_allowed;
}

// ---- connection set-up -----------------------------------------------------------------------

namespace {

quic::ClientConfig client_config(const Config& config, std::string server_name,
                                 std::optional<std::array<std::uint8_t, 32>> pin,
                                 std::shared_ptr<BbrCounters> counters) {
  quic::ClientConfig c;
  c.server_name = std::move(server_name);
  c.alpn = {"h3"};
  // A set pin is checked with or without the chain check.
  c.verification.verify_chain = !config.skip_cert_verify;
  c.verification.pin = pin;
  c.transport = transport_config(config, std::move(counters));
  return c;
}

}  // namespace

quic::TransportConfig transport_config(const Config& config, std::shared_ptr<BbrCounters> counters) {
  const RuntimeTuning t = runtime_tuning();
  quic::TransportConfig tr;
  tr.stream_receive_window = t.quic_stream_receive_window;
  // Starts at 4 MiB at most; adapt_windows raises it later when the traffic calls for it, up to
  // the tuned value.
  tr.connection_receive_window = std::min<std::uint64_t>(t.quic_connection_receive_window, 4u << 20);
  tr.send_buffer = 2u << 20;
  tr.max_bidi_streams = t.hysteria2_max_concurrent_streams;
  tr.max_uni_streams = t.hysteria2_max_concurrent_streams;
  tr.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(t.hysteria2_max_idle_timeout);
  tr.keep_alive = std::chrono::duration_cast<std::chrono::milliseconds>(t.hysteria2_keep_alive_interval);
  tr.initial_rtt = std::chrono::milliseconds(333);
  tr.datagram_queue_bytes = t.quic_datagram_buffer_size;
  tr.max_udp_payload = 1452;
  // cwnd counts packets of 1200 bytes, so 100 gives 120,000 bytes. It is widened to 64 bits first,
  // because a large setting would overflow a 32-bit product.
  tr.initial_window = config.cwnd != 0 ? std::uint64_t{config.cwnd} * 1200 : 38400;
  // The controller starts from the same initial window as the transport, and the counters passed
  // in are the ones log_stats reads.
  tr.congestion_controller = BbrController::factory(BbrConfig::make(tr.initial_window), std::move(counters));
  return tr;
}

namespace {

// The one reader of the connection's datagrams. A malformed one is logged and skipped, so a bad
// packet does not end the other sessions; a failed read ends the loop and with it every session of
// the router.
Task<void> receive_datagrams(std::shared_ptr<quic::Connection> conn, std::shared_ptr<UdpRouter> router) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) {
      log::debug(kUdpLogTarget, "hysteria2 UDP receive loop stopped: {}", d.error().to_string());
      break;
    }
    auto m = decode_udp_message(*d);
    if (!m) {
      log::debug(kUdpLogTarget, "dropping malformed hysteria2 UDP datagram: {}", m.error().to_string());
      continue;
    }
    router->deliver(std::move(*m));
  }
  router->close_all();
}

Task<void> adapt_windows(std::weak_ptr<quic::Connection> weak, std::weak_ptr<std::atomic<bool>> weak_flag,
                         std::uint64_t max_window, std::uint64_t threshold) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  WindowState state;
  state.max_conn_window = max_window;
  // Must match the connection window set in transport_config, since adapt_window_tick compares its
  // targets with this value to decide on a change.
  state.conn_window = std::min<std::uint64_t>(max_window, 4u << 20);
  auto last = Clock::now();
  std::chrono::milliseconds wait(250);
  for (;;) {
    timer.expires_after(wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn = weak.lock();
    // The strong reference is taken after the wait and lasts for one pass, so the sleeping task
    // does not keep the connection alive.
    if (!conn || conn->close_reason()) co_return;
    const auto s = conn->stats();
    const auto now = Clock::now();
    // The time really passed is used, not the planned wait, because the timer may fire late; at
    // least 1 ns avoids a division by zero.
    const auto elapsed = std::max<std::chrono::nanoseconds>(now - last, std::chrono::nanoseconds(1));
    last = now;
    const WindowDecision d =
        adapt_window_tick(state, s.udp_tx_bytes, s.udp_rx_bytes, s.cwnd, s.smoothed_rtt, elapsed, threshold);
    // pick() reads this flag to decide on an extra connection; it needs no ordering with other
    // data, hence relaxed.
    if (auto flag = weak_flag.lock()) flag->store(d.high_throughput, std::memory_order_relaxed);
    if (d.stream_window) co_await conn->set_stream_receive_window(*d.stream_window);
    if (d.conn_window) co_await conn->set_connection_receive_window(*d.conn_window);
    // Looks again after 250 ms while bytes flow and every 2 s when idle. Traffic that starts in an
    // idle period may therefore wait up to 2 s for its first adjustment.
    wait = d.busy ? std::chrono::milliseconds(250) : std::chrono::milliseconds(2000);
  }
}

// With DEBUG on for the client module when the connection was set up: its
// statistics every two seconds (the first at once) until it closes.
Task<void> log_stats(std::weak_ptr<quic::Connection> weak, std::shared_ptr<const BbrCounters> counters) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    {
      // The inner block drops this reference before the two-second wait, so logging does not
      // prolong the connection's life.
      auto conn = weak.lock();
      if (!conn || conn->close_reason()) co_return;
      const auto s = conn->stats();
      const auto ms = [](std::chrono::nanoseconds d) { return fmt::format("{:.3}ms", d.count() / 1e6); };
      log::emit(log::Level::Debug, kClientLogTarget, "hysteria2 QUIC connection stats",
                {log::field("path", fmt::format("PathStats {{ rtt: {}, min_rtt: {}, cwnd: {}, congestion_events: {}, "
                                                "lost_packets: {}, lost_bytes: {}, sent_packets: {}, "
                                                "sent_plpmtud_probes: {}, lost_plpmtud_probes: {}, "
                                                "black_holes_detected: {}, current_mtu: {} }}",
                                                ms(s.smoothed_rtt), ms(s.min_rtt), s.cwnd,
                                                counters->congestion_events.load(std::memory_order_relaxed),
                                                s.lost_packets, s.lost_bytes,
                                                counters->sent_packets.load(std::memory_order_relaxed),
                                                s.mtu_probes_sent, s.mtu_probes_lost, s.black_holes,
                                                s.max_udp_payload)),
                 log::field("udp_tx_datagrams", s.udp_tx_datagrams), log::field("udp_rx_datagrams", s.udp_rx_datagrams),
                 log::field("udp_rx_ios", s.udp_rx_ios), log::field("rx_data_blocked", s.rx_data_blocked),
                 log::field("rx_stream_data_blocked", s.rx_stream_data_blocked),
                 log::field("tx_max_data", s.tx_max_data), log::field("tx_max_stream_data", s.tx_max_stream_data),
                 log::field("tx_acks", s.tx_acks)});
    }
    timer.expires_after(std::chrono::seconds(2));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Handshake and authentication, without a time limit of their own.
struct SetUp {
  // set_up fills these fields step by step. connect_addr owns the object and reads it after a
  // timeout to see how far the set-up got and what is left to close.
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::H3Session> h3;
  // Created before the connection, because the congestion controller receives it during the
  // handshake.
  std::shared_ptr<BbrCounters> counters = std::make_shared<BbrCounters>();
  bool udp = false;
  bool handshake_done = false;
};

// A freshly bound kernel socket for `server`.
Task<Hy2Result<quic::UdpSocketPtr>> bind_socket(SocketAddr server, const Config& config, bool connect) {
  // The wildcard address must be of the server's family, or the socket could not send to it.
  const char* any = server.is_v4() ? "0.0.0.0:0" : "[::]:0";
  auto sock = co_await bind_udp_for_destination(BindAddr(any), server.ip());
  if (!sock) co_return unexpected(Error::io(sock.error()));
  if (auto b = configure_quic_socket_buffers(*sock); !b) co_return unexpected(Error::io(b.error()));
  if (connect) {
    boost::system::error_code ec;
    sock->connect(to_udp_endpoint(server), ec);
    if (ec) co_return unexpected(Error::io(io_error_from(ec)));
  }
  // Taken before the socket is moved into the wrapper below. The descriptor stays the same, and
  // the thread wrappers are built on it while the inner socket owns it.
  const int fd = sock->native_handle();
  const bool plain_path = !Hy2UdpSocket::wanted({config.obfs_password, config.ports});
  const unsigned recv_mode = plain_path ? recv_thread_mode() : 0;
  // Obfuscated datagrams are decoded one by one, and the receive thread
  // reads datagram by datagram: no coalesced receives for either.
  auto plain = quic::make_plain_udp_socket(std::move(*sock), {.gro = config.obfs_password.empty() && recv_mode == 0});
  if (!plain) co_return unexpected(Error::io(plain.error()));
  quic::UdpSocketPtr out = std::move(*plain);
  // The plain path (neither obfuscation nor hopping) sends from a thread of
  // its own unless QUARN_HY2_SEND_THREAD is 0, and receives on one when
  // QUARN_HY2_RECV_THREAD names a mode.
  if (plain_path && send_thread_enabled()) {
    auto threaded = make_send_thread_socket(out, fd);
    if (!threaded) co_return unexpected(Error::io(threaded.error()));
    out = std::move(*threaded);
  }
  if (recv_mode != 0) {
    auto threaded = make_recv_thread_socket(out, fd, recv_thread_options(recv_mode));
    if (!threaded) co_return unexpected(Error::io(threaded.error()));
    out = std::move(*threaded);
  }
  co_return out;
}

Task<Hy2Result<void>> set_up(SetUp& out, SocketAddr server, std::string server_name, const Config& config,
                             std::optional<std::array<std::uint8_t, 32>> pin, quic::UdpSocketPtr given) {
  const auto ex = co_await asio::this_coro::executor;
  Hy2SocketOptions wrap{config.obfs_password, config.ports, config.hop_min, config.hop_max};
  const bool wrapped = Hy2UdpSocket::wanted(wrap);
  quic::UdpSocketPtr socket = std::move(given);
  if (!socket) {
    // A hopping socket takes replies from every port of its set: it cannot
    // be connected to one.
    auto bound = co_await bind_socket(server, config, trim(config.ports).empty());
    if (!bound) co_return unexpected(std::move(bound).error());
    socket = std::move(*bound);
  }
  if (wrapped) {
    auto hy2 = Hy2UdpSocket::with_inner(std::move(socket), server, std::move(wrap));
    if (!hy2) co_return unexpected(Error::config(std::move(hy2).error()));
    socket = std::move(*hy2);
  }
  out.endpoint = quic::Endpoint::start(ex, std::move(socket));
  auto conn = co_await out.endpoint->connect(server, client_config(config, std::move(server_name), pin, out.counters));
  if (!conn) co_return unexpected(Error::quic(fmt::format("connect: {}", conn.error().to_string())));
  out.conn = std::move(*conn);
  // Separates the two timeouts in connect_addr: before this point a timeout is a connect failure,
  // after it an authentication failure.
  out.handshake_done = true;
  auto udp = co_await authenticate(out.conn, config, out.h3);
  if (!udp) {
    // The handshake succeeded, so the server holds a live connection; closing it tells the server
    // instead of leaving it to the idle timeout.
    co_await out.conn->close(0, "auth failed");
    co_return unexpected(std::move(udp).error());
  }
  out.udp = *udp;
  co_return Hy2Result<void>{};
}

}  // namespace

WindowDecision adapt_window_tick(WindowState& state, std::uint64_t tx, std::uint64_t rx, std::uint64_t cwnd,
                                 std::chrono::nanoseconds rtt, std::chrono::nanoseconds elapsed,
                                 std::uint64_t threshold_bps) {
  using u128 = unsigned __int128;
  WindowDecision d;
  // The counters are running totals, so the difference to the last tick is this interval's
  // traffic. It relies on totals that do not fall.
  const std::uint64_t dtx = tx - state.last_tx;
  const std::uint64_t drx = rx - state.last_rx;
  const std::uint64_t ns = std::max<std::int64_t>(elapsed.count(), 1);
  const std::uint64_t most = std::max(dtx, drx);
  // Bits per second against the threshold, multiplied out to avoid a division; 128 bits keep the
  // products from overflowing. 25,000,000 bytes in 250 ms are 800 Mbit/s, and the busier direction
  // decides.
  d.high_throughput = u128(most) * 8 * 1000000000ull >= u128(ns) * threshold_bps;
  if (dtx != 0) {
    // Four congestion windows, held between 2 and 16 MiB.
    const std::uint64_t target = std::clamp<std::uint64_t>(cwnd * 4, 2u << 20, 16u << 20);
    const std::uint64_t s = state.stream_window;
    // Changes the window only when the target is over 25 % above it or it is over 25 % above the
    // target, so small swings cause no updates. At 2,097,152 bytes a target of 2,400,000 changes
    // nothing, while 2,800,000 exceeds the limit of 2,621,440.
    if (target > s + s / 4 || target + target / 4 < s) {
      d.stream_window = target;
      state.stream_window = target;
    }
  }
  if (drx != 0) {
    // The bytes received in one round trip: 25,000,000 bytes in 250 ms at a round-trip time of 100
    // ms give 10,000,000, so the target is 40,000,000 before the limits below.
    const u128 bdp = u128(std::max<std::int64_t>(rtt.count(), 0)) * drx / ns;
    const u128 four = bdp * 4;
    // Compared in 128 bits before narrowing, so a huge product is capped instead of losing its
    // upper bits.
    std::uint64_t target = four > state.max_conn_window ? state.max_conn_window : static_cast<std::uint64_t>(four);
    // The floor is 4 MiB, or the maximum itself where that is smaller, so the floor cannot exceed
    // the cap.
    target = std::max<std::uint64_t>(target, std::min<std::uint64_t>(state.max_conn_window, 4u << 20));
    const std::uint64_t c = state.conn_window;
    if (c + c / 4 < target || target + target / 4 < c) {
      d.conn_window = target;
      state.conn_window = target;
    }
  }
  // Stored even when no window changed, so the next tick measures its own interval alone.
  state.last_tx = tx;
  state.last_rx = rx;
  d.busy = dtx != 0 || drx != 0;
  return d;
}

Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_addr(SocketAddr server, std::string server_name,
                                                                 std::shared_ptr<const Config> config,
                                                                 quic::UdpSocketPtr socket) {
  using namespace asio::experimental::awaitable_operators;
  // A bad fingerprint fails here, before a socket is opened.
  auto pin = parse_pin(config->fingerprint);
  if (!pin) co_return unexpected(std::move(pin).error());
  const auto ex = co_await asio::this_coro::executor;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      runtime_tuning_field(&RuntimeTuning::hysteria2_connect_timeout));

  SetUp out;
  asio::steady_timer timer(ex, limit);
  // One time limit covers binding, handshake and authentication. When one side finishes, the other
  // is cancelled and waited for, so set_up no longer touches `out` once this returns.
  auto raced = co_await (set_up(out, server, std::move(server_name), *config, *pin, std::move(socket)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    // Only a timeout after the handshake finds a connection here; set_up closes it itself when
    // authentication is refused.
    if (out.conn) co_await out.conn->close(0, "auth timeout");
    if (!out.handshake_done) co_return unexpected(Error::quic(fmt::format("connect timeout after {}", format_duration(limit))));
    co_return unexpected(Error::http3(fmt::format("auth timeout after {}", format_duration(limit))));
  }
  if (auto& r = std::get<0>(raced); !r) co_return unexpected(std::move(r).error());

  // From here the record owns the connection, and dropping its last reference closes it through
  // the destructor on this executor.
  auto cc = std::make_shared<ClientConnection>(out.endpoint, out.conn, std::move(out.h3), out.udp,
                                               config->udp_mtu, ex);
  const RuntimeTuning t = runtime_tuning();
  // The window task holds neither the record nor the connection: it ends
  // once the record is gone (which closes the connection) or the connection
  // closed.
  std::weak_ptr<std::atomic<bool>> flag = std::shared_ptr<std::atomic<bool>>(cc, &cc->high_throughput());
  asio::co_spawn(ex, adapt_windows(out.conn, std::move(flag), t.quic_connection_receive_window,
                                   t.hysteria2_throughput_threshold),
                 asio::detached);
  // Without the server's consent no task reads datagrams, so the router stays without input.
  if (out.udp) asio::co_spawn(ex, receive_datagrams(out.conn, cc->router()), asio::detached);
  if (log::enabled(log::Level::Debug, kClientLogTarget)) asio::co_spawn(ex, log_stats(out.conn, out.counters), asio::detached);
  co_return cc;
}

// ---- the pool --------------------------------------------------------------------------------

namespace {

using ConnResult = Hy2Result<std::shared_ptr<ClientConnection>>;

Task<void> connect_task(OneshotSender<ConnResult> tx, SocketAddr server, std::string server_name,
                        std::shared_ptr<const Config> config) {
  // A result nobody waits for any more is dropped here, which closes it.
  (void)tx.send(co_await connect_addr(server, std::move(server_name), std::move(config)));
}

// Resolves the server and runs `attempt` (address, server name) for its
// addresses in turn until one connects; the last failure otherwise.
using Attempt = std::function<Task<ConnResult>(SocketAddr, std::string)>;
// Addresses are tried one after another, each with the full time limit of connect_addr, so a dead
// address delays the next. Only the last error is returned.
Task<ConnResult> connect_each(const Config& config, DialContext ctx, Attempt attempt) {
  auto target = ServerTarget::parse(config.server_addr);
  if (!target) co_return unexpected(std::move(target).error());
  auto addrs = co_await resolve_proxy_host_all(ctx, target->host, target->port);
  if (!addrs) {
    co_return unexpected(Error::resolve(fmt::format("{}:{}: {}", target->host, target->port, addrs.error().to_string())));
  }
  const std::string_view sni = trim(config.sni);
  // The host from the configuration stands in for a missing or blank SNI. The name is the same for
  // each address tried.
  const std::string server_name = sni.empty() ? target->host : std::string(sni);
  std::optional<Error> last;
  for (const SocketAddr& addr : *addrs) {
    auto r = co_await attempt(addr, server_name);
    if (r) co_return std::move(*r);
    last = std::move(r).error();
  }
  // `last` is empty only when the resolver returned an empty list, so that case gets an error of
  // its own.
  co_return unexpected(last ? std::move(*last) : Error::resolve("no address resolved"));
}

}  // namespace

// Runs the set-up on the shared runtime while the caller waits on its own executor for the result.
// The connection and its tasks thus do not depend on the caller's runtime.
Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_new(std::shared_ptr<const Config> config, unsigned index,
                                                                DialContext ctx) {
  // Named, not a temporary: GCC 12 may destroy a temporary passed to an
  // awaited call twice.
  Attempt attempt = [config, index](SocketAddr addr, std::string name) -> Task<ConnResult> {
    auto [tx, rx] = make_oneshot<ConnResult>();
    // The strand becomes the executor of the set-up and of the tasks it starts, so they do not run
    // at the same time even when the runtime has several workers.
    asio::co_spawn(asio::make_strand(hy2_quic_runtime(index)), connect_task(std::move(tx), addr, std::move(name), config),
                   asio::detached);
    auto r = co_await rx.recv();
    if (!r) co_return unexpected(Error::quic("hy2 runtime join: the set-up task ended without a result"));
    co_return std::move(*r);
  };
  co_return co_await connect_each(*config, std::move(ctx), std::move(attempt));
}

Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_new_over_socket(std::shared_ptr<const Config> config,
                                                                            quic::UdpSocketPtr socket,
                                                                            DialContext ctx) {
  // On the caller's runtime. The socket is the one packet connection: an
  // attempt that failed has closed it, so a later address fails too.
  Attempt attempt = [config, socket](SocketAddr addr, std::string name) {
    return connect_addr(addr, std::move(name), config, socket);
  };
  co_return co_await connect_each(*config, std::move(ctx), std::move(attempt));
}

namespace {

Clock::time_point now_of(const ReconnectableClient::Hooks& hooks) { return hooks.now ? hooks.now() : Clock::now(); }

// The one place where the pool makes connections, for the primary as for the extra. A connect hook
// replaces the real set-up, and a clock hook is passed on to the new connection so that its idle
// time and the pool's checks use the same clock.
Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_with(const ReconnectableClient::Hooks& hooks,
                                                                std::shared_ptr<const Config> config, unsigned index,
                                                                DialContext ctx) {
  Hy2Result<std::shared_ptr<ClientConnection>> made = unexpected(Error::quic("not connected"));
  if (hooks.connect) {
    made = co_await hooks.connect(std::move(config), index, std::move(ctx));
  } else {
    made = co_await connect_new(std::move(config), index, std::move(ctx));
  }
  if (made && hooks.now) (*made)->use_clock(hooks.now);
  co_return made;
}

}  // namespace

ReconnectableClient::ReconnectableClient(std::shared_ptr<const Config> config, Hooks hooks)
    : config_(std::move(config)), hooks_(std::make_shared<const Hooks>(std::move(hooks))) {}

// The lock is held through the whole dial: callers that arrive meanwhile wait and then find the
// new primary instead of dialing too. After a failure nothing is stored, so the next waiting
// caller tries again itself.
Task<Hy2Result<std::shared_ptr<ClientConnection>>> ReconnectableClient::connection(const DialContext& ctx) {
  // Copied because the coroutine suspends before using it, and the caller's object may be gone by
  // then.
  DialContext own = ctx;
  auto self = shared_from_this();  // the lock lives in this object
  AsyncMutex::Guard guard = co_await primary_lock_.lock();
  if (!guard) co_return unexpected(Error::io(IoError(IoErrorKind::Interrupted, "hysteria2 dial cancelled")));
  // A closed primary is noticed only here, so reconnecting happens with the next dial and not in
  // the background.
  if (primary_ && !primary_->closed()) co_return primary_;
  auto fresh = co_await connect_with(*hooks_, config_, 0, std::move(own));
  if (!fresh) co_return unexpected(std::move(fresh).error());
  primary_ = *fresh;
  co_return std::move(*fresh);
}

// Takes shared pointers instead of using the client, because the detached task may outlive it.
Task<void> ReconnectableClient::run_extra(std::shared_ptr<const Config> config, std::shared_ptr<const Hooks> hooks,
                                          std::shared_ptr<Extras> extras, DialContext ctx) {
  auto r = co_await connect_with(*hooks, std::move(config), 1, std::move(ctx));
  std::lock_guard<std::mutex> g(extras->mutex);
  // Pairs with the increment in pick(). It happens under the same lock as the push, so pick()
  // cannot see neither a pending nor a pooled connection in between and start a second one.
  --extras->pending;
  if (r) {
    extras->pool.push_back(std::move(*r));
  } else {
    extras->last_failure = now_of(*hooks);
    log::emit(log::Level::Debug, kClientLogTarget, "hysteria2 extra connection failed",
              {log::field("error", r.error().to_string())});
  }
}

// Prunes the pool, chooses the connection with the fewest streams and perhaps starts an extra one.
// The new connection serves later calls; this one does not wait for it.
Task<Hy2Result<StreamLease>> ReconnectableClient::pick(const DialContext& ctx) {
  DialContext own = ctx;
  auto primary = co_await connection(own);
  if (!primary) co_return unexpected(std::move(primary).error());
  // Starting from the primary with a strict comparison below means a tie goes to the primary.
  std::shared_ptr<ClientConnection> chosen = *primary;
  bool start_extra = false;
  {
    auto& ex = *extras_;
    std::lock_guard<std::mutex> g(ex.mutex);
    const auto now = now_of(*hooks_);
    std::erase_if(ex.pool, [&](const std::shared_ptr<ClientConnection>& c) {
      if (c->closed()) return true;
      // Whole seconds above 59 means idle for 60 s or more: 59.9 s truncates to 59 and stays. A
      // connection with streams is kept however old its idle mark is.
      return c->active_streams() == 0 &&
             std::chrono::duration_cast<std::chrono::seconds>(now - c->idle_since()).count() > 59;
    });
    for (const auto& c : ex.pool) {
      if (c->active_streams() < chosen->active_streams()) chosen = c;
    }
    // After a failed attempt the next waits at least 5 s, as 4.9 s truncates to 4. A clock that
    // stands before the failure counts as still waiting.
    const bool failure_ok =
        !ex.last_failure ||
        (now >= *ex.last_failure &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *ex.last_failure).count() > 4);
    // Four conditions: even the least busy connection has a stream, no extra exists or is being
    // made, the primary's last tick was above the throughput threshold, and the pause after a
    // failure is over. Counting the pending one keeps the pool at one extra.
    if (chosen->active_streams() >= 1 && ex.pool.size() + ex.pending == 0 &&
        (*primary)->high_throughput().load(std::memory_order_relaxed) && failure_ok) {
      // Counted under the lock before the task starts, so a concurrent pick() already sees it.
      ++ex.pending;
      start_extra = true;
    }
  }
  if (start_extra) {
    asio::co_spawn(co_await asio::this_coro::executor, run_extra(config_, hooks_, extras_, std::move(own)),
                   asio::detached);
  }
  // The lease holds a reference of its own, so the connection stays usable even if a later call
  // removes it from the pool.
  co_return StreamLease(std::move(chosen));
}

// Takes the same lock as connection(), so during a dial it waits for the outcome. A cancelled wait
// gives an empty guard and the answer false.
Task<bool> ReconnectableClient::primary_open() {
  auto self = shared_from_this();
  AsyncMutex::Guard guard = co_await primary_lock_.lock();
  co_return guard && primary_ && !primary_->closed();
}

// Closed or idle connections are counted until the next pick() removes them.
std::size_t ReconnectableClient::extra_connections() const {
  std::lock_guard<std::mutex> g(extras_->mutex);
  return extras_->pool.size();
}

std::size_t ReconnectableClient::extra_pending() const {
  std::lock_guard<std::mutex> g(extras_->mutex);
  return extras_->pending;
}

}  // namespace quarn::proxy::hy2
