#include "common/rule.h"

namespace quarn {

namespace {
constexpr std::string_view kRuleTypeNames[kRuleTypeCount] = {
    "DOMAIN",       "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",          "GEOSITE",      "GEOIP",
    "SRC-GEOIP",    "IP-CIDR",       "SRC-IP-CIDR",    "SRC-PORT",              "DST-PORT",     "IN-PORT",
    "DSCP",         "PROCESS-NAME",  "PROCESS-NAME-REGEX", "PROCESS-NAME-WILDCARD", "PROCESS-PATH", "NETWORK",
    "UID",          "MATCH",         "RULE-SET",       "AND",                   "OR",           "NOT",
    "DOMAIN-WILDCARD", "IP-SUFFIX",  "IP-ASN",         "SUB-RULE",              "IN-NAME",      "IN-TYPE",
    "IN-USER"};
}  // namespace

std::string_view to_string(RuleType t) noexcept {
  auto i = static_cast<std::size_t>(t);
  return i < kRuleTypeCount ? kRuleTypeNames[i] : std::string_view("MATCH");
}

std::optional<RuleType> parse_rule_type(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kRuleTypeCount; ++i)
    if (kRuleTypeNames[i] == name) return static_cast<RuleType>(i);
  return std::nullopt;
}

}  // namespace quarn
