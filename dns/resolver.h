#pragma once
// Resolver: the engine's single DNS lookup service. Every host name the
// engine needs is answered here, from the hosts tables, the answer cache, a
// nameserver policy and a primary and a fallback pool of upstream clients.
//
// A resolver is built once per configuration load (asynchronously: the host
// names of encrypted upstreams are resolved through bootstrap nameservers
// that must be IP literals), adjusted by the configuration build through the
// "before sharing" setters, and then shared by reference count. From then on
// it changes only through its own locks and atomics: the rule-matcher slot,
// the system hosts slot, the cache and its contents, the head start and the
// fake-IP TTL.
//
// Concurrent lookups of one name share one upstream exchange set (the
// in-flight table). Lookups, pool races and the lookups for connections run
// inside the calling task; nothing is spawned. Callers keep the resolver
// alive while they await its operations.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.h"
#include "common/metadata.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/resolver.h"
#include "common/rule.h"
#include "common/short_str.h"
#include "common/tuning.h"
#include "dns/cache.h"
#include "dns/hosts.h"
#include "dns/message.h"
#include "dns/nameserver_url.h"
#include "dns/policy.h"
#include "dns/pool_race.h"
#include "dns/types.h"

namespace quarn::dns {

class DnsClient;
class Skipper;  // the DNS server's fake-IP filter

// What the resolver asks of a fake-IP pool: its prefix, its two reserved
// addresses (the gateway, the address after the network address, and the
// broadcast address; neither is ever handed out) and its store's mappings.
class FakeIpPoolView {
 public:
  virtual ~FakeIpPoolView() = default;
  virtual IpNet prefix() const = 0;
  virtual IpAddr gateway() const = 0;
  virtual IpAddr broadcast() const = 0;
  // The host currently mapped to the address, if any.
  virtual std::optional<std::string> get_by_ip(const IpAddr& ip) const = 0;
  // Whether a mapping for the address exists (recency unchanged).
  virtual bool exists(const IpAddr& ip) const = 0;
  // The fake address for the host, allocating one when it has none (the
  // DNS server answers address queries with it); nothing from a view that
  // cannot allocate.
  virtual std::optional<IpAddr> allocate(std::string_view host) const {
    (void)host;
    return std::nullopt;
  }
  // Forgets every mapping; allocation starts again at the range's start.
  virtual void flush() const = 0;
};

// Proxies by name, as the configuration build made them.
using NamedProxies = std::unordered_map<std::string, ProxyPtr>;

// Host names of upstreams resolved during bootstrap.
using ResolvedHosts = std::unordered_map<std::string, IpAddr>;

// The proxy that carries one upstream: its name and the proxy.
struct NamedProxyBinding {
  std::string name;
  ProxyPtr proxy;
};

// Why a resolver could not be built.
class BootstrapError {
 public:
  enum class Kind : std::uint8_t { DefaultNameserverNotPlain, CannotResolve, ParseError, UnknownProxy };

  // "bootstrap nameserver entry '{}' must use an IP literal; resolving its
  // hostname would create a bootstrap loop"
  static BootstrapError default_nameserver_not_plain(std::string entry);
  // "cannot resolve '{}' via bootstrap nameserver: {}"
  static BootstrapError cannot_resolve(std::string host, std::string cause);
  // "failed to parse nameserver '{}': {}"
  static BootstrapError parse_error(std::string input, NameServerParseError cause);
  // "nameserver '{}' references proxy '{}', which is not defined"
  static BootstrapError unknown_proxy(std::string nameserver, std::string proxy);

  Kind kind() const noexcept { return kind_; }
  // entry (DefaultNameserverNotPlain), host (CannotResolve), input
  // (ParseError) or nameserver (UnknownProxy).
  const std::string& subject() const noexcept { return subject_; }
  // The proxy text of UnknownProxy.
  const std::string& proxy() const noexcept { return proxy_; }
  const std::optional<NameServerParseError>& parse_cause() const noexcept { return parse_cause_; }

  // The display text.
  std::string to_string() const;
  // The text of the underlying cause (CannotResolve, ParseError); none for
  // the others.
  std::optional<std::string> source_text() const;
  // The structural form: the variant name and its named fields, strings
  // quoted, the cause in its own debug form.
  std::string debug_string() const;

  friend bool operator==(const BootstrapError&, const BootstrapError&) = default;

 private:
  Kind kind_ = Kind::DefaultNameserverNotPlain;
  std::string subject_;
  std::string proxy_;
  std::string cause_text_;  // CannotResolve
  std::optional<NameServerParseError> parse_cause_;
};

template <class T>
using BootstrapResult = Result<T, BootstrapError>;

// Keeps only IPv4 addresses unless `ipv6` is set; order is kept.
std::vector<IpAddr> filter_ip_families(std::span<const IpAddr> addresses, bool ipv6);

// One system client with the timeout.
DnsClientList system_dns_clients(Duration timeout);

// One client per entry, in order, each with the timeout and the entry's
// disable_ipv6; never bound to a proxy.
DnsClientList build_configured_bootstrap_clients(std::span<const NameServerEntry> entries,
                                                 const ResolvedHosts& resolved, Duration timeout);

// An IP literal as is; a name through the map of resolved names (every
// caller resolved it first; an absent name gives the unspecified address).
IpAddr host_or_ip_to_addr(const HostOrIp& host, const ResolvedHosts& resolved);

class InflightTable;

// How one upstream lookup of a name ended.
struct AddressLookup {
  enum class Status : std::uint8_t {
    Addresses,    // `addresses` holds them (never empty)
    NoAddresses,  // an upstream answered without addresses
    NoSuchName,   // an upstream answered that the name does not exist
    Failed,       // no upstream answered (errors, time-outs)
  };
  Status status = Status::Failed;
  std::vector<IpAddr> addresses;

  friend bool operator==(const AddressLookup&, const AddressLookup&) = default;
};

class Resolver {
 public:
  // Everything the constructor needs besides the nameserver lists.
  struct Options {
    HostsTable hosts;
    std::optional<NameserverPolicy> policy;
    std::optional<FallbackFilter> fallback_filter;
    bool use_hosts = true;
    std::uint8_t enhanced_mode = 0;  // 0 normal, 1 redir-host, 2 fake-ip
  };

  // ---- Construction ----------------------------------------------------------

  // Validates proxy references, resolves the host names of the upstreams
  // through the default nameservers (IP literals only; the system resolver
  // when there are none), builds one client per upstream and, when proxies
  // are in play, an inner resolver for proxy-server host names.
  static Task<BootstrapResult<std::shared_ptr<Resolver>>> new_with_bootstrap_with_proxy_server_nameservers_and_tuning(
      std::vector<NameServerEntry> nameservers, std::vector<NameServerEntry> fallback,
      std::vector<NameServerEntry> default_nameservers, std::vector<NameServerEntry> proxy_server_nameservers,
      Options options, const NamedProxies& proxies, const RuntimeTuning& tuning);

  // The same for URLs without proxies, no proxy-server list, no proxies.
  static Task<BootstrapResult<std::shared_ptr<Resolver>>> new_with_bootstrap_and_tuning(
      std::vector<NameServerUrl> nameservers, std::vector<NameServerUrl> fallback,
      std::vector<NameServerUrl> default_nameservers, Options options, const RuntimeTuning& tuning);

  // A resolver over a ready client list: those clients as the primary pool,
  // nothing else configured, the given cache, and the current runtime
  // tuning's head start and fake-IP TTL.
  static std::shared_ptr<Resolver> from_clients(DnsClientList clients, DnsCache cache);

  // One client for a URL. A proxy binding binds it, and only then is the
  // host resolver installed in it.
  static std::shared_ptr<DnsClient> build_single_resolver_with_options(
      const NameServerUrl& url, const ResolvedHosts& resolved, const std::optional<NamedProxyBinding>& binding,
      bool disable_ipv6, std::shared_ptr<HostResolver> host_resolver, std::optional<Duration> timeout);

  // One client for an entry; UnknownProxy when it names a proxy and none is
  // supplied. A supplied proxy is ignored for an entry that names none.
  static BootstrapResult<std::shared_ptr<DnsClient>> build_single_resolver_from_entry_with_timeout(
      const NameServerEntry& entry, const ResolvedHosts& resolved, ProxyPtr proxy, std::optional<Duration> timeout);

  // One plain UDP client per address.
  static DnsClientList build_clients(std::span<const SocketAddr> addresses);

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  // ---- Settings (before sharing) -----------------------------------------------

  void set_ipv6(bool on) noexcept { ipv6_ = on; }
  void set_respect_rules(bool on) noexcept { respect_rules_ = on; }
  void set_fakeip_pools(std::shared_ptr<const FakeIpPoolView> v4, std::shared_ptr<const FakeIpPoolView> v6);
  void set_fake_ip_filter(std::shared_ptr<const Skipper> filter) { fake_ip_filter_ = std::move(filter); }
  // Replaces the cache (the configuration build installs an adaptive one).
  void set_cache(DnsCache cache);

  // ---- Settings at run time ------------------------------------------------------

  // Re-reads the runtime tuning: cache sizes, head start, fake-IP TTL.
  void apply_runtime_tuning();
  // Empties the answer cache (forward and reverse entries).
  void clear_cache();
  // Installs the dispatcher's rule matcher (held weakly).
  void set_rule_matcher(std::weak_ptr<const RuleMatcher> matcher) { rule_matcher_.set(std::move(matcher)); }

  // ---- Fields ----------------------------------------------------------------------

  const DnsClientList& nameservers() const noexcept { return nameservers_; }
  const std::optional<DnsClientList>& fallback() const noexcept { return fallback_; }
  const std::shared_ptr<HostResolver>& proxy_server_resolver() const noexcept { return proxy_server_resolver_; }
  // The current cache; a handle keeps it alive across a concurrent clear.
  std::shared_ptr<DnsCache> cache() const;
  const std::shared_ptr<const HostsTable>& hosts() const noexcept { return hosts_; }
  const std::shared_ptr<SystemHostsSlot>& system_hosts() const noexcept { return system_hosts_; }
  const std::optional<NameserverPolicy>& policy() const noexcept { return policy_; }
  const std::optional<FallbackFilter>& fallback_filter() const noexcept { return fallback_filter_; }
  const std::shared_ptr<const FakeIpPoolView>& fakeip_v4() const noexcept { return fakeip_v4_; }
  const std::shared_ptr<const FakeIpPoolView>& fakeip_v6() const noexcept { return fakeip_v6_; }
  const std::shared_ptr<const Skipper>& fake_ip_filter() const noexcept { return fake_ip_filter_; }
  std::uint64_t fake_ip_ttl_secs() const noexcept { return fake_ip_ttl_secs_.load(std::memory_order_relaxed); }
  std::uint64_t headstart_ms() const noexcept { return headstart_ms_.load(std::memory_order_relaxed); }
  Duration headstart() const noexcept { return std::chrono::milliseconds(headstart_ms()); }
  bool use_hosts() const noexcept { return use_hosts_; }
  bool ipv6() const noexcept { return ipv6_; }
  bool respect_rules() const noexcept { return respect_rules_; }
  std::uint8_t enhanced_mode() const noexcept { return enhanced_mode_; }
  bool fake_ip_mode() const noexcept { return enhanced_mode_ == 2; }

  // ---- Rules -------------------------------------------------------------------------

  // Where the rules would route a connection to the name.
  DnsRouteClass match_dns_route(std::string_view name, std::optional<IpAddr> destination) const {
    return rule_matcher_.match_dns_route(name, destination);
  }

  // ---- Lookup pipeline -----------------------------------------------------------------

  // All addresses of the name from upstream, sharing the exchange with any
  // concurrent lookup of the same name (case-sensitive); every outcome is
  // cached (a failure as an empty list for 2 s). Nothing when no pool
  // answered with addresses.
  Task<std::optional<std::vector<IpAddr>>> lookup_actual_all(std::string name);
  // The same lookup, telling an upstream failure from an answer without
  // addresses.
  Task<AddressLookup> lookup_actual(std::string name);
  Task<std::optional<PoolLookupResult>> do_lookup(std::string name, std::shared_ptr<LookupTrace> trace = nullptr);
  Task<std::optional<PoolLookupResult>> query_with_rules(std::string name, std::shared_ptr<LookupTrace> trace);
  Task<std::optional<PoolLookupResult>> query_primary(std::string name, std::shared_ptr<LookupTrace> trace = nullptr);
  Task<std::optional<PoolLookupResult>> query_default(std::string name, std::shared_ptr<LookupTrace> trace = nullptr);
  Task<std::optional<PoolLookupResult>> query_fallback(std::string name, std::shared_ptr<LookupTrace> trace = nullptr);

  // Forwarding of any record type for the DNS server (no cache, no filter).
  Task<std::optional<Message>> query_default_generic(std::string name, RecordType type);
  Task<std::optional<Message>> query_fallback_generic(std::string name, RecordType type);
  Task<std::optional<Message>> query_primary_generic(std::string name, RecordType type);

  // ---- Lookups for connections ----------------------------------------------------------

  // The configured hosts table (when use_hosts), then the system hosts.
  std::optional<std::vector<IpAddr>> lookup_hosts_all(std::string_view host) const;
  // Hosts, cache, lookup; filtered by family; the first address.
  Task<std::optional<IpAddr>> resolve_ip_real(std::string host);
  Task<std::optional<IpAddr>> resolve_ip(std::string host);
  // Hosts, cache, lookup; the whole filtered list.
  Task<std::optional<std::vector<IpAddr>>> resolve_ips(std::string host);
  bool is_fake_ip_range(const IpAddr& ip) const;
  // The host a fake IP stands for, else the name a cached answer recorded.
  std::optional<ShortStr> reverse_lookup(const IpAddr& ip) const;
  // The copy of the metadata to dial with: a hosts entry (or the dial
  // address) may replace the host by an address.
  Metadata dial_metadata_with_hosts(const Metadata& metadata) const;
  // The TTL the DNS server writes into an answer for the name. A caller
  // that has just read the name's cache entry passes its time left, which
  // saves a second cache visit.
  std::uint64_t response_ttl(std::string_view name, const IpAddr& answer,
                             std::optional<Duration> cached_time_left = std::nullopt) const;

 private:
  Resolver();
  static std::shared_ptr<Resolver> make_shared_empty();

  void store_outcome(std::string_view name, const std::optional<PoolLookupResult>& result);

  DnsClientList nameservers_;
  std::optional<DnsClientList> fallback_;
  std::shared_ptr<HostResolver> proxy_server_resolver_;
  std::atomic<std::shared_ptr<DnsCache>> cache_;
  std::atomic<std::size_t> cache_size_{4096};  // the configured size, for clear_cache
  std::shared_ptr<const HostsTable> hosts_;
  std::shared_ptr<SystemHostsSlot> system_hosts_;
  std::unique_ptr<InflightTable> inflight_;
  std::optional<NameserverPolicy> policy_;
  std::optional<FallbackFilter> fallback_filter_;
  RuleMatcherSlot rule_matcher_;
  std::shared_ptr<const FakeIpPoolView> fakeip_v4_;
  std::shared_ptr<const FakeIpPoolView> fakeip_v6_;
  std::shared_ptr<const Skipper> fake_ip_filter_;
  std::atomic<std::uint64_t> fake_ip_ttl_secs_{1};
  std::atomic<std::uint64_t> headstart_ms_{50};
  bool use_hosts_ = true;
  bool ipv6_ = true;
  bool respect_rules_ = false;
  std::uint8_t enhanced_mode_ = 0;
};

}  // namespace quarn::dns
