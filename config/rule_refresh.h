#pragma once
// Refreshing an http rule provider while the engine runs, in two steps: a
// preparation that downloads, decodes and rebuilds the whole rule list
// without changing anything, and a commit that hands the rules to the
// dispatcher, installs the new set in the provider and only then replaces
// the cache file. A refresh that fails anywhere before the commit leaves
// the engine, the provider and the cache exactly as they were.
//
// Callers hold the engine's configuration lock from before they copy the
// raw configuration until after the commit, which serialises refreshes with
// every other rebuild of the rules.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "config/raw_config.h"
#include "config/rule_provider.h"
#include "rules/rule_parser.h"
#include "rules/rule_types.h"

namespace quarn::config {

struct PreparedRuleProviderRefresh {
  RuleList rules;
  RuleProviderPtr provider;
  RuleSetPtr candidate;
  // The downloaded bytes, written to the cache at the commit.
  std::vector<std::uint8_t> payload;
};

// Builds the rule-parser context (geodata) from a raw configuration.
// Blocking; run on the blocking pool.
using ParserContextBuilder = std::function<Result<ParserContext, ChainError>(const RawConfig&)>;

// The rule list with `candidate` in place of the named provider's set.
Result<RuleList, ChainError> rebuild_rules_with_provider_snapshot(const RawConfig& raw, const ParserContext& context,
                                                                  const RuleProviderMap& providers,
                                                                  const std::string& name, RuleSetPtr candidate);

// Downloads the provider's URL (through its download proxy, else DIRECT)
// and decodes it with the provider's configured format.
Task<Result<std::pair<RuleSetPtr, std::vector<std::uint8_t>>, ChainError>> fetch_refresh_snapshot(
    RuleProviderPtr provider, std::shared_ptr<const ParserContext> context, DownloadTuning tuning);

// Nothing (no error) when the provider is a file or inline provider.
Task<Result<std::optional<PreparedRuleProviderRefresh>, ChainError>> prepare_rule_provider_refresh(
    RawConfig raw, RuleProviderMap providers, std::string name, ParserContextBuilder build_context);

// The commit: `update_rules` (the dispatcher's Tunnel::update_rules), then
// install_snapshot, then the cache file.
void commit_rule_provider_refresh(PreparedRuleProviderRefresh prepared,
                                  const std::function<void(RuleList)>& update_rules);

}  // namespace quarn::config
