/*
 * Relays TCP and UDP through a TUIC server over QUIC, speaking protocol versions 4 and 5. A dial
 * on the adapter asks the client for its session, which is reused while its connection is open and
 * otherwise replaced by connecting, authenticating and starting the receiver tasks. TCP then gets
 * its own bidirectional stream with a Connect command in front. UDP gets an association id and a
 * queue, which the receivers fill from incoming datagrams and unidirectional streams, or, with UDP
 * over stream, travels inside one such TCP stream. Relays own the session, the session owns its
 * core, and the background tasks hold the core or a weak reference, so a session ends once the
 * client and its relays have let go of it.
 */
#include "proxy/tuic.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <blake3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async_lock.h"
#include "common/channel.h"
#include "common/dial.h"
#include "common/log.h"
#include "common/percent.h"
#include "common/tuning.h"
#include "proxy/tuic_receive.h"
#include "proxy/uot.h"
#include "quic/connection.h"
#include "quic/plain_udp_socket.h"

namespace quarn::proxy::tuic {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "quarn_proxy::tuic";
// Puts the failed step in front of the I/O error: step "connect" reads as "tuic connect: "
// followed by the error's text.
QuarnError step_error(std::string_view step, const IoError& e) {
  return QuarnError::proxy(fmt::format("tuic {}: {}", step, e.to_string()));
}

}  // namespace

// ---- the session state the receivers share ------------------------------------------------

struct SharedCounters {
  // One instance belongs to a client and is shared by each session it makes, so the totals carry
  // on when a session is replaced. The fields are atomic because they are updated from session
  // tasks and read by the adapter without a lock.
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> heartbeats{0};
  std::atomic<std::uint64_t> dissociates{0};
  UdpDrops drops;
};

// What a session's receivers and relays share: the connection and the
// receiving half of the UDP relay. The receivers hold this, not the
// session, so that they never keep a session alive.
struct SessionCore {
  std::shared_ptr<quic::Connection> connection;
  bool v5 = true;
  // The receivers, the heartbeat and the closing tasks are spawned on this strand, so their steps
  // never run in parallel. They can still interleave wherever one of them awaits.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<SharedCounters> counters;
  TuicUdpReceiver udp;

  // Counts open TCP streams and open UDP associations; the heartbeat stays silent while it is
  // zero. Each increment needs exactly one decrement: TuicStream pairs them in its constructor and
  // destructor, while dial_udp adds and close_udp subtracts for an association.
  std::atomic<std::uint64_t> active_relays{0};

  // The counters pointer is copied rather than moved because it is needed twice. The pointer
  // handed to the UDP receiver aims at the drops member but shares ownership of the whole counters
  // object, so the drops stay valid as long as the receiver holds it.
  SessionCore(std::shared_ptr<quic::Connection> c, bool version5, asio::strand<asio::any_io_executor> s,
              DialContext dial_ctx, std::shared_ptr<SharedCounters> n)
      : connection(std::move(c)),
        v5(version5),
        strand(std::move(s)),
        counters(n),
        udp(version5, std::move(dial_ctx), std::shared_ptr<UdpDrops>(n, &n->drops)) {}
};

namespace {

// Handles one datagram fully before reading the next, so frames reach the UDP receiver in the
// order they were read. A read error is the way out of the loop and is taken as the end of the
// connection.
Task<void> run_datagram_receiver(std::shared_ptr<SessionCore> core) {
  for (;;) {
    auto datagram = co_await core->connection->read_datagram();
    if (!datagram) {
      log::debug(kLog, "TUIC datagram receiver stopped: {}", datagram.error().to_string());
      co_return;
    }
    co_await core->udp.process_received_frame(
        std::make_shared<const std::vector<std::uint8_t>>(std::move(*datagram)));
  }
}

// Collects one whole stream as one frame, since the end of the stream is what marks the end of the
// frame. A read error or an oversized stream discards the part already gathered and is recorded as
// a drop; the other streams carry on.
Task<void> read_uni_frame(std::shared_ptr<SessionCore> core, std::unique_ptr<quic::Stream> stream) {
  auto frame = std::make_shared<std::vector<std::uint8_t>>();
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    auto n = co_await stream->poll_read(chunk);
    if (!n) {
      core->udp.drops().stream(n.error().to_string());
      co_return;
    }
    if (*n == 0) break;
    // Checked before the append, so the buffer never grows past the limit. A stream of exactly
    // kMaxStreamFrame bytes is still accepted; one byte more drops it.
    if (frame->size() + *n > kMaxStreamFrame) {
      core->udp.drops().stream(fmt::format("stream is longer than {} bytes", kMaxStreamFrame));
      co_return;
    }
    frame->insert(frame->end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_await core->udp.process_received_frame(std::move(frame));
}

Task<void> run_uni_receiver(std::shared_ptr<SessionCore> core) {
  for (;;) {
    auto stream = co_await core->connection->accept_uni_stream();
    if (!stream) {
      log::debug(kLog, "TUIC unidirectional receiver stopped: {}", stream.error().to_string());
      co_return;
    }
    // Each stream is read in its own coroutine, so a slow or stalled one does not hold up
    // accepting the next.
    asio::co_spawn(core->strand, read_uni_frame(core, std::move(*stream)), asio::detached);
  }
}

}  // namespace

// ---- options ------------------------------------------------------------------------------

TuicOptions TuicOptions::new_v5(std::string name, std::string server, std::uint16_t port, const UuidBytes& uuid,
                                std::string password) {
  TuicOptions o;
  o.name = std::move(name);
  o.server = std::move(server);
  o.port = port;
  o.is_v5 = true;
  o.uuid = uuid;
  o.password = std::move(password);
  // Mind the pairing: recv_window_conn takes the per-stream tuning value and recv_window the
  // per-connection one. build_client_config reads them the same way round, so a change here has to
  // be matched there.
  o.recv_window_conn = runtime_tuning_field(&RuntimeTuning::quic_stream_receive_window);
  o.recv_window = runtime_tuning_field(&RuntimeTuning::quic_connection_receive_window);
  return o;
}

// Builds on new_v5 for the defaults the versions share, then switches the version and stores the
// token's 32-byte BLAKE3 hash. Only the hash is kept in the options; authenticate sends it as it
// stands.
TuicOptions TuicOptions::new_v4(std::string name, std::string server, std::uint16_t port, std::string_view token) {
  TuicOptions o = new_v5(std::move(name), std::move(server), port, UuidBytes{}, {});
  o.is_v5 = false;
  std::array<std::uint8_t, 32> hash{};
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, token.data(), token.size());
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  o.token_hash = hash;
  return o;
}

// Reads a certificate pin as 64 hex digits. Blank text is not an error but means that no pin is
// set, which is why the result holds an optional. Text that has content but does not give exactly
// 64 digits is refused.
QResult<std::optional<std::array<std::uint8_t, 32>>> parse_tuic_pin(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  auto trim = [&](std::string_view t) {
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    return t;
  };
  text = trim(text);
  if (text.empty()) return std::optional<std::array<std::uint8_t, 32>>();
  // Keeps what follows the last equals sign, so a labelled form such as "sha256
  // Fingerprint=AB:CD:..." works. A label with nothing after it fails the length check below
  // instead of counting as no pin.
  if (auto eq = text.rfind('='); eq != std::string_view::npos) text = trim(text.substr(eq + 1));
  std::string digits;
  for (char c : text) {
    // Separators may stand anywhere, even inside a pair. Other characters stay in and fail the hex
    // check later, so a typing error is reported and not skipped.
    if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
    digits.push_back(c);
  }
  std::array<std::uint8_t, 32> pin{};
  // The length is settled before the loop, so reading digits[2 * i + 1] stays in bounds. Each pair
  // gives one byte: "a" and "B" are 10 and 11, and 10 << 4 | 11 is 171, or 0xAB.
  bool ok = digits.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    const int hi = hex_digit_value(digits[2 * i]), lo = hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else pin[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ok) return unexpected(QuarnError::proxy("tuic fingerprint must be a SHA-256 hex digest"));
  return std::optional<std::array<std::uint8_t, 32>>(pin);
}

// Writes a duration in the largest unit that gives at least 1, without trailing zeros:
// 1,500,000,000 ns becomes "1.5s" and 999 ns stays "999ns". A negative duration is treated as zero
// and gives "0ns".
std::string format_short_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The fraction is padded to the unit's full width before zeros are cut from its end. For
      // 1,050,000 ns the remainder 50,000 becomes "050000" and then "05", giving "1.05ms"; without
      // the padding it would read "1.5ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

// Turns the options into the QUIC settings shared by an endpoint's connections. It can fail only
// on a malformed fingerprint. Server name, SNI use and early data depend on the single connection,
// so connect_addr sets them on a copy.
QResult<quic::ClientConfig> build_client_config(const TuicOptions& o) {
  quic::ClientConfig c;
  std::optional<std::array<std::uint8_t, 32>> pin;
  if (o.fingerprint) {
    auto parsed = parse_tuic_pin(*o.fingerprint);
    if (!parsed) return unexpected(std::move(parsed).error());
    pin = *parsed;
  }
  // A set pin is checked even when the chain is not: without it
  // skip-cert-verify would let any man in the middle read the password.
  c.verification.verify_chain = !o.skip_cert_verify;
  c.verification.pin = pin;
  c.alpn = o.alpn.empty() ? std::vector<std::string>{"h3"} : o.alpn;
  quic::TransportConfig& t = c.transport;
  const std::uint64_t l = o.max_open_streams;
  // Allows a tenth more streams than configured, rounded up, and caps the sum at the largest
  // 32-bit value. A limit of 100 gives 100 + 109 / 10 = 110, and a limit of 1 gives 1 + 10 / 10 =
  // 2. The arithmetic is done in 64 bits, ahead of the cap.
  const std::uint64_t budget = std::min<std::uint64_t>(l + (l + 9) / 10, 4294967295u);
  t.max_bidi_streams = budget;
  t.max_uni_streams = budget;
  t.stream_receive_window = o.recv_window_conn;
  t.connection_receive_window = o.recv_window;
  t.datagram_queue_bytes = runtime_tuning_field(&RuntimeTuning::quic_datagram_buffer_size);
  t.idle_timeout = std::chrono::milliseconds(0);
  t.handshake_timeout = o.request_timeout;
  // The heartbeat interval also drives QUIC keep-alive, for both versions. The TUIC heartbeat that
  // uses the same interval is separate and runs for version 5 only.
  t.keep_alive = o.heartbeat_interval;
  t.initial_rtt = std::chrono::milliseconds(333);
  t.path_mtu_discovery = !o.disable_mtu_discovery;
  t.max_udp_payload = 1452;
  switch (o.congestion_controller) {
    case CongestionController::Bbr:
      t.congestion = quic::TransportConfig::Congestion::Bbr;
      t.initial_window = 240000;
      break;
    case CongestionController::Cubic:
      t.congestion = quic::TransportConfig::Congestion::Cubic;
      t.initial_window = 12000;
      break;
    case CongestionController::NewReno:
      t.congestion = quic::TransportConfig::Congestion::Reno;
      t.initial_window = 12000;
      break;
  }
  return c;
}

// A configured ip wins over the server name, the same choice connect makes, so the address shown
// in logs is the one dialled.
std::string tuic_server_addr(const TuicOptions& o) {
  const std::string& host = o.ip ? *o.ip : o.server;
  if (auto ip = IpAddr::parse(host)) return SocketAddr(*ip, o.port).to_string();
  return fmt::format("{}:{}", host, o.port);
}

// ---- the client and its session ---------------------------------------------------------------

// One authenticated QUIC connection and the tasks that serve it.
class TuicSession {
 public:
  TuicSession(std::shared_ptr<SessionCore> core, std::shared_ptr<quic::Endpoint> endpoint,
              std::shared_ptr<const TuicOptions> options)
      : core_(std::move(core)), endpoint_(std::move(endpoint)), options_(std::move(options)),
        heartbeat_timer_(std::make_shared<asio::steady_timer>(core_->strand)) {}

  // Stops the tasks, then closes the connection.
  ~TuicSession() {
    // The work below runs after this destructor has returned and the members are gone, so it
    // captures its own references to the core and the timer.
    auto core = core_;
    auto timer = heartbeat_timer_;
    // The cancel is posted because the heartbeat coroutine uses the timer on this strand, and a
    // timer object must not be touched from two threads at once. If the wait had already
    // completed, the heartbeat finds its weak reference empty and stops there.
    asio::post(core->strand, [timer] { timer->cancel(); });
    asio::co_spawn(
        core->strand,
        [core]() -> Task<void> { co_await core->connection->close(0, "tuic session dropped"); },
        asio::detached);
  }

  const std::shared_ptr<SessionCore>& core() const noexcept { return core_; }
  const TuicOptions& options() const noexcept { return *options_; }
  // True until the connection has a close reason. The answer can be outdated at once, so a stream
  // opened afterwards may still fail and callers have to handle that.
  bool open() const { return !core_->connection->close_reason().has_value(); }

  // Must be called once, after the session is owned by a shared_ptr. The receivers get the core,
  // while the heartbeat's parameter turns self into a weak reference; none of the three tasks
  // extends the session's life.
  void start(const std::shared_ptr<TuicSession>& self) {
    asio::co_spawn(core_->strand, run_uni_receiver(core_), asio::detached);
    asio::co_spawn(core_->strand, run_datagram_receiver(core_), asio::detached);
    if (core_->v5) {
      asio::co_spawn(core_->strand, run_heartbeat(self, heartbeat_timer_, options_->heartbeat_interval),
                     asio::detached);
    }
  }

  // Both counters need distinct values but no ordering with other memory, hence the relaxed
  // increments. They wrap around: the packet id follows 65535 with 0.
  std::uint32_t next_assoc_id() noexcept { return next_assoc_id_.fetch_add(1, std::memory_order_relaxed); }
  std::uint16_t next_packet_id() noexcept { return next_packet_id_.fetch_add(1, std::memory_order_relaxed); }

  // Ends an association: its queue closes (queued packets are still read),
  // and a Dissociate goes out.
  void close_udp(std::uint32_t assoc_id) {
    // A false result means there was no open association to end. Returning here keeps
    // active_relays from being lowered twice and a second Dissociate from being sent.
    if (!core_->udp.close(assoc_id)) return;
    core_->active_relays.fetch_sub(1, std::memory_order_relaxed);
    auto core = core_;
    asio::co_spawn(
        core->strand,
        [core, assoc_id]() -> Task<void> {
          auto stream = co_await core->connection->open_uni_stream();
          // Failures from here on are ignored: the association is already closed locally and
          // nobody waits for this task. The counter therefore shows Dissociate commands whose
          // stream was finished, not associations closed.
          if (!stream) co_return;
          const auto cmd = dissociate_command(core->v5, assoc_id);
          if (!co_await write_all(**stream, cmd)) co_return;
          if (!co_await (*stream)->poll_shutdown()) co_return;
          core->counters->dissociates.fetch_add(1, std::memory_order_relaxed);
        },
        asio::detached);
  }

 private:
  static Task<void> run_heartbeat(std::weak_ptr<TuicSession> weak, std::shared_ptr<asio::steady_timer> timer,
                                  std::chrono::milliseconds interval) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Deadlines advance from the previous deadline and not from the present time, so time spent
      // sending does not add up as drift. The first heartbeat comes one full interval after the
      // start.
      next += interval;
      timer->expires_at(next);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The strong reference lives for one pass of the loop only. Holding it across the timer wait
      // would keep an otherwise unused session, and its connection, alive for good.
      auto session = weak.lock();
      if (!session) co_return;
      const auto& core = session->core_;
      if (core->active_relays.load(std::memory_order_relaxed) == 0) continue;
      auto sent = co_await core->connection->send_datagram(kHeartbeatV5);
      if (!sent) {
        log::debug(kLog, "TUIC heartbeat stopped: {}", sent.error().to_string());
        co_return;
      }
      core->counters->heartbeats.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::shared_ptr<SessionCore> core_;
  // No method here reads this; holding it ties the endpoint's lifetime to the sessions that run
  // over it.
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<const TuicOptions> options_;
  std::shared_ptr<asio::steady_timer> heartbeat_timer_;
  std::atomic<std::uint32_t> next_assoc_id_{0};
  std::atomic<std::uint16_t> next_packet_id_{0};
};

namespace {

// Sends the Authenticate command: one unidirectional stream holding only it.
// Version 5's token is exported from the TLS session (label: the user id,
// context: the password); version 4 sends the token's hash.
Task<QResult<void>> authenticate(quic::Connection& conn, const TuicOptions& o) {
  std::vector<std::uint8_t> command;
  if (o.is_v5) {
    std::vector<std::uint8_t> context(o.password.begin(), o.password.end());
    auto token = co_await conn.export_keying_material(std::string(o.uuid.begin(), o.uuid.end()), std::move(context), 32);
    // The length is checked as well as the error, because the copy below writes into a fixed array
    // of 32 bytes and a longer result would run past its end.
    if (!token || token->size() != 32) {
      co_return unexpected(QuarnError::proxy(fmt::format(
          "tuic export authentication key: {}", token ? std::string("short output") : token.error().to_string())));
    }
    std::array<std::uint8_t, 32> t{};
    std::copy(token->begin(), token->end(), t.begin());
    const auto a = authenticate_v5(o.uuid, t);
    command.assign(a.begin(), a.end());
  } else {
    const auto a = authenticate_v4(*o.token_hash);
    command.assign(a.begin(), a.end());
  }
  auto stream = co_await conn.open_uni_stream();
  if (!stream) co_return unexpected(step_error("open authentication stream", stream.error()));
  if (auto w = co_await write_all(**stream, command); !w) {
    co_return unexpected(QuarnError::proxy(fmt::format("tuic write authentication: {}", w.error().to_string())));
  }
  // Finishing the stream marks the end of the command, so the step is part of sending it, and a
  // failure here fails the authentication.
  if (auto f = co_await (*stream)->poll_shutdown(); !f) {
    co_return unexpected(QuarnError::proxy(fmt::format("tuic finish authentication: {}", f.error().to_string())));
  }
  co_return QResult<void>{};
}

}  // namespace

// Owns the current session and the UDP endpoints, and makes new ones on demand. Closing or
// replacing a session leaves the endpoints in place, so a reconnection uses the same local socket
// and the same ticket cache.
class TuicClient {
 public:
  explicit TuicClient(std::shared_ptr<const TuicOptions> options)
      : options_(std::move(options)), counters_(std::make_shared<SharedCounters>()) {}

  const TuicOptions& options() const noexcept { return *options_; }
  const SharedCounters& counters() const noexcept { return *counters_; }

  // The live session, or a new one (one connection attempt at a time).
  Task<QResult<std::shared_ptr<TuicSession>>> session(const DialContext& ctx) {
    // The lock is held across the whole connection attempt. Dials that arrive meanwhile wait here,
    // then find the new session in the slot instead of opening connections of their own. After a
    // failed attempt the next waiter tries again.
    auto guard = co_await slot_lock_.lock();
    if (!guard) co_return unexpected(QuarnError::io(IoError(IoErrorKind::Interrupted, "tuic: dial cancelled")));
    if (slot_ && slot_->open()) co_return slot_;
    auto made = co_await connect(ctx);
    if (!made) co_return unexpected(std::move(made).error());
    // Relays still running on the replaced session hold their own references, so it goes away with
    // the last of them and not necessarily here.
    slot_ = *made;
    co_return slot_;
  }

 private:
  // An endpoint with the settings for its connections. The config is shared and constant, so
  // connect_addr copies it before changing anything; the copies still point to the same ticket
  // cache.
  struct EndpointEntry {
    std::shared_ptr<quic::Endpoint> endpoint;
    std::shared_ptr<const quic::ClientConfig> config;
  };

  // Tries the candidate addresses one after another and returns the first session that comes up.
  // If all of them fail, the caller sees the error of the last one only.
  Task<QResult<std::shared_ptr<TuicSession>>> connect(const DialContext& ctx) {
    const TuicOptions& o = *options_;
    const std::string& host = o.ip ? *o.ip : o.server;
    std::vector<SocketAddr> candidates;
    if (auto ip = IpAddr::parse(host)) {
      candidates.emplace_back(*ip, o.port);
    } else {
      auto resolved = co_await resolve_proxy_host_all(ctx, host, o.port);
      if (!resolved) co_return unexpected(QuarnError::io(std::move(resolved).error()));
      candidates = std::move(*resolved);
      if (candidates.empty()) co_return unexpected(QuarnError::proxy(fmt::format("tuic: no address resolved for {}", host)));
    }
    QuarnError last;
    for (const SocketAddr& addr : candidates) {
      // The request timeout applies to each address afresh: with three unreachable addresses and a
      // timeout of 5 seconds, a dial can take about 15 seconds, plus name resolution.
      auto s = co_await connect_addr(addr, ctx);
      if (s) co_return s;
      last = std::move(s).error();
    }
    co_return unexpected(std::move(last));
  }

  // Returns the endpoint for the server's address family, binding its socket on first use. The
  // lock keeps two callers from binding at once. The slot is filled only after the last step has
  // succeeded, so a failure leaves it empty and the next dial starts over.
  Task<QResult<EndpointEntry>> endpoint_for(const SocketAddr& server) {
    auto guard = co_await endpoints_lock_.lock();
    if (!guard) co_return unexpected(QuarnError::io(IoError(IoErrorKind::Interrupted, "tuic: dial cancelled")));
    auto& slot = server.is_v6() ? v6_ : v4_;
    if (slot) co_return *slot;
    const SocketAddr local(IpAddr::unspecified(server.is_v6() ? IpAddr::Family::V6 : IpAddr::Family::V4), 0);
    auto socket = co_await bind_udp(BindAddr(local));
    if (!socket) co_return unexpected(QuarnError::io(std::move(socket).error()));
    if (auto sized = configure_quic_socket_buffers(*socket); !sized) {
      co_return unexpected(QuarnError::io(std::move(sized).error()));
    }
    // Taken before the socket is moved into the wrapper on the next line; a moved-from socket
    // should not be asked for it.
    const asio::any_io_executor ex = socket->get_executor();
    auto wrapped = quic::make_plain_udp_socket(std::move(*socket));
    if (!wrapped) co_return unexpected(step_error("wrap UDP socket", wrapped.error()));
    auto config = build_client_config(*options_);
    if (!config) co_return unexpected(std::move(config).error());
    // Sessions of this endpoint resume through one ticket cache, which is
    // what lets a reconnection send 0-RTT data.
    config->session_cache = std::make_shared<quic::SessionCache>();
    EndpointEntry entry{quic::Endpoint::start(ex, std::move(*wrapped)),
                        std::make_shared<const quic::ClientConfig>(std::move(*config))};
    slot = entry;
    co_return entry;
  }

  Task<QResult<std::shared_ptr<TuicSession>>> connect_addr(const SocketAddr& server, const DialContext& ctx) {
    const TuicOptions& o = *options_;
    auto ep = co_await endpoint_for(server);
    if (!ep) co_return unexpected(std::move(ep).error());
    quic::ClientConfig config = *ep->config;
    // The name comes from sni or server, never from the ip option, so dialling a fixed address
    // does not change the name used for the connection. It has to be set before the ticket lookup
    // below, which uses it as the key.
    config.server_name = o.sni ? *o.sni : o.server;
    if (o.disable_sni) config.send_sni = false;
    // With a ticket from an earlier session the connection is used at once
    // and its first streams travel as 0-RTT data.
    const bool early = o.reduce_rtt && config.session_cache && config.session_cache->find(config.server_name);
    config.early_data = early;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(o.request_timeout);
    // The operator resumes when one side completes and cancels the other. Index 1 means the timer
    // finished first; a failed connect is a value at index 0, so it is reported at once and not
    // held until the timeout. The timer's error arrives in a tuple, so it never throws.
    auto raced = co_await (ep->endpoint->connect(server, std::move(config)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      co_return unexpected(QuarnError::proxy(
          fmt::format("tuic connect timeout after {}", format_short_duration(o.request_timeout))));
    }
    auto connected = std::move(std::get<0>(raced));
    if (!connected) co_return unexpected(step_error("connect", connected.error()));
    std::shared_ptr<quic::Connection> conn = std::move(*connected);

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (early) {
      // The token comes from the exporter, which needs the finished
      // handshake: the Authenticate command follows it, while Connect
      // streams may already carry early data. The verdict is only logged.
      asio::co_spawn(
          strand,
          [conn, options = options_]() -> Task<void> {
            // Waits for the verdict on early data. If that fails, no authentication is attempted;
            // if the data was merely rejected, it still goes ahead. The lambda holds its own
            // references because connect_addr goes on and may return first.
            auto verdict = co_await conn->early_data();
            if (verdict && *verdict == quic::EarlyData::Rejected) {
              log::debug(kLog, "TUIC server rejected 0-RTT data");
            }
            if (!verdict) co_return;
            if (auto sent = co_await authenticate(*conn, *options); !sent) {
              log::debug(kLog, "TUIC authentication after 0-RTT failed: {}", sent.error().to_string());
            }
          },
          asio::detached);
    } else if (auto sent = co_await authenticate(*conn, o); !sent) {
      co_return unexpected(std::move(sent).error());
    }
    // Reached in the early case while authentication may still be running, so a returned session
    // is not proof that the server accepted the credentials. A later failure is logged, and the
    // dial has already succeeded.
    auto core = std::make_shared<SessionCore>(std::move(conn), o.is_v5, strand, ctx, counters_);
    auto session = std::make_shared<TuicSession>(std::move(core), ep->endpoint, options_);
    session->start(session);
    counters_->sessions.fetch_add(1, std::memory_order_relaxed);
    co_return session;
  }

  std::shared_ptr<const TuicOptions> options_;
  std::shared_ptr<SharedCounters> counters_;
  AsyncMutex slot_lock_;
  // Guarded by slot_lock_. This reference keeps an idle session open between relays; it is dropped
  // when a newer session takes its place or the client is destroyed.
  std::shared_ptr<TuicSession> slot_;
  AsyncMutex endpoints_lock_;
  // Both entries are guarded by endpoints_lock_. Once filled they are kept for as long as the
  // client exists.
  std::optional<EndpointEntry> v4_;
  std::optional<EndpointEntry> v6_;
};

namespace {

// ---- TCP relay ----------------------------------------------------------------------------

class TuicStream final : public ProxyConn {
 public:
  // Counts itself as an active relay for its whole lifetime. With response_pending the version 4
  // reply has not been read yet, and the first poll_read deals with it; otherwise reads go
  // straight to the stream.
  TuicStream(std::shared_ptr<TuicSession> session, std::unique_ptr<quic::Stream> stream, std::string destination,
             bool response_pending)
      : session_(std::move(session)), stream_(std::move(stream)), destination_(std::move(destination)),
        response_seen_(!response_pending) {
    session_->core()->active_relays.fetch_add(1, std::memory_order_relaxed);
  }
  ~TuicStream() override { session_->core()->active_relays.fetch_sub(1, std::memory_order_relaxed); }

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    while (!response_seen_) {
      // Reads only into the part of the reply still missing, so payload that follows it stays in
      // the stream. The three bytes may come in pieces: after a read of 1 the next asks for at
      // most 2.
      auto n = co_await stream_->poll_read(std::span(response_).subspan(response_len_));
      if (!n) co_return unexpected(n.error());
      if (*n == 0) {
        co_return unexpected(IoError(IoErrorKind::UnexpectedEof, "tuic v4 server closed before connect response"));
      }
      response_len_ += *n;
      if (response_len_ < response_.size()) continue;
      if (response_ != kV4Accepted) {
        co_return unexpected(
            IoError(IoErrorKind::Other, fmt::format("tuic v4 connect rejected: {}", format_v4_response(response_))));
      }
      response_seen_ = true;
    }
    auto n = co_await stream_->poll_read(buf);
    if (!n) co_return unexpected(relay_error(n.error()));
    co_return *n;
  }

  // Does not look at the pending reply, so with fast open data can be sent before the server has
  // accepted the connect. A rejection then shows up on the reading side.
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    auto n = co_await stream_->poll_write(data);
    if (!n) co_return unexpected(relay_error(n.error()));
    co_return *n;
  }

  Task<IoResult<void>> poll_shutdown() override {
    auto r = co_await stream_->poll_shutdown();
    // Whatever the cause, a failed shutdown is reported as not connected; the original reason
    // survives in the text only.
    if (!r) co_return unexpected(IoError(IoErrorKind::NotConnected, r.error().to_string()));
    co_return IoResult<void>{};
  }

  std::string remote_destination() const override { return destination_; }

 private:
  // A lost connection reads as not connected; a stream the server stopped
  // as reset.
  static IoError relay_error(const IoError& e) {
    if (e.kind() == IoErrorKind::ConnectionAborted || e.kind() == IoErrorKind::BrokenPipe) {
      return IoError(IoErrorKind::NotConnected, e.to_string());
    }
    return e;
  }

  std::shared_ptr<TuicSession> session_;
  std::unique_ptr<quic::Stream> stream_;
  std::string destination_;
  bool response_seen_ = true;
  std::array<std::uint8_t, 3> response_{};
  std::size_t response_len_ = 0;
};

// ---- UDP relay ----------------------------------------------------------------------------

class TuicPacketConn final : public ProxyPacketConn {
 public:
  TuicPacketConn(std::shared_ptr<TuicSession> session, Receiver<ReceivedPacket> receiver, std::uint32_t assoc_id)
      : session_(std::move(session)), receiver_(std::move(receiver)), assoc_id_(assoc_id) {}
  // Closing here makes sure the association ends even if the owner never called close; after an
  // explicit close it does nothing more.
  ~TuicPacketConn() override { (void)close(); }

  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    // Lets one reader at a time take from the queue. Waiting readers are served when the current
    // one has its packet.
    auto guard = co_await read_lock_.lock();
    if (!guard) co_return unexpected(QuarnError::io(IoError(IoErrorKind::Interrupted, "tuic: read cancelled")));
    auto packet = co_await receiver_.recv();
    if (!packet) co_return unexpected(QuarnError::proxy("tuic UDP session closed"));
    // Keeps datagram behaviour: one call takes one packet, and what does not fit is lost. A packet
    // of 1200 bytes read into a buffer of 1000 returns 1000, and the other 200 are not delivered
    // later.
    const std::size_t n = std::min(buf.size(), packet->length);
    std::copy_n(packet->buffer->data() + packet->offset, n, buf.data());
    co_return PacketFrom{n, packet->source};
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    if (closed_.load(std::memory_order_acquire)) co_return unexpected(QuarnError::proxy("tuic UDP session closed"));
    const TuicOptions& o = session_->options();
    const auto& core = session_->core();
    std::uint64_t limit = o.max_udp_relay_packet_size;
    // Native datagrams must also fit the connection's current packets:
    // until path MTU discovery raises it (or with discovery off) a full-size
    // frame would fail every time.
    if (o.is_v5 && !o.udp_relay_quic) {
      const std::size_t room = core->connection->max_datagram_size();
      // With a configured limit of 1200 and room for 1100 the frames are built for 1100. A room of
      // 0 leaves the configured limit as it is.
      if (room > 0) limit = std::min<std::uint64_t>(limit, room);
    }
    // The packet id is drawn once per packet, so the frames of one split packet carry the same id.
    // Ids come from the session and are shared by its associations.
    auto frames = build_packet_frames(o.is_v5, assoc_id_, session_->next_packet_id(), destination, data, limit);
    if (!frames) co_return unexpected(std::move(frames).error());
    // Frames go out in order, each as a datagram or on a unidirectional stream of its own. An
    // error part way ends the call with earlier frames already sent, so a failed write does not
    // mean that nothing left.
    for (const auto& f : *frames) {
      if (!o.udp_relay_quic) {
        auto sent = co_await core->connection->send_datagram(f);
        if (!sent) {
          co_return unexpected(QuarnError::proxy(fmt::format("tuic send UDP datagram: {}", sent.error().to_string())));
        }
        continue;
      }
      auto stream = co_await core->connection->open_uni_stream();
      if (!stream) {
        co_return unexpected(QuarnError::proxy(fmt::format("tuic open UDP stream: {}", stream.error().to_string())));
      }
      if (auto w = co_await write_all(**stream, f); !w) {
        co_return unexpected(QuarnError::proxy(fmt::format("tuic write UDP stream: {}", w.error().to_string())));
      }
      if (auto fin = co_await (*stream)->poll_shutdown(); !fin) {
        co_return unexpected(QuarnError::proxy(fmt::format("tuic finish UDP stream: {}", fin.error().to_string())));
      }
    }
    // Reports the payload size, without frame headers, because the packet is sent whole or the
    // call fails.
    co_return data.size();
  }

  QResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr(), 0); }

  QResult<void> close() override {
    // The exchange lets just one caller through, so close may be called repeatedly or from several
    // threads and the association is still ended once.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    session_->close_udp(assoc_id_);
    return {};
  }

 private:
  std::shared_ptr<TuicSession> session_;
  AsyncMutex read_lock_;
  Receiver<ReceivedPacket> receiver_;
  std::uint32_t assoc_id_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- the adapter --------------------------------------------------------------------------

Result<std::shared_ptr<TuicAdapter>, std::string> TuicAdapter::create(TuicOptions o) {
  // Refers into o, so it may not be used after o is moved in the return statement. That is why the
  // warning below comes first.
  const std::string& n = o.name;
  if (o.server.empty()) return unexpected(fmt::format("tuic[{}]: server must not be empty", n));
  if (o.port == 0) return unexpected(fmt::format("tuic[{}]: port must be non-zero", n));
  if (o.is_v5 && o.password.empty()) return unexpected(fmt::format("tuic[{}]: password must not be empty", n));
  if (!o.is_v5 && !o.token_hash) return unexpected(fmt::format("tuic[{}]: token must not be empty", n));
  if (o.max_udp_relay_packet_size < 17 || o.max_udp_relay_packet_size > 1400) {
    return unexpected(fmt::format("tuic[{}]: max-udp-relay-packet-size must be between 17 and 1400", n));
  }
  if (o.max_open_streams == 0) return unexpected(fmt::format("tuic[{}]: max-open-streams must be non-zero", n));
  if (o.heartbeat_interval.count() <= 0) return unexpected(fmt::format("tuic[{}]: heartbeat-interval must be non-zero", n));
  if (o.request_timeout.count() <= 0) return unexpected(fmt::format("tuic[{}]: request-timeout must be non-zero", n));
  if (o.skip_cert_verify) {
    log::warn(kLog, "tuic[{}]: skip-cert-verify is set: the server's certificate chain and name are not checked",
              n);
  }
  return std::shared_ptr<TuicAdapter>(new TuicAdapter(std::make_shared<const TuicOptions>(std::move(o))));
}

// The last use of options moves it away. Members are initialised in the order the class declares
// them, so client_ has to be declared after name_, addr_ and udp_, which read the options first.
TuicAdapter::TuicAdapter(std::shared_ptr<const TuicOptions> options)
    : name_(options->name), addr_(tuic_server_addr(*options)), udp_(options->udp),
      client_(std::make_shared<TuicClient>(std::move(options))), health_(std::make_unique<ProxyHealth>()) {}

TuicAdapter::~TuicAdapter() = default;

const TuicOptions& TuicAdapter::options() const noexcept { return client_->options(); }

// Loads the values one by one, so under load they may come from slightly different moments. They
// cover all sessions of this client, not just the current one.
TuicCounters TuicAdapter::counters() const noexcept {
  const SharedCounters& c = client_->counters();
  return {c.sessions.load(), c.heartbeats.load(), c.dissociates.load(), c.drops.count()};
}

Task<QResult<ConnPtr>> TuicAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  if (metadata.destination_port == 0) co_return unexpected(QuarnError::proxy("tuic: metadata has no destination port"));
  TuicAddress target;
  if (!metadata.host.empty()) {
    // A host takes precedence over destination_ip. If it is an IP literal it is sent as an
    // address; otherwise the name itself goes to the server, and no lookup is done on this side.
    if (auto ip = IpAddr::parse(metadata.host.view())) {
      target = TuicAddress::socket(SocketAddr(*ip, metadata.destination_port));
    } else {
      target = TuicAddress::domain(std::string(metadata.host.view()), metadata.destination_port);
    }
  } else if (metadata.destination_ip) {
    target = TuicAddress::socket(SocketAddr(*metadata.destination_ip, metadata.destination_port));
  } else {
    co_return unexpected(QuarnError::proxy("tuic: metadata has no destination"));
  }
  co_return co_await dial_stream(std::move(target), ctx);
}

// Opens a stream on the shared session and sends the Connect command. dial_udp also uses it for
// UDP over stream with a port of 0, so the check for a missing port stays in dial_tcp.
Task<QResult<ConnPtr>> TuicAdapter::dial_stream(TuicAddress target, const DialContext& ctx) {
  const TuicOptions& o = client_->options();
  log::debug(kLog, "TUIC connecting to {} via {}", target.to_string(), addr_);
  auto session = co_await client_->session(ctx);
  if (!session) co_return unexpected(std::move(session).error());
  const auto& conn = (*session)->core()->connection;
  auto stream = co_await conn->open_bidi_stream();
  if (!stream) co_return unexpected(step_error("open TCP stream", stream.error()));
  auto command = connect_command(o.is_v5, target);
  if (!command) co_return unexpected(std::move(command).error());
  if (auto w = co_await write_all(**stream, *command); !w) {
    co_return unexpected(QuarnError::proxy(fmt::format("tuic write connect header: {}", w.error().to_string())));
  }
  // Three cases follow. Version 5 has no reply to wait for, version 4 without fast open waits for
  // it here, and version 4 with fast open returns at once and leaves the reply to the first read
  // of the TuicStream.
  const bool wait_response = !o.is_v5 && !o.fast_open;
  if (wait_response) {
    std::array<std::uint8_t, 3> reply{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(o.request_timeout);
    // The reply must be complete within the request timeout, counted from here and not from the
    // start of the dial. Either way the losing side is cancelled before this resumes, so reply
    // stays valid for the read.
    auto raced = co_await (read_exact(**stream, reply) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return unexpected(QuarnError::proxy("tuic v4 connect response timed out"));
    if (auto& r = std::get<0>(raced); !r) co_return unexpected(step_error("read v4 connect response", r.error()));
    if (reply != kV4Accepted) {
      co_return unexpected(QuarnError::proxy(fmt::format("tuic v4 connect rejected: {}", format_v4_response(reply))));
    }
  }
  const bool pending = !o.is_v5 && o.fast_open;
  co_return ConnPtr(std::make_unique<TuicStream>(std::move(*session), std::move(*stream), target.to_string(), pending));
}

// Picks one of two transports: a UDP association on the session, or packets framed inside a stream
// when udp_over_stream is set. The first ignores the destination in metadata, since each packet
// names its own.
Task<QResult<PacketConnPtr>> TuicAdapter::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  const TuicOptions& o = client_->options();
  if (!o.udp) co_return unexpected(QuarnError::not_supported("TUIC UDP is disabled for this proxy"));
  if (o.udp_over_stream) {
    if (metadata.destination_port == 0) {
      co_return unexpected(QuarnError::proxy("tuic UoS: metadata has no destination port"));
    }
    // This path needs an IP address. It takes destination_ip, then a host that is an IP literal,
    // and as a last resort resolves the name locally, unlike dial_tcp, which passes names to the
    // server.
    std::optional<IpAddr> ip = metadata.destination_ip;
    if (!ip && !metadata.host.empty()) ip = IpAddr::parse(metadata.host.view());
    if (!ip) {
      if (metadata.host.empty()) co_return unexpected(QuarnError::proxy("tuic UoS: metadata has no destination"));
      auto resolved = co_await resolve_host(ctx, std::string(metadata.host.view()), metadata.destination_port);
      if (!resolved) co_return unexpected(QuarnError::io(std::move(resolved).error()));
      ip = resolved->ip();
    }
    const SocketAddr target(*ip, metadata.destination_port);
    const std::string_view host = o.udp_over_stream_v2 ? uot::kV2Host : uot::kV1Host;
    // The stream is opened to a special host name with port 0, which stands for the packet
    // protocol and not for a real destination.
    auto stream = co_await dial_stream(TuicAddress::domain(std::string(host), 0), ctx);
    if (!stream) co_return unexpected(std::move(stream).error());
    if (o.udp_over_stream_v2) co_return PacketConnPtr(UotPacketConn::new_addressed_v2(std::move(*stream), target, ctx));
    co_return PacketConnPtr(std::make_shared<UotPacketConn>(std::move(*stream), std::nullopt,
                                                            std::vector<std::uint8_t>{}, ctx));
  }
  auto session = co_await client_->session(ctx);
  if (!session) co_return unexpected(std::move(session).error());
  const auto& core = (*session)->core();
  // An id the receiver refuses is skipped and the next one tried. Version 5 uses the low 16 bits,
  // so a counter of 65536 gives id 0 again, and 65536 attempts cover the whole range once when no
  // other dial draws ids meanwhile.
  for (std::uint32_t attempt = 0; attempt < 65536; ++attempt) {
    std::uint32_t id = (*session)->next_assoc_id();
    if (o.is_v5) id &= 0xffff;
    auto rx = core->udp.open(id);
    if (!rx) continue;
    // Raised only after the association is open, so that the decrement in close_udp, which also
    // requires an open association, matches it. From here the returned TuicPacketConn is
    // responsible for closing it.
    core->active_relays.fetch_add(1, std::memory_order_relaxed);
    co_return PacketConnPtr(std::make_shared<TuicPacketConn>(std::move(*session), std::move(*rx), id));
  }
  co_return unexpected(QuarnError::proxy("tuic: no UDP association IDs available"));
}

}  // namespace quarn::proxy::tuic
