#include "transport/reality_spider.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/random.h"
#include "common/sleep.h"
#include "common/tuning.h"
#include "transport/h2_session.h"
#include "transport/transport.h"

namespace quarn::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSpiderTarget = "quarn_transport::reality_spider";

std::atomic<std::size_t> g_runs{0};

// Server name -> paths seen on its pages. Held only for lookups and inserts,
// never across a wait.
struct SpiderPaths {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> by_name;
};
SpiderPaths& spider_paths() {
  static SpiderPaths* paths = new SpiderPaths;
  return *paths;
}

}  // namespace

void remember_spider_start(const std::string& name, const std::string& first) {
  auto& p = spider_paths();
  std::lock_guard lock(p.mutex);
  if (p.by_name.contains(name)) return;
  if (p.by_name.size() >= kMaxSpiderNames) return;
  p.by_name[name].insert(first);
}

void remember_spider_page(const std::string& name, std::string_view page) {
  const std::vector<std::string> found = extract_paths(page, "https://" + name);
  auto& p = spider_paths();
  std::lock_guard lock(p.mutex);
  auto it = p.by_name.find(name);
  if (it == p.by_name.end()) return;
  for (const auto& path : found) {
    if (it->second.size() >= kMaxSpiderPaths) break;
    it->second.insert(path);
  }
}

namespace {

TransportError spider_error(std::string_view what, const IoError& e) {
  return TransportError::tls(fmt::format("REALITY spider {}: {}", what, e.to_string()));
}

struct Run {
  std::string server_name;
  RealityConfig config;
  std::shared_ptr<H2Session> session;
  Clock::time_point deadline;
};

// One GET; the links of its page join the server name's paths.
Task<TResult<void>> request_path(const Run& run, const std::string& path, const std::string* referer,
                                 std::uint64_t padding) {
  if (path.empty() || path.front() != '/' || path.find_first_of(" \r\n\t") != std::string::npos) {
    co_return transport_fail(TransportError::config("REALITY spider request: invalid path " + path));
  }
  const std::string cookie = "padding=" + std::string(std::min<std::uint64_t>(padding, kMaxSpiderPadding), '0');
  const std::string referer_value = referer ? "https://" + run.server_name + *referer : std::string();
  std::vector<H2HeaderRef> headers = {
      {":method", "GET"},
      {":scheme", "https"},
      {":authority", run.server_name},
      {":path", path},
      {"user-agent", "Mozilla/5.0"},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"accept-language", "en-US,en;q=0.9"},
  };
  if (referer) headers.push_back({"referer", referer_value});
  headers.push_back({"cookie", cookie});
  auto stream = co_await run.session->open_stream(headers, /*end_stream=*/true);
  if (!stream) co_return transport_fail(spider_error("h2 send", stream.error()));
  auto head = co_await (*stream)->wait_response();
  if (!head) co_return transport_fail(spider_error("response", head.error()));
  std::string body;
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await (*stream)->poll_read(buf);
    if (!n) co_return transport_fail(spider_error("body", n.error()));
    if (*n == 0) break;
    if (body.size() + *n > kMaxSpiderBody) {
      co_return transport_fail(TransportError::tls("REALITY spider response exceeded 4 MiB safety limit"));
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  remember_spider_page(run.server_name, body);
  co_return TResult<void>{};
}

// A request that gives up at the run's deadline.
Task<TResult<void>> bounded_request(const Run& run, std::string path, std::optional<std::string> referer,
                                    std::uint64_t padding) {
  auto r = co_await (request_path(run, path, referer ? &*referer : nullptr, padding) || sleep_until(run.deadline));
  if (r.index() == 1) co_return transport_fail(TransportError::tls("REALITY spider run time limit reached"));
  co_return std::get<0>(std::move(r));
}

struct Workers {
  std::size_t pending = 0;
  std::optional<TransportError> failure;
  asio::steady_timer done;
  explicit Workers(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
};

Task<void> worker(std::shared_ptr<const Run> run, std::shared_ptr<Workers> state, std::string referer) {
  const auto& ranges = run->config.spider_ranges;
  const std::uint64_t times = draw_spider_range(ranges[2]);
  TResult<void> result;
  for (std::uint64_t i = 0; i < times && result; ++i) {
    std::string path = choose_path(run->server_name);
    result = co_await bounded_request(*run, path, referer, draw_spider_range(ranges[0]));
    if (!result) break;
    referer = std::move(path);
    const std::uint64_t pause = draw_spider_range(ranges[3]);
    const std::chrono::milliseconds wait(pause);
    if (pause > 0 && Clock::now() + wait < run->deadline) co_await sleep_for(wait);
  }
  if (!result && !state->failure) state->failure = std::move(result).error();
  --state->pending;
  if (state->pending == 0 || state->failure) state->done.expires_at(Clock::time_point::min());
}

Task<TResult<void>> browse(ConnPtr stream, std::shared_ptr<Run> run) {
  H2SessionOptions options;
  auto session = co_await (H2Session::start(std::move(stream), std::move(options)) || sleep_until(run->deadline));
  if (session.index() == 1) co_return transport_fail(TransportError::tls("REALITY spider h2 handshake: timed out"));
  auto& started = std::get<0>(session);
  if (!started) co_return transport_fail(spider_error("h2 handshake", started.error()));
  run->session = std::move(*started);
  remember_spider_start(run->server_name, run->config.spider_x);
  const std::string first = choose_path(run->server_name);
  auto r = co_await bounded_request(*run, first, std::nullopt, draw_spider_range(run->config.spider_ranges[0]));
  if (!r) co_return r;
  const std::uint64_t count = draw_spider_range(run->config.spider_ranges[1]);
  if (count == 0) co_return TResult<void>{};
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Workers>(ex);
  state->pending = count;
  for (std::uint64_t i = 0; i < count; ++i) asio::co_spawn(ex, worker(run, state, first), asio::detached);
  boost::system::error_code ec;
  co_await (state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || sleep_until(run->deadline));
  if (state->failure) co_return transport_fail(*state->failure);
  co_return TResult<void>{};
}

// Holds one of the kMaxSpiderRuns places; given back when the run's frame
// goes, also when its event loop is dropped with the run still waiting.
struct RunSlot {
  RunSlot() = default;
  RunSlot(RunSlot&& other) noexcept : held(std::exchange(other.held, false)) {}
  RunSlot& operator=(RunSlot&&) = delete;
  ~RunSlot() {
    if (held) --g_runs;
  }
  bool held = true;
};

Task<void> run_spider(ConnPtr stream, std::shared_ptr<Run> run, RunSlot) {
  auto r = co_await browse(std::move(stream), run);
  if (!r) {
    log::emit(log::Level::Debug, kSpiderTarget, "REALITY decoy spider stopped",
              {log::field("error", r.error().to_string())});
  }
  if (run->session) co_await run->session->close();
}

}  // namespace

std::uint64_t draw_spider_range(const SpiderRange& range) noexcept {
  const auto lo = static_cast<std::uint64_t>(std::max<std::int64_t>(range.min, 0));
  const auto hi = static_cast<std::uint64_t>(std::max<std::int64_t>(range.max, 0));
  if (lo >= hi) return lo;
  return random_between(lo, hi - 1);
}

std::vector<std::string> extract_paths(std::string_view page, std::string_view prefix) {
  static constexpr std::string_view kHref = "href=\"";
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = page.find(kHref, at)) != std::string_view::npos) {
    at += kHref.size();
    const auto end = page.find('"', at);
    if (end == std::string_view::npos) continue;
    std::string_view link = page.substr(at, end - at);
    if (!prefix.empty() && link.starts_with(prefix)) link.remove_prefix(prefix.size());
    if (!link.empty() && link.front() == '/' && link.find('.') == std::string_view::npos) out.emplace_back(link);
  }
  return out;
}

std::string choose_path(const std::string& server_name) {
  auto& p = spider_paths();
  std::lock_guard lock(p.mutex);
  auto it = p.by_name.find(server_name);
  if (it == p.by_name.end() || it->second.empty()) return "/";
  auto pick = it->second.begin();
  std::advance(pick, static_cast<std::ptrdiff_t>(random_between(0, it->second.size() - 1)));
  return *pick;
}

std::size_t spider_runs_in_progress() noexcept { return g_runs.load(); }

Task<TResult<ConnPtr>> reject_with_spider(ConnPtr stream, std::string server_name, RealityConfig config) {
  // The delay also stays below half the dial deadline, so the dial fails
  // with the spider's error rather than the chain's time limit.
  std::chrono::milliseconds bound = kDefaultChainTimeout;
  if (auto configured = runtime_tuning_field(&RuntimeTuning::dial_timeout)) {
    bound = std::chrono::duration_cast<std::chrono::milliseconds>(*configured);
  }
  const std::uint64_t delay = std::min<std::uint64_t>(draw_spider_range(config.spider_ranges[4]),
                                                      static_cast<std::uint64_t>(std::max<std::int64_t>(bound.count() / 2, 0)));
  if (stream && g_runs.fetch_add(1) < kMaxSpiderRuns) {
    auto run = std::make_shared<Run>();
    run->server_name = std::move(server_name);
    run->config = std::move(config);
    run->deadline = Clock::now() + kSpiderRunLimit;
    asio::co_spawn(co_await asio::this_coro::executor, run_spider(std::move(stream), std::move(run), RunSlot{}),
                   asio::detached);
  } else if (stream) {
    --g_runs;
    log::emit(log::Level::Debug, kSpiderTarget, "REALITY decoy spider stopped",
              {log::field("error", std::string("too many spider runs in progress"))});
    stream.reset();
  }
  if (delay > 0) co_await sleep_for(std::chrono::milliseconds(delay));
  co_return transport_fail(TransportError::tls(std::string(kSpiderRejected)));
}

}  // namespace quarn::transport
