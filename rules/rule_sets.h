#pragma once
// The three rule-set implementations RULE-SET rules consult:
//
//   DomainRuleSet     host names, as a sealed domain trie (text entries) or as
//                     the succinct trie of a compressed binary file;
//   IpCidrRuleSet     destination addresses against IPv4 and IPv6 prefix sets;
//   ClassicalRuleSet  ordinary rule lines without a target, tried in order.
//
// Construction never fails: a bad entry is logged and left out. A built set
// never changes and is matched from any number of tasks without locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "rules/ip_ranges.h"
#include "rules/mrs.h"
#include "rules/rule_parser.h"
#include "rules/rule_set.h"
#include "trie/domain_trie.h"

namespace quarn {

// How a rule provider's file is written.
class RuleSetFormat {
 public:
  enum Value : std::uint8_t { Yaml = 0, Text = 1, Mrs = 2 };

  constexpr RuleSetFormat(Value v = Yaml) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  // "yaml", "text" or "mrs" after ASCII lower-casing; anything else is
  // "unsupported rule-set format: {}" with the lower-cased text.
  static Result<RuleSetFormat, std::string> from_str(std::string_view text);

 private:
  Value v_;
};

// Stands in the target position of a classical entry's rule line.
inline constexpr std::string_view kRuleSetPlaceholder = "RULE-SET-PLACEHOLDER";

class DomainRuleSet final : public RuleSet {
 public:
  // Trie form. Entries are trimmed; "+.x" also adds x itself.
  static DomainRuleSet from_entries(std::span<const std::string> entries);
  // Succinct form with the file's entry count.
  static DomainRuleSet from_succinct(UpstreamDomainSet set, std::size_t len);

  RuleSetBehavior behavior() const override { return RuleSetBehavior::Domain; }
  // The sniffed host when set, else the host.
  bool matches(const Metadata& metadata, MatchContext* ctx) const override;
  std::size_t len() const override { return len_; }

  // The host test alone.
  bool matches_host(std::string_view host) const;
  bool is_succinct() const noexcept { return std::holds_alternative<UpstreamDomainSet>(repr_); }

 private:
  DomainRuleSet(std::variant<DomainTrie<void>, UpstreamDomainSet> repr, std::size_t len)
      : repr_(std::move(repr)), len_(len) {}

  std::variant<DomainTrie<void>, UpstreamDomainSet> repr_;
  std::size_t len_;
};

class IpCidrRuleSet final : public RuleSet {
 public:
  // Entries are "address/prefix" (the prefix is required).
  static IpCidrRuleSet from_entries(std::span<const std::string> entries);
  // Every network counts; each goes to the set of its family.
  static IpCidrRuleSet from_networks(std::span<const IpNet> networks);

  RuleSetBehavior behavior() const override { return RuleSetBehavior::Ipcidr; }
  // The destination IP only; an IPv4-mapped IPv6 address is looked up as IPv6.
  bool matches(const Metadata& metadata, MatchContext* ctx) const override;
  std::size_t len() const override { return len_; }

  bool contains(const IpAddr& ip) const noexcept;
  const IpRangeSet::Ptr& ipv4() const noexcept { return v4_; }
  const IpRangeSet::Ptr& ipv6() const noexcept { return v6_; }

 private:
  IpCidrRuleSet(IpRangeSet::Ptr v4, IpRangeSet::Ptr v6, std::size_t len)
      : v4_(std::move(v4)), v6_(std::move(v6)), len_(len) {}

  IpRangeSet::Ptr v4_;
  IpRangeSet::Ptr v6_;
  std::size_t len_;
};

class ClassicalRuleSet final : public RuleSet {
 public:
  // Each distinct entry becomes a rule line with the placeholder target and
  // goes through parse_rule; AND / OR / NOT entries keep their grouped
  // payload whole.
  static ClassicalRuleSet from_entries(std::span<const std::string> entries, const ParserContext& ctx);

  RuleSetBehavior behavior() const override { return RuleSetBehavior::Classical; }
  // True when any rule matches (in order, first match wins).
  bool matches(const Metadata& metadata, MatchContext* ctx) const override;
  std::size_t len() const override { return rules_.size(); }

  const RuleList& rules() const noexcept { return rules_; }

 private:
  explicit ClassicalRuleSet(RuleList rules) : rules_(std::move(rules)) {}
  RuleList rules_;
};

// The rule line a classical entry stands for (the trimmed entry with the
// placeholder target inserted).
std::string classical_rule_line(std::string_view trimmed_entry);

// domain -> DomainRuleSet, ipcidr -> IpCidrRuleSet, anything else ->
// ClassicalRuleSet. Never fails.
std::unique_ptr<RuleSet> build_rule_set(RuleSetBehavior behavior, std::span<const std::string> entries,
                                        const ParserContext& ctx);

// The rule set a decoded binary file stands for.
std::unique_ptr<RuleSet> rule_set_from_mrs(MrsContent content, const ParserContext& ctx);

// Decodes a binary rule-set file (read_mrs) and builds its set.
Result<std::unique_ptr<RuleSet>, std::string> parse_mrs_rule_set(std::span<const std::uint8_t> bytes,
                                                                 RuleSetBehavior configured,
                                                                 const ParserContext& ctx,
                                                                 const MrsLimits& limits = {});

}  // namespace quarn
