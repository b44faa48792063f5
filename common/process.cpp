/*
 * Finds which socket, and then which process, stands behind a local address, and decides whether
 * an address belongs to this machine at all. Socket records go into a snapshot indexed by
 * canonical addresses, and the snapshot cache rebuilds it through a caller's builder when it is
 * too old or gives no exact match. A second cache keeps the process details resolved for an owner.
 * Each cache does its slow query while holding its own mutex, so concurrent callers wait and can
 * then use the fresh result. Clocks, queries and resolvers are passed in as functions.
 */
#include "common/process.h"

#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/unicode.h"

namespace quarn {

namespace {

using namespace std::chrono_literals;

// Microseconds from `from` to `to`; 0 when the clock went backwards.
std::uint64_t micros_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Fresh when younger than `ttl`; a time stamp from the future (the clock
// stepped back) counts as fresh too.
bool is_fresh(std::chrono::steady_clock::time_point stored, std::chrono::steady_clock::time_point now,
              std::chrono::milliseconds ttl) {
  // The limit is exclusive: an entry whose age equals the ttl is already stale. The first test
  // also keeps the subtraction from going negative.
  return stored > now || now - stored < ttl;
}


// Never destroyed: blocking-pool threads may read them during exit.
std::shared_mutex& tun_sources_mutex() {
  static auto* m = new std::shared_mutex();
  return *m;
}

DesktopTunSources& tun_sources_storage() {
  static auto* sources = new DesktopTunSources();
  return *sources;
}

bool is_known_local_v4(const IpAddr& ip) {
  if (ip.bytes()[0] == 127) return true;
  std::shared_lock lock(tun_sources_mutex());
  return ip == tun_sources_storage().ipv4;
}

const IpAddr kFd00One = IpAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

}  // namespace

// ---- Local sources -----------------------------------------------------------

DesktopTunSources desktop_tun_sources() {
  // The result is copied before the shared lock is released, so a caller holds a consistent set
  // even if a writer replaces it right after.
  std::shared_lock lock(tun_sources_mutex());
  return tun_sources_storage();
}

void set_desktop_tun_sources(const DesktopTunSources& sources) {
  std::unique_lock lock(tun_sources_mutex());
  tun_sources_storage() = sources;
}

bool is_known_local_source_address(const IpAddr& ip) {
  if (ip.is_v4()) return is_known_local_v4(ip);
  if (auto v4 = ip.to_v4_mapped()) return is_known_local_v4(*v4);
  if (ip.is_loopback() || ip == kFd00One) return true;
  std::shared_lock lock(tun_sources_mutex());
  return ip == tun_sources_storage().ipv6;
}

namespace process_lookup {

// ---- Owners and names ---------------------------------------------------------

std::string_view to_string(MatchKind kind) noexcept {
  switch (kind) {
    case MatchKind::Exact: return "Exact";
    case MatchKind::LocalFallback: return "LocalFallback";
    case MatchKind::WildcardFallback: return "WildcardFallback";
  }
  return "Exact";
}

std::string_view match_kind_name(std::optional<MatchKind> kind) noexcept {
  return kind ? to_string(*kind) : std::string_view("None");
}

// "/usr/bin/tool/" gives "tool", and "/" gives an empty string. A path ending in ".." also gives
// an empty string, because the real name cannot be told from the text alone.
std::string process_name_from_path(std::string_view path) {
  // The last component that is neither empty (repeated or trailing
  // separators) nor ".".
  std::string_view last;
  bool any = false;
  std::size_t pos = 0;
  // The bound includes path.size() so that the part after a final separator is visited too; the
  // step to end + 1 then moves past the size and ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    pos = end + 1;
  }
  if (!any || last == "..") return {};
  return lossy_utf8(last);
}

// True for an absolute path with any component ending in ".app", such as
// "/Applications/Foo.app/Contents/MacOS/Foo". The comparison is case-sensitive, and a component
// that is not valid UTF-8 does not count.
bool has_application_bundle(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part.ends_with(".app") && !check_utf8(part)) return true;
    pos = end + 1;
  }
  return false;
}

// Nothing means that no better path was found. A process already inside a bundle is left alone
// before any query runs, and the responsible process is used only if it is a different one, has a
// pid of at least 2 and itself lies in a bundle.
std::optional<std::string> resolve_responsible_path(std::int32_t pid, std::string_view path,
                                                    const ResponsibleProcessQuery& query) {
  if (path.empty() || pid < 2 || has_application_bundle(path)) return std::nullopt;
  if (!query.responsible_pid) return std::nullopt;
  std::optional<std::int32_t> responsible = query.responsible_pid(pid);
  if (!responsible || *responsible < 2 || *responsible == pid) return std::nullopt;
  if (!query.path_of) return std::nullopt;
  auto responsible_path = query.path_of(*responsible);
  if (!responsible_path) {
    if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
      log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: responsible process path unavailable",
                {log::field("pid", pid), log::field("responsible", *responsible),
                 log::field("error", responsible_path.error())});
    }
    return std::nullopt;
  }
  if (!has_application_bundle(*responsible_path)) return std::nullopt;
  return std::move(*responsible_path);
}

// ---- Addresses --------------------------------------------------------------

IpAddr canonical_ip(const IpAddr& ip) noexcept {
  if (auto v4 = ip.to_v4_mapped()) return *v4;
  return ip;
}

SocketAddr canonical_socket_addr(const SocketAddr& addr) noexcept {
  // Flow label and scope id fall back to 0 here. Socket address equality compares them, so keeping
  // them would make lookups miss records that differ only in those fields.
  return SocketAddr(canonical_ip(addr.ip()), addr.port());
}

std::optional<SocketAddr> canonical_socket_addr(const std::optional<SocketAddr>& addr) noexcept {
  if (!addr) return std::nullopt;
  return canonical_socket_addr(*addr);
}

bool is_unspecified_remote(const SocketAddr& addr) noexcept {
  // Port 0 counts as no peer even with a real address, so such a record is treated as unconnected.
  return addr.ip().is_unspecified() || addr.port() == 0;
}

bool is_unspecified_local(const SocketAddr& addr) noexcept { return addr.ip().is_unspecified(); }

namespace unix_local_addresses {

bool matches_snapshot(const IpAddr& ip, const std::optional<AddressSet>& set) {
  if (!set) {
    if (log::enabled(log::Level::Trace, kLocalAddressesTarget)) {
      log::emit(log::Level::Trace, kLocalAddressesTarget,
                "process_lookup: interface enumeration unavailable; keeping lookup", {log::field("ip", ip.to_string())});
    }
    // Without an interface list nothing can be ruled out, so every address is accepted rather than
    // rejected.
    return true;
  }
  return set->contains(ip);
}

Cache::Cache(Query query, std::function<Clock::time_point()> now) : query_(std::move(query)), now_(std::move(now)) {}

bool Cache::contains(const IpAddr& ip) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  // A clock reading earlier than the stored time does not make the set stale, and the order of the
  // tests keeps the age from being negative.
  const bool stale = !taken_at_ || (now >= *taken_at_ && now - *taken_at_ >= kMaxAge);
  // Only a hit is answered from the stored set. A miss queries again even when the set is fresh,
  // because the address may have been assigned since.
  if (!stale && matches_snapshot(ip, set_)) return true;
  set_ = query_ ? query_() : std::nullopt;
  taken_at_ = now_();
  ++queries_;
  return matches_snapshot(ip, set_);
}

std::size_t Cache::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

}  // namespace unix_local_addresses

// ---- Socket-table snapshot ----------------------------------------------------

std::size_t SocketSnapshot::ExactKeyHash::operator()(const ExactKey& k) const noexcept {
  std::hash<SocketAddr> h;
  // The multiplication comes before the xor and makes the two sides unequal, so swapping local and
  // remote normally changes the hash, and a pair of equal addresses does not collapse to 0.
  return h(k.local) * 1000003u ^ h(k.remote);
}

void SocketSnapshot::insert(const SocketAddr& local_in, const SocketAddr& remote_in, SocketRef socket,
                            bool dual_stack) {
  const SocketAddr local = canonical_socket_addr(local_in);
  const SocketAddr remote = canonical_socket_addr(remote_in);
  ++records_;
  const bool remote_specified = !is_unspecified_remote(remote);
  if (!is_unspecified_local(local)) {
    // In each index the first record for a key wins, since try_emplace leaves an existing entry
    // alone. This one takes connected and unconnected sockets alike and serves lookups that give
    // no remote.
    by_local_.try_emplace(local, socket);
    if (remote_specified) {
      exact_.try_emplace(ExactKey{local, remote}, socket);
    } else {
      unconnected_.try_emplace(local, socket);
    }
    return;
  }
  if (remote_specified) return;  // bound to no address yet talking to a peer: no key fits
  wildcard_.try_emplace(WildcardKey{local.port(), local.is_v6()}, socket);
  if (dual_stack && local.is_v6()) wildcard_.try_emplace(WildcardKey{local.port(), false}, socket);
}

std::optional<SocketSnapshot::Found> SocketSnapshot::find(bool allow_fallback, const SocketAddr& local_in,
                                                          const std::optional<SocketAddr>& remote_in) const {
  const SocketAddr local = canonical_socket_addr(local_in);
  if (!remote_in) {
    if (auto it = by_local_.find(local); it != by_local_.end()) return Found{it->second, MatchKind::Exact};
  } else {
    const ExactKey key{local, canonical_socket_addr(*remote_in)};
    if (auto it = exact_.find(key); it != exact_.end()) return Found{it->second, MatchKind::Exact};
  }
  // From here on a match is a guess: first a socket bound to this very address without a peer,
  // then one bound to the port on any address.
  if (!allow_fallback) return std::nullopt;
  if (auto it = unconnected_.find(local); it != unconnected_.end()) return Found{it->second, MatchKind::LocalFallback};
  if (auto it = wildcard_.find(WildcardKey{local.port(), local.is_v6()}); it != wildcard_.end()) {
    return Found{it->second, MatchKind::WildcardFallback};
  }
  return std::nullopt;
}

SnapshotCache::SnapshotCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Returns the error, or nothing on success; the caller must hold the mutex. After a failure the
// old snapshot and its time stamps stay as they were.
std::optional<std::string> SnapshotCache::rebuild(const Builder& build) {
  const auto query_started = now_();
  auto built = build();
  if (!built) return std::move(built).error();
  // Atomic because lookup reads the counter before it has the lock; the copy in generation_
  // belongs to the stored snapshot.
  const std::uint64_t generation = refreshes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  snapshot_ = std::make_shared<const SocketSnapshot>(std::move(*built));
  generation_ = generation;
  stored_at_ = now_();
  query_started_at_ = query_started;
  return std::nullopt;
}

SnapshotCache::Lookup SnapshotCache::lookup(Network network, const Builder& build, const SocketAddr& local_in,
                                            const std::optional<SocketAddr>& remote_in) {
  Lookup out;
  const SocketAddr local = canonical_socket_addr(local_in);
  const std::optional<SocketAddr> remote = canonical_socket_addr(remote_in);
  // Only UDP may use the looser matches; for other networks a result is either exact or absent.
  const bool allow_fallback = network == Network::Udp;

  const auto began = now_();
  // Read before trying the lock, so that a rebuild finished by another thread during the wait
  // shows up as a changed generation.
  const std::uint64_t refreshes_before = refreshes_.load(std::memory_order_acquire);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    out.concurrent_wait = true;
    lock.lock();
  }
  // Freshness is judged at this later time, since the wait itself may have used up the snapshot's
  // remaining life.
  const auto locked_at = now_();
  out.wait_us = micros_between(began, locked_at);

  if (snapshot_ && is_fresh(stored_at_, locked_at, kTtl)) {
    out.snapshot_cache_hit = true;
  } else if (auto error = rebuild(build)) {
    out.error = std::move(error);
    return out;
  }
  out.found = snapshot_->find(allow_fallback, local, remote);

  // A cached snapshot may predate the socket asked about: rebuild once,
  // unless a lookup we waited for already stored a newer one.
  if (out.snapshot_cache_hit && (!out.found || out.found->kind != MatchKind::Exact)) {
    // A new generation alone is not enough. If the count went from 4 to 5 but that query started
    // before this lookup began, it may have missed a socket opened in between, so only a query
    // started at or after `began` spares the rebuild.
    const bool rebuilt_while_waiting = generation_ != refreshes_before && query_started_at_ >= began;
    if (!rebuilt_while_waiting) {
      out.forced_refresh = true;
      if (auto error = rebuild(build)) {
        out.found.reset();
        out.error = std::move(error);
        return out;
      }
      out.found = snapshot_->find(allow_fallback, local, remote);
    }
  }

  if (log::enabled(log::Level::Trace, kProcessLookupOsTarget)) {
    log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: queried socket snapshot",
              {log::field("network", debug_name(network)), log::field("snapshot_cache_hit", out.snapshot_cache_hit),
               log::field("forced_refresh", out.forced_refresh), log::field("concurrent_wait", out.concurrent_wait),
               log::field("wait_us", out.wait_us), log::field("hit", out.found.has_value()),
               log::field("match_kind", match_kind_name(out.found ? std::optional(out.found->kind) : std::nullopt))});
  }
  return out;
}

// ---- Owner identities --------------------------------------------------------

ProcessInfoCache::ProcessInfoCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {
  map_.reserve(kCapacity);
}

ProcessInfo ProcessInfoCache::get(Owner owner, const Resolver& resolve) {
  const auto began = now_();
  std::unique_lock lock(mutex_, std::try_to_lock);
  bool concurrent_wait = false;
  if (!lock.owns_lock()) {
    concurrent_wait = true;
    lock.lock();
  }
  const auto now = now_();
  const std::uint64_t wait_us = micros_between(began, now);
  auto trace = [&](bool hit) {
    if (!log::enabled(log::Level::Trace, kProcessLookupOsTarget)) return;
    log::emit(log::Level::Trace, kProcessLookupOsTarget, "process_lookup: resolved process identity",
              {log::field("pid", owner.pid), log::field("process_cache_hit", hit),
               log::field("concurrent_wait", concurrent_wait), log::field("wait_us", wait_us)});
  };

  if (auto it = map_.find(owner); it != map_.end()) {
    if (is_fresh(it->second.stored_at, now, kTtl)) {
      trace(true);
      return it->second.info;
    }
    map_.erase(it);
  }

  // Runs under the mutex, so callers asking for the same owner at once resolve it a single time,
  // and lookups of other owners wait as well. The resolver must not call back into this cache.
  ProcessInfo info = resolve ? resolve(owner) : ProcessInfo{};
  // The uid comes from the owner key and overrides whatever the resolver filled in.
  info.uid = owner.uid;

  // When full, a linear scan drops the entry stored longest ago. Hits do not renew the time stamp,
  // so this is order of storing, not of use.
  if (!map_.contains(owner) && map_.size() >= kCapacity) {
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    map_.erase(oldest);
  }
  map_.insert_or_assign(owner, CachedProcessInfo{info, now_()});
  trace(false);
  return info;
}

std::size_t ProcessInfoCache::size() const {
  std::lock_guard lock(mutex_);
  // Expired entries are counted too, as they are removed only when looked up again or evicted.
  return map_.size();
}

bool ProcessInfoCache::contains(Owner owner) const {
  std::lock_guard lock(mutex_);
  return map_.contains(owner);
}

}  // namespace process_lookup

}  // namespace quarn
