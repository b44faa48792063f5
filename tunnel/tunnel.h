#pragma once
// The connection dispatcher: the route table with its control operations
// (rules, proxies, mode), the routing of one connection (fake-IP and hosts
// pre-handling, lazy DNS and process lookup, rule matching, proxy choice and
// chain), the TCP path (route, register, dial, relay or engine splice) and
// the answer to the resolver's "where would this name go" question.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "common/async.h"
#include "common/error.h"
#include "common/metadata.h"
#include "common/proxy.h"
#include "common/rule.h"
#include "common/short_str.h"
#include "rules/rule_types.h"
#include "tunnel/match_engine.h"
#include "tunnel/rule_ir.h"
#include "tunnel/statistics.h"
#include "tunnel/udp_nat.h"

namespace quarn::dns {
class Resolver;
}

namespace quarn {
class DirectAdapter;
}

namespace quarn::tunnel {

// Log targets.
inline constexpr std::string_view kTunnelLogTarget = "quarn_tunnel::tunnel";
inline constexpr std::string_view kTcpLogTarget = "quarn_tunnel::tcp";

struct ProxyNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Proxies and groups by name (the built-ins DIRECT, REJECT, REJECT-DROP and
// GLOBAL included); names compare bytewise.
using ProxyMap = std::unordered_map<std::string, ProxyPtr, ProxyNameHash, std::equal_to<>>;

// One immutable routing snapshot.
struct RouteTable {
  std::shared_ptr<const quarn::CompiledRuleSet> compiled;
  ProxyMap proxies;

  ProxyPtr find(std::string_view name) const;
};

// The result of routing one connection.
struct RouteDecision {
  ShortStr rule;  // rule type name, or "Global", "Direct", "Final", "DnsBypass"
  ProxyPtr proxy;
  ShortStr payload;
};

// "DIRECT" for Direct, "REJECT" for Reject and RejectDrop, "PROXY" otherwise.
std::string_view rule_match_action(AdapterType type) noexcept;

// The route line inbounds log:
// "[TCP] browser(192.168.1.5:52311) --> example.com:443 match DOMAIN-SUFFIX(example.com) using Proxy[HK-1]".
struct RouteLog {
  const Metadata& metadata;
  std::string_view rule;
  std::string_view payload;
  std::span<const ShortStr> chain;

  std::string to_string() const;
};
// The source part of a route line.
std::string route_log_source(const Metadata& metadata);
// "" for an empty chain, the name for one, "last[first]" for longer ones.
std::string chain_label(std::span<const ShortStr> chain);

// The built-in DIRECT outbound over the engine resolver (hosts, cache,
// lookups), shared as a Proxy.
ProxyPtr make_direct_proxy(std::shared_ptr<dns::Resolver> resolver);

class TunnelInner final : public RuleMatcher, public std::enable_shared_from_this<TunnelInner> {
 public:
  // `direct` defaults to make_direct_proxy(resolver).
  TunnelInner(std::shared_ptr<dns::Resolver> resolver, std::shared_ptr<Statistics> statistics,
              bool always_override_proxy_domain = false, ProxyPtr direct = nullptr);
  ~TunnelInner() override;

  // ---- Control (serialised among themselves; never block routing) ----
  // Compiles the rules, keeps the proxies.
  void update_rules(RuleList rules);
  // Replaces the proxies, keeps the compiled rules (same instance).
  void update_proxies(ProxyMap proxies);
  void set_mode(TunnelMode mode);
  TunnelMode mode() const;
  // Lets a proxy that no group selects drop its idle health-check connections.
  void release_unused_health_check_connections(const Proxy& proxy) const;

  // ---- Routing of one connection ----
  // Fake-IP and reverse-cache pre-handling; false refuses the connection.
  bool pre_handle_metadata(Metadata& metadata) const;
  // UDP: fills the destination IP when IP rules exist.
  Task<void> pre_resolve(Metadata& metadata) const;
  // Always a decision (the optional is for the callers' "no matching rule").
  Task<std::optional<RouteDecision>> resolve_proxy_lazy(Metadata& metadata) const;
  // The decision without pausing (global/direct modes, plain rule match).
  RouteDecision resolve_proxy_inner(const Metadata& metadata) const;
  // A Matched or NoMatch outcome as a route.
  RouteDecision materialize_rule_match(const RouteTable& table, const CompiledMatch& matched) const;
  // Selection path from `name` down to the leaf: leaf first, at most 9 names.
  ProxyChain proxy_chain(std::string_view name) const;
  // The route a dial of `name` took: the members its groups noted in
  // `path`, leaf first, then `name`.
  static ProxyChain dialled_chain(std::string_view name, const DialPath& path);
  void apply_proxy_domain_override(const Proxy& proxy, Metadata& metadata) const;

  // ---- The resolver's question ----
  DnsRouteClass match_route(const Metadata& metadata) const override;
  DnsRouteClass classify_dns_route(const RouteTable& table, std::string_view name) const;

  // ---- Fields ----
  std::shared_ptr<const RouteTable> route_table() const { return routes_.load(std::memory_order_acquire); }
  const std::shared_ptr<dns::Resolver>& resolver() const noexcept { return resolver_; }
  const ProxyPtr& direct() const noexcept { return direct_; }
  const NatTablePtr& nat_table() const noexcept { return nat_table_; }
  const std::shared_ptr<Statistics>& statistics() const noexcept { return statistics_; }
  bool needs_ip_resolution() const noexcept { return needs_ip_resolution_.load(std::memory_order_relaxed); }
  bool needs_process_lookup() const noexcept { return needs_process_lookup_.load(std::memory_order_relaxed); }
  bool always_override_proxy_domain() const noexcept { return always_override_proxy_domain_; }

  // Test hook: the process lookup used by routing (default: the platform's).
  using ProcessLookup = std::function<Task<bool>(Metadata&)>;
  void set_process_lookup_for_tests(ProcessLookup lookup) { process_lookup_ = std::move(lookup); }
  Task<bool> lookup_process(Metadata& metadata) const;

 private:
  bool note_missing_proxy(std::string_view proxy, std::string_view rule_type, std::string_view payload) const;
  void clear_missing_proxy_warnings() const;

  std::atomic<std::shared_ptr<const RouteTable>> routes_;
  std::shared_ptr<dns::Resolver> resolver_;
  ProxyPtr direct_;
  NatTablePtr nat_table_;
  std::shared_ptr<Statistics> statistics_;
  mutable std::mutex missing_lock_;
  mutable std::unordered_set<std::string> missing_proxy_warnings_;
  mutable std::shared_mutex mode_lock_;
  TunnelMode mode_ = TunnelMode::Rule;
  std::atomic<bool> needs_ip_resolution_{false};
  std::atomic<bool> needs_process_lookup_{false};
  bool always_override_proxy_domain_;
  std::mutex update_lock_;
  ProcessLookup process_lookup_;
};

// The shared handle of the dispatcher.
class Tunnel {
 public:
  Tunnel() = default;
  explicit Tunnel(std::shared_ptr<TunnelInner> inner) : inner_(std::move(inner)) {}
  static Tunnel create(std::shared_ptr<dns::Resolver> resolver, std::shared_ptr<Statistics> statistics,
                       bool always_override_proxy_domain = false, ProxyPtr direct = nullptr) {
    return Tunnel(std::make_shared<TunnelInner>(std::move(resolver), std::move(statistics),
                                                always_override_proxy_domain, std::move(direct)));
  }

  void update_rules(RuleList rules) const { inner_->update_rules(std::move(rules)); }
  void update_proxies(ProxyMap proxies) const { inner_->update_proxies(std::move(proxies)); }
  void set_mode(TunnelMode mode) const { inner_->set_mode(mode); }
  void release_unused_health_check_connections(const Proxy& proxy) const {
    inner_->release_unused_health_check_connections(proxy);
  }

  TunnelInner& inner() const noexcept { return *inner_; }
  TunnelInner* operator->() const noexcept { return inner_.get(); }
  const std::shared_ptr<TunnelInner>& shared() const noexcept { return inner_; }
  explicit operator bool() const noexcept { return inner_ != nullptr; }

 private:
  std::shared_ptr<TunnelInner> inner_;
};

// ---- TCP ----

// The engine-splice switch: QUARN_ENGINE_SPLICE (1/on/true, 0/off/false, in
// any ASCII case) read once, else the default set by the TUN host.
bool engine_splice_enabled();
void set_engine_splice_default(bool on) noexcept;

// A routed, registered and dialed TCP connection, ready to relay.
struct DialedTcp {
  RouteDecision decision;
  ProxyChain chains;
  ConnectionGuard guard;
  ConnPtr outbound;
};

// Why dispatch_tcp did not produce a connection.
struct TcpDispatchFailure {
  enum class Kind : std::uint8_t { Refused, NoRule, DialFailed };
  Kind kind = Kind::Refused;
  QuarnError error;  // DialFailed
};

// Steps shared by the TCP inbounds: pre-handling, routing, domain override,
// chain, registration and the dial (route line logged at INFO, or the WARN
// "{} failed: {}"; a failed dial closes the registration).
Task<Result<DialedTcp, TcpDispatchFailure>> dispatch_tcp(TunnelInner& tunnel, Metadata& metadata);

// Relays an accepted inbound stream with a dialed connection until both
// ends finish, an error, or the controller closes the connection. Logs the
// outcome at DEBUG and closes the registration. With `error_label` (for
// example "SOCKS5"), a relay failure is logged as "{label} relay error: {}"
// instead of under the destination.
Task<void> relay_tcp(TunnelInner& tunnel, ConnPtr inbound, DialedTcp dialed, const Metadata& metadata,
                     std::string_view error_label = {});

// The whole life of one TCP connection (dispatch_tcp, engine splice or
// relay_tcp). Owns and finally drops the inbound stream.
Task<void> handle_tcp(TunnelInner& tunnel, ConnPtr inbound, Metadata metadata);

}  // namespace quarn::tunnel
