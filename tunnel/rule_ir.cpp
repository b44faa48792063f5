#include "tunnel/rule_ir.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn {

namespace {

constexpr std::string_view kRuleIrTarget = "quarn_tunnel::rule_ir";
constexpr std::size_t kIndexThreshold = 64;

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string ascii_upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool has_k_or_s(std::string_view s) noexcept {
  for (char c : s) {
    if (c == 'k' || c == 's' || c == 'K' || c == 'S') return true;
  }
  return false;
}

IpRangeSet::Value family_mask(IpAddr::Family f, unsigned prefix) noexcept {
  const unsigned width = f == IpAddr::Family::V4 ? 32 : 128;
  const unsigned host_bits = width - prefix;
  if (host_bits == 0) return 0;
  if (host_bits >= 128) return ~IpRangeSet::Value{0};
  return (IpRangeSet::Value{1} << host_bits) - 1;
}

ops::IpCidr make_cidr(const IpNet& net, bool source) {
  ops::IpCidr op;
  op.family = net.addr().family();
  op.prefix = net.prefix_len();
  op.source = source;
  const IpRangeSet::Value host = family_mask(op.family, op.prefix);
  const IpRangeSet::Value first = IpRangeSet::value_of(net.addr()) & ~host;
  const IpRangeSet::Value last = first | host;
  op.first_hi = static_cast<std::uint64_t>(first >> 64);
  op.first_lo = static_cast<std::uint64_t>(first);
  op.last_hi = static_cast<std::uint64_t>(last >> 64);
  op.last_lo = static_cast<std::uint64_t>(last);
  return op;
}

IpRangeSet::Value join(std::uint64_t hi, std::uint64_t lo) noexcept {
  return (IpRangeSet::Value{hi} << 64) | lo;
}

IpAddr addr_of(IpAddr::Family f, IpRangeSet::Value v) {
  if (f == IpAddr::Family::V4) return IpAddr::v4_from_u32(static_cast<std::uint32_t>(v));
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return IpAddr::v6(b);
}

std::string port_text(const PortMatcher& pm) {
  const auto pair_text = [](std::uint16_t lo, std::uint16_t hi) {
    return lo == hi ? fmt::format("{}", lo) : fmt::format("{}-{}", lo, hi);
  };
  switch (pm.kind()) {
    case PortMatcher::Kind::Single: return fmt::format("{}", pm.low());
    case PortMatcher::Kind::Range: return pair_text(pm.low(), pm.high());
    case PortMatcher::Kind::List: {
      std::string out;
      for (const auto& [lo, hi] : pm.pairs()) {
        if (!out.empty()) out += ',';
        out += pair_text(lo, hi);
      }
      return out;
    }
  }
  return {};
}

std::string identity(const void* p) { return fmt::format("{}", p); }

// The operand text that, together with the op kind, the rule type and the two
// capability flags, identifies a condition for the duplicate check. Nothing
// for the ops that are never deduplicated.
std::optional<std::string> canonical_text(const RuleOp& op) {
  using R = std::optional<std::string>;
  return std::visit(
      [](const auto& o) -> R {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ops::Domain>) {
          return o.domain;
        } else if constexpr (std::is_same_v<T, ops::DomainSuffix>) {
          return o.suffix;
        } else if constexpr (std::is_same_v<T, ops::DomainKeyword>) {
          return o.keyword;
        } else if constexpr (std::is_same_v<T, ops::DomainRegex>) {
          return o.matcher->regex()->pattern();
        } else if constexpr (std::is_same_v<T, ops::DomainWildcard>) {
          return ascii_lower(o.pattern);
        } else if constexpr (std::is_same_v<T, ops::ProcessPath>) {
          const char tag = static_cast<char>('0' + static_cast<int>(o.kind));
          return std::string(1, tag) + (o.kind == ops::PathKind::Regex ? o.regex->pattern() : o.text.str());
        } else if constexpr (std::is_same_v<T, ops::ProcessNameRegex> || std::is_same_v<T, ops::ProcessNameWildcard>) {
          return o.regex->pattern();
        } else if constexpr (std::is_same_v<T, ops::ProcessName>) {
          return ascii_lower(o.name);
        } else if constexpr (std::is_same_v<T, ops::InName>) {
          return o.name;
        } else if constexpr (std::is_same_v<T, ops::InUser>) {
          return o.user;
        } else if constexpr (std::is_same_v<T, ops::Match>) {
          return std::string();
        } else if constexpr (std::is_same_v<T, ops::IpCidr>) {
          return fmt::format("{}/{}", addr_of(o.family, join(o.first_hi, o.first_lo)).to_string(), o.prefix);
        } else if constexpr (std::is_same_v<T, ops::SrcPort> || std::is_same_v<T, ops::DstPort> ||
                             std::is_same_v<T, ops::InPort>) {
          return port_text(o.matcher);
        } else if constexpr (std::is_same_v<T, ops::Dscp>) {
          return fmt::format("{}", o.value);
        } else if constexpr (std::is_same_v<T, ops::Uid>) {
          return fmt::format("{}", o.uid);
        } else if constexpr (std::is_same_v<T, ops::NetworkType>) {
          return std::string(o.network == 0 ? "tcp" : "udp");
        } else if constexpr (std::is_same_v<T, ops::InType>) {
          return fmt::format("{}{}{}{}{}", int(o.http), int(o.https), int(o.socks5), int(o.tproxy), int(o.inner));
        } else if constexpr (std::is_same_v<T, ops::Geosite>) {
          std::string out = identity(o.condition->db.get());
          for (const auto& k : o.condition->keys) {
            out += '\n';
            out += k;
          }
          return out;
        } else if constexpr (std::is_same_v<T, ops::InRuleSet>) {
          return identity(o.set.get());
        } else if constexpr (std::is_same_v<T, ops::IpRangeSet>) {
          return fmt::format("{} {} {}", identity(o.v4.get()), identity(o.v6.get()), int(o.source));
        } else {
          // IpSuffix, And, Or, Not.
          return std::nullopt;
        }
      },
      op.v);
}

// Exact containment of address ranges in the union of earlier ranges: merged,
// disjoint, non-adjacent intervals keyed by their first address.
class IntervalUnion {
 public:
  bool covers(IpRangeSet::Value first, IpRangeSet::Value last) const {
    auto it = map_.upper_bound(first);
    if (it == map_.begin()) return false;
    --it;
    return it->first <= first && last <= it->second;
  }

  void add(IpRangeSet::Value first, IpRangeSet::Value last) {
    constexpr IpRangeSet::Value kMax = ~IpRangeSet::Value{0};
    // Merge with an interval that starts before and reaches first - 1 or more.
    auto it = map_.upper_bound(first);
    if (it != map_.begin()) {
      auto prev = std::prev(it);
      if (prev->second == kMax || prev->second + 1 >= first) {
        first = prev->first;
        last = std::max(last, prev->second);
        map_.erase(prev);
      }
    }
    // Absorb intervals that start inside or right after [first, last].
    it = map_.lower_bound(first);
    while (it != map_.end() && (last == kMax || it->first <= last + 1)) {
      last = std::max(last, it->second);
      it = map_.erase(it);
    }
    map_.emplace(first, last);
  }

 private:
  std::map<IpRangeSet::Value, IpRangeSet::Value> map_;
};

// The duplicate check's keys (a short head and the operand text), in one
// character pool with an open-addressing table of offsets: one allocation
// each instead of a node and a string per rule.
class DuplicateKeys {
 public:
  explicit DuplicateKeys(std::size_t most) : table_(std::bit_ceil(std::max<std::size_t>(16, most + most / 2 + 1)), 0) {
    mask_ = table_.size() - 1;
  }

  // False when head + text was inserted before.
  bool insert(std::string_view head, std::string_view text) {
    const std::size_t len = head.size() + text.size();
    const std::uint64_t h = mix(mix(kSeed, head), text);
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t slot = table_[at];
      if (slot == 0) break;
      const std::size_t off = slot - 1;
      const std::uint32_t stored = load_len(off);
      if (stored == len && std::string_view(pool_).substr(off + 4, head.size()) == head &&
          std::string_view(pool_).substr(off + 4 + head.size(), text.size()) == text) {
        return false;
      }
    }
    if (pool_.size() + 4 + len >= std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("CompiledRuleSet supports at most u32::MAX bytes of duplicate-check keys");
    }
    if (++count_ * 3 > table_.size() * 2) grow();
    const auto off = static_cast<std::uint32_t>(pool_.size());
    const auto n = static_cast<std::uint32_t>(len);
    pool_.append(reinterpret_cast<const char*>(&n), 4);
    pool_.append(head);
    pool_.append(text);
    place(h, off);
    return true;
  }

 private:
  // FNV-1a, fed piece by piece: a key hashes the same whole or in parts.
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ull;
  static std::uint64_t mix(std::uint64_t h, std::string_view bytes) noexcept {
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
  }
  std::uint32_t load_len(std::size_t off) const noexcept {
    std::uint32_t n;
    std::memcpy(&n, pool_.data() + off, 4);
    return n;
  }
  void place(std::uint64_t h, std::uint32_t off) noexcept {
    std::size_t at = h & mask_;
    while (table_[at] != 0) at = (at + 1) & mask_;
    table_[at] = off + 1;
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(table_);
    table_.assign(old.size() * 2, 0);
    mask_ = table_.size() - 1;
    for (std::uint32_t slot : old) {
      if (slot == 0) continue;
      const std::size_t off = slot - 1;
      place(mix(kSeed, std::string_view(pool_).substr(off + 4, load_len(off))), static_cast<std::uint32_t>(off));
    }
  }

  std::vector<std::uint32_t> table_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::string pool_;
};

}  // namespace

// ---- RegexMatcher ----

RegexMatcher::RegexMatcher(std::string_view pattern, RegexPtr regex) : regex_(std::move(regex)) {
  constexpr std::string_view kMeta = "$()*+.?[\\]^{|}";
  if (pattern.find_first_of(kMeta) == std::string_view::npos) literal_ = ascii_lower(pattern);
}

// ---- GeositeCondition ----

bool GeositeCondition::matches(std::string_view host) const {
  if (host.empty()) return false;
  for (const Tables& t : tables) {
    bool ok = t.trie != nullptr && t.trie->search(host);
    if (!ok && t.keywords != nullptr) {
      for (const std::string& kw : *t.keywords) {
        if (host.find(kw) != std::string_view::npos) {
          ok = true;
          break;
        }
      }
    }
    if (!ok && t.regexes != nullptr) {
      const re2::StringPiece text(host.data(), host.size());
      for (const GeositeDB::Regex& re : *t.regexes) {
        if (re2::RE2::PartialMatch(text, *re)) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) return false;
  }
  return true;
}

// ---- lowering ----

std::optional<RuleOp> compile_op(RuleType type, std::string_view payload) {
  switch (type) {
    case RuleType::Domain: return RuleOp(ops::Domain{ascii_lower(payload)});
    case RuleType::DomainSuffix: return RuleOp(ops::DomainSuffix{ascii_lower(payload)});
    case RuleType::DomainKeyword: return RuleOp(ops::DomainKeyword{ascii_lower(payload)});
    case RuleType::IpCidr:
    case RuleType::SrcIpCidr: {
      auto net = parse_cidr(payload);
      if (!net) return std::nullopt;
      return RuleOp(make_cidr(*net, type == RuleType::SrcIpCidr));
    }
    case RuleType::SrcPort:
    case RuleType::DstPort:
    case RuleType::InPort: {
      auto pm = PortMatcher::parse_with_context(payload, 0);
      if (!pm) return std::nullopt;
      if (type == RuleType::SrcPort) return RuleOp(ops::SrcPort{std::move(*pm)});
      if (type == RuleType::DstPort) return RuleOp(ops::DstPort{std::move(*pm)});
      return RuleOp(ops::InPort{std::move(*pm)});
    }
    case RuleType::Dscp: {
      auto v = parse_int<std::uint8_t>(trim_unicode(payload));
      if (!v || *v > 63) return std::nullopt;
      return RuleOp(ops::Dscp{*v});
    }
    case RuleType::ProcessName: return RuleOp(ops::ProcessName{std::string(payload)});
    case RuleType::Network: {
      const std::string n = ascii_lower(payload);
      if (n == "tcp") return RuleOp(ops::NetworkType{0});
      if (n == "udp") return RuleOp(ops::NetworkType{1});
      return std::nullopt;
    }
    case RuleType::Uid: {
      auto v = parse_int<std::uint32_t>(trim_unicode(payload));
      if (!v) return std::nullopt;
      return RuleOp(ops::Uid{*v});
    }
    case RuleType::Match: return RuleOp(ops::Match{});
    case RuleType::InName: return RuleOp(ops::InName{std::string(payload)});
    case RuleType::InUser: return RuleOp(ops::InUser{std::string(payload)});
    case RuleType::InType: {
      const std::string up = ascii_upper_copy(payload);
      ops::InType t;
      if (up == "HTTP") {
        t.http = t.https = true;
      } else if (up == "HTTPS") {
        t.https = true;
      } else if (up == "SOCKS5") {
        t.socks5 = true;
      } else if (up == "TPROXY") {
        t.tproxy = true;
      } else if (up == "INNER") {
        t.inner = true;
      } else {
        return std::nullopt;
      }
      return RuleOp(t);
    }
    default: return std::nullopt;
  }
}

std::optional<std::vector<RuleOp>> lower_children(const RuleList& children) {
  std::vector<RuleOp> out;
  out.reserve(children.size());
  for (const RulePtr& child : children) {
    auto op = lower_rule(*child);
    if (!op) return std::nullopt;
    out.push_back(std::move(*op));
  }
  return out;
}

std::optional<RuleOp> lower_native(const Rule& rule) {
  if (const auto* r = rule.as_any<DomainRegexRule>()) {
    return RuleOp(ops::DomainRegex{std::make_unique<RegexMatcher>(r->payload(), r->shared_regex())});
  }
  if (const auto* r = rule.as_any<DomainWildcardRule>()) {
    return RuleOp(ops::DomainWildcard{r->matcher(), std::string(r->payload())});
  }
  if (const auto* r = rule.as_any<ProcessRule>()) {
    if (!r->shared_regex()) return std::nullopt;
    if (r->rule_type() == RuleType::ProcessNameRegex) return RuleOp(ops::ProcessNameRegex{r->shared_regex()});
    if (r->rule_type() == RuleType::ProcessNameWildcard) return RuleOp(ops::ProcessNameWildcard{r->shared_regex()});
    return std::nullopt;
  }
  if (const auto* r = rule.as_any<ProcessPathRule>()) {
    ops::ProcessPath p;
    if (r->kind() == ProcessPathRule::Kind::Pattern && r->shared_regex()) {
      p.kind = ops::PathKind::Regex;
      p.regex = r->shared_regex();
    } else {
      const std::string_view payload = r->payload();
      p.kind = (!payload.empty() && (payload[0] == '/' || payload[0] == '\\')) ? ops::PathKind::PathPrefix
                                                                               : ops::PathKind::FileName;
      p.text = ShortStr(payload);
    }
    return RuleOp(std::move(p));
  }
  if (const auto* r = rule.as_any<GeoSiteRule>()) {
    if (!r->db()) return std::nullopt;
    auto keys = r->db()->resolve_keys(r->spec());
    if (!keys) return std::nullopt;
    auto cond = std::make_unique<GeositeCondition>();
    cond->db = r->db();
    for (const std::string& k : *keys) {
      GeositeCondition::Tables t;
      if (auto it = cond->db->tries().find(k); it != cond->db->tries().end()) t.trie = &it->second;
      if (auto it = cond->db->keywords().find(k); it != cond->db->keywords().end()) t.keywords = &it->second;
      if (auto it = cond->db->regexes().find(k); it != cond->db->regexes().end()) t.regexes = &it->second;
      cond->tables.push_back(t);
    }
    cond->keys = std::move(*keys);
    return RuleOp(ops::Geosite{std::move(cond)});
  }
  if (const auto* r = rule.as_any<RuleSetRule>()) return RuleOp(ops::InRuleSet{r->rule_set()});
  if (const auto* r = rule.as_any<GeoIpRule>()) return RuleOp(ops::IpRangeSet{r->ipv4_ranges(), r->ipv6_ranges(), false});
  if (const auto* r = rule.as_any<SrcGeoIpRule>()) {
    return RuleOp(ops::IpRangeSet{r->ipv4_ranges(), r->ipv6_ranges(), true});
  }
  if (const auto* r = rule.as_any<IpAsnRule>()) {
    return RuleOp(ops::IpRangeSet{r->ipv4_ranges(), r->ipv6_ranges(), r->is_src()});
  }
  if (const auto* r = rule.as_any<IpSuffixRule>()) {
    auto m = std::make_unique<IpSuffixMatcher>();
    m->is_v6 = r->is_v6();
    m->v4_value = r->v4_value();
    m->v4_mask = r->v4_mask();
    std::tie(m->v6_value_lo, m->v6_value_hi) = r->v6_value();
    std::tie(m->v6_mask_lo, m->v6_mask_hi) = r->v6_mask();
    return RuleOp(ops::IpSuffix{std::move(m), r->is_src()});
  }
  if (const auto* r = rule.as_any<AndRule>()) {
    auto children = lower_children(r->rules());
    if (!children) return std::nullopt;
    return RuleOp(ops::And{std::move(*children)});
  }
  if (const auto* r = rule.as_any<OrRule>()) {
    auto children = lower_children(r->rules());
    if (!children) return std::nullopt;
    return RuleOp(ops::Or{std::move(*children)});
  }
  if (const auto* r = rule.as_any<NotRule>()) {
    auto inner = lower_rule(r->inner());
    if (!inner) return std::nullopt;
    return RuleOp(ops::Not{std::make_unique<RuleOp>(std::move(*inner))});
  }
  return std::nullopt;
}

std::optional<RuleOp> lower_rule(const Rule& rule) {
  if (auto op = compile_op(rule.rule_type(), rule.payload())) return op;
  return lower_native(rule);
}

// ---- folding ----

FoldedOp fold_op(std::optional<RuleOp> op) {
  using K = FoldedOp::Kind;
  if (!op) return {K::Op, std::nullopt};
#ifndef __linux__
  if (op->is<ops::Uid>()) return {K::Never, std::nullopt};  // no owner uids on this platform
#endif
  if (op->is<ops::Match>()) return {K::Always, std::nullopt};
  if (auto* a = std::get_if<ops::And>(&op->v)) {
    std::vector<RuleOp> kept;
    for (RuleOp& child : a->children) {
      FoldedOp f = fold_op(std::move(child));
      if (f.kind == K::Never) return {K::Never, std::nullopt};
      if (f.kind == K::Always) continue;
      kept.push_back(std::move(*f.op));
    }
    if (kept.empty()) return {K::Always, std::nullopt};
    if (kept.size() == 1) return {K::Op, std::move(kept.front())};
    return {K::Op, RuleOp(ops::And{std::move(kept)})};
  }
  if (auto* o = std::get_if<ops::Or>(&op->v)) {
    std::vector<RuleOp> kept;
    for (RuleOp& child : o->children) {
      FoldedOp f = fold_op(std::move(child));
      if (f.kind == K::Always) return {K::Always, std::nullopt};
      if (f.kind == K::Never) continue;
      kept.push_back(std::move(*f.op));
    }
    if (kept.empty()) return {K::Never, std::nullopt};
    if (kept.size() == 1) return {K::Op, std::move(kept.front())};
    return {K::Op, RuleOp(ops::Or{std::move(kept)})};
  }
  if (auto* n = std::get_if<ops::Not>(&op->v)) {
    FoldedOp f = fold_op(std::move(*n->child));
    if (f.kind == K::Never) return {K::Always, std::nullopt};
    if (f.kind == K::Always) return {K::Never, std::nullopt};
    return {K::Op, RuleOp(ops::Not{std::make_unique<RuleOp>(std::move(*f.op))})};
  }
  return {K::Op, std::move(op)};
}

// ---- helpers ----

std::optional<std::string> star_rest(std::string_view pattern) {
  if (!pattern.starts_with("*.")) return std::nullopt;
  const std::string_view rest = pattern.substr(2);
  // Only ASCII rests: a non-ASCII pattern folds case by Unicode rules, which
  // the ASCII comparisons of the shadow test do not cover.
  if (rest.empty() || rest.find('*') != std::string_view::npos || !all_ascii(rest)) return std::nullopt;
  return ascii_lower(rest);
}

bool indexable_pattern(std::string_view text) noexcept {
  if (text.empty() || !all_ascii(text)) return false;
  if (text.front() == '+' || text.front() == '*' || text.front() == '.') return false;
  if (text.back() == '.') return false;
  return text.find("..") == std::string_view::npos;
}

bool ShadowOracle::suffix_covers(std::string_view domain) const {
  if (suffixes_.empty()) return false;
  std::string_view d = domain;
  for (;;) {
    if (suffixes_.contains(d)) return true;
    const std::size_t dot = d.find('.');
    if (dot == std::string_view::npos) return false;
    d.remove_prefix(dot + 1);
  }
}

bool ShadowOracle::suffix_covers_plain(std::string_view domain) const {
  if (suffixes_.empty()) return false;
  std::string_view d = domain;
  for (;;) {
    if (!has_k_or_s(d) && suffixes_.contains(d)) return true;
    const std::size_t dot = d.find('.');
    if (dot == std::string_view::npos) return false;
    d.remove_prefix(dot + 1);
  }
}

void ShadowOracle::add_keyword(std::string_view k, std::size_t rule) {
  const auto value = static_cast<std::uint32_t>(rule);
  keywords_.add(k, value);
  if (!has_k_or_s(k)) plain_keywords_.add(k, value);
}

void ShadowOracle::seal_keywords() {
  keywords_.seal();
  plain_keywords_.seal();
}

bool ShadowOracle::keyword_occurs_in(std::string_view text, std::size_t rule, bool plain_only) const {
  const KeywordAutomaton& a = plain_only ? plain_keywords_ : keywords_;
  const std::uint32_t first = a.first(text);
  return first != KeywordAutomaton::kNone && first < rule;
}

// ---- build ----

CompiledRuleSet CompiledRuleSet::build(std::span<const RulePtr> rules) {
  CompiledRuleSet set;
  set.source_ = rules.size();
  constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();

  // Entry pass.
  std::unordered_map<std::string, std::uint32_t> adapter_ids;
  set.entries_.reserve(rules.size());
  for (const RulePtr& rule : rules) {
    const std::string_view adapter = rule->adapter();
    std::uint32_t id;
    if (auto it = adapter_ids.find(std::string(adapter)); it != adapter_ids.end()) {
      id = it->second;
    } else {
      if (set.adapters_.size() >= kU32Max) throw std::length_error("CompiledRuleSet supports at most u32::MAX adapters");
      id = static_cast<std::uint32_t>(set.adapters_.size());
      set.adapters_.emplace_back(adapter);
      adapter_ids.emplace(std::string(adapter), id);
    }
    set.entries_.push_back(CompiledRuleEntry{std::string(rule->payload()), id, rule->rule_type()});
  }

  // Lowering pass, into the slot array itself: slot i holds rule i's
  // condition until the rule pass compacts the kept slots to the front, so
  // the list is lowered into one array sized once. The keyword rules must
  // all be known to the shadowing test before the rule pass asks it.
  std::vector<bool> never(rules.size(), false);
  set.slots_.resize(rules.size());
  ShadowOracle oracle;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = *rules[i];
    std::optional<RuleOp> op = lower_rule(rule);
    if (rule.never_matches()) {
      never[i] = true;
      continue;
    }
    FoldedOp folded = fold_op(std::move(op));
    if (folded.kind == FoldedOp::Kind::Never) {
      never[i] = true;
      continue;
    }
    CompiledRuleSlot& slot = set.slots_[i];
    if (folded.kind == FoldedOp::Kind::Always) {
      slot.op = ops::Match{};
    } else if (folded.op) {
      slot.op = std::move(*folded.op);
    } else {
      slot.state = SlotState::Fallback;
    }
    if (slot.state == SlotState::Op) {
      if (const auto* kw = slot.op.get<ops::DomainKeyword>()) oracle.add_keyword(kw->keyword, i);
    }
  }
  oracle.seal_keywords();

  // Rule pass.
  DuplicateKeys seen(rules.size());
  IntervalUnion nets[2][2];  // [source][v6]
  bool earlier_resolve = false;
  bool earlier_process = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = *rules[i];
    const bool resolve = rule.should_resolve_ip();
    const bool process = rule.should_find_process();
    if (never[i]) {
      ++set.pruned_.never_match;
      continue;
    }
    CompiledRuleSlot& lowered = set.slots_[i];
    const bool has_op = lowered.state == SlotState::Op;
    const RuleOp& op = lowered.op;

    // Dropping a rule must not remove the first place where a lazy match
    // would stop for the data the rule asks for.
    const bool keeps_a_stop = (resolve && !earlier_resolve) || (process && !earlier_process);

    if (has_op) {
      if (auto text = canonical_text(op)) {
        const char head[3] = {static_cast<char>(rule.rule_type()), static_cast<char>(int(resolve) | (int(process) << 1)),
                              static_cast<char>(op.v.index())};
        if (!seen.insert(std::string_view(head, sizeof head), *text)) {
          ++set.pruned_.duplicates;
          continue;
        }
      }

      bool shadowed = false;
      if (const auto* d = op.get<ops::Domain>()) {
        const std::string_view s = d->domain;
        shadowed = oracle.suffix_covers(s) || oracle.keyword_occurs_in(s, i);
        if (!shadowed) {
          const std::size_t dot = s.find('.');
          if (dot != std::string_view::npos && dot > 0) shadowed = oracle.star_rest_known(s.substr(dot + 1));
        }
      } else if (const auto* sfx = op.get<ops::DomainSuffix>()) {
        shadowed = oracle.suffix_covers(sfx->suffix) || oracle.keyword_occurs_in(sfx->suffix, i);
        if (!shadowed && !sfx->suffix.empty()) oracle.add_suffix(sfx->suffix);
      } else if (const auto* kw = op.get<ops::DomainKeyword>()) {
        shadowed = oracle.keyword_occurs_in(kw->keyword, i);
      } else if (const auto* wc = op.get<ops::DomainWildcard>()) {
        if (auto rest = star_rest(wc->pattern)) {
          shadowed = oracle.suffix_covers_plain(*rest) || oracle.keyword_occurs_in(*rest, i, /*plain_only=*/true);
          if (!shadowed) oracle.add_star_rest(*rest);
        }
      }
      if (shadowed && !keeps_a_stop) {
        ++set.pruned_.shadowed;
        continue;
      }

      if (const auto* c = op.get<ops::IpCidr>()) {
        IntervalUnion& u = nets[c->source ? 1 : 0][c->family == IpAddr::Family::V6 ? 1 : 0];
        const IpRangeSet::Value first = join(c->first_hi, c->first_lo), last = join(c->last_hi, c->last_lo);
        if (u.covers(first, last) && !keeps_a_stop) {
          ++set.pruned_.covered;
          continue;
        }
        u.add(first, last);
      }
    }

    if (i >= kU32Max) throw std::length_error("CompiledRuleSet supports at most u32::MAX rules");
    const bool is_match = has_op && op.is<ops::Match>();
    CompiledRuleSlot& slot = set.slots_[kept];
    if (kept != i) slot = std::move(lowered);
    ++kept;
    slot.source_index = static_cast<std::uint32_t>(i);
    slot.adapter_index = set.entries_[i].adapter_index;
    slot.fallback_index = kNoFallbackIndex;
    slot.resolves_own_adapter = rule.rule_type() == RuleType::SubRule;
    slot.should_resolve_ip = resolve;
    slot.should_find_process = process;
    slot.rule_type = rule.rule_type();
    set.needs_ip_resolution_ |= resolve;
    set.needs_process_lookup_ |= process;
    if (is_match) break;
    earlier_resolve |= resolve;
    earlier_process |= process;
  }
  set.slots_.erase(set.slots_.begin() + static_cast<std::ptrdiff_t>(kept), set.slots_.end());
  // A list that lost most of its rules to the clean-up gives the rest back.
  if (kept < rules.size() / 2) set.slots_.shrink_to_fit();

  if (set.live() < set.source_ && log::enabled(log::Level::Debug, kRuleIrTarget)) {
    log::emit(log::Level::Debug, kRuleIrTarget, "rule IR clean-up passes pruned rules",
              {log::field("source", set.source_), log::field("live", set.live()),
               log::field("duplicates", set.pruned_.duplicates), log::field("shadowed", set.pruned_.shadowed),
               log::field("covered", set.pruned_.covered), log::field("never_match", set.pruned_.never_match)});
  }

  if (set.live() > kIndexThreshold) set.build_domain_index();
  set.build_packed();
  return set;
}

void CompiledRuleSet::build_domain_index() {
  constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  for (CompiledRuleSlot& slot : slots_) {
    if (slot.state != SlotState::Op) continue;
    const bool domain_op = slot.op.is<ops::Domain>() || slot.op.is<ops::DomainSuffix>() ||
                           slot.op.is<ops::DomainWildcard>();
    if (!domain_op) continue;
    if (slot.source_index >= kU32Max) throw std::length_error("DomainIndex supports at most u32::MAX source rules");
    const std::uint32_t value = slot.source_index + 1;
    const std::string_view payload = entries_[slot.source_index].payload;
    bool indexed = false;
    switch (slot.rule_type) {
      case RuleType::Domain:
        if (indexable_pattern(payload)) {
          indexed = domain_index_.insert(slot.op.get<ops::Domain>()->domain, DomainIndex::Kind::Exact, value);
        }
        break;
      case RuleType::DomainSuffix:
        if (indexable_pattern(payload)) {
          indexed = domain_index_.insert_suffix(slot.op.get<ops::DomainSuffix>()->suffix, value);
        }
        break;
      case RuleType::DomainWildcard:
        if (payload.starts_with("*.")) {
          const std::string_view rest = payload.substr(2);
          if (indexable_pattern(rest) && rest.find('*') == std::string_view::npos) {
            indexed = domain_index_.insert(ascii_lower(rest), DomainIndex::Kind::OneLabel, value);
          }
        }
        break;
      default: break;
    }
    if (indexed) slot.state = SlotState::Indexed;
  }
  domain_index_.seal();
  has_domain_index_ = true;
}

// ---- matching form ----

namespace {

// Cheaper ops first among the children of a logic op.
int cost_rank(packed::Code c) noexcept {
  using packed::Code;
  switch (c) {
    case Code::Match:
    case Code::Network:
    case Code::Dscp:
    case Code::InType:
    case Code::Port: return 0;
    case Code::CidrV4: return 1;
    case Code::CidrV6: return 2;
    case Code::Domain:
    case Code::DomainSuffix:
    case Code::ProcessName:
    case Code::InName:
    case Code::InUser: return 3;
    case Code::DomainKeyword: return 4;
    case Code::And:
    case Code::Or:
    case Code::Not: return 5;
    case Code::Native:
    case Code::Fallback: return 6;
  }
  return 6;
}

template <class Key>
void fill_cidr_table(packed::CidrTable<Key>& t, std::vector<std::tuple<Key, Key, std::uint32_t>> nets) {
  using Table = packed::CidrTable<Key>;
  // By first address; an enclosing network before the networks inside it;
  // equal networks in slot order.
  std::sort(nets.begin(), nets.end(), [](const auto& x, const auto& y) {
    if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
    if (std::get<1>(x) != std::get<1>(y)) return std::get<1>(x) > std::get<1>(y);
    return std::get<2>(x) < std::get<2>(y);
  });
  t.first.reserve(nets.size());
  t.last.reserve(nets.size());
  t.parent.reserve(nets.size());
  t.best.reserve(nets.size());
  std::vector<std::uint32_t> open;  // the chain of networks enclosing the current one
  for (const auto& [first, last, pos] : nets) {
    while (!open.empty() && t.last[open.back()] < first) open.pop_back();
    const std::uint32_t parent = open.empty() ? Table::kNone : open.back();
    const auto index = static_cast<std::uint32_t>(t.first.size());
    t.first.push_back(first);
    t.last.push_back(last);
    t.parent.push_back(parent);
    t.best.push_back(parent == Table::kNone ? pos : std::min(pos, t.best[parent]));
    open.push_back(index);
  }
}

}  // namespace

std::uint32_t CompiledRuleSet::pool_string(std::string_view s) {
  if (pool_.size() + s.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("CompiledRuleSet supports at most u32::MAX bytes of operand text");
  }
  const auto offset = static_cast<std::uint32_t>(pool_.size());
  pool_.append(s);
  return offset;
}

bool CompiledRuleSet::has_native(const packed::Op& op) const noexcept {
  switch (op.code) {
    case packed::Code::Native:
    case packed::Code::Fallback: return true;
    case packed::Code::And:
    case packed::Code::Or:
      for (std::uint32_t i = op.a; i < op.b; ++i)
        if (has_native(ops_[i])) return true;
      return false;
    case packed::Code::Not: return has_native(ops_[op.a]);
    default: return false;
  }
}

packed::Op CompiledRuleSet::pack_op(const RuleOp& rule_op) {
  using packed::Code;
  packed::Op out;
  const auto text = [&](Code code, std::string_view s) {
    out.code = code;
    out.a = pool_string(s);
    out.b = static_cast<std::uint32_t>(s.size());
  };
  const auto port = [&](packed::PortField field, const PortMatcher& pm) {
    if (pm.kind() == PortMatcher::Kind::List) return false;
    out.code = Code::Port;
    out.flag = field;
    out.a = pm.low();
    out.b = pm.kind() == PortMatcher::Kind::Single ? pm.low() : pm.high();
    return true;
  };
  const auto children = [&](Code code, const std::vector<RuleOp>& list) {
    std::vector<packed::Op> kids;
    kids.reserve(list.size());
    for (const RuleOp& c : list) kids.push_back(pack_op(c));
    // The children are pure tests; when none calls out of the matcher their
    // order cannot change the answer, so the cheap ones go first.
    const bool all_inline =
        std::none_of(kids.begin(), kids.end(), [this](const packed::Op& k) { return has_native(k); });
    if (all_inline) {
      std::stable_sort(kids.begin(), kids.end(), [](const packed::Op& x, const packed::Op& y) {
        return cost_rank(x.code) < cost_rank(y.code);
      });
    }
    out.code = code;
    out.a = static_cast<std::uint32_t>(ops_.size());
    ops_.insert(ops_.end(), kids.begin(), kids.end());
    out.b = static_cast<std::uint32_t>(ops_.size());
  };

  if (const auto* o = rule_op.get<ops::Domain>()) {
    text(Code::Domain, o->domain);
  } else if (const auto* o = rule_op.get<ops::DomainSuffix>()) {
    text(Code::DomainSuffix, o->suffix);
  } else if (const auto* o = rule_op.get<ops::DomainKeyword>()) {
    text(Code::DomainKeyword, o->keyword);
    out.c = char_class_mask(o->keyword);
  } else if (const auto* o = rule_op.get<ops::ProcessName>()) {
    text(Code::ProcessName, o->name);
  } else if (const auto* o = rule_op.get<ops::InName>()) {
    text(Code::InName, o->name);
  } else if (const auto* o = rule_op.get<ops::InUser>()) {
    text(Code::InUser, o->user);
  } else if (const auto* o = rule_op.get<ops::IpCidr>()) {
    out.flag = o->source ? 1 : 0;
    if (o->family == IpAddr::Family::V4) {
      out.code = Code::CidrV4;
      out.a = static_cast<std::uint32_t>(o->first_lo);
      out.b = static_cast<std::uint32_t>(o->last_lo);
    } else {
      out.code = Code::CidrV6;
      out.a = static_cast<std::uint32_t>(nets6_.size());
      nets6_.push_back(packed::Net6{o->first_hi, o->first_lo, o->last_hi, o->last_lo});
    }
  } else if (const auto* o = rule_op.get<ops::SrcPort>(); o && port(packed::kSrcPort, o->matcher)) {
  } else if (const auto* o = rule_op.get<ops::DstPort>(); o && port(packed::kDstPort, o->matcher)) {
  } else if (const auto* o = rule_op.get<ops::InPort>(); o && port(packed::kInPort, o->matcher)) {
  } else if (const auto* o = rule_op.get<ops::Dscp>()) {
    out.code = Code::Dscp;
    out.a = o->value;
  } else if (const auto* o = rule_op.get<ops::NetworkType>()) {
    out.code = Code::Network;
    out.a = o->network;
  } else if (const auto* o = rule_op.get<ops::InType>()) {
    out.code = Code::InType;
    out.a = (o->http ? packed::kHttp : 0u) | (o->https ? packed::kHttps : 0u) | (o->socks5 ? packed::kSocks5 : 0u) |
            (o->tproxy ? packed::kTProxy : 0u) | (o->inner ? packed::kInner : 0u);
  } else if (rule_op.is<ops::Match>()) {
    out.code = Code::Match;
  } else if (const auto* o = rule_op.get<ops::And>()) {
    children(Code::And, o->children);
  } else if (const auto* o = rule_op.get<ops::Or>()) {
    children(Code::Or, o->children);
  } else if (const auto* o = rule_op.get<ops::Not>()) {
    const packed::Op child = pack_op(*o->child);
    out.code = Code::Not;
    out.a = static_cast<std::uint32_t>(ops_.size());
    ops_.push_back(child);
  } else {
    out.code = Code::Native;
    out.a = static_cast<std::uint32_t>(native_.size());
    native_.push_back(&rule_op);
  }
  return out;
}

namespace {

// Necessary conditions as a disjunction of at most two field ranges; none
// (`always`) when nothing cheap is known.
struct GuardAtoms {
  struct Atom {
    std::uint8_t field = packed::kGuardZero;
    std::uint32_t low = 0, high = 0;
  };
  bool always = true;
  int count = 0;
  Atom atoms[2];

  static GuardAtoms one(std::uint8_t field, std::uint32_t low, std::uint32_t high) {
    GuardAtoms g;
    if (high > 0xFFFF || low > high) return g;
    g.always = false;
    g.count = 1;
    g.atoms[0] = {field, low, high};
    return g;
  }
  // Lower is more selective.
  int score() const noexcept {
    if (always) return 100;
    int worst = 0;
    for (int i = 0; i < count; ++i) {
      const Atom& a = atoms[i];
      int rank = 0;
      if (a.field == packed::kGuardNetwork) {
        rank = 2;
      } else if (a.field == packed::kGuardHostLen && a.high != a.low) {
        rank = 4;
      } else if (a.high - a.low > 1024) {
        rank = 3;
      }
      worst = std::max(worst, rank);
    }
    return worst + (count - 1);
  }
};

}  // namespace

packed::Guard CompiledRuleSet::guard_of(const packed::Op& op) const noexcept {
  using packed::Code;
  const auto atoms_of = [this](const auto& self, const packed::Op& o) -> GuardAtoms {
    switch (o.code) {
      case Code::Port: {
        const std::uint8_t field = o.flag == packed::kSrcPort   ? packed::kGuardSrcPort
                                   : o.flag == packed::kDstPort ? packed::kGuardDstPort
                                                                : packed::kGuardInPort;
        return GuardAtoms::one(field, o.a, o.b);
      }
      case Code::Network: return GuardAtoms::one(packed::kGuardNetwork, o.a, o.a);
      case Code::Dscp: return GuardAtoms::one(packed::kGuardDscp, o.a, o.a);
      case Code::ProcessName: return GuardAtoms::one(packed::kGuardProcessLen, o.b, o.b);
      case Code::Domain:
        // Host lengths are capped at 65535, so only shorter names are exact.
        return o.b < 0xFFFF ? GuardAtoms::one(packed::kGuardHostLen, o.b, o.b) : GuardAtoms{};
      case Code::DomainSuffix: {
        // A matching host ends with the suffix (the operand is lower-cased).
        if (o.b == 0) return GuardAtoms{};
        const auto last = static_cast<unsigned char>(pool_[o.a + o.b - 1]);
        return GuardAtoms::one(packed::kGuardHostLast, last, last);
      }
      case Code::DomainKeyword:
        return o.b == 0 ? GuardAtoms{} : GuardAtoms::one(packed::kGuardHostLen, o.b, 0xFFFF);
      case Code::And: {
        GuardAtoms best;
        for (std::uint32_t i = o.a; i < o.b; ++i) {
          GuardAtoms g = self(self, ops_[i]);
          if (g.score() < best.score()) best = g;
        }
        return best;
      }
      case Code::Or: {
        GuardAtoms out;
        out.always = false;
        for (std::uint32_t i = o.a; i < o.b; ++i) {
          const GuardAtoms g = self(self, ops_[i]);
          if (g.always) return GuardAtoms{};
          for (int j = 0; j < g.count; ++j) {
            const GuardAtoms::Atom& a = g.atoms[j];
            bool merged = false;
            for (int k = 0; k < out.count; ++k) {
              if (out.atoms[k].field == a.field) {
                out.atoms[k].low = std::min(out.atoms[k].low, a.low);
                out.atoms[k].high = std::max(out.atoms[k].high, a.high);
                merged = true;
              }
            }
            if (merged) continue;
            if (out.count == 2) return GuardAtoms{};
            out.atoms[out.count++] = a;
          }
        }
        if (out.count == 0) return GuardAtoms{};
        return out;
      }
      default: return GuardAtoms{};
    }
  };
  packed::Guard out;  // always true
  // A keyword needs its character classes in the host, and so does an AND
  // with keyword children.
  if (op.code == Code::DomainKeyword) {
    out.host_chars = op.c;
  } else if (op.code == Code::And) {
    for (std::uint32_t i = op.a; i < op.b; ++i)
      if (ops_[i].code == Code::DomainKeyword) out.host_chars |= ops_[i].c;
  }
  const GuardAtoms g = atoms_of(atoms_of, op);
  if (g.always) return out;
  for (int i = 0; i < 2; ++i) {
    if (i < g.count) {
      out.field[i] = g.atoms[i].field;
      out.low[i] = static_cast<std::uint16_t>(g.atoms[i].low);
      out.span[i] = static_cast<std::uint16_t>(g.atoms[i].high - g.atoms[i].low);
    } else {
      out.field[i] = packed::kGuardZero;  // [1, 1] on a zero: never
      out.low[i] = 1;
      out.span[i] = 0;
    }
  }
  return out;
}

void CompiledRuleSet::build_packed() {
  const std::size_t n = slots_.size();
  ops_.assign(n, packed::Op{});
  first_resolve_pos_ = first_process_pos_ = static_cast<std::uint32_t>(n);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> nets4[2];
  std::vector<std::tuple<IpRangeSet::Value, IpRangeSet::Value, std::uint32_t>> nets6[2];
  for (std::size_t p = 0; p < n; ++p) {
    const CompiledRuleSlot& slot = slots_[p];
    const auto pos = static_cast<std::uint32_t>(p);
    if (slot.should_resolve_ip) first_resolve_pos_ = std::min(first_resolve_pos_, pos);
    if (slot.should_find_process) first_process_pos_ = std::min(first_process_pos_, pos);
    packed::Op op;
    if (slot.state == SlotState::Fallback) {
      op.code = packed::Code::Fallback;
      op.a = pos;
    } else {
      op = pack_op(slot.op);
    }
    ops_[p] = op;
    if (slot.state == SlotState::Indexed) continue;
    if (const auto* c = slot.op.get<ops::IpCidr>(); c && slot.state == SlotState::Op) {
      const int side = c->source ? 1 : 0;
      if (c->family == IpAddr::Family::V4) {
        nets4[side].emplace_back(static_cast<std::uint32_t>(c->first_lo), static_cast<std::uint32_t>(c->last_lo), pos);
      } else {
        nets6[side].emplace_back(join(c->first_hi, c->first_lo), join(c->last_hi, c->last_lo), pos);
      }
      continue;
    }
    if (op.code == packed::Code::DomainKeyword && op.b != 0 && slot.state == SlotState::Op) {
      keywords_.add(std::string_view(pool_.data() + op.a, op.b), pos);
      continue;
    }
    scan_ops_.push_back(op);
    scan_guards_.push_back(guard_of(op));
    scan_pos_.push_back(pos);
  }
  keywords_.seal();
  for (int side = 0; side < 2; ++side) {
    fill_cidr_table(cidr4_[side], std::move(nets4[side]));
    fill_cidr_table(cidr6_[side], std::move(nets6[side]));
  }
  ops_.shrink_to_fit();
  has_keyword_ops_ = std::any_of(ops_.begin(), ops_.end(),
                                 [](const packed::Op& o) { return o.code == packed::Code::DomainKeyword; });
  scan_ops_.shrink_to_fit();
  scan_guards_.shrink_to_fit();
  scan_pos_.shrink_to_fit();
}

void CompiledRuleSet::attach_fallback_rules(RuleList rules) {
  for (CompiledRuleSlot& slot : slots_) {
    if (slot.state != SlotState::Fallback) continue;
    if (slot.source_index >= rules.size() || !rules[slot.source_index]) {
      throw std::logic_error("each compiled slot maps to one source rule");
    }
    if (fallback_rules_.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("CompiledRuleSet supports at most u32::MAX fallback rules");
    }
    slot.fallback_index = static_cast<std::uint32_t>(fallback_rules_.size());
    fallback_rules_.push_back(std::move(rules[slot.source_index]));
  }
}

}  // namespace quarn
