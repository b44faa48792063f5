#pragma once
// Which local process owns a connection's socket: the portable half of the
// process lookup.
//
// The platform layer (platform/process_lookup.h) reads the kernel's socket
// tables and the process list; everything that does not depend on how those
// are read lives here:
//
//   - the identity handed to rules and connection records (ProcessInfo);
//   - address canonicalisation (::ffff:a.b.c.d is a.b.c.d everywhere);
//   - SocketSnapshot, one socket table turned into lookup maps, and
//     SnapshotCache, which shares one snapshot between the lookups of a
//     200 ms burst and refreshes it once when a cached copy misses;
//   - the local-source gate: loopback, the TUN device's own addresses
//     (DesktopTunSources) and the interface addresses, re-enumerated at most
//     once a second unless an address is missing;
//   - ProcessInfoCache, a 256-entry, 200 ms cache of owner identities.
//
// ProcessInfo and the local-source predicate are in namespace quarn; the
// building blocks are in quarn::process_lookup (quarn::MatchKind is the
// domain trie's).
//
// Every function here is blocking-pool material: it may take a mutex and
// call the functions it is given, and never awaits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/metadata.h"
#include "common/net.h"
#include "common/result.h"

namespace quarn {

// Log targets of the process lookup.
inline constexpr std::string_view kProcessLookupTarget = "quarn_common::process_lookup";
inline constexpr std::string_view kLocalAddressesTarget = "quarn_common::process_lookup::unix_local_addresses";
// The operating-system part: socket-table snapshots and owner identities.
inline constexpr std::string_view kProcessLookupOsTarget = "quarn_common::process_lookup::linux";

// ---- Identity ---------------------------------------------------------------

// The owner of a socket as rules and connection records see it.
struct ProcessInfo {
  std::string name;              // last component of `path`; empty when unknown
  std::string path;              // executable path; empty when it cannot be read
  std::string responsible_path;  // see resolve_responsible_path
  std::optional<std::uint32_t> uid;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// ---- Local sources -----------------------------------------------------------

// The TUN device's own source addresses, replaced by the desktop TUN host
// when it applies a configuration.
struct DesktopTunSources {
  IpAddr ipv6 = IpAddr::v6({0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  IpAddr ipv4 = IpAddr::v4(198, 18, 0, 1);
};
DesktopTunSources desktop_tun_sources();
void set_desktop_tun_sources(const DesktopTunSources& sources);

// Loopback (127.0.0.0/8, ::1), fd00::1 and the TUN device's own addresses;
// IPv4-mapped addresses are judged as their IPv4 address.
bool is_known_local_source_address(const IpAddr& ip);

// The lookup's building blocks.
namespace process_lookup {

// ---- Owners and names ---------------------------------------------------------

// The process and user that own a socket.
struct Owner {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;

  friend bool operator==(const Owner&, const Owner&) noexcept = default;
};

// How a socket was matched.
enum class MatchKind : std::uint8_t { Exact = 0, LocalFallback = 1, WildcardFallback = 2 };
// "Exact", "LocalFallback", "WildcardFallback"; "None" for an absent match.
std::string_view to_string(MatchKind kind) noexcept;
std::string_view match_kind_name(std::optional<MatchKind> kind) noexcept;

// The last component of a path when it is an ordinary name: separators
// repeated or trailing and "." components are ignored, "/" "." ".." and ""
// give an empty name. Bytes that are not UTF-8 are replaced by U+FFFD.
std::string process_name_from_path(std::string_view path);

// True for an absolute path with a component (valid UTF-8) ending in ".app".
bool has_application_bundle(std::string_view path);

// Where the responsible process is asked for (the platform's answer).
struct ResponsibleProcessQuery {
  // The process responsible for `pid`; nothing when the platform has no
  // such notion or cannot tell.
  std::function<std::optional<std::int32_t>(std::int32_t pid)> responsible_pid;
  // The executable path of a process, or the error text.
  std::function<Result<std::string, std::string>(std::int32_t pid)> path_of;
};

// The executable path of the process responsible for `pid`, kept only when
// `path` (the owner's own, non-empty) lies outside an application bundle and
// the responsible process's path lies inside one. Responsible ids below 2 or
// equal to `pid` are ignored.
std::optional<std::string> resolve_responsible_path(std::int32_t pid, std::string_view path,
                                                    const ResponsibleProcessQuery& query);

// ---- Addresses --------------------------------------------------------------

// ::ffff:a.b.c.d becomes a.b.c.d; every other address is kept.
IpAddr canonical_ip(const IpAddr& ip) noexcept;
// The canonical address with the port; flow label and scope are dropped so
// that a socket address read from the kernel and one from an accepted
// connection compare equal.
SocketAddr canonical_socket_addr(const SocketAddr& addr) noexcept;
std::optional<SocketAddr> canonical_socket_addr(const std::optional<SocketAddr>& addr) noexcept;

// A peer read from a socket table is unspecified when its address is
// 0.0.0.0 or :: or its port is 0.
bool is_unspecified_remote(const SocketAddr& addr) noexcept;
// A local endpoint is unspecified when its address is 0.0.0.0 or :: (any port).
bool is_unspecified_local(const SocketAddr& addr) noexcept;

namespace unix_local_addresses {

using AddressSet = std::unordered_set<IpAddr>;

// True for an absent set (enumeration failed: the lookup goes on), false for
// an empty one, else whether the address is in it.
bool matches_snapshot(const IpAddr& ip, const std::optional<AddressSet>& set);

// The interface addresses of this machine, re-enumerated when the copy is a
// second old or lacks the address asked about.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  using Query = std::function<std::optional<AddressSet>()>;
  static constexpr std::chrono::seconds kMaxAge{1};

  explicit Cache(Query query, std::function<Clock::time_point()> now = &Clock::now);

  // Whether the address belongs to this machine by the interface list.
  bool contains(const IpAddr& ip);
  // How many enumerations ran.
  std::size_t queries() const;

 private:
  Query query_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::optional<AddressSet> set_;
  std::optional<Clock::time_point> taken_at_;
  std::size_t queries_ = 0;
};

}  // namespace unix_local_addresses

// ---- Socket-table snapshot ----------------------------------------------------

// One socket as a kernel socket table lists it: its identity (the socket
// inode) and the user that owns it.
struct SocketRef {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;

  friend bool operator==(const SocketRef&, const SocketRef&) noexcept = default;
};

// A socket table turned into four maps; the first record inserted for a key
// keeps it.
//   exact        (local, remote)       local and remote specified
//   by_local     local                 local specified
//   unconnected  local                 local specified, remote unspecified
//   wildcard     (port, local is v6)   local and remote unspecified
class SocketSnapshot {
 public:
  struct Found {
    SocketRef socket;
    MatchKind kind = MatchKind::Exact;
  };

  // Adds one record; addresses are canonicalised here. A dual-stack record
  // (an IPv6 socket bound to :: that also takes IPv4) enters the wildcard map
  // for both families.
  void insert(const SocketAddr& local, const SocketAddr& remote, SocketRef socket, bool dual_stack = false);

  // Without a remote: by_local (Exact). With one: exact (Exact). Then, when
  // fallbacks are allowed (UDP): unconnected (LocalFallback), wildcard
  // (WildcardFallback).
  std::optional<Found> find(bool allow_fallback, const SocketAddr& local, const std::optional<SocketAddr>& remote) const;

  std::size_t records() const noexcept { return records_; }

 private:
  struct ExactKey {
    SocketAddr local;
    SocketAddr remote;
    friend bool operator==(const ExactKey&, const ExactKey&) noexcept = default;
  };
  struct ExactKeyHash {
    std::size_t operator()(const ExactKey& k) const noexcept;
  };
  struct WildcardKey {
    std::uint16_t port = 0;
    bool v6 = false;
    friend bool operator==(const WildcardKey&, const WildcardKey&) noexcept = default;
  };
  struct WildcardKeyHash {
    std::size_t operator()(const WildcardKey& k) const noexcept { return (std::size_t(k.port) << 1) | k.v6; }
  };

  std::unordered_map<ExactKey, SocketRef, ExactKeyHash> exact_;
  std::unordered_map<SocketAddr, SocketRef> by_local_;
  std::unordered_map<SocketAddr, SocketRef> unconnected_;
  std::unordered_map<WildcardKey, SocketRef, WildcardKeyHash> wildcard_;
  std::size_t records_ = 0;
};

// The snapshot of one network's socket table, shared for 200 ms.
//
// The mutex is held from the freshness check through building, searching
// and the forced refresh: one build per network at a time, and lookups that
// waited reuse what it built.
class SnapshotCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Builder = std::function<Result<SocketSnapshot, std::string>()>;
  static constexpr std::chrono::milliseconds kTtl{200};

  struct Lookup {
    std::optional<SocketSnapshot::Found> found;
    // Set when a build failed; the caller falls back to its slower search.
    std::optional<std::string> error;
    bool snapshot_cache_hit = false;
    bool forced_refresh = false;
    bool concurrent_wait = false;
    std::uint64_t wait_us = 0;
  };

  explicit SnapshotCache(std::function<Clock::time_point()> now = &Clock::now);

  // Searches the stored snapshot while it is younger than 200 ms, else a
  // new one; fallbacks are allowed for UDP. A cached snapshot that gives no
  // Exact answer is rebuilt once and searched again, unless another lookup
  // stored one whose query started after this lookup began.
  Lookup lookup(Network network, const Builder& build, const SocketAddr& local,
                const std::optional<SocketAddr>& remote);

  // Number of snapshots stored so far (the generation of the current one).
  std::uint64_t refreshes() const noexcept { return refreshes_.load(std::memory_order_acquire); }

 private:
  // Builds and stores a snapshot; the error text on failure.
  std::optional<std::string> rebuild(const Builder& build);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::shared_ptr<const SocketSnapshot> snapshot_;
  std::uint64_t generation_ = 0;
  Clock::time_point stored_at_{};
  Clock::time_point query_started_at_{};
  std::atomic<std::uint64_t> refreshes_{0};
};

// ---- Owner identities --------------------------------------------------------

// Resolved identities by owner, 256 entries for 200 ms. The mutex is held
// for the whole resolution, so resolutions run one at a time.
class ProcessInfoCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The uncached resolution (its uid is overwritten with the owner's).
  using Resolver = std::function<ProcessInfo(Owner)>;
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::milliseconds kTtl{200};

  explicit ProcessInfoCache(std::function<Clock::time_point()> now = &Clock::now);

  ProcessInfo get(Owner owner, const Resolver& resolve);
  std::size_t size() const;
  bool contains(Owner owner) const;

 private:
  struct OwnerHash {
    std::size_t operator()(const Owner& o) const noexcept {
      return std::hash<std::uint64_t>{}((std::uint64_t(std::uint32_t(o.pid)) << 32) | o.uid);
    }
  };
  struct CachedProcessInfo {
    ProcessInfo info;
    Clock::time_point stored_at;
  };

  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::unordered_map<Owner, CachedProcessInfo, OwnerHash> map_;
};

}  // namespace process_lookup

}  // namespace quarn
