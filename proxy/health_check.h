#pragma once
// Health checks: the URL-test prober (a hand-written HTTP/1.1 HEAD through
// the proxy's own dial, TLS for https), the probe cache that shares a
// running probe and reuses a fresh outcome, the process-wide concurrency
// limits, the group runner and the per-group health-check loop.
//
// Every probe runs as its own task and records its outcome in the proxy's
// health record and the cache, also for waiters that stopped waiting by a
// deadline of their own. Only when every waiter was cancelled (the client
// of a delay test has gone) is the probe stopped: it records nothing and
// leaves the cache.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/async_lock.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/tuning.h"

namespace quarn {

namespace http {
class BufferedConn;
}

inline constexpr std::string_view kHealthLogTarget = "quarn_proxy::health";
inline constexpr std::string_view kHealthCheckLoopTarget = "quarn_app::health_check";

// ---- URL and expected status ---------------------------------------------------

struct ParsedUrl {
  std::string host;  // an IPv6 literal without brackets
  std::string path;  // begins with '/'
  std::uint16_t port = 0;
  bool tls = false;

  static std::optional<ParsedUrl> parse(std::string_view url);
};

using StatusRanges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
// An empty list (blank text) means "any status below 500".
Result<StatusRanges, std::string> parse_expected_status(std::string_view text);
bool status_passes(const StatusRanges& expected, std::uint16_t status) noexcept;

// ---- Outcomes ------------------------------------------------------------------

struct UrlTestError {
  bool timeout = false;
  std::string message;  // empty for a timeout
  friend bool operator==(const UrlTestError&, const UrlTestError&) = default;
};

struct ProbeOutcome {
  std::uint16_t delay = 0;  // 1..65535 on success
  std::optional<UrlTestError> error;

  bool ok() const noexcept { return !error.has_value(); }
  static ProbeOutcome success(std::uint16_t d) { return ProbeOutcome{d, std::nullopt}; }
  static ProbeOutcome failure(std::string m) { return ProbeOutcome{0, UrlTestError{false, std::move(m)}}; }
  static ProbeOutcome timed_out() { return ProbeOutcome{0, UrlTestError{true, {}}}; }
  // "timeout", the failure text, or "" for a success.
  std::string error_text() const;
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// ---- Request heads and the TLS client ------------------------------------------

// A request head composed in a fixed 512-byte buffer.
struct FixedRequestHead {
  std::array<char, 512> bytes{};
  std::size_t size = 0;
  ConstByteSpan span() const noexcept {
    return ConstByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), size);
  }
};

// "<method> <path> HTTP/1.1", Host (with the port only when it is not the
// scheme's default), User-Agent, "Accept: */*", then `extra_lines` (each
// ended by CR LF) and the empty line; nothing when it does not fit.
std::optional<FixedRequestHead> compose_request_head(std::string_view method, const ParsedUrl& url,
                                                    std::string_view user_agent, std::string_view extra_lines);

// The TLS client of the URL tests and the download bench: one process-wide
// configuration with the built-in roots; `host` (a DNS name or an IP
// address) is the server name. Failures read "tls sni: ..." (a host that
// is no server name) or "tls: ...".
Task<Result<ConnPtr, std::string>> health_check_tls_connect(ConnPtr stream, const std::string& host);
// Certificates (DER) that client trusts besides the built-in roots from
// now on: for tests against a private CA.
void set_health_check_extra_roots(std::vector<std::vector<std::uint8_t>> roots);

// ---- HEAD exchange ---------------------------------------------------------------

struct HeadResponse {
  std::uint16_t status = 0;
  bool reusable = false;
};

// One HEAD exchange over a buffered stream (request composed in 512 bytes,
// status line and headers read under a 16384-byte ceiling, no body read).
Task<Result<HeadResponse, std::string>> send_head(http::BufferedConn& conn, const ParsedUrl& url);

// ---- Concurrency limits ----------------------------------------------------------

struct HealthCheckConcurrency {
  bool limited = false;
  std::size_t per_group = 0;
  std::shared_ptr<AsyncSemaphore> probe;  // process-wide probe permits
  std::shared_ptr<AsyncSemaphore> group;  // group runs; none when unlimited

  // A group permit, or an empty permit at once without a group semaphore.
  Task<AsyncSemaphore::Permit> acquire_group() const;
};

// Installs the limits: nothing gives the defaults (32 probes, no group
// limit); (G, P) gives G*P probe permits and G group permits. Zero limits
// and products beyond the semaphore's capacity are refused.
Result<void, std::string> configure_health_check_concurrency(std::optional<std::pair<std::size_t, std::size_t>> limits);
HealthCheckConcurrency health_check_concurrency();

// ---- Probes ------------------------------------------------------------------------

class ProbeHandle {
 public:
  struct State;
  ProbeHandle() = default;
  explicit ProbeHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // Waits for the outcome (any number of waiters, on any thread). A
  // cancelled wait ends with operation_aborted; when it was the last wait,
  // the probe is stopped.
  Task<ProbeOutcome> wait() const;
  // The same, but nothing for a probe stopped before this wait began.
  Task<std::optional<ProbeOutcome>> wait_unless_abandoned() const;
  bool valid() const noexcept { return state_ != nullptr; }
  bool same(const ProbeHandle& o) const noexcept { return state_ == o.state_; }

 private:
  std::shared_ptr<State> state_;
};

// Spawns a probe task on the awaiting coroutine's executor.
Task<ProbeHandle> start_probe(std::uintptr_t cache_key, std::weak_ptr<Proxy> weak, ProxyPtr proxy, std::string url,
                              std::optional<std::string> expected, Duration timeout);

// A URL test of one proxy through the cache: joins a running probe, reuses
// an outcome younger than `freshness` (unless `force`), else starts one.
Task<ProbeOutcome> probe_and_record_with_freshness(ProxyPtr proxy, std::string url,
                                                   std::optional<std::string> expected, Duration timeout, bool force,
                                                   Duration freshness);
// The same with the runtime tuning's freshness window.
Task<ProbeOutcome> probe_and_record_with_force(ProxyPtr proxy, std::string url, std::optional<std::string> expected,
                                               Duration timeout, bool force);

// Number of dials the prober has started (for tests and diagnostics).
std::uint64_t probe_dials_started() noexcept;
// Number of probe tasks running their exchange right now, and the most seen.
std::size_t probes_running() noexcept;
std::size_t probes_running_peak() noexcept;
void reset_probes_running_peak() noexcept;

// ---- Group runner --------------------------------------------------------------------

struct NamedProbeResult {
  std::string name;
  ProbeOutcome outcome;
  std::uint16_t delay = 0;  // 0 on failure
};

using NamedProxies = std::vector<std::pair<std::string, ProxyPtr>>;

// How many probes of one group run at once when no limits are configured
// (with limits: the per-group limit), and when the group stops waiting:
// results that come later are not awaited (their probes still finish and
// record). Cancelling the run stops its probes that nobody else waits for.
struct GroupProbeWindow {
  std::size_t unlimited = 10;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Probes the proxies in list order, at most the window's number at once,
// the next one started as one finishes; `on_result` sees each result in
// completion order. Returns the results awaited.
Task<std::vector<NamedProbeResult>> probe_many_bounded_detailed_with_force(
    NamedProxies proxies, std::string url, std::optional<std::string> expected, Duration timeout, bool force,
    std::function<void(const NamedProbeResult&)> on_result, GroupProbeWindow window = {});
Task<std::vector<std::pair<std::string, std::uint16_t>>> probe_many_bounded_with_force(
    NamedProxies proxies, std::string url, std::optional<std::string> expected, Duration timeout, bool force);
Task<std::vector<NamedProbeResult>> probe_many_bounded_detailed(NamedProxies proxies, std::string url,
                                                                std::optional<std::string> expected,
                                                                Duration timeout);

// ---- Download bench ---------------------------------------------------------------------

// Dial, TLS handshake and request write of one bench connection share this
// limit (a stalled server would hold the connection forever otherwise).
inline constexpr std::chrono::seconds kBenchSetupLimit{10};
inline constexpr std::size_t kBenchReadBuffer = 65536;
inline constexpr std::string_view kBenchUserAgent = "quarncore-bench";

// Sends "GET <path>" with "Connection: close" over `stream` (written by
// `setup_deadline`), then counts the bytes that come back until the end of
// the stream or `duration` after the request; the reply is not parsed.
// Failures: "bench request head exceeds 512 bytes", "write request: ...",
// "read: ...".
Task<Result<std::uint64_t, std::string>> bench_stream(ProxyConn& stream, const ParsedUrl& url, Duration duration,
                                                      std::chrono::steady_clock::time_point setup_deadline);
// One bench connection through `proxy`: "invalid url: ...", "dial: ...",
// "tls sni: ...", "tls: ..." or a failure of bench_stream, else the bytes
// received.
Task<Result<std::uint64_t, std::string>> bench_download(ProxyPtr proxy, std::string url, Duration duration);

// ---- Health-check loop ------------------------------------------------------------------

inline constexpr std::string_view kDefaultHealthCheckUrl = "http://connectivitycheck.gstatic.com/generate_204";
// Intervals above this are clamped (with a warning).
inline constexpr std::uint64_t kMaxHealthCheckIntervalSecs = 30ull * 24 * 3600;

struct HealthCheckSpec {
  std::string name;
  std::string url{kDefaultHealthCheckUrl};
  std::uint64_t interval_secs = 300;
  bool lazy = false;
};

using ProxyTable = std::unordered_map<std::string, ProxyPtr>;

// What the loop needs of the dispatcher and the latency event hub.
class HealthCheckHost {
 public:
  virtual ~HealthCheckHost() = default;
  // The dispatcher's current proxy table (a snapshot).
  virtual std::shared_ptr<const ProxyTable> proxy_table() const = 0;
  virtual void release_unused_health_check_connections(const ProxyPtr& proxy) = 0;
  virtual void record_latency(std::string_view source, std::string_view group, std::string_view proxy,
                              std::string_view url, std::uint16_t delay, std::string_view error) = 0;
};

// One tick of a group's loop: probes the group's members (found in the
// host's table) under the limits and reports them. Returns (alive, checked),
// or nothing when the group is missing or not a group.
Task<std::optional<std::pair<std::uint32_t, std::uint32_t>>> run_health_check_tick(const HealthCheckSpec& spec,
                                                                                    HealthCheckHost& host);
// A group's loop: an interval of 0 turns periodic checks off (one check at
// start unless lazy, with a warning); intervals above the maximum are
// clamped. Runs until cancelled.
Task<void> run_health_check_loop(HealthCheckSpec spec, std::shared_ptr<HealthCheckHost> host);
// Spawns one detached loop per health-check entry on the awaiting
// coroutine's executor.
Task<void> spawn_health_checks(std::vector<HealthCheckSpec> specs, std::shared_ptr<HealthCheckHost> host);

}  // namespace quarn
