// The portable half of the process lookup: identities, canonical addresses,
// the local-source gate, the socket snapshot and the caches.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/app/log_capture.h"
#include "tests/support/wait.h"

namespace quarn::process_lookup {
namespace {

using namespace std::chrono_literals;
using testing_support::CaptureSink;

// Both helpers call value() on the parse result, so the literals must be valid; an IPv6 endpoint
// needs brackets, as in [::1]:53.
IpAddr ip(const char* text) { return IpAddr::parse(text).value(); }
SocketAddr sa(const char* text) { return SocketAddr::parse(text).value(); }

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
  // The returned function reads t through this at each call, so moving t takes effect at once. The
  // clock must outlive the cache that holds the function, hence it is declared first in the tests.
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// ---- Identity ---------------------------------------------------------------

TEST(ProcessIdentity, MatchKindNames) {
  EXPECT_EQ(to_string(MatchKind::Exact), "Exact");
  EXPECT_EQ(to_string(MatchKind::LocalFallback), "LocalFallback");
  EXPECT_EQ(to_string(MatchKind::WildcardFallback), "WildcardFallback");
  EXPECT_EQ(match_kind_name(std::nullopt), "None");
  // Pins the number as well as the names, so reordering the kinds is noticed.
  EXPECT_EQ(static_cast<int>(MatchKind::WildcardFallback), 2);
}

TEST(ProcessIdentity, NameIsTheLastOrdinaryComponent) {
  EXPECT_EQ(process_name_from_path("/usr/bin/curl"), "curl");
  EXPECT_EQ(process_name_from_path("/usr/bin/"), "bin");
  // Empty and "." components are passed over, as is a trailing slash.
  EXPECT_EQ(process_name_from_path("/usr//bin/./"), "bin");
  EXPECT_EQ(process_name_from_path("curl"), "curl");
  EXPECT_EQ(process_name_from_path("./curl"), "curl");
  EXPECT_EQ(process_name_from_path(""), "");
  EXPECT_EQ(process_name_from_path("/"), "");
  EXPECT_EQ(process_name_from_path("."), "");
  // ".." is not an ordinary component, and the search does not fall back to "usr": the name is
  // empty.
  EXPECT_EQ(process_name_from_path("/usr/.."), "");
  // A byte that is not valid UTF-8 becomes U+FFFD, which is EF BF BD. The literals are split
  // because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(process_name_from_path("/opt/a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// A bundle is a whole path component ending in ".app", at any depth and also as the last one. The
// path must be absolute, and ".apps" does not qualify.
TEST(ProcessIdentity, ApplicationBundles) {
  EXPECT_TRUE(has_application_bundle("/Applications/Foo.app/Contents/MacOS/Foo"));
  EXPECT_TRUE(has_application_bundle("/Applications/Foo.app/Contents/Helpers/Bar.app/Contents/MacOS/x"));
  EXPECT_TRUE(has_application_bundle("/opt/Tool.app"));
  EXPECT_FALSE(has_application_bundle("/usr/libexec/agentd"));
  EXPECT_FALSE(has_application_bundle("Applications/Foo.app/Contents/MacOS/Foo"));  // relative
  EXPECT_FALSE(has_application_bundle(""));
  EXPECT_FALSE(has_application_bundle("/opt/Foo.apps/x"));
  EXPECT_FALSE(has_application_bundle("/opt/\xff.app/x"));  // not text: skipped
}

struct FakeResponsible {
  std::optional<std::int32_t> responsible;
  std::unordered_map<std::int32_t, std::string> paths;
  int queries = 0;

  ResponsibleProcessQuery query() {
    return ResponsibleProcessQuery{
        [this](std::int32_t) {
          // Counts questions about the responsible pid only; path lookups are not counted. That
          // lets a test show that a case was settled before the platform was asked.
          ++queries;
          return responsible;
        },
        [this](std::int32_t pid) -> Result<std::string, std::string> {
          auto it = paths.find(pid);
          // A pid without an entry acts like a process whose path cannot be read.
          if (it == paths.end()) return unexpected(std::string("no such process"));
          return it->second;
        }};
  }
};

TEST(ProcessIdentity, ResponsiblePathOnlyFromABundleForAHelperOutsideOne) {
  FakeResponsible fake;
  fake.responsible = 700;
  fake.paths[700] = "/Applications/Bar.app/Contents/MacOS/Bar";

  // The plain success case: owner 500 lies outside a bundle, its responsible process 700 lies
  // inside one, so the path of 700 is returned.
  EXPECT_EQ(resolve_responsible_path(500, "/usr/libexec/agentd", fake.query()),
            std::optional<std::string>("/Applications/Bar.app/Contents/MacOS/Bar"));

  // The owner itself inside a bundle: no question asked.
  fake.queries = 0;
  EXPECT_EQ(resolve_responsible_path(500, "/Applications/Foo.app/Contents/MacOS/Foo", fake.query()), std::nullopt);
  EXPECT_EQ(fake.queries, 0);

  // Empty path, pid below 2.
  EXPECT_EQ(resolve_responsible_path(500, "", fake.query()), std::nullopt);
  EXPECT_EQ(resolve_responsible_path(1, "/usr/libexec/agentd", fake.query()), std::nullopt);
  // Still zero: both cases are refused on the owner's own path and pid.
  EXPECT_EQ(fake.queries, 0);

  // The responsible process outside a bundle.
  fake.paths[700] = "/usr/bin/launcher";
  EXPECT_EQ(resolve_responsible_path(500, "/usr/libexec/agentd", fake.query()), std::nullopt);

  // Itself or pid 1.
  fake.paths[500] = "/Applications/Bar.app/Contents/MacOS/Bar";
  fake.paths[1] = "/Applications/Bar.app/Contents/MacOS/Bar";
  // Both pids now have a bundle path, so a refusal can come only from the pid rule: 500 names the
  // owner itself, then 1 is refused although its path would qualify.
  fake.responsible = 500;
  EXPECT_EQ(resolve_responsible_path(500, "/usr/libexec/agentd", fake.query()), std::nullopt);
  fake.responsible = 1;
  EXPECT_EQ(resolve_responsible_path(500, "/usr/libexec/agentd", fake.query()), std::nullopt);

  // No answer from the platform (Linux).
  fake.responsible = std::nullopt;
  EXPECT_EQ(resolve_responsible_path(500, "/usr/libexec/agentd", fake.query()), std::nullopt);
}

// No path is registered for 800, so the path lookup fails. The caller just gets no path; the
// reason goes to a trace event that carries both pids.
TEST(ProcessIdentity, UnreadableResponsiblePathIsTraced) {
  CaptureSink sink;
  FakeResponsible fake;
  fake.responsible = 800;
  EXPECT_EQ(resolve_responsible_path(500, "/usr/libexec/agentd", fake.query()), std::nullopt);
  auto events = sink.with_message("process_lookup: responsible process path unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Trace);
  EXPECT_EQ(events[0].target, kProcessLookupOsTarget);
  EXPECT_EQ(events[0].field("pid"), "500");
  EXPECT_EQ(events[0].field("responsible"), "800");
  EXPECT_EQ(events[0].field("error"), "no such process");
}

// ---- Addresses --------------------------------------------------------------

TEST(ProcessAddresses, MappedAddressesBecomeIpv4) {
  EXPECT_EQ(canonical_ip(ip("::ffff:127.0.0.1")), ip("127.0.0.1"));
  EXPECT_EQ(canonical_ip(ip("::1")), ip("::1"));
  // The address ends in the same four bytes but lacks the ffff group, so it stays IPv6.
  EXPECT_EQ(canonical_ip(ip("::127.0.0.1")), ip("::127.0.0.1"));  // only the mapped form
  EXPECT_EQ(canonical_socket_addr(sa("[::ffff:10.0.0.1]:53")), sa("10.0.0.1:53"));
  // The two trailing numbers are dropped, so one endpoint compares equal however it was reported.
  EXPECT_EQ(canonical_socket_addr(SocketAddr(ip("fe80::1"), 80, 7, 3)), SocketAddr(ip("fe80::1"), 80));
  EXPECT_EQ(canonical_socket_addr(std::optional<SocketAddr>()), std::nullopt);
}

TEST(ProcessAddresses, UnspecifiedEndpoints) {
  EXPECT_TRUE(is_unspecified_remote(sa("0.0.0.0:53")));
  EXPECT_TRUE(is_unspecified_remote(sa("[::]:53")));
  // For a remote endpoint a zero port is enough to make it unspecified, even with a real address.
  EXPECT_TRUE(is_unspecified_remote(sa("8.8.8.8:0")));
  EXPECT_FALSE(is_unspecified_remote(sa("8.8.8.8:53")));
  EXPECT_TRUE(is_unspecified_local(sa("0.0.0.0:5353")));
  EXPECT_TRUE(is_unspecified_local(sa("[::]:0")));
  // For a local endpoint only the address counts; port 0 on a real address is still specified.
  EXPECT_FALSE(is_unspecified_local(sa("127.0.0.1:0")));
}

TEST(ProcessAddresses, KnownLocalSources) {
  // The sources are process-wide state, so they are saved here and put back at the end. The checks
  // between are EXPECTs, which do not return early and skip the restore.
  const DesktopTunSources saved = desktop_tun_sources();
  set_desktop_tun_sources(DesktopTunSources{});
  for (const char* local : {"127.0.0.5", "::1", "fd00::1", "::ffff:127.0.0.1", "198.18.0.1", "fdfe:dcba:9876::1",
                            "::ffff:198.18.0.1"}) {
    EXPECT_TRUE(is_known_local_source_address(ip(local))) << local;
  }
  for (const char* other : {"198.18.0.2", "10.0.0.1", "::2", "fd00::2", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(is_known_local_source_address(ip(other))) << other;
  }
  set_desktop_tun_sources(DesktopTunSources{ip("fd12::9"), ip("10.9.0.1")});
  EXPECT_TRUE(is_known_local_source_address(ip("10.9.0.1")));
  EXPECT_TRUE(is_known_local_source_address(ip("fd12::9")));
  // Configured sources replace the defaults rather than adding to them.
  EXPECT_FALSE(is_known_local_source_address(ip("198.18.0.1")));
  set_desktop_tun_sources(saved);
}

// ---- Local-source gate -----------------------------------------------------

TEST(LocalAddresses, MatchesSnapshot) {
  CaptureSink sink;
  unix_local_addresses::AddressSet set{ip("192.168.1.10")};
  EXPECT_TRUE(unix_local_addresses::matches_snapshot(ip("192.168.1.10"), set));
  EXPECT_FALSE(unix_local_addresses::matches_snapshot(ip("192.168.1.11"), set));
  // An empty set is a real answer, "no local addresses", and rejects; it is not the same as a
  // missing set.
  EXPECT_FALSE(unix_local_addresses::matches_snapshot(ip("192.168.1.10"), unix_local_addresses::AddressSet{}));
  EXPECT_TRUE(sink.with_message("process_lookup: interface enumeration unavailable; keeping lookup").empty());

  // nullopt means that the addresses could not be listed. The gate then lets the lookup go on and
  // logs why, rather than lose a genuine local process.
  EXPECT_TRUE(unix_local_addresses::matches_snapshot(ip("192.168.1.10"), std::nullopt));
  auto events = sink.with_message("process_lookup: interface enumeration unavailable; keeping lookup");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, kLocalAddressesTarget);
  EXPECT_EQ(events[0].field("ip"), "192.168.1.10");
}

TEST(LocalAddresses, CacheRefreshesWhenOldOrMissing) {
  ManualClock clock;
  std::optional<unix_local_addresses::AddressSet> answer = unix_local_addresses::AddressSet{ip("192.168.1.10")};
  // The query lambda reads answer by reference, so edits to answer reach the cache only when it
  // asks again; queries() shows when that happens.
  unix_local_addresses::Cache cache([&] { return answer; }, clock.fn());

  EXPECT_TRUE(cache.contains(ip("192.168.1.10")));
  EXPECT_EQ(cache.queries(), 1u);
  clock.t += 900ms;
  EXPECT_TRUE(cache.contains(ip("192.168.1.10")));
  EXPECT_EQ(cache.queries(), 1u);  // young and present: reused

  // Young but missing: asked again, and the new list answers.
  answer->insert(ip("192.168.1.20"));
  EXPECT_TRUE(cache.contains(ip("192.168.1.20")));
  EXPECT_EQ(cache.queries(), 2u);
  // An address that is not local costs a query even on a copy made at this same instant, since a
  // miss is not trusted to a cached list.
  EXPECT_FALSE(cache.contains(ip("203.0.113.9")));
  EXPECT_EQ(cache.queries(), 3u);

  // A whole second old: asked again even for a known address.
  clock.t += 1s;
  // The copy was last renewed at 900ms and the clock now stands at 1900ms: an age of exactly 1s is
  // already too old.
  EXPECT_TRUE(cache.contains(ip("192.168.1.10")));
  EXPECT_EQ(cache.queries(), 4u);

  // Clock stepped back: the copy counts as young.
  clock.t -= 10s;
  // The copy is now dated 10s in the future.
  EXPECT_TRUE(cache.contains(ip("192.168.1.10")));
  EXPECT_EQ(cache.queries(), 4u);

  // Enumeration failed: the gate passes, and a young failed copy is kept.
  clock.t += 20s;
  answer.reset();
  // The clock is 10s past the last renewal, so the cache asks again and gets no list. The failure
  // is stored like a list: the next address passes without a sixth query.
  EXPECT_TRUE(cache.contains(ip("203.0.113.9")));
  EXPECT_EQ(cache.queries(), 5u);
  EXPECT_TRUE(cache.contains(ip("203.0.113.10")));
  EXPECT_EQ(cache.queries(), 5u);
}

// ---- Snapshot ----------------------------------------------------------------

constexpr SocketRef kA{11, 501};
// Differs from kA in both numbers, so comparing hit->socket tells which record answered.
constexpr SocketRef kB{22, 502};

// The first argument of find() is true for UDP and opens the fallbacks. With false, a wrong peer
// is a miss even though the local endpoint matches.
TEST(SocketSnapshot, TcpExactOnly) {
  SocketSnapshot snap;
  snap.insert(sa("10.0.0.2:50000"), sa("1.1.1.1:443"), kA);
  auto hit = snap.find(false, sa("10.0.0.2:50000"), sa("1.1.1.1:443"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->socket, kA);
  EXPECT_EQ(hit->kind, MatchKind::Exact);
  EXPECT_FALSE(snap.find(false, sa("10.0.0.2:50000"), sa("1.1.1.2:443")));  // no fallback for TCP
  // Without a peer, the local address alone answers.
  hit = snap.find(false, sa("10.0.0.2:50000"), std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, MatchKind::Exact);
}

TEST(SocketSnapshot, UdpFallbacks) {
  SocketSnapshot local_bound;
  local_bound.insert(sa("192.168.1.10:5353"), sa("0.0.0.0:0"), kA);
  auto hit = local_bound.find(true, sa("192.168.1.10:5353"), sa("8.8.8.8:53"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, MatchKind::LocalFallback);
  EXPECT_EQ(hit->socket, kA);

  SocketSnapshot wildcard;
  wildcard.insert(sa("0.0.0.0:5353"), sa("0.0.0.0:0"), kB);
  hit = wildcard.find(true, sa("192.168.1.10:5353"), sa("8.8.8.8:53"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, MatchKind::WildcardFallback);
  EXPECT_EQ(hit->socket, kB);
  // The same record and query as TCP find nothing.
  EXPECT_FALSE(wildcard.find(false, sa("192.168.1.10:5353"), sa("8.8.8.8:53")));

  // An IPv6-only wildcard socket does not answer IPv4 queries.
  SocketSnapshot v6only;
  // The optional last argument, left out here, says whether a [::] socket also takes IPv4 traffic.
  v6only.insert(sa("[::]:5353"), sa("[::]:0"), kB);
  EXPECT_FALSE(v6only.find(true, sa("192.168.1.10:5353"), sa("8.8.8.8:53")));
  hit = v6only.find(true, sa("[fe80::1]:5353"), sa("[ff02::fb]:5353"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, MatchKind::WildcardFallback);

  // A dual-stack one answers both.
  SocketSnapshot dual;
  dual.insert(sa("[::]:5353"), sa("[::]:0"), kB, true);
  hit = dual.find(true, sa("192.168.1.10:5353"), sa("8.8.8.8:53"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, MatchKind::WildcardFallback);
}

TEST(SocketSnapshot, LocalFallbackBeatsWildcard) {
  SocketSnapshot snap;
  // The wildcard goes in first, so the result below comes from the order of the fallbacks and not
  // from the order of insertion.
  snap.insert(sa("0.0.0.0:5353"), sa("0.0.0.0:0"), kB);
  snap.insert(sa("192.168.1.10:5353"), sa("0.0.0.0:0"), kA);
  auto hit = snap.find(true, sa("192.168.1.10:5353"), sa("8.8.8.8:53"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, MatchKind::LocalFallback);
  EXPECT_EQ(hit->socket, kA);
}

TEST(SocketSnapshot, MappedAddressesAndFirstRecordWins) {
  SocketSnapshot snap;
  snap.insert(sa("[::ffff:127.0.0.1]:4000"), sa("[::ffff:127.0.0.1]:80"), kA);
  // Both records have the same key once mapped addresses are turned into IPv4. The second does not
  // overwrite the first.
  snap.insert(sa("127.0.0.1:4000"), sa("127.0.0.1:80"), kB);
  auto hit = snap.find(false, sa("127.0.0.1:4000"), sa("[::ffff:127.0.0.1]:80"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->socket, kA);
  hit = snap.find(false, sa("[::ffff:127.0.0.1]:4000"), std::nullopt);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->socket, kA);
  // records() counts insertions, including the one that lost to an earlier record.
  EXPECT_EQ(snap.records(), 2u);
}

// A record with a wildcard local address but a real peer is not usable: it answers neither for its
// own peer nor as a wildcard, even with the UDP fallbacks open.
TEST(SocketSnapshot, UnboundRecordWithPeerIsIgnored) {
  SocketSnapshot snap;
  snap.insert(sa("0.0.0.0:4000"), sa("1.1.1.1:80"), kA);
  EXPECT_FALSE(snap.find(true, sa("10.0.0.1:4000"), sa("1.1.1.1:80")));
  EXPECT_FALSE(snap.find(true, sa("10.0.0.1:4000"), std::nullopt));
}

// ---- Snapshot cache ----------------------------------------------------------

struct FakeTable {
  std::vector<std::pair<SocketAddr, SocketAddr>> sockets;
  std::optional<std::string> fail;
  int builds = 0;

  SnapshotCache::Builder builder() {
    // The table is read at build time, so a socket added later shows up only after a rebuild.
    // Failed builds count in builds too.
    return [this]() -> Result<SocketSnapshot, std::string> {
      ++builds;
      if (fail) return unexpected(*fail);
      SocketSnapshot snap;
      std::uint64_t inode = 1;
      // References are numbered from 1 in table order.
      for (auto& [l, r] : sockets) snap.insert(l, r, SocketRef{inode++, 0});
      return snap;
    };
  }
};

TEST(SnapshotCache, SharesOneSnapshotFor200ms) {
  ManualClock clock;
  SnapshotCache cache(clock.fn());
  FakeTable table;
  table.sockets.push_back({sa("127.0.0.1:4000"), sa("127.0.0.1:80")});
  auto build = table.builder();

  auto first = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80"));
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.found->kind, MatchKind::Exact);
  // The first lookup built the snapshot itself, so it is neither a cache hit nor a forced refresh.
  EXPECT_FALSE(first.snapshot_cache_hit);
  EXPECT_FALSE(first.forced_refresh);
  EXPECT_FALSE(first.concurrent_wait);
  EXPECT_EQ(table.builds, 1);
  EXPECT_EQ(cache.refreshes(), 1u);

  // At 199ms the snapshot is still shared; 1ms later its age is exactly 200ms and it is rebuilt.
  clock.t += 199ms;
  auto second = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80"));
  ASSERT_TRUE(second.found);
  EXPECT_TRUE(second.snapshot_cache_hit);
  EXPECT_FALSE(second.forced_refresh);
  EXPECT_EQ(table.builds, 1);

  clock.t += 1ms;
  auto third = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80"));
  EXPECT_FALSE(third.snapshot_cache_hit);
  EXPECT_EQ(table.builds, 2);

  // A stored time in the future (clock stepped back) is fresh.
  clock.t -= 5s;
  auto fourth = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80"));
  EXPECT_TRUE(fourth.snapshot_cache_hit);
  EXPECT_EQ(table.builds, 2);
}

TEST(SnapshotCache, CachedMissIsRefreshedOnce) {
  CaptureSink sink;
  ManualClock clock;
  SnapshotCache cache(clock.fn());
  FakeTable table;
  auto build = table.builder();
  EXPECT_FALSE(cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80")).found);
  EXPECT_EQ(table.builds, 1);  // a fresh build that misses is not rebuilt

  clock.t += 50ms;
  table.sockets.push_back({sa("127.0.0.1:4001"), sa("127.0.0.1:80")});
  // The cached snapshot is 50ms old and lacks port 4001. A cached miss may just mean that the
  // socket is newer, so one rebuild follows. Both flags end up true: the cache was used first,
  // then refreshed.
  auto hit = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4001"), sa("127.0.0.1:80"));
  ASSERT_TRUE(hit.found);
  EXPECT_TRUE(hit.snapshot_cache_hit);
  EXPECT_TRUE(hit.forced_refresh);
  EXPECT_EQ(table.builds, 2);

  auto events = sink.with_message("process_lookup: queried socket snapshot");
  // One event for each lookup, not for each build or search.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].target, kProcessLookupOsTarget);
  EXPECT_EQ(events[1].field("network"), "Tcp");
  EXPECT_EQ(events[1].field("snapshot_cache_hit"), "true");
  EXPECT_EQ(events[1].field("forced_refresh"), "true");
  EXPECT_EQ(events[1].field("concurrent_wait"), "false");
  EXPECT_EQ(events[1].field("hit"), "true");
  EXPECT_EQ(events[1].field("match_kind"), "Exact");
  EXPECT_TRUE(events[1].has_field("wait_us"));
  EXPECT_EQ(events[0].field("match_kind"), "None");

  // A UDP fallback answer from a cached snapshot is refreshed too.
  SnapshotCache udp(clock.fn());
  FakeTable udp_table;
  udp_table.sockets.push_back({sa("0.0.0.0:5353"), sa("0.0.0.0:0")});
  auto udp_build = udp_table.builder();
  EXPECT_EQ(udp.lookup(Network::Udp, udp_build, sa("127.0.0.1:5353"), sa("8.8.8.8:53")).found->kind,
            MatchKind::WildcardFallback);
  // The clock has not moved, yet a rebuild follows: a socket with a better match may have appeared
  // since. The fallback is accepted when the new snapshot gives it again.
  auto again = udp.lookup(Network::Udp, udp_build, sa("127.0.0.1:5353"), sa("8.8.8.8:53"));
  EXPECT_TRUE(again.forced_refresh);
  EXPECT_EQ(again.found->kind, MatchKind::WildcardFallback);
  EXPECT_EQ(udp_table.builds, 2);
}

TEST(SnapshotCache, BuildFailuresReachTheCaller) {
  ManualClock clock;
  SnapshotCache cache(clock.fn());
  FakeTable table;
  table.sockets.push_back({sa("127.0.0.1:4000"), sa("127.0.0.1:80")});
  auto build = table.builder();
  table.fail = "sock_diag dump failed: boom";
  auto failed = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80"));
  EXPECT_EQ(failed.error, std::optional<std::string>("sock_diag dump failed: boom"));
  EXPECT_FALSE(failed.found);
  // refreshes() counts builds that succeeded, unlike table.builds.
  EXPECT_EQ(cache.refreshes(), 0u);

  table.fail.reset();
  ASSERT_TRUE(cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80")).found);
  // The forced refresh failing also fails the lookup; the stored snapshot stays.
  table.fail = "second";
  // Port 4999 misses in the stored snapshot, which forces a rebuild, and that rebuild fails. The
  // caller sees the error, not a plain miss.
  auto forced = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4999"), sa("127.0.0.1:80"));
  EXPECT_TRUE(forced.forced_refresh);
  EXPECT_EQ(forced.error, std::optional<std::string>("second"));
  // Found in the old snapshot, so no rebuild is tried, though table.fail is still set.
  auto cached = cache.lookup(Network::Tcp, build, sa("127.0.0.1:4000"), sa("127.0.0.1:80"));
  EXPECT_TRUE(cached.snapshot_cache_hit);
  ASSERT_TRUE(cached.found);
  EXPECT_FALSE(cached.error);
}

// Whether thread `tid` of this process is blocked in a futex wait (a mutex).
bool blocked_in_futex(pid_t tid) {
  // For a blocked thread the kernel puts the system call number first in this file; for a running
  // one it holds a word, which does not parse as a number. A condition variable also waits on a
  // futex, so the caller must know which wait it can be.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

// Thread a starts a build and is held inside it; b asks for the same thing and has to wait. Once a
// is released, b misses in the snapshot it finds, which would force a rebuild had it not waited
// for that very snapshot.
TEST(SnapshotCache, WaiterReusesTheSnapshotBuiltWhileItWaited) {
  ManualClock clock;  // one instant for both lookups
  SnapshotCache cache(clock.fn());
  std::mutex m;
  std::condition_variable cv;
  bool building = false, release = false;
  std::atomic<int> builds{0};
  SnapshotCache::Builder build = [&]() -> Result<SocketSnapshot, std::string> {
    ++builds;
    std::unique_lock lock(m);
    building = true;
    cv.notify_all();
    // Waiting releases m, so the test thread can take it, but the cache's own mutex stays held by
    // a.
    cv.wait(lock, [&] { return release; });
    return SocketSnapshot{};
  };

  SnapshotCache::Lookup first;
  std::thread a([&] { first = cache.lookup(Network::Udp, build, sa("127.0.0.1:5353"), std::nullopt); });
  {
    std::unique_lock lock(m);
    // b must not start before a is inside the build, or b could be the builder.
    cv.wait(lock, [&] { return building; });
  }
  SnapshotCache::Lookup second;
  std::atomic<pid_t> b_tid{0};
  std::thread b([&] {
    // The kernel's thread id, since that names the directory under /proc. It is set before the
    // lookup so that the test can watch b block.
    b_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    second = cache.lookup(Network::Udp, build, sa("127.0.0.1:5353"), std::nullopt);
  });
  // b blocks on the cache's mutex, which a holds while it builds.
  EXPECT_TRUE(test_support::wait_until([&] { return b_tid != 0 && blocked_in_futex(b_tid); }));
  {
    // Released only after b has been seen waiting; otherwise b might arrive after the build and
    // get an ordinary cache hit. The check above is an EXPECT, so even if it fails the threads are
    // released and joined.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // first and second are plain variables written by the threads; joining makes them readable here.
  a.join();
  b.join();

  EXPECT_FALSE(first.snapshot_cache_hit);
  EXPECT_TRUE(second.concurrent_wait);
  EXPECT_TRUE(second.snapshot_cache_hit);
  EXPECT_FALSE(second.forced_refresh);  // the snapshot it waited for is new enough
  EXPECT_FALSE(second.found);
  EXPECT_EQ(builds.load(), 1);
}

// ---- Identity cache -------------------------------------------------------------

TEST(ProcessInfoCache, ReusesForTtlThenResolvesAgain) {
  CaptureSink sink;
  ManualClock clock;
  ProcessInfoCache cache(clock.fn());
  int resolutions = 0;
  ProcessInfoCache::Resolver resolve = [&](Owner o) {
    ++resolutions;
    // The resolver reports uid 999 on purpose, to show that it is overwritten with the owner's
    // uid.
    return ProcessInfo{"p" + std::to_string(o.pid), "/bin/p" + std::to_string(o.pid), "", 999};
  };

  ProcessInfo first = cache.get(Owner{42, 1000}, resolve);
  EXPECT_EQ(first, (ProcessInfo{"p42", "/bin/p42", "", 1000}));  // the owner's uid wins
  clock.t += 100ms;
  EXPECT_EQ(cache.get(Owner{42, 1000}, resolve), first);
  EXPECT_EQ(resolutions, 1);
  // Another uid is another owner.
  cache.get(Owner{42, 1001}, resolve);
  EXPECT_EQ(resolutions, 2);

  clock.t += 150ms;  // 250 ms after the first
  // The resolver gives the same answer again, so only the counter in the next check shows that the
  // entry had expired.
  EXPECT_EQ(cache.get(Owner{42, 1000}, resolve), first);
  EXPECT_EQ(resolutions, 3);

  auto events = sink.with_message("process_lookup: resolved process identity");
  // One event for each of the four get() calls: a miss, a hit, the miss for uid 1001 and the miss
  // after expiry.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].field("process_cache_hit"), "false");
  EXPECT_EQ(events[1].field("process_cache_hit"), "true");
  EXPECT_EQ(events[1].field("pid"), "42");
  EXPECT_EQ(events[1].field("concurrent_wait"), "false");
  EXPECT_TRUE(events[1].has_field("wait_us"));
}

// The cache holds 256 entries. The 100us steps give each entry its own age, so pid 1 is clearly
// the oldest, and the whole fill takes 25.6ms, too short for entries to expire. Entry 257
// therefore pushes out pid 1 and leaves pid 2.
TEST(ProcessInfoCache, EvictsTheOldestWhenFull) {
  ManualClock clock;
  ProcessInfoCache cache(clock.fn());
  ProcessInfoCache::Resolver resolve = [](Owner) { return ProcessInfo{}; };
  for (std::int32_t pid = 1; pid <= 256; ++pid) {
    cache.get(Owner{pid, 0}, resolve);
    clock.t += 100us;
  }
  EXPECT_EQ(cache.size(), 256u);
  cache.get(Owner{257, 0}, resolve);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.contains(Owner{1, 0}));
  EXPECT_TRUE(cache.contains(Owner{2, 0}));
  EXPECT_TRUE(cache.contains(Owner{257, 0}));
}

TEST(ProcessInfoCache, PidZeroIsCachedWithItsUid) {
  ManualClock clock;
  ProcessInfoCache cache(clock.fn());
  int resolutions = 0;
  ProcessInfoCache::Resolver resolve = [&](Owner) {
    ++resolutions;
    return ProcessInfo{};
  };
  // The resolver knows nothing about pid 0, but the result still carries the owner's uid.
  EXPECT_EQ(cache.get(Owner{0, 77}, resolve), (ProcessInfo{"", "", "", 77}));
  EXPECT_EQ(cache.get(Owner{0, 77}, resolve), (ProcessInfo{"", "", "", 77}));
  // An empty identity is cached like a full one, so the second call does not resolve again.
  EXPECT_EQ(resolutions, 1);
}

}  // namespace
}  // namespace quarn::process_lookup
