#include "config/engine_state.h"

#include <array>
#include <exception>
#include <mutex>
#include <utility>

#include "common/blocking.h"
#include "config/build_ech.h"
#include "config/build_parser_context.h"
#include "config/build_tuning.h"
#include "config/provider_wiring.h"
#include "config/rule_refresh.h"
#include "rules/rule_parser.h"

namespace quarn {

config::RawConfig EngineShared::raw_copy() const {
  std::shared_lock lock(raw_lock);
  return raw.clone();
}

void EngineShared::store_raw(config::RawConfig next) {
  std::unique_lock lock(raw_lock);
  raw = std::move(next);
}

config::ProxyTable current_proxy_table(const tunnel::Tunnel& tunnel) {
  config::ProxyTable out;
  auto routes = tunnel->route_table();
  if (!routes) return out;
  out.reserve(routes->proxies.size());
  for (const auto& [name, proxy] : routes->proxies) out.emplace(name, proxy);
  return out;
}

tunnel::ProxyMap to_proxy_map(config::ProxyTable table) {
  tunnel::ProxyMap out;
  out.reserve(table.size());
  for (auto& [name, proxy] : table) out.emplace(name, std::move(proxy));
  return out;
}

Task<Result<config::RebuildOutput, ChainError>> rebuild_from_document(std::shared_ptr<EngineShared> shared,
                                                                      config::RawConfig raw, RuntimeTuning tuning) {
  auto providers = shared->services.provider_lists ? shared->services.provider_lists(shared->proxy_providers)
                                                    : config::ProviderListMap{};
  auto job = [raw = std::move(raw), path = shared->config_path, resolver = shared->tunnel->resolver(),
              tuning = std::move(tuning), store = shared->selector_store, providers = std::move(providers),
              services = shared->services]() {
    return config::rebuild_from_raw_at_path_with_tuning(raw, path, resolver, tuning, store, providers, services);
  };
  co_return co_await run_blocking(std::move(job));
}

Task<Result<config::RebuildOutput, ChainError>> rebuild_from_document(std::shared_ptr<EngineShared> shared,
                                                                      config::RawConfig raw) {
  auto tuning = config::parse_runtime_tuning(raw);
  if (!tuning) co_return unexpected(std::move(tuning).error());
  co_return co_await rebuild_from_document(std::move(shared), std::move(raw), std::move(*tuning));
}

// ---- The edit transaction -----------------------------------------------------------

Task<Result<EditLock::Held, EditLock::Cancelled>> EditLock::acquire() {
  Held held = co_await sem_.acquire();
  if (!held) co_return unexpected(Cancelled{});
  co_return std::move(held);
}

Task<Result<void, EditFailure>> mutate_raw_config(std::shared_ptr<EngineShared> shared, RawEdit edit) {
  auto permit = co_await shared->rebuild_lock->acquire();
  if (!permit) co_return unexpected(EditFailure{503, std::string(EditLock::Cancelled::kText)});
  config::RawConfig doc = shared->raw_copy();
  if (auto edited = edit(doc); !edited) co_return unexpected(std::move(edited).error());
  auto tuning = config::parse_runtime_tuning(doc);
  if (!tuning) co_return unexpected(EditFailure{400, tuning.error().to_string()});
  if (doc.proxies) co_await config::preresolve_ech_with_timeout(tuning->dns_query_timeout, *doc.proxies);
  Result<config::RebuildOutput, ChainError> rebuilt = unexpected(ChainError("rebuild did not run"));
  try {
    rebuilt = co_await rebuild_from_document(shared, doc.clone(), std::move(*tuning));
  } catch (const std::exception& e) {
    co_return unexpected(EditFailure{400, std::string("config rebuild task failed: ") + e.what()});
  }
  if (!rebuilt) co_return unexpected(EditFailure{400, rebuilt.error().to_string()});
  // A rule whose target the edit removed would route DIRECT unnoticed.
  for (const auto& rule : rebuilt->rules) {
    const auto target = routed_adapter(*rule);
    if (target && !rebuilt->proxies.contains(std::string(*target))) {
      co_return unexpected(EditFailure{400, fmt::format("rule {},{} references unknown proxy '{}'",
                                                        to_string(rule->rule_type()), rule->payload(), *target)});
    }
  }
  shared->tunnel.update_proxies(to_proxy_map(std::move(rebuilt->proxies)));
  shared->tunnel.update_rules(std::move(rebuilt->rules));
  shared->store_raw(std::move(doc));
  co_return Result<void, EditFailure>{};
}

Task<Result<bool, ChainError>> refresh_rule_provider_now(std::shared_ptr<EngineShared> shared, std::string name) {
  auto permit = co_await shared->rebuild_lock->acquire();
  if (!permit) co_return unexpected(ChainError(std::string(EditLock::Cancelled::kText)));
  config::RawConfig raw = shared->raw_copy();
  config::RuleProviderMap providers;
  {
    std::shared_lock lock(shared->rule_providers_lock);
    providers = shared->rule_providers;
  }
  config::ParserContextBuilder builder = &config::build_parser_context_from_raw;
  auto prepared = co_await config::prepare_rule_provider_refresh(std::move(raw), std::move(providers), std::move(name),
                                                                 std::move(builder));
  if (!prepared) co_return unexpected(std::move(prepared).error());
  if (!*prepared) co_return false;
  config::commit_rule_provider_refresh(std::move(**prepared), shared->tunnel);
  co_return true;
}

// ---- TUN ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kTagPrefix = "[tun-stage=";
constexpr std::string_view kTagEnd = "] ";
constexpr std::array<std::pair<std::string_view, TunApplyStage>, 5> kStages = {{
    {"preflight", TunApplyStage::Preflight},
    {"device", TunApplyStage::Device},
    {"stack", TunApplyStage::Stack},
    {"routes", TunApplyStage::Routes},
    {"dns", TunApplyStage::Dns},
}};

}  // namespace

std::string_view tun_apply_stage_name(TunApplyStage stage) noexcept {
  for (const auto& [name, s] : kStages) {
    if (s == stage) return name;
  }
  return "unknown";
}

std::optional<TaggedTunError> parse_tun_apply_error(std::string_view text) noexcept {
  if (!text.starts_with(kTagPrefix)) return std::nullopt;
  const std::string_view after = text.substr(kTagPrefix.size());
  const std::size_t end = after.find(kTagEnd);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view label = after.substr(0, end);
  for (const auto& [name, stage] : kStages) {
    if (name == label) return TaggedTunError{stage, after.substr(end + kTagEnd.size())};
  }
  return std::nullopt;
}

std::string ensure_tun_apply_error(TunApplyStage stage, std::string_view message) {
  if (!message.empty() && parse_tun_apply_error(message)) return std::string(message);
  std::string out;
  out.reserve(kTagPrefix.size() + 9 + kTagEnd.size() + message.size());
  out.append(kTagPrefix).append(tun_apply_stage_name(stage)).append(kTagEnd).append(message);
  return out;
}

}  // namespace quarn
