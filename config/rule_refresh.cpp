#include "config/rule_refresh.h"

#include <exception>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "config/rule_payload.h"
#include "config/rules_section.h"

namespace quarn::config {

Result<RuleList, ChainError> rebuild_rules_with_provider_snapshot(const RawConfig& raw, const ParserContext& context,
                                                                  const RuleProviderMap& providers,
                                                                  const std::string& name, RuleSetPtr candidate) {
  if (!providers.contains(name)) return unexpected(ChainError(fmt::format("unknown rule-provider '{}'", name)));
  RuleSetMap sets = snapshot_ruleset_map(providers);
  sets[name] = std::move(candidate);
  auto parsed = parse_rules_with_ruleset_map_reporting(raw, context, sets);
  if (!parsed) return unexpected(std::move(parsed).error());
  return std::move(parsed->rules);
}

Task<Result<std::pair<RuleSetPtr, std::vector<std::uint8_t>>, ChainError>> fetch_refresh_snapshot(
    RuleProviderPtr provider, std::shared_ptr<const ParserContext> context, DownloadTuning tuning) {
  using Out = Result<std::pair<RuleSetPtr, std::vector<std::uint8_t>>, ChainError>;
  auto bytes = co_await fetch_http_async_with_tuning(provider->source(), provider->proxy(), tuning);
  if (!bytes) co_return unexpected(ChainError(std::move(bytes).error()));
  auto shared_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  const RuleSetBehavior behavior = provider->behavior();
  const std::optional<RuleSetFormat> format = provider->format();
  auto decode = [shared_bytes, behavior, format, context]() {
    return parse_bytes_to_ruleset_with_format(*shared_bytes, behavior, format, *context);
  };
  Result<std::unique_ptr<RuleSet>, ChainError> decoded = unexpected(ChainError());
  try {
    decoded = co_await run_blocking(std::move(decode));
  } catch (const std::exception& e) {
    co_return unexpected(ChainError(fmt::format("parse task panicked: {}", e.what())));
  }
  if (!decoded) co_return unexpected(std::move(decoded).error());
  RuleSetPtr candidate(std::move(*decoded));
  log::emit(log::Level::Debug, kRuleProviderLogTarget,
            fmt::format("rule-provider refresh candidate parsed: {} rules", candidate->len()),
            {log::field("provider", provider->name())});
  co_return Out(std::make_pair(std::move(candidate), std::vector<std::uint8_t>(*shared_bytes)));
}

Task<Result<std::optional<PreparedRuleProviderRefresh>, ChainError>> prepare_rule_provider_refresh(
    RawConfig raw, RuleProviderMap providers, std::string name, ParserContextBuilder build_context) {
  using Out = Result<std::optional<PreparedRuleProviderRefresh>, ChainError>;
  const auto found = providers.find(name);
  if (found == providers.end()) co_return unexpected(ChainError(fmt::format("unknown rule-provider '{}'", name)));
  RuleProviderPtr provider = found->second;
  auto shared_raw = std::make_shared<const RawConfig>(std::move(raw));

  auto context_job = [shared_raw, build_context]() -> Result<ParserContext, ChainError> {
    if (!build_context) return ParserContext{};
    return build_context(*shared_raw);
  };
  Result<ParserContext, ChainError> context = unexpected(ChainError());
  try {
    context = co_await run_blocking(std::move(context_job));
  } catch (const std::exception& e) {
    co_return unexpected(ChainError(fmt::format("rule parser context task failed: {}", e.what())));
  }
  if (!context) co_return unexpected(std::move(context).error());
  auto shared_context = std::make_shared<const ParserContext>(std::move(*context));

  if (provider->provider_type() != ProviderType::Http) co_return Out(std::nullopt);

  auto snapshot = co_await fetch_refresh_snapshot(provider, shared_context, DownloadTuning::current());
  if (!snapshot) co_return unexpected(std::move(snapshot).error());
  RuleSetPtr candidate = snapshot->first;

  auto shared_providers = std::make_shared<const RuleProviderMap>(std::move(providers));
  auto rebuild_job = [shared_raw, shared_context, shared_providers, name, candidate]() {
    return rebuild_rules_with_provider_snapshot(*shared_raw, *shared_context, *shared_providers, name, candidate);
  };
  Result<RuleList, ChainError> rules = unexpected(ChainError());
  try {
    rules = co_await run_blocking(std::move(rebuild_job));
  } catch (const std::exception& e) {
    co_return unexpected(ChainError(fmt::format("rule-provider route rebuild task failed: {}", e.what())));
  }
  if (!rules) co_return unexpected(std::move(rules).error());
  PreparedRuleProviderRefresh prepared{std::move(*rules), provider, std::move(candidate),
                                       std::move(snapshot->second)};
  co_return Out(std::optional<PreparedRuleProviderRefresh>(std::move(prepared)));
}

void commit_rule_provider_refresh(PreparedRuleProviderRefresh prepared,
                                  const std::function<void(RuleList)>& update_rules) {
  if (update_rules) update_rules(std::move(prepared.rules));
  prepared.provider->install_snapshot(prepared.candidate);
  if (const auto& cache = prepared.provider->cache_path()) write_cache(*cache, prepared.payload);
}

}  // namespace quarn::config
