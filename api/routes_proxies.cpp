// The proxy views and member selection, and the proxy-provider endpoints.

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <shared_mutex>

#include "api/delay_params.h"
#include "api/log_level.h"
#include "api/routes.h"
#include "api/server.h"
#include "common/blocking.h"
#include "common/log.h"
#include "config/json_codec.h"
#include "config/proxy_provider.h"
#include "proxy/groups.h"
#include "proxy/health_check.h"

namespace quarn::api {

namespace {

// The three rule targets that clients show like proxies.
struct FixedTarget {
  std::string_view name;
  std::string_view type;
};
constexpr FixedTarget kFixedTargets[] = {
    {"COMPATIBLE", "Compatible"},
    {"PASS", "Pass"},
    {"PASS-RULE", "PassRule"},
};

const FixedTarget* fixed_target(std::string_view name) {
  for (const auto& t : kFixedTargets) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

ProxyInfo fixed_info(const FixedTarget& t) {
  ProxyInfo info;
  info.name = std::string(t.name);
  info.type = std::string(t.type);
  info.alive = true;
  info.udp = true;
  return info;
}

}  // namespace

ProxyPtr find_proxy(const ApiState& state, std::string_view name) {
  auto routes = state.shared->tunnel->route_table();
  if (!routes) return nullptr;
  auto it = routes->proxies.find(name);
  return it == routes->proxies.end() ? nullptr : it->second;
}

// ---- ProxyInfo ------------------------------------------------------------------------

ProxyInfo ProxyInfo::from_proxy(const Proxy& proxy) {
  ProxyInfo info;
  info.all = proxy.members();
  info.now = proxy.current();
  info.name = std::string(proxy.name());
  info.type = std::string(to_string(proxy.adapter_type()));
  if (log::enabled(log::Level::Debug, kRoutesTarget)) {
    log::emit(log::Level::Debug, kRoutesTarget, "building ProxyInfo",
              {log::field("name", info.name), log::field("proxy_type", info.type),
               log::field("member_count", info.all ? info.all->size() : 0),
               log::field("current", info.now.value_or(""))});
  }
  info.alive = proxy.alive();
  info.history = proxy.delay_history();
  info.udp = proxy.support_udp();
  return info;
}

yaml::Node ProxyInfo::to_node() const {
  yaml::Node history_list = yaml::Node::sequence();
  for (const auto& h : history) {
    config::MapBuilder sample;
    sample.put("time", format_rfc3339_nanos(h.time).value_or(std::string()))
        .put("delay", static_cast<std::uint64_t>(h.delay));
    history_list.push_back(std::move(sample).take());
  }
  config::MapBuilder b;
  b.put("name", name).put("type", type).put("alive", alive);
  auto node = std::move(b).take();
  node.append(yaml::Node::string("history"), std::move(history_list));
  node.append(yaml::Node::string("udp"), config::to_node(udp));
  if (all) node.append(yaml::Node::string("all"), config::to_node(*all));
  if (now) node.append(yaml::Node::string("now"), config::to_node(*now));
  return node;
}

// ---- GET /proxies, GET /proxies/{name} -------------------------------------------------

ApiResponse get_proxies(const ApiState& state) {
  yaml::Node map = yaml::Node::mapping();
  if (auto routes = state.shared->tunnel->route_table()) {
    for (const auto& [name, proxy] : routes->proxies) {
      map.append(yaml::Node::string(name), ProxyInfo::from_proxy(*proxy).to_node());
    }
  }
  for (const auto& t : kFixedTargets) {
    if (map.find(t.name) == nullptr) map.append(yaml::Node::string(std::string(t.name)), fixed_info(t).to_node());
  }
  config::json::ObjectWriter w;
  w.member_node("proxies", map);
  return json_reply(200, std::move(w).finish());
}

ApiResponse get_proxy(const ApiState& state, std::string_view name) {
  if (ProxyPtr proxy = find_proxy(state, name)) {
    return json_reply(200, config::json::to_compact(ProxyInfo::from_proxy(*proxy).to_node()));
  }
  if (const FixedTarget* t = fixed_target(name)) return json_reply(200, config::json::to_compact(fixed_info(*t).to_node()));
  return empty_reply(404);
}

// ---- Selection ---------------------------------------------------------------------------

namespace {
std::atomic<SelectionTaskFault> g_selection_task_fault{nullptr};
}  // namespace

void set_selection_task_fault_for_tests(SelectionTaskFault fault) noexcept {
  g_selection_task_fault.store(fault, std::memory_order_release);
}

Task<Result<SelectOutcome, std::string>> select_proxy_member_async(ProxyPtr proxy, std::string member) {
  auto job = [proxy = std::move(proxy), member = std::move(member)]() -> SelectOutcome {
    if (SelectionTaskFault fault = g_selection_task_fault.load(std::memory_order_acquire)) fault(proxy->name());
    Proxy* p = proxy.get();
    bool selected = false;
    if (auto* g = dynamic_cast<SelectorGroup*>(p)) {
      selected = g->select(member);
    } else if (auto* u = dynamic_cast<UrlTestGroup*>(p)) {
      selected = u->select(member);
    } else if (auto* f = dynamic_cast<FallbackGroup*>(p)) {
      selected = f->select(member);
    } else {
      return SelectOutcome::NotSelectable;
    }
    return selected ? SelectOutcome::Selected : SelectOutcome::NotMember;
  };
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return unexpected(std::string("selection task failed: ") + e.what());
  }
}

namespace {

// UpdateProxyRequest and SelectProxyRequest: {"name": member}.
template <const std::string_view& StructName>
struct MemberRequest {
  std::optional<std::string> name;

  static constexpr std::string_view kStructName = StructName;
  static constexpr std::array<std::string_view, 1> kKeys = {"name"};
  static constexpr config::UnknownKeys kUnknownKeys = config::UnknownKeys::Skip;
  config::ReadStatus read_field(std::size_t, const config::Cursor& v, const config::Cursor&) {
    return read_required_string(v, name);
  }
  std::optional<std::string_view> missing() const {
    return name ? std::nullopt : std::optional<std::string_view>("name");
  }
};

constexpr std::string_view kUpdateProxyRequest = "struct UpdateProxyRequest";
constexpr std::string_view kSelectProxyRequest = "struct SelectProxyRequest";

}  // namespace

ApiResponse extract_select_body(std::string body) {
  ApiRequest r;
  r.body = std::move(body);
  if (auto a = read_body_record<MemberRequest<kUpdateProxyRequest>>(r); !a) return std::move(a).error();
  auto b = read_body_record<MemberRequest<kSelectProxyRequest>>(r);
  return b ? empty_reply(200) : std::move(b).error();
}

Task<ApiResponse> select_member(std::shared_ptr<const ApiState> state, ApiRequest& request, bool group_route) {
  std::string member;
  if (group_route) {
    auto body = read_body_record<MemberRequest<kSelectProxyRequest>>(request);
    if (!body) co_return std::move(body).error();
    member = std::move(*body->name);
  } else {
    auto body = read_body_record<MemberRequest<kUpdateProxyRequest>>(request);
    if (!body) co_return std::move(body).error();
    member = std::move(*body->name);
  }
  const std::string& group = request.params.at(0);
  ProxyPtr proxy = find_proxy(*state, group);
  if (!proxy) co_return empty_reply(404);
  auto outcome = co_await select_proxy_member_async(std::move(proxy), std::string(member));
  if (!outcome) {
    log::warn(kRoutesTarget, "Selector '{}' update task failed: {}", group, outcome.error());
    co_return empty_reply(500);
  }
  switch (*outcome) {
    case SelectOutcome::NotSelectable:
      co_return empty_reply(404);
    case SelectOutcome::NotMember:
      co_return empty_reply(400);
    case SelectOutcome::Selected:
      break;
  }
  log::info(kRoutesTarget, "Selector '{}' switched to '{}'", group, member);
  co_return empty_reply(204);
}

// ---- GET /api/proxy-groups ----------------------------------------------------------------

ApiResponse get_proxy_groups(const ApiState& state) {
  yaml::Node list = yaml::Node::sequence();
  {
    std::shared_lock lock(state.shared->raw_lock);
    auto routes = state.shared->tunnel->route_table();
    if (state.shared->raw.proxy_groups) {
      for (const auto& g : *state.shared->raw.proxy_groups) {
        std::optional<std::string> now;
        std::vector<std::string> members = g.proxies.value_or(std::vector<std::string>{});
        if (routes) {
          if (auto it = routes->proxies.find(g.name); it != routes->proxies.end()) {
            now = it->second->current();
            if (auto live = it->second->members()) members = std::move(*live);
          }
        }
        config::MapBuilder b;
        b.put("name", g.name)
            .put("type", g.type)
            .put("proxies", members)
            .put("now", now)
            .put("url", g.url)
            .put("interval", g.interval)
            .put("tolerance", g.tolerance);
        list.push_back(std::move(b).take());
      }
    }
  }
  return json_reply(200, config::json::to_compact(list));
}

// ---- Proxy providers ----------------------------------------------------------------------

namespace {

yaml::Node provider_to_info(std::string_view name, const config::ProxyProvider& provider) {
  yaml::Node proxies = yaml::Node::sequence();
  for (const auto& p : provider.proxies()) proxies.push_back(ProxyInfo::from_proxy(*p).to_node());
  config::MapBuilder b;
  b.put("name", std::string(name)).put("type", "Proxy").put("vehicleType", std::string(provider.vehicle_type()));
  auto node = std::move(b).take();
  node.append(yaml::Node::string("proxies"), std::move(proxies));
  return node;
}

std::shared_ptr<config::ProxyProvider> find_provider(const ApiState& state, std::string_view name) {
  auto it = state.shared->proxy_providers.find(std::string(name));
  return it == state.shared->proxy_providers.end() ? nullptr : it->second;
}

constexpr std::string_view kNotFound = "resource not found";

}  // namespace

ApiResponse get_proxy_providers(const ApiState& state) {
  std::map<std::string, yaml::Node> sorted;
  for (const auto& [name, provider] : state.shared->proxy_providers) {
    sorted.emplace(name, provider_to_info(name, *provider));
  }
  yaml::Node map = yaml::Node::mapping();
  for (auto& [name, info] : sorted) map.append(yaml::Node::string(name), std::move(info));
  config::json::ObjectWriter w;
  w.member_node("providers", map);
  return json_reply(200, std::move(w).finish());
}

ApiResponse get_proxy_provider(const ApiState& state, std::string_view name) {
  auto provider = find_provider(state, name);
  if (!provider) return msg_err(404, kNotFound);
  return json_reply(200, config::json::to_compact(provider_to_info(name, *provider)));
}

Task<ApiResponse> refresh_proxy_provider(std::shared_ptr<const ApiState> state, std::string name) {
  auto provider = find_provider(*state, name);
  if (!provider) co_return msg_err(404, kNotFound);
  co_await provider->refresh();
  co_return empty_reply(204);
}

Task<ApiResponse> proxy_provider_healthcheck(std::shared_ptr<const ApiState> state, const ApiRequest& request) {
  auto params = read_delay_params(request.query);
  if (!params) co_return std::move(params).error();
  auto timeout = parse_delay_params(*params);
  if (!timeout) co_return std::move(timeout).error();
  auto provider = find_provider(*state, request.params.at(0));
  if (!provider) co_return msg_err(404, kNotFound);

  const std::vector<ProxyPtr> snapshot = provider->proxies();
  std::map<std::string, ProxyPtr, std::less<>> by_name;
  for (const auto& p : snapshot) by_name.insert_or_assign(std::string(p->name()), p);

  NamedProxies pairs;
  pairs.reserve(snapshot.size());
  for (const auto& p : snapshot) pairs.emplace_back(std::string(p->name()), p);

  // The group permit is shared with the periodic checks and the group delay
  // tests; the probes run at most the per-group limit (else 10) at a time.
  const HealthCheckConcurrency limiter = health_check_concurrency();
  auto group_permit = co_await limiter.acquire_group();
  auto finished = co_await probe_many_bounded_with_force(std::move(pairs), *params->url, params->expected,
                                                         *timeout, params->force);

  std::map<std::string, std::uint16_t> result;
  for (auto& [name, delay] : finished) {
    if (auto it = by_name.find(name); it != by_name.end()) {
      state->shared->tunnel.release_unused_health_check_connections(*it->second);
    }
    result.insert_or_assign(std::move(name), delay);
  }
  config::json::ObjectWriter w;
  for (const auto& [name, delay] : result) w.member(name, static_cast<std::uint64_t>(delay));
  co_return json_reply(200, std::move(w).finish());
}

}  // namespace quarn::api
