#include "tunnel/match_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <re2/re2.h>

#include "tunnel/rule_ir.h"
#include "common/text.h"

namespace quarn {

namespace {

constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

inline unsigned char lower_byte(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool iequals_at(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (lower_byte(static_cast<unsigned char>(a[i])) != lower_byte(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

inline bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && iequals_at(a.data(), b.data(), a.size());
}

// The first eight bytes (lowered when asked), big-endian, zero-padded: orders
// like the bytes themselves.
inline std::uint64_t label_key(std::string_view s, bool lower) noexcept {
  std::uint64_t k = 0;
  const std::size_t n = std::min<std::size_t>(s.size(), 8);
  for (std::size_t i = 0; i < 8; ++i) {
    unsigned char c = i < n ? static_cast<unsigned char>(s[i]) : 0;
    if (lower) c = lower_byte(c);
    k = (k << 8) | c;
  }
  return k;
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

ScanContext::Addr addr_of(const std::optional<IpAddr>& ip) noexcept {
  ScanContext::Addr a;
  if (!ip) return a;
  a.present = true;
  a.family = ip->family();
  const IpRangeSet::Value v = IpRangeSet::value_of(*ip);
  a.hi = static_cast<std::uint64_t>(v >> 64);
  a.lo = static_cast<std::uint64_t>(v);
  return a;
}

}  // namespace

ScanContext::ScanContext(const Metadata& m, bool ip_att, bool proc_att, MatchContext* mc) noexcept
    : host(m.sniff_host.empty() ? m.host.view() : m.sniff_host.view()),
      metadata(&m),
      ip_attempted(ip_att),
      process_attempted(proc_att),
      match_context(mc),
      source(addr_of(m.source_ip)),
      destination(addr_of(m.destination_ip)) {}

// ---- DomainIndex ----

DomainIndex::PendingName& DomainIndex::add_pending(std::string_view name) {
  if (pending_text_.size() + name.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("DomainIndex supports at most u32::MAX bytes of names");
  }
  PendingName& p = pending_.emplace_back();
  p.offset = static_cast<std::uint32_t>(pending_text_.size());
  p.size = static_cast<std::uint32_t>(name.size());
  for (char c : name) pending_text_.push_back(static_cast<char>(lower_byte(static_cast<unsigned char>(c))));
  return p;
}

bool DomainIndex::insert(std::string_view name, Kind kind, std::uint32_t value) {
  if (name.empty() || sealed_) return false;
  add_pending(name).values[static_cast<unsigned>(kind)] = value;
  ++count_;
  if (kind == Kind::OneLabel) ++one_label_entries_;
  return true;
}

bool DomainIndex::insert_suffix(std::string_view name, std::uint32_t value) {
  if (name.empty() || sealed_) return false;
  PendingName& p = add_pending(name);
  for (unsigned k = 0; k < 3; ++k) p.values[k] = value;
  count_ += 3;
  // A suffix's one-label value only stands in for its any-depth value, which
  // the walk also finds; it does not make the index depend on wildcard rules.
  return true;
}

// The trie is laid out at once from the names sorted label by label from
// the right: the names under one node are a contiguous run of that order,
// those ending at the node first, then one run per child label in byte
// order. Nodes are numbered breadth first, each node's children adjacent.
void DomainIndex::seal() {
  if (sealed_) return;
  sealed_ = true;
  const std::string_view text = pending_text_;
  // Each name's labels from the right, as (offset, size) into the text.
  std::vector<std::uint32_t> first_label(pending_.size() + 1, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> labels;
  labels.reserve(pending_.size() * 3);
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    first_label[i] = static_cast<std::uint32_t>(labels.size());
    const std::size_t base = pending_[i].offset;
    std::size_t end = pending_[i].size;
    for (;;) {
      std::size_t start = end;
      while (start > 0 && text[base + start - 1] != '.') --start;
      labels.emplace_back(static_cast<std::uint32_t>(base + start), static_cast<std::uint32_t>(end - start));
      if (start == 0) break;
      end = start - 1;
    }
  }
  first_label[pending_.size()] = static_cast<std::uint32_t>(labels.size());
  const auto label_count = [&](std::uint32_t name) { return first_label[name + 1] - first_label[name]; };
  const auto label_at = [&](std::uint32_t name, std::uint32_t depth) {
    const auto& [off, len] = labels[first_label[name] + depth];
    return text.substr(off, len);
  };
  // Equal label sequences keep the order they were added in, so the first
  // value added for a kind is the one kept.
  std::vector<std::uint32_t> order(pending_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t na = label_count(a), nb = label_count(b);
    for (std::uint32_t d = 0; d < na && d < nb; ++d) {
      const int c = label_at(a, d).compare(label_at(b, d));
      if (c != 0) return c < 0;
    }
    return na < nb;
  });

  struct Run {
    std::uint32_t lo, hi, depth;
  };
  std::vector<SealedNode> nodes;
  std::vector<Run> runs;  // runs[i]: the names under sealed node i
  std::string out_labels;
  nodes.reserve(labels.size() + 1);
  runs.reserve(labels.size() + 1);
  nodes.emplace_back();
  runs.push_back({0, static_cast<std::uint32_t>(order.size()), 0});
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run run = runs[i];
    std::uint32_t at = run.lo;
    for (; at < run.hi && label_count(order[at]) == run.depth; ++at) {
      for (unsigned k = 0; k < 3; ++k) {
        if (nodes[i].values[k] == 0) nodes[i].values[k] = pending_[order[at]].values[k];
      }
    }
    nodes[i].first_child = static_cast<std::uint32_t>(nodes.size());
    std::uint32_t children = 0;
    while (at < run.hi) {
      const std::string_view label = label_at(order[at], run.depth);
      std::uint32_t end = at + 1;
      while (end < run.hi && label_at(order[end], run.depth) == label) ++end;
      SealedNode child;
      child.key = label_key(label, false);
      child.label_offset = static_cast<std::uint32_t>(out_labels.size());
      child.label_size = static_cast<std::uint32_t>(label.size());
      out_labels += label;
      nodes.push_back(child);
      runs.push_back({at, end, run.depth + 1});
      ++children;
      at = end;
    }
    nodes[i].child_count = children;
  }
  nodes_ = std::move(nodes);
  labels_ = std::move(out_labels);
  std::vector<PendingName>().swap(pending_);
  std::string().swap(pending_text_);
}

std::uint32_t DomainIndex::find_child(std::uint32_t node, std::string_view label) const noexcept {
  const SealedNode& parent = nodes_[node];
  std::uint32_t lo = parent.first_child;
  std::uint32_t hi = lo + parent.child_count;
  const std::uint64_t key = label_key(label, true);
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const SealedNode& n = nodes_[mid];
    int c;
    if (n.key != key) {
      c = n.key < key ? -1 : 1;
    } else {
      const char* stored = labels_.data() + n.label_offset;
      const std::size_t common = std::min<std::size_t>(n.label_size, label.size());
      c = 0;
      for (std::size_t i = 0; i < common && c == 0; ++i) {
        const auto a = static_cast<unsigned char>(stored[i]);
        const auto b = lower_byte(static_cast<unsigned char>(label[i]));
        if (a != b) c = a < b ? -1 : 1;
      }
      if (c == 0) c = n.label_size < label.size() ? -1 : (n.label_size > label.size() ? 1 : 0);
    }
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return kNoNode;
}

std::optional<std::uint32_t> DomainIndex::search(std::string_view host) const noexcept {
  if (count_ == 0 || !sealed_ || host.empty()) return std::nullopt;
  const std::size_t first_dot = host.find('.');
  std::uint32_t best = 0;
  const auto take = [&best](std::uint32_t v) {
    if (v != 0 && (best == 0 || v < best)) best = v;
  };
  std::uint32_t node = 0;
  std::size_t end = host.size();
  for (;;) {
    const std::size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    const std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    node = find_child(node, host.substr(start, end - start));
    if (node == kNoNode) break;
    const SealedNode& n = nodes_[node];
    if (dot == std::string_view::npos) {  // no label in front
      take(n.values[static_cast<unsigned>(Kind::Exact)]);
      break;
    }
    // One label in front when this dot is the first one; a wildcard's label
    // must not be empty.
    if (dot == first_dot && dot > 0) take(n.values[static_cast<unsigned>(Kind::OneLabel)]);
    take(n.values[static_cast<unsigned>(Kind::AnyDepth)]);
    end = dot;
  }
  if (best == 0) return std::nullopt;
  return best - 1;
}

// ---- KeywordAutomaton ----

bool KeywordAutomaton::add(std::string_view keyword, std::uint32_t value) {
  if (keyword.empty() || sealed_) return false;
  if (own_.empty()) own_.push_back(kNone);
  std::uint32_t state = 0;
  for (char ch : keyword) {
    const std::uint64_t key = (std::uint64_t{state} << 8) | lower_byte(static_cast<unsigned char>(ch));
    auto [it, inserted] = build_edges_.try_emplace(key, static_cast<std::uint32_t>(own_.size()));
    if (inserted) {
      if (own_.size() >= kNone) throw std::length_error("KeywordAutomaton supports at most u32::MAX states");
      own_.push_back(kNone);
    }
    state = it->second;
  }
  own_[state] = std::min(own_[state], value);
  ++keywords_;
  return true;
}

void KeywordAutomaton::seal() {
  if (sealed_) return;
  sealed_ = true;
  if (own_.empty()) own_.push_back(kNone);
  const std::size_t n = own_.size();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edges(build_edges_.begin(), build_edges_.end());
  std::unordered_map<std::uint64_t, std::uint32_t>().swap(build_edges_);
  std::sort(edges.begin(), edges.end());
  first_edge_.assign(n + 1, 0);
  for (const auto& e : edges) ++first_edge_[(e.first >> 8) + 1];
  for (std::size_t s = 0; s < n; ++s) first_edge_[s + 1] += first_edge_[s];
  edge_byte_.resize(edges.size());
  edge_target_.resize(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edge_byte_[i] = static_cast<unsigned char>(edges[i].first & 0xFF);
    edge_target_[i] = edges[i].second;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(edges);

  fail_.assign(n, 0);
  best_.assign(n, kNone);
  std::fill(std::begin(root_), std::end(root_), 0u);
  std::vector<std::uint32_t> queue;
  queue.reserve(n);
  for (std::uint32_t e = first_edge_[0]; e < first_edge_[1]; ++e) {
    const std::uint32_t t = edge_target_[e];
    root_[edge_byte_[e]] = t;
    best_[t] = own_[t];
    queue.push_back(t);
  }
  // Breadth first: a failure target is shallower, so it is done already.
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    const std::uint32_t s = queue[qi];
    for (std::uint32_t e = first_edge_[s]; e < first_edge_[s + 1]; ++e) {
      const unsigned char b = edge_byte_[e];
      const std::uint32_t t = edge_target_[e];
      std::uint32_t f = fail_[s];
      std::uint32_t g;
      for (;;) {
        if (f == 0) {
          g = root_[b];
          break;
        }
        g = child(f, b);
        if (g != kNone) break;
        f = fail_[f];
      }
      fail_[t] = g;
      best_[t] = std::min(own_[t], best_[g]);
      queue.push_back(t);
    }
  }
  std::vector<std::uint32_t>().swap(own_);
}

std::uint32_t KeywordAutomaton::child(std::uint32_t state, unsigned char byte) const noexcept {
  const std::uint32_t lo = first_edge_[state], hi = first_edge_[state + 1];
  if (hi - lo <= 8) {
    for (std::uint32_t e = lo; e < hi; ++e) {
      if (edge_byte_[e] == byte) return edge_target_[e];
    }
    return kNone;
  }
  const unsigned char* begin = edge_byte_.data() + lo;
  const unsigned char* end = edge_byte_.data() + hi;
  const unsigned char* it = std::lower_bound(begin, end, byte);
  if (it == end || *it != byte) return kNone;
  return edge_target_[lo + static_cast<std::uint32_t>(it - begin)];
}

std::uint32_t KeywordAutomaton::first(std::string_view text) const noexcept {
  if (keywords_ == 0 || !sealed_) return kNone;
  std::uint32_t best = kNone;
  std::uint32_t state = 0;
  for (char ch : text) {
    const unsigned char b = lower_byte(static_cast<unsigned char>(ch));
    for (;;) {
      if (state == 0) {
        state = root_[b];
        break;
      }
      const std::uint32_t next = child(state, b);
      if (next != kNone) {
        state = next;
        break;
      }
      state = fail_[state];
    }
    best = std::min(best, best_[state]);
  }
  return best;
}

// ---- inline tests ----

bool domain_suffix_matches(std::string_view host, std::string_view suffix) noexcept {
  const std::size_t n = host.size(), m = suffix.size();
  if (n < m) return false;
  if (n > m && host[n - m - 1] != '.') return false;
  return iequals_at(host.data() + (n - m), suffix.data(), m);
}

bool domain_keyword_matches(std::string_view host, std::string_view keyword) noexcept {
  const std::size_t m = keyword.size();
  if (m == 0) return true;
  if (host.size() < m) return false;
  const unsigned char first = lower_byte(static_cast<unsigned char>(keyword[0]));
  for (std::size_t start = 0; start + m <= host.size(); ++start) {
    if (lower_byte(static_cast<unsigned char>(host[start])) != first) continue;
    if (iequals_at(host.data() + start, keyword.data(), m)) return true;
  }
  return false;
}

bool RegexMatcher::matches(std::string_view host) const noexcept {
  if (literal_ && !literal_->empty() && !domain_keyword_matches(host, *literal_)) return false;
  return regex_search(*regex_, host);
}

bool process_path_matches(const ops::ProcessPath& op, std::string_view path) noexcept {
  if (path.empty()) return false;
  switch (op.kind) {
    case ops::PathKind::Regex: return regex_search(*op.regex, path);
    case ops::PathKind::PathPrefix: {
      const std::string_view p = op.text.view();
      if (path == p) return true;
      return path.size() > p.size() && path.starts_with(p) && (path[p.size()] == '/' || path[p.size()] == '\\');
    }
    case ops::PathKind::FileName: {
      // The last non-empty "/"-separated component; the whole path when none.
      std::string_view p = path;
      while (!p.empty() && p.back() == '/') p.remove_suffix(1);
      const std::size_t slash = p.rfind('/');
      std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
      if (name.empty()) name = path;
      return name == op.text.view();
    }
  }
  return false;
}

namespace {

bool ip_in(const ScanContext::Addr& a, const ops::IpCidr& o) noexcept {
  if (!a.present || a.family != o.family) return false;
  const bool above_first = a.hi > o.first_hi || (a.hi == o.first_hi && a.lo >= o.first_lo);
  const bool below_last = a.hi < o.last_hi || (a.hi == o.last_hi && a.lo <= o.last_lo);
  return above_first && below_last;
}

struct OpEval {
  const ScanContext& ctx;

  bool operator()(const ops::ProcessPath& o) const {
    const Metadata& m = *ctx.metadata;
    const std::string_view path = m.process_path.view();
    if (process_path_matches(o, path)) return true;
    if (o.kind == ops::PathKind::PathPrefix && !path.empty() && o.text.size() >= 4 &&
        o.text.view().ends_with(".app")) {
      return process_path_matches(o, m.responsible_path.view());
    }
    return false;
  }
  bool operator()(const ops::Domain& o) const { return iequals(ctx.host, o.domain); }
  bool operator()(const ops::DomainSuffix& o) const { return domain_suffix_matches(ctx.host, o.suffix); }
  bool operator()(const ops::DomainKeyword& o) const { return domain_keyword_matches(ctx.host, o.keyword); }
  bool operator()(const ops::DomainRegex& o) const { return o.matcher->matches(ctx.host); }
  bool operator()(const ops::DomainWildcard& o) const { return !ctx.host.empty() && o.matcher.matches(ctx.host); }
  bool operator()(const ops::IpCidr& o) const {
    return ip_in(o.source ? ctx.source : ctx.destination, o);
  }
  bool operator()(const ops::SrcPort& o) const { return o.matcher.matches(ctx.metadata->source_port); }
  bool operator()(const ops::DstPort& o) const { return o.matcher.matches(ctx.metadata->destination_port); }
  bool operator()(const ops::InPort& o) const {
    return ctx.metadata->inbound_port != 0 && o.matcher.matches(ctx.metadata->inbound_port);
  }
  bool operator()(const ops::Dscp& o) const { return ctx.metadata->dscp && *ctx.metadata->dscp == o.value; }
  bool operator()(const ops::ProcessName& o) const { return iequals(ctx.metadata->process.view(), o.name); }
  bool operator()(const ops::ProcessNameRegex& o) const { return regex_search(*o.regex, ctx.metadata->process.view()); }
  bool operator()(const ops::ProcessNameWildcard& o) const {
    return regex_search(*o.regex, ctx.metadata->process.view());
  }
  bool operator()(const ops::NetworkType& o) const { return static_cast<std::uint8_t>(ctx.metadata->network) == o.network; }
#ifdef __linux__
  bool operator()(const ops::Uid& o) const { return ctx.metadata->uid && *ctx.metadata->uid == o.uid; }
#else
  bool operator()(const ops::Uid&) const { return false; }
#endif
  bool operator()(const ops::InName& o) const {
    const std::string_view n = ctx.metadata->inbound_name.view();
    return !n.empty() && n == o.name;
  }
  bool operator()(const ops::InType& o) const {
    switch (ctx.metadata->type) {
      case InboundType::Http: return o.http;
      case InboundType::Https: return o.https;
      case InboundType::Socks5: return o.socks5;
      case InboundType::TProxy: return o.tproxy;
      case InboundType::Inner: return o.inner;
      default: return false;
    }
  }
  bool operator()(const ops::InUser& o) const {
    return ctx.metadata->inbound_user && ctx.metadata->inbound_user->view() == o.user;
  }
  bool operator()(const ops::Match&) const { return true; }
  bool operator()(const ops::Geosite& o) const { return o.condition->matches(ctx.host); }
  bool operator()(const ops::InRuleSet& o) const { return o.set->matches(*ctx.metadata, ctx.match_context); }
  bool operator()(const ops::IpRangeSet& o) const {
    const std::optional<IpAddr>& ip = o.source ? ctx.metadata->source_ip : ctx.metadata->destination_ip;
    if (!ip) return false;
    return ip->is_v4() ? o.v4->contains(*ip) : o.v6->contains(*ip);
  }
  bool operator()(const ops::IpSuffix& o) const {
    const ScanContext::Addr& a = o.source ? ctx.source : ctx.destination;
    const IpSuffixMatcher& s = *o.matcher;
    if (!a.present || (a.family == IpAddr::Family::V6) != s.is_v6) return false;
    if (!s.is_v6) return (static_cast<std::uint32_t>(a.lo) & s.v4_mask) == s.v4_value;
    return (a.hi & s.v6_mask_hi) == s.v6_value_hi && (a.lo & s.v6_mask_lo) == s.v6_value_lo;
  }
  bool operator()(const ops::And& o) const {
    for (const RuleOp& c : o.children)
      if (!matches_native_op(c, ctx)) return false;
    return true;
  }
  bool operator()(const ops::Or& o) const {
    for (const RuleOp& c : o.children)
      if (matches_native_op(c, ctx)) return true;
    return false;
  }
  bool operator()(const ops::Not& o) const { return !matches_native_op(*o.child, ctx); }
};

}  // namespace

bool matches_native_op(const RuleOp& op, const ScanContext& ctx) { return std::visit(OpEval{ctx}, op.v); }

bool is_reject_adapter_name(std::string_view name) noexcept { return name == "REJECT" || name == "REJECT-DROP"; }

bool is_direct_or_reject_adapter_name(std::string_view name) noexcept {
  return name == "DIRECT" || is_reject_adapter_name(name);
}

// ---- matching ----

std::uint32_t char_class_mask(std::string_view s) noexcept {
  std::uint32_t mask = 0;
  for (char c : s) mask |= std::uint32_t{1} << (lower_byte(static_cast<unsigned char>(c)) & 31u);
  return mask;
}

namespace packed {

template <class Key>
std::uint32_t CidrTable<Key>::find(Key addr) const noexcept {
  const auto it = std::upper_bound(first.begin(), first.end(), addr);
  if (it == first.begin()) return kNone;
  auto j = static_cast<std::uint32_t>(it - first.begin()) - 1;
  // Networks are nested or disjoint: the one containing `addr`, if any, is
  // this one or an ancestor.
  while (j != kNone && last[j] < addr) j = parent[j];
  return j == kNone ? kNone : best[j];
}

template struct CidrTable<std::uint32_t>;
template struct CidrTable<IpRangeSet::Value>;

}  // namespace packed

bool CompiledRuleSet::eval_packed(const packed::Op& op, const ScanContext& ctx) const {
  using packed::Code;
  const Metadata& m = *ctx.metadata;
  const char* pool = pool_.data();
  switch (op.code) {
    case Code::Fallback: return false;  // answered by the slot's rule object
    case Code::Match: return true;
    case Code::Domain: return ctx.host.size() == op.b && iequals_at(ctx.host.data(), pool + op.a, op.b);
    case Code::DomainSuffix: {
      const std::size_t n = ctx.host.size(), len = op.b;
      if (n < len || (n > len && ctx.host[n - len - 1] != '.')) return false;
      return iequals_at(ctx.host.data() + (n - len), pool + op.a, len);
    }
    case Code::DomainKeyword:
      if ((op.c & ~ctx.host_chars) != 0) return false;
      return domain_keyword_matches(ctx.host, std::string_view(pool + op.a, op.b));
    case Code::ProcessName: {
      const std::string_view name = m.process.view();
      return name.size() == op.b && iequals_at(name.data(), pool + op.a, op.b);
    }
    case Code::InName: {
      const std::string_view name = m.inbound_name.view();
      return !name.empty() && name == std::string_view(pool + op.a, op.b);
    }
    case Code::InUser: return m.inbound_user && m.inbound_user->view() == std::string_view(pool + op.a, op.b);
    case Code::CidrV4: {
      const ScanContext::Addr& a = op.flag != 0 ? ctx.source : ctx.destination;
      return a.present && a.family == IpAddr::Family::V4 && a.lo >= op.a && a.lo <= op.b;
    }
    case Code::CidrV6: {
      const ScanContext::Addr& a = op.flag != 0 ? ctx.source : ctx.destination;
      if (!a.present || a.family != IpAddr::Family::V6) return false;
      const packed::Net6& net = nets6_[op.a];
      const bool above_first = a.hi > net.first_hi || (a.hi == net.first_hi && a.lo >= net.first_lo);
      const bool below_last = a.hi < net.last_hi || (a.hi == net.last_hi && a.lo <= net.last_lo);
      return above_first && below_last;
    }
    case Code::Port: {
      const std::uint16_t port = op.flag == packed::kSrcPort   ? m.source_port
                                 : op.flag == packed::kDstPort ? m.destination_port
                                                               : m.inbound_port;
      if (op.flag == packed::kInPort && port == 0) return false;
      return op.a <= port && port <= op.b;
    }
    case Code::Dscp: return m.dscp && *m.dscp == op.a;
    case Code::Network: return static_cast<std::uint8_t>(m.network) == op.a;
    case Code::InType: {
      std::uint32_t bit = 0;
      switch (m.type) {
        case InboundType::Http: bit = packed::kHttp; break;
        case InboundType::Https: bit = packed::kHttps; break;
        case InboundType::Socks5: bit = packed::kSocks5; break;
        case InboundType::TProxy: bit = packed::kTProxy; break;
        case InboundType::Inner: bit = packed::kInner; break;
        default: break;
      }
      return (op.a & bit) != 0;
    }
    case Code::And:
      for (std::uint32_t i = op.a; i < op.b; ++i)
        if (!eval_packed(ops_[i], ctx)) return false;
      return true;
    case Code::Or:
      for (std::uint32_t i = op.a; i < op.b; ++i)
        if (eval_packed(ops_[i], ctx)) return true;
      return false;
    case Code::Not: return !eval_packed(ops_[op.a], ctx);
    case Code::Native: return matches_native_op(*native_[op.a], ctx);
  }
  return false;
}

namespace {

inline bool needs_ip_stop(const ScanContext& ctx) noexcept {
  return !ctx.ip_attempted && !ctx.host.empty() && !ctx.metadata->destination_ip.has_value();
}

inline bool needs_process_stop(const ScanContext& ctx) noexcept {
  const Metadata& m = *ctx.metadata;
  return !ctx.process_attempted && m.process.empty() && m.source_ip.has_value() && m.source_port != 0;
}

}  // namespace

template <bool Lazy>
std::size_t CompiledRuleSet::first_stop(const ScanContext& ctx) const noexcept {
  if constexpr (!Lazy) {
    return slots_.size();
  } else {
    std::size_t s = slots_.size();
    if (first_resolve_pos_ < s && needs_ip_stop(ctx)) s = first_resolve_pos_;
    if (first_process_pos_ < s && needs_process_stop(ctx)) s = first_process_pos_;
    return s;
  }
}

// Evaluates slot `pos` (its rule object for a fallback slot).
CompiledRuleSet::ScanResult CompiledRuleSet::slot_result(std::size_t pos, const ScanContext& ctx) const {
  const CompiledRuleSlot& s = slots_[pos];
  if (s.state == SlotState::Fallback) {
    const Rule& rule = *fallback_rules_[s.fallback_index];
    if (s.resolves_own_adapter) {
      if (auto a = rule.match_and_resolve(*ctx.metadata, ctx.match_context)) {
        return {ScanResult::Kind::Matched, pos, *a};
      }
    } else if (rule.match_metadata(*ctx.metadata, ctx.match_context)) {
      return {ScanResult::Kind::Matched, pos, adapters_[s.adapter_index]};
    }
    return {};
  }
  if (eval_packed(ops_[pos], ctx)) return {ScanResult::Kind::Matched, pos, adapters_[s.adapter_index]};
  return {};
}

template <bool Lazy>
CompiledRuleSet::ScanResult CompiledRuleSet::scan_range_ctl(std::size_t start, std::size_t end,
                                                            const ScanContext& ctx, bool eval_indexed) const {
  for (std::size_t i = start; i < end; ++i) {
    const CompiledRuleSlot& s = slots_[i];
    if constexpr (Lazy) {
      if ((s.should_resolve_ip && needs_ip_stop(ctx)) || (s.should_find_process && needs_process_stop(ctx))) {
        return {ScanResult::Kind::Stop, i, {}};
      }
    }
    if (s.state == SlotState::Indexed && !eval_indexed) continue;
    if (ScanResult r = slot_result(i, ctx); r.kind != ScanResult::Kind::NoMatch) return r;
  }
  return {};
}

template CompiledRuleSet::ScanResult CompiledRuleSet::scan_range_ctl<true>(std::size_t, std::size_t,
                                                                           const ScanContext&, bool) const;
template CompiledRuleSet::ScanResult CompiledRuleSet::scan_range_ctl<false>(std::size_t, std::size_t,
                                                                            const ScanContext&, bool) const;

CompiledMatch CompiledRuleSet::to_match(const ScanResult& r, const ScanContext& ctx) const {
  switch (r.kind) {
    case ScanResult::Kind::NoMatch: return CompiledMatch::no_match();
    case ScanResult::Kind::Matched: {
      const CompiledRuleSlot& s = slots_[r.slot];
      return CompiledMatch::matched(r.adapter, entries_[s.source_index].payload, s.source_index, s.rule_type);
    }
    case ScanResult::Kind::Stop: {
      const CompiledRuleSlot& s = slots_[r.slot];
      return CompiledMatch::needs_more(s.should_resolve_ip && needs_ip_stop(ctx),
                                       s.should_find_process && needs_process_stop(ctx));
    }
  }
  return CompiledMatch::no_match();
}

// One pass in source order, split by kind of slot: a lazy stop, the domain
// index's candidate, the keyword automaton and the CIDR tables each name the
// first slot of their kind that decides; the earliest of them bounds the
// ordinary scan of the remaining slots, and decides when that scan finds
// nothing before it.
template <bool Lazy>
CompiledMatch CompiledRuleSet::run(const Metadata& metadata, bool ip_attempted, bool process_attempted,
                                   MatchContext* mc) const {
  ScanContext ctx(metadata, ip_attempted, process_attempted, mc);
  if (has_keyword_ops_) ctx.host_chars = char_class_mask(ctx.host);
  const std::size_t n = slots_.size();
  std::size_t bound = first_stop<Lazy>(ctx);
  bool bound_matches = false;  // else the bound is a stop (or the end)

  if (has_domain_index_ && !ctx.host.empty()) {
    // Wildcard rules also match the Kelvin sign and the long s for k and s,
    // which the index's ASCII walk does not: such hosts are scanned in full.
    if (domain_index_.has_one_label_entries() && !all_ascii(ctx.host)) {
      for (std::size_t p = 0; p < bound; ++p) {
        if (ScanResult r = slot_result(p, ctx); r.kind == ScanResult::Kind::Matched) return to_match(r, ctx);
      }
      if (bound < n) return to_match({ScanResult::Kind::Stop, bound, {}}, ctx);
      return CompiledMatch::no_match();
    }
    if (const auto hit = domain_index_.search(ctx.host)) {
      const auto it = std::lower_bound(slots_.begin(), slots_.end(), *hit,
                                       [](const CompiledRuleSlot& s, std::uint32_t v) { return s.source_index < v; });
      const auto pos = static_cast<std::size_t>(it - slots_.begin());
      // The candidate is not evaluated, so no stop applies at its own slot.
      if (pos < n && slots_[pos].source_index == *hit && pos <= bound) {
        bound = pos;
        bound_matches = true;
      }
    }
  }

  if (!keywords_.empty() && !ctx.host.empty()) {
    // The first keyword slot whose keyword occurs in the host; a stop at the
    // same slot comes first.
    if (const std::uint32_t p = keywords_.first(ctx.host); p < bound) {
      bound = p;
      bound_matches = true;
    }
  }

  const auto cidr = [&](const ScanContext::Addr& a, int side) {
    if (!a.present) return;
    const std::uint32_t p = a.family == IpAddr::Family::V4
                                ? (cidr4_[side].empty() ? packed::CidrTable<std::uint32_t>::kNone
                                                        : cidr4_[side].find(static_cast<std::uint32_t>(a.lo)))
                                : (cidr6_[side].empty() ? packed::CidrTable<std::uint32_t>::kNone
                                                        : cidr6_[side].find((IpRangeSet::Value{a.hi} << 64) | a.lo));
    // A stop at the same slot comes first: it is checked before evaluation.
    if (p < bound) {
      bound = p;
      bound_matches = true;
    }
  };
  cidr(ctx.destination, 0);
  cidr(ctx.source, 1);

  const std::size_t k_end =
      bound >= n ? scan_pos_.size()
                 : static_cast<std::size_t>(
                       std::lower_bound(scan_pos_.begin(), scan_pos_.end(), static_cast<std::uint32_t>(bound)) -
                       scan_pos_.begin());
  const auto cap = [](std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, 0xFFFF)); };
  std::uint32_t fields[packed::kGuardFieldCount];
  fields[packed::kGuardZero] = 0;
  fields[packed::kGuardSrcPort] = metadata.source_port;
  fields[packed::kGuardDstPort] = metadata.destination_port;
  fields[packed::kGuardInPort] = metadata.inbound_port;
  fields[packed::kGuardNetwork] = static_cast<std::uint8_t>(metadata.network);
  fields[packed::kGuardProcessLen] = cap(metadata.process.view().size());
  fields[packed::kGuardHostLen] = cap(ctx.host.size());
  fields[packed::kGuardDscp] = metadata.dscp ? *metadata.dscp : 0x100u;
  fields[packed::kGuardHostLast] =
      ctx.host.empty() ? 0x100u : lower_byte(static_cast<unsigned char>(ctx.host.back()));

  const packed::Op* scan = scan_ops_.data();
  const packed::Guard* guards = scan_guards_.data();
  for (std::size_t k = 0; k < k_end; ++k) {
    const packed::Guard& g = guards[k];
    const bool pass0 = ((fields[g.field[0]] - g.low[0]) & 0xFFFFu) <= g.span[0];
    const bool pass1 = ((fields[g.field[1]] - g.low[1]) & 0xFFFFu) <= g.span[1];
    const bool chars = (g.host_chars & ~ctx.host_chars) == 0;
    if (!((pass0 | pass1) & chars)) continue;
    const packed::Op& op = scan[k];
    if (op.code == packed::Code::Fallback) {
      if (ScanResult r = slot_result(scan_pos_[k], ctx); r.kind == ScanResult::Kind::Matched) return to_match(r, ctx);
    } else if (eval_packed(op, ctx)) {
      const std::size_t p = scan_pos_[k];
      return CompiledMatch::matched(adapters_[slots_[p].adapter_index], entries_[slots_[p].source_index].payload,
                                    slots_[p].source_index, slots_[p].rule_type);
    }
  }
  if (bound >= n) return CompiledMatch::no_match();
  if (bound_matches) {
    const CompiledRuleSlot& s = slots_[bound];
    return CompiledMatch::matched(adapters_[s.adapter_index], entries_[s.source_index].payload, s.source_index,
                                  s.rule_type);
  }
  return to_match({ScanResult::Kind::Stop, bound, {}}, ctx);
}

CompiledMatch CompiledRuleSet::match_rules_lazy_owned_after_attempts(const Metadata& metadata, bool ip_attempted,
                                                                     bool process_attempted,
                                                                     MatchContext* ctx) const {
  return run<true>(metadata, ip_attempted, process_attempted, ctx);
}

CompiledMatch CompiledRuleSet::match_rules(const Metadata& metadata, MatchContext* ctx) const {
  return run<false>(metadata, false, false, ctx);
}

}  // namespace quarn
