// TCP flows of the TUN runner: the live-flow registry and its eviction
// order, the idle watcher, sniffing the client's first bytes, the metadata
// a flow starts with, and the connection that replays the sniffed prefix.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_lock.h"
#include "common/heap_trim.h"
#include "common/sleep.h"
#include "common/task_tracker.h"
#include "listener/sniffer.h"
#include "tests/support/eventually.h"
#include "tests/support/run_task.h"
#include "tests/tun/fake_stream.h"
#include "tests/tun/holding_engine.h"
#include "tun/flow.h"
#include "tun/netstack_conn.h"
#include "tun/tcp_flow.h"
#include "tunnel/udp_nat.h"

namespace quarn::tun {
namespace tcp_flow_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeStream;
using test::FakeStreamState;
using test::HoldingEngine;

ActivityStamp stamp_at(std::uint64_t ms) { return std::make_shared<std::atomic<std::uint64_t>>(ms); }
// A stamp no refresh can write: the clock reads milliseconds since its
// first reading, 0 at first, so only a value it cannot reach yet shows a
// refresh.
constexpr std::uint64_t kNeverRefreshed = std::numeric_limits<std::uint64_t>::max();
bool refreshed(const ActivityStamp& a) { return a->load() <= tunnel::monotonic_ms(); }

TEST(TcpFlowRegistry, EvictsTheLeastRecentlyActiveFlowAtTheCap) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<std::uint64_t> stamps;  // flows 1, 2, ... in order of admission
    std::optional<std::uint64_t> victim_of_last;
    std::vector<std::uint64_t> left;
  };
  const Case cases[] = {
      // B (id 2) was active more recently than A (id 1): C evicts A.
      {"cap 2", 2, {100, 200, 300}, 1, {2, 3}},
      // Equal stamps: the older flow (smaller id) goes.
      {"equal stamps", 2, {100, 100, 100}, 1, {2, 3}},
      {"most recent first", 2, {300, 200, 100}, 2, {1, 3}},
      {"no cap", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    TcpFlowRegistry reg;
    std::vector<CancelToken> tokens;
    TcpFlowRegistry::Admitted last;
    for (std::uint64_t s : c.stamps) {
      tokens.emplace_back();
      last = reg.admit(TcpFlowRegistry::Entry{stamp_at(s), tokens.back()}, c.cap);
    }
    EXPECT_EQ(last.id, c.stamps.size()) << c.name;
    if (c.victim_of_last) {
      ASSERT_TRUE(last.victim) << c.name;
      EXPECT_TRUE(*last.victim == tokens[*c.victim_of_last - 1]) << c.name;
    } else {
      EXPECT_FALSE(last.victim) << c.name;
    }
    EXPECT_EQ(reg.size(), c.left.size()) << c.name;
    for (std::uint64_t id : c.left) EXPECT_TRUE(reg.contains(id)) << c.name << " id " << id;
  }
}

// A stack without room for another connection ends its own idlest flows,
// one for each connection it turned away; the other stacks' flows stay.
TEST(TcpFlowRegistry, EvictsTheIdlestFlowsOfOneStack) {
  struct Flow {
    std::uint64_t stamp;
    std::size_t stack;
  };
  struct Case {
    const char* name;
    std::vector<Flow> flows;  // ids 1, 2, ... in order of admission
    std::size_t stack;
    std::size_t count;
    std::vector<std::uint64_t> evicted;  // ids, the idlest first
  };
  const std::vector<Flow> mixed = {{500, 0}, {100, 1}, {300, 0}, {200, 1}, {100, 0}, {400, 1}};
  const Case cases[] = {
      {"one of stack 0", mixed, 0, 1, {5}},
      {"two of stack 1", mixed, 1, 2, {2, 4}},
      {"more than the stack has", mixed, 0, 10, {5, 3, 1}},
      {"a stack without flows", mixed, 2, 3, {}},
      {"none asked", mixed, 1, 0, {}},
      {"equal stamps: the older flow first", {{100, 0}, {100, 0}, {100, 0}}, 0, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    TcpFlowRegistry reg;
    std::vector<CancelToken> tokens;
    for (const Flow& f : c.flows) {
      tokens.emplace_back();
      reg.admit(TcpFlowRegistry::Entry{stamp_at(f.stamp), tokens.back(), f.stack}, 0);
    }
    const std::vector<CancelToken> victims = reg.evict_idlest(c.stack, c.count);
    ASSERT_EQ(victims.size(), c.evicted.size()) << c.name;
    for (std::size_t i = 0; i < victims.size(); ++i) {
      EXPECT_TRUE(victims[i] == tokens[c.evicted[i] - 1]) << c.name << " victim " << i;
      EXPECT_FALSE(reg.contains(c.evicted[i])) << c.name;
    }
    EXPECT_EQ(reg.size(), c.flows.size() - c.evicted.size()) << c.name;
  }
}

TEST(TcpFlowRegistry, LeaseUnregistersAndIdsNeverRepeat) {
  auto reg = std::make_shared<TcpFlowRegistry>();
  const auto a = reg->admit(TcpFlowRegistry::Entry{stamp_at(1), CancelToken()}, 0);
  {
    TcpFlowLease lease(reg, a.id);
    EXPECT_TRUE(reg->contains(a.id));
  }
  EXPECT_FALSE(reg->contains(a.id));
  // An evicted flow's lease finds nothing left to remove.
  const auto b = reg->admit(TcpFlowRegistry::Entry{stamp_at(1), CancelToken()}, 1);
  const auto c = reg->admit(TcpFlowRegistry::Entry{stamp_at(2), CancelToken()}, 1);
  EXPECT_TRUE(c.victim);
  { TcpFlowLease gone(reg, b.id); }
  EXPECT_TRUE(reg->contains(c.id));
  EXPECT_EQ(b.id, 2u);
  EXPECT_EQ(c.id, 3u);
}

// After a mass close the flows' memory goes back to the system: one trim
// once HeapTrimRule::kFlows of them have gone (and at most half is left),
// one more when none is left, none while they are open. Flows evicted by a
// stack without room count as lingering until their tasks end.
TEST(TcpFlowRegistry, AMassCloseTrimsTheHeap) {
  constexpr std::size_t kFlows = HeapTrimRule::kFlows + 16;
  struct Case {
    const char* name;
    std::size_t evicted;  // the idlest flows evicted first, before any lease goes
    // The registered flows and the leases left at each trim.
    std::vector<std::pair<std::size_t, std::size_t>> trims_at;
  };
  const Case cases[] = {
      {"leases go one by one", 0, {{16, 16}, {0, 0}}},
      {"all evicted, then their leases go", kFlows, {{0, kFlows}, {0, 0}}},
      {"all but 8 evicted, then the leases go", kFlows - 8, {{8, kFlows}, {0, 0}}},
      // 264 gone is too few for a trim until the registered ones go too.
      {"half evicted, then the leases go", kFlows / 2, {{16, 16}, {0, 0}}},
  };
  for (const Case& c : cases) {
    auto reg = std::make_shared<TcpFlowRegistry>();
    std::vector<std::optional<TcpFlowLease>> leases;
    for (std::size_t i = 0; i < kFlows; ++i) {
      const auto a = reg->admit(TcpFlowRegistry::Entry{stamp_at(i), CancelToken()}, 0);
      leases.emplace_back(std::in_place, reg, a.id);
    }
    EXPECT_EQ(reg->trims(), 0u) << c.name;
    std::vector<std::pair<std::size_t, std::size_t>> trims_at;
    std::size_t left = kFlows;
    std::uint64_t trims = 0;
    const auto note = [&] {
      if (reg->trims() == trims) return;
      trims = reg->trims();
      trims_at.emplace_back(reg->size(), left);
    };
    reg->evict_idlest(0, c.evicted);
    note();
    for (auto& lease : leases) {
      lease.reset();
      --left;
      note();
    }
    EXPECT_EQ(trims_at, c.trims_at) << c.name;
  }
}

TEST(WaitForTcpIdle, ClosesAnIdleFlowAndSparesABusyOne) {
  const auto out = test_support::run([]() -> Task<std::vector<std::int64_t>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::int64_t> out;
    // Idle since it was made: ends after about the timeout.
    const auto t0 = std::chrono::steady_clock::now();
    co_await wait_for_tcp_idle(stamp_at(tunnel::monotonic_ms()), 150ms);
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    // Kept busy for 600 ms by refreshes every 50 ms: still open then.
    auto busy = stamp_at(tunnel::monotonic_ms());
    auto keep_busy = [](ActivityStamp s) -> Task<void> {
      for (int i = 0; i < 12; ++i) {
        co_await sleep_for(50ms);
        refresh_activity(*s);
      }
    };
    auto r = co_await (wait_for_tcp_idle(busy, 200ms) || keep_busy(busy));
    out.push_back(static_cast<std::int64_t>(r.index()));
    co_return out;
  }());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_GE(out[0], 140);
  EXPECT_LT(out[0], 5000);
  EXPECT_EQ(out[1], 1);  // the busy side finished first
}

listener::SnifferRuntime sniffer(std::chrono::milliseconds timeout = 100ms) {
  SnifferConfig c;
  c.enable = true;
  c.timeout = timeout;
  return listener::SnifferRuntime(c);
}

Metadata flow_metadata(std::uint16_t port) {
  Metadata md;
  md.type = InboundType::Inner;
  md.destination_ip = IpAddr::v4(203, 0, 113, 7);
  md.destination_port = port;
  return md;
}

TEST(ReadSniffPrefix, StopsAtTheHostTheTimeoutOrTheLimit) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::vector<std::optional<std::string>> chunks;  // queued before sniffing
    std::string prefix;
    std::string sniffed;
    std::size_t left_queued;
  };
  const std::string head = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const Case cases[] = {
      {"host in two reads", 80, {std::string("GET / HTTP/1.1\r\nHo"), std::string("st: example.com\r\n\r\n")}, head,
       "example.com", 0},
      {"bytes after the head stay in the stream", 80, {head, std::string("body")}, head, "example.com", 1},
      // Nothing sent: dispatched after the timeout with an empty prefix.
      {"silent client", 80, {}, "", "", 0},
      {"end of stream", 80, {std::string("GE"), std::nullopt}, "GE", "", 1},
      // A complete head without a host: no more bytes can help.
      {"head without host", 80, {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("x")}, "GET / HTTP/1.1\r\n\r\n", "",
       1},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<FakeStreamState>();
    for (const auto& ch : c.chunks) st->push(ch);
    FakeStream stream(st);
    const auto sn = sniffer();
    Metadata md = flow_metadata(c.port);
    const auto prefix = test_support::run([](TcpStream& s, const listener::SnifferRuntime& sn,
                                             Metadata& md) -> Task<std::vector<std::uint8_t>> {
      co_return co_await read_sniff_prefix(s, sn, md);
    }(stream, sn, md));
    EXPECT_EQ(std::string(prefix.begin(), prefix.end()), c.prefix) << c.name;
    EXPECT_EQ(md.sniff_host.str(), c.sniffed) << c.name;
    EXPECT_EQ(st->chunks.size(), c.left_queued) << c.name;
  }
}

TEST(ReadSniffPrefix, ReadsAtMost8192Bytes) {
  // A TLS record that announces more than 8,192 bytes: reading stops at the
  // limit and the rest stays in the stream.
  std::string record = std::string("\x16\x03\x01\x40\x00", 5) + std::string(20000, '\x01');
  auto st = std::make_shared<FakeStreamState>();
  st->push(record);
  FakeStream stream(st);
  const auto sn = sniffer(5s);
  Metadata md = flow_metadata(443);
  const auto prefix = test_support::run([](TcpStream& s, const listener::SnifferRuntime& sn,
                                           Metadata& md) -> Task<std::vector<std::uint8_t>> {
    co_return co_await read_sniff_prefix(s, sn, md);
  }(stream, sn, md));
  EXPECT_EQ(prefix.size(), kSniffPrefixLimit);
  ASSERT_EQ(st->chunks.size(), 1u);
  EXPECT_EQ(st->chunks.front()->size(), record.size() - kSniffPrefixLimit);
}

// Once the read is parked, makes it readable and the deadline pass in one
// handler, in the given order: both completions then wait in the same turn
// of the loop.
Task<void> ready_together(std::shared_ptr<FakeStreamState> st, asio::steady_timer& deadline, std::string bytes,
                          bool deadline_first) {
  auto ex = co_await asio::this_coro::executor;
  while (st->reads == 0) co_await asio::post(ex, asio::use_awaitable);
  // A deadline in the past: the pending wait ends now, and so does any
  // later one.
  if (deadline_first) deadline.expires_at(asio::steady_timer::time_point::min());
  st->push(bytes);
  if (!deadline_first) deadline.expires_at(asio::steady_timer::time_point::min());
}

TEST(ReadSniffPrefix, BytesTheReadTookWhenTheDeadlineWinsTheSameTurnAreKept) {
  const std::string bytes = "GET / HTTP/1.1\r\nHost: exa";
  for (const bool deadline_first : {true, false}) {
    SCOPED_TRACE(deadline_first ? "deadline first" : "read first");
    auto st = std::make_shared<FakeStreamState>();
    FakeStream stream(st);
    const auto sn = sniffer(1h);
    Metadata md = flow_metadata(80);
    const auto prefix = test_support::run(
        [](TcpStream& s, std::shared_ptr<FakeStreamState> st, const listener::SnifferRuntime& sn, Metadata& md,
           std::string bytes, bool deadline_first) -> Task<std::vector<std::uint8_t>> {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer deadline(ex, 1h);
          asio::co_spawn(ex, ready_together(st, deadline, bytes, deadline_first), asio::detached);
          co_return co_await read_sniff_prefix(s, sn, md, deadline);
        }(stream, st, sn, md, bytes, deadline_first));
    // Every byte the stream gave up is in the prefix.
    EXPECT_EQ(std::string(prefix.begin(), prefix.end()), bytes);
    EXPECT_TRUE(st->chunks.empty());
  }
}

class OverrideEngine final : public EngineAccess {
 public:
  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return nullptr; }
  std::shared_ptr<dns::Resolver> resolver() const override { return nullptr; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return nullptr; }
  bool ipv6_enabled() const override { return true; }
  std::optional<IpAddr> destination_override(const IpAddr& ip) const override {
    if (ip == IpAddr::v4(203, 0, 113, 7)) return IpAddr::v4(10, 201, 0, 2);
    return std::nullopt;
  }
};

TEST(TcpFlowMetadata, InnerWithAddressesAndTheOverride) {
  OverrideEngine engine;
  const SocketAddr src(IpAddr::v4(198, 18, 0, 1), 40000);
  const Metadata md = tcp_flow_metadata(src, SocketAddr(IpAddr::v4(203, 0, 113, 7), 443), engine);
  EXPECT_EQ(md.network, Network::Tcp);
  EXPECT_EQ(md.type, InboundType::Inner);
  EXPECT_EQ(to_string(md.type), "Inner");
  EXPECT_EQ(md.source_ip, src.ip());
  EXPECT_EQ(md.source_port, 40000);
  EXPECT_EQ(md.destination_ip, IpAddr::v4(203, 0, 113, 7));
  EXPECT_EQ(md.destination_port, 443);
  EXPECT_EQ(md.dns_mode, DnsMode::Normal);
  EXPECT_EQ(md.dial_ip, IpAddr::v4(10, 201, 0, 2));
  EXPECT_TRUE(md.host.empty());
  EXPECT_TRUE(md.sniff_host.empty());
  EXPECT_FALSE(md.uid);
  // The override does not survive a cleaned copy for another dial.
  EXPECT_FALSE(md.pure().dial_ip);
  const Metadata other = tcp_flow_metadata(src, SocketAddr(IpAddr::v4(203, 0, 113, 8), 443), engine);
  EXPECT_FALSE(other.dial_ip);
}

// ---- the flow's task ------------------------------------------------------------------------

// A held flow's task ends, and leaves the registry, when the stack's flow
// token is cancelled and when an eviction cancels the flow's own token; a
// flow the eviction spares keeps running until the stack's token ends it.
TEST(DispatchAcceptedTcpStream, AFlowEndsWithTheStacksTokenOrItsEviction) {
  struct Case {
    const char* name;
    bool evict_first;
  };
  for (const Case c : {Case{"the stack stops", false}, Case{"an eviction, then the stack stops", true}}) {
    const bool ended = test_support::run([](bool evict_first) -> Task<bool> {
      const auto engine = std::make_shared<HoldingEngine>();
      const auto registry = std::make_shared<TcpFlowRegistry>();
      const auto dns_gate = std::make_shared<AsyncSemaphore>(1);
      FlowLimits limits;
      limits.tcp_flow_cap = 1;
      const TaskTracker tracker;
      const CancelToken stack;
      const FlowTaskContext ctx{tracker, stack, co_await asio::this_coro::executor};
      const auto flow = [](std::uint16_t port) {
        return AcceptedFlow{std::make_unique<FakeStream>(std::make_shared<FakeStreamState>()),
                            SocketAddr(IpAddr::v4(198, 18, 0, 1), port), SocketAddr(IpAddr::v4(203, 0, 113, 7), 80),
                            0};
      };
      dispatch_accepted_tcp_stream(flow(40000), engine, dns_gate, registry, limits, ctx);
      EXPECT_EQ(registry->size(), 1u);
      EXPECT_EQ(tracker.size(), 1u);
      if (evict_first) {
        // At the cap of one the second flow evicts the first, whose task
        // ends; the second one stays.
        dispatch_accepted_tcp_stream(flow(40001), engine, dns_gate, registry, limits, ctx);
        EXPECT_TRUE(co_await test_support::eventually([&] { return tracker.size() == 1; }));
        EXPECT_EQ(registry->size(), 1u);
        EXPECT_TRUE(registry->contains(2));
      }
      stack.cancel();
      co_return co_await test_support::eventually(
          [&] { return tracker.size() == 0 && registry->size() == 0; });
    }(c.evict_first));
    EXPECT_TRUE(ended) << c.name;
  }
}

// ---- the connection ------------------------------------------------------------------------

struct RecordingSink final : GatherSink {
  std::string got;
  std::size_t take = SIZE_MAX;  // bytes taken per write
  Task<IoResult<std::size_t>> write(ConstByteSpan data) override {
    const std::size_t n = std::min(take, data.size());
    got.append(reinterpret_cast<const char*>(data.data()), n);
    co_return n;
  }
  Task<IoResult<std::size_t>> write_vectored(std::span<const ConstByteSpan> bufs) override {
    co_return co_await write(bufs.empty() ? ConstByteSpan() : bufs[0]);
  }
};

TEST(NetstackConn, ReplaysThePrefixBeforeTheStream) {
  auto st = std::make_shared<FakeStreamState>();
  st->push(std::string("stream"));
  std::vector<std::uint8_t> prefix(300);
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(i);
  auto activity = stamp_at(kNeverRefreshed);
  NetstackConn conn(std::make_unique<FakeStream>(st), prefix, activity);
  const auto reads = test_support::run([](NetstackConn& c) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    std::array<std::uint8_t, 100> buf;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await c.poll_read(buf);
      EXPECT_TRUE(r);
      out.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
    }
    co_return out;
  }(conn));
  ASSERT_EQ(reads.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reads[i], std::string(reinterpret_cast<const char*>(prefix.data()) + 100 * i, 100)) << i;
  }
  EXPECT_EQ(reads[3], "stream");
  // Only the fourth read reached the stream.
  EXPECT_EQ(st->reads, 1u);
  EXPECT_TRUE(refreshed(activity));
}

TEST(NetstackConn, ActivityFollowsTransfersOnly) {
  auto st = std::make_shared<FakeStreamState>();
  st->push(std::nullopt);
  auto activity = stamp_at(kNeverRefreshed);
  NetstackConn conn(std::make_unique<FakeStream>(st), {}, activity);
  const auto out = test_support::run([](NetstackConn& c, ActivityStamp a) -> Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out;
    std::array<std::uint8_t, 16> buf;
    auto r = co_await c.poll_read(buf);  // end of stream
    out.push_back(r ? *r : 99);
    out.push_back(refreshed(a) ? 1 : 0);
    const std::uint8_t one = 'x';
    (void)co_await c.poll_write(ConstByteSpan(&one, 1));
    out.push_back(refreshed(a) ? 1 : 0);
    co_return out;
  }(conn, activity));
  EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(st->written, "x");
}

TEST(NetstackConn, GatherWritesThePrefixAndDeclinesForOtherStacks) {
  struct Case {
    const char* name;
    std::string prefix;
    std::size_t take;
    GatherResult::Status status;
    std::string got;
  };
  const Case cases[] = {
      {"no prefix, lwIP flow", "", SIZE_MAX, GatherResult::Status::NotHandled, ""},
      {"pending prefix", "hello", SIZE_MAX, GatherResult::Status::Written, "hello"},
      {"prefix partly taken", "hello", 2, GatherResult::Status::Written, "he"},
      {"prefix refused", "hello", 0, GatherResult::Status::Failed, ""},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<FakeStreamState>();
    NetstackConn conn(std::make_unique<FakeStream>(st), std::vector<std::uint8_t>(c.prefix.begin(), c.prefix.end()),
                      stamp_at(0));
    RecordingSink sink;
    sink.take = c.take;
    const GatherResult g = test_support::run([](NetstackConn& conn, RecordingSink& s) -> Task<GatherResult> {
      co_return co_await conn.poll_gather_write(s);
    }(conn, sink));
    EXPECT_EQ(g.status, c.status) << c.name;
    EXPECT_EQ(sink.got, c.got) << c.name;
    if (c.status == GatherResult::Status::Failed) {
      EXPECT_EQ(g.error.kind(), IoErrorKind::WriteZero) << c.name;
      EXPECT_EQ(g.error.to_string(), "remote accepted none of the sniffed prefix") << c.name;
    }
    EXPECT_EQ(conn.prefix_pending(), c.prefix.size() - c.got.size()) << c.name;
  }
}

}  // namespace tcp_flow_tests
}  // namespace quarn::tun
