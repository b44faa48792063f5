// UDP NAT sessions against a socat UDP echo: session creation and reuse,
// byte counting, rejected flows, fake IPs, names that re-resolve, the
// sweeper, and session ends outside the table locks.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/dial.h"
#include "common/wrapped_proxy.h"
#include "proxy/reject.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/co_require.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/tunnel/tunnel_test_support.h"

namespace quarn::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ConstByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Metadata udp_meta(std::optional<IpAddr> ip, std::string_view host, std::uint16_t port) {
  Metadata m;
  m.network = Network::Udp;
  m.type = InboundType::Tunnel;
  m.destination_ip = ip;
  m.host = Metadata::lower_host(host);
  m.destination_port = port;
  m.source_ip = IpAddr::parse("10.0.0.2");
  m.source_port = 40000;
  return m;
}

const SocketAddr kSource(*IpAddr::parse("10.0.0.2"), 40000);

// Reads one reply from the session (with a time limit).
Task<std::string> read_reply(const UdpSessionPtr& s) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::uint8_t, 2048> buf;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(3s);
  auto read = s->conn()->read_packet(buf);
  auto timeout = t.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(read) || std::move(timeout));
  if (r.index() != 0 || !std::get<0>(r)) co_return std::string("<none>");
  s->record_download(std::get<0>(r)->len);
  co_return std::string(reinterpret_cast<const char*>(buf.data()), std::get<0>(r)->len);
}

// Sessions hold sockets of the event loop of the test's run: end them all
// before that loop goes away.
void drain(TunnelInner& t) { t.nat_table()->sweep(std::chrono::milliseconds(0), ~std::uint64_t{0}); }

class UdpNat : public ::testing::Test {
 protected:
  void SetUp() override { set_find_process_mode(FindProcessMode::Off); }
  std::shared_ptr<TunnelInner> tunnel(std::shared_ptr<dns::Resolver> resolver, RuleList rules = {}) {
    auto t = std::make_shared<TunnelInner>(std::move(resolver), std::make_shared<Statistics>(16));
    ProxyMap m;
    m.emplace("REJECT", std::make_shared<WrappedProxy>(std::make_shared<RejectAdapter>(false)));
    m.emplace("DIRECT", t->direct());
    t->update_proxies(std::move(m));
    t->update_rules(std::move(rules));
    return t;
  }
  proxy_test::SocatUdpEcho echo_;
};

TEST_F(UdpNat, SessionIsCreatedThenReused) {
  auto t = tunnel(test::resolver_for(std::nullopt));
  test_support::run([&]() -> Task<void> {
    auto first = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", echo_.port()), kSource, *t,
                                     bytes_of("hello"));
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(co_await read_reply(first->second), "hello");
    auto second = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", echo_.port()), kSource, *t,
                                      bytes_of("again!"));
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(second->second, first->second);
    EXPECT_EQ(co_await read_reply(second->second), "again!");
    first.reset();
    second.reset();
    auto& stats = *t->statistics();
    EXPECT_EQ(stats.active_connection_count(), 1u);
    EXPECT_EQ(stats.upload_total.load(), 11u);
    EXPECT_EQ(stats.download_total.load(), 11u);
    EXPECT_EQ(stats.direct_upload_total.load(), 11u);
    EXPECT_EQ(t->nat_table()->size(), 1u);
    // Closing through the controller: the next datagram drops the session,
    // the one after creates a new registration.
    stats.set_request_record_capture_enabled(true);
    stats.close_all_connections();
    auto dropped = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", echo_.port()), kSource, *t,
                                       bytes_of("x"));
    EXPECT_FALSE(dropped);
    auto fresh = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", echo_.port()), kSource, *t,
                                     bytes_of("y"));
    EXPECT_TRUE(fresh);
    EXPECT_EQ(stats.active_connection_count(), 1u);
    fresh.reset();
    drain(*t);
  }());
  auto& stats = *t->statistics();
  auto snap = stats.request_record_snapshot();
  ASSERT_EQ(snap.records.size(), 2u);
  EXPECT_EQ(snap.records[0].network, "UDP");
  EXPECT_EQ(snap.records[0].status, "closed");
}

TEST_F(UdpNat, Port53BypassesRules) {
  auto t = tunnel(test::resolver_for(std::nullopt), test::parse_rules({"MATCH,REJECT"}));
  RequestRecordSnapshot snap;
  test_support::run([&]() -> Task<void> {
    auto r = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", 53), kSource, *t, bytes_of("q"));
    EXPECT_TRUE(r);
    snap = t->statistics()->request_record_snapshot();
    r.reset();
    drain(*t);
  }());
  ASSERT_EQ(snap.records.size(), 1u);
  EXPECT_EQ(snap.records[0].rule, "DnsBypass");
}

// A rejected flow is routed and registered once; its later datagrams are
// dropped without routing again.
TEST_F(UdpNat, RejectedFlowIsNotReroutedPerDatagram) {
  auto t = tunnel(test::resolver_for(std::nullopt), test::parse_rules({"MATCH,REJECT"}));
  test_support::run([&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto r = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", echo_.port()), kSource, *t,
                                   bytes_of("blocked"));
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(t->statistics()->active_connection_count(), 1u);
    EXPECT_EQ(t->nat_table()->size(), 1u);
    drain(*t);
  }());
  auto counters = t->statistics()->rule_match_counters().snapshot();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].count, 1u);
  EXPECT_EQ(counters[0].action, "REJECT");
  EXPECT_EQ(t->statistics()->upload_total.load(), 0u);
}

// A datagram to a fake IP goes to the real address of the mapped name.
TEST_F(UdpNat, FakeIpIsMappedBackToItsName) {
  test::LoggingDnsmasq dns({"--address=/echo.test/127.0.0.1"});
  auto resolver = test::resolver_for(dns.addr());
  resolver->set_fakeip_pools(std::make_shared<test::MapFakeIpPool>(std::vector<std::pair<IpAddr, std::string>>{
                                 {*IpAddr::parse("198.18.0.5"), "echo.test"}}),
                             nullptr);
  auto t = tunnel(resolver);
  test_support::run([&]() -> Task<void> {
    auto r = co_await handle_udp(udp_meta(IpAddr::parse("198.18.0.5"), "", echo_.port()), kSource, *t,
                                 bytes_of("via fake ip"));
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->first.destination, SocketAddr(*IpAddr::parse("198.18.0.5"), echo_.port()));
    EXPECT_EQ(co_await read_reply(r->second), "via fake ip");
    auto again = co_await handle_udp(udp_meta(IpAddr::parse("198.18.0.5"), "", echo_.port()), kSource, *t,
                                     bytes_of("2"));
    EXPECT_TRUE(again && again->second == r->second);
    r.reset();
    again.reset();
    drain(*t);
  }());
  EXPECT_EQ(dns.queries_for("echo.test"), 1);
}

// A flow known by name keeps its session (and its target) when the name
// later resolves to another address, as a QUIC connection needs.
TEST_F(UdpNat, SessionSurvivesReResolution) {
  auto dns = std::make_unique<test::LoggingDnsmasq>(std::vector<std::string>{"--address=/echo.test/127.0.0.1"});
  auto resolver = test::resolver_for(dns->addr());
  auto t = tunnel(resolver, test::parse_rules({"IP-CIDR,10.0.0.0/8,DIRECT", "MATCH,DIRECT"}));
  test_support::run([&]() -> Task<void> {
    auto r = co_await handle_udp(udp_meta(std::nullopt, "echo.test", echo_.port()), kSource, *t, bytes_of("one"));
    EXPECT_TRUE(r);
    if (!r) co_return;
    // The name now answers another address.
    dns = std::make_unique<test::LoggingDnsmasq>(std::vector<std::string>{"--address=/echo.test/127.0.0.9"});
    resolver->clear_cache();
    auto again =
        co_await handle_udp(udp_meta(std::nullopt, "echo.test", echo_.port()), kSource, *t, bytes_of("two"));
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(again->second, r->second);
    // Both answers come back on the one session; the echo peer answers each
    // datagram from a process of its own, so their order may differ.
    std::vector<std::string> replies;
    replies.push_back(co_await read_reply(again->second));
    replies.push_back(co_await read_reply(again->second));
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(t->statistics()->active_connection_count(), 1u);
    r.reset();
    again.reset();
    drain(*t);
  }());
}

// A packet connection whose end looks at the table: it would deadlock if a
// session were released while a table lock is held.
class ReentrantConn final : public ProxyPacketConn {
 public:
  explicit ReentrantConn(std::weak_ptr<NatTable> table) : table_(std::move(table)) {}
  ~ReentrantConn() override {
    if (auto t = table_.lock()) t->size();
  }
  Task<QResult<PacketFrom>> read_packet(ByteSpan) override { co_return fail(QuarnError::other("none")); }
  Task<QResult<std::size_t>> write_packet(ConstByteSpan d, SocketAddr) override { co_return d.size(); }
  QResult<SocketAddr> local_addr() const override { return SocketAddr(); }
  QResult<void> close() override { return {}; }

 private:
  std::weak_ptr<NatTable> table_;
};

TEST(NatTableLocks, SessionEndsRunOutsideTheLock) {
  enum class Path { Sweep, Remove, Replace };
  for (Path path : {Path::Sweep, Path::Remove, Path::Replace}) {
    auto table = std::make_shared<NatTable>();
    auto stats = std::make_shared<Statistics>(4);
    const NatKey key{kSource, SocketAddr(*IpAddr::parse("192.0.2.1"), 9), {}};
    auto fut = std::async(std::launch::async, [&] {
      {
        auto tracked = stats->track_connection_with_state(Metadata{}, "MATCH", "", {});
        auto s = std::make_shared<UdpSession>(std::make_shared<ReentrantConn>(table),
                                              std::make_shared<const std::string>("DIRECT"));
        s->with_tracking(stats, tracked.id);
        s->last_activity_ms = 0;
        table->insert(key, s);
        const UdpSession* raw = s.get();
        s.reset();
        switch (path) {
          case Path::Sweep: table->sweep(0ms, monotonic_ms() + 1); break;
          case Path::Remove: table->remove_if_same(key, raw); break;
          case Path::Replace: {
            auto other = std::make_shared<UdpSession>(std::make_shared<ReentrantConn>(table),
                                                      std::make_shared<const std::string>("DIRECT"));
            auto old = table->insert(key, other);
            EXPECT_NE(old, nullptr);
            break;
          }
        }
      }
      return true;
    });
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << static_cast<int>(path);
    EXPECT_EQ(stats->active_connection_count(), 0u) << static_cast<int>(path);
  }
}

// The sweeper's clock, moved by the test; each read is counted, so that the
// test knows a sweep has seen the time it set (the sweeper reads the clock
// once a sweep).
std::atomic<std::uint64_t> sweeper_now_ms{0};
std::atomic<std::uint64_t> sweeper_clock_reads{0};
std::uint64_t sweeper_clock() noexcept {
  ++sweeper_clock_reads;
  return sweeper_now_ms.load();
}

// Sessions idle for the idle time go at the next sweep, a session touched
// within it stays, and the sweeper ends once the table is gone. The sweeps
// run every 5 ms of real time on a clock of their own, so however late a
// sweep runs, it judges the times the test set.
TEST(NatSweeper, EvictsIdleSessionsAndStopsWithTheTable) {
  constexpr std::uint64_t t0 = 1'000'000;
  sweeper_now_ms = t0;
  auto table = std::make_shared<NatTable>();
  auto stats = std::make_shared<Statistics>(4);
  bool sweeper_done = false;
  test_support::run([&]() -> Task<void> {
    auto tracked = stats->track_connection_with_state(Metadata{}, "MATCH", "", {});
    auto s = std::make_shared<UdpSession>(std::make_shared<ReentrantConn>(std::weak_ptr<NatTable>()),
                                          std::make_shared<const std::string>("DIRECT"));
    s->with_tracking(stats, tracked.id);
    s->last_activity_ms = t0;
    table->insert(NatKey{kSource, SocketAddr(*IpAddr::parse("192.0.2.1"), 9), {}}, s);
    const NatKey keep_key{kSource, SocketAddr(*IpAddr::parse("192.0.2.2"), 9), {}};
    auto keep = std::make_shared<UdpSession>(std::make_shared<ReentrantConn>(std::weak_ptr<NatTable>()),
                                             std::make_shared<const std::string>("DIRECT"));
    keep->last_activity_ms = t0;
    table->insert(keep_key, keep);
    s.reset();
    auto ex = co_await asio::this_coro::executor;
    auto sweeper = [](std::weak_ptr<NatTable> w, bool& done) -> Task<void> {
      co_await run_nat_sweeper(std::move(w), 300ms, 5ms, &sweeper_clock);
      done = true;
    }(table, sweeper_done);
    asio::co_spawn(ex, std::move(sweeper), asio::detached);
    // Once the sweeper has judged the time `at`: the sweep runs on this
    // loop, between this coroutine's waits.
    const auto swept_at = [&](std::uint64_t at) -> Task<bool> {
      sweeper_now_ms = at;
      const std::uint64_t reads = sweeper_clock_reads.load();
      co_return co_await test_support::eventually([&] { return sweeper_clock_reads.load() > reads; });
    };
    // 1 ms short of the idle time, both stay.
    CO_REQUIRE(co_await swept_at(t0 + 299));
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(stats->active_connection_count(), 1u);
    // The kept session was touched 50 ms ago, the other one never.
    keep->last_activity_ms = t0 + 250;
    CO_REQUIRE(co_await swept_at(t0 + 300));
    EXPECT_EQ(table->size(), 1u);
    EXPECT_EQ(table->get(keep_key), keep);
    EXPECT_EQ(stats->active_connection_count(), 0u);
    CO_REQUIRE(co_await swept_at(t0 + 549));
    EXPECT_EQ(table->get(keep_key), keep);
    CO_REQUIRE(co_await swept_at(t0 + 550));
    EXPECT_EQ(table->size(), 0u);
    table.reset();
    keep.reset();
    EXPECT_TRUE(co_await test_support::eventually([&] { return sweeper_done; }));
  }());
  EXPECT_TRUE(sweeper_done);
}

// ---- bounds, port 0 and capped warnings ----------------------------------------------------------

UdpSessionPtr idle_session(std::uint64_t last_activity) {
  auto s = std::make_shared<UdpSession>(std::make_shared<ReentrantConn>(std::weak_ptr<NatTable>()),
                                        std::make_shared<const std::string>("DIRECT"));
  s->last_activity_ms = last_activity;
  return s;
}

NatKey key_of(int n) { return NatKey{kSource, SocketAddr(*IpAddr::parse("192.0.2.1"), static_cast<std::uint16_t>(n)), {}}; }

// At its bound a new session ends the one idle longest (cancelled, out of
// the table, its session end outside the locks), one warning naming the
// table and its bound; a session touched since goes later, a replaced key
// evicts nothing, and with nothing configured the budget's share bounds
// the dispatcher's table.
TEST(NatTableBound, ANewSessionAtTheBoundEndsTheIdlestOther) {
  test_support::LogCapture logs;
  auto table = std::make_shared<NatTable>(8);
  std::vector<UdpSessionPtr> sessions;
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(idle_session(1000 + 100 * static_cast<std::uint64_t>(i)));
    table->insert(key_of(i), sessions.back());
  }
  sessions[0]->last_activity_ms = 5000;  // active again: no longer the idlest
  EXPECT_EQ(table->insert(key_of(3), idle_session(6000)), sessions[3]);  // a replacement
  EXPECT_EQ(table->evicted(), 0u);
  std::vector<int> gone;
  for (int n = 100; n < 103; ++n) {
    table->insert(key_of(n), idle_session(7000));
    EXPECT_EQ(table->size(), 8u);
    for (int i = 0; i < 8; ++i) {
      if (sessions[i]->is_cancelled() && std::find(gone.begin(), gone.end(), i) == gone.end()) gone.push_back(i);
    }
  }
  EXPECT_EQ(gone, (std::vector<int>{1, 2, 4}));
  for (int i : gone) EXPECT_FALSE(table->get(key_of(i)));
  EXPECT_TRUE(table->get(key_of(0)));
  EXPECT_EQ(table->evicted(), 3u);
  const auto lines = logs.with_message("descriptor budget: table at its bound; evicting its idlest entries");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("table"), "UDP NAT sessions");
  EXPECT_EQ(lines[0].fields.at("bound"), "8");
  table->sweep(0ms, ~std::uint64_t{0});
  EXPECT_EQ(table->size(), 0u);

  test_support::ScopedDescriptorLimit small(64);
  NatTable budgeted;
  EXPECT_EQ(budgeted.bound(), DescriptorBudget::kLeastShare);
  for (int i = 0; i < 20; ++i) budgeted.insert(key_of(i), idle_session(static_cast<std::uint64_t>(i)));
  EXPECT_EQ(budgeted.size(), DescriptorBudget::kLeastShare);
  EXPECT_EQ(budgeted.evicted(), 20 - DescriptorBudget::kLeastShare);
  budgeted.sweep(0ms, ~std::uint64_t{0});
}

// Many sessions gone (idle ends, removals) ask for the allocator's free
// pages to go back once, as the own engine does after a mass close; a few
// do not.
TEST(NatTableBound, AMassExpiryTrimsTheHeap) {
  NatTable table(100'000);
  for (int i = 0; i < 1200; ++i) table.insert(key_of(i), idle_session(0));
  EXPECT_EQ(table.trims(), 0u);
  for (int i = 0; i < 10; ++i) table.remove_if_same(key_of(i), table.get(key_of(i)).get());
  EXPECT_EQ(table.trims(), 0u);
  table.sweep(0ms, ~std::uint64_t{0});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.trims(), 1u);
}

// A datagram to port 0 goes nowhere: no route, no dial, no session, no
// statistics entry and no log line, only the count; a datagram that one
// cannot route warns once a second, with the number it stands for.
TEST_F(UdpNat, PortZeroIsDroppedBeforeAnyDialAndWarningsAreCapped) {
  test_support::LogCapture logs;
  auto t = tunnel(test::resolver_for(std::nullopt), test::parse_rules({"MATCH,DIRECT"}));
  const std::uint64_t before = port_zero_drops();
  test_support::run([&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await handle_udp(udp_meta(IpAddr::parse("127.0.0.1"), "", 0), kSource, *t, bytes_of("zero"));
      EXPECT_FALSE(r);
    }
    for (int i = 0; i < 50; ++i) {
      auto r = co_await handle_udp(udp_meta(std::nullopt, "", 7), kSource, *t, bytes_of("nowhere"));
      EXPECT_FALSE(r);
    }
  }());
  EXPECT_EQ(port_zero_drops() - before, 200u);
  EXPECT_EQ(t->nat_table()->size(), 0u);
  EXPECT_EQ(t->statistics()->opened_connection_count(), 0u);
  std::vector<std::string> warnings;
  for (const auto& e : logs.starting_with("")) {
    if (e.level == log::Level::Warn) warnings.push_back(e.message);
  }
  // The 50 unroutable ones within at most a second's turn; nothing for port 0.
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), 2u);
  for (const std::string& w : warnings) EXPECT_NE(w.find("dst_ip not resolved after pre_resolve"), std::string::npos) << w;
}

}  // namespace
}  // namespace quarn::tunnel
