/*
 * Caches name-to-address answers with an expiry, and the reverse address-to-name mapping, both
 * split into shards with a mutex of their own. A name is lowercased, hashed to a shard and looked
 * up there in a plain LRU map or in an adaptive cache that balances recently against frequently
 * used names. Storing an answer updates the reverse shards first and the forward shard last, with
 * no two shard locks held together. Removed entries go to trash lists declared before the lock
 * guard, so they are destroyed after the unlock. No timer sweeps expired entries; gets, reverse
 * lookups and snapshots remove those they meet.
 */
#include "dns/cache.h"

#include "common/text.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quarn::dns {

using cache_detail::ForwardLru;
using cache_detail::ReverseLru;

// Clamps the sum instead of letting it wrap: with a huge TTL a wrapped expiry would land in the
// past and the entry would look expired at once. A sum can only overflow in the direction of add,
// so its sign picks the limit.
CacheInstant saturating_add(CacheInstant now, Duration d) noexcept {
  using Rep = CacheInstant::duration::rep;
  const auto base = std::chrono::duration_cast<CacheInstant::duration>(now.time_since_epoch()).count();
  const auto add = std::chrono::duration_cast<CacheInstant::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, add, &sum)) {
    return add > 0 ? CacheInstant::max() : CacheInstant::min();
  }
  return CacheInstant(CacheInstant::duration(sum));
}

namespace {

using LoweredName = AsciiLowered;

// Low byte of 32-bit FNV-1a: offset basis 0x811C9DC5 and prime 0x01000193
// reduced to their low bytes.
std::size_t fnv_shard(const unsigned char* p, std::size_t n) noexcept {
  // The low byte of a product depends only on the low bytes of its factors, so eight bits give the
  // same shard as the full 32-bit hash would.
  std::uint8_t h = 0xC5;
  for (std::size_t i = 0; i < n; ++i) h = static_cast<std::uint8_t>((h ^ p[i]) * 0x93u);
  // The mask reaches all shards only if kShards is a power of two, and eight bits can tell at most
  // 256 apart.
  return h & (DnsCache::kShards - 1);
}

AddrList copy_addresses(const AddrList& a) { return AddrList(a.begin(), a.end()); }

DnsCacheSnapshotEntry snapshot_entry(const std::string& name, const CacheEntry& e, CacheInstant now) {
  DnsCacheSnapshotEntry out;
  out.domain = name;
  out.addresses.assign(e.addresses.begin(), e.addresses.end());
  if (e.source) out.source = *e.source;
  // Clamped so that an entry at or past its expiry reports zero rather than a negative time.
  out.ttl = e.expires > now ? std::chrono::duration_cast<Duration>(e.expires - now) : Duration(0);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ArcCache

std::optional<ArcCache::List> ArcCache::where(std::string_view name) const {
  const auto f = index_.find(name);
  if (f == index_.end()) return std::nullopt;
  return f->second->where;
}

// Reads without promoting or dropping. A ghost counts as absent, because its entry has been
// emptied and its expiry means nothing.
std::optional<CacheInstant> ArcCache::expires_of(std::string_view name) const {
  const auto f = index_.find(name);
  if (f == index_.end()) return std::nullopt;
  const List l = f->second->where;
  if (l != List::T1 && l != List::T2) return std::nullopt;
  return f->second->entry.expires;
}

// Splicing relinks the node without copying it, so the iterators held in index_ stay valid. where
// names the source list, so it may change only after the splice.
void ArcCache::move_to(List to, NodeList::iterator it) {
  list(to).splice(list(to).begin(), list(it->where), it);
  it->where = to;
}

// The index key is a view into the node's name, so the index entry is erased while that string is
// alive. The node itself is only moved to trash, for the caller to destroy later.
void ArcCache::drop(NodeList::iterator it, NodeList& trash) {
  index_.erase(std::string_view(*it->name));
  trash.splice(trash.end(), list(it->where), it);
}

// Evicts an entry but remembers its name: the addresses move to a nameless trash node, and the
// emptied node goes to the ghost list. A later put of the same name then shows that the eviction
// came too early.
void ArcCache::make_ghost(NodeList::iterator it, List ghost_list, NodeList& trash) {
  trash.push_back(Node{nullptr, std::move(it->entry), it->where});
  it->entry = CacheEntry{};
  move_to(ghost_list, it);
  trim(ghost_list, c_, trash);
}

// Drops from the back, where the least recently used nodes are, since nodes are moved in at the
// front.
void ArcCache::trim(List l, std::size_t limit, NodeList& trash) {
  NodeList& nodes = list(l);
  while (nodes.size() > limit) drop(std::prev(nodes.end()), trash);
}

// Replaces the name and entry of a node in place. Extracting the index node allows its key to be
// re-pointed without a new allocation. The new name must spell the same as the old one, as it does
// in put, which found the node by it.
void ArcCache::reset(NodeList::iterator it, SharedName name, CacheEntry entry, NodeList& trash) {
  auto handle = index_.extract(std::string_view(*it->name));
  // The old name and entry go to the trash; the extracted key still points
  // into the old name, which the trash keeps alive until it is re-pointed.
  trash.push_back(Node{std::move(it->name), std::move(it->entry), it->where});
  it->name = std::move(name);
  it->entry = std::move(entry);
  handle.key() = std::string_view(*it->name);
  index_.insert(std::move(handle));
}

// Evicts one live entry to its ghost list, or does nothing when both t1 and t2 are empty. p_ is
// the target size of t1: above it t1 gives way, otherwise t2. With p_ = 3, three entries in t1 and
// some in t2, t2 normally loses one, but a hit in b2 tips the tie against t1. An empty t2 also
// forces the choice of t1.
void ArcCache::replace(bool in_b2, NodeList& trash) {
  NodeList& t1 = list(List::T1);
  NodeList& t2 = list(List::T2);
  if (!t1.empty() && (t1.size() > p_ || (in_b2 && t1.size() == p_) || t2.empty())) {
    make_ghost(std::prev(t1.end()), List::B1, trash);
  } else if (!t2.empty()) {
    make_ghost(std::prev(t2.end()), List::B2, trash);
  }
}

std::optional<AddrList> ArcCache::get(std::string_view name, CacheInstant now, NodeList& trash,
                                      CacheInstant* expires) {
  const auto f = index_.find(name);
  if (f == index_.end()) return std::nullopt;
  const NodeList::iterator it = f->second;
  if (it->where != List::T1 && it->where != List::T2) return std::nullopt;  // a ghost
  if (it->entry.expires <= now) {
    // An expired entry leaves no ghost, so expiry does not shift the balance between the lists.
    drop(it, trash);
    return std::nullopt;
  }
  move_to(List::T2, it);  // from t1 it becomes frequent; in t2 most recently used
  if (expires != nullptr) *expires = it->entry.expires;
  return copy_addresses(it->entry.addresses);
}

void ArcCache::put(SharedName name, CacheEntry entry, NodeList& trash) {
  const auto f = index_.find(std::string_view(*name));
  if (f == index_.end()) {
    // Room is made before inserting, which keeps t1 and t2 together within c_.
    if (size(List::T1) + size(List::T2) >= c_) replace(false, trash);
    if (c_ == 0) {
      // With no capacity the entry goes straight to trash and nothing is indexed.
      trash.push_back(Node{std::move(name), std::move(entry), List::T1});
      return;
    }
    NodeList& t1 = list(List::T1);
    t1.push_front(Node{std::move(name), std::move(entry), List::T1});
    // The key must view the string held by the stored node; the parameter has been moved from.
    index_.emplace(std::string_view(*t1.front().name), t1.begin());
    return;
  }

  const NodeList::iterator it = f->second;
  const List was = it->where;
  if (was == List::B1 || was == List::B2) {
    // Take the ghost out so that the sizes below exclude it.
    NodeList hold;
    // Being out of its list also protects the node: replace may trim the same ghost list and could
    // otherwise drop the very node in hand.
    hold.splice(hold.end(), list(was), it);
    const std::size_t b1 = size(List::B1);
    const std::size_t b2 = size(List::B2);
    if (was == List::B1) {
      // A hit in b1 means that t1 was too small, so its target grows, faster when b2 is the longer
      // list: b1 = 2 and b2 = 6 give a step of 3. The inner max avoids dividing by zero when the
      // list is now empty, the outer one makes the step at least 1.
      const std::size_t step = std::max<std::size_t>(1, b2 / std::max<std::size_t>(1, b1));
      p_ = std::min(c_, p_ + step);
    } else {
      const std::size_t step = std::max<std::size_t>(1, b1 / std::max<std::size_t>(1, b2));
      // A hit in b2 shrinks the target instead. Subtracting at most p_ stops the unsigned value
      // from wrapping below zero.
      p_ = p_ - std::min(p_, step);
    }
    replace(was == List::B2, trash);
    // The node's where still names this list, so it has to be back there before move_to splices it
    // out again.
    list(was).splice(list(was).begin(), hold, it);
  }
  // t1, t2 or a former ghost: the new entry goes to the front of t2.
  reset(it, std::move(name), std::move(entry), trash);
  move_to(List::T2, it);
}

void ArcCache::resize(std::size_t capacity, NodeList& trash) {
  c_ = capacity;
  // The target may not exceed the capacity, so it shrinks along with it.
  p_ = std::min(p_, capacity);
  // Entries trimmed here from t1 and t2 vanish without a ghost. Each list may still be full
  // afterwards: with a capacity of 8 and eight entries in both, the loop below evicts eight more,
  // which do leave ghosts.
  for (List l : {List::T1, List::T2, List::B1, List::B2}) trim(l, capacity, trash);
  while (size(List::T1) + size(List::T2) > c_) replace(false, trash);
}

void ArcCache::collect(CacheInstant now, std::vector<DnsCacheSnapshotEntry>& out, NodeList& trash) {
  for (List l : {List::T1, List::T2}) {
    NodeList& nodes = list(l);
    for (auto it = nodes.begin(); it != nodes.end();) {
      // Taken before drop, which moves the node into trash; stepping on from it afterwards would
      // walk the trash list.
      const auto next = std::next(it);
      if (it->entry.expires <= now) drop(it, trash);
      it = next;
    }
    // The expired entries are gone by now, so what remains in the list can be copied out without
    // another check. The ghost lists are not visited, as their nodes hold no addresses.
    for (const Node& n : nodes) out.push_back(snapshot_entry(*n.name, n.entry, now));
  }
}

void collect_snapshot(ForwardLru& map, CacheInstant now, std::vector<DnsCacheSnapshotEntry>& out,
                      ForwardLru::List& trash) {
  for (auto it = map.begin(); it != map.end();) {
    const auto next = std::next(it);
    if (it->value.expires <= now) map.erase(it, trash);
    it = next;
  }
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(snapshot_entry(*it->key, it->value, now));
}

// ---------------------------------------------------------------------------
// DnsCache

struct alignas(64) DnsCache::ForwardShard {
  std::mutex mu;
  std::optional<ForwardLru> lru;
  std::unique_ptr<ArcCache> arc;
};

struct alignas(64) DnsCache::ReverseShard {
  std::mutex mu;
  std::optional<ReverseLru> map;
};

// Splits the total over the shards, with a floor of 8 so that a tiny or zero size still leaves
// each shard usable. The real total can therefore exceed size.
std::size_t DnsCache::forward_capacity_for(std::size_t size) noexcept {
  return std::max<std::size_t>(8, size / kShards);
}

// Reverse shards get four times the forward share, as one name can bring several addresses. A
// product that overflows becomes the largest value instead of wrapping to a small one.
std::size_t DnsCache::reverse_capacity_for(std::size_t size) noexcept {
  std::size_t four;
  if (__builtin_mul_overflow(size, std::size_t{4}, &four)) four = std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(16, four / kShards);
}

DnsCache::DnsCache(std::size_t size, bool adaptive)
    : forward_(new ForwardShard[kShards]), reverse_(new ReverseShard[kShards]), adaptive_(adaptive) {
  const std::size_t fwd = forward_capacity_for(size);
  const std::size_t rev = reverse_capacity_for(size);
  for (std::size_t i = 0; i < kShards; ++i) {
    if (adaptive) {
      forward_[i].arc = std::make_unique<ArcCache>(fwd);
    } else {
      forward_[i].lru.emplace(fwd);
    }
    reverse_[i].map.emplace(rev);
  }
}

// Defaulted here, where both shard types are complete, because destroying the shard arrays needs
// their definitions.
DnsCache::DnsCache(DnsCache&&) noexcept = default;
DnsCache& DnsCache::operator=(DnsCache&&) noexcept = default;
DnsCache::~DnsCache() = default;

// The name must already be lowercase, or the same name would hash to a different shard depending
// on its spelling.
std::size_t DnsCache::forward_shard_of(std::string_view lowered_name) noexcept {
  return fnv_shard(reinterpret_cast<const unsigned char*>(lowered_name.data()), lowered_name.size());
}

std::size_t DnsCache::reverse_shard_of(const IpAddr& addr) noexcept {
  // Only the bytes that belong to the address family are hashed.
  return fnv_shard(addr.bytes().data(), addr.is_v4() ? 4 : 16);
}

std::optional<AddrList> DnsCache::get(std::string_view name) { return get_at(name, CacheClock::now()); }

std::optional<AddrList> DnsCache::get_at(std::string_view name, CacheInstant now) {
  return lookup(name, now, nullptr);
}

std::optional<DnsCache::TimedAddresses> DnsCache::get_with_time_left(std::string_view name) {
  // One clock reading serves both the lookup and the subtraction. A hit expires after now, so the
  // difference cannot be negative, though the cast may round it down to zero.
  const CacheInstant now = CacheClock::now();
  CacheInstant expires{};
  auto addresses = lookup(name, now, &expires);
  if (!addresses) return std::nullopt;
  return TimedAddresses{std::move(*addresses), std::chrono::duration_cast<Duration>(expires - now)};
}

std::optional<AddrList> DnsCache::lookup(std::string_view name, CacheInstant now, CacheInstant* expires) {
  const LoweredName lowered(name);
  ForwardShard& shard = forward_[forward_shard_of(lowered.view())];
  // Declared before the lock: whatever is removed dies after the unlock.
  ForwardLru::List trash;
  ArcCache::NodeList arc_trash;
  const std::lock_guard lock(shard.mu);
  if (shard.arc) return shard.arc->get(lowered.view(), now, arc_trash, expires);
  const auto it = shard.lru->get(lowered.view());
  if (it == shard.lru->end()) return std::nullopt;
  if (it->value.expires > now) {
    if (expires != nullptr) *expires = it->value.expires;
    return copy_addresses(it->value.addresses);
  }
  // An expired entry is removed on the spot and reported as a miss.
  shard.lru->erase(it, trash);
  return std::nullopt;
}

std::optional<Duration> DnsCache::time_left(std::string_view name) { return time_left_at(name, CacheClock::now()); }

// Unlike lookup, this does not count as a use and removes nothing. An absent name gives none,
// while one that is expired but still stored gives zero.
std::optional<Duration> DnsCache::time_left_at(std::string_view name, CacheInstant now) {
  const LoweredName lowered(name);
  ForwardShard& shard = forward_[forward_shard_of(lowered.view())];
  std::optional<CacheInstant> expires;
  {
    const std::lock_guard lock(shard.mu);
    if (shard.arc) {
      expires = shard.arc->expires_of(lowered.view());
    } else {
      const auto it = shard.lru->peek(lowered.view());
      if (it != shard.lru->end()) expires = it->value.expires;
    }
  }
  if (!expires) return std::nullopt;
  if (*expires <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(*expires - now);
}

void DnsCache::put_with_source(std::string_view name, std::span<const IpAddr> addresses, Duration ttl,
                               std::optional<std::string_view> source) {
  // The tuning lock is taken and released before any shard lock.
  const Duration reverse_ttl = runtime_tuning_field(&RuntimeTuning::dns_reverse_ttl);
  put_with_source_at(name, addresses, ttl, source, CacheClock::now(), reverse_ttl);
}

void DnsCache::put_with_source_at(std::string_view name, std::span<const IpAddr> addresses, Duration ttl,
                                  std::optional<std::string_view> source, CacheInstant now,
                                  Duration reverse_ttl) {
  const CacheInstant expires = saturating_add(now, ttl);
  // The reverse mapping outlives a short answer: with a ttl of 60 seconds and a reverse_ttl of 300
  // it lasts 300.
  const CacheInstant reverse_expires = saturating_add(now, std::max(ttl, reverse_ttl));
  const LoweredName lowered(name);
  SharedName shared = std::make_shared<const std::string>(lowered.view());

  // Each pass locks one reverse shard and releases it before the next, so concurrent puts cannot
  // deadlock whatever the order of their addresses.
  for (const IpAddr& addr : addresses) {
    ReverseShard& shard = reverse_[reverse_shard_of(addr)];
    ReverseLru::List trash;
    SharedName previous = shared;  // swapped with the stored name; released after the unlock
    const std::lock_guard lock(shard.mu);
    const auto it = shard.map->get(addr);
    if (it != shard.map->end()) {
      // An address shared by several names maps to the one stored last.
      std::swap(it->value.name, previous);
      it->value.expires = reverse_expires;
    } else {
      shard.map->put(addr, cache_detail::ReverseEntry{shared, reverse_expires}, trash);
    }
  }

  // Built before the lock is taken, which keeps these allocations out of the critical section.
  CacheEntry entry{AddrList(addresses.begin(), addresses.end()), expires,
                   source ? std::make_shared<const std::string>(*source) : nullptr};
  ForwardShard& shard = forward_[forward_shard_of(lowered.view())];
  ForwardLru::List trash;
  ArcCache::NodeList arc_trash;
  const std::lock_guard lock(shard.mu);
  if (shard.arc) {
    shard.arc->put(std::move(shared), std::move(entry), arc_trash);
  } else {
    shard.lru->put(std::move(shared), std::move(entry), trash);
  }
}

std::optional<SharedName> DnsCache::reverse_lookup(const IpAddr& addr) {
  return reverse_lookup_at(addr, CacheClock::now());
}

std::optional<SharedName> DnsCache::reverse_lookup_at(const IpAddr& addr, CacheInstant now) {
  ReverseShard& shard = reverse_[reverse_shard_of(addr)];
  ReverseLru::List trash;
  const std::lock_guard lock(shard.mu);
  const auto it = shard.map->get(addr);
  if (it == shard.map->end()) return std::nullopt;
  // Returns a shared pointer, so the name stays valid for the caller even if the entry is replaced
  // or evicted right after the unlock.
  if (it->value.expires > now) return it->value.name;
  shard.map->erase(it, trash);
  return std::nullopt;
}

std::vector<DnsCacheSnapshotEntry> DnsCache::snapshot() { return snapshot_at(CacheClock::now()); }

std::vector<DnsCacheSnapshotEntry> DnsCache::snapshot_at(CacheInstant now) {
  std::vector<DnsCacheSnapshotEntry> out;
  // Shards are locked one after another, so a put during the walk may show up or not depending on
  // its shard, but all entries are judged against the same now.
  for (std::size_t i = 0; i < kShards; ++i) {
    ForwardShard& shard = forward_[i];
    ForwardLru::List trash;
    ArcCache::NodeList arc_trash;
    const std::lock_guard lock(shard.mu);
    if (shard.arc) {
      shard.arc->collect(now, out, arc_trash);
    } else {
      collect_snapshot(*shard.lru, now, out, trash);
    }
  }
  // Entries arrive in shard order; sorting by name makes the result independent of the hashing.
  std::stable_sort(out.begin(), out.end(),
                   [](const DnsCacheSnapshotEntry& a, const DnsCacheSnapshotEntry& b) { return a.domain < b.domain; });
  return out;
}

void DnsCache::clear() {
  for (std::size_t i = 0; i < kShards; ++i) {
    ForwardShard& shard = forward_[i];
    // The old maps die after the unlock.
    std::optional<ForwardLru> old_lru;
    std::unique_ptr<ArcCache> old_arc;
    const std::lock_guard lock(shard.mu);
    if (shard.arc) {
      // The fresh cache keeps the capacity but starts with empty ghost lists, so nothing learned
      // about the old names carries over.
      old_arc = std::exchange(shard.arc, std::make_unique<ArcCache>(shard.arc->capacity()));
    } else {
      old_lru.emplace(std::move(*shard.lru));
      // The capacity is read from old_lru because the shard's own map has just been moved from.
      shard.lru.emplace(old_lru->capacity());
    }
  }
  for (std::size_t i = 0; i < kShards; ++i) {
    ReverseShard& shard = reverse_[i];
    std::optional<ReverseLru> old;
    const std::lock_guard lock(shard.mu);
    old.emplace(std::move(*shard.map));
    shard.map.emplace(old->capacity());
  }
}

// Applies a new total to live shards one at a time, so for a while some have the old capacity and
// some the new. Entries pushed out by a smaller capacity are destroyed after each unlock.
void DnsCache::resize(std::size_t size) {
  const std::size_t fwd = forward_capacity_for(size);
  const std::size_t rev = reverse_capacity_for(size);
  for (std::size_t i = 0; i < kShards; ++i) {
    ForwardShard& shard = forward_[i];
    ForwardLru::List trash;
    ArcCache::NodeList arc_trash;
    const std::lock_guard lock(shard.mu);
    if (shard.arc) {
      shard.arc->resize(fwd, arc_trash);
    } else {
      shard.lru->resize(fwd, trash);
    }
  }
  for (std::size_t i = 0; i < kShards; ++i) {
    ReverseShard& shard = reverse_[i];
    ReverseLru::List trash;
    const std::lock_guard lock(shard.mu);
    // An unchanged capacity skips the storage shrink as well, and happens whenever both sizes fall
    // under the floor of 16.
    if (shard.map->capacity() == rev) continue;
    shard.map->resize(rev, trash);
    shard.map->shrink_storage();
  }
}

}  // namespace quarn::dns
