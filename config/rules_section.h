#pragma once
// The `rules` and `sub-rules` sections: rule lines into the ordered rule
// list the dispatcher matches. Sub-rule blocks are built once each, in
// dependency order, and shared by every SUB-RULE rule that jumps into them;
// a reference to a missing block or a cycle between blocks fails the whole
// parse. A top-level line that does not parse is logged, reported and
// skipped.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "config/fetcher.h"
#include "config/raw_config.h"
#include "config/rule_provider.h"
#include "rules/rule_parser.h"
#include "rules/rule_types.h"

namespace quarn::config {

inline constexpr std::string_view kRulesLogTarget = "quarn_config::rule_parser";

struct ParsedRules {
  RuleList rules;
  // "'{line}': {error}" for each skipped top-level line.
  std::vector<std::string> errors;
};

using SubRuleMap = std::unordered_map<std::string, SharedRuleList>;

// One line (already trimmed): RULE-SET lines bound through `rule_sets`,
// SUB-RULE lines through `sub_rules`, every other line through parse_rule.
Result<RulePtr, std::string> parse_one_rule_or_subrule(std::string_view line, const RuleSetMap& rule_sets,
                                                       const ParserContext& context, const SubRuleMap& sub_rules);

// Visit state of one block during ordering.
enum class VisitState : std::uint8_t { NotVisited, OnPath, Finished };

// Depth-first visit appending `name` after everything it references;
// "sub-rule cycle detected: A -> B -> A".
Result<void, std::string> topo_order_with_cycle_check(const std::string& name,
                                                      const std::map<std::string, std::vector<std::string>>& graph,
                                                      std::unordered_map<std::string, VisitState>& states,
                                                      std::vector<std::string>& path,
                                                      std::vector<std::string>& order);

// Every block of `sub-rules`, in dependency order.
Result<SubRuleMap, std::string> parse_sub_rules(
    const std::optional<std::unordered_map<std::string, std::vector<std::string>>>& blocks,
    const RuleSetMap& rule_sets, const ParserContext& context);

Result<ParsedRules, ChainError> parse_rules_with_ruleset_map_reporting(const RawConfig& raw,
                                                                       const ParserContext& context,
                                                                       const RuleSetMap& rule_sets);

struct LoadedRules {
  RuleProviderMap providers;
  RuleList rules;
  std::vector<std::string> errors;
};

// Loads the rule providers and parses the rules on the blocking pool.
Task<Result<LoadedRules, ChainError>> load_rule_providers_and_rules_async(std::shared_ptr<const RawConfig> raw,
                                                                          std::optional<std::filesystem::path> base,
                                                                          ParserContext context,
                                                                          std::shared_ptr<Proxy> proxy,
                                                                          DownloadTuning tuning);

}  // namespace quarn::config
