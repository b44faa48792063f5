// Connection statistics: registration, closing, the request-record history
// and its exports.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tunnel/memory_relief.h"
#include "tunnel/relay.h"
#include "tunnel/statistics.h"

namespace quarn::tunnel {
namespace {

// Checks the tunnel's connection bookkeeping with hand-made metadata: connections are registered
// and closed, then live counts, byte totals and request-record snapshots are compared. Tests that
// need statistics build their own object, so those counts never carry over from one test to the
// next. Closed connections show up in a snapshot only if capture was on when they closed, so tests
// that read closed records enable it first. The trim logic is tested twice, once with invented
// time points and once on a real event loop. The remaining tests cover ids, record fields,
// timestamps and the text and JSON exports.
Metadata tcp_meta(std::string_view host) {
  Metadata m;
  m.network = Network::Tcp;
  m.type = InboundType::Socks5;
  m.host = Metadata::lower_host(host);
  m.destination_port = 443;
  return m;
}

TEST(ChainsAreDirect, Cases) {
  struct Case {
    std::vector<ShortStr> chain;
    bool direct;
  };
  // An empty chain counts as direct, and so does a single DIRECT in any letter case. Two DIRECT
  // entries do not, and DIRECTX shows that the whole name is compared, not a prefix.
  const std::vector<Case> cases = {
      {{}, true},           {{"DIRECT"}, true},       {{"direct"}, true},   {{"Direct"}, true},
      {{"PROXY"}, false},   {{"DIRECT", "DIRECT"}, false}, {{"DIRECTX"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chains_are_direct(c.chain), c.direct) << c.chain.size();
}

// Connection ids come from per-thread generators: distinct across threads,
// version 4 with the RFC 4122 variant, and their text parses back.
TEST(Uuid, DistinctAcrossThreadsAndWellFormed) {
  std::mutex mu;
  std::unordered_set<Uuid, UuidHash> seen;
  std::size_t total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Ids are gathered locally and the lock is taken only to merge them, so the mutex does not
      // serialise the four threads while they generate.
      std::vector<Uuid> mine;
      for (int i = 0; i < 5000; ++i) mine.push_back(Uuid::new_v4());
      std::lock_guard lock(mu);
      for (const Uuid& u : mine) {
        seen.insert(u);
        // Counts every id, 4 * 5000 = 20000 in the end, while the set drops duplicates; the two
        // sizes agree only if no id came up twice.
        ++total;
      }
    });
  }
  // The joins must come before the checks below, which read the set and the total without the
  // lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), total);
  for (const Uuid& u : seen) {
    ASSERT_EQ(u.bytes[6] >> 4, 4);
    // The variant is the top two bits of byte 8, binary 10, which is 2 once shifted down.
    ASSERT_EQ(u.bytes[8] >> 6, 2);
    ASSERT_EQ(Uuid::parse(u.to_string()), u);
  }
}

// A trim is due once enough connections were closed since the last one and
// none has been opened or closed for the quiet time; then not again until
// the next spike has come and gone. Connections held open through a quiet
// time and closed later bring a trim after they closed.
TEST(MemoryRelief, TrimsOnceAfterASpikeHasGoneQuiet) {
  using namespace std::chrono_literals;
  // Time points are computed, not waited for, so the result does not depend on how fast the
  // machine is.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  MemoryReliefState s(1000ms, 10);
  struct Step {
    // Both numbers are running totals, not changes since the last step; their difference is the
    // number still open.
    std::uint64_t opened;
    std::uint64_t closed;
    std::chrono::milliseconds at;
    bool trim;
  };
  // Exactly 1000 ms of quiet is enough: the last change at 2100 ms makes 3100 ms due. That trim
  // moves the baseline to 12 closes, so 31 opened with 15 closed is still only 3 closes, and 31
  // closed is 19.
  const Step steps[] = {
      {0, 0, 0ms, false},      {5, 5, 100ms, false},     {5, 5, 2000ms, false},    // too few connections
      {12, 12, 2100ms, false}, {12, 12, 3000ms, false},                            // quiet for 900 ms only
      {12, 12, 3100ms, true},  {12, 12, 9000ms, false},                            // once
      {15, 15, 9100ms, false}, {15, 15, 20000ms, false},                           // 3 since the trim
      {30, 15, 20100ms, false}, {31, 15, 21000ms, false}, {31, 15, 23000ms, false},  // open, not closed
      {31, 31, 23100ms, false}, {31, 31, 24000ms, false}, {31, 31, 24100ms, true},   // closed, then quiet
  };
  for (const Step& st : steps) {
    // Each call updates the state the next one is judged by, so the steps depend on their order.
    EXPECT_EQ(s.observe(st.opened, st.closed, t0 + st.at), st.trim) << st.opened << "/" << st.closed << " at "
                                                                     << st.at.count();
  }
}

// End to end on an event loop: after a spike of connections and a quiet
// time, the pooled relay buffers are gone.
TEST(MemoryRelief, EmptiesTheRelayPoolsOnceQuiet) {
  using namespace std::chrono_literals;
  { RelayBuffers held = RelayBuffers::acquire(); }
  // The pair taken and released above stays allocated in the pool. Without it the count could be
  // zero from the start and the wait below would prove nothing.
  ASSERT_GE(allocated_fast_relay_buffer_pairs(), 1u);
  auto stats = std::make_shared<Statistics>(16);
  // Each connection is closed as soon as it is registered, so the closed total reaches the
  // threshold with none left open.
  for (std::uint64_t i = 0; i < kMemoryReliefMinConnections; ++i) {
    stats->close_connection(stats->track_connection_with_state(tcp_meta("spike.example"), "MATCH", "", {}).id);
  }
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_memory_relief(stats, 100ms), boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Runs the loop in short slices and looks again, so the test ends as soon as the pools are empty
  // and fails at the deadline instead of hanging.
  while (allocated_fast_relay_buffer_pairs() != 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_for(20ms);
  }
  EXPECT_EQ(allocated_fast_relay_buffer_pairs(), 0u);
  // The loop ends once the statistics are gone.
  stats.reset();
  const auto end_deadline = std::chrono::steady_clock::now() + 10s;
  while (!io.stopped() && std::chrono::steady_clock::now() < end_deadline) io.run_for(20ms);
  // The context stops by itself when it runs out of work, and the coroutine was its only work, so
  // this shows that the coroutine returned.
  EXPECT_TRUE(io.stopped());
}

TEST(Statistics, SequenceAndIdempotentClose) {
  Statistics s(8);
  auto a = s.track_connection_with_state(tcp_meta("a.test"), "DOMAIN", "a.test", {"DIRECT"});
  auto b = s.track_connection_with_state(tcp_meta("b.test"), "MATCH", "", {"P"});
  EXPECT_EQ(s.active_connection_count(), 2u);
  std::uint64_t seq_a = 0, seq_b = 0;
  // The sequence stays 0 if the callback is not run, so the checks for 1 and 2 also prove that
  // both live records were found.
  s.with_connection(a.id, [&](const ConnectionInfo& i) { seq_a = i.sequence; });
  s.with_connection(b.id, [&](const ConnectionInfo& i) { seq_b = i.sequence; });
  EXPECT_EQ(seq_a, 1u);
  EXPECT_EQ(seq_b, 2u);
  EXPECT_EQ(a.id.bytes[6] >> 4, 4);          // version 4
  EXPECT_EQ(a.id.bytes[8] & 0xc0, 0x80);     // RFC 4122 variant
  // Capture is enabled after both connections were registered, yet the closed one is still
  // recorded: what counts is the setting at the time of the close.
  s.set_request_record_capture_enabled(true);
  s.close_connection(a.id);
  EXPECT_TRUE(a.cancel.is_cancelled());
  // Closing the same id again must change nothing; a second history entry would make the snapshot
  // below hold 3 records.
  s.close_connection(a.id);
  EXPECT_EQ(s.active_connection_count(), 1u);
  EXPECT_EQ(s.request_record_snapshot().records.size(), 2u);  // one closed, one active
}

TEST(Statistics, CaptureOffKeepsNoHistory) {
  Statistics s(4);
  auto a = s.track_connection_with_state(tcp_meta("a.test"), "MATCH", "", {});
  auto b = s.track_connection_with_state(tcp_meta("b.test"), "MATCH", "", {});
  s.close_connection(a.id);
  auto snap = s.request_record_snapshot();
  // Only the live connection is listed. The closed one left no record, and it does not count as
  // dropped either.
  ASSERT_EQ(snap.records.size(), 1u);
  EXPECT_EQ(snap.records[0].status, "active");
  EXPECT_EQ(snap.active_count, 1u);
  EXPECT_EQ(snap.dropped_records, 0u);
}

TEST(Statistics, HistoryLimitEvictsOldest) {
  Statistics s(2);
  s.set_request_record_capture_enabled(true);
  for (int i = 0; i < 3; ++i) {
    auto c = s.track_connection_with_state(tcp_meta("x.test"), "MATCH", "", {});
    s.close_connection(c.id);
  }
  auto snap = s.request_record_snapshot();
  ASSERT_EQ(snap.records.size(), 2u);
  // Records come newest first: with room for two, closing 1, 2 and 3 evicts 1 and leaves 3, then
  // 2.
  EXPECT_EQ(snap.records[0].sequence, 3);
  EXPECT_EQ(snap.records[1].sequence, 2);
  EXPECT_EQ(snap.dropped_records, 1u);

  Statistics t(5);
  t.set_request_record_capture_enabled(true);
  for (int i = 0; i < 5; ++i) {
    auto c = t.track_connection_with_state(tcp_meta("x.test"), "MATCH", "", {});
    t.close_connection(c.id);
  }
  // Lowering the limit trims the existing history at once: of 5 records 2 stay, and the other 3
  // are added to the dropped count.
  ASSERT_TRUE(t.set_request_record_history_limit(2));
  EXPECT_EQ(t.request_record_snapshot().records.size(), 2u);
  EXPECT_EQ(t.dropped_records.load(), 3u);
  auto zero = t.set_request_record_history_limit(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "request record history limit must be positive");
}

TEST(Statistics, CloseAllCancelsAndRecords) {
  Statistics s(16);
  s.set_request_record_capture_enabled(true);
  std::vector<TrackedConnection> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(s.track_connection_with_state(tcp_meta("x.test"), "MATCH", "", {}));
  s.close_all_connections();
  EXPECT_EQ(s.active_connection_count(), 0u);
  // The handles outlive the live entries, so their cancel state can still be read after the close.
  for (const auto& c : conns) EXPECT_TRUE(c.cancel.is_cancelled());
  auto snap = s.request_record_snapshot();
  ASSERT_EQ(snap.records.size(), 4u);
  for (const auto& r : snap.records) EXPECT_EQ(r.status, "closed");
}

// Connections closed on another thread while snapshots are taken are in
// every snapshot exactly once: live until their close, closed after it.
TEST(Statistics, SnapshotsDuringClosesSeeEachConnectionOnce) {
  constexpr int kConnections = 2000;
  // The history has room for every connection, so no eviction can lower the record count the loop
  // checks.
  Statistics s(kConnections);
  s.set_request_record_capture_enabled(true);
  std::vector<TrackedConnection> conns;
  for (int i = 0; i < kConnections; ++i) conns.push_back(s.track_connection_with_state(tcp_meta("x.test"), "MATCH", "", {}));
  std::atomic<bool> done{false};
  std::thread closer([&] {
    for (const auto& c : conns) s.close_connection(c.id);
    done = true;
  });
  int snapshots = 0;
  int faults = 0;
  // The second condition guarantees one snapshot even if the closer finishes before the loop
  // starts.
  while (!done.load() || snapshots == 0) {
    const auto snap = s.request_record_snapshot();
    ++snapshots;
    std::size_t live = 0;
    for (const auto& r : snap.records) live += r.status == "active";
    // After 700 closes, for example, a snapshot must hold 700 closed and 1300 active records.
    // Faults are counted, not asserted, because leaving the test here would destroy a thread not
    // yet joined and end the process.
    if (snap.records.size() != static_cast<std::size_t>(kConnections) || snap.active_count != live) ++faults;
  }
  closer.join();
  EXPECT_EQ(faults, 0) << "of " << snapshots << " snapshots";
  EXPECT_EQ(s.request_record_snapshot().records.size(), static_cast<std::size_t>(kConnections));
}

TEST(RequestRecord, TargetAndTypes) {
  struct Case {
    InboundType type;
    Network network;
    std::string host, sniff;
    std::optional<IpAddr> ip;
    std::string target, request_type, net_text;
  };
  // The target is the host, else the sniffed host, else the destination address, else empty. The
  // request type is HTTP for the Http inbound over TCP; the other rows show the network's name.
  const std::vector<Case> cases = {
      {InboundType::Http, Network::Tcp, "h.test", "s.test", IpAddr::parse("1.2.3.4"), "h.test", "HTTP", "TCP"},
      {InboundType::Socks5, Network::Tcp, "", "s.test", IpAddr::parse("1.2.3.4"), "s.test", "TCP", "TCP"},
      {InboundType::Socks5, Network::Udp, "", "", IpAddr::parse("1.2.3.4"), "1.2.3.4", "UDP", "UDP"},
      {InboundType::Tunnel, Network::Udp, "", "", std::nullopt, "", "UDP", "UDP"},
  };
  Statistics s(8);
  for (const auto& c : cases) {
    Metadata m;
    m.type = c.type;
    m.network = c.network;
    m.host = Metadata::lower_host(c.host);
    m.sniff_host = c.sniff;
    m.destination_ip = c.ip;
    auto t = s.track_connection_with_state(m, "MATCH", "", {});
    // The checks sit inside a callback, so without this flag they could be skipped unnoticed if
    // the id were not found.
    bool seen = false;
    s.with_connection(t.id, [&](const ConnectionInfo& info) {
      seen = true;
      auto r = RequestRecord::from_connection(info, false);
      EXPECT_EQ(r.target, c.target);
      EXPECT_EQ(r.request_type, c.request_type);
      EXPECT_EQ(r.network, c.net_text);
    });
    EXPECT_TRUE(seen) << "the connection's record was not visited";
  }
}

TEST(Timestamps, Compact) {
  EXPECT_EQ(*compact_timestamp_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(*compact_timestamp_rfc3339(253402300799LL), "9999-12-31T23:59:59Z");
  // One second past the last four-digit year is refused. Only the start of the message is
  // compared, which leaves the reason after it free.
  auto bad = compact_timestamp_rfc3339(253402300800LL);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("compact timestamp '253402300800' is out of range: ", 0), 0u);
  const std::string now = rfc3339_now();
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
}

TEST(RequestRecordSnapshot, TextExport) {
  RequestRecordSnapshot empty;
  empty.updated_at = "2026-01-02T03:04:05.5Z";
  EXPECT_EQ(empty.to_text(),
            "Veltrip request records\nupdated=2026-01-02T03:04:05.5Z active=0 records=0 dropped=0\n"
            "No request records.\n");

  RequestRecordSnapshot snap;
  // The update time is printed as it stands, so any text will do.
  snap.updated_at = "U";
  RequestRecord r;
  r.sequence = 1;
  r.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  r.status = "closed";
  r.request_type = "TCP";
  r.upload = 10;
  r.download = 20;
  r.start = 0;
  r.end = 60;
  r.chains = {"A", "B"};
  r.rule = "DOMAIN";
  r.rule_payload = "x.test";
  snap.records.push_back(r);
  RequestRecord a = r;
  a.status = "active";
  a.end.reset();
  a.chains.clear();
  a.rule.clear();
  snap.records.push_back(a);
  // A closed line opens with its end time, an active one with its start. The header says active=0
  // despite the active record because it prints the snapshot's own field, unset here. With the
  // rule cleared, the rule part disappears although the payload is still set.
  EXPECT_EQ(snap.to_text(),
            "Veltrip request records\nupdated=U active=0 records=2 dropped=0\n"
            "1970-01-01T00:01:00Z CLOSED TCP id=00000000-0000-4000-8000-000000000001 target=- up=10 down=20 "
            "via=A -> B start=1970-01-01T00:00:00Z end=1970-01-01T00:01:00Z rule=DOMAIN(x.test)\n"
            "1970-01-01T00:00:00Z ACTIVE TCP id=00000000-0000-4000-8000-000000000001 target=- up=10 down=20 "
            "via=- start=1970-01-01T00:00:00Z\n");
  auto j = a.to_json();
  ASSERT_TRUE(j);
  // An unset end is left out of the JSON altogether, not written as null.
  EXPECT_EQ(j->find("\"end\""), std::string::npos);
  EXPECT_EQ(j->find("\"uid\""), std::string::npos);
}

TEST(ConnectionMetadata, ExtrasOnlyWhenSet) {
  auto plain = ConnectionMetadata::from(tcp_meta("a.test"));
  EXPECT_EQ(plain.extras, nullptr);
  const std::string j = plain.to_json();
  // Some keys are written even when empty, such as this list and specialProxy, while dscp and
  // inboundUser appear only when set.
  EXPECT_NE(j.find("\"sourceGeoIP\":[]"), std::string::npos);
  EXPECT_EQ(j.find("\"dscp\""), std::string::npos);
  EXPECT_EQ(j.find("\"inboundUser\""), std::string::npos);
  EXPECT_NE(j.find("\"specialProxy\":\"\""), std::string::npos);

  Metadata m = tcp_meta("a.test");
  m.dscp = 46;
  auto x = ConnectionMetadata::from(m);
  ASSERT_NE(x.extras, nullptr);
  EXPECT_NE(x.to_json().find("\"dscp\":46"), std::string::npos);
}

TEST(ConnectionGuard, CountsIntoTotalsAndClosesOnDrop) {
  Statistics s(8);
  {
    // The inner scope matters: the guard's destructor is what closes the connection.
    auto g = ConnectionGuard::track(s, tcp_meta("a.test"), "MATCH", "", {"DIRECT"});
    EXPECT_TRUE(g.direct());
    g.count_upload(5);
    g.count_download(7);
    EXPECT_EQ(g.state().upload.load(), 5u);
    EXPECT_EQ(s.active_connection_count(), 1u);
  }
  EXPECT_EQ(s.active_connection_count(), 0u);
  EXPECT_EQ(s.upload_total.load(), 5u);
  EXPECT_EQ(s.direct_download_total.load(), 7u);
  {
    auto g = ConnectionGuard::track(s, tcp_meta("a.test"), "MATCH", "", {"P"});
    g.count_upload(3);
  }
  EXPECT_EQ(s.upload_total.load(), 8u);
  // The proxied chain adds its 3 bytes to the overall total only, 5 + 3 = 8, so the direct total
  // stays at 5.
  EXPECT_EQ(s.direct_upload_total.load(), 5u);
}

TEST(RuleMatchCounters, CountsPerKey) {
  RuleMatchCounters c;
  c.increment("DOMAIN", "DIRECT");
  c.increment("DOMAIN", "DIRECT");
  c.increment("MATCH", "PROXY");
  auto snap = c.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // The expected count is chosen by rule type, so the test does not depend on the order of the
  // entries.
  for (const auto& e : snap) EXPECT_EQ(e.count, e.rule_type == "DOMAIN" ? 2u : 1u);
}

}  // namespace
}  // namespace quarn::tunnel
