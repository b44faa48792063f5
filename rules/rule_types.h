/*
 * Concrete routing rules: match_metadata tests one connection's metadata, and adapter() returns
 * the name stored for a hit. Rules whose payload can be malformed are built by a static make that
 * returns either a finished object or an error string, while the others have public constructors.
 * Plain rules keep their two strings in RuleBase; the logic, sub-rule and rule-set types own or
 * share other matchers and derive their answers from them. The lookup flags should_resolve_ip and
 * should_find_process take no metadata, so they can be asked before a match is tried. Larger data
 * such as compiled expressions, the geosite database and sub-rule lists is held through shared
 * pointers to const.
 */
#pragma once
// The routing rule types. Every rule is an immutable object built once from
// its payload and shared read-only by every connection task. Matching never
// fails, never logs, and for the plain domain, address, port, network and
// final rules never allocates.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metadata.h"
#include "common/net.h"
#include "common/result.h"
#include "common/rule.h"
#include "common/short_str.h"
#include "rules/geoip.h"
#include "rules/geosite.h"
#include "rules/ip_ranges.h"
#include "rules/rule_set.h"
#include "rules/wildcard.h"

namespace re2 {
// A forward declaration is enough here because shared_ptr fixes its deleter where the object is
// created, so it can be held and destroyed with an incomplete type. A unique_ptr in RegexPtr would
// need the full RE2 header.
class RE2;
}

namespace quarn {

using RulePtr = std::unique_ptr<Rule>;
using RuleList = std::vector<RulePtr>;
using SharedRuleList = std::shared_ptr<const RuleList>;
using RegexPtr = std::shared_ptr<const re2::RE2>;

// The host rules test: the sniffed host when known, else the host.
inline std::string_view target_host(const Metadata& m) noexcept {
  // The result borrows from m, so m has to stay alive and unchanged while the view is in use. With
  // sniff_host "a.example" and host "b.example" the rules see "a.example"; when both are empty the
  // result is an empty view, not an error.
  return m.sniff_host.empty() ? m.host.view() : m.sniff_host.view();
}

// Unicode white space trimmed at both ends / at the front only.
std::string_view trim_unicode(std::string_view s) noexcept;
std::string_view trim_unicode_start(std::string_view s) noexcept;

// Port matcher for SRC-PORT, DST-PORT and IN-PORT.
class PortMatcher {
 public:
  // Check kind() before reading the other accessors, since pairs() carries ports for List only.
  enum class Kind : std::uint8_t { Single, Range, List };
  using Pair = std::pair<std::uint16_t, std::uint16_t>;

  // Context 0 is named "port" (SRC-PORT, DST-PORT), context 1 "IN-PORT".
  static Result<PortMatcher, std::string> parse_with_context(std::string_view text, std::uint8_t context);
  bool matches(std::uint16_t port) const noexcept;

  Kind kind() const noexcept { return kind_; }
  std::uint16_t low() const noexcept { return low_; }
  std::uint16_t high() const noexcept { return high_; }
  const std::vector<Pair>& pairs() const noexcept { return pairs_; }

 private:
  // These defaults make a default-constructed matcher a Single with both bounds 0, so the parser
  // has to set kind and bounds together.
  Kind kind_ = Kind::Single;
  std::uint16_t low_ = 0;
  std::uint16_t high_ = 0;
  std::vector<Pair> pairs_;  // List only
};

// Shared data members.
class RuleBase : public Rule {
 public:
  // Both accessors return views into strings owned by the rule. Code that keeps an adapter name
  // longer than the rule must copy it.
  std::string_view adapter() const override { return adapter_; }
  std::string_view payload() const override { return payload_; }
  // The default for rules that need no resolved destination address. GeoSiteRule, GeoIpRule,
  // IpCidrRule, IpSuffixRule and IpAsnRule replace it with an answer that depends on their
  // no-resolve flag.
  bool should_resolve_ip() const override { return false; }

 protected:
  // Copies both views into owned strings, so the text the rule was parsed from may be released
  // afterwards.
  RuleBase(std::string_view payload, std::string_view adapter) : payload_(payload), adapter_(adapter) {}
  std::string payload_;
  std::string adapter_;
};

// Only the lower-cased form is kept, so payload() and domain() return the same text: a rule
// written as Example.COM reports example.com.
class DomainRule final : public RuleBase {
 public:
  // The payload is stored after full Unicode lower-casing.
  DomainRule(std::string_view payload, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::Domain; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  std::string_view domain() const noexcept { return payload_; }
};

// DOMAIN-SUFFIX and DOMAIN-KEYWORD (the payload is ASCII-lower-cased).
class DomainSuffixRule final : public RuleBase {
 public:
  // Leaving out the last argument gives a DOMAIN-SUFFIX rule; passing true gives DOMAIN-KEYWORD.
  DomainSuffixRule(std::string_view payload, std::string_view adapter, bool keyword = false);
  RuleType rule_type() const override { return keyword_ ? RuleType::DomainKeyword : RuleType::DomainSuffix; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;

 private:
  // Fixed at construction; rule_type() is derived from it, so no separate type field can fall out
  // of step.
  bool keyword_;
};

class DomainRegexRule final : public RuleBase {
 public:
  // Compiled verbatim with default options; the error is the engine's text.
  static Result<std::unique_ptr<DomainRegexRule>, std::string> make(std::string_view payload,
                                                                    std::string_view adapter);
  RuleType rule_type() const override { return RuleType::DomainRegex; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // Dereferences without a check, which relies on make handing the constructor a non-null
  // expression.
  const re2::RE2& regex() const noexcept { return *regex_; }
  // Returns a reference to the rule's own handle. Copy the pointer to keep the expression alive
  // after the rule is gone.
  const RegexPtr& shared_regex() const noexcept { return regex_; }

 private:
  // Private, so a rule can only come from make, after the pattern has been compiled. The
  // expression is moved in, which spares a reference-count update.
  DomainRegexRule(std::string_view payload, std::string_view adapter, RegexPtr re)
      : RuleBase(payload, adapter), regex_(std::move(re)) {}
  RegexPtr regex_;
};

class GeoSiteRule final : public RuleBase {
 public:
  GeoSiteRule(std::string_view payload, std::string_view adapter, std::shared_ptr<const GeositeDB> db,
              bool no_resolve);
  RuleType rule_type() const override { return RuleType::GeoSite; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  bool should_resolve_ip() const override { return !no_resolve_; }
  // Answers from a flag stored in the rule, so asking does not search the database again.
  bool never_matches() const override { return never_; }
  std::string_view spec() const noexcept { return spec_; }
  const std::shared_ptr<const GeositeDB>& db() const noexcept { return db_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  std::string spec_;
  std::shared_ptr<const GeositeDB> db_;
  // Neither this flag nor never_ has a default initialiser, so every constructor has to set both;
  // reading them unset would be undefined behaviour.
  bool no_resolve_;
  bool never_;
};

class GeoIpRule final : public RuleBase {
 public:
  // The payload is upper-cased.
  GeoIpRule(std::string_view payload, std::string_view adapter, bool no_resolve, IpRangeSet::Ptr v4,
            IpRangeSet::Ptr v6);
  RuleType rule_type() const override { return RuleType::GeoIp; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // The no-resolve option only withdraws the request for a lookup; it does not change the rule's
  // type or its ranges.
  bool should_resolve_ip() const override { return !no_resolve_; }
  // Both families must be empty: a country with IPv4 ranges but no IPv6 ranges can still match.
  // The pointers are dereferenced unchecked, so a family without data has to be passed as an empty
  // set, never as null.
  bool never_matches() const override { return v4_->empty() && v6_->empty(); }
  const IpRangeSet::Ptr& ipv4_ranges() const noexcept { return v4_; }
  const IpRangeSet::Ptr& ipv6_ranges() const noexcept { return v6_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  IpRangeSet::Ptr v4_;
  IpRangeSet::Ptr v6_;
  bool no_resolve_;
};

// Has no no-resolve option and keeps the inherited should_resolve_ip() of false, because a source
// address comes with the connection and not from a name lookup.
class SrcGeoIpRule final : public RuleBase {
 public:
  SrcGeoIpRule(std::string_view payload, std::string_view adapter, IpRangeSet::Ptr v4, IpRangeSet::Ptr v6);
  RuleType rule_type() const override { return RuleType::SrcGeoIp; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // As in GeoIpRule, both pointers must be non-null even when a family has no ranges.
  bool never_matches() const override { return v4_->empty() && v6_->empty(); }
  const IpRangeSet::Ptr& ipv4_ranges() const noexcept { return v4_; }
  const IpRangeSet::Ptr& ipv6_ranges() const noexcept { return v6_; }

 private:
  IpRangeSet::Ptr v4_;
  IpRangeSet::Ptr v6_;
};

// IP-CIDR and SRC-IP-CIDR.
class IpCidrRule final : public RuleBase {
 public:
  // Error: the network parser's text "invalid IP address syntax".
  static Result<std::unique_ptr<IpCidrRule>, std::string> make(std::string_view payload, std::string_view adapter,
                                                               bool is_src, bool no_resolve);
  RuleType rule_type() const override { return is_src_ ? RuleType::SrcIpCidr : RuleType::IpCidr; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // Of the four flag combinations only one gives true: a destination rule without no-resolve. For
  // a source rule the no-resolve flag makes no difference here.
  bool should_resolve_ip() const override { return !is_src_ && !no_resolve_; }
  const IpNet& net() const noexcept { return net_; }
  bool is_src() const noexcept { return is_src_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  // Takes a network that is already parsed, so a syntax error has to be reported by make before
  // any rule object exists.
  IpCidrRule(std::string_view payload, std::string_view adapter, IpNet net, bool is_src, bool no_resolve)
      : RuleBase(payload, adapter), net_(net), is_src_(is_src), no_resolve_(no_resolve) {}
  IpNet net_;
  bool is_src_;
  bool no_resolve_;
};

// Parses "address/prefix" strictly (the prefix is required); the error is
// "invalid IP address syntax".
Result<IpNet, std::string> parse_cidr(std::string_view text);

// SRC-PORT and DST-PORT.
class PortRule final : public RuleBase {
 public:
  static Result<std::unique_ptr<PortRule>, std::string> make(std::string_view payload, std::string_view adapter,
                                                             bool is_src);
  // One class serves both directions; is_src_ decides the reported type.
  RuleType rule_type() const override { return is_src_ ? RuleType::SrcPort : RuleType::DstPort; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  const PortMatcher& matcher() const noexcept { return matcher_; }
  bool is_src() const noexcept { return is_src_; }

 private:
  PortRule(std::string_view payload, std::string_view adapter, PortMatcher pm, bool is_src)
      : RuleBase(payload, adapter), matcher_(std::move(pm)), is_src_(is_src) {}
  // Held by value and moved in, so the vector behind a port list changes owner without being
  // copied.
  PortMatcher matcher_;
  bool is_src_;
};

// Uses the same PortMatcher as PortRule, so a change to the port syntax there affects IN-PORT as
// well. It needs no direction flag.
class InPortRule final : public RuleBase {
 public:
  static Result<std::unique_ptr<InPortRule>, std::string> make(std::string_view payload, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::InPort; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  const PortMatcher& matcher() const noexcept { return matcher_; }

 private:
  InPortRule(std::string_view payload, std::string_view adapter, PortMatcher pm)
      : RuleBase(payload, adapter), matcher_(std::move(pm)) {}
  PortMatcher matcher_;
};

class DscpRule final : public RuleBase {
 public:
  static Result<std::unique_ptr<DscpRule>, std::string> make(std::string_view payload, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::Dscp; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  std::uint8_t value() const noexcept { return value_; }

 private:
  // Stores v unchecked. DSCP is a six-bit field, 0 to 63, while uint8_t goes up to 255, so make is
  // the only place where an out-of-range payload can be turned into an error.
  DscpRule(std::string_view payload, std::string_view adapter, std::uint8_t v) : RuleBase(payload, adapter), value_(v) {}
  std::uint8_t value_;
};

// PROCESS-NAME, PROCESS-NAME-REGEX, PROCESS-NAME-WILDCARD.
class ProcessRule final : public RuleBase {
 public:
  // Public because a plain name needs no compilation and cannot fail; the other two kinds go
  // through factories that can return an error.
  ProcessRule(std::string_view payload, std::string_view adapter);  // name kind
  static Result<std::unique_ptr<ProcessRule>, std::string> make_regex(std::string_view payload,
                                                                      std::string_view adapter);
  static Result<std::unique_ptr<ProcessRule>, std::string> make_wildcard(std::string_view payload,
                                                                         std::string_view adapter);
  RuleType rule_type() const override { return type_; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // True for all three kinds, since each of them needs the owning process to be known before it
  // can match.
  bool should_find_process() const override { return true; }
  // Absent for the name kind.
  const re2::RE2* regex() const noexcept { return regex_.get(); }
  // Empty for the name kind, so test the pointer before dereferencing it.
  const RegexPtr& shared_regex() const noexcept { return regex_; }
  // Takes the bare name, so the comparison can be run without building a Metadata.
  bool matches_name(std::string_view name) const noexcept;

 private:
  ProcessRule(std::string_view payload, std::string_view adapter, RegexPtr re, RuleType t)
      : RuleBase(payload, adapter), regex_(std::move(re)), type_(t) {}
  RegexPtr regex_;
  // The default serves the public name constructor. The private constructor sets the type along
  // with the expression, and the two must agree: a regex or wildcard type goes with a non-null
  // regex_, because wildcards are held as compiled expressions too.
  RuleType type_ = RuleType::ProcessName;
};

class ProcessPathRule final : public RuleBase {
 public:
  // Chosen once, when the rule is made. Only Pattern has a compiled expression; Prefix and
  // FileName have nothing but payload_ to compare with.
  enum class Kind : std::uint8_t { Pattern, Prefix, FileName };
  static Result<std::unique_ptr<ProcessPathRule>, std::string> make(std::string_view payload,
                                                                    std::string_view adapter);
  RuleType rule_type() const override { return RuleType::ProcessPath; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  bool should_find_process() const override { return true; }
  bool matches(std::string_view path) const noexcept;
  Kind kind() const noexcept { return kind_; }
  // The compiled expression of the pattern kind; empty for the other kinds.
  const RegexPtr& shared_regex() const noexcept { return regex_; }

 private:
  // The kind and the expression are passed separately and not cross-checked here, so make must
  // pair Pattern with a non-null expression and the other kinds with an empty one.
  ProcessPathRule(std::string_view payload, std::string_view adapter, Kind k, RegexPtr re)
      : RuleBase(payload, adapter), kind_(k), regex_(std::move(re)) {}
  Kind kind_;
  RegexPtr regex_;
};

class NetworkRule final : public RuleBase {
 public:
  static Result<std::unique_ptr<NetworkRule>, std::string> make(std::string_view payload, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::Network; }
  // Plain equality against one value, so an AND of two network rules with different values can
  // never match.
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override { return m.network == network_; }
  Network network() const noexcept { return network_; }

 private:
  NetworkRule(std::string_view payload, std::string_view adapter, Network n) : RuleBase(payload, adapter), network_(n) {}
  Network network_;
};

class UidRule final : public RuleBase {
 public:
  // The owner's uid comes with the socket lookup on Linux; elsewhere UID
  // rules never match, and building one logs so once.
  static Result<std::unique_ptr<UidRule>, std::string> make(std::string_view payload, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::Uid; }
#ifdef __linux__
  // The presence test comes first so that an unknown owner is a miss. Without it the dereference
  // would be undefined, and an unknown uid must not be confused with uid 0, which is a real user.
  bool match_metadata(const Metadata& m, MatchContext*) const override { return m.uid && *m.uid == uid_; }
#else
  // A constant miss still counts as a miss for the logic rules, so a NOT around a UID rule matches
  // every connection on these platforms.
  bool match_metadata(const Metadata&, MatchContext*) const override { return false; }
#endif
  // On Linux the uid is filled in by that same lookup; if it is not requested, m.uid stays empty
  // and the rule cannot match.
  bool should_find_process() const override { return true; }
  std::uint32_t uid() const noexcept { return uid_; }

 private:
  UidRule(std::string_view payload, std::string_view adapter, std::uint32_t uid) : RuleBase(payload, adapter), uid_(uid) {}
  std::uint32_t uid_;
};

class FinalRule final : public RuleBase {
 public:
  // The empty braces become an empty string_view, so payload() is empty and not null text.
  explicit FinalRule(std::string_view adapter) : RuleBase({}, adapter) {}
  RuleType rule_type() const override { return RuleType::Match; }
  // Matches without looking at the metadata, so a first-match scan never gets past this rule.
  bool match_metadata(const Metadata&, MatchContext*) const override { return true; }
};

// Derives from Rule directly and reports the set's name as its payload. The set itself is reached
// through set_, which must not be null because matching dereferences it unchecked.
class RuleSetRule final : public Rule {
 public:
  RuleSetRule(std::string_view name, RuleSetPtr set, std::string_view adapter, bool no_resolve)
      : name_(name), adapter_(adapter), set_(std::move(set)), no_resolve_(no_resolve) {}
  RuleType rule_type() const override { return RuleType::RuleSet; }
  // Hands the caller's context on unchanged, so the set works with the same context as the rules
  // around it.
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override { return set_->matches(m, ctx); }
  std::string_view adapter() const override { return adapter_; }
  std::string_view payload() const override { return name_; }
  // Only a set with Ipcidr behavior asks for an address. Any other behavior gives false even when
  // no-resolve is off.
  bool should_resolve_ip() const override { return !no_resolve_ && set_->behavior() == RuleSetBehavior::Ipcidr; }
  const RuleSetPtr& rule_set() const noexcept { return set_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  std::string name_;
  std::string adapter_;
  RuleSetPtr set_;
  bool no_resolve_;
};

// AND and OR.
class LogicListRule : public Rule {
 public:
  std::string_view adapter() const override { return adapter_; }
  std::string_view payload() const override { return payload_; }
  // Both lookup flags are overridden here because the answer depends on the child rules and not on
  // this object alone.
  bool should_resolve_ip() const override;
  bool should_find_process() const override;
  const RuleList& rules() const noexcept { return rules_; }

 protected:
  // The joiner is the only thing AND and OR pass differently. The payload text is stored as a
  // member, so payload() can return a view without building a string on each call.
  LogicListRule(RuleList rules, std::string_view adapter, std::string_view joiner);
  // Holds the children through unique_ptr, so they are destroyed with this rule and one child
  // cannot belong to two lists.
  RuleList rules_;
  std::string adapter_;
  std::string payload_;
};

class AndRule final : public LogicListRule {
 public:
  // A list of unique_ptr cannot be copied, so the caller has to move it in and must not use it
  // afterwards.
  AndRule(RuleList rules, std::string_view adapter) : LogicListRule(std::move(rules), adapter, " AND ") {}
  RuleType rule_type() const override { return RuleType::And; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
};

class OrRule final : public LogicListRule {
 public:
  OrRule(RuleList rules, std::string_view adapter) : LogicListRule(std::move(rules), adapter, " OR ") {}
  RuleType rule_type() const override { return RuleType::Or; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
};

class NotRule final : public Rule {
 public:
  // The inner rule must not be null, as every forwarding method dereferences it unchecked.
  NotRule(RulePtr inner, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::Not; }
  // Inverts any miss, including one caused by absent data: when the uid is unknown a UID rule
  // returns false, so NOT of that rule returns true.
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override { return !inner_->match_metadata(m, ctx); }
  std::string_view adapter() const override { return adapter_; }
  std::string_view payload() const override { return payload_; }
  // The lookup flags are passed on without inversion, since the inner rule needs the same facts
  // whether or not its result is negated. never_matches() is deliberately a different case and is
  // not forwarded: an inner rule that never matches makes this one match always.
  bool should_resolve_ip() const override { return inner_->should_resolve_ip(); }
  bool should_find_process() const override { return inner_->should_find_process(); }
  const Rule& inner() const noexcept { return *inner_; }

 private:
  std::string adapter_;
  std::string payload_;
  // Keep this declared after payload_. Members are initialised in declaration order, so a payload
  // derived from the inner rule in the initialiser list is built before the pointer is moved from.
  RulePtr inner_;
};

// Stores its strings as ShortStr instead of std::string, so it cannot use RuleBase and supplies
// the accessors itself.
class DomainWildcardRule final : public Rule {
 public:
  static Result<std::unique_ptr<DomainWildcardRule>, std::string> make(std::string_view payload,
                                                                       std::string_view adapter);
  RuleType rule_type() const override { return RuleType::DomainWildcard; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  std::string_view adapter() const override { return adapter_.view(); }
  std::string_view payload() const override { return payload_.view(); }
  bool should_resolve_ip() const override { return false; }
  const DomainWildcardMatcher& matcher() const noexcept { return matcher_; }

 private:
  DomainWildcardRule(std::string_view payload, std::string_view adapter, DomainWildcardMatcher m)
      : payload_(payload), adapter_(adapter), matcher_(std::move(m)) {}
  ShortStr payload_;
  ShortStr adapter_;
  DomainWildcardMatcher matcher_;
};

// IP-SUFFIX and SRC-IP-SUFFIX: the low prefix-length bits of the address.
class IpSuffixRule final : public RuleBase {
 public:
  static Result<std::unique_ptr<IpSuffixRule>, std::string> make(std::string_view payload, std::string_view adapter,
                                                                 bool is_src, bool no_resolve);
  // Reported for both directions, so callers must ask is_src() to tell IP-SUFFIX from
  // SRC-IP-SUFFIX.
  RuleType rule_type() const override { return RuleType::IpSuffix; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  bool should_resolve_ip() const override { return !no_resolve_; }
  // Tells which value and mask are in use; the fields of the other family are not meaningful for
  // this rule.
  bool is_v6() const noexcept { return is_v6_; }
  std::uint32_t v4_value() const noexcept { return v4_value_; }
  std::uint32_t v4_mask() const noexcept { return v4_mask_; }
  // The low 64 bits come first in the pair and the high 64 bits second. Code that unpacks it in
  // the usual high-then-low order would swap the halves of the address.
  std::pair<std::uint64_t, std::uint64_t> v6_value() const noexcept { return {v6_value_lo_, v6_value_hi_}; }
  std::pair<std::uint64_t, std::uint64_t> v6_mask() const noexcept { return {v6_mask_lo_, v6_mask_hi_}; }
  bool is_src() const noexcept { return is_src_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  // Sets only the strings. The numeric fields and flags start from the defaults below, and make
  // has to fill them before it returns the rule, because there are no setters.
  IpSuffixRule(std::string_view payload, std::string_view adapter) : RuleBase(payload, adapter) {}
  bool is_v6_ = false;
  std::uint32_t v4_value_ = 0, v4_mask_ = 0;
  std::uint64_t v6_value_lo_ = 0, v6_value_hi_ = 0, v6_mask_lo_ = 0, v6_mask_hi_ = 0;
  bool is_src_ = false;
  bool no_resolve_ = false;
};

// IP-ASN and SRC-IP-ASN.
class IpAsnRule final : public RuleBase {
 public:
  // Cannot report an error, so the ranges for the AS number have to be looked up by the caller.
  // Both pointers must be non-null, with an empty set standing for no data.
  IpAsnRule(std::string_view payload, std::string_view adapter, IpRangeSet::Ptr v4, IpRangeSet::Ptr v6, bool is_src,
            bool no_resolve)
      : RuleBase(payload, adapter), v4_(std::move(v4)), v6_(std::move(v6)), is_src_(is_src), no_resolve_(no_resolve) {}
  // The same type is reported for IP-ASN and SRC-IP-ASN; is_src() separates them.
  RuleType rule_type() const override { return RuleType::IpAsn; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // A source rule never asks for resolution, and a destination rule does so unless no-resolve is
  // set.
  bool should_resolve_ip() const override { return !is_src_ && !no_resolve_; }
  bool never_matches() const override { return v4_->empty() && v6_->empty(); }
  const IpRangeSet::Ptr& ipv4_ranges() const noexcept { return v4_; }
  const IpRangeSet::Ptr& ipv6_ranges() const noexcept { return v6_; }
  bool is_src() const noexcept { return is_src_; }
  bool no_resolve() const noexcept { return no_resolve_; }

 private:
  IpRangeSet::Ptr v4_;
  IpRangeSet::Ptr v6_;
  bool is_src_;
  bool no_resolve_;
};

class SubRuleRule final : public Rule {
 public:
  SubRuleRule(std::string_view name, SharedRuleList rules) : name_(name), rules_(std::move(rules)) {}
  RuleType rule_type() const override { return RuleType::SubRule; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  // Gives the target to use, which adapter() cannot do because it returns only the sub-rule's
  // name. An empty optional differs from an optional holding an empty name, so test has_value()
  // and not the text.
  std::optional<std::string_view> match_and_resolve(const Metadata& m, MatchContext* ctx) const override;
  // The name serves as both adapter and payload, so do not treat this value as a final outbound
  // target.
  std::string_view adapter() const override { return name_; }
  std::string_view payload() const override { return name_; }
  bool should_resolve_ip() const override;
  bool should_find_process() const override;
  const SharedRuleList& rules() const noexcept { return rules_; }

 private:
  std::string name_;
  // Shared and const, so several rules can point to one list without copying it. A list must not
  // reach itself through a sub-rule, since a cycle of shared pointers would never be freed.
  SharedRuleList rules_;
};

// IN-NAME and IN-USER.
class InNameRule final : public RuleBase {
 public:
  // Leaving out the last argument gives IN-NAME; passing true gives IN-USER.
  InNameRule(std::string_view payload, std::string_view adapter, bool user = false)
      : RuleBase(payload, adapter), user_(user) {}
  RuleType rule_type() const override { return user_ ? RuleType::InUser : RuleType::InName; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;

 private:
  bool user_;
};

class InTypeRule final : public RuleBase {
 public:
  static Result<std::unique_ptr<InTypeRule>, std::string> make(std::string_view payload, std::string_view adapter);
  RuleType rule_type() const override { return RuleType::InType; }
  bool match_metadata(const Metadata& m, MatchContext* ctx) const override;
  bool http() const noexcept { return http_; }
  bool https() const noexcept { return https_; }
  bool socks5() const noexcept { return socks5_; }
  bool tproxy() const noexcept { return tproxy_; }
  // An inbound kind like the other four flags, unrelated to NotRule::inner(), which returns a
  // child rule.
  bool inner() const noexcept { return inner_; }

 private:
  // Leaves all flags false, so make has to set the accepted kinds before it returns the rule.
  InTypeRule(std::string_view payload, std::string_view adapter) : RuleBase(payload, adapter) {}
  // Independent flags instead of a single enum value, so one rule can accept several inbound kinds
  // at once.
  bool http_ = false, https_ = false, socks5_ = false, tproxy_ = false, inner_ = false;
};

}  // namespace quarn
