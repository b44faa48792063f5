#include "config/rules_section.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/log.h"
#include "common/unicode.h"

namespace quarn::config {

namespace {

bool is_comment_or_empty(std::string_view trimmed) { return trimmed.empty() || trimmed.front() == '#'; }

}  // namespace

Result<RulePtr, std::string> parse_one_rule_or_subrule(std::string_view line, const RuleSetMap& rule_sets,
                                                       const ParserContext& context, const SubRuleMap& sub_rules) {
  const RuleSetLookup sets = [&rule_sets](std::string_view name) -> RuleSetPtr {
    const auto it = rule_sets.find(std::string(name));
    return it == rule_sets.end() ? nullptr : it->second;
  };
  const SubRuleLookup subs = [&sub_rules](std::string_view name) -> SharedRuleList {
    const auto it = sub_rules.find(std::string(name));
    return it == sub_rules.end() ? nullptr : it->second;
  };
  return quarn::parse_one_rule_or_subrule(line, sets, context, subs);
}

Result<void, std::string> topo_order_with_cycle_check(const std::string& name,
                                                      const std::map<std::string, std::vector<std::string>>& graph,
                                                      std::unordered_map<std::string, VisitState>& states,
                                                      std::vector<std::string>& path,
                                                      std::vector<std::string>& order) {
  const auto st = states.find(name);
  if (st == states.end()) return unexpected(fmt::format("sub-rule block '{}' not defined (internal error)", name));
  if (st->second == VisitState::Finished) return {};
  if (st->second == VisitState::OnPath) {
    std::string cycle;
    for (const auto& p : path) cycle += p + " -> ";
    cycle += name;
    return unexpected(fmt::format("sub-rule cycle detected: {}", cycle));
  }
  st->second = VisitState::OnPath;
  path.push_back(name);
  const auto deps = graph.find(name);
  if (deps != graph.end()) {
    for (const auto& dep : deps->second) {
      auto r = topo_order_with_cycle_check(dep, graph, states, path, order);
      if (!r) return r;
    }
  }
  path.pop_back();
  states[name] = VisitState::Finished;
  order.push_back(name);
  return {};
}

Result<SubRuleMap, std::string> parse_sub_rules(
    const std::optional<std::unordered_map<std::string, std::vector<std::string>>>& blocks,
    const RuleSetMap& rule_sets, const ParserContext& context) {
  SubRuleMap built;
  if (!blocks || blocks->empty()) return built;
  // Reference pass.
  std::map<std::string, std::vector<std::string>> graph;
  for (const auto& [block, lines] : *blocks) {
    auto& deps = graph[block];
    for (const auto& line : lines) {
      auto ref = parse_sub_rule_reference(line);
      if (!ref) continue;
      if (!blocks->contains(*ref)) {
        return unexpected(fmt::format("sub-rule block '{}' references undefined block '{}'", block, *ref));
      }
      deps.push_back(*ref);
    }
  }
  // Ordering (names in byte order; std::map iterates so).
  std::unordered_map<std::string, VisitState> states;
  for (const auto& [name, deps] : graph) states[name] = VisitState::NotVisited;
  std::vector<std::string> order;
  for (const auto& [name, deps] : graph) {
    std::vector<std::string> path;
    auto r = topo_order_with_cycle_check(name, graph, states, path, order);
    if (!r) return unexpected(std::move(r).error());
  }
  // Building.
  for (const auto& block : order) {
    const auto& lines = blocks->at(block);
    if (lines.empty()) {
      log::emit(log::Level::Warn, kRulesLogTarget,
                fmt::format("sub-rule block '{}' has no rules; will always fall through", block),
                {log::field("block", block)});
    }
    RuleList rules;
    std::unordered_set<std::string_view> seen;
    std::size_t duplicates = 0;
    for (const auto& raw_line : lines) {
      const std::string_view line = trim_unicode_space(raw_line);
      if (is_comment_or_empty(line)) continue;
      if (!seen.insert(line).second) {
        ++duplicates;
        continue;
      }
      auto rule = parse_one_rule_or_subrule(line, rule_sets, context, built);
      if (!rule) return unexpected(fmt::format("sub-rule '{}': {}", block, rule.error()));
      rules.push_back(std::move(*rule));
    }
    if (duplicates != 0) {
      log::emit(log::Level::Debug, kRulesLogTarget, "skipped duplicate sub-rules",
                {log::field("block", block), log::field("duplicates", duplicates)});
    }
    built[block] = std::make_shared<const RuleList>(std::move(rules));
  }
  return built;
}

Result<ParsedRules, ChainError> parse_rules_with_ruleset_map_reporting(const RawConfig& raw,
                                                                       const ParserContext& context,
                                                                       const RuleSetMap& rule_sets) {
  auto subs = parse_sub_rules(raw.sub_rules, rule_sets, context);
  if (!subs) return unexpected(ChainError(std::move(subs).error()));
  ParsedRules out;
  if (!raw.rules) return out;
  for (const auto& raw_line : *raw.rules) {
    const std::string_view line = trim_unicode_space(raw_line);
    if (is_comment_or_empty(line)) continue;
    auto rule = parse_one_rule_or_subrule(line, rule_sets, context, *subs);
    if (!rule) {
      log::warn(kRulesLogTarget, "Failed to parse rule '{}': {}", line, rule.error());
      out.errors.push_back(fmt::format("'{}': {}", line, rule.error()));
      continue;
    }
    out.rules.push_back(std::move(*rule));
  }
  for (const auto& raw_line : *raw.rules) {
    auto ref = parse_sub_rule_reference(raw_line);
    if (ref && !subs->contains(*ref)) {
      return unexpected(ChainError(fmt::format("rules: SUB-RULE,{} references undefined sub-rule block", *ref)));
    }
  }
  return out;
}

Task<Result<LoadedRules, ChainError>> load_rule_providers_and_rules_async(std::shared_ptr<const RawConfig> raw,
                                                                          std::optional<std::filesystem::path> base,
                                                                          ParserContext context,
                                                                          std::shared_ptr<Proxy> proxy,
                                                                          DownloadTuning tuning) {
  auto job = [raw, base, context, proxy, tuning]() -> Result<LoadedRules, ChainError> {
    LoadedRules out;
    if (raw->rule_providers && !raw->rule_providers->empty()) {
      out.providers = load_providers_with_tuning(*raw->rule_providers, base, context, proxy, tuning);
    }
    const RuleSetMap sets = snapshot_ruleset_map(out.providers);
    auto parsed = parse_rules_with_ruleset_map_reporting(*raw, context, sets);
    if (!parsed) return unexpected(std::move(parsed).error());
    out.rules = std::move(parsed->rules);
    out.errors = std::move(parsed->errors);
    return out;
  };
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return unexpected(ChainError(fmt::format("rule-provider load task failed: {}", e.what())));
  }
}

}  // namespace quarn::config
