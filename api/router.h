#pragma once
// The controller's route table and the matching of a request line against
// it. Paths are matched on their raw segments, exactly and case-sensitively
// (a trailing '/' makes another path); a literal segment wins over a
// parameter at the same place. Parameters are decoded only after a match.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::api {

// Where the bearer token may come from.
enum class AuthLayer : std::uint8_t {
  Header,         // the main router: the authorization header only
  HeaderOrQuery,  // the stream router: the header, else the "token" query parameter
};

// What a route reads besides the head.
enum class BodyUse : std::uint8_t { None, Json };

enum class RouteId : std::uint16_t {
  // Live data (streams, delay tests, connections, request records, metrics).
  Logs, Latency, Memory, Traffic, Connections,
  Hello, Version,
  GetProxies, GetProxy, UpdateProxy, GetProxyDelay, TriggerProxyDelay, BenchDownload, GetGroupDelay,
  TriggerGroupDelay, GetRules, ReplaceRules, UpdateRule, DeleteRule, ReorderRules, CloseConnection,
  CloseAllConnections, GetRequestRecords, ExportRequestRecords, SetRequestRecordCapture, RequestRecordStreamStatus,
  StartRequestRecordStream, StopRequestRecordStream,
  GetConfigs, PatchConfigs, PutConfigs,
  GetMetrics, DebugMemwatch, DebugTrim,
  DnsResults, DnsQueryGet, DnsQueryPost, FlushDnsCache, FlushFakeIpCache,
  SaveConfig,
  GetSubscriptions, AddSubscription, DeleteSubscription, RefreshSubscription,
  GetProxyGroups, CreateProxyGroup, UpdateProxyGroup, DeleteProxyGroup, SelectProxyInGroup,
  GetProxyProviders, GetProxyProvider, RefreshProxyProvider, ProxyProviderHealthcheck,
  GetRuleProviders, GetRuleProvider, RefreshRuleProvider,
  GetListeners,
};

struct Route {
  std::string_view method;
  std::string_view path;  // "{name}" marks a parameter segment
  RouteId id;
  AuthLayer auth;
  BodyUse body;
};

// Every route, in registration order.
std::span<const Route> route_table() noexcept;

struct RouteMatch {
  enum class Kind : std::uint8_t { Found, NoPath, WrongMethod } kind = Kind::NoPath;
  const Route* route = nullptr;
  // The raw parameter segments of a Found match.
  std::vector<std::string_view> raw_params;
  // For WrongMethod: the path's methods, a GET route adding HEAD ("GET,HEAD,PATCH,PUT").
  std::string allow;
};

// HEAD is matched as GET.
RouteMatch match_route(std::string_view method, std::string_view path);

}  // namespace quarn::api
