#pragma once
// The fake-IP pool: in fake-IP mode an address query for a host name is
// answered with an address from a reserved prefix, and the pool remembers
// which host each such address stands for so that connections to it can be
// routed by name.
//
// One pool per address family, each over one prefix. Addresses are handed
// out in ascending order from network + 4 up to (excluding) the broadcast
// address, wrapping around when the range is used up and evicting the
// previous owner of a reused address. The mappings live in a Store: the
// MemoryStore keeps them in two bounded least-recently-used maps, the
// FileStore (dns/fakeip_file_store.h) keeps the same bounded maps and writes
// them, with the pool's cursor, to a snapshot file.
//
// Lock order: the pool's mutex, then the store's. A store never calls back
// into its pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async.h"
#include "common/net.h"
#include "common/result.h"
#include "dns/cache.h"
#include "dns/resolver.h"

namespace quarn::dns::fakeip {

// Log target of the pool, the stores and the filter.
inline constexpr std::string_view kFakeIpTarget = "quarn_dns::fakeip";

// The most mappings a store keeps in each direction, whatever the range.
inline constexpr std::size_t kStoreCapacity = 16384;

// Where a pool's mappings live. Internally locked; every operation may be
// called from any thread. Host names are kept byte for byte (the pool
// passes them lower-cased).
class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<IpAddr> get_by_host(std::string_view host) = 0;
  virtual std::optional<std::string> get_by_ip(const IpAddr& ip) = 0;
  // Records the pair in both directions.
  virtual void put(std::string_view host, const IpAddr& ip) = 0;
  // Forgets the address and the host it was mapped to.
  virtual void del_by_ip(const IpAddr& ip) = 0;
  // Whether the address is mapped; recency is not changed.
  virtual bool exists(const IpAddr& ip) = 0;
  // Forgets every mapping (and a remembered cursor).
  virtual void flush() = 0;
  // The pool's cursor and cycled flag, for stores that keep them.
  virtual void put_state(const IpAddr& cursor, bool cycled) = 0;
  virtual std::optional<std::pair<IpAddr, bool>> get_state() = 0;
  // Whether the pool should call put_state after each change of its cursor.
  virtual bool persists_state() const = 0;
  // Drops every mapping whose address `keep` refuses; returns how many
  // forward mappings went.
  virtual std::size_t retain(const std::function<bool(const IpAddr&)>& keep) = 0;
};

// The two bounded maps behind both stores: host -> address and
// address -> host, each least-recently-used with its own recency order. An
// entry evicted from one map stays in the other. Not locked.
class MappingTable {
 public:
  explicit MappingTable(std::size_t capacity = kStoreCapacity);

  std::optional<IpAddr> get_by_host(std::string_view host);
  std::optional<std::string> get_by_ip(const IpAddr& ip);
  void put(std::string_view host, const IpAddr& ip);
  void del_by_ip(const IpAddr& ip);
  bool exists(const IpAddr& ip) const { return by_ip_.contains(ip); }
  void clear();
  std::size_t retain(const std::function<bool(const IpAddr&)>& keep);
  // The forward mappings, most recently used first.
  template <class F>
  void for_each_host(F&& f) {
    for (auto& node : by_host_) f(node.key, node.value);
  }
  std::size_t size() const noexcept { return by_host_.size(); }

 private:
  struct HostKey {
    using View = std::string_view;
    static View view(const std::string& k) noexcept { return k; }
  };
  using ByHost = cache_detail::LruMap<std::string, IpAddr, HostKey>;
  using ByIp = cache_detail::LruMap<IpAddr, std::string, cache_detail::AddrKey>;

  std::size_t capacity_;
  ByHost by_host_;
  ByIp by_ip_;
  ByHost::List host_trash_;
  ByIp::List ip_trash_;
};

// Mappings in memory only; lost at stop and at every configuration rebuild.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::size_t capacity = kStoreCapacity) : table_(capacity) {}

  std::optional<IpAddr> get_by_host(std::string_view host) override;
  std::optional<std::string> get_by_ip(const IpAddr& ip) override;
  void put(std::string_view host, const IpAddr& ip) override;
  void del_by_ip(const IpAddr& ip) override;
  bool exists(const IpAddr& ip) override;
  void flush() override;
  void put_state(const IpAddr&, bool) override {}
  std::optional<std::pair<IpAddr, bool>> get_state() override { return std::nullopt; }
  bool persists_state() const override { return false; }
  std::size_t retain(const std::function<bool(const IpAddr&)>& keep) override;

 private:
  std::mutex mu_;
  MappingTable table_;
};

// Why a pool could not be built.
class PoolError {
 public:
  enum class Kind : std::uint8_t { PrefixTooSmall };
  static PoolError prefix_too_small(IpNet net) { return PoolError(Kind::PrefixTooSmall, net); }
  Kind kind() const noexcept { return kind_; }
  const IpNet& net() const noexcept { return net_; }
  // "fakeip prefix '{}' is too small: at least 4 host addresses required"
  std::string to_string() const;

 private:
  PoolError(Kind k, IpNet n) : kind_(k), net_(n) {}
  Kind kind_;
  IpNet net_;
};

class Pool final : public FakeIpPoolView {
 public:
  // A pool over the prefix (as written: host bits may be set) and the store.
  // Restores the cursor the store remembers when it lies in the range, and
  // drops the store's mappings whose address lies outside the range (left
  // from an earlier, different range).
  static Result<std::shared_ptr<Pool>, PoolError> make(IpNet net, std::shared_ptr<Store> store);

  // The fake address for the host (ASCII case ignored), allocating one when
  // the host has none. Never fails.
  IpAddr lookup(std::string_view host) const;
  // Forgets every mapping; allocation restarts at the first address.
  void flush() const override;

  const IpNet& net() const noexcept { return net_; }
  const IpAddr& anchor() const noexcept { return anchor_; }
  const IpAddr& first() const noexcept { return first_; }
  const std::shared_ptr<Store>& store() const noexcept { return store_; }
  // The cursor (the address handed out last) and the cycled flag.
  std::pair<IpAddr, bool> state() const;

  // FakeIpPoolView
  IpNet prefix() const override { return net_; }
  IpAddr gateway() const override { return anchor_; }
  IpAddr broadcast() const override { return broadcast_; }
  std::optional<std::string> get_by_ip(const IpAddr& ip) const override { return store_->get_by_ip(ip); }
  bool exists(const IpAddr& ip) const override { return store_->exists(ip); }
  std::optional<IpAddr> allocate(std::string_view host) const override { return lookup(host); }

 private:
  using U128 = unsigned __int128;
  Pool(IpNet net, std::shared_ptr<Store> store, U128 network, U128 broadcast);
  bool in_range(const IpAddr& ip) const noexcept;
  U128 to_int(const IpAddr& ip) const noexcept;
  IpAddr from_int(U128 v) const noexcept;

  std::shared_ptr<Store> store_;
  IpNet net_;
  IpAddr anchor_;
  IpAddr first_;
  IpAddr broadcast_;
  U128 first_int_ = 0;
  U128 broadcast_int_ = 0;
  // Allocation state; lookups through a const view allocate too.
  mutable std::mutex mu_;
  mutable U128 cursor_ = 0;
  mutable bool cycled_ = false;
};

// Builds one pool for the configuration: `range` is the text under the
// `dns.<key>` key; `persisted` selects the file store over `snapshot_path`.
// Errors: "dns.{} '{}' is not a valid CIDR: {}", "cannot build {} pool: {}",
// "cannot open fakeip store {}: {}".
Task<Result<std::shared_ptr<Pool>, std::string>> build_fakeip_pool(std::string range, std::string key, bool persisted,
                                                                   std::string snapshot_path);

}  // namespace quarn::dns::fakeip
