#pragma once
// The routing rule interface and the dispatcher's route lookup for DNS.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/metadata.h"

namespace quarn {

enum class RuleType : std::uint8_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  GeoSite = 4,
  GeoIp = 5,
  SrcGeoIp = 6,
  IpCidr = 7,
  SrcIpCidr = 8,
  SrcPort = 9,
  DstPort = 10,
  InPort = 11,
  Dscp = 12,
  ProcessName = 13,
  ProcessNameRegex = 14,
  ProcessNameWildcard = 15,
  ProcessPath = 16,
  Network = 17,
  Uid = 18,
  Match = 19,
  RuleSet = 20,
  And = 21,
  Or = 22,
  Not = 23,
  DomainWildcard = 24,
  IpSuffix = 25,
  IpAsn = 26,
  SubRule = 27,
  InName = 28,
  InType = 29,
  InUser = 30,
};
inline constexpr std::size_t kRuleTypeCount = 31;
// "DOMAIN", "DOMAIN-SUFFIX", ... "IN-USER".
std::string_view to_string(RuleType t) noexcept;
std::optional<RuleType> parse_rule_type(std::string_view name) noexcept;

// Opaque per-call state of one match run, owned by the caller of the match.
// Composite rules and rule sets pass it unchanged to their members.
struct MatchContext;

class Rule {
 public:
  virtual ~Rule() = default;
  virtual RuleType rule_type() const = 0;
  virtual bool match_metadata(const Metadata& metadata, MatchContext* ctx) const = 0;
  // The target outbound's name.
  virtual std::string_view adapter() const = 0;
  // The rule's argument as written.
  virtual std::string_view payload() const = 0;
  virtual bool should_resolve_ip() const = 0;
  virtual bool should_find_process() const { return false; }
  virtual bool never_matches() const { return false; }
  // The target when the rule matches.
  virtual std::optional<std::string_view> match_and_resolve(const Metadata& metadata, MatchContext* ctx) const {
    if (match_metadata(metadata, ctx)) return adapter();
    return std::nullopt;
  }

  template <class T>
  const T* as_any() const {
    return dynamic_cast<const T*>(this);
  }
};

// Where the rules would send a queried name.
enum class DnsRouteClass : std::uint8_t { Direct = 0, Proxy = 1, NeedsIp = 2, Undecided = 3 };

class RuleMatcher {
 public:
  virtual ~RuleMatcher() = default;
  virtual DnsRouteClass match_route(const Metadata& metadata) const = 0;
};

}  // namespace quarn
