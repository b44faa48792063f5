/*
 * Turns one dial into a dial through a chosen member, or through several proxies in a row. The
 * groups pick a member by saved choice, health, delay, source hash or turn, note its name in the
 * context and forward the call to it. A relay and a dialer proxy instead build a path: each hop is
 * told the address of the next one, and the last is told the real destination. Saved choices come
 * from a store attached after construction; until then select() changes memory only.
 */
#include "proxy/groups.h"

#include <algorithm>
#include <charconv>

#include "common/log.h"

namespace quarn {
namespace {

QuarnError no_proxy_selected() { return QuarnError::proxy("no proxy selected"); }
QuarnError no_proxy_available_text() { return QuarnError::proxy("no proxy available"); }

bool member_alive(const ProxyPtr& m) { return m && m->alive(); }

}  // namespace

// ---- SelectorGroup ---------------------------------------------------------------

SelectorGroup::SelectorGroup(std::string name, std::vector<ProxyPtr> members,
                             std::vector<ProviderProxiesPtr> providers)
    : SingleMemberGroup(std::move(name)), members_(std::move(members), std::move(providers)) {}

// The saved name is taken without checking it against the members. While no member bears it,
// selected_proxy() falls back to the first one, and the choice takes effect once a provider lists
// that name. Writing selection_ directly avoids storing the value just read. `store` must not be
// null.
std::shared_ptr<SelectorGroup> SelectorGroup::with_store(std::shared_ptr<SelectorGroup> group,
                                                         std::shared_ptr<SelectorStore> store) {
  if (auto saved = store->get(group->name_)) group->selection_.set(std::move(*saved));
  group->store_ = std::move(store);
  return group;
}

// A selection that matches no member is left in place, not cleared, so a member that vanishes in
// one provider refresh and returns in the next is selected again. Health plays no part: a dead
// member stays selected.
ProxyPtr SelectorGroup::selected_proxy() const {
  const auto selection = selection_.get();
  if (selection) {
    if (ProxyPtr p = members_.by_name(*selection)) return p;
  }
  return members_.first();
}

// An unknown name changes nothing, neither in memory nor in the store. A known one applies to the
// next dial at once, without waiting for the store.
bool SelectorGroup::select(std::string_view member) {
  if (!members_.exists(member)) return false;
  selection_.set(std::string(member));
  if (store_) store_->set_async(name_, member);
  return true;
}

bool SelectorGroup::support_udp() const {
  auto m = selected_proxy();
  return m && m->support_udp();
}

Task<QResult<ConnPtr>> SelectorGroup::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  // The local shared pointer keeps the member alive across the await, even if a provider replaces
  // its list meanwhile. The name is noted before dialling, so it is recorded for failed dials too.
  ProxyPtr m = selected_proxy();
  if (!m) co_return fail(no_proxy_selected());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_tcp(metadata, ctx);
}

Task<QResult<PacketConnPtr>> SelectorGroup::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = selected_proxy();
  if (!m) co_return fail(no_proxy_selected());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_udp(metadata, ctx);
}

// These status calls each ask reported_member() anew, so two calls in a row may describe different
// members. With no member the group reads as dead, with delay 0, no history and no current name.
bool SingleMemberGroup::alive() const { return member_alive(reported_member()); }
bool SingleMemberGroup::alive_for_url(std::string_view url) const {
  auto m = reported_member();
  return m && m->alive_for_url(url);
}
std::uint16_t SingleMemberGroup::last_delay() const {
  auto m = reported_member();
  return m ? m->last_delay() : 0;
}
std::uint16_t SingleMemberGroup::last_delay_for_url(std::string_view url) const {
  auto m = reported_member();
  return m ? m->last_delay_for_url(url) : 0;
}
std::vector<DelayHistory> SingleMemberGroup::delay_history() const {
  auto m = reported_member();
  return m ? m->delay_history() : std::vector<DelayHistory>{};
}
std::optional<std::string> SingleMemberGroup::current() const {
  auto m = reported_member();
  if (!m) return std::nullopt;
  return std::string(m->name());
}

// ---- UrlTestGroup ----------------------------------------------------------------

UrlTestGroup::UrlTestGroup(std::string name, std::vector<ProxyPtr> members, std::vector<ProviderProxiesPtr> providers,
                           std::uint16_t tolerance_ms)
    : SingleMemberGroup(std::move(name)), members_(std::move(members), std::move(providers)), tolerance_(tolerance_ms) {}

// Here a saved name must match a member at this moment, or it is ignored. Provider lists therefore
// need their proxies before the store is attached if a choice among them is to be restored.
std::shared_ptr<UrlTestGroup> UrlTestGroup::with_store(std::shared_ptr<UrlTestGroup> group,
                                                       std::shared_ptr<SelectorStore> store) {
  if (auto saved = store->get(group->name_); saved && group->member_exists(*saved)) {
    group->manual_.set(std::move(*saved));
  }
  group->store_ = std::move(store);
  return group;
}

bool UrlTestGroup::select(std::string_view member) {
  if (!member_exists(member)) return false;
  manual_.set(std::string(member));
  if (store_) store_->set_async(name_, member);
  return true;
}

// Name and health are tested together in one scan, so a dead member does not hide a later live one
// of the same name. A manual choice that is dead is kept and counts again once it recovers.
ProxyPtr UrlTestGroup::selected_alive() const {
  const auto manual = manual_.get();
  if (!manual) return nullptr;
  return members_.find_if([&](const Proxy& p) { return p.name() == *manual && p.alive(); });
}

// The read-only counterpart of pick_for_dial(): it reports the automatic choice the last dial
// settled on, without comparing delays or changing automatic_. That choice may be dead by now; the
// next dial replaces it.
ProxyPtr UrlTestGroup::fastest_proxy() const {
  if (ProxyPtr p = selected_alive()) return p;
  const auto automatic = automatic_.get();
  if (automatic) {
    if (ProxyPtr p = members_.by_name(*automatic)) return p;
  }
  return members_.first();
}

// A live manual choice wins outright. Otherwise one walk finds the first member, the live
// automatic choice and the fastest live member, and the automatic choice is kept unless the
// fastest beats it by more than the tolerance. This stops the group from hopping between members
// of similar delay.
ProxyPtr UrlTestGroup::pick_for_dial() {
  if (ProxyPtr p = selected_alive()) return p;
  const auto automatic = automatic_.get();
  ProxyPtr first, current, best;
  std::uint16_t current_delay = 0;
  std::uint16_t best_delay = 65535;
  // The walk keeps shared handles, so it reads each provider's snapshot.
  bool have_first = false;
  auto walk = [&](const ProxyPtr& p) {
    if (!have_first) {
      first = p;
      have_first = true;
    }
    // `first` is recorded before this test, so it may be dead. It is the last resort when nothing
    // better turns up.
    if (!p->alive()) return;
    const std::uint16_t d = p->last_delay();
    if (automatic && p->name() == *automatic) {
      current = p;
      current_delay = d;
    }
    // A delay of 0 means there is no measurement and must not win as the fastest. The strict
    // comparison gives ties to the earlier member.
    if (d != 0 && d < best_delay) {
      best = p;
      best_delay = d;
    }
  };
  for (const auto& p : members_.members()) walk(p);
  for (const auto& provider : members_.providers()) {
    for (const auto& p : provider->snapshot()) walk(p);
  }
  // No live member has a usable delay. A live automatic choice stays; otherwise the first member
  // is taken and remembered, or the memory is cleared when the group is empty.
  if (!best) {
    if (current) return current;
    automatic_.set(first ? std::optional<std::string>(std::string(first->name())) : std::nullopt);
    return first;
  }
  // With a best delay of 100 and a tolerance of 50 the limit is 150: a current member at 140
  // stays, one at 160 is replaced. The sum is made in 32 bits and capped, so 65000 + 1000 gives
  // 65535 instead of wrapping to 464.
  const std::uint32_t limit = std::min<std::uint32_t>(65535u, std::uint32_t(best_delay) + tolerance_);
  if (current && current_delay <= limit) return current;
  automatic_.set(std::string(best->name()));
  return best;
}

bool UrlTestGroup::support_udp() const {
  // Uses the read-only choice, so asking about UDP never switches the group to another member.
  auto m = fastest_proxy();
  return m && m->support_udp();
}

Task<QResult<ConnPtr>> UrlTestGroup::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = pick_for_dial();
  if (!m) co_return fail(no_proxy_available_text());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_tcp(metadata, ctx);
}

Task<QResult<PacketConnPtr>> UrlTestGroup::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = pick_for_dial();
  if (!m) co_return fail(no_proxy_available_text());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_udp(metadata, ctx);
}

// ---- FallbackGroup ---------------------------------------------------------------

FallbackGroup::FallbackGroup(std::string name, std::vector<ProxyPtr> members,
                             std::vector<ProviderProxiesPtr> providers)
    : SingleMemberGroup(std::move(name)), members_(std::move(members), std::move(providers)) {}

// As in the URL test group, a saved name that no member bears at this moment is dropped, not kept
// for later.
std::shared_ptr<FallbackGroup> FallbackGroup::with_store(std::shared_ptr<FallbackGroup> group,
                                                         std::shared_ptr<SelectorStore> store) {
  if (auto saved = store->get(group->name_); saved && group->members_.exists(*saved)) {
    group->preferred_.set(std::move(*saved));
  }
  group->store_ = std::move(store);
  return group;
}

bool FallbackGroup::select(std::string_view member) {
  if (!members_.exists(member)) return false;
  preferred_.set(std::string(member));
  if (store_) store_->set_async(name_, member);
  return true;
}

// Not a pure query, although const: a preferred member found dead or missing is forgotten here,
// even when the caller is only support_udp(). The group then does not return to it on recovery
// unless scan order leads there or select() is called again. The store is not updated by this.
ProxyPtr FallbackGroup::first_alive() const {
  if (const auto preferred = preferred_.get()) {
    if (ProxyPtr p = members_.find_if([&](const Proxy& m) { return m.name() == *preferred && m.alive(); })) return p;
    preferred_.set(std::nullopt);
  }
  // Scan order is the priority: static members come before provider ones. If none is alive the
  // first member is still tried, so only an empty group yields null.
  if (ProxyPtr p = members_.find_if([](const Proxy& m) { return m.alive(); })) return p;
  return members_.first();
}

bool FallbackGroup::support_udp() const {
  auto m = first_alive();
  return m && m->support_udp();
}

Task<QResult<ConnPtr>> FallbackGroup::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = first_alive();
  if (!m) co_return fail(no_proxy_available_text());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_tcp(metadata, ctx);
}

Task<QResult<PacketConnPtr>> FallbackGroup::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = first_alive();
  if (!m) co_return fail(no_proxy_available_text());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_udp(metadata, ctx);
}

// ---- LoadBalanceGroup ------------------------------------------------------------

std::uint32_t fnv1a32(ConstByteSpan bytes) noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : bytes) {
    // FNV-1a mixes the byte in before multiplying. Swapping the two steps gives a different hash
    // and would move sources to other members. The product wraps modulo 2^32 by design.
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

LoadBalanceGroup::LoadBalanceGroup(std::string name, std::vector<ProxyPtr> members, LoadBalanceStrategy strategy)
    : GroupBase(std::move(name)), members_(std::move(members)), strategy_(strategy) {}

// Counts the eligible members, turns hash or turn into an index below that count, then walks to
// that member. With A, C and D alive, B dead and index 1: A lowers the index to 0, B is skipped, C
// is returned.
ProxyPtr LoadBalanceGroup::choose(const Metadata& metadata, bool udp) const {
  auto eligible = [udp](const ProxyPtr& m) { return m->alive() && (!udp || m->support_udp()); };
  std::size_t count = 0;
  for (const auto& m : members_) count += eligible(m) ? 1 : 0;
  if (count == 0) return nullptr;
  std::size_t index = 0;
  // A source keeps its member as long as the eligible set stays the same. The index is a plain
  // remainder, so one member failing or recovering can move many sources, not just those it
  // served.
  if (strategy_ == LoadBalanceStrategy::ConsistentHashing) {
    std::uint32_t h = 0;
    if (metadata.source_ip) {
      const auto& b = metadata.source_ip->bytes();
      // Only the first 4 bytes count for an IPv4 source; hashing 16 would give another result.
      h = fnv1a32(ConstByteSpan(b.data(), metadata.source_ip->is_v4() ? 4 : 16));
    } else {
      // Requests without a source address share one hash, and so land on the same member.
      const std::uint8_t zero[4] = {0, 0, 0, 0};
      h = fnv1a32(ConstByteSpan(zero, 4));
    }
    index = h % count;
  } else {
    // Relaxed order is enough, because the counter only hands out distinct turns and publishes no
    // other data. TCP and UDP picks advance the same counter.
    index = turn_.fetch_add(1, std::memory_order_relaxed) % count;
  }
  for (const auto& m : members_) {
    if (!eligible(m)) continue;
    if (index == 0) return m;
    --index;
  }
  // Reached when a member stops being eligible between the count and this walk. Callers treat it
  // like an empty group.
  return nullptr;
}

ProxyPtr LoadBalanceGroup::select(const Metadata& metadata) const { return choose(metadata, false); }
ProxyPtr LoadBalanceGroup::select_udp(const Metadata& metadata) const { return choose(metadata, true); }

// Health is ignored here, while choose() demands it: a group can support UDP and still fail a UDP
// dial because its UDP members are dead.
bool LoadBalanceGroup::support_udp() const {
  return std::any_of(members_.begin(), members_.end(), [](const ProxyPtr& m) { return m->support_udp(); });
}

Task<QResult<ConnPtr>> LoadBalanceGroup::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = select(metadata);
  if (!m) co_return fail(QuarnError::no_proxy_available());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_tcp(metadata, ctx);
}

Task<QResult<PacketConnPtr>> LoadBalanceGroup::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  ProxyPtr m = select_udp(metadata);
  if (!m) co_return fail(QuarnError::no_proxy_available());
  note_dialled_member(ctx, m->name());
  co_return co_await m->dial_udp(metadata, ctx);
}

bool LoadBalanceGroup::alive() const {
  return std::any_of(members_.begin(), members_.end(), [](const ProxyPtr& m) { return m->alive(); });
}
bool LoadBalanceGroup::alive_for_url(std::string_view url) const {
  return std::any_of(members_.begin(), members_.end(), [&](const ProxyPtr& m) { return m->alive_for_url(url); });
}
// The lowest measured delay among live members. 0 serves both as "nothing found yet" and as the
// result when no live member has a measurement, so zero delays are skipped.
std::uint16_t LoadBalanceGroup::last_delay() const {
  std::uint16_t best = 0;
  for (const auto& m : members_) {
    if (!m->alive()) continue;
    const auto d = m->last_delay();
    if (d != 0 && (best == 0 || d < best)) best = d;
  }
  return best;
}
std::uint16_t LoadBalanceGroup::last_delay_for_url(std::string_view url) const {
  std::uint16_t best = 0;
  for (const auto& m : members_) {
    if (!m->alive()) continue;
    const auto d = m->last_delay_for_url(url);
    if (d != 0 && (best == 0 || d < best)) best = d;
  }
  return best;
}
// Takes the first live member, the same rule current() uses. last_delay() may come from a
// different, faster member.
std::vector<DelayHistory> LoadBalanceGroup::delay_history() const {
  for (const auto& m : members_) {
    if (m->alive()) return m->delay_history();
  }
  return {};
}
std::optional<std::vector<std::string>> LoadBalanceGroup::members() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.emplace_back(m->name());
  return out;
}
std::optional<std::string> LoadBalanceGroup::current() const {
  for (const auto& m : members_) {
    if (m->alive()) return std::string(m->name());
  }
  return std::nullopt;
}

// ---- Relay -----------------------------------------------------------------------

namespace {

// Returns 0 for text that is not a port; one leading '+' is accepted. The range test inside the
// loop also keeps long input from overflowing: "65536" reaches 6553, then 65536, and stops with 0.
std::uint16_t parse_hop_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return 0;
  }
  return static_cast<std::uint16_t>(v);
}

std::string hop_target(const Metadata& md) {
  return md.destination_display().to_string();
}

}  // namespace

Metadata metadata_for_proxy(const Proxy& proxy) {
  Metadata md;
  md.network = Network::Tcp;
  std::string_view addr = proxy.addr();
  std::string_view host = addr;
  std::uint16_t port = 0;
  // Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:443" gives host
  // "::1" and port 443. Without brackets "::1" would be cut into ":" and port 1. With no colon the
  // whole text is the host and the port is 0.
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = parse_hop_port(addr.substr(colon + 1));
  }
  // "[v6]:port": the brackets only delimit the address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  md.host = Metadata::lower_host(host);
  md.destination_port = port;
  return md;
}

namespace {

// The context for the hops of a relay or a dialer proxy: a route ends at the
// relay or the proxy, so groups among the hops note nothing.
DialContext hop_context(const DialContext& ctx) {
  // Works on a copy, so the caller's context keeps its path.
  DialContext hops = ctx;
  hops.path.reset();
  return hops;
}

}  // namespace

// For the chain A, B, C and destination T: A dials B's address, B connects over that stream to C's
// address, and C connects over the result to T. The chain is held by value in the coroutine frame;
// `metadata` and `route_ctx` are references and must outlive the task.
Task<QResult<ConnPtr>> relay_tcp(std::vector<ProxyPtr> chain, const Metadata& metadata, const DialContext& route_ctx) {
  const DialContext ctx = hop_context(route_ctx);
  const std::size_t n = chain.size();
  // Must come before chain[1] is read below.
  if (n < 2) co_return fail(QuarnError::proxy("relay chain needs at least 2 proxies"));
  Metadata hop = metadata_for_proxy(*chain[1]);
  if (log::enabled(log::Level::Debug, kRelayLogTarget)) {
    log::emit(log::Level::Debug, kRelayLogTarget, "relay: dial_tcp hop 0",
              {log::field("relay.hop", 0), log::field("relay.proxy", chain[0]->name()),
               log::field("relay.target", hop_target(hop))});
  }
  auto first = co_await chain[0]->dial_tcp(hop, ctx);
  if (!first) co_return fail(QuarnError::relay_hop_failed(0, std::move(first).error()));
  ConnPtr stream = std::move(*first);
  for (std::size_t i = 1; i < n; ++i) {
    const bool last = i + 1 == n;
    Metadata next = last ? metadata : metadata_for_proxy(*chain[i + 1]);
    if (log::enabled(log::Level::Debug, kRelayLogTarget)) {
      const std::string message =
          last ? "relay: connect_over final hop " + std::to_string(i) : "relay: connect_over hop " + std::to_string(i);
      log::emit(log::Level::Debug, kRelayLogTarget, message,
                {log::field("relay.hop", i), log::field("relay.proxy", chain[i]->name()),
                 log::field("relay.target", hop_target(next))});
    }
    // The stream is handed over to the hop and replaced only on success, so after a failure there
    // is nothing left to retry with.
    auto r = co_await chain[i]->connect_over(std::move(stream), next, ctx);
    if (!r) co_return fail(QuarnError::relay_hop_failed(i, std::move(r).error()));
    stream = std::move(*r);
  }
  co_return stream;
}

RelayGroup::RelayGroup(std::string name, std::vector<ProxyPtr> members)
    : GroupBase(std::move(name)), members_(std::move(members)) {}

bool RelayGroup::support_udp() const {
  return std::all_of(members_.begin(), members_.end(), [](const ProxyPtr& m) { return m->support_udp(); });
}

Task<QResult<ConnPtr>> RelayGroup::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  co_return co_await relay_tcp(members_, metadata, ctx);
}

Task<QResult<PacketConnPtr>> RelayGroup::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  // The empty test is needed on its own: all_of is true for an empty list, so support_udp() would
  // let front() run on no members.
  if (members_.empty() || !support_udp()) co_return fail(QuarnError::udp_not_supported());
  co_return co_await members_.front()->dial_udp(metadata, hop_context(ctx));
}

// Unlike relay_tcp(), the incoming stream already reaches the first member, so that one connects
// over it as well. A single member is therefore enough, and an empty group returns the stream
// unchanged.
Task<QResult<ConnPtr>> RelayGroup::connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    Metadata next = i + 1 == members_.size() ? metadata : metadata_for_proxy(*members_[i + 1]);
    auto r = co_await members_[i]->connect_over(std::move(stream), next, ctx);
    if (!r) co_return fail(QuarnError::relay_hop_failed(i, std::move(r).error()));
    stream = std::move(*r);
  }
  co_return stream;
}

std::optional<std::vector<std::string>> RelayGroup::members() const {
  std::vector<std::string> out;
  for (const auto& m : members_) out.emplace_back(m->name());
  return out;
}

// ---- DialerProxyAdapter ----------------------------------------------------------

DialerProxyAdapter::DialerProxyAdapter(ProxyPtr inner, ProxyPtr dialer, ProxyCapabilities inner_capabilities)
    : inner_(std::move(inner)), dialer_(std::move(dialer)), inner_capabilities_(inner_capabilities) {}

bool DialerProxyAdapter::packet_transport() const { return inner_capabilities_.packet_transport; }

// With a packet transport the dialer has to carry datagrams to the inner proxy, so both must
// support UDP. Otherwise the dialer only supplies a TCP stream, and the inner proxy alone decides.
bool DialerProxyAdapter::support_udp() const {
  if (packet_transport()) return inner_->support_udp() && dialer_->support_udp();
  return inner_->support_udp_over_stream();
}

Task<QResult<ConnPtr>> DialerProxyAdapter::dial_tcp(const Metadata& metadata, const DialContext& route_ctx) {
  const DialContext ctx = hop_context(route_ctx);
  // The dialer opens a UDP path to the inner proxy's own address, and the inner proxy carries the
  // TCP connection over it. Hop 0 is the dialer and hop 1 the inner proxy, as in the two-member
  // chain below.
  if (packet_transport()) {
    const Metadata hop = metadata_for_proxy(*inner_);
    auto pc = co_await dialer_->dial_udp(hop, ctx);
    if (!pc) co_return fail(QuarnError::relay_hop_failed(0, std::move(pc).error()));
    auto r = co_await inner_->connect_over_packet(std::move(*pc), metadata, ctx);
    if (!r) co_return fail(QuarnError::relay_hop_failed(1, std::move(r).error()));
    co_return std::move(*r);
  }
  std::vector<ProxyPtr> chain{dialer_, inner_};
  co_return co_await relay_tcp(std::move(chain), metadata, ctx);
}

Task<QResult<PacketConnPtr>> DialerProxyAdapter::dial_udp(const Metadata& metadata, const DialContext& route_ctx) {
  const DialContext ctx = hop_context(route_ctx);
  const Metadata hop = metadata_for_proxy(*inner_);
  if (packet_transport()) {
    auto pc = co_await dialer_->dial_udp(hop, ctx);
    if (!pc) co_return fail(QuarnError::relay_hop_failed(0, std::move(pc).error()));
    auto r = co_await inner_->connect_udp_over_packet(std::move(*pc), metadata, ctx);
    if (!r) co_return fail(QuarnError::relay_hop_failed(1, std::move(r).error()));
    co_return std::move(*r);
  }
  // Tested before dialling, so no connection is opened that could not be used.
  if (!inner_->support_udp_over_stream()) co_return fail(QuarnError::udp_not_supported());
  auto stream = co_await dialer_->dial_tcp(hop, ctx);
  if (!stream) co_return fail(QuarnError::relay_hop_failed(0, std::move(stream).error()));
  auto r = co_await inner_->connect_udp_over(std::move(*stream), metadata, ctx);
  if (!r) co_return fail(QuarnError::relay_hop_failed(1, std::move(r).error()));
  co_return std::move(*r);
}

Task<QResult<ConnPtr>> DialerProxyAdapter::connect_over(ConnPtr stream, const Metadata& metadata,
                                                        const DialContext& ctx) {
  // The given stream takes the place of the dialer's connection, so the dialer is not used. The
  // three methods below follow the same rule.
  co_return co_await inner_->connect_over(std::move(stream), metadata, ctx);
}
Task<QResult<PacketConnPtr>> DialerProxyAdapter::connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                                  const DialContext& ctx) {
  co_return co_await inner_->connect_udp_over(std::move(stream), metadata, ctx);
}
Task<QResult<ConnPtr>> DialerProxyAdapter::connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                               const DialContext& ctx) {
  co_return co_await inner_->connect_over_packet(std::move(packet), metadata, ctx);
}
Task<QResult<PacketConnPtr>> DialerProxyAdapter::connect_udp_over_packet(PacketConnPtr packet,
                                                                         const Metadata& metadata,
                                                                         const DialContext& ctx) {
  co_return co_await inner_->connect_udp_over_packet(std::move(packet), metadata, ctx);
}

}  // namespace quarn
