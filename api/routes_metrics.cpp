// GET /metrics, POST /debug/trim, GET /debug/memwatch.

#include <mutex>

#include "api/metrics.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/stream.h"
#include "common/blocking.h"
#include "common/version.h"
#include "tunnel/statistics.h"

namespace quarn::api {

namespace {

struct TrimSlot {
  std::mutex lock;
  TrimProvider provider;
};

TrimSlot& trim_slot() {
  static TrimSlot slot;
  return slot;
}

TrimProvider current_trim_provider() {
  auto& slot = trim_slot();
  std::lock_guard g(slot.lock);
  return slot.provider;
}

}  // namespace

bool register_trim_provider(TrimProvider provider) {
  auto& slot = trim_slot();
  std::lock_guard g(slot.lock);
  if (slot.provider || !provider) return false;
  slot.provider = std::move(provider);
  return true;
}

Task<ApiResponse> get_metrics(std::shared_ptr<const ApiState> state) {
  const auto& tunnel = state->shared->tunnel;
  auto& stats = *tunnel->statistics();
  MetricsText m;
  m.family("quarn_traffic_bytes", MetricType::Counter, "Cumulative bytes transferred since process start");
  m.sample({{"direction", "upload"}}, stats.upload_total.load(std::memory_order_relaxed));
  m.sample({{"direction", "download"}}, stats.download_total.load(std::memory_order_relaxed));

  m.family("quarn_connections_active", MetricType::Gauge, "Number of currently open connections");
  m.sample({}, stats.active_connection_count());

  const config::ProxyTable proxies = current_proxy_table(tunnel);
  m.family("quarn_proxy_alive", MetricType::Gauge, "Proxy alive status (1=alive, 0=dead)");
  for (const auto& [name, proxy] : proxies) {
    m.sample({{"proxy_name", name}, {"adapter_type", to_string(proxy->adapter_type())}}, proxy->alive() ? 1 : 0);
  }
  m.family("quarn_proxy_delay_ms", MetricType::Gauge, "Last measured proxy round-trip delay in milliseconds");
  for (const auto& [name, proxy] : proxies) {
    if (proxy->delay_history().empty()) continue;
    m.sample({{"proxy_name", name}, {"adapter_type", to_string(proxy->adapter_type())}}, proxy->last_delay());
  }

  const auto matched = stats.rule_match_counters().snapshot();
  m.family("quarn_rules_matched", MetricType::Counter, "Cumulative rule matches by type and action");
  for (const auto& e : matched) m.sample({{"rule_type", e.rule_type}, {"action", e.action}}, e.count);

  auto [resident, footprint] = co_await read_process_memory_bytes();
  m.family("quarn_memory_rss_bytes", MetricType::Gauge, "Current process RSS in bytes");
  m.sample({}, resident);
  m.family("quarn_memory_footprint_bytes", MetricType::Gauge,
           "Current Apple physical footprint in bytes (Jetsam-relevant; zero elsewhere)");
  m.sample({}, footprint);

  m.family("quarn_info", MetricType::Gauge, "quarn-core runtime info");
  m.sample({{"version", kProgramVersion}, {"mode", to_string(tunnel->mode())}}, 1);

  ApiResponse r;
  r.headers.set("content-type", "text/plain; version=0.0.4; charset=utf-8");
  r.body = std::move(m).finish();
  co_return r;
}

Task<ApiResponse> debug_trim() {
  TrimProvider provider = current_trim_provider();
  std::optional<std::string> report;
  // The provider gives memory back to the system: not on a runtime thread.
  if (provider) report = co_await run_blocking(std::move(provider));
  if (!report) co_return text_reply(404, "no trim provider registered by this host");
  co_return text_reply(200, *report);
}

ApiResponse debug_memwatch() { return text_reply(404, "no memwatch provider registered by this host"); }

}  // namespace quarn::api
