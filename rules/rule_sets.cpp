/*
 * Turns lists of text entries, or the decoded content of a binary file, into one of three kinds of
 * set that answer whether a connection matches. Text enters through build_rule_set and raw bytes
 * through parse_mrs_rule_set; both end in a factory that sorts, filters and counts the input once.
 * Matching afterwards only reads what the factory stored. Classical entries are first rewritten as
 * full rule lines so that parse_rule can take them, which is why a ParserContext travels through
 * the build calls.
 */
#include "rules/rule_sets.h"

#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn {

namespace {

constexpr std::string_view kRuleSetsTarget = "quarn_rules::rule_set";

// Ignores ASCII case, so "and" takes the same path as "AND" in classical_rule_line.
bool is_logic_type(std::string_view type) noexcept {
  return ascii_iequals(type, "AND") || ascii_iequals(type, "OR") || ascii_iequals(type, "NOT");
}

}  // namespace

Result<RuleSetFormat, std::string> RuleSetFormat::from_str(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "yaml") return RuleSetFormat(Yaml);
  if (lower == "text") return RuleSetFormat(Text);
  if (lower == "mrs") return RuleSetFormat(Mrs);
  return unexpected(fmt::format("unsupported rule-set format: {}", lower));
}

// ---------------------------------------------------------------------------
// Domain sets

DomainRuleSet DomainRuleSet::from_entries(std::span<const std::string> entries) {
  DomainTrie<void> trie;
  std::size_t count = 0;
  for (const std::string& entry : entries) {
    const std::string_view e = trim_unicode_space(entry);
    if (e.empty()) continue;
    const bool accepted = trie.insert(e);
    if (e.starts_with("+.")) {
      // The bare name stands too: +.example.com covers example.com.
      const bool rest_accepted = trie.insert(e.substr(2));
      // A "+." entry is dropped only when both forms were refused; one usable form is enough to
      // keep it.
      if (!accepted && !rest_accepted) {
        log::warn(kRuleSetsTarget, "rule-set (domain): skipping invalid entry '{}'", e);
        continue;
      }
    }
    // Counts entries, not names: "+.example.com" makes two inserts but adds one to len().
    ++count;
  }
  // Sealing has to follow the last insert; from here on the trie is only searched.
  trie.seal();
  return DomainRuleSet(std::move(trie), count);
}

DomainRuleSet DomainRuleSet::from_succinct(UpstreamDomainSet set, std::size_t len) {
  return DomainRuleSet(std::move(set), len);
}

bool DomainRuleSet::matches_host(std::string_view host) const {
  if (const auto* trie = std::get_if<DomainTrie<void>>(&repr_)) return trie->search(host);
  return std::get<UpstreamDomainSet>(repr_).matches_host(host);
}

bool DomainRuleSet::matches(const Metadata& metadata, MatchContext*) const {
  const std::string_view host = !metadata.sniff_host.empty() ? metadata.sniff_host.view() : metadata.host.view();
  // A connection known by address alone has no host to test, so it never matches a domain set.
  if (host.empty()) return false;
  return matches_host(host);
}

// ---------------------------------------------------------------------------
// IP-CIDR sets

IpCidrRuleSet IpCidrRuleSet::from_entries(std::span<const std::string> entries) {
  // One builder per address family; contains() later picks the set by the same is_v4() test, so
  // the two must stay in step.
  IpRangeSetBuilder v4(IpAddr::Family::V4);
  IpRangeSetBuilder v6(IpAddr::Family::V6);
  std::size_t count = 0;
  for (const std::string& entry : entries) {
    const std::string_view e = trim_unicode_space(entry);
    if (e.empty()) continue;
    auto net = parse_cidr(e);
    if (!net) {
      log::warn(kRuleSetsTarget, "rule-set (ipcidr): skipping invalid entry '{}': {}", e, net.error());
      continue;
    }
    (net->addr().is_v4() ? v4 : v6).add(*net);
    // Counted per valid entry before the ranges are built, so a repeated or overlapping prefix
    // still adds to len().
    ++count;
  }
  return IpCidrRuleSet(v4.build(), v6.build(), count);
}

IpCidrRuleSet IpCidrRuleSet::from_networks(std::span<const IpNet> networks) {
  IpRangeSetBuilder v4(IpAddr::Family::V4);
  IpRangeSetBuilder v6(IpAddr::Family::V6);
  for (const IpNet& net : networks) (net.addr().is_v4() ? v4 : v6).add(net);
  return IpCidrRuleSet(v4.build(), v6.build(), networks.size());
}

bool IpCidrRuleSet::contains(const IpAddr& ip) const noexcept {
  return ip.is_v4() ? v4_->contains(ip) : v6_->contains(ip);
}

bool IpCidrRuleSet::matches(const Metadata& metadata, MatchContext*) const {
  // The optional is tested before it is dereferenced; with no destination address the answer is
  // false.
  return metadata.destination_ip && contains(*metadata.destination_ip);
}

// ---------------------------------------------------------------------------
// Classical sets

std::string classical_rule_line(std::string_view entry) {
  const std::size_t c1 = entry.find(',');
  if (c1 == std::string_view::npos) return std::string(entry);
  const std::string_view type = trim_unicode_space(entry.substr(0, c1));
  // A logic rule's payload is a parenthesised group list with commas of its
  // own; the target goes after the whole entry, as in a rule line.
  if (is_logic_type(type)) return fmt::format("{},{}", entry, kRuleSetPlaceholder);
  const std::size_t c2 = entry.find(',', c1 + 1);
  if (c2 == std::string_view::npos) {
    return fmt::format("{},{},{}", type, trim_unicode_space(entry.substr(c1 + 1)), kRuleSetPlaceholder);
  }
  // Only the second comma splits here, so several trailing options stay together behind the
  // placeholder.
  return fmt::format("{},{},{},{}", type, trim_unicode_space(entry.substr(c1 + 1, c2 - c1 - 1)), kRuleSetPlaceholder,
                     trim_unicode_space(entry.substr(c2 + 1)));
}

ClassicalRuleSet ClassicalRuleSet::from_entries(std::span<const std::string> entries, const ParserContext& ctx) {
  // Holds views into the caller's strings, which outlive this function, so no text is copied.
  std::unordered_set<std::string_view> seen;
  std::size_t duplicates = 0;
  RuleList rules;
  for (const std::string& entry : entries) {
    const std::string_view e = trim_unicode_space(entry);
    if (e.empty()) continue;
    // An entry is recorded before it is parsed, so a bad line that is repeated is warned about
    // once and its repeats count as duplicates.
    if (!seen.insert(e).second) {
      ++duplicates;
      continue;
    }
    auto rule = parse_rule(classical_rule_line(e), ctx);
    if (!rule) {
      log::warn(kRuleSetsTarget, "rule-set (classical): skipping '{}': {}", e, rule.error());
      continue;
    }
    rules.push_back(std::move(*rule));
  }
  if (duplicates != 0 && log::enabled(log::Level::Debug, kRuleSetsTarget)) {
    log::emit(log::Level::Debug, kRuleSetsTarget, "skipped duplicate classical rule-set entries",
              {log::field("duplicates", duplicates)});
  }
  return ClassicalRuleSet(std::move(rules));
}

bool ClassicalRuleSet::matches(const Metadata& metadata, MatchContext* ctx) const {
  for (const RulePtr& rule : rules_) {
    // Only the yes or no is used; the placeholder target of the matching rule is never read here.
    if (rule->match_metadata(metadata, ctx)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Construction entry points

std::unique_ptr<RuleSet> build_rule_set(RuleSetBehavior behavior, std::span<const std::string> entries,
                                        const ParserContext& ctx) {
  switch (behavior) {
    case RuleSetBehavior::Domain: return std::make_unique<DomainRuleSet>(DomainRuleSet::from_entries(entries));
    case RuleSetBehavior::Ipcidr: return std::make_unique<IpCidrRuleSet>(IpCidrRuleSet::from_entries(entries));
    // Leaves the switch so that Classical and a value outside the enum share the return below.
    case RuleSetBehavior::Classical: break;
  }
  return std::make_unique<ClassicalRuleSet>(ClassicalRuleSet::from_entries(entries, ctx));
}

std::unique_ptr<RuleSet> rule_set_from_mrs(MrsContent content, const ParserContext& ctx) {
  if (auto* framed = std::get_if<MrsFramedContent>(&content)) {
    // The behaviour stored with the framed content decides the set type here, and its entries go
    // through the same filtering as text.
    return build_rule_set(framed->behavior, framed->entries, ctx);
  }
  if (auto* domain = std::get_if<MrsDomainSetContent>(&content)) {
    return std::make_unique<DomainRuleSet>(DomainRuleSet::from_succinct(std::move(domain->set), domain->count));
  }
  return std::make_unique<IpCidrRuleSet>(IpCidrRuleSet::from_networks(std::get<MrsIpCidrContent>(content).networks));
}

Result<std::unique_ptr<RuleSet>, std::string> parse_mrs_rule_set(std::span<const std::uint8_t> bytes,
                                                                 RuleSetBehavior configured, const ParserContext& ctx,
                                                                 const MrsLimits& limits) {
  // A decoding failure ends the call with read_mrs's own error text; once decoding succeeds,
  // building the set has no error path.
  auto content = read_mrs(bytes, configured, limits);
  if (!content) return unexpected(std::move(content).error());
  return rule_set_from_mrs(std::move(*content), ctx);
}

}  // namespace quarn
