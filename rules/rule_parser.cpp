#include "rules/rule_parser.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"

namespace quarn {

namespace {

RuleResult fail(std::string text) { return unexpected(std::move(text)); }

template <class T>
RuleResult boxed(Result<std::unique_ptr<T>, std::string> r) {
  if (!r) return unexpected(std::move(r).error());
  return RulePtr(std::move(*r));
}

template <class T>
RuleResult boxed(Result<std::unique_ptr<T>, std::string> r, std::string_view prefix) {
  if (!r) return unexpected(fmt::format("{}{}", prefix, r.error()));
  return RulePtr(std::move(*r));
}

bool is_logic_keyword(std::string_view head, std::string_view& canonical) noexcept {
  for (std::string_view k : {std::string_view("AND"), std::string_view("OR"), std::string_view("NOT")}) {
    if (ascii_iequals(head, k)) {
      canonical = k;
      return true;
    }
  }
  return false;
}

// Position of the ")" closing the "(" at `open`, or npos.
std::size_t matching_paren(std::string_view s, std::size_t open) noexcept {
  std::size_t depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// The UTF-8 sequence starting at s[i] (one byte when it is not well formed).
std::string_view code_point_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return s.substr(i, 1);
  }
  return s.substr(i, len);
}

RuleResult parse_rule_at(std::string_view line, const ParserContext& ctx, std::size_t depth);

RuleResult parse_logic_at(std::string_view k, std::string_view rest, const ParserContext& ctx, std::size_t depth) {
  if (depth > kMaxLogicDepth) return fail(fmt::format("{} rule: nested deeper than {} logic levels", k, kMaxLogicDepth));
  if (rest.empty() || rest.front() != '(')
    return fail(fmt::format("{} rule: expected '(' after rule type, got: {}", k, rest));
  const std::size_t close = matching_paren(rest, 0);
  if (close == std::string_view::npos) return fail(fmt::format("{} rule: unbalanced parentheses", k));
  const std::string_view body = rest.substr(1, close - 1);
  const std::string_view tail = trim_unicode_start(rest.substr(close + 1));
  if (tail.empty() || tail.front() != ',') return fail(fmt::format("{} rule: expected ',ADAPTER' after payload", k));
  const std::string_view adapter = trim_unicode(tail.substr(1));
  if (adapter.empty()) return fail(fmt::format("{} rule: missing adapter", k));

  std::vector<std::string_view> groups;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == ' ' || c == ',') {
      ++i;
      continue;
    }
    if (c != '(') {
      return fail(fmt::format("{} rule: {}", k,
                              fmt::format("expected '(' starting a group, got '{}'", code_point_at(body, i))));
    }
    const std::size_t end = matching_paren(body, i);
    if (end == std::string_view::npos) return fail(fmt::format("{} rule: unbalanced parentheses", k));
    groups.push_back(body.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  if (groups.empty()) return fail(fmt::format("{} rule: empty payload", k));

  RuleList rules;
  rules.reserve(groups.size());
  for (std::string_view group : groups) {
    const std::string_view g = trim_unicode(group);
    std::string inner;
    const std::size_t c1 = g.find(',');
    std::string_view ignored;
    if (c1 != std::string_view::npos && is_logic_keyword(trim_unicode(g.substr(0, c1)), ignored)) {
      inner = fmt::format("{},{}", g, kLogicInnerAdapter);
    } else if (c1 != std::string_view::npos) {
      const std::size_t c2 = g.find(',', c1 + 1);
      if (c2 != std::string_view::npos) {
        inner = fmt::format("{},{},{},{}", trim_unicode(g.substr(0, c1)), trim_unicode(g.substr(c1 + 1, c2 - c1 - 1)),
                            kLogicInnerAdapter, trim_unicode(g.substr(c2 + 1)));
      } else {
        inner = fmt::format("{},{},{}", trim_unicode(g.substr(0, c1)), trim_unicode(g.substr(c1 + 1)),
                            kLogicInnerAdapter);
      }
    } else {
      inner = std::string(g);
    }
    auto r = parse_rule_at(inner, ctx, depth);
    if (!r) return r;
    rules.push_back(std::move(*r));
  }
  if (k == "OR") return RulePtr(std::make_unique<OrRule>(std::move(rules), adapter));
  if (k == "AND") return RulePtr(std::make_unique<AndRule>(std::move(rules), adapter));
  if (rules.size() != 1) return fail(fmt::format("NOT rule requires exactly 1 inner rule, got {}", rules.size()));
  return RulePtr(std::make_unique<NotRule>(std::move(rules.front()), adapter));
}

constexpr std::string_view kAsnDbMissing =
    " rule requires an ASN database (GeoLite2-ASN.mmdb); drop the file at $XDG_CONFIG_HOME/quarn/GeoLite2-ASN.mmdb, "
    "$HOME/.config/quarn/GeoLite2-ASN.mmdb, or ./quarn/GeoLite2-ASN.mmdb";

RuleResult parse_rule_at(std::string_view line, const ParserContext& ctx, std::size_t depth) {
  const std::size_t c1 = line.find(',');
  if (c1 != std::string_view::npos) {
    std::string_view keyword;
    if (is_logic_keyword(trim_unicode(line.substr(0, c1)), keyword))
      return parse_logic_at(keyword, trim_unicode_start(line.substr(c1 + 1)), ctx, depth + 1);
  }
  if (c1 == std::string_view::npos) return fail(fmt::format("invalid rule: {}", line));
  const std::string_view type = trim_unicode(line.substr(0, c1));
  const std::size_t c2 = line.find(',', c1 + 1);
  if (type == "MATCH") {
    const std::string_view adapter =
        trim_unicode(line.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    return RulePtr(std::make_unique<FinalRule>(adapter));
  }
  if (c2 == std::string_view::npos) return fail(fmt::format("rule needs at least 3 parts: {}", line));
  const std::size_t c3 = line.find(',', c2 + 1);
  const std::string_view payload = trim_unicode(line.substr(c1 + 1, c2 - c1 - 1));
  const std::string_view adapter =
      trim_unicode(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
  const bool no_resolve = c3 != std::string_view::npos && ascii_iequals(trim_unicode(line.substr(c3 + 1)), "no-resolve");

  if (type == "DOMAIN") return RulePtr(std::make_unique<DomainRule>(payload, adapter));
  if (type == "DOMAIN-SUFFIX") return RulePtr(std::make_unique<DomainSuffixRule>(payload, adapter, false));
  if (type == "DOMAIN-KEYWORD") return RulePtr(std::make_unique<DomainSuffixRule>(payload, adapter, true));
  if (type == "DOMAIN-REGEX") return boxed(DomainRegexRule::make(payload, adapter), "invalid regex: ");
  if (type == "DOMAIN-WILDCARD") return boxed(DomainWildcardRule::make(payload, adapter));
  if (type == "GEOSITE") {
    if (trim_unicode(payload.substr(0, payload.find('@'))).empty())
      return fail("GEOSITE rule requires a category name");
    return RulePtr(std::make_unique<GeoSiteRule>(payload, adapter, ctx.geosite, no_resolve));
  }
  if (type == "GEOIP" || type == "SRC-GEOIP") {
    const bool src = type == "SRC-GEOIP";
    if (!ctx.country) return fail(fmt::format("{} rule requires a GeoIP database, but none is configured", type));
    CountryRanges ranges = ctx.country->ranges_for(payload);
    if (src) return RulePtr(std::make_unique<SrcGeoIpRule>(payload, adapter, ranges.v4, ranges.v6));
    return RulePtr(std::make_unique<GeoIpRule>(payload, adapter, no_resolve, ranges.v4, ranges.v6));
  }
  if (type == "IP-CIDR" || type == "IP-CIDR6")
    return boxed(IpCidrRule::make(payload, adapter, false, no_resolve), "invalid CIDR: ");
  if (type == "SRC-IP-CIDR" || type == "SOURCE-IP-CIDR")
    return boxed(IpCidrRule::make(payload, adapter, true, no_resolve), "invalid CIDR: ");
  if (type == "IP-SUFFIX") return boxed(IpSuffixRule::make(payload, adapter, false, no_resolve));
  if (type == "SRC-IP-SUFFIX") return boxed(IpSuffixRule::make(payload, adapter, true, no_resolve));
  if (type == "IP-ASN" || type == "SRC-IP-ASN") {
    const bool src = type == "SRC-IP-ASN";
    if (!ctx.asn) return fail(fmt::format("{}{}", type, kAsnDbMissing));
    auto asn = parse_asn_payload(payload);
    if (!asn) return fail(std::move(asn).error());
    AsnRanges ranges = ctx.asn->ranges_for(*asn);
    return RulePtr(std::make_unique<IpAsnRule>(payload, adapter, ranges.v4, ranges.v6, src, src || no_resolve));
  }
  if (type == "SRC-PORT") return boxed(PortRule::make(payload, adapter, true));
  if (type == "DST-PORT") return boxed(PortRule::make(payload, adapter, false));
  if (type == "IN-PORT") return boxed(InPortRule::make(payload, adapter));
  if (type == "DSCP") return boxed(DscpRule::make(payload, adapter));
  if (type == "NETWORK") return boxed(NetworkRule::make(payload, adapter));
  if (type == "UID") return boxed(UidRule::make(payload, adapter));
  if (type == "IN-NAME") return RulePtr(std::make_unique<InNameRule>(payload, adapter, false));
  if (type == "IN-USER") return RulePtr(std::make_unique<InNameRule>(payload, adapter, true));
  if (type == "IN-TYPE") return boxed(InTypeRule::make(payload, adapter));
  if (type == "PROCESS-NAME") return RulePtr(std::make_unique<ProcessRule>(payload, adapter));
  if (type == "PROCESS-NAME-REGEX")
    return boxed(ProcessRule::make_regex(payload, adapter), "invalid process-name regex: ");
  if (type == "PROCESS-NAME-WILDCARD")
    return boxed(ProcessRule::make_wildcard(payload, adapter), "invalid process-name wildcard: ");
  if (type == "PROCESS-PATH") return boxed(ProcessPathRule::make(payload, adapter));
  return fail(fmt::format("unknown rule type: {}", type));
}

}  // namespace

RuleResult parse_rule(std::string_view line, const ParserContext& ctx) { return parse_rule_at(line, ctx, 0); }

RuleResult parse_logic_rule(std::string_view keyword, std::string_view rest, const ParserContext& ctx) {
  return parse_logic_at(keyword, trim_unicode_start(rest), ctx, 1);
}

Result<std::uint32_t, std::string> parse_asn_payload(std::string_view payload) {
  const std::string_view t = trim_unicode(payload);
  auto v = parse_int<std::uint32_t>(t);
  if (!v) return unexpected(fmt::format("invalid IP-ASN value '{}': {}", t, int_error_text(v.error())));
  return *v;
}

std::optional<std::string> parse_sub_rule_reference(std::string_view line) {
  line = trim_unicode(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t c1 = line.find(',');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::string_view head = trim_unicode(line.substr(0, c1));
  if (head.size() != 8 || !ascii_iequals(head, "SUB-RULE")) return std::nullopt;
  const std::string_view rest = trim_unicode(line.substr(c1 + 1));
  if (rest.empty()) return std::nullopt;
  return std::string(trim_unicode(rest.substr(0, rest.find(','))));
}

RuleResult parse_one_rule_or_subrule(std::string_view line, const RuleSetLookup& rule_sets, const ParserContext& ctx,
                                     const SubRuleLookup& sub_rules) {
  const std::size_t c1 = line.find(',');
  if (trim_unicode(line.substr(0, c1)) == "RULE-SET") {
    if (c1 == std::string_view::npos) return fail("RULE-SET needs <name>,<adapter>");
    const std::size_t c2 = line.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return fail("RULE-SET needs <name>,<adapter>");
    const std::size_t c3 = line.find(',', c2 + 1);
    const std::string_view name = trim_unicode(line.substr(c1 + 1, c2 - c1 - 1));
    const std::string_view adapter =
        trim_unicode(line.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
    bool no_resolve = false;
    if (c3 != std::string_view::npos) {
      const std::string_view opt = trim_unicode(line.substr(c3 + 1));
      no_resolve = opt.size() == 10 && ascii_iequals(opt, "no-resolve");
    }
    RuleSetPtr set = rule_sets ? rule_sets(name) : nullptr;
    if (!set) return fail(fmt::format("unknown rule-provider '{}'", name));
    return RulePtr(std::make_unique<RuleSetRule>(name, std::move(set), adapter, no_resolve));
  }
  if (auto block = parse_sub_rule_reference(line)) {
    SharedRuleList list = sub_rules ? sub_rules(*block) : nullptr;
    if (!list) return fail(fmt::format("sub-rule '{}' not defined", *block));
    return RulePtr(std::make_unique<SubRuleRule>(*block, std::move(list)));
  }
  return parse_rule(line, ctx);
}

std::optional<std::string_view> routed_adapter(const Rule& rule) noexcept {
  if (rule.rule_type() == RuleType::SubRule) return std::nullopt;
  return rule.adapter();
}

std::size_t warn_missing_proxies(std::span<const RulePtr> rules, const std::function<bool(std::string_view)>& exists) {
  std::size_t count = 0;
  for (const auto& r : rules) {
    if (!r) continue;
    const auto adapter = routed_adapter(*r);
    if (!adapter || (exists && exists(*adapter))) continue;
    ++count;
    if (log::enabled(log::Level::Warn, "quarn_rules::parser")) {
      log::emit(log::Level::Warn, "quarn_rules::parser", "rule references a missing proxy; it routes DIRECT when matched",
                {log::field("proxy", *adapter), log::field("rule_type", to_string(r->rule_type())),
                 log::field("rule_payload", r->payload())});
    }
  }
  return count;
}

}  // namespace quarn
