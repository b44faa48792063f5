/*
 * Turns host names into addresses for a proxy's connections and builds the DNS client pools that
 * do so. A lookup tries the hosts tables, then the cache, then joins or starts a query shared by
 * concurrent callers of the same name. The leading caller picks pools by routing rules or by
 * racing primary against fallback, caches the outcome, and then publishes it to the waiters.
 * Construction runs in a fixed order: proxy references are checked, nameserver host names are
 * resolved through bootstrap clients, and then the pools that depend on those addresses are built.
 */
#include "dns/resolver.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/broadcast.h"
#include "common/log.h"
#include "dns/client.h"
#include "dns/doh.h"
#include "dns/host_resolver_hook.h"

namespace quarn::dns {

// ---- In-flight table -----------------------------------------------------------------

// Names being looked up right now, each with the channel on which its leader
// publishes the outcome. Sixteen shards, each under a read-write lock held
// only to check, subscribe, insert or unlink.
using InflightMessage = AddressLookup;

class InflightTable {
 public:
  // Must stay a power of two, because shard_of() picks a shard by masking the hash with kShards -
  // 1.
  static constexpr std::size_t kShards = 16;

  // The map key is a view into the string that `name` owns. The text sits behind a shared pointer,
  // so its address stays the same when the entry is moved into the map or out with a node handle.
  struct Entry {
    std::shared_ptr<const std::string> name;  // the key views this text
    BroadcastSender<InflightMessage> sender;
  };
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<std::string_view, Entry> map;
  };

  // 32-bit FNV-1a over the raw bytes, of which the low four bits choose the shard. An empty name
  // leaves the start value 0x811C9DC5 and lands in shard 5; "a" hashes to 0xE40C292C and lands in
  // shard 12. Hash and map key are both case-sensitive, so two spellings of a name count as
  // separate lookups.
  Shard& shard_of(std::string_view name) noexcept {
    std::uint32_t h = 2166136261u;
    for (const char c : name) {
      // The cast stops bytes above 0x7F from being sign-extended where char is signed, which would
      // also flip the upper bits of the hash.
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
    return shards_[h & (kShards - 1)];
  }

 private:
  std::array<Shard, kShards> shards_;
};

namespace {

namespace chrono = std::chrono;

// How long a failed lookup is remembered. It is stored as an empty address list, which
// resolve_ips() reports as "nothing found" without a new query.
constexpr Duration kFailureTtl = chrono::seconds(2);
// Seconds reported by response_ttl() when neither the caller nor the cache knows a remaining
// lifetime.
constexpr std::uint64_t kUncachedResponseTtl = 60;

// Removes the leader's entry when the lookup ends or is abandoned. The
// entry (and with it the table's sender, which closes the channel) is
// destroyed after the shard lock is released.
class InflightGuard {
 public:
  // Create it only after the entry for `name` has been inserted: the destructor unlinks whatever
  // entry carries that name, without checking who owns it.
  InflightGuard(InflightTable& table, std::shared_ptr<const std::string> name)
      : table_(&table), name_(std::move(name)) {}
  // Not copyable, since a second destructor run could unlink an entry that a later leader has
  // inserted for the same name.
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  // Takes the shard lock itself, so it must not run on a thread that already holds that lock;
  // std::shared_mutex is not recursive.
  ~InflightGuard() {
    auto& shard = table_->shard_of(*name_);
    // Declared outside the inner block so that the extracted entry outlives the lock. `name_` is
    // destroyed later still, which keeps the key text valid throughout.
    decltype(shard.map)::node_type node;
    {
      std::unique_lock lock(shard.mu);
      node = shard.map.extract(std::string_view(*name_));
    }
  }

 private:
  InflightTable* table_;
  std::shared_ptr<const std::string> name_;
};

std::string address_list_text(std::span<const IpAddr> addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) out += ", ";
    out += addresses[i].to_string();
  }
  out += ']';
  return out;
}

// Tells whether the server address has to be looked up before a client can be built. System and
// RCode entries have no server to dial, so they count as having no host name. Callers dereference
// url.host.name() after a true result.
bool has_host_name(const NameServerUrl& url) {
  switch (url.kind) {
    case NameServerKind::Udp:
    case NameServerKind::Tcp:
    case NameServerKind::Tls:
    case NameServerKind::Https:
      return !url.host.is_ip();
    case NameServerKind::System:
    case NameServerKind::RCode:
      return false;
  }
  return false;
}

// Rounds towards zero and maps negative durations to 0, because casting a negative count to an
// unsigned type would wrap to a huge value.
std::uint64_t whole_millis(Duration d) {
  if (d < Duration::zero()) return 0;
  return static_cast<std::uint64_t>(chrono::duration_cast<chrono::milliseconds>(d).count());
}

// Same rules as whole_millis(): 1999 ms gives 1, 999 ms gives 0, and a negative duration gives 0.
std::uint64_t whole_secs(Duration d) {
  if (d < Duration::zero()) return 0;
  return static_cast<std::uint64_t>(chrono::duration_cast<chrono::seconds>(d).count());
}

bool is_reserved(const FakeIpPoolView& pool, const IpAddr& ip) {
  return ip == pool.gateway() || ip == pool.broadcast();
}

// A missing pool contains nothing. The gateway and broadcast addresses lie inside the prefix but
// do not stand for a host name, so they are excluded.
bool in_pool_range(const std::shared_ptr<const FakeIpPoolView>& pool, const IpAddr& ip) {
  return pool != nullptr && pool->prefix().contains(ip) && !is_reserved(*pool, ip);
}

std::vector<IpAddr> to_vector(const AddrList& list) { return std::vector<IpAddr>(list.begin(), list.end()); }

// A race that was cancelled ends with nothing rather than an exception; an
// outcome reached that way is no answer and must not be published.
Task<void> throw_if_cancelled() {
  namespace asio = boost::asio;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Throwing takes a leader past store_outcome() and send(), so a cancelled lookup is not
  // remembered as a failure. The InflightGuard still unlinks the entry while the stack unwinds.
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

// ---- BootstrapError --------------------------------------------------------------------

BootstrapError BootstrapError::default_nameserver_not_plain(std::string entry) {
  // The factories fill just the fields their kind needs. The text methods below switch on kind_
  // and read the same fields, so a new kind has to be added in both places.
  BootstrapError e;
  e.kind_ = Kind::DefaultNameserverNotPlain;
  e.subject_ = std::move(entry);
  return e;
}

// The cause is kept as plain text here, unlike in parse_error(), which keeps the error object so
// that it can be rendered in both the display and the debug form.
BootstrapError BootstrapError::cannot_resolve(std::string host, std::string cause) {
  BootstrapError e;
  e.kind_ = Kind::CannotResolve;
  e.subject_ = std::move(host);
  e.cause_text_ = std::move(cause);
  return e;
}

BootstrapError BootstrapError::parse_error(std::string input, NameServerParseError cause) {
  BootstrapError e;
  e.kind_ = Kind::ParseError;
  e.subject_ = std::move(input);
  e.parse_cause_ = std::move(cause);
  return e;
}

// `proxy` is display text and need not be a bare name: the bootstrap check passes the name with an
// explanation appended.
BootstrapError BootstrapError::unknown_proxy(std::string nameserver, std::string proxy) {
  BootstrapError e;
  e.kind_ = Kind::UnknownProxy;
  e.subject_ = std::move(nameserver);
  e.proxy_ = std::move(proxy);
  return e;
}

std::string BootstrapError::to_string() const {
  switch (kind_) {
    case Kind::DefaultNameserverNotPlain:
      return fmt::format(
          "bootstrap nameserver entry '{}' must use an IP literal; resolving its hostname would create a bootstrap "
          "loop",
          subject_);
    case Kind::CannotResolve:
      return fmt::format("cannot resolve '{}' via bootstrap nameserver: {}", subject_, cause_text_);
    case Kind::ParseError:
      return fmt::format("failed to parse nameserver '{}': {}", subject_,
                         parse_cause_ ? parse_cause_->to_string() : std::string());
    case Kind::UnknownProxy:
      return fmt::format("nameserver '{}' references proxy '{}', which is not defined", subject_, proxy_);
  }
  // Reached only if kind_ holds a value outside the enumerators above.
  return {};
}

// Gives the underlying cause alone, for the two kinds that have one. The other kinds, and a
// ParseError without a stored cause, yield nullopt.
std::optional<std::string> BootstrapError::source_text() const {
  if (kind_ == Kind::CannotResolve) return cause_text_;
  if (kind_ == Kind::ParseError && parse_cause_) return parse_cause_->to_string();
  return std::nullopt;
}

std::string BootstrapError::debug_string() const {
  switch (kind_) {
    case Kind::DefaultNameserverNotPlain:
      // Doubled braces are fmt's escape for a literal brace, so the output has the form `Kind {
      // field: value }`.
      return fmt::format("DefaultNameserverNotPlain {{ entry: {} }}", quote_debug(subject_));
    case Kind::CannotResolve:
      return fmt::format("CannotResolve {{ host: {}, source: {} }}", quote_debug(subject_),
                         quote_debug(cause_text_));
    case Kind::ParseError:
      return fmt::format("ParseError {{ input: {}, source: {} }}", quote_debug(subject_),
                         parse_cause_ ? parse_cause_->debug_string() : std::string());
    case Kind::UnknownProxy:
      return fmt::format("UnknownProxy {{ nameserver: {}, proxy: {} }}", quote_debug(subject_),
                         quote_debug(proxy_));
  }
  return {};
}

// ---- Free helpers -------------------------------------------------------------------------

std::vector<IpAddr> filter_ip_families(std::span<const IpAddr> addresses, bool ipv6) {
  // Keeps the input order, which matters because callers take the first element. With ipv6 off, a
  // list of IPv6 addresses alone becomes an empty vector, so a non-empty input does not guarantee
  // a non-empty result.
  std::vector<IpAddr> out;
  out.reserve(addresses.size());
  for (const IpAddr& a : addresses) {
    if (ipv6 || a.is_v4()) out.push_back(a);
  }
  return out;
}

DnsClientList system_dns_clients(Duration timeout) {
  DnsClient::Options options;
  options.timeout = timeout;
  return DnsClientList{DnsClient::system(options)};
}

// Ignores proxy_name: each client is built without a binding. Callers therefore pass lists that
// hold no proxied entries, namely the two bootstrap lists checked in step 1 or the filtered
// direct_entries.
DnsClientList build_configured_bootstrap_clients(std::span<const NameServerEntry> entries,
                                                 const ResolvedHosts& resolved, Duration timeout) {
  DnsClientList out;
  out.reserve(entries.size());
  for (const NameServerEntry& e : entries) {
    out.push_back(Resolver::build_single_resolver_with_options(e.url, resolved, std::nullopt, e.disable_ipv6,
                                                                nullptr, timeout));
  }
  return out;
}

// A name missing from `resolved` yields a default IpAddr instead of an error, so host names have
// to be bootstrapped before clients are built from them.
IpAddr host_or_ip_to_addr(const HostOrIp& host, const ResolvedHosts& resolved) {
  if (const IpAddr* ip = host.ip()) return *ip;
  if (const std::string* name = host.name()) {
    if (auto it = resolved.find(*name); it != resolved.end()) return it->second;
  }
  return IpAddr();
}

// ---- Construction ----------------------------------------------------------------------------

Resolver::Resolver()
    : cache_(std::make_shared<DnsCache>(4096, false)),
      hosts_(std::make_shared<const HostsTable>()),
      system_hosts_(std::make_shared<SystemHostsSlot>()),
      inflight_(std::make_unique<InflightTable>()) {}

// Defined here, where InflightTable is a complete type, as destroying the unique_ptr to it
// requires.
Resolver::~Resolver() = default;

// Starting point for the builders: no nameservers, an empty hosts table and a 4096-entry cache.
// The builders write the plain, unsynchronised fields before they hand the pointer out, so no
// other thread sees a half-filled resolver.
std::shared_ptr<Resolver> Resolver::make_shared_empty() { return std::shared_ptr<Resolver>(new Resolver()); }

// Maps the URL kind to a transport. A host name in `url` must already be in `resolved`. An empty
// `timeout` is passed on as empty, leaving the choice to the client. `host_resolver` has an effect
// only together with `binding`.
std::shared_ptr<DnsClient> Resolver::build_single_resolver_with_options(
    const NameServerUrl& url, const ResolvedHosts& resolved, const std::optional<NamedProxyBinding>& binding,
    bool disable_ipv6, std::shared_ptr<HostResolver> host_resolver, std::optional<Duration> timeout) {
  DnsClient::Options options;
  options.timeout = timeout;
  options.disable_ipv6 = disable_ipv6;
  // A lambda, so the address is worked out only for the kinds that dial a server; System and RCode
  // do not call it.
  const auto server = [&] { return SocketAddr(host_or_ip_to_addr(url.host, resolved), url.port); };

  std::shared_ptr<DnsClient> client;
  switch (url.kind) {
    case NameServerKind::System:
      client = DnsClient::system(options);
      break;
    case NameServerKind::Udp:
      client = DnsClient::udp(server(), options);
      break;
    case NameServerKind::Tcp:
      client = DnsClient::tcp(server(), options);
      break;
    case NameServerKind::Tls:
      // The dialled address comes from `resolved`, while server_name travels separately, so
      // replacing the host by an IP does not lose the name given to the TLS transport.
      client = DnsClient::make(
          DotTransport{server(), std::make_shared<const std::string>(url.server_name), tls_client_config("dot")},
          options);
      break;
    case NameServerKind::Https:
      client = DnsClient::make(DohTransport{server(), std::make_shared<const std::string>(url.server_name),
                                            std::make_shared<const std::string>(url.path), tls_client_config("doh"),
                                            make_doh_route_pools()},
                               options);
      break;
    case NameServerKind::RCode:
      client = DnsClient::rcode(url.rcode, options);
      break;
  }
  if (binding) {
    // with_named_proxy() returns the client to use from here on, so the host resolver must be set
    // after this assignment and not on the client built above.
    client = client->with_named_proxy(binding->name, binding->proxy);
    if (host_resolver) client->set_proxy_host_resolver(std::move(host_resolver));
  }
  return client;
}

// The entry decides whether a proxy is used: a proxy name without a proxy object is an error,
// while a proxy object for an entry that names none is ignored.
BootstrapResult<std::shared_ptr<DnsClient>> Resolver::build_single_resolver_from_entry_with_timeout(
    const NameServerEntry& entry, const ResolvedHosts& resolved, ProxyPtr proxy, std::optional<Duration> timeout) {
  std::optional<NamedProxyBinding> binding;
  if (entry.proxy_name) {
    if (!proxy) return unexpected(BootstrapError::unknown_proxy(entry.url.to_string(), *entry.proxy_name));
    binding = NamedProxyBinding{*entry.proxy_name, std::move(proxy)};
  }
  return build_single_resolver_with_options(entry.url, resolved, binding, entry.disable_ipv6, nullptr, timeout);
}

DnsClientList Resolver::build_clients(std::span<const SocketAddr> addresses) {
  DnsClientList out;
  out.reserve(addresses.size());
  for (const SocketAddr& a : addresses) out.push_back(DnsClient::udp(a));
  return out;
}

// cache_size_ comes from the runtime tuning and not from the cache passed in. If that cache was
// built for 100 entries and the tuning says 4096, the first clear_cache() replaces it with one of
// 4096.
std::shared_ptr<Resolver> Resolver::from_clients(DnsClientList clients, DnsCache cache) {
  auto r = make_shared_empty();
  r->nameservers_ = std::move(clients);
  r->set_cache(std::move(cache));
  const RuntimeTuning tuning = runtime_tuning();
  r->cache_size_.store(tuning.dns_cache_size, std::memory_order_relaxed);
  r->headstart_ms_.store(whole_millis(tuning.dns_headstart), std::memory_order_relaxed);
  r->fake_ip_ttl_secs_.store(whole_secs(tuning.fake_ip_ttl), std::memory_order_relaxed);
  return r;
}

Task<BootstrapResult<std::shared_ptr<Resolver>>> Resolver::new_with_bootstrap_and_tuning(
    std::vector<NameServerUrl> nameservers, std::vector<NameServerUrl> fallback,
    std::vector<NameServerUrl> default_nameservers, Options options, const RuntimeTuning& tuning) {
  const auto entries = [](std::vector<NameServerUrl> urls) {
    std::vector<NameServerEntry> out;
    out.reserve(urls.size());
    for (auto& u : urls) out.push_back(NameServerEntry{std::move(u), std::nullopt, false});
    return out;
  };
  // Passed by reference to the coroutine below. It lives in this coroutine's frame, which lasts
  // until the awaited build has finished.
  const NamedProxies no_proxies;
  auto build = new_with_bootstrap_with_proxy_server_nameservers_and_tuning(
      entries(std::move(nameservers)), entries(std::move(fallback)), entries(std::move(default_nameservers)), {},
      std::move(options), no_proxies, tuning);
  co_return co_await std::move(build);
}

Task<BootstrapResult<std::shared_ptr<Resolver>>> Resolver::new_with_bootstrap_with_proxy_server_nameservers_and_tuning(
    std::vector<NameServerEntry> nameservers, std::vector<NameServerEntry> fallback,
    std::vector<NameServerEntry> default_nameservers, std::vector<NameServerEntry> proxy_server_nameservers,
    Options options, const NamedProxies& proxies, const RuntimeTuning& tuning_ref) {
  // Everything read from the references happens before the first suspension.
  const RuntimeTuning tuning = tuning_ref;
  const Duration bootstrap_timeout = tuning.dns_bootstrap_timeout;

  // 1. Bootstrap lists may not use proxies.
  for (const auto* list : {&default_nameservers, &proxy_server_nameservers}) {
    // These lists serve to resolve the host names of proxy servers, so reaching them through a
    // proxy would make the proxy depend on itself.
    for (const NameServerEntry& e : *list) {
      if (e.proxy_name) {
        co_return unexpected(BootstrapError::unknown_proxy(
            e.url.to_string(), fmt::format("{} (bootstrap nameservers may not use #PROXY)", *e.proxy_name)));
      }
    }
  }

  // 2. and 3. Proxy references must exist; the bindings they give.
  std::vector<std::optional<NamedProxyBinding>> ns_bindings;
  std::vector<std::optional<NamedProxyBinding>> fb_bindings;
  bool any_binding = false;
  for (auto [list, bindings] : {std::pair{&nameservers, &ns_bindings}, std::pair{&fallback, &fb_bindings}}) {
    for (const NameServerEntry& e : *list) {
      if (!e.proxy_name) {
        // An empty slot keeps the bindings parallel to the list: steps 12 and 13 read
        // ns_bindings[i] for nameservers[i] and fb_bindings[i] for fallback[i].
        bindings->push_back(std::nullopt);
        continue;
      }
      const auto it = proxies.find(*e.proxy_name);
      if (it == proxies.end()) co_return unexpected(BootstrapError::unknown_proxy(e.url.to_string(), *e.proxy_name));
      bindings->push_back(NamedProxyBinding{*e.proxy_name, it->second});
      any_binding = true;
    }
  }

  // 4. Whether proxy-server host names need a resolver of their own.
  bool need_inner = !proxies.empty() || any_binding;
  if (!need_inner && options.policy) {
    for (const auto& c : options.policy->clients()) {
      if (c && c->proxy_binding()) {
        need_inner = true;
        break;
      }
    }
  }

  // 5. The entries that name no proxy.
  std::vector<NameServerEntry> direct_entries;
  for (const auto* list : {&nameservers, &fallback}) {
    for (const NameServerEntry& e : *list) {
      // Proxied entries are left out because this list may become the pool that resolves the
      // proxies' own host names in step 11.
      if (!e.proxy_name) direct_entries.push_back(e);
    }
  }

  // 7. Default nameservers must be IP literals.
  for (const NameServerEntry& e : default_nameservers) {
    // These servers are what names are resolved with, and their clients are built with no resolved
    // hosts at hand, so a name here could not be turned into an address.
    if (has_host_name(e.url)) co_return unexpected(BootstrapError::default_nameserver_not_plain(e.url.to_string()));
  }

  // 8. Host names to bootstrap.
  std::set<std::string> names;
  std::optional<std::string> first_named_url;
  for (const auto* list : {&nameservers, &fallback, &proxy_server_nameservers}) {
    for (const NameServerEntry& e : *list) {
      if (!has_host_name(e.url)) continue;
      names.insert(*e.url.host.name());
      if (!first_named_url) first_named_url = e.url.to_string();
    }
  }

  // 9. and 10. Resolve them, one after another.
  const std::uint64_t headstart_ms = whole_millis(tuning.dns_headstart);
  // Rebuilt from the rounded milliseconds, so bootstrapping uses the same head start that is later
  // stored in headstart_ms_.
  const Duration headstart = chrono::milliseconds(headstart_ms);
  ResolvedHosts resolved;
  DnsClientList bootstrap_pool;
  // Without host names no bootstrap client is made and bootstrap_pool stays empty; step 11 allows
  // for that.
  if (!names.empty()) {
    if (!default_nameservers.empty()) {
      bootstrap_pool = build_configured_bootstrap_clients(default_nameservers, {}, bootstrap_timeout);
    } else {
      bootstrap_pool = system_dns_clients(bootstrap_timeout);
      log::write(log::Level::Warn, kResolverTarget,
                 "default-nameserver not configured; bootstrapping '{}' via system DNS ({} client(s))",
                 first_named_url.value_or(std::string()), bootstrap_pool.size());
    }
    for (const std::string& name : names) {
      auto race = query_pool(bootstrap_pool, name, headstart);
      std::optional<PoolLookupResult> answer = co_await std::move(race);
      // Must come before the check for an empty answer, or a cancelled race would be reported as a
      // host that cannot be resolved.
      co_await throw_if_cancelled();
      if (!answer || answer->addresses.empty()) {
        // One unresolvable name fails the whole construction, even if other nameservers are
        // usable.
        co_return unexpected(BootstrapError::cannot_resolve(name, "no addresses returned"));
      }
      // Only the first address is kept, and each entry with this host will dial it.
      resolved.emplace(name, answer->addresses.front());
    }
  }

  auto hosts = std::make_shared<const HostsTable>(std::move(options.hosts));
  auto system_hosts = std::make_shared<SystemHostsSlot>();
  const std::uint64_t fake_ip_ttl_secs = whole_secs(tuning.fake_ip_ttl);

  // 11. The inner resolver for proxy-server host names.
  std::shared_ptr<HostResolver> proxy_server_resolver;
  if (need_inner) {
    // The sources are tried from most to least specific, and the first one that yields a client is
    // used alone; the lists are not merged. They get the bootstrap timeout because they serve the
    // setup of proxy connections.
    DnsClientList pool = build_configured_bootstrap_clients(proxy_server_nameservers, resolved, bootstrap_timeout);
    if (pool.empty()) pool = build_configured_bootstrap_clients(direct_entries, resolved, bootstrap_timeout);
    if (pool.empty()) pool = build_configured_bootstrap_clients(default_nameservers, resolved, bootstrap_timeout);
    // Yields clients when the first three lists are empty but a proxied nameserver had a host
    // name. The pool then holds the system clients made for bootstrapping, and the warning below
    // is not logged on top of the earlier one.
    if (pool.empty()) pool = bootstrap_pool;
    if (pool.empty()) {
      pool = system_dns_clients(bootstrap_timeout);
      log::write(log::Level::Warn, kResolverTarget,
                 "proxy-server-nameserver and default-nameserver are not configured; resolving #Proxy server "
                 "hostnames via system DNS ({} client(s))",
                 pool.size());
    }
    // Gets neither policy nor fallback, and its clients have no proxy bindings, so looking up a
    // proxy's host name cannot lead back into a proxy. It shares the hosts tables with the outer
    // resolver but has its own cache and cache size.
    auto inner = make_shared_empty();
    inner->nameservers_ = std::move(pool);
    inner->cache_.store(std::make_shared<DnsCache>(tuning.dns_proxy_cache_size, false));
    inner->cache_size_.store(tuning.dns_proxy_cache_size, std::memory_order_relaxed);
    inner->hosts_ = hosts;
    inner->system_hosts_ = system_hosts;
    inner->fake_ip_ttl_secs_.store(fake_ip_ttl_secs, std::memory_order_relaxed);
    inner->headstart_ms_.store(headstart_ms, std::memory_order_relaxed);
    inner->use_hosts_ = options.use_hosts;
    proxy_server_resolver = std::make_shared<ResolverHostHook>(std::move(inner));
    if (options.policy) {
      for (const auto& c : options.policy->clients()) {
        // Policy clients exist before this function runs, so they could not receive the hook when
        // built. Clients of the two main pools get it through build_single_resolver_with_options()
        // below.
        if (c && c->proxy_binding()) c->set_proxy_host_resolver(proxy_server_resolver);
      }
    }
  }
  // Drops only this list's references; if the inner resolver took over the pool, it holds its own
  // copy of the pointers.
  bootstrap_pool.clear();

  // 12. and 13. The primary and fallback pools.
  DnsClientList primary;
  primary.reserve(nameservers.size());
  for (std::size_t i = 0; i < nameservers.size(); ++i) {
    // The empty timeout is deliberate in effect: the bootstrap timeout applies to bootstrap and
    // inner clients, not to those serving normal lookups.
    primary.push_back(build_single_resolver_with_options(nameservers[i].url, resolved, ns_bindings[i],
                                                         nameservers[i].disable_ipv6, proxy_server_resolver,
                                                         std::nullopt));
  }
  // Stays disengaged for an empty list, which query_fallback() reads as "no fallback configured".
  std::optional<DnsClientList> fallback_pool;
  if (!fallback.empty()) {
    fallback_pool.emplace();
    fallback_pool->reserve(fallback.size());
    for (std::size_t i = 0; i < fallback.size(); ++i) {
      fallback_pool->push_back(build_single_resolver_with_options(fallback[i].url, resolved, fb_bindings[i],
                                                                  fallback[i].disable_ipv6, proxy_server_resolver,
                                                                  std::nullopt));
    }
  }

  // 15. Assemble.
  auto r = make_shared_empty();
  r->nameservers_ = std::move(primary);
  r->fallback_ = std::move(fallback_pool);
  // Moved only now, because the clients of both pools above were given copies of it.
  r->proxy_server_resolver_ = std::move(proxy_server_resolver);
  r->cache_.store(std::make_shared<DnsCache>(tuning.dns_cache_size, false));
  r->cache_size_.store(tuning.dns_cache_size, std::memory_order_relaxed);
  r->hosts_ = std::move(hosts);
  r->system_hosts_ = std::move(system_hosts);
  r->policy_ = std::move(options.policy);
  r->fallback_filter_ = std::move(options.fallback_filter);
  r->fake_ip_ttl_secs_.store(fake_ip_ttl_secs, std::memory_order_relaxed);
  r->headstart_ms_.store(headstart_ms, std::memory_order_relaxed);
  r->use_hosts_ = options.use_hosts;
  r->enhanced_mode_ = options.enhanced_mode;
  co_return r;
}

// ---- Settings --------------------------------------------------------------------------------

void Resolver::set_fakeip_pools(std::shared_ptr<const FakeIpPoolView> v4, std::shared_ptr<const FakeIpPoolView> v6) {
  // Plain assignments without a lock, so install the pools before lookups run on other threads:
  // is_fake_ip_range(), reverse_lookup() and response_ttl() read these pointers unsynchronised.
  fakeip_v4_ = std::move(v4);
  fakeip_v6_ = std::move(v6);
}

void Resolver::set_cache(DnsCache cache) {
  // Swaps the pointer atomically. A reader that has already loaded the old cache keeps it alive
  // through its own reference until it is done.
  std::shared_ptr<DnsCache> previous = cache_.exchange(std::make_shared<DnsCache>(std::move(cache)));
  (void)previous;  // released here, outside any lock
}

// Returns an owning pointer. Two calls may return different caches if set_cache() or clear_cache()
// runs in between, so steps that must see the same cache should share one result, as
// store_outcome() does.
std::shared_ptr<DnsCache> Resolver::cache() const { return cache_.load(std::memory_order_acquire); }

void Resolver::apply_runtime_tuning() {
  const RuntimeTuning tuning = runtime_tuning();
  // Stored before the resize, so a clear_cache() running in between already builds its new cache
  // with the new size. The inner resolver for proxy hosts keeps separate settings and is not
  // touched here.
  cache_size_.store(tuning.dns_cache_size, std::memory_order_relaxed);
  cache()->resize(tuning.dns_cache_size);
  fake_ip_ttl_secs_.store(whole_secs(tuning.fake_ip_ttl), std::memory_order_relaxed);
  headstart_ms_.store(whole_millis(tuning.dns_headstart), std::memory_order_relaxed);
}

// Installs a new cache instead of emptying the current one. Size comes from the last tuning and
// the adaptive flag from the old cache; a holder of the old pointer can go on using it without
// affecting the new one.
void Resolver::clear_cache() {
  const bool adaptive = cache()->adaptive();
  auto fresh = std::make_shared<DnsCache>(cache_size_.load(std::memory_order_relaxed), adaptive);
  std::shared_ptr<DnsCache> previous = cache_.exchange(std::move(fresh));
  (void)previous;  // its entries are destroyed here, outside any lock
}

// ---- Lookup pipeline -------------------------------------------------------------------------

void Resolver::store_outcome(std::string_view name, const std::optional<PoolLookupResult>& result) {
  auto c = cache();
  if (result) {
    c->put_with_source(name, result->addresses, result->ttl, std::string_view(result->source));
  } else {
    // Overwriting with an empty list makes the failure visible to resolve_ips() and to followers
    // that missed the leader's message.
    c->put_with_source(name, {}, kFailureTtl, std::nullopt);
  }
}

// Collapses the distinct failure statuses into nullopt, for callers that care only about
// addresses.
Task<std::optional<std::vector<IpAddr>>> Resolver::lookup_actual_all(std::string name) {
  auto lookup = lookup_actual(std::move(name));
  AddressLookup outcome = co_await std::move(lookup);
  if (outcome.status != AddressLookup::Status::Addresses) co_return std::nullopt;
  co_return std::move(outcome.addresses);
}

// Lets one caller per name do the query while the others wait for its outcome. It does not look in
// the cache before querying; resolve_ips() does that first. Locks are released before any
// co_await, since a shared_mutex must be unlocked by the thread that locked it and a coroutine may
// resume on another.
Task<AddressLookup> Resolver::lookup_actual(std::string name) {
  InflightTable::Shard& shard = inflight_->shard_of(name);
  std::optional<BroadcastReceiver<InflightMessage>> follower;
  {
    std::shared_lock lock(shard.mu);
    if (const auto it = shard.map.find(std::string_view(name)); it != shard.map.end()) {
      // Subscribing under the lock ensures the entry, and the sender in it, is not unlinked
      // meanwhile: the guard needs the exclusive lock for that.
      follower.emplace(it->second.sender.subscribe());
    }
  }

  std::optional<BroadcastSender<InflightMessage>> own_sender;
  std::optional<InflightGuard> guard;
  if (!follower) {
    // Allocated before the exclusive lock is taken, to keep the locked section short.
    auto shared_name = std::make_shared<const std::string>(name);
    std::unique_lock lock(shard.mu);
    // Checked again because another caller may have become leader between the two locks. Without
    // this, emplace() would keep the other entry, yet this caller would also act as leader and its
    // guard would unlink that entry.
    if (const auto it = shard.map.find(std::string_view(name)); it != shard.map.end()) {
      follower.emplace(it->second.sender.subscribe());
    } else {
      // One slot is enough, as a leader sends at most one message. The sender exists twice, here
      // and in the table, and both copies must go before the channel closes.
      BroadcastSender<InflightMessage> sender(1);
      own_sender.emplace(sender);
      // The view must refer to the shared string and not to `name`, which lives in this
      // coroutine's frame and not in the entry.
      const std::string_view key(*shared_name);
      shard.map.emplace(key, InflightTable::Entry{shared_name, std::move(sender)});
      // From here on each way out, an exception included, unlinks the entry, so followers do not
      // wait on a leader that is gone.
      guard.emplace(*inflight_, std::move(shared_name));
    }
  }

  if (follower) {
    auto receiving = follower->recv();
    BroadcastResult<InflightMessage> message = co_await std::move(receiving);
    if (message) co_return std::move(*message);
    // The leader went away, or published before this follower subscribed:
    // the cache holds whatever it stored.
    std::optional<AddrList> cached = cache()->get(name);
    // An empty cached list is a remembered failure. The cache does not tell a missing name from a
    // name without addresses, so the default outcome is returned instead.
    if (cached && !cached->empty()) co_return AddressLookup{AddressLookup::Status::Addresses, to_vector(*cached)};
    co_return AddressLookup{};
  }

  // Shared by all queries of this lookup, so that after they end without addresses the flags can
  // still tell why.
  auto trace = std::make_shared<LookupTrace>();
  auto lookup = do_lookup(name, trace);
  std::optional<PoolLookupResult> result = co_await std::move(lookup);
  co_await throw_if_cancelled();
  // Must precede both the move of the addresses below and the send: a follower that subscribes too
  // late for the message falls back to the cache and has to find the result there.
  store_outcome(name, result);
  InflightMessage outcome;
  if (result) {
    outcome.status = AddressLookup::Status::Addresses;
    outcome.addresses = std::move(result->addresses);
  } else if (trace->no_addresses.load(std::memory_order_relaxed)) {
    outcome.status = AddressLookup::Status::NoAddresses;
  } else if (trace->no_such_name.load(std::memory_order_relaxed)) {
    outcome.status = AddressLookup::Status::NoSuchName;
  }
  if (own_sender->receiver_count() > 0) own_sender->send(outcome);
  // Unlinks the entry first, so nobody new can subscribe. Dropping the leader's own sender next
  // closes the channel and wakes followers that missed the message.
  guard.reset();
  own_sender.reset();
  co_return outcome;
}

// With respect_rules_ set, the routing rules choose the pools and the fallback filter is not
// consulted. Otherwise primary and fallback are handed to choose_with_fallback().
Task<std::optional<PoolLookupResult>> Resolver::do_lookup(std::string name, std::shared_ptr<LookupTrace> trace) {
  log::write(log::Level::Debug, kResolverTarget, "DNS lookup: {}", name);
  if (respect_rules_) {
    auto ruled = query_with_rules(std::move(name), std::move(trace));
    co_return co_await std::move(ruled);
  }
  const bool fallback_only = fallback_filter_ && fallback_filter_->domain_matches(name);
  // The lambdas only describe the queries; nothing starts until one is called. They copy name and
  // trace but capture `this` as a bare pointer, so the resolver must outlive them.
  PoolOperation<PoolLookupResult> primary = [this, name, trace] { return query_primary(name, trace); };
  PoolOperation<PoolLookupResult> secondary = [this, name, trace] { return query_fallback(name, trace); };
  auto choice = choose_with_fallback<PoolLookupResult>(std::move(primary), std::move(secondary), headstart(),
                                                       fallback_only);
  co_return co_await std::move(choice);
}

// Routes first by name alone. Proxy prefers the fallback pool with the default pool behind it,
// NeedsIp resolves before deciding, and the remaining classes prefer the default pool. It calls
// query_default() and not query_primary(), so answers are not subject to the filter's IP gate.
Task<std::optional<PoolLookupResult>> Resolver::query_with_rules(std::string name, std::shared_ptr<LookupTrace> trace) {
  const DnsRouteClass route = match_dns_route(name, std::nullopt);
  if (route == DnsRouteClass::Proxy) {
    PoolOperation<PoolLookupResult> primary = [this, name, trace] { return query_fallback(name, trace); };
    PoolOperation<PoolLookupResult> secondary = [this, name, trace] { return query_default(name, trace); };
    auto choice = prefer_primary_result<PoolLookupResult>(std::move(primary), std::move(secondary), headstart());
    co_return co_await std::move(choice);
  }
  if (route == DnsRouteClass::NeedsIp) {
    auto by_default = query_default(name, trace);
    std::optional<PoolLookupResult> answer = co_await std::move(by_default);
    if (!answer) {
      auto by_fallback = query_fallback(name, trace);
      co_return co_await std::move(by_fallback);
    }
    // An answer without addresses is routed by name alone once more, instead of reading front() of
    // an empty list.
    const std::optional<IpAddr> first =
        answer->addresses.empty() ? std::nullopt : std::optional<IpAddr>(answer->addresses.front());
    // The default answer serves to pick the route. If it gives address A and the rules send A
    // through a proxy, the fallback pool is asked: its answer B replaces A, but if it has none, A
    // is still returned.
    if (match_dns_route(name, first) == DnsRouteClass::Proxy) {
      auto by_fallback = query_fallback(name, trace);
      std::optional<PoolLookupResult> proxied = co_await std::move(by_fallback);
      if (proxied) co_return proxied;
    }
    co_return answer;
  }
  PoolOperation<PoolLookupResult> primary = [this, name, trace] { return query_default(name, trace); };
  PoolOperation<PoolLookupResult> secondary = [this, name, trace] { return query_fallback(name, trace); };
  auto choice = prefer_primary_result<PoolLookupResult>(std::move(primary), std::move(secondary), headstart());
  co_return co_await std::move(choice);
}

// Returning nothing is the signal to use the fallback. It covers both an empty-handed default pool
// and an answer the filter rejects by its addresses.
Task<std::optional<PoolLookupResult>> Resolver::query_primary(std::string name, std::shared_ptr<LookupTrace> trace) {
  auto by_default = query_default(name, trace);
  std::optional<PoolLookupResult> result = co_await std::move(by_default);
  if (!result) {
    log::write(log::Level::Debug, kResolverTarget, "DNS {}: primary pool returned nothing, using fallback", name);
    co_return std::nullopt;
  }
  if (fallback_filter_ && fallback_filter_->ip_gated(result->addresses)) {
    // Checked first so that the address list is not turned into text when debug logging is off.
    if (log::enabled(log::Level::Debug, kResolverTarget)) {
      log::write(log::Level::Debug, kResolverTarget, "DNS {}: primary answer ip-gated ({} via {}), using fallback",
                 name, address_list_text(result->addresses), result->source);
    }
    co_return std::nullopt;
  }
  co_return result;
}

Task<std::optional<PoolLookupResult>> Resolver::query_default(std::string name, std::shared_ptr<LookupTrace> trace) {
  if (policy_) {
    // A null pointer means that no policy applies to the name. When one does but its clients
    // produce nothing, the main pool is still asked, with the same trace, so the flags cover both
    // attempts.
    if (const DnsClientList* clients = policy_->lookup(name)) {
      auto by_policy = query_pool(*clients, name, headstart(), trace);
      std::optional<PoolLookupResult> result = co_await std::move(by_policy);
      if (result) co_return result;
    }
  }
  auto by_main = query_pool(nameservers_, std::move(name), headstart(), std::move(trace));
  co_return co_await std::move(by_main);
}

Task<std::optional<PoolLookupResult>> Resolver::query_fallback(std::string name, std::shared_ptr<LookupTrace> trace) {
  if (!fallback_) co_return std::nullopt;
  auto by_fallback = query_pool(*fallback_, std::move(name), headstart(), std::move(trace));
  co_return co_await std::move(by_fallback);
}

// Follows the order of query_default() for a given record type and returns the whole message. It
// records no trace and touches neither the cache nor the in-flight table.
Task<std::optional<Message>> Resolver::query_default_generic(std::string name, RecordType type) {
  if (policy_) {
    if (const DnsClientList* clients = policy_->lookup(name)) {
      auto by_policy = query_pool_generic(*clients, name, type, headstart());
      std::optional<Message> result = co_await std::move(by_policy);
      if (result) co_return result;
    }
  }
  auto by_main = query_pool_generic(nameservers_, std::move(name), type, headstart());
  co_return co_await std::move(by_main);
}

Task<std::optional<Message>> Resolver::query_fallback_generic(std::string name, RecordType type) {
  if (!fallback_) co_return std::nullopt;
  auto by_fallback = query_pool_generic(*fallback_, std::move(name), type, headstart());
  co_return co_await std::move(by_fallback);
}

// Applies no IP gate, unlike query_primary(): the default pool's message is passed on as it is.
Task<std::optional<Message>> Resolver::query_primary_generic(std::string name, RecordType type) {
  auto by_default = query_default_generic(std::move(name), type);
  co_return co_await std::move(by_default);
}

// ---- Lookups for connections -------------------------------------------------------------------

std::optional<std::vector<IpAddr>> Resolver::lookup_hosts_all(std::string_view host) const {
  // The qualifier is needed: an unqualified call would find this member instead of the free
  // function of the same name.
  return dns::lookup_hosts_all(*hosts_, use_hosts_, *system_hosts_, host);
}

Task<std::optional<std::vector<IpAddr>>> Resolver::resolve_ips(std::string host) {
  // A non-empty hosts entry is final. If it lists only IPv6 addresses while ipv6_ is off, the
  // caller gets an empty vector and DNS is not asked.
  if (auto listed = lookup_hosts_all(host); listed && !listed->empty()) {
    co_return filter_ip_families(*listed, ipv6_);
  }
  if (std::optional<AddrList> cached = cache()->get(host)) {
    // A failure still remembered from store_outcome(); nullopt here, as against an empty vector,
    // which means addresses exist but none is of an allowed family.
    if (cached->empty()) co_return std::nullopt;
    co_return filter_ip_families(std::span<const IpAddr>(cached->data(), cached->size()), ipv6_);
  }
  auto lookup = lookup_actual_all(std::move(host));
  std::optional<std::vector<IpAddr>> found = co_await std::move(lookup);
  if (!found) co_return std::nullopt;
  // The filter runs on the way out, while the cache and the followers get the unfiltered list. One
  // cached entry thus suits either ipv6_ setting.
  co_return filter_ip_families(*found, ipv6_);
}

Task<std::optional<IpAddr>> Resolver::resolve_ip_real(std::string host) {
  auto all = resolve_ips(std::move(host));
  std::optional<std::vector<IpAddr>> found = co_await std::move(all);
  // Both forms of "nothing usable" are folded into nullopt here, which also guards front() below.
  if (!found || found->empty()) co_return std::nullopt;
  co_return found->front();
}

Task<std::optional<IpAddr>> Resolver::resolve_ip(std::string host) {
  auto one = resolve_ip_real(std::move(host));
  co_return co_await std::move(one);
}

bool Resolver::is_fake_ip_range(const IpAddr& ip) const {
  return in_pool_range(fakeip_v4_, ip) || in_pool_range(fakeip_v6_, ip);
}

std::optional<ShortStr> Resolver::reverse_lookup(const IpAddr& ip) const {
  // The pools are asked before the cache, IPv4 first, so a pool's mapping wins over a cached name
  // for the same address. Missing pools and reserved addresses are skipped.
  for (const auto* pool : {&fakeip_v4_, &fakeip_v6_}) {
    if (*pool == nullptr || is_reserved(**pool, ip)) continue;
    if (std::optional<std::string> host = (*pool)->get_by_ip(ip)) return ShortStr(*host);
  }
  if (std::optional<SharedName> name = cache()->reverse_lookup(ip)) return ShortStr(**name);
  return std::nullopt;
}

Metadata Resolver::dial_metadata_with_hosts(const Metadata& metadata) const {
  Metadata copy = metadata;
  // An address already chosen for dialling overrides the hosts tables. Clearing the host leaves
  // the copy with the address alone, so the name is not resolved again from it.
  if (metadata.dial_ip) {
    copy.destination_ip = metadata.dial_ip;
    copy.host = ShortStr();
    return copy;
  }
  if (metadata.host.empty()) return copy;
  const std::optional<std::vector<IpAddr>> listed = lookup_hosts_all(metadata.host.view());
  if (!listed || listed->empty()) return copy;
  const auto allowed = [this](const IpAddr& a) { return ipv6_ || a.is_v4(); };
  // The first address of an allowed family wins. For a list of an IPv6 address followed by an IPv4
  // one, that is the IPv6 address with ipv6_ on and the IPv4 one with it off.
  const auto pick = std::find_if(listed->begin(), listed->end(), allowed);
  if (pick == listed->end()) return copy;
  // A pool address stands for a name and is no real destination, so the copy keeps its host and
  // stays unchanged.
  if (is_fake_ip_range(*pick)) return copy;
  copy.destination_ip = *pick;
  copy.host = ShortStr();
  return copy;
}

std::uint64_t Resolver::response_ttl(std::string_view name, const IpAddr& answer,
                                     std::optional<Duration> cached_time_left) const {
  // In this mode an answer that a pool has handed out gets the configured fake-IP lifetime. Being
  // in range is not enough: the pool must also know the address, otherwise the cache decides
  // below.
  if (enhanced_mode_ == 2) {
    for (const auto* pool : {&fakeip_v4_, &fakeip_v6_}) {
      if (in_pool_range(*pool, answer) && (*pool)->exists(answer)) return fake_ip_ttl_secs();
    }
  }
  // A lifetime supplied by the caller wins and saves a second cache access.
  const std::optional<Duration> left = cached_time_left ? cached_time_left : cache()->time_left(name);
  if (!left) return kUncachedResponseTtl;
  // Rounded down, so an entry with 500 ms left is reported with a TTL of 0 and not with more time
  // than it has.
  return whole_secs(*left);
}

}  // namespace quarn::dns
