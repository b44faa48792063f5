/*
 * Builds the individual rule objects and tests them against the metadata of a connection. Rules
 * whose payload can be malformed come from a make function that returns either the rule or an
 * error text, and the parsed form (ranges, masks, compiled patterns) is kept so that matching need
 * not parse again. Each match_metadata picks the field it needs, mostly through target_host or
 * pick, and treats a missing address as no match. Logic rules and sub-rules hold other rules and
 * pass the metadata and context on to them, stopping as soon as the answer is settled.
 */
#include "rules/rule_types.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn {

namespace {

std::string ascii_lower_copy(std::string_view s) { return ascii_lower(s); }

// Upper-casing for the short keyword-like payloads (country codes, inbound
// types).
std::string upper_payload(std::string_view s) { return unicode_upper(s); }

bool suffix_match(std::string_view h, std::string_view s) noexcept {
  const std::size_t n = h.size(), m = s.size();
  if (n < m) return false;
  if (n > m && h[n - m - 1] != '.') return false;
  return ascii_iequals(h.substr(n - m), s);
}

bool keyword_match(std::string_view h, std::string_view k) noexcept {
  // An empty keyword is contained in every host, including an empty one.
  if (k.empty()) return true;
  const std::size_t n = h.size(), m = k.size();
  // Sizes are unsigned; with the short host gone, the loop below has at least one position to try.
  if (n < m) return false;
  for (std::size_t start = 0; start + m <= n; ++start) {
    if (ascii_iequals(h.substr(start, m), k)) return true;
  }
  return false;
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  // PartialMatch looks for the pattern anywhere in the text, so a pattern that must cover the
  // whole text has to carry its own anchors.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

const std::optional<IpAddr>& pick(const Metadata& m, bool src) noexcept { return src ? m.source_ip : m.destination_ip; }

bool contains(const IpRangeSet::Ptr& v4, const IpRangeSet::Ptr& v6, const std::optional<IpAddr>& ip) noexcept {
  // A missing address matches nothing; both range sets are dereferenced without a check, so a rule
  // must hold non-null pointers for the two families.
  if (!ip) return false;
  return ip->is_v4() ? v4->contains(*ip) : v6->contains(*ip);
}

}  // namespace

std::string_view trim_unicode_start(std::string_view s) noexcept { return trim_unicode_space_start(s); }

std::string_view trim_unicode(std::string_view s) noexcept { return trim_unicode_space(s); }

// ---- ports ----

Result<PortMatcher, std::string> PortMatcher::parse_with_context(std::string_view text, std::uint8_t context) {
  // Context 1 selects the IN-PORT wording of the errors; any other value gives the general one.
  // The accepted syntax is the same for both.
  const bool in_port = context == 1;
  const std::string_view name = in_port ? "IN-PORT" : "port";
  std::vector<Pair> pairs;
  std::size_t start = 0;
  // Uses <= so that the last item is handled too: its end is text.size(), which moves start one
  // past the end and stops the loop. Empty text takes one pass and yields no pairs.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/,", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = trim_unicode(text.substr(start, end - start));
    // Must advance before the continue below, or an empty item would be read forever.
    start = end + 1;
    // Blank items are skipped, so "80,,443" is read as two ports.
    if (item.empty()) continue;
    const std::size_t dash = item.find('-');
    if (dash != std::string_view::npos) {
      const std::string_view a = trim_unicode(item.substr(0, dash));
      const std::string_view b = trim_unicode(item.substr(dash + 1));
      auto lo = parse_int<std::uint16_t>(a);
      if (!lo) {
        if (in_port) return unexpected(fmt::format("invalid IN-PORT range start '{}': {}", a, int_error_text(lo.error())));
        return unexpected(fmt::format("invalid port: {}", int_error_text(lo.error())));
      }
      auto hi = parse_int<std::uint16_t>(b);
      if (!hi) {
        if (in_port) return unexpected(fmt::format("invalid IN-PORT range end '{}': {}", b, int_error_text(hi.error())));
        return unexpected(fmt::format("invalid port: {}", int_error_text(hi.error())));
      }
      // Equal ends are fine: "80-80" is stored like "80".
      if (*hi < *lo) return unexpected(fmt::format("invalid {} range {}-{}: start must be <= end", name, *lo, *hi));
      pairs.emplace_back(*lo, *hi);
    } else {
      auto p = parse_int<std::uint16_t>(item);
      if (!p) {
        if (in_port) return unexpected(fmt::format("invalid IN-PORT '{}': {}", item, int_error_text(p.error())));
        return unexpected(fmt::format("invalid port: {}", int_error_text(p.error())));
      }
      pairs.emplace_back(*p, *p);
    }
  }
  if (pairs.empty()) return unexpected(fmt::format("invalid {}: empty range list", name));
  // Sorting by start means each pair need only be compared with the last merged one.
  // "443/80,81-90" sorts to 80-80, 81-90, 443-443 and merges to 80-90 and 443-443.
  std::sort(pairs.begin(), pairs.end());
  std::vector<Pair> merged;
  for (const auto& p : pairs) {
    if (!merged.empty()) {
      auto& last = merged.back();
      // Adding one makes adjacent ranges join, not just overlapping ones. The sum is held as
      // unsigned and capped at the highest port, so it cannot wrap to 0.
      const unsigned next = last.second == 65535 ? 65535u : last.second + 1u;
      if (p.first <= next) {
        // Takes the larger end because a later range may lie inside the earlier one: 80-100
        // followed by 85-90 must stay 80-100.
        last.second = std::max(last.second, p.second);
        continue;
      }
    }
    merged.push_back(p);
  }
  PortMatcher pm;
  // The kind follows from the merged result, not from the spelling: "80,81" becomes the range
  // 80-81, and "80,80" a single port.
  if (merged.size() == 1) {
    pm.low_ = merged[0].first;
    pm.high_ = merged[0].second;
    pm.kind_ = pm.low_ == pm.high_ ? Kind::Single : Kind::Range;
  } else {
    pm.kind_ = Kind::List;
    pm.pairs_ = std::move(merged);
  }
  return pm;
}

bool PortMatcher::matches(std::uint16_t port) const noexcept {
  switch (kind_) {
    case Kind::Single: return port == low_;
    case Kind::Range: return low_ <= port && port <= high_;
    case Kind::List:
      // The pairs are sorted and disjoint after parsing, so at most one of them can contain the
      // port.
      for (const auto& [lo, hi] : pairs_)
        if (lo <= port && port <= hi) return true;
      return false;
  }
  return false;
}

// ---- domain rules ----

DomainRule::DomainRule(std::string_view payload, std::string_view adapter)
    : RuleBase(unicode_lower(payload), adapter) {}

bool DomainRule::match_metadata(const Metadata& m, MatchContext*) const {
  return ascii_iequals(target_host(m), payload_);
}

DomainSuffixRule::DomainSuffixRule(std::string_view payload, std::string_view adapter, bool keyword)
    : RuleBase(ascii_lower_copy(payload), adapter), keyword_(keyword) {}

bool DomainSuffixRule::match_metadata(const Metadata& m, MatchContext*) const {
  const std::string_view h = target_host(m);
  // keyword_ is fixed at construction and chooses between a match anywhere in the host and one on
  // a label boundary at its end.
  return keyword_ ? keyword_match(h, payload_) : suffix_match(h, payload_);
}

Result<std::unique_ptr<DomainRegexRule>, std::string> DomainRegexRule::make(std::string_view payload,
                                                                            std::string_view adapter) {
  // The pattern is compiled once here; a bad one is reported with the compiler's error text and no
  // rule is created.
  auto re = compile_rule_regex(payload);
  if (!re) return unexpected(std::move(re).error());
  return std::unique_ptr<DomainRegexRule>(new DomainRegexRule(payload, adapter, std::move(*re)));
}

bool DomainRegexRule::match_metadata(const Metadata& m, MatchContext*) const {
  return regex_search(*regex_, target_host(m));
}

GeoSiteRule::GeoSiteRule(std::string_view payload, std::string_view adapter, std::shared_ptr<const GeositeDB> db,
                         bool no_resolve)
    : RuleBase(payload, adapter),
      spec_(ascii_lower_copy(trim_unicode(payload))),
      db_(std::move(db)),
      no_resolve_(no_resolve) {
  // Reads the members because db has already been moved from. The order of the tests matters: the
  // null check must come before the call through db_.
  never_ = spec_.empty() || !db_ || !db_->resolve_keys(spec_).has_value();
}

bool GeoSiteRule::match_metadata(const Metadata& m, MatchContext*) const {
  // The lookup goes through db_, so a rule built without a database has to stop here.
  if (!db_ || spec_.empty()) return false;
  const std::string_view h = target_host(m);
  if (h.empty()) return false;
  return db_->lookup(spec_, h);
}

GeoIpRule::GeoIpRule(std::string_view payload, std::string_view adapter, bool no_resolve, IpRangeSet::Ptr v4,
                     IpRangeSet::Ptr v6)
    : RuleBase(upper_payload(payload), adapter), v4_(std::move(v4)), v6_(std::move(v6)), no_resolve_(no_resolve) {}

bool GeoIpRule::match_metadata(const Metadata& m, MatchContext*) const {
  // Looks at the destination only; SrcGeoIpRule is the counterpart for the source address.
  return contains(v4_, v6_, m.destination_ip);
}

SrcGeoIpRule::SrcGeoIpRule(std::string_view payload, std::string_view adapter, IpRangeSet::Ptr v4, IpRangeSet::Ptr v6)
    : RuleBase(upper_payload(payload), adapter), v4_(std::move(v4)), v6_(std::move(v6)) {}

bool SrcGeoIpRule::match_metadata(const Metadata& m, MatchContext*) const { return contains(v4_, v6_, m.source_ip); }

bool IpAsnRule::match_metadata(const Metadata& m, MatchContext*) const {
  return contains(v4_, v6_, pick(m, is_src_));
}

// ---- addresses ----

Result<IpNet, std::string> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return unexpected(std::string("invalid IP address syntax"));
  const auto addr = IpAddr::parse(text.substr(0, slash));
  const std::string_view len_text = text.substr(slash + 1);
  // At most three digits are let through, so len can reach 999 at most and the sum below cannot
  // overflow.
  if (!addr || len_text.empty() || len_text.size() > 3) return unexpected(std::string("invalid IP address syntax"));
  unsigned len = 0;
  for (char c : len_text) {
    // Only plain digits count, so a sign or a space after the slash is an error, while a leading
    // zero is harmless: "08" gives 8.
    if (c < '0' || c > '9') return unexpected(std::string("invalid IP address syntax"));
    len = len * 10 + unsigned(c - '0');
  }
  // The clamp comes before the narrowing cast, as a length of 256 would otherwise wrap to 0 and
  // turn into a network that covers everything.
  const auto net = IpNet::make(*addr, static_cast<std::uint8_t>(std::min(len, 255u)));
  if (!net || len > 128) return unexpected(std::string("invalid IP address syntax"));
  return *net;
}

Result<std::unique_ptr<IpCidrRule>, std::string> IpCidrRule::make(std::string_view payload, std::string_view adapter,
                                                                  bool is_src, bool no_resolve) {
  auto net = parse_cidr(payload);
  if (!net) return unexpected(std::move(net).error());
  return std::unique_ptr<IpCidrRule>(new IpCidrRule(payload, adapter, *net, is_src, no_resolve));
}

bool IpCidrRule::match_metadata(const Metadata& m, MatchContext*) const {
  const auto& ip = pick(m, is_src_);
  // net_ was checked in make, so the only open question here is whether the connection has the
  // address at all.
  return ip && net_.contains(*ip);
}

Result<std::unique_ptr<IpSuffixRule>, std::string> IpSuffixRule::make(std::string_view payload,
                                                                      std::string_view adapter, bool is_src,
                                                                      bool no_resolve) {
  // Reuses the address/prefix syntax, but the number then counts bits from the low end of the
  // address instead of the high end.
  auto net = parse_cidr(payload);
  if (!net) {
    return unexpected(fmt::format(
        "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len \u2264 32 (IPv4) or 128 (IPv6): {} ({})", payload,
        net.error()));
  }
  std::unique_ptr<IpSuffixRule> r(new IpSuffixRule(payload, adapter));
  r->is_src_ = is_src;
  r->no_resolve_ = no_resolve;
  const unsigned p = net->prefix_len();
  const auto& bytes = net->addr().bytes();
  if (net->addr().is_v4()) {
    // Sets the lowest p bits: p = 8 gives 255, so only the last eight bits are compared. The ends
    // are handled apart because shifting a 32-bit value by 32 is undefined; p = 0 gives mask 0 and
    // matches every IPv4 address.
    const std::uint32_t mask = p == 0 ? 0u : (p >= 32 ? ~0u : ((1u << p) - 1u));
    r->v4_mask_ = mask;
    // The stored value is masked once here, so matching needs a single AND and a comparison.
    r->v4_value_ = net->addr().v4_u32() & mask;
  } else {
    r->is_v6_ = true;
    std::uint64_t hi = 0, lo = 0;
    // The sixteen address bytes are folded into two words, first byte most significant.
    // match_metadata must fold them in the same order for the masks to line up.
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | bytes[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | bytes[i];
    std::uint64_t mlo = 0, mhi = 0;
    // The low word fills up first, and bits beyond 64 spill into the high word. For p = 72 the low
    // mask is all ones and the high mask is (1 << 8) - 1 = 255; for p = 64 the high mask is 0. The
    // cases for 0 and 128 avoid a shift by the full word width.
    if (p >= 64) {
      mlo = ~0ull;
      mhi = p >= 128 ? ~0ull : ((1ull << (p - 64)) - 1ull);
    } else {
      mlo = p == 0 ? 0ull : ((1ull << p) - 1ull);
    }
    r->v6_mask_lo_ = mlo;
    r->v6_mask_hi_ = mhi;
    r->v6_value_lo_ = lo & mlo;
    r->v6_value_hi_ = hi & mhi;
  }
  return r;
}

bool IpSuffixRule::match_metadata(const Metadata& m, MatchContext*) const {
  const auto& ip = pick(m, is_src_);
  // The families are never compared with each other; this also keeps the IPv4 accessor below away
  // from IPv6 addresses.
  if (!ip || ip->is_v6() != is_v6_) return false;
  if (!is_v6_) return (ip->v4_u32() & v4_mask_) == v4_value_;
  const auto& b = ip->bytes();
  std::uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  return (hi & v6_mask_hi_) == v6_value_hi_ && (lo & v6_mask_lo_) == v6_value_lo_;
}

// ---- ports, DSCP, network, uid ----

Result<std::unique_ptr<PortRule>, std::string> PortRule::make(std::string_view payload, std::string_view adapter,
                                                              bool is_src) {
  // Context 0 asks for the general port wording in errors.
  auto pm = PortMatcher::parse_with_context(payload, 0);
  if (!pm) return unexpected(std::move(pm).error());
  return std::unique_ptr<PortRule>(new PortRule(payload, adapter, std::move(*pm), is_src));
}

bool PortRule::match_metadata(const Metadata& m, MatchContext*) const {
  return matcher_.matches(is_src_ ? m.source_port : m.destination_port);
}

Result<std::unique_ptr<InPortRule>, std::string> InPortRule::make(std::string_view payload, std::string_view adapter) {
  auto pm = PortMatcher::parse_with_context(payload, 1);
  if (!pm) return unexpected(std::move(pm).error());
  return std::unique_ptr<InPortRule>(new InPortRule(payload, adapter, std::move(*pm)));
}

bool InPortRule::match_metadata(const Metadata& m, MatchContext*) const {
  // Port 0 stands for no inbound port, so it never matches, even when a configured range starts at
  // 0.
  return m.inbound_port != 0 && matcher_.matches(m.inbound_port);
}

Result<std::unique_ptr<DscpRule>, std::string> DscpRule::make(std::string_view payload, std::string_view adapter) {
  const std::string_view t = trim_unicode(payload);
  auto v = parse_int<std::uint8_t>(t);
  if (!v) return unexpected(fmt::format("invalid DSCP value '{}': {}", t, int_error_text(v.error())));
  // The parser alone would accept up to 255, but a DSCP value has six bits, so 63 is the highest
  // allowed.
  if (*v >= 64) return unexpected(fmt::format("invalid DSCP value {}: must be 0\u201363 (6 bits)", *v));
  return std::unique_ptr<DscpRule>(new DscpRule(payload, adapter, *v));
}

// A connection without a DSCP value does not match, not even a rule for 0.
bool DscpRule::match_metadata(const Metadata& m, MatchContext*) const { return m.dscp && *m.dscp == value_; }

Result<std::unique_ptr<NetworkRule>, std::string> NetworkRule::make(std::string_view payload,
                                                                    std::string_view adapter) {
  // The lower-cased copy serves the comparison only; the rule and the error text keep the payload
  // as written.
  const std::string lower = unicode_lower(payload);
  if (lower == "tcp") return std::unique_ptr<NetworkRule>(new NetworkRule(payload, adapter, Network::Tcp));
  if (lower == "udp") return std::unique_ptr<NetworkRule>(new NetworkRule(payload, adapter, Network::Udp));
  return unexpected(fmt::format("unknown network: {}", payload));
}

Result<std::unique_ptr<UidRule>, std::string> UidRule::make(std::string_view payload, std::string_view adapter) {
  const std::string_view t = trim_unicode(payload);
  auto v = parse_int<std::uint32_t>(t);
  if (!v) return unexpected(fmt::format("invalid UID value '{}': {}", t, int_error_text(v.error())));
#ifndef __linux__
  // The rule is still created on other platforms, so a shared configuration loads there with a
  // warning instead of an error.
  if (log::enabled(log::Level::Warn, "quarn_rules::uid")) {
    log::emit(log::Level::Warn, "quarn_rules::uid",
              "UID rule is Linux-only; this rule will never match on the current platform (Class B per ADR-0002 \u2014 "
              "owner ids of connections are not collected on this platform)",
              {log::field("uid", *v)});
  }
#endif
  return std::unique_ptr<UidRule>(new UidRule(payload, adapter, *v));
}

// ---- inbound ----

bool InNameRule::match_metadata(const Metadata& m, MatchContext*) const {
  // Names are compared exactly, case included. An absent user fails before the comparison, and an
  // empty inbound name never matches, whatever the payload is.
  if (user_) return m.inbound_user && m.inbound_user->view() == payload_;
  return !m.inbound_name.empty() && m.inbound_name.view() == payload_;
}

Result<std::unique_ptr<InTypeRule>, std::string> InTypeRule::make(std::string_view payload, std::string_view adapter) {
  const std::string up = upper_payload(payload);
  // Created before the keyword is known so that each branch only sets flags; on an unknown keyword
  // the unique_ptr frees it.
  std::unique_ptr<InTypeRule> r(new InTypeRule(payload, adapter));
  if (up == "HTTP") {
    // HTTP covers both inbound kinds, while HTTPS below covers its own kind alone.
    r->http_ = r->https_ = true;
  } else if (up == "HTTPS") {
    r->https_ = true;
  } else if (up == "SOCKS5") {
    r->socks5_ = true;
  } else if (up == "TPROXY") {
    r->tproxy_ = true;
  } else if (up == "INNER") {
    r->inner_ = true;
  } else {
    return unexpected(fmt::format(
        "unknown IN-TYPE value '{}'; expected HTTP, HTTPS, SOCKS5, TPROXY, or INNER (Class A per ADR-0002, "
        "an unknown inbound type would silently never match)",
        up));
  }
  return r;
}

bool InTypeRule::match_metadata(const Metadata& m, MatchContext*) const {
  switch (m.type) {
    case InboundType::Http: return http_;
    case InboundType::Https: return https_;
    case InboundType::Socks5: return socks5_;
    case InboundType::TProxy: return tproxy_;
    case InboundType::Inner: return inner_;
    // Inbound types without a flag of their own match no IN-TYPE rule.
    default: return false;
  }
}

// ---- process ----

ProcessRule::ProcessRule(std::string_view payload, std::string_view adapter) : RuleBase(payload, adapter) {}

Result<std::unique_ptr<ProcessRule>, std::string> ProcessRule::make_regex(std::string_view payload,
                                                                          std::string_view adapter) {
  // The pattern ignores case, in line with the plain name comparison in matches_name.
  auto re = compile_rule_regex(payload, /*case_insensitive=*/true);
  if (!re) return unexpected(std::move(re).error());
  return std::unique_ptr<ProcessRule>(new ProcessRule(payload, adapter, std::move(*re), RuleType::ProcessNameRegex));
}

Result<std::unique_ptr<ProcessRule>, std::string> ProcessRule::make_wildcard(std::string_view payload,
                                                                             std::string_view adapter) {
  // The wildcard text is translated into a regular expression first, so both pattern forms share
  // matches_name.
  auto re = compile_rule_regex(process_wildcard_expression(payload));
  if (!re) return unexpected(std::move(re).error());
  return std::unique_ptr<ProcessRule>(
      new ProcessRule(payload, adapter, std::move(*re), RuleType::ProcessNameWildcard));
}

bool ProcessRule::matches_name(std::string_view name) const noexcept {
  // Rules made without a pattern have a null regex_ and compare the whole name, ignoring ASCII
  // case.
  if (!regex_) return ascii_iequals(name, payload_);
  return regex_search(*regex_, name);
}

bool ProcessRule::match_metadata(const Metadata& m, MatchContext*) const { return matches_name(m.process.view()); }

Result<std::unique_ptr<ProcessPathRule>, std::string> ProcessPathRule::make(std::string_view payload,
                                                                            std::string_view adapter) {
  if (payload.find('*') != std::string_view::npos) {
    std::string expr = "^(?i)";
    std::size_t start = 0;
    for (;;) {
      const std::size_t star = payload.find('*', start);
      // The text between stars is escaped, so a dot in a file name stands for a dot only. The last
      // piece, after the final star, is added before the loop ends.
      expr += regex_escape(payload.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
      if (star == std::string_view::npos) break;
      expr += "[^/\\\\]*";
      start = star + 1;
    }
    // Together with the leading "^" this forces a match of the whole path, which regex_search
    // would not do by itself.
    expr += "$";
    auto re = compile_rule_regex(expr);
    if (!re) return unexpected(fmt::format("invalid PROCESS-PATH glob '{}': {}", payload, re.error()));
    return std::unique_ptr<ProcessPathRule>(new ProcessPathRule(payload, adapter, Kind::Pattern, std::move(*re)));
  }
  // Without a star, a leading separator means a path prefix; anything else, including an empty
  // payload, is compared with the file name.
  const Kind k = (!payload.empty() && (payload[0] == '/' || payload[0] == '\\')) ? Kind::Prefix : Kind::FileName;
  return std::unique_ptr<ProcessPathRule>(new ProcessPathRule(payload, adapter, k, nullptr));
}

bool ProcessPathRule::matches(std::string_view path) const noexcept {
  if (path.empty()) return false;
  switch (kind_) {
    case Kind::Pattern: return regex_search(*regex_, path);
    case Kind::Prefix:
      if (path == payload_) return true;
      // The prefix must end at a separator: "/usr/bin" covers "/usr/bin/curl" but not "/usr/bin2".
      // The size test comes first because it guards the index.
      return path.size() > payload_.size() && path.starts_with(payload_) &&
             (path[payload_.size()] == '/' || path[payload_.size()] == '\\');
    case Kind::FileName: {
      // The last non-empty "/"-separated component; the whole path when none.
      std::string_view p = path;
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      // For "/usr/bin/curl" the name is "curl". A path made up of slashes only leaves p empty, and
      // the line after next then falls back to the full path.
      const std::size_t slash = p.rfind('/');
      std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
      if (name.empty()) name = path;
      return name == payload_;
    }
  }
  return false;
}

bool ProcessPathRule::match_metadata(const Metadata& m, MatchContext*) const {
  const std::string_view path = m.process_path.view();
  if (matches(path)) return true;
  // A prefix that names an application bundle gets a second try with the responsible process, so a
  // helper running from elsewhere can still match its app. This is skipped when the process path
  // itself is unknown.
  if (kind_ == Kind::Prefix && !path.empty() && payload_.size() >= 4 && std::string_view(payload_).ends_with(".app"))
    return matches(m.responsible_path.view());
  return false;
}

// ---- wildcard ----

Result<std::unique_ptr<DomainWildcardRule>, std::string> DomainWildcardRule::make(std::string_view payload,
                                                                                  std::string_view adapter) {
  auto m = DomainWildcardMatcher::from_pattern(payload);
  if (!m) return unexpected(std::move(m).error());
  return std::unique_ptr<DomainWildcardRule>(new DomainWildcardRule(payload, adapter, std::move(*m)));
}

bool DomainWildcardRule::match_metadata(const Metadata& m, MatchContext*) const {
  const std::string_view h = target_host(m);
  // An empty host is ruled out first, so a pattern that accepts everything still does not match a
  // connection without a host.
  return !h.empty() && matcher_.matches(h);
}

// ---- logic ----

LogicListRule::LogicListRule(RuleList rules, std::string_view adapter, std::string_view joiner)
    : rules_(std::move(rules)), adapter_(adapter) {
  // Reads rules_, as the parameter has been moved from. The joiner goes between payloads only, and
  // an empty list leaves the payload empty.
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (i) payload_ += joiner;
    payload_ += rules_[i]->payload();
  }
}

bool LogicListRule::should_resolve_ip() const {
  // A group needs the address as soon as one member asks for it, since any member may be reached
  // during matching.
  return std::any_of(rules_.begin(), rules_.end(), [](const RulePtr& r) { return r->should_resolve_ip(); });
}

bool LogicListRule::should_find_process() const {
  return std::any_of(rules_.begin(), rules_.end(), [](const RulePtr& r) { return r->should_find_process(); });
}

bool AndRule::match_metadata(const Metadata& m, MatchContext* ctx) const {
  // Stops at the first member that fails, so later members may never see ctx. With no members the
  // result is true.
  for (const auto& r : rules_)
    if (!r->match_metadata(m, ctx)) return false;
  return true;
}

bool OrRule::match_metadata(const Metadata& m, MatchContext* ctx) const {
  // Stops at the first member that matches; with no members the result is false, the reverse of
  // AndRule.
  for (const auto& r : rules_)
    if (r->match_metadata(m, ctx)) return true;
  return false;
}

// The payload text is read through inner before inner is moved. Members are initialised in the
// order they are declared, so payload_ has to be declared ahead of inner_. The inner rule must not
// be null.
NotRule::NotRule(RulePtr inner, std::string_view adapter)
    : adapter_(adapter), payload_(fmt::format("NOT {}", inner->payload())), inner_(std::move(inner)) {}

// ---- sub-rules ----

bool SubRuleRule::match_metadata(const Metadata& m, MatchContext* ctx) const {
  // Tells only whether some rule in the list matches; match_and_resolve below also yields the
  // target.
  for (const auto& r : *rules_)
    if (r->match_metadata(m, ctx)) return true;
  return false;
}

std::optional<std::string_view> SubRuleRule::match_and_resolve(const Metadata& m, MatchContext* ctx) const {
  for (const auto& r : *rules_) {
    // Asks each rule to resolve itself, so a nested sub-rule can supply a target from its own
    // list. When a rule gives none, the search goes on with the next one, and an exhausted list
    // returns nullopt.
    if (auto a = r->match_and_resolve(m, ctx)) return a;
  }
  return std::nullopt;
}

bool SubRuleRule::should_resolve_ip() const {
  // The list is shared and dereferenced without a check, so it must be non-null before the rule is
  // used.
  return std::any_of(rules_->begin(), rules_->end(), [](const RulePtr& r) { return r->should_resolve_ip(); });
}

bool SubRuleRule::should_find_process() const {
  return std::any_of(rules_->begin(), rules_->end(), [](const RulePtr& r) { return r->should_find_process(); });
}

}  // namespace quarn
