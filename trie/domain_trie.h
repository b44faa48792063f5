#pragma once
// DomainTrie: domain-name patterns with a value each; answers, for a host name,
// the value of the most specific matching pattern.
//
// Pattern forms (after trimming and lower-casing, see insert()):
//   example.com     exact       example.com only
//   *.example.com   one-level   a.example.com, not a.b.example.com
//   .example.com    subdomain   a.example.com, a.b.example.com
//   +.example.com   one-level and subdomain (same names as ".example.com")
// No wildcard form matches the bare name itself.
//
// Precedence for a query: an exact pattern beats every wildcard; otherwise the
// deepest matching wildcard wins, and at the same node a one-level value beats a
// subdomain value for names exactly one label deeper. For a given name and kind
// the first insert wins.
//
// Labels are walked from the last (top-level) one inwards: a.example.com lives
// at root -> "com" -> "example" -> "a". A trie is built by insert() in a mutable
// form (children in hash tables) and normally sealed afterwards into a compact
// read-only form (children in one array per node sorted by label bytes, looked
// up by binary search). Both forms answer search() identically, search() never
// allocates, and a const trie can be searched from any number of threads.
//
// DomainTrie<void> is a membership set: insert(pattern) and bool search(host).
// Any other value type V gives insert(pattern, V) and const V* search(host).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trie/domain_text.h"

namespace quarn {

// Which names below a pattern's node a value applies to.
enum class MatchKind : std::uint8_t {
  exact = 0,      // the node's name itself
  one_level = 1,  // names with exactly one more label in front
  subdomain = 2,  // names with one or more labels in front
};

namespace trie_detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// ASCII A-Z to a-z in each of the eight bytes; other bytes unchanged.
constexpr std::uint64_t ascii_lower8(std::uint64_t x) noexcept {
  const std::uint64_t low7 = x & (0x7F * kOnes);
  const std::uint64_t at_least_a = low7 + 0x3F * kOnes;  // high bit: low7 >= 'A'
  const std::uint64_t above_z = low7 + 0x25 * kOnes;     // high bit: low7 > 'Z'
  const std::uint64_t upper = at_least_a & ~above_z & ~x & (0x80 * kOnes);
  return x | (upper >> 2);
}

constexpr unsigned char ascii_lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The first min(n, 8) bytes at p, in memory order, zero-padded; reads nothing
// past p + n. Fixed-size loads only, so no call to memcpy.
inline std::uint64_t load_bytes(const char* p, std::size_t n) noexcept {
  if (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 4) {  // two overlapping four-byte loads
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    };
    return byte(0) | byte(n / 2) | byte(n - 1);
  } else {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }
}

// The first eight bytes as a number that orders like the bytes themselves.
inline std::uint64_t order_key(std::uint64_t loaded) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return __builtin_bswap64(loaded);
  } else {
    return loaded;
  }
}

// Position of the last '.' in p[0, end), or npos. Eight bytes at a time.
inline std::size_t last_dot(const char* p, std::size_t end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    // High bit of each byte of the result: that byte of w is a '.'.
    const auto dots = [](std::uint64_t w) {
      const std::uint64_t t = w ^ ('.' * kOnes);
      return ~(((t & (0x7F * kOnes)) + 0x7F * kOnes) | t) & (0x80 * kOnes);
    };
    while (end >= 8) {
      if (const std::uint64_t m = dots(load_bytes(p + end - 8, 8))) {
        return end - 8 + static_cast<std::size_t>(63 - std::countl_zero(m)) / 8;
      }
      end -= 8;
    }
    if (end == 0) return std::string_view::npos;
    // Zero padding holds no '.'.
    if (const std::uint64_t m = dots(load_bytes(p, end))) {
      return static_cast<std::size_t>(63 - std::countl_zero(m)) / 8;
    }
    return std::string_view::npos;
  } else {
    return std::string_view(p, end).rfind('.');
  }
}

// A query label: matches a stored label when the stored bytes equal the query's
// bytes with ASCII letters lowered.
struct LoweredLabel {
  std::string_view text;
};

template <bool Lower>
inline std::size_t hash_label(std::string_view s) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  for (std::size_t i = 0; i < s.size(); i += 8) {
    std::uint64_t w = load_bytes(s.data() + i, s.size() - i);
    if constexpr (Lower) w = ascii_lower8(w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return static_cast<std::size_t>(h);
}

// Stored labels hash their bytes, query labels their lowered bytes, so a lookup
// by LoweredLabel finds exactly the label equal to the lowered query.
struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return hash_label<false>(s); }
  std::size_t operator()(LoweredLabel q) const noexcept { return hash_label<true>(q.text); }
};

inline bool equals_lowered(std::string_view stored, std::string_view query) noexcept {
  if (stored.size() != query.size()) return false;
  for (std::size_t i = 0; i < stored.size(); i += 8) {
    const std::size_t n = stored.size() - i;
    if (load_bytes(stored.data() + i, n) != ascii_lower8(load_bytes(query.data() + i, n))) {
      return false;
    }
  }
  return true;
}

struct LabelEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(LoweredLabel q, std::string_view s) const noexcept {
    return equals_lowered(s, q.text);
  }
  bool operator()(std::string_view s, LoweredLabel q) const noexcept {
    return equals_lowered(s, q.text);
  }
};

struct NoValue {};

}  // namespace trie_detail

template <class V = void>
class DomainTrie {
  static constexpr bool kMembership = std::is_void_v<V>;
  // The type insert() takes and search() answers with.
  using ValueArg = std::conditional_t<kMembership, trie_detail::NoValue, V>;

 public:
  using value_type = V;
  using Result = std::conditional_t<kMembership, bool, const ValueArg*>;

  // Node of the building form. Nodes live in one arena (index 0 is the root,
  // the empty name); children map a label (lower-case text) to a node index.
  struct BuildNode {
    using Slot = std::conditional_t<kMembership, bool, std::optional<ValueArg>>;

    std::unordered_map<std::string, std::uint32_t, trie_detail::LabelHash, trie_detail::LabelEq>
        children;
    Slot exact{};
    Slot one_level{};
    Slot subdomain{};

    Slot* slot(MatchKind kind) noexcept {
      switch (kind) {
        case MatchKind::exact: return &exact;
        case MatchKind::one_level: return &one_level;
        case MatchKind::subdomain: return &subdomain;
      }
      return nullptr;
    }
    const Slot* slot(MatchKind kind) const noexcept {
      return const_cast<BuildNode*>(this)->slot(kind);
    }

    // Converts the tree rooted at arena[0] into the sealed form; the arena's
    // values are moved out.
    static void into_sealed(std::vector<BuildNode>& arena, DomainTrie& into);
  };

  // Node of the sealed form: 32 bytes, two to a cache line. All nodes live in
  // one array in breadth-first order, so the children of a node are one
  // contiguous run, sorted by label bytes, and node i's children end where
  // node i + 1's begin (a sentinel node closes the array). A node carries the
  // first sixteen bytes of its label as two order-preserving numbers, so the
  // binary search reads nothing but the nodes it probes; longer labels keep
  // their full bytes in one shared buffer.
  struct SealedNode {
    std::uint64_t prefix[2] = {0, 0};  // label bytes 0-7 and 8-15, big-endian, zero-padded
    std::uint32_t first_child = 0;
    std::uint32_t value_base = 0;    // values of the present kinds, in kind order
    std::uint32_t label_offset = 0;  // into the label buffer
    std::uint32_t meta = 0;          // bits 0-2: kind k holds a value; above: label size

    unsigned kinds() const noexcept { return meta & 7u; }
    std::size_t label_size() const noexcept { return meta >> 3; }
  };
  static_assert(sizeof(SealedNode) == 32);

  // A new trie is empty, building, with count 0. The building root is made
  // by the first insert, so construction allocates nothing.
  DomainTrie() noexcept = default;
  DomainTrie(const DomainTrie&) = default;
  DomainTrie& operator=(const DomainTrie&) = default;
  // A moved-from trie is empty and building again.
  DomainTrie(DomainTrie&& other) noexcept
      : count_(std::exchange(other.count_, 0)),
        sealed_(std::exchange(other.sealed_, false)),
        build_(std::move(other.build_)),
        nodes_(std::move(other.nodes_)),
        labels_(std::move(other.labels_)),
        values_(std::move(other.values_)) {}
  DomainTrie& operator=(DomainTrie&& other) noexcept {
    if (this != &other) {
      count_ = std::exchange(other.count_, 0);
      sealed_ = std::exchange(other.sealed_, false);
      build_ = std::move(other.build_);
      nodes_ = std::move(other.nodes_);
      labels_ = std::move(other.labels_);
      values_ = std::move(other.values_);
    }
    return *this;
  }

  // Adds a pattern. Trims white space; lower-cases the text when it holds an
  // upper-case character; then "+.name" stores the value under name as
  // one-level (a copy) and as subdomain (count + 2), "*.name" as one-level,
  // ".name" as subdomain, any other text as exact (count + 1 each). Refuses a
  // blank text, "." and a bare "+." or "*." (returns false, count unchanged).
  // A kind that already holds a value keeps it. On a sealed trie the value is
  // dropped but the pattern still counts.
  bool insert(std::string_view pattern, ValueArg value)
    requires(!kMembership && std::is_copy_constructible_v<ValueArg>)
  {
    std::string storage;
    const auto parsed = parse_pattern(pattern, storage);
    if (!parsed) return false;
    const auto [name, form] = *parsed;
    if (form == Form::both) {
      insert_into_tree(name, ValueArg(value), MatchKind::one_level);
      insert_into_tree(name, std::move(value), MatchKind::subdomain);
    } else {
      insert_into_tree(name, std::move(value), static_cast<MatchKind>(form));
    }
    return true;
  }

  bool insert(std::string_view pattern)
    requires kMembership
  {
    std::string storage;
    const auto parsed = parse_pattern(pattern, storage);
    if (!parsed) return false;
    const auto [name, form] = *parsed;
    if (form == Form::both) {
      insert_into_tree(name, MatchKind::one_level);
      insert_into_tree(name, MatchKind::subdomain);
    } else {
      insert_into_tree(name, static_cast<MatchKind>(form));
    }
    return true;
  }

  // Stores a value for a name without prefix (taken as it is: no trimming or
  // lower-casing) under one kind; this is insert()'s tree walk, for callers
  // that parse the prefix themselves. The name is split at every dot; empty
  // labels (two dots in a row, a trailing dot) are labels like any other.
  // Counts one entry (insert's counts are the sum of its calls here). A kind
  // that already holds a value keeps it; on a sealed trie the value is dropped.
  void insert_into_tree(std::string_view name, ValueArg value, MatchKind kind)
    requires(!kMembership)
  {
    if (typename BuildNode::Slot* s = prepare_slot(name, kind); s != nullptr && !*s) {
      s->emplace(std::move(value));
    }
  }

  void insert_into_tree(std::string_view name, MatchKind kind)
    requires kMembership
  {
    if (bool* s = prepare_slot(name, kind)) *s = true;
  }

  // Switches to the sealed form; later calls do nothing. Throws
  // std::length_error (leaving the trie unchanged) if the labels or values
  // exceed 32-bit indexing.
  void seal() {
    if (sealed_) return;
    if (build_.empty()) build_.emplace_back();
    BuildNode::into_sealed(build_, *this);
  }

  bool sealed() const noexcept { return sealed_; }

  // Entries counted by insert() / insert_into_tree(). While it is 0, search()
  // answers nothing without reading its argument.
  std::size_t count() const noexcept { return count_; }

  // The value of the most specific pattern matching the host (nullptr / false
  // when none does). Trims white space, removes every trailing dot and compares
  // ASCII letters case-insensitively (other bytes exactly). Never allocates.
  Result search(std::string_view host) const noexcept {
    if (count_ == 0) return Result{};
    if (sealed_) {
      return walk(host, std::uint32_t{0},
                  [this](std::uint32_t node, std::string_view label) {
                    return find_sealed_child(node, label);
                  },
                  [this](std::uint32_t node, MatchKind kind) { return sealed_value(node, kind); });
    }
    // Building form: the hash lookup by the lowered label finds exactly the
    // child a scan with the sealed form's comparison would find.
    return walk(host, std::uint32_t{0},
                [this](std::uint32_t node, std::string_view label) {
                  const auto& children = build_[node].children;
                  const auto it = children.find(trie_detail::LoweredLabel{label});
                  return it == children.end() ? kNone : it->second;
                },
                [this](std::uint32_t node, MatchKind kind) {
                  return slot_result(*build_[node].slot(kind));
                });
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  enum class Form : std::uint8_t { exact = 0, one_level = 1, subdomain = 2, both = 3 };

  // Splits a pattern into the name and its form; nothing when refused.
  static std::optional<std::pair<std::string_view, Form>> parse_pattern(std::string_view pattern,
                                                                        std::string& storage) {
    const std::string_view text = domain_text::normalize_pattern(pattern, storage);
    if (text.empty() || text == ".") return std::nullopt;
    if (text.starts_with("+.") || text.starts_with("*.")) {
      if (text.size() == 2) return std::nullopt;
      return std::pair{text.substr(2), text[0] == '+' ? Form::both : Form::one_level};
    }
    if (text[0] == '.') return std::pair{text.substr(1), Form::subdomain};
    return std::pair{text, Form::exact};
  }

  // Counts the entry and returns the slot for (name, kind), creating the path;
  // nullptr when sealed or when the kind is out of range.
  typename BuildNode::Slot* prepare_slot(std::string_view name, MatchKind kind) {
    if (static_cast<unsigned>(kind) > 2) return nullptr;
    if (!sealed_ && build_.empty()) build_.emplace_back();  // the root
    ++count_;
    if (sealed_) return nullptr;
    std::uint32_t node = 0;
    std::size_t end = name.size();
    for (;;) {
      std::size_t start = end;
      while (start > 0 && name[start - 1] != '.') --start;
      const std::string_view label = name.substr(start, end - start);
      auto& children = build_[node].children;
      if (const auto it = children.find(label); it != children.end()) {
        node = it->second;
      } else {
        if (build_.size() >= kNone) throw std::length_error("DomainTrie: too many nodes");
        const auto child = static_cast<std::uint32_t>(build_.size());
        build_.emplace_back();  // may move the arena: `children` is not used again
        build_[node].children.emplace(std::string(label), child);
        node = child;
      }
      if (start == 0) break;
      end = start - 1;
    }
    return build_[node].slot(kind);
  }

  static Result slot_result(const typename BuildNode::Slot& slot) noexcept {
    if constexpr (kMembership) {
      return slot;
    } else {
      return slot ? &*slot : nullptr;
    }
  }

  Result sealed_value(std::uint32_t node, MatchKind kind) const noexcept {
    const SealedNode& n = nodes_[node];
    const unsigned bit = 1u << static_cast<unsigned>(kind);
    if ((n.kinds() & bit) == 0) return Result{};
    if constexpr (kMembership) {
      return true;
    } else {
      // Values of the kinds below this one come first (at most two of them).
      const unsigned below = n.kinds() & (bit - 1);
      return &values_[n.value_base + (below & 1) + (below >> 1)];
    }
  }

  // A query label's first sixteen bytes, lowered, as SealedNode::prefix.
  struct QueryPrefix {
    explicit QueryPrefix(std::string_view label) noexcept {
      using namespace trie_detail;
      hi = order_key(ascii_lower8(load_bytes(label.data(), label.size())));
      lo = label.size() > 8
               ? order_key(ascii_lower8(load_bytes(label.data() + 8, label.size() - 8)))
               : 0;
    }
    std::uint64_t hi;
    std::uint64_t lo;
  };

  // Orders the stored label of `n` against a query label (compared lowered):
  // negative, zero or positive, as the label bytes order.
  int compare_sealed(const SealedNode& n, std::string_view query,
                     const QueryPrefix& q) const noexcept {
    if (n.prefix[0] != q.hi) return n.prefix[0] < q.hi ? -1 : 1;
    if (n.prefix[1] != q.lo) return n.prefix[1] < q.lo ? -1 : 1;
    // The first min(size, 16) bytes agree, and bytes of the longer label past
    // the shorter one's end within those sixteen were zero on both sides.
    const std::size_t stored_size = n.label_size();
    const std::size_t common = std::min(stored_size, query.size());
    if (common > 16) {
      const char* stored = labels_.data() + n.label_offset;
      for (std::size_t i = 16; i < common; ++i) {
        const auto a = static_cast<unsigned char>(stored[i]);
        const auto b = trie_detail::ascii_lower(static_cast<unsigned char>(query[i]));
        if (a != b) return a < b ? -1 : 1;
      }
    }
    return stored_size < query.size() ? -1 : stored_size > query.size() ? 1 : 0;
  }

  // Binary search over the children of `parent`. Branch-free on the sixteen-
  // byte prefixes (the next probes are prefetched, since a large node's run
  // of children spans many cache lines), then a short forward scan over the
  // children sharing the query's prefix.
  std::uint32_t find_sealed_child(std::uint32_t parent, std::string_view label) const noexcept {
    using Key = unsigned __int128;
    const auto key = [](const SealedNode& s) { return Key{s.prefix[0]} << 64 | s.prefix[1]; };
    const QueryPrefix q(label);
    const Key query = Key{q.hi} << 64 | q.lo;
    const std::uint32_t first = nodes_[parent].first_child;
    std::uint32_t n = nodes_[parent + 1].first_child - first;
    if (n == 0) return kNone;
    const SealedNode* const begin = nodes_.data() + first;
    const SealedNode* const end = begin + n;
    const SealedNode* base = begin;
    while (n > 1) {  // the first child not below the query lies in [base, base + n]
      const std::uint32_t half = n / 2;
      __builtin_prefetch(base + half / 2);
      __builtin_prefetch(base + half + half / 2);
      base = key(base[half]) < query ? base + half : base;
      n -= half;
    }
    base += key(*base) < query;
    for (; base != end && key(*base) == query; ++base) {
      const int c = compare_sealed(*base, label, q);
      if (c == 0) return static_cast<std::uint32_t>(first + (base - begin));
      if (c > 0) break;
    }
    return kNone;
  }

  // The search walk over either form: `child(node, label)` finds a child
  // (kNone when absent), `value(node, kind)` reads a slot. The labels are
  // taken from the last one; the count of query labels below the current
  // node is 0 for the first label, 1 when the dot before the label is the
  // first dot of the name, and more otherwise.
  template <class Child, class Value>
  static Result walk(std::string_view host, std::uint32_t root, Child child,
                     Value value) noexcept {
    host = domain_text::strip_trailing_dots(domain_text::trim_space(host));
    if (host.empty()) return Result{};
    constexpr std::size_t npos = std::string_view::npos;
    const std::size_t first_dot = host.find('.');
    Result best{};
    std::uint32_t node = root;
    std::size_t end = host.size();
    for (;;) {
      const std::size_t dot = trie_detail::last_dot(host.data(), end);
      const std::size_t start = dot == npos ? 0 : dot + 1;
      node = child(node, host.substr(start, end - start));
      if (node == kNone) return best;
      if (dot == npos) {  // no labels below: only an exact value applies
        if (Result r = value(node, MatchKind::exact)) return r;
        return best;
      }
      if (dot == first_dot) {  // exactly one label below
        if (Result r = value(node, MatchKind::one_level)) {
          best = r;
        } else if (Result s = value(node, MatchKind::subdomain)) {
          best = s;
        }
      } else if (Result r = value(node, MatchKind::subdomain)) {
        best = r;
      }
      end = dot;
    }
  }

  std::size_t count_ = 0;
  bool sealed_ = false;
  // Building form: node arena, root at index 0 (emptied by seal()).
  std::vector<BuildNode> build_;
  // Sealed form: nodes (root first, sentinel last), labels longer than sixteen
  // bytes, values.
  std::vector<SealedNode> nodes_;
  std::string labels_;
  [[no_unique_address]] std::conditional_t<kMembership, trie_detail::NoValue,
                                           std::vector<ValueArg>> values_;
};

template <class V>
void DomainTrie<V>::BuildNode::into_sealed(std::vector<BuildNode>& arena, DomainTrie& into) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t kMaxLabel = kMax >> 3;  // what SealedNode::meta holds
  std::size_t long_label_bytes = 0;
  std::size_t value_count = 0;
  std::size_t max_children = 0;
  bool label_too_long = false;
  for (const BuildNode& b : arena) {
    max_children = std::max(max_children, b.children.size());
    for (const auto& entry : b.children) {
      if (entry.first.size() > 16) long_label_bytes += entry.first.size();
      label_too_long |= entry.first.size() > kMaxLabel;
    }
    value_count += static_cast<bool>(b.exact) + static_cast<bool>(b.one_level) +
                   static_cast<bool>(b.subdomain);
  }
  if (label_too_long || long_label_bytes > kMax || value_count > kMax || arena.size() >= kMax) {
    throw std::length_error("DomainTrie: too large to seal");
  }

  std::vector<SealedNode> nodes;
  std::string labels;
  std::vector<std::uint32_t> order;  // order[i]: arena index of sealed node i
  nodes.reserve(arena.size() + 1);
  order.reserve(arena.size());
  labels.reserve(long_label_bytes);
  if constexpr (!kMembership) into.values_.reserve(value_count);
  // Everything is reserved up front, so once values start moving out of the
  // arena nothing below allocates.
  std::vector<std::pair<std::string_view, std::uint32_t>> kids;
  kids.reserve(max_children);

  nodes.emplace_back();
  order.push_back(0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    BuildNode& b = arena[order[i]];
    unsigned kinds = 0;
    if constexpr (!kMembership) nodes[i].value_base = static_cast<std::uint32_t>(into.values_.size());
    for (unsigned k = 0; k < 3; ++k) {
      Slot& s = *b.slot(static_cast<MatchKind>(k));
      if (!s) continue;
      kinds |= 1u << k;
      if constexpr (!kMembership) into.values_.push_back(std::move(*s));
    }
    nodes[i].meta |= kinds;

    kids.clear();
    for (const auto& [label, index] : b.children) kids.emplace_back(label, index);
    std::stable_sort(kids.begin(), kids.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    nodes[i].first_child = static_cast<std::uint32_t>(nodes.size());
    for (const auto& [label, index] : kids) {
      using namespace trie_detail;
      SealedNode child;
      child.prefix[0] = order_key(load_bytes(label.data(), label.size()));
      if (label.size() > 8) {
        child.prefix[1] = order_key(load_bytes(label.data() + 8, label.size() - 8));
      }
      if (label.size() > 16) {
        child.label_offset = static_cast<std::uint32_t>(labels.size());
        labels.append(label);
      }
      child.meta = static_cast<std::uint32_t>(label.size() << 3);
      nodes.push_back(child);
      order.push_back(index);
    }
  }
  SealedNode sentinel;
  sentinel.first_child = static_cast<std::uint32_t>(nodes.size());
  nodes.push_back(sentinel);

  into.nodes_ = std::move(nodes);
  into.labels_ = std::move(labels);
  into.sealed_ = true;
  std::vector<BuildNode>().swap(arena);
}

}  // namespace quarn
