#pragma once
// Matching a connection against a compiled rule list: the result type, the
// per-call scan context, the domain index that finds the first exact, suffix
// or single-label wildcard rule with one trie walk, and the inline tests the
// compiled conditions use. The compiled list itself is in tunnel/rule_ir.h.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/metadata.h"
#include "common/net.h"
#include "common/rule.h"
#include "rules/ip_ranges.h"

namespace quarn {

struct RuleOp;
namespace ops {
struct ProcessPath;
}

// The outcome of one match call. A Matched value borrows its texts from the
// compiled set (or from the SUB-RULE object that named the adapter); it is
// valid for as long as the caller holds the set.
struct CompiledMatch {
  enum class Kind : std::uint8_t { Matched, NeedsMore, NoMatch };

  Kind kind = Kind::NoMatch;
  // Matched.
  std::string_view adapter;
  std::string_view payload;
  std::size_t rule_index = 0;
  RuleType rule_type = RuleType::Match;
  // NeedsMore: what the caller should obtain before matching again.
  bool resolve_ip = false;
  bool find_process = false;

  static CompiledMatch no_match() noexcept { return {}; }
  static CompiledMatch needs_more(bool resolve_ip, bool find_process) noexcept {
    CompiledMatch m;
    m.kind = Kind::NeedsMore;
    m.resolve_ip = resolve_ip;
    m.find_process = find_process;
    return m;
  }
  static CompiledMatch matched(std::string_view adapter, std::string_view payload, std::size_t rule_index,
                               RuleType rule_type) noexcept {
    CompiledMatch m;
    m.kind = Kind::Matched;
    m.adapter = adapter;
    m.payload = payload;
    m.rule_index = rule_index;
    m.rule_type = rule_type;
    return m;
  }

  bool is_matched() const noexcept { return kind == Kind::Matched; }
  bool is_needs_more() const noexcept { return kind == Kind::NeedsMore; }
  bool is_no_match() const noexcept { return kind == Kind::NoMatch; }
};

// What one match call reads, prepared once per call.
struct ScanContext {
  struct Addr {
    bool present = false;
    IpAddr::Family family = IpAddr::Family::V4;
    // The address as a number (IPv4 in the low 32 bits), in 64-bit halves.
    std::uint64_t hi = 0, lo = 0;
  };

  ScanContext(const Metadata& m, bool ip_attempted, bool process_attempted, MatchContext* match_context) noexcept;

  // The sniffed host when known, else the host; used as stored.
  std::string_view host;
  const Metadata* metadata;
  bool ip_attempted;
  bool process_attempted;
  MatchContext* match_context;
  Addr source;
  Addr destination;
  // char_class_mask of the host, when the matcher filled it in (all bits
  // set otherwise): a keyword with a class the host lacks cannot occur in it.
  std::uint32_t host_chars = ~std::uint32_t{0};
};

// One bit per class of bytes (ASCII letters folded to lower case, then the
// low five bits), for a cheap "cannot contain" test before a substring search.
std::uint32_t char_class_mask(std::string_view s) noexcept;

// The domain index of a large compiled list. Each node of the label tree
// (labels walked from the last one) carries up to three values: `exact` for the
// node's own name, `one_label` for names with exactly one non-empty label in
// front of it, `any_depth` for names with one or more labels in front. A value
// is a source index + 1 (0 is empty) and is written only while empty, so the
// first rule in source order keeps each (node, kind). Labels are stored
// ASCII-lower-cased; queries fold ASCII upper case and compare every other
// byte exactly. Nothing is trimmed and trailing dots are not removed: a host
// ending in "." has an empty last label, which no stored name has, so it finds
// nothing - as the domain conditions compare the full text.
class DomainIndex {
 public:
  enum class Kind : std::uint8_t { Exact = 0, OneLabel = 1, AnyDepth = 2 };

  DomainIndex() = default;

  // Adds `name` under one kind (count + 1). False, with nothing added, for an
  // empty name. Must be called before seal().
  bool insert(std::string_view name, Kind kind, std::uint32_t value);
  // Adds a suffix name under all three kinds (count + 3).
  bool insert_suffix(std::string_view name, std::uint32_t value);
  // Switches to the compact read-only form.
  void seal();
  bool sealed() const noexcept { return sealed_; }

  // Number of entries added (a suffix counts three).
  std::size_t entry_count() const noexcept { return count_; }
  bool has_one_label_entries() const noexcept { return one_label_entries_ != 0; }

  // The smallest source index of an indexed rule matching the host, or
  // nothing. Never allocates.
  std::optional<std::uint32_t> search(std::string_view host) const noexcept;

 private:
  // A name added before seal(): its lower-cased text in `pending_text_` and
  // the values it sets (0 for a kind it does not set).
  struct PendingName {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t values[3] = {0, 0, 0};
  };
  struct SealedNode {
    std::uint64_t key = 0;  // first eight label bytes, big-endian, zero-padded
    std::uint32_t label_offset = 0;
    std::uint32_t label_size = 0;
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::uint32_t values[3] = {0, 0, 0};
  };

  PendingName& add_pending(std::string_view name);
  std::uint32_t find_child(std::uint32_t node, std::string_view label) const noexcept;

  std::size_t count_ = 0;
  std::size_t one_label_entries_ = 0;
  bool sealed_ = false;
  std::vector<PendingName> pending_;
  std::string pending_text_;
  std::vector<SealedNode> nodes_;
  std::string labels_;
};

// All the keywords of a list at once: Aho-Corasick over the host's bytes,
// with ASCII letters folded to lower case and every other byte compared
// exactly (as domain_keyword_matches does). Each keyword carries a value; a
// search gives the smallest value among the keywords occurring in the text,
// so with slot positions as values it names the first keyword rule that
// matches. The goto function is a sorted edge list per state (a full row for
// the root), with failure links and the smallest value reachable through
// them folded into each state.
class KeywordAutomaton {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  KeywordAutomaton() = default;

  // Adds a keyword (lower-cased here). False, with nothing added, for an
  // empty keyword or after seal().
  bool add(std::string_view keyword, std::uint32_t value);
  // Computes the failure links and switches to the read-only form.
  void seal();
  bool empty() const noexcept { return keywords_ == 0; }
  std::size_t keyword_count() const noexcept { return keywords_; }

  // The smallest value of a keyword occurring in the text, or kNone. Linear
  // in the text; never allocates.
  std::uint32_t first(std::string_view text) const noexcept;

 private:
  std::uint32_t child(std::uint32_t state, unsigned char byte) const noexcept;

  std::size_t keywords_ = 0;
  bool sealed_ = false;
  // Build form: (state << 8 | byte) -> child, and each state's own value.
  std::unordered_map<std::uint64_t, std::uint32_t> build_edges_;
  std::vector<std::uint32_t> own_;
  // Sealed form. State s has edges [first_edge_[s], first_edge_[s + 1]),
  // sorted by byte.
  std::vector<std::uint32_t> first_edge_;
  std::vector<unsigned char> edge_byte_;
  std::vector<std::uint32_t> edge_target_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> best_;
  std::uint32_t root_[256] = {};
};

// True when the host equals the suffix, or is longer, ends with it and has a
// "." just before it (ASCII case-insensitive).
bool domain_suffix_matches(std::string_view host, std::string_view suffix) noexcept;
// True when the keyword is empty or some window of the host equals it (ASCII
// case-insensitive).
bool domain_keyword_matches(std::string_view host, std::string_view keyword) noexcept;
// The PROCESS-PATH test of one path (without the app-bundle rule).
bool process_path_matches(const ops::ProcessPath& op, std::string_view path) noexcept;
// Evaluates one compiled condition.
bool matches_native_op(const RuleOp& op, const ScanContext& ctx);

// True only for the built-in rejecting outbounds' names, compared exactly:
// "REJECT" and "REJECT-DROP". A proxy merely named "REJECTED" or "REJECT-ME"
// is an ordinary proxy.
bool is_reject_adapter_name(std::string_view name) noexcept;
// "DIRECT" or a rejecting outbound's name: a route ending here never reaches
// a proxy, without looking the name up.
bool is_direct_or_reject_adapter_name(std::string_view name) noexcept;

}  // namespace quarn
