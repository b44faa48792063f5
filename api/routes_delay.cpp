// The delay tests of one proxy and of a group's members, and the download
// bench through a proxy.

#include <chrono>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/delay_params.h"
#include "api/routes.h"
#include "common/task_set.h"
#include "common/text.h"
#include "config/json_codec.h"

namespace quarn::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotFound = "resource not found";

std::uint64_t now_unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void record(const ApiState& state, std::string_view source, std::string_view group, std::string_view proxy,
            std::string_view url, std::uint16_t delay, std::string_view error) {
  if (state.hub) state.hub->record(source, group, proxy, url, delay, error);
}

// The parameters of a delay test, read and checked.
struct DelayTest {
  std::string url;
  std::optional<std::string> expected;
  std::chrono::milliseconds timeout{};
  bool force = false;
};

Result<DelayTest, ApiResponse> read_delay_test(const ApiRequest& request) {
  auto params = read_delay_params(request.query);
  if (!params) return unexpected(std::move(params).error());
  auto timeout = parse_delay_params(*params);
  if (!timeout) return unexpected(std::move(timeout).error());
  return DelayTest{*params->url, params->expected, *timeout, params->force};
}

// One test of one proxy, released and recorded; the outcome.
Task<ProbeOutcome> test_one_proxy(std::shared_ptr<const ApiState> state, ProxyPtr proxy, std::string name,
                                  DelayTest test) {
  ProbeOutcome outcome = co_await probe_and_record_with_force(proxy, test.url, test.expected, test.timeout, test.force);
  state->shared->tunnel.release_unused_health_check_connections(*proxy);
  record(*state, "proxy_delay", "", name, test.url, outcome.ok() ? outcome.delay : 0, outcome.error_text());
  co_return outcome;
}

Task<void> detached_proxy_test(std::shared_ptr<const ApiState> state, ProxyPtr proxy, std::string name,
                               DelayTest test) {
  (void)co_await test_one_proxy(std::move(state), std::move(proxy), std::move(name), std::move(test));
}

Task<void> detached_group_test(NamedProxies members, std::chrono::milliseconds timeout,
                               std::shared_ptr<const ApiState> state, std::string group, DelayTest test) {
  (void)co_await probe_group_and_record(std::move(members), timeout, std::move(state), std::move(group),
                                        std::move(test.url), std::move(test.expected), test.force);
}

std::string group_map_json(const GroupDelayMap& map) {
  std::string o = "{";
  bool first = true;
  for (const auto& [name, delay] : map) {
    if (!first) o += ',';
    first = false;
    append_json_string(o, name);
    o += ':';
    o += std::to_string(delay);
  }
  o += '}';
  return o;
}

}  // namespace

// ---- Proxy delay ------------------------------------------------------------------------

Task<ApiResponse> proxy_delay(std::shared_ptr<const ApiState> state, const ApiRequest& request, bool wait) {
  auto test = read_delay_test(request);
  if (!test) co_return std::move(test).error();
  const std::string& name = request.params.at(0);
  ProxyPtr proxy = find_proxy(*state, name);
  if (!proxy) co_return msg_err(404, kNotFound);
  if (!wait) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   detached_proxy_test(state, std::move(proxy), name, std::move(*test)), asio::detached);
    co_return empty_reply(202);
  }
  const ProbeOutcome outcome = co_await test_one_proxy(state, std::move(proxy), name, std::move(*test));
  if (outcome.ok()) {
    config::json::ObjectWriter w;
    w.member("delay", static_cast<std::uint64_t>(outcome.delay));
    co_return json_reply(200, std::move(w).finish());
  }
  if (outcome.error->timeout) co_return msg_err(504, "Timeout");
  co_return msg_err(503, "An error occurred in the delay test");
}

// ---- Group delay -------------------------------------------------------------------------

Task<GroupDelayMap> probe_group_and_record(NamedProxies members, std::chrono::milliseconds timeout,
                                           std::shared_ptr<const ApiState> state, std::string group, std::string url,
                                           std::optional<std::string> expected, bool force) {
  GroupDelayMap results;
  std::unordered_map<std::string, ProxyPtr> by_name;
  for (const auto& [name, proxy] : members) {
    results.emplace(name, -1);
    by_name.emplace(name, proxy);
  }
  std::unordered_set<std::string> recorded;

  const HealthCheckConcurrency limits = health_check_concurrency();
  auto group_permit = co_await limits.acquire_group();
  // A test whose client has gone while it waited for the permit ends here.
  co_await end_if_cancelled();
  // The group's time starts once it may run.
  GroupProbeWindow window;
  window.unlimited = 16;
  window.deadline = std::chrono::steady_clock::now() + timeout;
  auto on_result = [&](const NamedProbeResult& r) {
    if (auto it = by_name.find(r.name); it != by_name.end()) {
      state->shared->tunnel.release_unused_health_check_connections(*it->second);
    }
    const bool ok = r.outcome.ok() && r.outcome.delay >= 1;
    results[r.name] = ok ? static_cast<std::int32_t>(r.outcome.delay) : -1;
    recorded.insert(r.name);
    record(*state, "group_delay", group, r.name, url, ok ? r.outcome.delay : 0, r.outcome.error_text());
  };
  (void)co_await probe_many_bounded_detailed_with_force(std::move(members), url, std::move(expected), timeout, force,
                                                        on_result, window);

  for (const auto& [name, delay] : results) {
    if (!recorded.contains(name)) record(*state, "group_delay", group, name, url, 0, "timeout");
  }
  bool alive = !results.empty();
  for (const auto& [name, delay] : results) alive = alive && delay >= 1;
  if (state->hub) {
    LatencyEvent done;
    done.sequence = state->hub->next_sequence();
    done.source = "group_delay_complete";
    done.group = group;
    done.url = url;
    done.alive = alive;
    if (!alive) done.error = "one or more proxies failed";
    done.at = now_unix_ms();
    done.results = std::map<std::string, std::int32_t>(results.begin(), results.end());
    state->hub->publish(done);
  }
  group_permit.release();
  co_return results;
}

Task<ApiResponse> group_delay(std::shared_ptr<const ApiState> state, const ApiRequest& request, bool wait) {
  auto test = read_delay_test(request);
  if (!test) co_return std::move(test).error();
  const std::string& group = request.params.at(0);
  auto routes = state->shared->tunnel->route_table();
  if (!routes) co_return msg_err(404, kNotFound);
  auto it = routes->proxies.find(group);
  if (it == routes->proxies.end()) co_return msg_err(404, kNotFound);
  auto names = it->second->members();
  if (!names) co_return msg_err(404, kNotFound);
  NamedProxies members;
  for (const auto& m : *names) {
    if (auto found = routes->proxies.find(m); found != routes->proxies.end()) members.emplace_back(m, found->second);
  }
  const auto timeout = test->timeout;
  if (!wait) {
    asio::co_spawn(co_await asio::this_coro::executor,
                   detached_group_test(std::move(members), timeout, state, group, std::move(*test)), asio::detached);
    co_return empty_reply(202);
  }
  const GroupDelayMap map = co_await probe_group_and_record(std::move(members), timeout, state, group,
                                                            std::move(test->url), std::move(test->expected),
                                                            test->force);
  co_return json_reply(200, group_map_json(map));
}

// ---- Download bench -----------------------------------------------------------------------

namespace {

struct BenchDownloadRequest {
  std::optional<std::string> proxy;
  std::optional<std::string> url;
  std::optional<std::uint64_t> seconds;
  std::optional<std::uint64_t> connections;

  static constexpr std::string_view kStructName = "struct BenchDownloadRequest";
  static constexpr std::array<std::string_view, 4> kKeys = {"proxy", "url", "seconds", "connections"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  config::ReadStatus read_field(std::size_t i, const config::Cursor& v, const config::Cursor&) {
    switch (i) {
      case 0: return read_required_string(v, proxy);
      case 1: return read_required_string(v, url);
      case 2: return v.opt_u64(seconds);
      default: return v.opt_u64(connections);
    }
  }
  std::optional<std::string_view> missing() const {
    if (!proxy) return "proxy";
    if (!url) return "url";
    return std::nullopt;
  }
};

// The default when absent, at most `most`, 0 counting as 1.
std::uint64_t clamp_count(std::optional<std::uint64_t> v, std::uint64_t fallback, std::uint64_t most) {
  const std::uint64_t n = std::min(v.value_or(fallback), most);
  return n == 0 ? 1 : n;
}

using BenchResult = Result<std::uint64_t, std::string>;

// The text of a bench connection that ended with an exception.
std::string bench_task_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("bench task: ") + ex.what();
  } catch (...) {
    return "bench task: unknown error";
  }
}

}  // namespace

ApiResponse extract_bench_body(std::string body) {
  ApiRequest r;
  r.body = std::move(body);
  auto b = read_body_record<BenchDownloadRequest>(r);
  return b ? empty_reply(200) : std::move(b).error();
}

Task<ApiResponse> bench_download(std::shared_ptr<const ApiState> state, ApiRequest& request) {
  auto body = read_body_record<BenchDownloadRequest>(request);
  if (!body) co_return std::move(body).error();
  const std::uint64_t seconds = clamp_count(body->seconds, 10, 60);
  const std::uint64_t count = clamp_count(body->connections, 1, 16);
  ProxyPtr proxy = find_proxy(*state, *body->proxy);
  if (!proxy) co_return msg_err(404, kNotFound);

  const auto start = std::chrono::steady_clock::now();
  // The connections belong to the request: when it is dropped (its client
  // went), they are stopped with it.
  TaskSet<BenchResult> connections(co_await asio::this_coro::executor, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    connections.spawn(quarn::bench_download(proxy, *body->url, std::chrono::seconds(seconds)));
  }
  std::vector<std::uint64_t> per_connection;
  std::optional<std::string> failure;
  while (connections.running() > 0) {
    auto outcome = co_await connections.next();
    if (!outcome) {
      if (!failure) failure = bench_task_failure(outcome.error());
      continue;
    }
    BenchResult& r = *outcome;
    if (r) {
      per_connection.push_back(*r);
    } else if (!failure) {
      failure = std::move(r).error();
    }
  }
  if (failure) co_return msg_err(502, *failure);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::uint64_t bytes = 0;
  for (auto b : per_connection) bytes += b;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double mbps = secs > 0 ? static_cast<double>(bytes) * 8.0 / secs / 1'000'000.0 : 0.0;
  std::string o = fmt::format(R"({{"bytes":{},"elapsed_ms":{},"mbps":{},"connections":{},"per_connection_bytes":[)",
                              bytes, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), mbps,
                              count);
  for (std::size_t i = 0; i < per_connection.size(); ++i) {
    if (i > 0) o += ',';
    o += std::to_string(per_connection[i]);
  }
  o += "]}";
  co_return json_reply(200, std::move(o));
}

}  // namespace quarn::api
