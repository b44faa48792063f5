#pragma once
// The Hysteria2 connection layer: authenticated QUIC connections to one
// server and the pool that hands them to streams and UDP sessions.
//
// A connection is set up on one of two dedicated runtimes (threads
// "hy2-quic"; primary connections on the first, the extra one on the
// second): socket, QUIC handshake, then the HTTP/3 POST /auth whose status
// 233 admits the client; the HTTP/3 session carries nothing else afterwards,
// its control streams merely stay open. Handshake and authentication share
// one time limit (protocols.hysteria2-connect-timeout-ms): authentication
// runs while the pool's lock is held, so an unanswering server must not
// stall every later dial.
//
// `ReconnectableClient` keeps a primary connection, rebuilt once it has
// closed (callers wait in turn, so concurrent first dials make one
// handshake), and at most one extra connection, opened only while the
// primary moves data at a very high rate. Dropping the last reference to a
// `ClientConnection` closes its QUIC connection with code 0, so a pruned or
// replaced connection does not live on through its keep-alives.
//
// The password never reaches a log line or an error text.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/channel.h"
#include "common/resolver.h"
#include "proxy/hy2_proto.h"
#include "quic/connection.h"
#include "quic/h3_session.h"

namespace quarn::proxy::hy2 {

inline constexpr std::string_view kClientLogTarget = "quarn_proxy::hysteria2::client";
inline constexpr std::string_view kUdpLogTarget = "quarn_proxy::hysteria2::udp";

// The client settings one outbound shares with all its connections.
struct Config {
  std::string server_addr;  // "host:port", an IPv6 literal in brackets
  std::string sni;          // empty: the host of server_addr
  std::string password;
  std::string fingerprint;  // empty: no pin
  std::uint64_t down = 0;   // bytes per second, 0: unset
  std::uint64_t udp_mtu = 0;
  std::uint32_t cwnd = 0;  // packets, 0: unset
  bool skip_cert_verify = false;
  bool fast_open = true;
  std::string obfs_password;  // empty: no Salamander
  std::string ports;          // port hopping set as written; empty: none
  std::uint64_t hop_min = 0;  // seconds, 0 with no hop-interval
  std::uint64_t hop_max = 0;
};

// The QUIC transport of every Hysteria2 connection: windows and limits from
// the runtime tuning, the initial congestion window from `cwnd` (packets of
// 1,200 bytes; 32 when unset) and the BBR controller of proxy/hy2_bbr.h,
// counting into `counters` when given.
struct BbrCounters;
quic::TransportConfig transport_config(const Config& config, std::shared_ptr<BbrCounters> counters = {});

// ---- runtimes --------------------------------------------------------------------------------

// The executor of runtime `index` mod 2, built on first use (threads
// "hy2-quic", QUARN_HY2_WORKERS of them: 1 to 4, default 1). The runtimes
// live until the process ends.
boost::asio::any_io_executor hy2_quic_runtime(unsigned index);
// QUARN_HY2_WORKERS read strictly: digits with an optional leading "+",
// 1 to 4; anything else gives 1.
unsigned hy2_worker_count(const char* value) noexcept;
// QUARN_HY2_SPIN_WORKER: exactly "1" starts, on each runtime as it is
// built, a task that yields for ever and so keeps one of its workers busy
// (lower wake-up latency for a CPU core).
bool hy2_spin_worker(const char* value) noexcept;

// ---- UDP routing -----------------------------------------------------------------------------

// Hands each received UDP message to the session its id names, never
// waiting: a full or gone session loses the message.
class UdpRouter {
 public:
  static constexpr std::size_t kSessionQueue = 64;

  Receiver<UdpMessage> add(std::uint32_t session_id);
  void remove(std::uint32_t session_id);
  void deliver(UdpMessage message);
  // Ends every session's stream of messages.
  void close_all();
  std::size_t sessions() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Sender<UdpMessage>> sessions_;
};

// ---- connections -----------------------------------------------------------------------------

class ClientConnection {
 public:
  ClientConnection(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<quic::Connection> quic,
                   std::shared_ptr<quic::H3Session> h3, bool udp_allowed, std::uint64_t udp_mtu,
                   boost::asio::any_io_executor executor);
  // Closes the QUIC connection (code 0): its own tasks would otherwise keep
  // it open.
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  quic::Connection& quic() const noexcept { return *quic_; }
  const std::shared_ptr<quic::Connection>& quic_ptr() const noexcept { return quic_; }
  const std::shared_ptr<UdpRouter>& router() const noexcept { return router_; }
  bool closed() const { return quic_->close_reason().has_value(); }
  bool udp_allowed() const noexcept { return udp_allowed_; }
  std::uint64_t udp_mtu() const noexcept { return udp_mtu_; }
  std::uint32_t next_session_id() noexcept { return next_session_.fetch_add(1, std::memory_order_relaxed); }

  std::size_t active_streams() const noexcept { return active_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point idle_since() const;
  // The clock of the idle stamp (the pool's); the stamp restarts on it.
  // Set before any stream takes the connection.
  void use_clock(std::function<std::chrono::steady_clock::time_point()> now);
  std::atomic<bool>& high_throughput() noexcept { return high_throughput_; }

 private:
  friend class StreamLease;
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<quic::Connection> quic_;
  std::shared_ptr<quic::H3Session> h3_;  // kept: its control streams stay open
  std::shared_ptr<UdpRouter> router_ = std::make_shared<UdpRouter>();
  bool udp_allowed_;
  std::uint64_t udp_mtu_;
  boost::asio::any_io_executor executor_;
  std::atomic<std::uint32_t> next_session_{0};
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> high_throughput_{false};
  mutable std::mutex idle_mutex_;
  std::function<std::chrono::steady_clock::time_point()> now_;  // under idle_mutex_; empty: the steady clock
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

// One stream's claim on a connection: counted while it lives.
class StreamLease {
 public:
  StreamLease() = default;
  explicit StreamLease(std::shared_ptr<ClientConnection> conn);
  StreamLease(StreamLease&& o) noexcept = default;
  StreamLease& operator=(StreamLease&& o) noexcept;
  ~StreamLease() { release(); }

  const std::shared_ptr<ClientConnection>& connection() const noexcept { return conn_; }
  void release() noexcept;

 private:
  std::shared_ptr<ClientConnection> conn_;
};

// Sets up one authenticated connection to `server` on the calling
// coroutine's executor (a runtime of hy2_quic_runtime). Handshake and
// authentication together are bounded by the connect time limit.
// Without a socket a kernel socket is bound for it; with obfuscation or
// port hopping configured the socket is wrapped (proxy/hy2_socket.h).
Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_addr(SocketAddr server, std::string server_name,
                                                                 std::shared_ptr<const Config> config,
                                                                 quic::UdpSocketPtr socket = nullptr);
// Resolves the server and tries its addresses in turn, each set up on
// runtime `index`; the caller waiting less does not stop a set-up under way.
Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_new(std::shared_ptr<const Config> config, unsigned index,
                                                                DialContext ctx);

// One dedicated connection on `socket` (another proxy's packet transport),
// set up on the calling coroutine's executor, never pooled.
Task<Hy2Result<std::shared_ptr<ClientConnection>>> connect_new_over_socket(std::shared_ptr<const Config> config,
                                                                            quic::UdpSocketPtr socket,
                                                                            DialContext ctx);

// The HTTP/3 authentication on a fresh connection: true when the server
// relays UDP. `session` receives the HTTP/3 session, which must stay open.
Task<Hy2Result<bool>> authenticate(std::shared_ptr<quic::Connection> conn, const Config& config,
                                   std::shared_ptr<quic::H3Session>& session);

// ---- window adaptation ---------------------------------------------------------------------

// One tick of the window task: what changed since the last sample and what
// to set. Pure, for tests.
struct WindowState {
  std::uint64_t stream_window = 2u << 20;
  std::uint64_t conn_window = 0;  // set from the maximum at start
  std::uint64_t max_conn_window = 20u << 20;
  std::uint64_t last_tx = 0;
  std::uint64_t last_rx = 0;
};
struct WindowDecision {
  bool high_throughput = false;
  std::optional<std::uint64_t> stream_window;
  std::optional<std::uint64_t> conn_window;
  bool busy = false;  // traffic this tick: sample again soon
};
WindowDecision adapt_window_tick(WindowState& state, std::uint64_t tx, std::uint64_t rx, std::uint64_t cwnd,
                                 std::chrono::nanoseconds rtt, std::chrono::nanoseconds elapsed,
                                 std::uint64_t threshold_bps);

// ---- the pool --------------------------------------------------------------------------------

class ReconnectableClient : public std::enable_shared_from_this<ReconnectableClient> {
 public:
  using ConnectFn = std::function<Task<Hy2Result<std::shared_ptr<ClientConnection>>>(std::shared_ptr<const Config>,
                                                                                    unsigned, DialContext)>;
  // What a test replaces: the clock of the idle and back-off rules (and of
  // the connections' idle stamps), and how a connection is made (runtime 0
  // for the primary, 1 for the extra one). Empty: the steady clock and
  // connect_new.
  struct Hooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    ConnectFn connect;
  };

  explicit ReconnectableClient(std::shared_ptr<const Config> config, Hooks hooks = {});

  // The live primary connection, connecting when there is none or it closed.
  Task<Hy2Result<std::shared_ptr<ClientConnection>>> connection(const DialContext& ctx);
  // The connection for one new stream, with its lease taken.
  Task<Hy2Result<StreamLease>> pick(const DialContext& ctx);

  const Config& config() const noexcept { return *config_; }
  const std::shared_ptr<const Config>& config_ptr() const noexcept { return config_; }
  std::size_t extra_connections() const;
  // Extra connects started and not finished (0 or 1).
  std::size_t extra_pending() const;
  // Whether a primary connection exists and is open (waits for the lock).
  Task<bool> primary_open();

 private:
  struct Extras {
    std::mutex mutex;
    std::vector<std::shared_ptr<ClientConnection>> pool;
    std::size_t pending = 0;
    std::optional<std::chrono::steady_clock::time_point> last_failure;
  };

  static Task<void> run_extra(std::shared_ptr<const Config> config, std::shared_ptr<const Hooks> hooks,
                              std::shared_ptr<Extras> extras, DialContext ctx);

  std::shared_ptr<const Config> config_;
  std::shared_ptr<const Hooks> hooks_;
  AsyncMutex primary_lock_;
  std::shared_ptr<ClientConnection> primary_;  // under primary_lock_
  std::shared_ptr<Extras> extras_ = std::make_shared<Extras>();
};

}  // namespace quarn::proxy::hy2
