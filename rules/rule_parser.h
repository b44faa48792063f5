#pragma once
// The rule-line parser: one configuration rule line (or one classical
// rule-set entry) into one rule object, or an error text. Pure: no I/O and no
// logging; safe to call from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "rules/geoip.h"
#include "rules/geosite.h"
#include "rules/rule_set.h"
#include "rules/rule_types.h"

namespace quarn {

// Lookup data rules need at construction; read-only here.
struct ParserContext {
  std::shared_ptr<const CountryIndex> country;
  std::shared_ptr<const AsnIndex> asn;
  std::shared_ptr<const GeositeDB> geosite;
};

// The adapter given to every rule parsed from a logic group.
inline constexpr std::string_view kLogicInnerAdapter = "LOGIC-INNER-PLACEHOLDER";

// Logic rules nest at most this deep (the outermost logic rule is level 1).
inline constexpr std::size_t kMaxLogicDepth = 32;

using RuleResult = Result<RulePtr, std::string>;

// Every rule type except RULE-SET and SUB-RULE ("unknown rule type: {}").
RuleResult parse_rule(std::string_view line, const ParserContext& ctx);

// The AND / OR / NOT branch of parse_rule; `keyword` is the canonical
// upper-case keyword and `rest` the text after the first comma.
RuleResult parse_logic_rule(std::string_view keyword, std::string_view rest, const ParserContext& ctx);

// "invalid IP-ASN value '{}': {}" on failure.
Result<std::uint32_t, std::string> parse_asn_payload(std::string_view payload);

// Named rule sets and sub-rule lists for the loader's entry point; an empty
// function finds nothing.
using RuleSetLookup = std::function<RuleSetPtr(std::string_view name)>;
using SubRuleLookup = std::function<SharedRuleList(std::string_view name)>;

// The block name a SUB-RULE line refers to, if the line is one.
std::optional<std::string> parse_sub_rule_reference(std::string_view line);

// The loader's entry: RULE-SET lines ("RULE-SET needs <name>,<adapter>",
// "unknown rule-provider '{}'") and SUB-RULE lines ("sub-rule '{}' not
// defined") are resolved through the lookups; every other line goes to
// parse_rule unchanged.
RuleResult parse_one_rule_or_subrule(std::string_view line, const RuleSetLookup& rule_sets, const ParserContext& ctx,
                                     const SubRuleLookup& sub_rules);

// The proxy a rule routes to, when it names one (SUB-RULE rules route to the
// adapters of their own rules and are skipped).
std::optional<std::string_view> routed_adapter(const Rule& rule) noexcept;

// Logs one WARN line for every rule whose adapter `exists` does not know; the
// rules stay in place. Returns how many were reported.
std::size_t warn_missing_proxies(std::span<const RulePtr> rules,
                                 const std::function<bool(std::string_view)>& exists);

}  // namespace quarn
