#pragma once
// Proxy groups: selector, url-test, fallback, load-balance and relay, and the
// dialer-proxy adapter that gives one proxy another proxy as its dialer.
//
// Groups are immutable apart from their choices, each behind its own lock
// held only to copy or replace a name; member walks, `alive` and
// `last_delay` run without the group's locks. Liveness and delays are read
// from the members' health records, which the prober fills.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxy.h"
#include "proxy/capabilities.h"
#include "proxy/group_members.h"
#include "proxy/selector_store.h"

namespace quarn {

inline constexpr std::string_view kRelayLogTarget = "quarn_proxy::group::relay";

// What every group shares: the name, its own health record (10 samples,
// alive) and an empty address.
class GroupBase : public Proxy {
 public:
  std::string_view name() const override { return name_; }
  std::string_view addr() const override { return {}; }
  ProxyHealth& health() const override { return health_; }

 protected:
  explicit GroupBase(std::string name) : name_(std::move(name)) {}

  std::string name_;
  mutable ProxyHealth health_{10};
};

// A group whose liveness, delays and current member are those of one member
// at a time (selector, url-test, fallback): nothing when it has none.
class SingleMemberGroup : public GroupBase {
 public:
  bool alive() const override;
  bool alive_for_url(std::string_view url) const override;
  std::uint16_t last_delay() const override;
  std::uint16_t last_delay_for_url(std::string_view url) const override;
  std::vector<DelayHistory> delay_history() const override;
  std::optional<std::string> current() const override;

 protected:
  using GroupBase::GroupBase;
  // The member the group reports now.
  virtual ProxyPtr reported_member() const = 0;
};

// A name behind a read-write lock.
class NameSlot {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(lock_);
    return value_;
  }
  void set(std::optional<std::string> v) {
    std::unique_lock lock(lock_);
    value_ = std::move(v);
  }

 private:
  mutable std::shared_mutex lock_;
  std::optional<std::string> value_;
};

// Routes through the member the user selected (else the first member).
class SelectorGroup final : public SingleMemberGroup {
 public:
  SelectorGroup(std::string name, std::vector<ProxyPtr> members, std::vector<ProviderProxiesPtr> providers);

  // Adopts the stored selection for this group's name (member or not) and
  // attaches the store.
  static std::shared_ptr<SelectorGroup> with_store(std::shared_ptr<SelectorGroup> group,
                                                   std::shared_ptr<SelectorStore> store);

  ProxyPtr selected_proxy() const;
  // Sets the selection when `member` names a member and persists it through
  // the store (blocking file work: call from the blocking pool).
  bool select(std::string_view member);

  AdapterType adapter_type() const override { return AdapterType::Selector; }
  bool support_udp() const override;
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  std::shared_ptr<Proxy> unwrap_proxy(const Metadata& metadata) const override { return selected_proxy(); }
  std::optional<std::vector<std::string>> members() const override { return members_.names(); }

  const MemberList& member_list() const noexcept { return members_; }

 private:
  ProxyPtr reported_member() const override { return selected_proxy(); }
  MemberList members_;
  NameSlot selection_;
  std::shared_ptr<SelectorStore> store_;
};

// Dials the fastest alive member within a tolerance, or a fixed member
// while it is alive.
class UrlTestGroup final : public SingleMemberGroup {
 public:
  UrlTestGroup(std::string name, std::vector<ProxyPtr> members, std::vector<ProviderProxiesPtr> providers,
               std::uint16_t tolerance_ms);

  // Adopts the stored choice when it names a current member.
  static std::shared_ptr<UrlTestGroup> with_store(std::shared_ptr<UrlTestGroup> group,
                                                  std::shared_ptr<SelectorStore> store);

  bool member_exists(std::string_view name) const { return members_.exists(name); }
  // Fixes a member (persisted like SelectorGroup::select).
  bool select(std::string_view member);
  ProxyPtr selected_alive() const;
  // The member reported between dials (reads only).
  ProxyPtr fastest_proxy() const;
  // The member a dial uses (may move the automatic choice).
  ProxyPtr pick_for_dial();

  AdapterType adapter_type() const override { return AdapterType::URLTest; }
  bool support_udp() const override;
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  std::shared_ptr<Proxy> unwrap_proxy(const Metadata& metadata) const override { return fastest_proxy(); }
  std::optional<std::vector<std::string>> members() const override { return members_.names(); }

  std::uint16_t tolerance() const noexcept { return tolerance_; }
  std::optional<std::string> automatic_choice() const { return automatic_.get(); }

 private:
  ProxyPtr reported_member() const override { return fastest_proxy(); }
  MemberList members_;
  NameSlot manual_;
  NameSlot automatic_;
  std::shared_ptr<SelectorStore> store_;
  std::uint16_t tolerance_;
};

// Dials the first alive member, or a preferred member while it is alive.
class FallbackGroup final : public SingleMemberGroup {
 public:
  FallbackGroup(std::string name, std::vector<ProxyPtr> members, std::vector<ProviderProxiesPtr> providers);

  static std::shared_ptr<FallbackGroup> with_store(std::shared_ptr<FallbackGroup> group,
                                                   std::shared_ptr<SelectorStore> store);

  // Names a preferred member (persisted like SelectorGroup::select).
  bool select(std::string_view member);
  // May clear a preferred member that is down or gone.
  ProxyPtr first_alive() const;

  AdapterType adapter_type() const override { return AdapterType::Fallback; }
  bool support_udp() const override;
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  std::shared_ptr<Proxy> unwrap_proxy(const Metadata& metadata) const override { return first_alive(); }
  std::optional<std::vector<std::string>> members() const override { return members_.names(); }

  std::optional<std::string> preferred() const { return preferred_.get(); }

 private:
  ProxyPtr reported_member() const override { return first_alive(); }
  MemberList members_;
  mutable NameSlot preferred_;
  std::shared_ptr<SelectorStore> store_;
};

enum class LoadBalanceStrategy : std::uint8_t { RoundRobin = 0, ConsistentHashing = 1 };

// 32-bit FNV-1a.
std::uint32_t fnv1a32(ConstByteSpan bytes) noexcept;

// Spreads connections over the alive members, in turn or by source address.
class LoadBalanceGroup final : public GroupBase {
 public:
  LoadBalanceGroup(std::string name, std::vector<ProxyPtr> members, LoadBalanceStrategy strategy);

  // The member a TCP dial of this connection would use (a round-robin turn
  // is taken).
  ProxyPtr select(const Metadata& metadata) const;
  ProxyPtr select_udp(const Metadata& metadata) const;

  AdapterType adapter_type() const override { return AdapterType::LoadBalance; }
  bool support_udp() const override;
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  std::shared_ptr<Proxy> unwrap_proxy(const Metadata& metadata) const override { return select(metadata); }
  bool alive() const override;
  bool alive_for_url(std::string_view url) const override;
  std::uint16_t last_delay() const override;
  std::uint16_t last_delay_for_url(std::string_view url) const override;
  std::vector<DelayHistory> delay_history() const override;
  std::optional<std::vector<std::string>> members() const override;
  std::optional<std::string> current() const override;

  LoadBalanceStrategy strategy() const noexcept { return strategy_; }

 private:
  ProxyPtr choose(const Metadata& metadata, bool udp) const;

  std::vector<ProxyPtr> members_;
  mutable std::atomic<std::size_t> turn_{0};
  LoadBalanceStrategy strategy_;
};

// The description with which a hop reaches `proxy`'s server: TCP, host and
// port from its `addr` (cut at the last colon; an IPv6 literal in square
// brackets is taken without them; a port that does not parse gives 0).
Metadata metadata_for_proxy(const Proxy& proxy);

// Dials `chain[0]` to the second proxy's server, runs each later proxy's
// protocol over the previous stream, and the last one's to the destination.
// A failing hop i gives RelayHopFailed(i, error). Needs at least 2 proxies.
Task<QResult<ConnPtr>> relay_tcp(std::vector<ProxyPtr> chain, const Metadata& metadata, const DialContext& ctx);

// Carries each connection through all members in order.
class RelayGroup final : public GroupBase {
 public:
  RelayGroup(std::string name, std::vector<ProxyPtr> members);

  AdapterType adapter_type() const override { return AdapterType::Relay; }
  bool support_udp() const override;
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  bool alive() const override { return health_.alive(); }
  bool alive_for_url(std::string_view) const override { return health_.alive(); }
  std::uint16_t last_delay() const override { return health_.last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view) const override { return health_.last_delay(); }
  std::vector<DelayHistory> delay_history() const override { return health_.delay_history(); }
  std::optional<std::vector<std::string>> members() const override;

 private:
  std::vector<ProxyPtr> members_;
};

// A proxy whose own traffic to its server goes through another proxy or
// group (the entry's `dialer-proxy`). `inner_capabilities` are those its
// type registered: a packet transport runs over a packet connection of the
// dialer, every other type over a stream.
class DialerProxyAdapter final : public Proxy {
 public:
  DialerProxyAdapter(ProxyPtr inner, ProxyPtr dialer, ProxyCapabilities inner_capabilities = {});

  std::string_view name() const override { return inner_->name(); }
  AdapterType adapter_type() const override { return inner_->adapter_type(); }
  std::string_view addr() const override { return inner_->addr(); }
  bool support_udp() const override;
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  bool support_udp_over_stream() const override { return inner_->support_udp_over_stream(); }
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                             const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                       const DialContext& ctx) override;
  std::shared_ptr<Proxy> unwrap_proxy(const Metadata& metadata) const override {
    return inner_->unwrap_proxy(metadata);
  }
  std::size_t release_idle_connections() override { return inner_->release_idle_connections(); }
  std::size_t release_idle_health_check_connections() override { return inner_->release_idle_connections(); }
  ProxyHealth& health() const override { return inner_->health(); }
  bool alive() const override { return inner_->alive(); }
  bool alive_for_url(std::string_view url) const override { return inner_->alive_for_url(url); }
  std::uint16_t last_delay() const override { return inner_->last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view url) const override { return inner_->last_delay_for_url(url); }
  std::vector<DelayHistory> delay_history() const override { return inner_->delay_history(); }
  std::optional<std::vector<std::string>> members() const override { return inner_->members(); }
  std::optional<std::string> current() const override { return inner_->current(); }

  const ProxyPtr& inner() const noexcept { return inner_; }
  const ProxyPtr& dialer() const noexcept { return dialer_; }

 private:
  bool packet_transport() const;

  ProxyPtr inner_;
  ProxyPtr dialer_;
  ProxyCapabilities inner_capabilities_;
};

}  // namespace quarn
