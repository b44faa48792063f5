#include "proxy/health_check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "common/log.h"
#include "common/task_set.h"
#include "common/text.h"
#include "common/version.h"
#include "http/buffered_conn.h"
#include "transport/tls_config.h"
#include "common/asio_glue.h"

namespace quarn {

namespace asio = boost::asio;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool is_unicode_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_unicode_space_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_unicode_space_byte(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- URL -------------------------------------------------------------------------

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    out.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.port = 80;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest;
  out.path = "/";
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    out.path = std::string(rest.substr(slash));
  }
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') {
      auto p = parse_port(after.substr(1));
      if (!p) return std::nullopt;
      out.port = *p;
    }
    return out;
  }
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (colon + 1 == authority.size()) return std::nullopt;
    auto p = parse_port(authority.substr(colon + 1));
    if (!p) return std::nullopt;
    out.port = *p;
    out.host = std::string(authority.substr(0, colon));
  } else {
    out.host = std::string(authority);
  }
  return out;
}

Result<StatusRanges, std::string> parse_expected_status(std::string_view text) {
  StatusRanges out;
  text = trim_ws(text);
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view item = trim_ws(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!item.empty()) {
      if (const auto dash = item.find('-'); dash != std::string_view::npos) {
        auto lo = parse_port(trim_ws(item.substr(0, dash)));
        auto hi = parse_port(trim_ws(item.substr(dash + 1)));
        if (!lo || !hi) return Unexpected<std::string>{"expected: bad range " + quote_debug(item)};
        if (*hi < *lo) return Unexpected<std::string>{"expected: inverted range " + quote_debug(item)};
        out.emplace_back(*lo, *hi);
      } else {
        auto c = parse_port(item);
        if (!c) return Unexpected<std::string>{"expected: bad code " + quote_debug(item)};
        out.emplace_back(*c, *c);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Unexpected<std::string>{std::string("expected: empty")};
  return out;
}

bool status_passes(const StatusRanges& expected, std::uint16_t status) noexcept {
  if (expected.empty()) return status < 500;
  return std::any_of(expected.begin(), expected.end(),
                     [status](const auto& r) { return r.first <= status && status <= r.second; });
}

std::string ProbeOutcome::error_text() const {
  if (!error) return {};
  if (error->timeout) return "timeout";
  return error->message;
}

// ---- TLS client ------------------------------------------------------------------

namespace {

struct ExtraRoots {
  std::mutex lock;
  std::vector<std::vector<std::uint8_t>> der;
};

ExtraRoots& extra_roots() {
  static ExtraRoots roots;
  return roots;
}

}  // namespace

void set_health_check_extra_roots(std::vector<std::vector<std::uint8_t>> roots) {
  std::lock_guard g(extra_roots().lock);
  extra_roots().der = std::move(roots);
}

Task<Result<ConnPtr, std::string>> health_check_tls_connect(ConnPtr stream, const std::string& host) {
  using R = Result<ConnPtr, std::string>;
  auto sn = transport::ServerName::parse(host);
  if (!sn) co_return R(Unexpected<std::string>{"tls sni: " + sn.error()});
  transport::TlsConfig cfg;
  cfg.sni = host;
  {
    std::lock_guard g(extra_roots().lock);
    cfg.additional_roots = extra_roots().der;
  }
  // Layers of equal settings share one library configuration.
  auto layer = transport::TlsLayer::create(std::move(cfg));
  if (!layer) co_return R(Unexpected<std::string>{"tls: " + layer.error().to_string()});
  auto tls = co_await layer->connect(std::move(stream));
  if (!tls) co_return R(Unexpected<std::string>{"tls: " + tls.error().to_string()});
  co_return R(std::move(*tls));
}

// ---- HEAD exchange ----------------------------------------------------------------

namespace {

constexpr std::size_t kMaxHeaderBytes = 16384;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<FixedRequestHead> compose_request_head(std::string_view method, const ParsedUrl& url,
                                                    std::string_view user_agent, std::string_view extra_lines) {
  FixedRequestHead head;
  bool overflow = false;
  auto put = [&](std::string_view s) {
    if (overflow || head.size + s.size() > head.bytes.size()) {
      overflow = true;
      return;
    }
    if (s.empty()) return;
    std::memcpy(head.bytes.data() + head.size, s.data(), s.size());
    head.size += s.size();
  };
  put(method);
  put(" ");
  put(url.path);
  put(" HTTP/1.1\r\nHost: ");
  const bool v6 = url.host.find(':') != std::string::npos;
  if (v6) put("[");
  put(url.host);
  if (v6) put("]");
  if (url.port != (url.tls ? 443 : 80)) {
    char port[8];
    const int n = std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(url.port));
    put(std::string_view(port, static_cast<std::size_t>(n)));
  }
  put("\r\nUser-Agent: ");
  put(user_agent);
  put("\r\nAccept: */*\r\n");
  put(extra_lines);
  put("\r\n");
  if (overflow) return std::nullopt;
  return head;
}

Task<Result<HeadResponse, std::string>> send_head(http::BufferedConn& conn, const ParsedUrl& url) {
  using R = Result<HeadResponse, std::string>;
  const auto head = compose_request_head("HEAD", url, kUserAgent, {});
  if (!head) co_return R(Unexpected<std::string>{"request too large for buffer"});
  {
    auto w = co_await write_all(conn, head->span());
    if (w) w = co_await conn.poll_flush();
    if (!w) co_return R(Unexpected<std::string>{"write: " + w.error().to_string()});
  }
  // Lines must end in CR LF; header lines need a colon and nothing more.
  static const http::ResponseRules rules = [] {
    http::ResponseRules r;
    r.max_headers = SIZE_MAX;
    r.line_end = http::LineEnd::CrlfStrict;
    r.fields = http::FieldSyntax::Lenient;
    r.status_line = http::StatusSyntax::Raw;
    return r;
  }();
  for (;;) {
    // The version and the status: the first two tokens of the status line.
    std::string error;
    std::string version;
    std::uint16_t code = 0;
    auto check = [&](std::string_view status_line) {
      if (!valid_utf8(status_line)) {
        error = "status line not utf-8";
        return false;
      }
      const http::StatusTokens tokens = http::status_line_tokens(status_line);
      if (!tokens.version.starts_with("HTTP/")) {
        error = "malformed status line: " + quote_debug(status_line);
        return false;
      }
      if (tokens.code.empty()) {
        error = "missing status code: " + quote_debug(status_line);
        return false;
      }
      auto parsed = parse_port(tokens.code);
      if (!parsed) {
        error = "bad status code: " + quote_debug(tokens.code);
        return false;
      }
      code = *parsed;
      version = std::string(tokens.version);
      return true;
    };
    http::ResponseHead head;
    const auto read = co_await http::read_response_head(conn, head, rules, check);
    const bool in_status_line = read.parse.start_line == http::kNoStartLine;
    switch (read.result) {
      case http::HeadRead::Complete:
        break;
      case http::HeadRead::Refused:
        co_return R(Unexpected<std::string>{error});
      case http::HeadRead::Failed:
        co_return R(Unexpected<std::string>{"read: " + read.io.to_string()});
      case http::HeadRead::Closed:
        co_return R(Unexpected<std::string>{"eof before response status line"});
      case http::HeadRead::Truncated:
        co_return R(Unexpected<std::string>{in_status_line ? "response status line is not CRLF terminated"
                                                           : "eof before complete response headers"});
      case http::HeadRead::TooLarge:
      case http::HeadRead::TooManyHeaders:
        co_return R(Unexpected<std::string>{fmt::format("response headers exceed {} bytes", kMaxHeaderBytes)});
      case http::HeadRead::Invalid:
        if (read.parse.error == http::ParseError::MissingColon) {
          co_return R(Unexpected<std::string>{"malformed response header"});
        }
        co_return R(Unexpected<std::string>{in_status_line ? "response status line is not CRLF terminated"
                                                           : "response header line is not CRLF terminated"});
    }
    if (code >= 100 && code <= 199 && code != 101) continue;
    HeadResponse resp;
    resp.status = code;
    if (code != 101) {
      const bool keep_alive = http::connection_has(head.headers, "keep-alive");
      const bool close = http::connection_has(head.headers, "close");
      resp.reusable = (version == "HTTP/1.1" && !close) || (version == "HTTP/1.0" && keep_alive && !close);
    }
    log::emit(log::Level::Trace, kHealthLogTarget, "url_test: received status", {log::field("status", code)});
    co_return resp;
  }
}

// ---- Concurrency limits --------------------------------------------------------

namespace {

HealthCheckConcurrency default_limits() {
  HealthCheckConcurrency c;
  c.probe = AsyncSemaphore::create(32);
  return c;
}

struct LimitsSlot {
  std::shared_mutex lock;
  HealthCheckConcurrency value = default_limits();
};

LimitsSlot& limits_slot() {
  static LimitsSlot slot;
  return slot;
}

// The largest permit count the semaphores take.
constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

}  // namespace

Task<AsyncSemaphore::Permit> HealthCheckConcurrency::acquire_group() const {
  if (!group) co_return AsyncSemaphore::Permit();
  co_return co_await group->acquire();
}

Result<void, std::string> configure_health_check_concurrency(
    std::optional<std::pair<std::size_t, std::size_t>> limits) {
  HealthCheckConcurrency next;
  if (!limits) {
    next = default_limits();
  } else {
    const auto [g, p] = *limits;
    if (g == 0) return Unexpected<std::string>{"max concurrent healthcheck groups must be greater than zero"};
    if (p == 0) return Unexpected<std::string>{"max concurrent healthcheck proxies per group must be greater than zero"};
    if (p > kMaxPermits / g) return Unexpected<std::string>{"healthcheck concurrency product exceeds semaphore capacity"};
    next.limited = true;
    next.per_group = p;
    next.probe = AsyncSemaphore::create(g * p);
    next.group = AsyncSemaphore::create(g);
  }
  auto& slot = limits_slot();
  std::unique_lock lock(slot.lock);
  slot.value = std::move(next);
  return {};
}

HealthCheckConcurrency health_check_concurrency() {
  auto& slot = limits_slot();
  std::shared_lock lock(slot.lock);
  return slot.value;
}

// ---- Probe handle ------------------------------------------------------------------

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ProbeHandle::State {
  std::mutex lock;
  std::optional<ProbeOutcome> outcome;
  // Weak: a waiter's channel belongs to the waiter's event loop and goes
  // with the waiting coroutine. The process-wide cache keeps the state of a
  // probe still in flight, which must not keep channels of loops that are
  // gone (their destruction would touch the dead loop's services).
  std::vector<std::weak_ptr<WakeChannel>> waiters;
  // The cache key of the probe's proxy; the coroutines waiting right now.
  std::uintptr_t key = 0;
  std::size_t waiting = 0;
  // Every waiter was cancelled before the outcome: the probe is stopped
  // through `stop` and has left the cache.
  bool abandoned = false;
  CancelToken stop;

  void complete(ProbeOutcome o) {
    std::vector<std::weak_ptr<WakeChannel>> wake;
    {
      std::lock_guard g(lock);
      outcome = std::move(o);
      wake.swap(waiters);
    }
    for (auto& w : wake) {
      if (auto ch = w.lock()) ch->try_send(boost::system::error_code{});
    }
  }
};

Task<ProbeOutcome> ProbeHandle::wait() const {
  auto outcome = co_await wait_unless_abandoned();
  if (outcome) co_return std::move(*outcome);
  co_return ProbeOutcome::failure("URL test task failed: stopped, nobody waited for it");
}

// ---- Probe cache ------------------------------------------------------------------

namespace {

struct ProbeCacheEntry {
  std::weak_ptr<Proxy> proxy;
  std::optional<ProbeHandle> in_flight;
  std::optional<std::pair<ProbeOutcome, std::chrono::steady_clock::time_point>> last;
};

struct ProbeCache {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, ProbeCacheEntry> entries;
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

bool same_object(const std::weak_ptr<Proxy>& a, const std::weak_ptr<Proxy>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::atomic<std::uint64_t> g_dials{0};
std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_running_peak{0};

void record_outcome(std::uintptr_t key, const std::weak_ptr<Proxy>& weak, Proxy& proxy, const ProbeOutcome& outcome) {
  proxy.health().record(outcome.ok() ? outcome.delay : 0);
  auto& cache = probe_cache();
  std::lock_guard g(cache.lock);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end() || !same_object(it->second.proxy, weak)) return;
  it->second.last = std::make_pair(outcome, std::chrono::steady_clock::now());
  it->second.in_flight.reset();
}

std::uint16_t to_delay(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) d = {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - secs);
  const std::uint64_t total = static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(ms.count());
  const std::uint64_t capped = std::min<std::uint64_t>(total, 65535);
  return static_cast<std::uint16_t>(capped == 0 ? 1 : capped);
}

// A waiter of `state` was cancelled before the outcome. The last one to
// leave stops the probe; the probe leaves the cache at once, so that the
// next request starts a probe of its own instead of joining this one.
void leave_probe(const std::shared_ptr<ProbeHandle::State>& state) {
  bool stop = false;
  {
    auto& cache = probe_cache();
    std::lock_guard c(cache.lock);
    std::lock_guard g(state->lock);
    --state->waiting;
    if (state->waiting == 0 && !state->outcome && !state->abandoned) {
      state->abandoned = true;
      stop = true;
      auto it = cache.entries.find(state->key);
      if (it != cache.entries.end() && it->second.in_flight && it->second.in_flight->same(ProbeHandle(state))) {
        it->second.in_flight.reset();
      }
    }
  }
  if (stop) state->stop.cancel();
}

}  // namespace

Task<std::optional<ProbeOutcome>> ProbeHandle::wait_unless_abandoned() const {
  auto state = state_;
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<WakeChannel>(ex, 1);
  {
    std::lock_guard g(state->lock);
    if (state->outcome) co_return *state->outcome;
    if (state->abandoned) co_return std::nullopt;
    state->waiters.push_back(ch);
    ++state->waiting;
  }
  auto [ec] = co_await ch->async_receive(kAwait);
  {
    std::lock_guard g(state->lock);
    if (state->outcome) {
      --state->waiting;
      co_return *state->outcome;
    }
  }
  // Only a cancelled wait ends without the outcome.
  leave_probe(state);
  throw boost::system::system_error(ec ? ec : boost::system::error_code(asio::error::operation_aborted));
}

namespace {

struct RunningGuard {
  RunningGuard() {
    const std::size_t now = g_running.fetch_add(1) + 1;
    std::size_t peak = g_running_peak.load();
    while (now > peak && !g_running_peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~RunningGuard() { g_running.fetch_sub(1); }
};

// Dial, TLS and the exchange(s); the failure text or the measured time.
Task<Result<std::optional<std::chrono::steady_clock::duration>, std::string>> probe_exchange(
    Proxy& proxy, const ParsedUrl& url, const StatusRanges& expected, bool unified) {
  using R = Result<std::optional<std::chrono::steady_clock::duration>, std::string>;
  Metadata md;
  md.network = Network::Tcp;
  md.host = Metadata::lower_host(url.host);
  md.destination_port = url.port;
  DialContext ctx;
  ctx.health_check = true;
  g_dials.fetch_add(1);
  auto dialed = co_await proxy.dial_tcp(md, ctx);
  if (!dialed) co_return R(Unexpected<std::string>{"dial: " + dialed.error().to_string()});
  ConnPtr stream = std::move(*dialed);
  if (url.tls) {
    auto tls = co_await health_check_tls_connect(std::move(stream), url.host);
    if (!tls) co_return R(Unexpected<std::string>{std::move(tls).error()});
    stream = std::move(*tls);
  }
  http::BufferedConn conn(*stream, kMaxHeaderBytes, 8192);
  auto first = co_await send_head(conn, url);
  if (!first) co_return R(Unexpected<std::string>{first.error()});
  std::uint16_t judged = first->status;
  std::optional<std::chrono::steady_clock::duration> measured;
  if (unified && first->reusable) {
    const auto start2 = std::chrono::steady_clock::now();
    auto second = co_await send_head(conn, url);
    if (second) {
      judged = second->status;
      measured = std::chrono::steady_clock::now() - start2;
    } else {
      log::emit(log::Level::Debug, kHealthLogTarget, "url_test: second HEAD failed, using first response",
                {log::field("error", second.error())});
    }
  }
  if (!status_passes(expected, judged)) co_return R(Unexpected<std::string>{fmt::format("unexpected status {}", judged)});
  co_return measured;
}

Task<ProbeOutcome> probe_body(ProxyPtr proxy, std::string url_text, std::optional<std::string> expected_text,
                              Duration timeout) {
  auto url = ParsedUrl::parse(url_text);
  if (!url) co_return ProbeOutcome::failure("invalid url: " + url_text);
  StatusRanges expected;
  if (expected_text) {
    auto e = parse_expected_status(*expected_text);
    if (!e) co_return ProbeOutcome::failure(e.error());
    expected = std::move(*e);
  }
  const auto start = std::chrono::steady_clock::now();
  const bool unified = unified_delay();
  // A deadline beyond what the clock holds is about thirty years away.
  const auto max_wait = std::chrono::hours(24 * 365 * 30);
  const auto wait = timeout > max_wait ? std::chrono::duration_cast<Duration>(max_wait) : timeout;
  RunningGuard running;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto exchange = probe_exchange(*proxy, *url, expected, unified);
  auto deadline = timer.async_wait(kAwait);
  auto raced_op = std::move(exchange) || std::move(deadline);
  auto raced = co_await std::move(raced_op);
  ProbeOutcome outcome;
  if (raced.index() == 1) {
    outcome = ProbeOutcome::timed_out();
    if (log::enabled(log::Level::Debug, kHealthLogTarget)) {
      log::debug(kHealthLogTarget, "{} URL test timeout after {}", proxy->name(), format_duration(timeout));
    }
    co_return outcome;
  }
  auto result = std::get<0>(std::move(raced));
  if (!result) {
    outcome = ProbeOutcome::failure(result.error());
    if (log::enabled(log::Level::Debug, kHealthLogTarget)) {
      log::debug(kHealthLogTarget, "{} URL test transport error: {}", proxy->name(), result.error());
    }
    co_return outcome;
  }
  const auto elapsed = result->has_value() ? **result : std::chrono::steady_clock::now() - start;
  outcome = ProbeOutcome::success(to_delay(elapsed));
  if (log::enabled(log::Level::Debug, kHealthLogTarget)) {
    log::debug(kHealthLogTarget, "{} URL test: {}ms", proxy->name(), outcome.delay);
  }
  co_return outcome;
}

// Waits for a probe permit, probes and records the outcome. A probe
// stopped meanwhile records nothing: it ends at the next wait.
Task<ProbeOutcome> permitted_probe(std::uintptr_t key, std::weak_ptr<Proxy> weak, ProxyPtr proxy, std::string url,
                                   std::optional<std::string> expected, Duration timeout) {
  const HealthCheckConcurrency limits = health_check_concurrency();
  AsyncSemaphore::Permit permit = co_await limits.probe->acquire();
  ProbeOutcome outcome;
  try {
    outcome = co_await probe_body(proxy, std::move(url), std::move(expected), timeout);
  } catch (const std::exception& e) {
    outcome = ProbeOutcome::failure(std::string("URL test task failed: ") + e.what());
  }
  co_await end_if_cancelled();
  record_outcome(key, weak, *proxy, outcome);
  co_return outcome;
}

// The probe runs until it has its outcome or every waiter has left.
Task<void> probe_task(std::shared_ptr<ProbeHandle::State> state, std::uintptr_t key, std::weak_ptr<Proxy> weak,
                      ProxyPtr proxy, std::string url, std::optional<std::string> expected, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto probe = permitted_probe(key, std::move(weak), std::move(proxy), std::move(url), std::move(expected), timeout);
  auto raced = co_await (std::move(probe) || state->stop.cancelled());
  if (raced.index() == 1) co_return;
  state->complete(std::move(std::get<0>(raced)));
}

}  // namespace

std::uint64_t probe_dials_started() noexcept { return g_dials.load(); }
std::size_t probes_running() noexcept { return g_running.load(); }
std::size_t probes_running_peak() noexcept { return g_running_peak.load(); }
void reset_probes_running_peak() noexcept { g_running_peak.store(g_running.load()); }

namespace {

// Spawns the probe task of `state` on `ex`.
void spawn_probe(const asio::any_io_executor& ex, std::shared_ptr<ProbeHandle::State> state, std::uintptr_t key,
                 std::weak_ptr<Proxy> weak, ProxyPtr proxy, std::string url, std::optional<std::string> expected,
                 Duration timeout) {
  auto task = probe_task(state, key, std::move(weak), std::move(proxy), std::move(url), std::move(expected), timeout);
  asio::co_spawn(ex, std::move(task), [state](std::exception_ptr e) {
    if (!e) return;
    std::string what = "cancelled";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    bool done = false;
    {
      std::lock_guard g(state->lock);
      done = state->outcome.has_value();
    }
    if (!done) state->complete(ProbeOutcome::failure("URL test task failed: " + what));
  });
}

}  // namespace

Task<ProbeHandle> start_probe(std::uintptr_t cache_key, std::weak_ptr<Proxy> weak, ProxyPtr proxy, std::string url,
                              std::optional<std::string> expected, Duration timeout) {
  auto state = std::make_shared<ProbeHandle::State>();
  state->key = cache_key;
  auto ex = co_await asio::this_coro::executor;
  spawn_probe(ex, state, cache_key, std::move(weak), std::move(proxy), std::move(url), std::move(expected), timeout);
  co_return ProbeHandle(state);
}

Task<ProbeOutcome> probe_and_record_with_freshness(ProxyPtr proxy, std::string url,
                                                   std::optional<std::string> expected, Duration timeout, bool force,
                                                   Duration freshness) {
  std::weak_ptr<Proxy> weak = proxy;
  const auto key = reinterpret_cast<std::uintptr_t>(proxy.get());
  auto ex = co_await asio::this_coro::executor;
  // Once more when the probe joined was stopped just before (every other
  // waiter was cancelled): it has left the cache, a new one starts.
  for (;;) {
    std::optional<ProbeHandle> join;
    std::optional<ProbeOutcome> reuse;
    std::optional<std::pair<ProbeHandle, std::shared_ptr<ProbeHandle::State>>> fresh;
    {
      auto& cache = probe_cache();
      std::lock_guard g(cache.lock);
      for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        if (!it->second.in_flight && it->second.proxy.expired()) {
          it = cache.entries.erase(it);
        } else {
          ++it;
        }
      }
      auto [it, inserted] = cache.entries.try_emplace(key);
      auto& entry = it->second;
      if (inserted) {
        entry.proxy = weak;
      } else if (!same_object(entry.proxy, weak)) {
        entry.proxy = weak;
        entry.in_flight.reset();
        entry.last.reset();
      }
      if (entry.in_flight) {
        log::emit(log::Level::Debug, kHealthLogTarget, "joining in-flight URL test",
                  {log::field("proxy", proxy->name())});
        join = entry.in_flight;
      } else if (entry.last && !force) {
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = now < entry.last->second ? std::chrono::steady_clock::duration::zero()
                                                      : now - entry.last->second;
        if (elapsed < freshness) {
          log::emit(log::Level::Debug, kHealthLogTarget, "reusing fresh URL test result",
                    {log::field("proxy", proxy->name())});
          reuse = entry.last->first;
        }
      }
      if (!join && !reuse) {
        auto state = std::make_shared<ProbeHandle::State>();
        state->key = key;
        fresh.emplace(ProbeHandle(state), state);
        entry.in_flight = fresh->first;
      }
    }
    if (reuse) co_return *reuse;
    if (!join) {
      // The new probe's handle went into the entry under the cache lock;
      // the task is spawned after the lock is released (it records into
      // the cache).
      spawn_probe(ex, fresh->second, key, weak, proxy, url, expected, timeout);
      join = fresh->first;
    }
    auto outcome = co_await join->wait_unless_abandoned();
    if (outcome) co_return std::move(*outcome);
  }
}

Task<ProbeOutcome> probe_and_record_with_force(ProxyPtr proxy, std::string url, std::optional<std::string> expected,
                                               Duration timeout, bool force) {
  const Duration freshness = runtime_tuning().health_result_freshness;
  co_return co_await probe_and_record_with_freshness(std::move(proxy), std::move(url), std::move(expected), timeout,
                                                     force, freshness);
}

// ---- Group runner ------------------------------------------------------------------

namespace {

Task<NamedProbeResult> named_probe(std::string name, ProxyPtr proxy, std::shared_ptr<const std::string> url,
                                   std::shared_ptr<const std::optional<std::string>> expected, Duration timeout,
                                   bool force) {
  ProbeOutcome o = co_await probe_and_record_with_force(std::move(proxy), *url, *expected, timeout, force);
  co_return NamedProbeResult{std::move(name), o, static_cast<std::uint16_t>(o.ok() ? o.delay : 0)};
}

}  // namespace

Task<std::vector<NamedProbeResult>> probe_many_bounded_detailed_with_force(
    NamedProxies proxies, std::string url, std::optional<std::string> expected, Duration timeout, bool force,
    std::function<void(const NamedProbeResult&)> on_result, GroupProbeWindow run) {
  std::vector<NamedProbeResult> results;
  if (proxies.empty()) co_return results;
  const HealthCheckConcurrency limits = health_check_concurrency();
  const auto shared_url = std::make_shared<const std::string>(std::move(url));
  const auto shared_expected = std::make_shared<const std::optional<std::string>>(std::move(expected));
  const std::size_t window = std::max<std::size_t>(1, limits.limited ? limits.per_group : run.unlimited);
  auto ex = co_await asio::this_coro::executor;
  // The probes are waited for on behalf of this run: cancelling it stops
  // them (unless others wait for them too).
  TaskSet<NamedProbeResult> probes(ex, proxies.size());
  std::optional<asio::steady_timer> deadline;
  if (run.deadline) deadline.emplace(ex, *run.deadline);
  std::size_t next = 0;
  auto start_one = [&] {
    auto& [name, proxy] = proxies[next++];
    probes.spawn(named_probe(name, proxy, shared_url, shared_expected, timeout, force));
  };
  while (next < proxies.size() && probes.running() < window) start_one();
  while (probes.running() > 0) {
    std::optional<TaskSet<NamedProbeResult>::Outcome> got;
    if (deadline) {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (probes.ready() || deadline->async_wait(kAwait));
      // A cancelled run ends here; a result that came in the turn the
      // deadline passed still counts.
      co_await end_if_cancelled();
      got = probes.try_next();
      if (!got) {
        // The probes still running finish and record by themselves.
        probes.detach();
        break;
      }
    } else {
      got.emplace(co_await probes.next());
    }
    if (*got) {
      NamedProbeResult r = std::move(**got);
      if (on_result) on_result(r);
      results.push_back(std::move(r));
    } else {
      // Its member counts as not answered.
      log::emit(log::Level::Debug, kHealthLogTarget, "URL test of a group member ended abnormally");
    }
    if (next < proxies.size()) start_one();
  }
  co_return results;
}

Task<std::vector<std::pair<std::string, std::uint16_t>>> probe_many_bounded_with_force(
    NamedProxies proxies, std::string url, std::optional<std::string> expected, Duration timeout, bool force) {
  auto detailed = co_await probe_many_bounded_detailed_with_force(std::move(proxies), std::move(url),
                                                                  std::move(expected), timeout, force, nullptr);
  std::vector<std::pair<std::string, std::uint16_t>> out;
  out.reserve(detailed.size());
  for (auto& r : detailed) out.emplace_back(std::move(r.name), r.delay);
  co_return out;
}

Task<std::vector<NamedProbeResult>> probe_many_bounded_detailed(NamedProxies proxies, std::string url,
                                                                std::optional<std::string> expected,
                                                                Duration timeout) {
  co_return co_await probe_many_bounded_detailed_with_force(std::move(proxies), std::move(url), std::move(expected),
                                                            timeout, false, nullptr);
}

// ---- Download bench --------------------------------------------------------------------

namespace {

// `op` raced against `deadline`: its result, or nothing once the deadline
// has passed (the operation is cancelled).
template <class T>
Task<std::optional<T>> before(asio::steady_timer& deadline, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(op) || deadline.async_wait(kAwait));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

Task<IoResult<void>> write_and_flush(ProxyConn& stream, ConstByteSpan bytes) {
  auto w = co_await write_all(stream, bytes);
  if (w) w = co_await stream.poll_flush();
  co_return w;
}

std::string setup_timed_out() {
  return fmt::format("timed out after {} s", kBenchSetupLimit.count());
}

}  // namespace

Task<Result<std::uint64_t, std::string>> bench_stream(ProxyConn& stream, const ParsedUrl& url, Duration duration,
                                                      std::chrono::steady_clock::time_point setup_deadline) {
  using R = Result<std::uint64_t, std::string>;
  const auto head = compose_request_head("GET", url, kBenchUserAgent, "Connection: close\r\n");
  if (!head) co_return R(Unexpected<std::string>{"bench request head exceeds 512 bytes"});
  auto ex = co_await asio::this_coro::executor;
  {
    asio::steady_timer limit(ex, setup_deadline);
    auto written = co_await before(limit, write_and_flush(stream, head->span()));
    if (!written) co_return R(Unexpected<std::string>{"write request: " + setup_timed_out()});
    if (!*written) co_return R(Unexpected<std::string>{"write request: " + written->error().to_string()});
  }
  asio::steady_timer deadline(ex, std::chrono::steady_clock::now() + duration);
  std::vector<std::uint8_t> buffer(kBenchReadBuffer);
  std::uint64_t count = 0;
  for (;;) {
    // A read that finds data completes at once, while an expired timer waits
    // for the loop's next timer pass: against a peer that always has data the
    // race alone would never end the bench.
    if (std::chrono::steady_clock::now() >= deadline.expiry()) break;
    auto got = co_await before(deadline, stream.poll_read(ByteSpan(buffer)));
    if (!got) break;
    if (!*got) co_return R(Unexpected<std::string>{"read: " + got->error().to_string()});
    if (**got == 0) break;
    count += **got;
  }
  co_return count;
}

Task<Result<std::uint64_t, std::string>> bench_download(ProxyPtr proxy, std::string url_text, Duration duration) {
  using R = Result<std::uint64_t, std::string>;
  auto url = ParsedUrl::parse(url_text);
  if (!url) co_return R(Unexpected<std::string>{"invalid url: " + url_text});
  const auto setup_deadline = std::chrono::steady_clock::now() + kBenchSetupLimit;
  asio::steady_timer limit(co_await asio::this_coro::executor, setup_deadline);
  Metadata md;
  md.network = Network::Tcp;
  md.host = Metadata::lower_host(url->host);
  md.destination_port = url->port;
  const DialContext ctx;
  auto dialed = co_await before(limit, proxy->dial_tcp(md, ctx));
  if (!dialed) co_return R(Unexpected<std::string>{"dial: " + setup_timed_out()});
  if (!*dialed) co_return R(Unexpected<std::string>{"dial: " + dialed->error().to_string()});
  ConnPtr stream = std::move(**dialed);
  if (url->tls) {
    // A host that is no server name fails before any handshake.
    if (auto sn = transport::ServerName::parse(url->host); !sn) {
      co_return R(Unexpected<std::string>{"tls sni: " + sn.error()});
    }
    auto tls = co_await before(limit, health_check_tls_connect(std::move(stream), url->host));
    if (!tls) co_return R(Unexpected<std::string>{"tls: " + setup_timed_out()});
    if (!*tls) co_return R(Unexpected<std::string>{std::move(*tls).error()});
    stream = std::move(**tls);
  }
  co_return co_await bench_stream(*stream, *url, duration, setup_deadline);
}

// ---- Health-check loop --------------------------------------------------------------

Task<std::optional<std::pair<std::uint32_t, std::uint32_t>>> run_health_check_tick(const HealthCheckSpec& spec,
                                                                                    HealthCheckHost& host) {
  NamedProxies pairs;
  std::unordered_map<std::string, ProxyPtr> by_name;
  {
    auto table = host.proxy_table();
    auto it = table ? table->find(spec.name) : ProxyTable::const_iterator{};
    if (!table || it == table->end()) {
      log::debug(kHealthCheckLoopTarget, "health-check: group '{}' not found, skipping tick", spec.name);
      co_return std::nullopt;
    }
    auto members = it->second->members();
    if (!members) co_return std::nullopt;
    for (const auto& m : *members) {
      auto found = table->find(m);
      if (found == table->end()) continue;
      pairs.emplace_back(m, found->second);
      by_name.emplace(m, found->second);
    }
  }
  std::uint32_t checked = 0, alive = 0;
  const HealthCheckConcurrency limits = health_check_concurrency();
  AsyncSemaphore::Permit group_permit = co_await limits.acquire_group();
  const Duration timeout = runtime_tuning().health_probe_timeout;
  auto results = co_await probe_many_bounded_detailed(std::move(pairs), spec.url, std::nullopt, timeout);
  for (const auto& r : results) {
    if (auto it = by_name.find(r.name); it != by_name.end()) host.release_unused_health_check_connections(it->second);
    ++checked;
    host.record_latency("health_check", spec.name, r.name, spec.url, r.delay, r.outcome.error_text());
    if (r.delay != 0) {
      ++alive;
    } else {
      log::debug(kHealthCheckLoopTarget, "health-check: {} / {} is dead (probe failed)", spec.name, r.name);
    }
  }
  log::debug(kHealthCheckLoopTarget, "health-check: {} \u2014 {}/{} alive", spec.name, alive, checked);
  co_return std::make_pair(alive, checked);
}

Task<void> run_health_check_loop(HealthCheckSpec spec, std::shared_ptr<HealthCheckHost> host) {
  if (spec.interval_secs == 0) {
    log::warn(kHealthCheckLoopTarget,
              "health-check: group '{}' has interval 0; periodic checks are off for this group", spec.name);
    if (!spec.lazy) co_await run_health_check_tick(spec, *host);
    co_return;
  }
  if (spec.interval_secs > kMaxHealthCheckIntervalSecs) {
    log::warn(kHealthCheckLoopTarget, "health-check: group '{}' interval {}s is clamped to {}s", spec.name,
              spec.interval_secs, kMaxHealthCheckIntervalSecs);
    spec.interval_secs = kMaxHealthCheckIntervalSecs;
  }
  const auto period = std::chrono::seconds(spec.interval_secs);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  if (spec.lazy) due += period;
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    co_await run_health_check_tick(spec, *host);
    due += period;
  }
}

Task<void> spawn_health_checks(std::vector<HealthCheckSpec> specs, std::shared_ptr<HealthCheckHost> host) {
  if (specs.empty()) co_return;
  log::info("quarncore", "Starting health checks for {} group(s)", specs.size());
  auto ex = co_await asio::this_coro::executor;
  for (auto& spec : specs) {
    auto task = run_health_check_loop(std::move(spec), host);
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

}  // namespace quarn
