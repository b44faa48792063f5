#pragma once
// The compiled rule list the dispatcher matches connections against.
//
// CompiledRuleSet::build turns an ordered rule list into slots:
//  - a rule whose condition is a flat test is lowered into a RuleOp that the
//    matcher evaluates inline, without calling the rule object;
//  - rules that can never be the first match leave no slot: rules that never
//    match, duplicates, domain rules shadowed by earlier domain rules, IP-CIDR
//    rules covered by earlier ones, and everything behind an unconditional
//    match;
//  - lists of more than 64 slots get a DomainIndex for their exact, suffix and
//    single-label wildcard domain rules;
//  - the keyword rules are matched all at once by a KeywordAutomaton;
//  - the remaining rules stay rule objects ("fallback" slots), attached once
//    by attach_fallback_rules and asked through their own operations.
// The set is immutable once attached and is read concurrently without locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/metadata.h"
#include "common/rule.h"
#include "rules/geosite.h"
#include "rules/ip_ranges.h"
#include "rules/rule_set.h"
#include "rules/rule_types.h"
#include "rules/wildcard.h"
#include "tunnel/match_engine.h"

namespace quarn {

// DOMAIN-REGEX condition: the rule's expression, guarded by a literal
// pre-check when the pattern has no metacharacter.
class RegexMatcher {
 public:
  RegexMatcher(std::string_view pattern, RegexPtr regex);
  // Unanchored search in the host.
  bool matches(std::string_view host) const noexcept;
  const std::optional<std::string>& literal() const noexcept { return literal_; }
  const RegexPtr& regex() const noexcept { return regex_; }

 private:
  std::optional<std::string> literal_;
  RegexPtr regex_;
};

// GEOSITE condition: the database and the category keys it resolved to, with
// each key's tables looked up once.
struct GeositeCondition {
  struct Tables {
    const DomainTrie<void>* trie = nullptr;
    const std::vector<std::string>* keywords = nullptr;
    const std::vector<GeositeDB::Regex>* regexes = nullptr;
  };
  std::shared_ptr<const GeositeDB> db;
  std::vector<std::string> keys;
  std::vector<Tables> tables;  // one per key

  bool matches(std::string_view host) const;
};

// IP-SUFFIX condition (values and masks with the address read big-endian).
struct IpSuffixMatcher {
  bool is_v6 = false;
  std::uint32_t v4_value = 0, v4_mask = 0;
  std::uint64_t v6_value_lo = 0, v6_value_hi = 0, v6_mask_lo = 0, v6_mask_hi = 0;
};

// The compiled conditions.
namespace ops {
enum class PathKind : std::uint8_t { Regex, PathPrefix, FileName };
struct ProcessPath {
  PathKind kind = PathKind::FileName;
  RegexPtr regex;  // Regex
  ShortStr text;   // PathPrefix, FileName
};
struct Domain {
  std::string domain;  // ASCII lower case
};
struct DomainSuffix {
  std::string suffix;
};
struct DomainKeyword {
  std::string keyword;
};
struct DomainRegex {
  std::unique_ptr<RegexMatcher> matcher;
};
struct DomainWildcard {
  DomainWildcardMatcher matcher;
  std::string pattern;  // as written
};
// IP-CIDR / SRC-IP-CIDR: the network as its first and last address, each as
// high and low 64-bit halves of the address number (IPv4 in the low half).
struct IpCidr {
  std::uint64_t first_hi = 0, first_lo = 0;
  std::uint64_t last_hi = 0, last_lo = 0;
  IpAddr::Family family = IpAddr::Family::V4;
  std::uint8_t prefix = 0;
  bool source = false;
};
struct SrcPort {
  PortMatcher matcher;
};
struct DstPort {
  PortMatcher matcher;
};
struct InPort {
  PortMatcher matcher;
};
struct Dscp {
  std::uint8_t value = 0;
};
struct ProcessName {
  std::string name;  // as written
};
struct ProcessNameRegex {
  RegexPtr regex;
};
struct ProcessNameWildcard {
  RegexPtr regex;
};
struct NetworkType {
  std::uint8_t network = 0;  // 0 tcp, 1 udp
};
struct Uid {
  std::uint32_t uid = 0;
};
struct InName {
  std::string name;
};
struct InType {
  bool http = false, https = false, socks5 = false, tproxy = false, inner = false;
};
struct InUser {
  std::string user;
};
struct Match {};
struct Geosite {
  std::unique_ptr<GeositeCondition> condition;
};
struct InRuleSet {
  RuleSetPtr set;
};
struct IpRangeSet {
  ::quarn::IpRangeSet::Ptr v4;
  ::quarn::IpRangeSet::Ptr v6;
  bool source = false;
};
struct IpSuffix {
  std::unique_ptr<IpSuffixMatcher> matcher;
  bool source = false;
};
struct And {
  std::vector<RuleOp> children;
};
struct Or {
  std::vector<RuleOp> children;
};
struct Not {
  std::unique_ptr<RuleOp> child;
};
}  // namespace ops

struct RuleOp {
  using Variant = std::variant<ops::ProcessPath, ops::Domain, ops::DomainSuffix, ops::DomainKeyword, ops::DomainRegex,
                               ops::DomainWildcard, ops::IpCidr, ops::SrcPort, ops::DstPort, ops::InPort, ops::Dscp,
                               ops::ProcessName, ops::ProcessNameRegex, ops::ProcessNameWildcard, ops::NetworkType,
                               ops::Uid, ops::InName, ops::InType, ops::InUser, ops::Match, ops::Geosite,
                               ops::InRuleSet, ops::IpRangeSet, ops::IpSuffix, ops::And, ops::Or, ops::Not>;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RuleOp>)
  RuleOp(T&& op) : v(std::forward<T>(op)) {}  // NOLINT: implicit by design
  RuleOp(RuleOp&&) noexcept = default;
  RuleOp& operator=(RuleOp&&) noexcept = default;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v);
  }

  Variant v;
};

// How a slot is answered.
enum class SlotState : std::uint8_t {
  Op,        // `op` is evaluated by scans
  Indexed,   // answered by the domain index; scans skip it (the op is kept
             // for hosts the index leaves to the scan)
  Fallback,  // the rule object at `fallback_index` decides
};

inline constexpr std::uint32_t kNoFallbackIndex = 0xFFFFFFFFu;

// The matching form of the compiled conditions: every op of the set (slot
// conditions and the children of AND, OR and NOT) in one array of small
// fixed-size records, children as index ranges into the same array. Short
// operands sit in the record itself, strings in one shared character pool;
// the ops without an inline form point back at their RuleOp.
namespace packed {
enum class Code : std::uint8_t {
  Fallback,       // a = slot position; only at the top of a slot
  Match,
  Domain,         // a = pool offset, b = length
  DomainSuffix,   // a, b as Domain
  DomainKeyword,  // a, b as Domain; c = character-class mask of the keyword
  ProcessName,    // a, b as Domain
  InName,         // a, b as Domain
  InUser,         // a, b as Domain
  CidrV4,         // a = first address, b = last address; flag = source
  CidrV6,         // a = index into the IPv6 network table; flag = source
  Port,           // a = low, b = high; flag = PortField
  Dscp,           // a = value
  Network,        // a = 0 tcp, 1 udp
  InType,         // a = accepted inbound types (InTypeBit mask)
  And,            // children [a, b)
  Or,             // children [a, b)
  Not,            // child a
  Native,         // a = index into the table of RuleOp pointers
};
enum PortField : std::uint8_t { kSrcPort = 0, kDstPort = 1, kInPort = 2 };
enum InTypeBit : std::uint32_t { kHttp = 1, kHttps = 2, kSocks5 = 4, kTProxy = 8, kInner = 16 };

struct Op {
  Code code = Code::Match;
  std::uint8_t flag = 0;
  std::uint16_t reserved = 0;
  std::uint32_t a = 0, b = 0, c = 0;
};
static_assert(sizeof(Op) == 16);

// A necessary condition of a slot, checked before its op: one or two ranges
// of cheap connection fields, at least one of which must hold. Rejecting
// most slots this way keeps the scan loop free of mispredicted dispatch.
enum GuardField : std::uint8_t {
  kGuardZero = 0,  // always 0: with range [0, 0] always true, [1, 1] never
  kGuardSrcPort,
  kGuardDstPort,
  kGuardInPort,
  kGuardNetwork,
  kGuardProcessLen,  // length of the process name (capped at 65535)
  kGuardHostLen,     // length of the chosen host (capped at 65535)
  kGuardDscp,        // 256 when absent
  kGuardHostLast,    // last byte of the chosen host, ASCII lower-cased; 256 when empty
  kGuardFieldCount,
};
struct Guard {
  std::uint8_t field[2] = {kGuardZero, kGuardZero};
  std::uint16_t low[2] = {0, 1};
  std::uint16_t span[2] = {0, 0};  // the range is [low, low + span]
  // Character classes (char_class_mask) the host must contain as well.
  std::uint32_t host_chars = 0;
};

struct Net6 {
  std::uint64_t first_hi = 0, first_lo = 0, last_hi = 0, last_lo = 0;
};

// The IP-CIDR conditions of top-level slots with one source flag and one
// address family. Prefix networks are nested or disjoint, so the table is a
// containment forest sorted by first address: the last network starting at
// or before an address, or one of its ancestors, is the innermost one
// containing it, and each entry records the smallest slot position on its
// ancestor chain - the first slot whose network contains the address.
template <class Key>
struct CidrTable {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<Key> first;
  std::vector<Key> last;
  std::vector<std::uint32_t> parent;
  std::vector<std::uint32_t> best;

  // The smallest slot position whose network contains `addr`, or kNone.
  std::uint32_t find(Key addr) const noexcept;
  bool empty() const noexcept { return first.empty(); }
};
}  // namespace packed

struct CompiledRuleSlot {
  RuleOp op = ops::Match{};  // unused for Fallback slots
  SlotState state = SlotState::Op;
  std::uint32_t source_index = 0;
  std::uint32_t adapter_index = 0;
  std::uint32_t fallback_index = kNoFallbackIndex;
  bool resolves_own_adapter = false;  // SUB-RULE: the rule object names the adapter
  bool should_resolve_ip = false;
  bool should_find_process = false;
  RuleType rule_type = RuleType::Match;
};

struct CompiledRuleEntry {
  std::string payload;
  std::uint32_t adapter_index = 0;
  RuleType rule_type = RuleType::Match;
};

// How many rules each clean-up pass removed.
struct PruneCounts {
  std::size_t duplicates = 0;
  std::size_t shadowed = 0;
  std::size_t covered = 0;
  std::size_t never_match = 0;
};

class CompiledRuleSet {
 public:
  CompiledRuleSet() = default;
  CompiledRuleSet(CompiledRuleSet&&) noexcept = default;
  CompiledRuleSet& operator=(CompiledRuleSet&&) noexcept = default;

  // Compiles the rules (read, not taken). Never fails for real inputs; the
  // u32 limits of the layout throw std::length_error.
  static CompiledRuleSet build(std::span<const RulePtr> rules);
  // Takes the same rules, in the same order, and keeps those that fallback
  // slots need. Call once, right after build, before any match.
  void attach_fallback_rules(RuleList rules);

  // The lazy match: stops with NeedsMore at the first slot that could still
  // match but needs a destination IP or the owning process that is missing
  // and not yet attempted. Every call starts from the first slot.
  CompiledMatch match_rules_lazy_owned_after_attempts(const Metadata& metadata, bool ip_attempted,
                                                      bool process_attempted, MatchContext* ctx = nullptr) const;
  // The plain match: never stops; missing data makes a condition false.
  CompiledMatch match_rules(const Metadata& metadata, MatchContext* ctx = nullptr) const;

  const std::vector<CompiledRuleSlot>& slots() const noexcept { return slots_; }
  const std::vector<std::string>& adapters() const noexcept { return adapters_; }
  const std::vector<CompiledRuleEntry>& entries() const noexcept { return entries_; }
  const RuleList& fallback_rules() const noexcept { return fallback_rules_; }
  std::size_t source() const noexcept { return source_; }
  std::size_t live() const noexcept { return slots_.size(); }
  const DomainIndex& domain_index() const noexcept { return domain_index_; }
  bool has_domain_index() const noexcept { return has_domain_index_; }
  bool needs_ip_resolution() const noexcept { return needs_ip_resolution_; }
  bool needs_process_lookup() const noexcept { return needs_process_lookup_; }
  const PruneCounts& prune_counts() const noexcept { return pruned_; }

  // Result of scanning a slot range: a match (slot and adapter), no match, or
  // (lazy scans only) a stop at a slot.
  struct ScanResult {
    enum class Kind : std::uint8_t { Matched, NoMatch, Stop };
    Kind kind = Kind::NoMatch;
    std::size_t slot = 0;
    std::string_view adapter;
  };
  // Scans slots [start, end) in order. `eval_indexed` also evaluates indexed
  // slots (used when the index cannot answer for the host).
  template <bool Lazy>
  ScanResult scan_range_ctl(std::size_t start, std::size_t end, const ScanContext& ctx, bool eval_indexed) const;

 private:
  template <bool Lazy>
  CompiledMatch run(const Metadata& metadata, bool ip_attempted, bool process_attempted, MatchContext* ctx) const;
  CompiledMatch to_match(const ScanResult& r, const ScanContext& ctx) const;
  void build_domain_index();

  template <bool Lazy>
  std::size_t first_stop(const ScanContext& ctx) const noexcept;
  ScanResult slot_result(std::size_t pos, const ScanContext& ctx) const;
  bool eval_packed(const packed::Op& op, const ScanContext& ctx) const;
  void build_packed();
  packed::Op pack_op(const RuleOp& op);
  bool has_native(const packed::Op& op) const noexcept;
  packed::Guard guard_of(const packed::Op& op) const noexcept;
  std::uint32_t pool_string(std::string_view s);

  std::vector<CompiledRuleSlot> slots_;
  // Matching form. ops_[p] is the condition of slot p; the children of logic
  // ops follow the slot conditions.
  std::vector<packed::Op> ops_;
  // The slots the ordinary scan evaluates, in order: answered neither by the
  // domain index, nor by a CIDR table, nor by the keyword automaton. scan_ops_[k] is a copy of the condition
  // of slot scan_pos_[k], so the scan reads one dense array.
  std::vector<packed::Op> scan_ops_;
  std::vector<packed::Guard> scan_guards_;
  std::vector<std::uint32_t> scan_pos_;
  bool has_keyword_ops_ = false;
  std::string pool_;
  std::vector<const RuleOp*> native_;
  std::vector<packed::Net6> nets6_;
  packed::CidrTable<std::uint32_t> cidr4_[2];      // [source]
  packed::CidrTable<IpRangeSet::Value> cidr6_[2];  // [source]
  // The non-empty DOMAIN-KEYWORD conditions of top-level slots, with their
  // slot positions as values.
  KeywordAutomaton keywords_;
  // First slot positions with should_resolve_ip / should_find_process
  // (the slot count when none).
  std::uint32_t first_resolve_pos_ = 0;
  std::uint32_t first_process_pos_ = 0;
  std::vector<std::string> adapters_;
  std::vector<CompiledRuleEntry> entries_;
  RuleList fallback_rules_;
  std::size_t source_ = 0;
  DomainIndex domain_index_;
  bool has_domain_index_ = false;
  bool needs_ip_resolution_ = false;
  bool needs_process_lookup_ = false;
  PruneCounts pruned_;
};

// Lowering of one rule: compile_op from the rule type and payload, else
// lower_native through the rule's concrete type. Nothing: a fallback slot.
std::optional<RuleOp> lower_rule(const Rule& rule);
std::optional<RuleOp> compile_op(RuleType type, std::string_view payload);
std::optional<RuleOp> lower_native(const Rule& rule);
// The ops of the children of an AND or OR rule; nothing when any child has none.
std::optional<std::vector<RuleOp>> lower_children(const RuleList& children);

// Folding of constant conditions. An absent op (a fallback slot) is kept.
struct FoldedOp {
  enum class Kind : std::uint8_t { Never, Always, Op };
  Kind kind = Kind::Op;
  std::optional<RuleOp> op;  // Kind::Op; empty for a fallback slot
};
FoldedOp fold_op(std::optional<RuleOp> op);

// The lower-cased rest of a "*.rest" wildcard pattern whose rest is ASCII,
// not empty and free of "*".
std::optional<std::string> star_rest(std::string_view pattern);
// True for a non-empty pure-ASCII text that does not start with "+", "*" or
// ".", does not end with "." and holds no "..".
bool indexable_pattern(std::string_view text) noexcept;

// Build-time record of the kept domain rules, for the shadowing test. The
// keyword rules are known in advance: the earliest keyword rule occurring in
// a text is always kept (an earlier one inside it, or an equal one, would
// occur in the text too), so "a kept keyword before rule i occurs in the
// text" is "the earliest keyword rule occurring in it comes before i", which
// one automaton pass answers.
class ShadowOracle {
 public:
  // True when the domain itself, or a tail of it starting right after a ".",
  // is a kept suffix.
  bool suffix_covers(std::string_view domain) const;
  // Like suffix_covers, counting only suffixes without the letters k and s
  // (those two also match the Kelvin sign and the long s in wildcards).
  bool suffix_covers_plain(std::string_view domain) const;
  // True when a keyword of a rule before `rule` occurs in the text; with
  // `plain_only`, counting only keywords without k and s.
  bool keyword_occurs_in(std::string_view text, std::size_t rule, bool plain_only = false) const;
  bool star_rest_known(std::string_view rest) const { return star_rests_.contains(rest); }

  void add_suffix(std::string_view s) { suffixes_.emplace(s); }
  // Every non-empty keyword of a rule that reaches the shadowing test, in
  // rule order, before the first query.
  void add_keyword(std::string_view k, std::size_t rule);
  void seal_keywords();
  void add_star_rest(std::string_view r) { star_rests_.emplace(r); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  KeywordAutomaton keywords_;
  KeywordAutomaton plain_keywords_;
  Set suffixes_;
  Set star_rests_;
};

}  // namespace quarn
