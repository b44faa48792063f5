#pragma once
// RuleSet: the interface RULE-SET rules consult. Sets are immutable and
// shared by reference count; the domain, ipcidr and classical
// implementations live with the rule-provider code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/metadata.h"
#include "common/result.h"
#include "common/rule.h"
#include "common/text.h"

namespace quarn {

enum class RuleSetBehavior : std::uint8_t { Domain = 0, Ipcidr = 1, Classical = 2 };

// "Domain", "IPCIDR", "Classical".
inline std::string_view to_string(RuleSetBehavior b) noexcept {
  switch (b) {
    case RuleSetBehavior::Domain: return "Domain";
    case RuleSetBehavior::Ipcidr: return "IPCIDR";
    case RuleSetBehavior::Classical: return "Classical";
  }
  return "Classical";
}

// "domain", "ipcidr" (or "ip-cidr"), "classical", after ASCII lower-casing.
// Anything else: "unknown rule-set behavior: {}".
inline Result<RuleSetBehavior, std::string> parse_rule_set_behavior(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "domain") return RuleSetBehavior::Domain;
  if (lower == "ipcidr" || lower == "ip-cidr") return RuleSetBehavior::Ipcidr;
  if (lower == "classical") return RuleSetBehavior::Classical;
  return unexpected(fmt::format("unknown rule-set behavior: {}", text));
}

class RuleSet {
 public:
  virtual ~RuleSet() = default;
  virtual RuleSetBehavior behavior() const = 0;
  virtual bool matches(const Metadata& metadata, MatchContext* ctx) const = 0;
  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

using RuleSetPtr = std::shared_ptr<const RuleSet>;

}  // namespace quarn
