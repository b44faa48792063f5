/*
 * Resolves a method and raw path to one row of a constant table. match_route splits the path, lets
 * the rows compete on path alone, and only then looks for the method among the rows that share the
 * winning path. That two-step order is what separates an unknown path from a known path with the
 * wrong method. The table is immutable and shared by all callers, so matching needs no lock, and a
 * returned route pointer stays valid for the life of the program.
 */
#include "api/router.h"

#include <array>

namespace quarn::api {

namespace {

using enum RouteId;
// One-letter names keep each table row on a single line. Q is given only to the first five rows,
// so only they accept the token as a query parameter.
constexpr AuthLayer H = AuthLayer::Header;
constexpr AuthLayer Q = AuthLayer::HeaderOrQuery;
constexpr BodyUse N = BodyUse::None;
constexpr BodyUse J = BodyUse::Json;

// Rows that share a path need not be adjacent, but their relative order is visible to clients: it
// is the order of the methods in the allow text. J marks the routes declared to take a JSON body.
constexpr std::array kRoutes = {
    Route{"GET", "/logs", Logs, Q, N},
    Route{"GET", "/latency", Latency, Q, N},
    Route{"GET", "/memory", Memory, Q, N},
    Route{"GET", "/traffic", Traffic, Q, N},
    Route{"GET", "/connections", Connections, Q, N},
    Route{"GET", "/", Hello, H, N},
    Route{"GET", "/version", Version, H, N},
    Route{"GET", "/proxies", GetProxies, H, N},
    Route{"GET", "/proxies/{name}", GetProxy, H, N},
    Route{"PUT", "/proxies/{name}", UpdateProxy, H, J},
    Route{"GET", "/proxies/{name}/delay", GetProxyDelay, H, N},
    Route{"POST", "/proxies/{name}/delay", TriggerProxyDelay, H, N},
    Route{"POST", "/bench/download", BenchDownload, H, J},
    Route{"GET", "/group/{name}/delay", GetGroupDelay, H, N},
    Route{"POST", "/group/{name}/delay", TriggerGroupDelay, H, N},
    Route{"GET", "/rules", GetRules, H, N},
    Route{"POST", "/rules", ReplaceRules, H, J},
    Route{"PUT", "/rules", UpdateRule, H, J},
    Route{"DELETE", "/rules/{index}", DeleteRule, H, N},
    Route{"POST", "/rules/reorder", ReorderRules, H, J},
    Route{"DELETE", "/connections/{id}", CloseConnection, H, N},
    Route{"DELETE", "/connections", CloseAllConnections, H, N},
    Route{"GET", "/request-records", GetRequestRecords, H, N},
    Route{"GET", "/request-records/export", ExportRequestRecords, H, N},
    Route{"POST", "/request-records/capture", SetRequestRecordCapture, H, J},
    Route{"GET", "/request-records/stream/status", RequestRecordStreamStatus, H, N},
    Route{"POST", "/request-records/stream", StartRequestRecordStream, H, J},
    Route{"DELETE", "/request-records/stream", StopRequestRecordStream, H, N},
    Route{"GET", "/configs", GetConfigs, H, N},
    Route{"PATCH", "/configs", PatchConfigs, H, J},
    Route{"PUT", "/configs", PutConfigs, H, J},
    Route{"GET", "/metrics", GetMetrics, H, N},
    Route{"GET", "/debug/memwatch", DebugMemwatch, H, N},
    Route{"POST", "/debug/trim", DebugTrim, H, N},
    Route{"GET", "/dns/results", DnsResults, H, N},
    Route{"GET", "/dns/query", DnsQueryGet, H, N},
    Route{"POST", "/dns/query", DnsQueryPost, H, J},
    Route{"POST", "/cache/dns/flush", FlushDnsCache, H, N},
    Route{"POST", "/cache/fakeip/flush", FlushFakeIpCache, H, N},
    Route{"POST", "/api/config/save", SaveConfig, H, N},
    Route{"GET", "/api/subscriptions", GetSubscriptions, H, N},
    Route{"POST", "/api/subscriptions", AddSubscription, H, J},
    Route{"DELETE", "/api/subscriptions/{name}", DeleteSubscription, H, N},
    Route{"POST", "/api/subscriptions/{name}/refresh", RefreshSubscription, H, N},
    Route{"GET", "/api/proxy-groups", GetProxyGroups, H, N},
    Route{"POST", "/api/proxy-groups", CreateProxyGroup, H, J},
    Route{"PUT", "/api/proxy-groups/{name}", UpdateProxyGroup, H, J},
    Route{"DELETE", "/api/proxy-groups/{name}", DeleteProxyGroup, H, N},
    Route{"PUT", "/api/proxy-groups/{name}/select", SelectProxyInGroup, H, J},
    Route{"GET", "/providers/proxies", GetProxyProviders, H, N},
    Route{"GET", "/providers/proxies/{name}", GetProxyProvider, H, N},
    Route{"PUT", "/providers/proxies/{name}", RefreshProxyProvider, H, N},
    Route{"GET", "/providers/proxies/{name}/healthcheck", ProxyProviderHealthcheck, H, N},
    Route{"GET", "/providers/rules", GetRuleProviders, H, N},
    Route{"GET", "/providers/rules/{name}", GetRuleProvider, H, N},
    Route{"PUT", "/providers/rules/{name}", RefreshRuleProvider, H, N},
    Route{"GET", "/listeners", GetListeners, H, N},
};

// Applied to table patterns only. A request segment written as "{name}" is ordinary text and gets
// no special treatment.
bool is_param(std::string_view seg) noexcept { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// The segments after the leading '/'.
std::vector<std::string_view> segments(std::string_view path) {
  // An empty result means the path does not begin with '/'. The path "/" gives one empty segment,
  // which is how it matches the Hello row, and "/version/" gives "version" and "", so it fails the
  // size check against "/version".
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A parameter needs at least one character: "/proxies/" has two segments like "/proxies/{name}",
// but the empty second one is refused.
bool matches(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      if (path[i].empty()) return false;
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

// True when `a` is more specific than `b`: at the first place they differ
// in kind, `a` has the literal.
bool more_specific(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool pa = is_param(a[i]);
    const bool pb = is_param(b[i]);
    if (pa != pb) return !pa;
  }
  return false;
}

}  // namespace

std::span<const Route> route_table() noexcept { return kRoutes; }

// The raw_params of the result are views into path, so the caller must keep that text alive while
// using them.
RouteMatch match_route(std::string_view method, std::string_view path) {
  RouteMatch out;
  const auto parts = segments(path);
  if (parts.empty()) return out;
  std::string_view best;
  std::vector<std::string_view> best_pattern;
  for (const Route& r : kRoutes) {
    // Rows repeating the current best path are skipped, as they would only split the same pattern
    // again.
    if (r.path == best) continue;
    auto pattern = segments(r.path);
    if (!matches(pattern, parts)) continue;
    // The path is settled without regard to the method. DELETE /rules/reorder fits both
    // "/rules/reorder" and "/rules/{index}", the literal wins, and the result is WrongMethod with
    // "POST" instead of a rule deletion.
    if (best.empty() || more_specific(pattern, best_pattern)) {
      best = r.path;
      best_pattern = std::move(pattern);
    }
  }
  if (best.empty()) return out;
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  for (const Route& r : kRoutes) {
    if (r.path != best) continue;
    if (r.method == wanted) {
      out.kind = RouteMatch::Kind::Found;
      // Methods of earlier rows may have been collected by now: PUT /configs reaches its row with
      // "GET,HEAD,PATCH" gathered, which has no place in a Found result.
      out.allow.clear();
      out.route = &r;
      for (std::size_t i = 0; i < best_pattern.size(); ++i) {
        // Pattern and request have equal segment counts here, so one index serves both, and
        // parameters come out in path order.
        if (is_param(best_pattern[i])) out.raw_params.push_back(parts[i]);
      }
      return out;
    }
    if (!out.allow.empty()) out.allow += ',';
    out.allow += r.method;
    if (r.method == "GET") out.allow += ",HEAD";
  }
  out.kind = RouteMatch::Kind::WrongMethod;
  return out;
}

}  // namespace quarn::api
