/*
 * Decides which proxy a connection goes out through and keeps the state that decision rests on.
 * Rules and proxies sit together in a table that updates replace as a whole, so a lookup working
 * on one snapshot never sees half a change. A connection's metadata is first cleaned up by mapping
 * fake addresses back to host names, then matched under the current mode, with DNS or process
 * lookups made when the matcher asks for them. A match is turned into a decision that falls back
 * to the direct proxy when the named one is absent. Helpers build the proxy chains and log texts,
 * and a separate query classifies the route for DNS without doing any lookup itself.
 */
#include "tunnel/tunnel.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/dial.h"
#include "common/log.h"
#include "common/process.h"
#include "common/wrapped_proxy.h"
#include "dns/resolver.h"
#include "proxy/direct.h"
#include "proxy/direct_dns.h"
#include "tunnel/process_enrich.h"

namespace quarn::tunnel {

// ---- DIRECT over the engine resolver -------------------------------------------------

ProxyPtr make_direct_proxy(std::shared_ptr<dns::Resolver> resolver) {
  auto adapter = std::make_shared<DirectAdapter>(std::nullopt, std::nullopt,
                                                direct_resolver_over(std::move(resolver), /*keep_alive=*/false));
  return std::make_shared<WrappedProxy>(std::move(adapter));
}

// ---- small texts ------------------------------------------------------------------------

std::string_view rule_match_action(AdapterType type) noexcept {
  // Groups fall under the default, so a selector counts as PROXY even while its current member is
  // a direct one.
  switch (type) {
    case AdapterType::Direct: return "DIRECT";
    case AdapterType::Reject:
    case AdapterType::RejectDrop: return "REJECT";
    default: return "PROXY";
  }
}

std::string route_log_source(const Metadata& m) {
  const std::string addr = m.source_display().to_string();
  if (m.process.empty()) return addr;
  if (!m.source_ip || is_known_local_source_address(*m.source_ip)) return std::string(m.process.view());
  return fmt::format("{}({})", m.process.view(), addr);
}

// Expects the chain innermost first, as proxy_chain and dialled_chain build it. For {"node-a",
// "Auto", "Main"} the label is "Main[node-a]"; links in between are dropped.
std::string chain_label(std::span<const ShortStr> chain) {
  if (chain.empty()) return {};
  if (chain.size() == 1) return std::string(chain[0].view());
  return fmt::format("{}[{}]", chain.back().view(), chain.front().view());
}

std::string RouteLog::to_string() const {
  return fmt::format("[{}] {} --> {} match {}({}) using {}", metadata.network == Network::Tcp ? "TCP" : "UDP",
                     route_log_source(metadata), metadata.destination_display().to_string(), rule, payload,
                     chain_label(chain));
}

ProxyPtr RouteTable::find(std::string_view name) const {
  auto it = proxies.find(name);
  return it == proxies.end() ? nullptr : it->second;
}

// ---- TunnelInner -------------------------------------------------------------------------

TunnelInner::TunnelInner(std::shared_ptr<dns::Resolver> resolver, std::shared_ptr<Statistics> statistics,
                         bool always_override_proxy_domain, ProxyPtr direct)
    : resolver_(std::move(resolver)),
      direct_(direct ? std::move(direct) : make_direct_proxy(resolver_)),
      nat_table_(std::make_shared<NatTable>()),
      statistics_(statistics ? std::move(statistics) : std::make_shared<Statistics>()),
      always_override_proxy_domain_(always_override_proxy_domain) {
  // Publishes a table with an empty rule set so that lookups made before the first update have a
  // non-null `compiled` to call. In the initialisers, make_direct_proxy reads the member
  // resolver_, so resolver_ has to stay declared ahead of direct_.
  auto empty = std::make_shared<RouteTable>();
  empty->compiled = std::make_shared<const CompiledRuleSet>();
  routes_.store(std::move(empty));
}

TunnelInner::~TunnelInner() = default;

void TunnelInner::update_rules(RuleList rules) {
  // Taken now because `rules` is moved away below; build() must likewise read the list before
  // attach_fallback_rules takes it over.
  const std::size_t source = rules.size();
  auto compiled = std::make_shared<CompiledRuleSet>(CompiledRuleSet::build(rules));
  compiled->attach_fallback_rules(std::move(rules));
  // These values are read out before `compiled` is moved into the new table. Compiling also
  // happens ahead of the lock, which keeps the locked section down to a copy and a swap.
  const bool needs_ip = compiled->needs_ip_resolution();
  const bool needs_process = compiled->needs_process_lookup();
  const std::size_t live = compiled->live();
  {
    // Both updaters copy the half they don't change from the current table. Without this lock, a
    // rule update and a proxy update running together could each start from the same table, and
    // the later store would undo the earlier one.
    std::lock_guard g(update_lock_);
    auto current = routes_.load(std::memory_order_acquire);
    auto next = std::make_shared<RouteTable>();
    next->compiled = std::move(compiled);
    next->proxies = current->proxies;
    routes_.store(std::move(next), std::memory_order_release);
  }
  // A missing proxy is reported once per table, so a new table starts the reports afresh.
  clear_missing_proxy_warnings();
  needs_ip_resolution_.store(needs_ip, std::memory_order_relaxed);
  needs_process_lookup_.store(needs_process, std::memory_order_relaxed);
  log::info(kTunnelLogTarget, "Rules updated (source={}, live={}, needs_ip_resolution={}, needs_process_lookup={})",
            source, live, needs_ip, needs_process);
}

void TunnelInner::update_proxies(ProxyMap proxies) {
  {
    std::lock_guard g(update_lock_);
    auto current = routes_.load(std::memory_order_acquire);
    auto next = std::make_shared<RouteTable>();
    // The rules are kept even if they name proxies that are gone from the new map;
    // materialize_rule_match sends such matches to the direct proxy.
    next->compiled = current->compiled;
    next->proxies = std::move(proxies);
    routes_.store(std::move(next), std::memory_order_release);
  }
  clear_missing_proxy_warnings();
  log::info(kTunnelLogTarget, "Proxies updated");
}

void TunnelInner::set_mode(TunnelMode mode) {
  {
    std::unique_lock g(mode_lock_);
    mode_ = mode;
  }
  log::info(kTunnelLogTarget, "Tunnel mode set to {}", quarn::to_string(mode));
}

TunnelMode TunnelInner::mode() const {
  std::shared_lock g(mode_lock_);
  return mode_;
}

void TunnelInner::release_unused_health_check_connections(const Proxy& proxy) const {
  const std::string_view name = proxy.name();
  bool selected = false;
  {
    auto table = route_table();
    for (const auto& [_, p] : table->proxies) {
      // A group with one current member uses the proxy only if that member is it, while load
      // balancing and relay groups may use any member. Only the group's immediate members are
      // compared, not those of nested groups. The breaks inside leave just the switch; the check
      // after it ends the loop.
      switch (p->adapter_type()) {
        case AdapterType::Selector:
        case AdapterType::Fallback:
        case AdapterType::URLTest: {
          auto cur = p->current();
          selected = cur && *cur == name;
          break;
        }
        case AdapterType::LoadBalance:
        case AdapterType::Relay: {
          auto members = p->members();
          selected = members && std::find(members->begin(), members->end(), name) != members->end();
          break;
        }
        default:
          break;
      }
      if (selected) break;
    }
  }
  if (selected) return;
  const std::size_t scheduled = const_cast<Proxy&>(proxy).release_idle_health_check_connections();
  if (scheduled != 0) {
    log::emit(log::Level::Debug, kTunnelLogTarget, "scheduled idle health-check connection cleanup for unselected proxy",
              {log::field("proxy", name), log::field("scheduled", scheduled)});
  }
}

bool TunnelInner::note_missing_proxy(std::string_view proxy, std::string_view rule_type,
                                     std::string_view payload) const {
  // The NUL separators keep the parts apart: without them "ab" + "c" and "a" + "bc" would give the
  // same key. The result is true only for the first insert since the last clear, which is what
  // limits the caller's warning to one.
  std::string key;
  key.reserve(proxy.size() + rule_type.size() + payload.size() + 2);
  key.append(proxy).push_back('\0');
  key.append(rule_type).push_back('\0');
  key.append(payload);
  std::lock_guard g(missing_lock_);
  return missing_proxy_warnings_.insert(std::move(key)).second;
}

void TunnelInner::clear_missing_proxy_warnings() const {
  std::lock_guard g(missing_lock_);
  missing_proxy_warnings_.clear();
}

// ---- routing ------------------------------------------------------------------------------

bool TunnelInner::pre_handle_metadata(Metadata& metadata) const {
  if (!metadata.destination_ip) return true;
  const IpAddr ip = *metadata.destination_ip;
  if (resolver_ && resolver_->is_fake_ip_range(ip)) {
    auto host = resolver_->reverse_lookup(ip);
    if (!host) {
      log::debug(kTunnelLogTarget, "pre_handle_metadata: fake-ip {}, has no reverse mapping, refusing connection",
                 ip.to_string());
      // A fake address without a mapping leads to no real host, so there is nothing to dial;
      // dispatch_tcp reports this as Refused.
      return false;
    }
    log::debug(kTunnelLogTarget, "pre_handle_metadata: fake-ip {} → {}", ip.to_string(), host->view());
    // The mapped name replaces any host already set, and the address is dropped so that neither
    // the rules nor the dial see the fake one.
    metadata.host = Metadata::lower_host(host->view());
    metadata.destination_ip.reset();
    return true;
  }
  if (!metadata.host.empty()) return true;
  // For a real address the name is only an extra for host rules: if the lookup finds none, the
  // host stays empty and the connection goes on.
  if (resolver_) {
    if (auto host = resolver_->reverse_lookup(ip)) metadata.host = Metadata::lower_host(host->view());
  }
  return true;
}

Task<void> TunnelInner::pre_resolve(Metadata& metadata) const {
  // Resolves only when the rules need an address, a host is known and no address is set yet. A
  // failed lookup is not an error; the metadata is simply left as it was.
  if (!needs_ip_resolution() || metadata.host.empty() || metadata.destination_ip || !resolver_) co_return;
  auto ip = co_await resolver_->resolve_ip_real(std::string(metadata.host.view()));
  if (ip) {
    log::debug(kTunnelLogTarget, "pre_resolve: {} -> {}", metadata.host.view(), ip->to_string());
    metadata.destination_ip = *ip;
  }
}

Task<bool> TunnelInner::lookup_process(Metadata& metadata) const {
  if (process_lookup_) co_return co_await process_lookup_(metadata);
  co_return co_await enrich_process_in_place_async(metadata);
}

Task<std::optional<RouteDecision>> TunnelInner::resolve_proxy_lazy(Metadata& metadata) const {
  const TunnelMode mode = this->mode();
  const FindProcessMode fp = find_process_mode();
  bool process_attempted = false;
  if (fp == FindProcessMode::Always) {
    co_await lookup_process(metadata);
    process_attempted = true;
  } else if (fp == FindProcessMode::Off) {
    // Marking the lookup as attempted tells the matcher not to pause for process data that will
    // not come.
    process_attempted = true;
  }
  if (mode != TunnelMode::Rule) co_return resolve_proxy_inner(metadata);

  // One snapshot serves the whole loop, so an update arriving during an await cannot mix old and
  // new rules in one decision.
  const auto table = route_table();
  bool ip_attempted = false;
  for (;;) {
    // Each pass matches again with what has been learnt so far. Say a rule needs an address: the
    // first pass (false, false) pauses, the name is resolved, and the second pass (true, false)
    // either decides or pauses for the process, after which the third has both flags set.
    const CompiledMatch m =
        table->compiled->match_rules_lazy_owned_after_attempts(metadata, ip_attempted, process_attempted);
    if (!m.is_needs_more()) co_return materialize_rule_match(*table, m);
    bool progressed = false;
    if (m.find_process && !process_attempted && fp != FindProcessMode::Off) {
      process_attempted = true;
      progressed = true;
      co_await lookup_process(metadata);
    }
    if (m.resolve_ip && !ip_attempted) {
      // Set whether or not the lookup succeeds, so a name that fails to resolve is not tried again
      // on the next pass.
      ip_attempted = true;
      progressed = true;
      if (resolver_ && !metadata.host.empty()) {
        auto ip = co_await resolver_->resolve_ip_real(std::string(metadata.host.view()));
        if (ip) {
          log::debug(kTunnelLogTarget, "lazy resolve: {} -> {}", metadata.host.view(), ip->to_string());
          metadata.destination_ip = *ip;
        }
      }
    }
    if (!progressed) {
      // The matcher asked again for data already attempted: treat both as
      // attempted so that it cannot pause again.
      ip_attempted = true;
      process_attempted = true;
    }
  }
}

RouteDecision TunnelInner::resolve_proxy_inner(const Metadata& metadata) const {
  const TunnelMode mode = this->mode();
  if (mode == TunnelMode::Direct) return RouteDecision{"Direct", direct_, {}};
  const auto table = route_table();
  if (mode == TunnelMode::Global) {
    // Global mode without a proxy named "GLOBAL" goes direct instead of failing.
    if (auto g = table->find("GLOBAL")) return RouteDecision{"Global", std::move(g), {}};
    return RouteDecision{"Direct", direct_, {}};
  }
  return materialize_rule_match(*table, table->compiled->match_rules(metadata));
}

RouteDecision TunnelInner::materialize_rule_match(const RouteTable& table, const CompiledMatch& matched) const {
  // No match still yields a usable decision, but it is not added to the rule counters.
  if (!matched.is_matched()) return RouteDecision{"Final", direct_, {}};
  const std::string_view rule_type = quarn::to_string(matched.rule_type);
  ProxyPtr proxy = table.find(matched.adapter);
  if (!proxy) {
    proxy = direct_;
    if (note_missing_proxy(matched.adapter, rule_type, matched.payload)) {
      log::emit(log::Level::Warn, kTunnelLogTarget, "matched rule references a missing proxy; using DIRECT",
                {log::field("proxy", matched.adapter), log::field("rule_type", rule_type),
                 log::field("rule_payload", matched.payload)});
    }
  }
  // Counted after the fallback, so a rule whose proxy is missing is booked under the action of the
  // proxy really used. It must also come before `proxy` is moved into the result.
  statistics_->rule_match_counters().increment(rule_type, rule_match_action(proxy->adapter_type()));
  return RouteDecision{ShortStr(rule_type), std::move(proxy), ShortStr(matched.payload)};
}

// Reverses the recorded members and puts the name last: "Main" with members {"Auto", "node-a"}
// gives {"node-a", "Auto", "Main"}. names_dialled_chain compares against this layout without
// building it, so the two must change together.
ProxyChain TunnelInner::dialled_chain(std::string_view name, const DialPath& path) {
  ProxyChain chain;
  chain.reserve(path.members.size() + 1);
  for (auto it = path.members.rbegin(); it != path.members.rend(); ++it) chain.emplace_back(*it);
  chain.emplace_back(name);
  return chain;
}

ProxyChain TunnelInner::proxy_chain(std::string_view name) const {
  const auto table = route_table();
  ProxyChain chain;
  chain.emplace_back(name);
  std::string current(name);
  // Follows each group's current member for at most eight steps and stops at an unknown name, a
  // proxy without a current member, or a name already in the chain. A group "A" pointing to "B"
  // and back to "A" therefore ends as {"B", "A"} after the reversal.
  for (int i = 0; i < 8; ++i) {
    auto p = table->find(current);
    if (!p) break;
    auto next = p->current();
    if (!next) break;
    const bool seen = std::any_of(chain.begin(), chain.end(), [&](const ShortStr& s) { return s.view() == *next; });
    if (seen) break;
    chain.emplace_back(*next);
    current = std::move(*next);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void TunnelInner::apply_proxy_domain_override(const Proxy& proxy, Metadata& metadata) const {
  if (!always_override_proxy_domain_ || !metadata.host.empty() || metadata.sniff_host.empty()) return;
  // Relies on the numeric order of AdapterType: the types below 3 keep the bare address.
  // classify_dns_route uses the same bound to answer Direct, so reordering the enum affects both.
  if (static_cast<std::uint8_t>(proxy.adapter_type()) < 3) return;
  metadata.host = metadata.sniff_host;
}

DnsRouteClass TunnelInner::classify_dns_route(const RouteTable& table, std::string_view name) const {
  std::string current(name);
  std::vector<std::string> visited;
  visited.reserve(8);
  for (int i = 0; i < 8; ++i) {
    if (is_direct_or_reject_adapter_name(current)) return DnsRouteClass::Direct;
    auto p = table.find(current);
    // An unknown name counts as direct, in line with the fallback in materialize_rule_match.
    if (!p) return DnsRouteClass::Direct;
    if (static_cast<std::uint8_t>(p->adapter_type()) < 3) return DnsRouteClass::Direct;
    auto next = p->current();
    if (!next) return DnsRouteClass::Proxy;
    // The starting name is not in `visited`, so a loop back to it is noticed one round later: "A"
    // to "B" to "A" ends when "B" comes up the second time.
    if (std::find(visited.begin(), visited.end(), *next) != visited.end()) return DnsRouteClass::Undecided;
    visited.push_back(*next);
    current = std::move(*next);
  }
  return DnsRouteClass::Undecided;
}

DnsRouteClass TunnelInner::match_route(const Metadata& metadata) const {
  const auto table = route_table();
  // Held until the return, so set_mode waits while a classification is under way.
  std::shared_lock g(mode_lock_);
  switch (mode_) {
    case TunnelMode::Global: return classify_dns_route(*table, "GLOBAL");
    case TunnelMode::Direct: return DnsRouteClass::Direct;
    case TunnelMode::Rule: break;
  }
  // Passing false for both flags lets the matcher pause where a lookup would be needed. That pause
  // becomes the answer here: NeedsIp if an address is wanted, even when the process is wanted too,
  // otherwise Undecided.
  const CompiledMatch m = table->compiled->match_rules_lazy_owned_after_attempts(metadata, false, false);
  if (m.is_matched()) return classify_dns_route(*table, m.adapter);
  if (m.is_no_match()) return DnsRouteClass::Direct;
  return m.resolve_ip ? DnsRouteClass::NeedsIp : DnsRouteClass::Undecided;
}

}  // namespace quarn::tunnel
