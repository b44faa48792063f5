#pragma once
// DnsCache: the resolver's answer cache. Sixteen forward shards map a
// lower-cased host name to its last answer (addresses, expiry, source label);
// sixteen reverse shards map every cached address back to the name that
// produced it. Each shard has its own mutex and no operation ever holds two.
//
// A forward shard evicts by plain least-recently-used order or by adaptive
// replacement (ArcCache), chosen once per cache. Entries are never expired by
// a timer: an expired entry stays until a read or a snapshot meets it, or
// until replacement evicts it.
//
// Evicted and replaced entries are moved out of the shard while its lock is
// held and destroyed only after the lock is released.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/net.h"
#include "common/tuning.h"

namespace quarn::dns {

// A name shared between the forward map and the reverse entries.
using SharedName = std::shared_ptr<const std::string>;
// An answer's addresses; up to two are held inline.
using AddrList = boost::container::small_vector<IpAddr, 2>;
using CacheClock = std::chrono::steady_clock;
using CacheInstant = CacheClock::time_point;

// now + d, capped to the clock's range instead of overflowing.
CacheInstant saturating_add(CacheInstant now, Duration d) noexcept;

// One cached answer. An empty address list is a cached failure.
struct CacheEntry {
  AddrList addresses;
  CacheInstant expires{};  // usable while now < expires
  std::shared_ptr<const std::string> source;  // upstream label; null for failures
};

// One line of the controller's cache listing.
struct DnsCacheSnapshotEntry {
  std::string domain;
  std::vector<IpAddr> addresses;
  std::optional<std::string> source;
  Duration ttl{0};  // time left; zero when already past

  friend bool operator==(const DnsCacheSnapshotEntry&, const DnsCacheSnapshotEntry&) = default;
};

namespace cache_detail {

struct NameKey {
  using View = std::string_view;
  static View view(const SharedName& k) noexcept { return *k; }
};
struct AddrKey {
  using View = IpAddr;
  static View view(const IpAddr& k) noexcept { return k; }
};

// A least-recently-used map: a hash index over a recency list (front = most
// recently used). Lookups, promotions and removals are constant time;
// promotion never allocates. Removed nodes are spliced into a caller's list
// so that their destruction can happen after the caller's lock is released.
template <class K, class V, class Traits>
class LruMap {
 public:
  using View = typename Traits::View;
  struct Node {
    K key;
    V value;
  };
  using List = std::list<Node>;
  using iterator = typename List::iterator;

  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const noexcept { return index_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return index_.empty(); }

  // The node for the key, marked most recently used; end() when absent.
  iterator get(const View& k) {
    const auto it = index_.find(k);
    if (it == index_.end()) return list_.end();
    list_.splice(list_.begin(), list_, it->second);
    return it->second;
  }
  // The node without changing recency.
  iterator peek(const View& k) {
    const auto it = index_.find(k);
    return it == index_.end() ? list_.end() : it->second;
  }
  bool contains(const View& k) const { return index_.contains(k); }

  iterator begin() noexcept { return list_.begin(); }
  iterator end() noexcept { return list_.end(); }

  void erase(iterator it, List& trash) {
    index_.erase(Traits::view(it->key));
    trash.splice(trash.end(), list_, it);
  }

  // Inserts as most recently used, or replaces the node of the same key
  // (the old node goes to the trash); when full, evicts the least recently
  // used node first.
  void put(K key, V value, List& trash) {
    if (const auto it = index_.find(Traits::view(key)); it != index_.end()) {
      erase(it->second, trash);
    } else if (capacity_ != 0 && index_.size() >= capacity_) {
      erase(std::prev(list_.end()), trash);
    }
    if (capacity_ == 0) {
      trash.push_back(Node{std::move(key), std::move(value)});
      return;
    }
    list_.push_front(Node{std::move(key), std::move(value)});
    index_.emplace(Traits::view(list_.front().key), list_.begin());
  }

  // Drops least recently used nodes beyond the new capacity.
  void resize(std::size_t capacity, List& trash) {
    capacity_ = capacity;
    while (index_.size() > capacity_) erase(std::prev(list_.end()), trash);
  }

  void shrink_storage() { index_.rehash(0); }

 private:
  struct ViewHash {
    std::size_t operator()(const View& v) const noexcept { return std::hash<View>{}(v); }
  };
  List list_;
  std::unordered_map<View, iterator, ViewHash> index_;
  std::size_t capacity_;
};

struct ReverseEntry {
  SharedName name;
  CacheInstant expires{};
};

using ForwardLru = LruMap<SharedName, CacheEntry, NameKey>;
using ReverseLru = LruMap<IpAddr, ReverseEntry, AddrKey>;

}  // namespace cache_detail

// Adaptive replacement state of one forward shard: t1 (names stored once),
// t2 (names stored or read again while present), and the ghost sets b1 and
// b2 of names evicted from t1 and t2. All four lists share one hash index,
// so moving a name between lists never allocates.
class ArcCache {
 public:
  enum class List : std::uint8_t { T1 = 0, T2 = 1, B1 = 2, B2 = 3 };
  struct Node {
    SharedName name;
    CacheEntry entry;  // empty in the ghost sets
    List where = List::T1;
  };
  using NodeList = std::list<Node>;

  explicit ArcCache(std::size_t capacity) : c_(capacity) {}

  // A fresh entry's addresses (and, with `expires`, its expiry). A t1 hit
  // moves the name to t2; an expired entry is removed without leaving a
  // ghost. Ghosts are not touched.
  std::optional<AddrList> get(std::string_view name, CacheInstant now, NodeList& trash,
                              CacheInstant* expires = nullptr);
  // Stores or replaces the entry for the name (see the adaptive rules in
  // the implementation).
  void put(SharedName name, CacheEntry entry, NodeList& trash);
  // Moves one entry from t1 or t2 into the matching ghost set.
  void replace(bool in_b2, NodeList& trash);
  // New capacity for every list; trims each list's least recently used
  // items without making ghosts, then replaces until |t1| + |t2| <= c.
  void resize(std::size_t capacity, NodeList& trash);
  // Removes expired entries of t1 and t2, then appends the fresh ones (t1
  // first, each list most recently used first).
  void collect(CacheInstant now, std::vector<DnsCacheSnapshotEntry>& out, NodeList& trash);

  std::size_t capacity() const noexcept { return c_; }
  std::size_t target_t1() const noexcept { return p_; }  // p
  std::size_t size(List l) const noexcept { return lists_[idx(l)].size(); }
  // The list holding the name, or none.
  std::optional<List> where(std::string_view name) const;
  // The expiry of the name's entry in t1 or t2; recency is not changed.
  std::optional<CacheInstant> expires_of(std::string_view name) const;

 private:
  static constexpr std::size_t idx(List l) noexcept { return static_cast<std::size_t>(l); }
  NodeList& list(List l) noexcept { return lists_[idx(l)]; }
  // Moves a node to the front of a list.
  void move_to(List to, NodeList::iterator it);
  void drop(NodeList::iterator it, NodeList& trash);
  // Turns a t1/t2 node into the newest ghost of `ghost_list`; its entry data
  // goes to the trash. Drops the oldest ghost when the set is full.
  void make_ghost(NodeList::iterator it, List ghost_list, NodeList& trash);
  // Trims a list to `limit` items from its least recently used end.
  void trim(List l, std::size_t limit, NodeList& trash);
  // Gives a node a new name and entry; the old ones go to the trash. The
  // index entry is re-pointed without allocating.
  void reset(NodeList::iterator it, SharedName name, CacheEntry entry, NodeList& trash);

  std::array<NodeList, 4> lists_;
  std::unordered_map<std::string_view, NodeList::iterator> index_;
  std::size_t c_;
  std::size_t p_ = 0;
};

class DnsCache {
 public:
  static constexpr std::size_t kShards = 16;

  // Capacities per shard for a configured size S: forward max(8, S / 16),
  // reverse max(16, 4 * S / 16) (4 * S saturating).
  static std::size_t forward_capacity_for(std::size_t size) noexcept;
  static std::size_t reverse_capacity_for(std::size_t size) noexcept;

  // An empty cache; `adaptive` selects adaptive replacement over LRU.
  DnsCache(std::size_t size, bool adaptive);
  static DnsCache new_with_algorithm(std::size_t size, bool adaptive) { return DnsCache(size, adaptive); }
  DnsCache(DnsCache&&) noexcept;
  DnsCache& operator=(DnsCache&&) noexcept;
  ~DnsCache();

  bool adaptive() const noexcept { return adaptive_; }

  // The addresses of a fresh entry for the name (ASCII case ignored); an
  // empty list for a fresh cached failure; none otherwise.
  std::optional<AddrList> get(std::string_view name);
  std::optional<AddrList> get_at(std::string_view name, CacheInstant now);

  // `get` and `time_left` of the same fresh entry in one visit.
  struct TimedAddresses {
    AddrList addresses;
    Duration time_left;
  };
  std::optional<TimedAddresses> get_with_time_left(std::string_view name);

  // Stores or replaces the entry and indexes every address for reverse
  // reads, for max(ttl, dns.reverse-ttl).
  void put_with_source(std::string_view name, std::span<const IpAddr> addresses, Duration ttl,
                       std::optional<std::string_view> source);
  void put_with_source_at(std::string_view name, std::span<const IpAddr> addresses, Duration ttl,
                          std::optional<std::string_view> source, CacheInstant now, Duration reverse_ttl);

  // The name that most recently produced the address, while its reverse
  // entry is fresh.
  std::optional<SharedName> reverse_lookup(const IpAddr& addr);
  std::optional<SharedName> reverse_lookup_at(const IpAddr& addr, CacheInstant now);

  // The time the name's entry has left: zero once it has expired (the
  // entry is not removed), nothing without an entry. Recency is not changed.
  std::optional<Duration> time_left(std::string_view name);
  std::optional<Duration> time_left_at(std::string_view name, CacheInstant now);

  // Drops every forward and reverse entry; capacities and the algorithm
  // stay as they are.
  void clear();

  // Every fresh forward entry, sorted by domain; removes expired entries.
  std::vector<DnsCacheSnapshotEntry> snapshot();
  std::vector<DnsCacheSnapshotEntry> snapshot_at(CacheInstant now);

  // Applies a new configured size: shrinks (or grows) every shard's
  // capacity, evicting least recently used entries beyond it. The
  // replacement algorithm stays as built.
  void resize(std::size_t size);

  // Shard choice: the low four bits of 32-bit FNV-1a over the lower-cased
  // name, or over the address octets in network order.
  static std::size_t forward_shard_of(std::string_view lowered_name) noexcept;
  static std::size_t reverse_shard_of(const IpAddr& addr) noexcept;

 private:
  struct ForwardShard;
  struct ReverseShard;

  // A fresh entry's addresses, its expiry written to `expires` when given.
  std::optional<AddrList> lookup(std::string_view name, CacheInstant now, CacheInstant* expires);

  std::unique_ptr<ForwardShard[]> forward_;
  std::unique_ptr<ReverseShard[]> reverse_;
  bool adaptive_ = false;
};

// Appends the fresh entries of one LRU map (most recently used first) after
// removing its expired ones; recency is not changed.
void collect_snapshot(cache_detail::ForwardLru& map, CacheInstant now, std::vector<DnsCacheSnapshotEntry>& out,
                      cache_detail::ForwardLru::List& trash);

}  // namespace quarn::dns
