/*
 * Dispatches a matched route to the handler that answers it and holds the few handlers too small
 * for a place of their own. run_handler switches on the route's id: plain handlers read the state
 * and return at once, while those that wait are coroutines awaited in place. Each awaited handler
 * that works on the state gets its own shared pointer to it, so the state outlives a suspension.
 * Request and route are passed by reference, so the caller must keep both alive until the returned
 * task has finished.
 */
#include "api/routes.h"

#include "common/version.h"
#include "config/json_codec.h"

namespace quarn::api {

namespace {

ApiResponse hello() { return text_reply(200, "quarn-core"); }

ApiResponse version() {
  // finish() is called on an rvalue, so the writer is used up by building the reply and cannot be
  // written to afterwards.
  config::json::ObjectWriter w;
  w.member("version", kProgramVersion).member("meta", true);
  return json_reply(200, std::move(w).finish());
}

// Builds a sequence with one mapping per configured listener, in configuration order, and prints
// it as compact JSON. With no listeners the sequence stays empty.
ApiResponse get_listeners(const ApiState& state) {
  yaml::Node list = yaml::Node::sequence();
  for (const auto& l : state.listeners) {
    config::MapBuilder b;
    b.put("name", l.name)
        .put("type", config::listener_kind_name(l.kind))
        .put("port", l.port)
        .put("listen", l.listen);
    list.push_back(std::move(b).take());
  }
  return json_reply(200, config::json::to_compact(list));
}

}  // namespace

ApiResponse not_in_this_build() {
  return text_reply(501, "not implemented in this build yet");
}

// The same GET delay ids for which run_handler passes wait as true, plus the download test. The
// POST delay triggers are deliberately outside this set.
bool ends_with_client(RouteId id) noexcept {
  return id == RouteId::GetProxyDelay || id == RouteId::GetGroupDelay || id == RouteId::BenchDownload;
}

// A new RouteId needs a case here as well as a table row. Without one it still compiles and falls
// to the default answer.
Task<ApiResponse> run_handler(std::shared_ptr<const ApiState> state, const Route& route, ApiRequest& request) {
  switch (route.id) {
    case RouteId::Hello:
      co_return hello();
    case RouteId::Version:
      co_return version();
    case RouteId::GetListeners:
      co_return get_listeners(*state);
    case RouteId::GetConfigs:
      co_return get_configs(*state);
    case RouteId::PatchConfigs:
      co_return co_await update_configs(state, request);
    case RouteId::PutConfigs:
      co_return co_await put_configs(state, request);
    case RouteId::SaveConfig:
      co_return co_await save_config(state);
    case RouteId::DnsQueryGet:
    case RouteId::DnsQueryPost:
      // Two routes share one handler, and the flag tells it which one was called: POST means the
      // query comes from a JSON body. The selection and delay cases below use their last argument
      // the same way.
      co_return co_await dns_query(state, request, route.id == RouteId::DnsQueryPost);
    case RouteId::DnsResults:
      co_return get_dns_results(*state, request);
    case RouteId::FlushDnsCache:
      co_return flush_dns_cache(*state);
    case RouteId::FlushFakeIpCache:
      co_return flush_fakeip_cache(*state);
    case RouteId::GetProxies:
      co_return get_proxies(*state);
    case RouteId::GetProxy:
      // params must already hold the decoded path parameters. at(0) throws std::out_of_range when
      // there is none, so it belongs only in cases whose table path contains a "{...}" segment.
      co_return get_proxy(*state, request.params.at(0));
    case RouteId::UpdateProxy:
    case RouteId::SelectProxyInGroup:
      // True for PUT /api/proxy-groups/{name}/select, false for PUT /proxies/{name}.
      co_return co_await select_member(state, request, route.id == RouteId::SelectProxyInGroup);
    case RouteId::GetProxyGroups:
      co_return get_proxy_groups(*state);
    case RouteId::CreateProxyGroup:
      co_return co_await create_proxy_group(state, request);
    case RouteId::UpdateProxyGroup:
      co_return co_await update_proxy_group(state, request);
    case RouteId::DeleteProxyGroup:
      co_return co_await delete_proxy_group(state, request.params.at(0));
    case RouteId::GetProxyProviders:
      co_return get_proxy_providers(*state);
    case RouteId::GetProxyProvider:
      co_return get_proxy_provider(*state, request.params.at(0));
    case RouteId::RefreshProxyProvider:
      co_return co_await refresh_proxy_provider(state, request.params.at(0));
    case RouteId::ProxyProviderHealthcheck:
      co_return co_await proxy_provider_healthcheck(state, request);
    case RouteId::GetProxyDelay:
    case RouteId::TriggerProxyDelay:
      co_return co_await proxy_delay(state, request, route.id == RouteId::GetProxyDelay);
    case RouteId::GetGroupDelay:
    case RouteId::TriggerGroupDelay:
      co_return co_await group_delay(state, request, route.id == RouteId::GetGroupDelay);
    case RouteId::BenchDownload:
      co_return co_await bench_download(state, request);
    case RouteId::GetRules:
      co_return get_rules(*state);
    case RouteId::ReplaceRules:
      co_return co_await replace_rules(state, request);
    case RouteId::UpdateRule:
      co_return co_await update_rule(state, request);
    case RouteId::DeleteRule:
      co_return co_await delete_rule(state, request);
    case RouteId::ReorderRules:
      co_return co_await reorder_rules(state, request);
    case RouteId::GetRuleProviders:
      co_return get_rule_providers(*state);
    case RouteId::GetRuleProvider:
      co_return get_rule_provider(*state, request.params.at(0));
    case RouteId::RefreshRuleProvider:
      co_return co_await refresh_rule_provider(state, request.params.at(0));
    case RouteId::GetSubscriptions:
      co_return get_subscriptions(*state);
    case RouteId::AddSubscription:
      co_return co_await add_subscription(state, request);
    case RouteId::DeleteSubscription:
      co_return co_await delete_subscription(state, request.params.at(0));
    case RouteId::RefreshSubscription:
      co_return co_await refresh_subscription(state, request.params.at(0));
    case RouteId::GetRequestRecords:
      co_return get_request_records(*state);
    case RouteId::ExportRequestRecords:
      co_return export_request_records(*state);
    case RouteId::SetRequestRecordCapture:
      co_return co_await set_request_record_capture(state, request);
    case RouteId::RequestRecordStreamStatus:
      co_return co_await request_record_stream_status(state);
    case RouteId::StartRequestRecordStream:
      co_return co_await start_request_record_stream(state, request);
    case RouteId::StopRequestRecordStream:
      co_return co_await stop_request_record_stream(state);
    case RouteId::GetMetrics:
      co_return co_await get_metrics(state);
    case RouteId::DebugTrim:
      co_return co_await debug_trim();
    case RouteId::DebugMemwatch:
      co_return debug_memwatch();
    case RouteId::CloseAllConnections:
      co_return close_all_connections(*state);
    case RouteId::CloseConnection:
      co_return close_connection(*state, request);
    // Of the ids declared today, only the five live-data ones (Logs, Latency, Memory, Traffic and
    // Connections) have no case above and would be answered 501 if they were passed in.
    default:
      co_return not_in_this_build();
  }
}

}  // namespace quarn::api
