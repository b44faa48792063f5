// Two stacks back to back in process, on a simulated clock, through a
// seeded impairment layer: handshakes, checked bulk transfers both ways
// under loss, reordering and duplication, the closing orders, resets,
// zero windows, time-outs, UDP fragmentation and the stack's own answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <numeric>

#include "tests/wg-netstack/test_packets.h"
#include "tests/support/impair.h"
#include "wg-netstack/stack.h"

namespace quarn::ipstack {
namespace {

using netstack::Packet;
using test_support::Impairment;
using test_support::ImpairedLink;

using test_support::QueueDevice;

// A full segment's payload at MTU 1500 over IPv4: 1460 bytes less the
// timestamp option that both ends negotiate.
constexpr std::size_t kSeg = 1460 - 12;

struct Node {
  explicit Node(IpAddr a, StackConfig c = small_config()) : stack(c), addr(a) {
    IpAddr one[] = {a};
    EXPECT_TRUE(stack.set_addresses(one));
  }
  static StackConfig small_config() {
    StackConfig c;
    c.mtu = 1500;
    c.tcp.time_wait = 1'000'000;
    return c;
  }
  Stack stack;
  QueueDevice dev;
  IpAddr addr;
};

struct Pair {
  explicit Pair(Impairment ab = {}, Impairment ba = {})
      : a(IpAddr::v4(10, 0, 0, 1)), b(IpAddr::v4(10, 0, 0, 2)), link_ab(ab), link_ba(ba) {}

  // Every case checks that a stack never asks to be served at once when
  // serving it sends nothing: its task would spin without end.
  ~Pair() {
    EXPECT_EQ(idle_wakes, 0u) << "a stack asked for service at once after a pass that sent nothing, first at "
                              << first_idle_wake << " us";
  }

  Node a, b;
  ImpairedLink link_ab, link_ba;
  Instant now = 1'000'000;
  std::uint64_t idle_wakes = 0;
  Instant first_idle_wake = 0;
  // Sees each packet a sends, at the instant it leaves.
  std::function<void(const Packet&)> watch_ab;
  // True for a packet b sends that the link loses.
  std::function<bool(const Packet&)> drop_ba;

  bool step() {
    for (Node* n : {&a, &b}) {
      while (n->stack.ingress_one(n->dev, now) != Stack::Ingress::Nothing) {
      }
      if (!n->stack.egress(n->dev, now)) {
        if (auto at = n->stack.poll_at(now); at && *at <= now && idle_wakes++ == 0) first_idle_wake = now;
      }
    }
    bool moved = !a.dev.out.empty() || !b.dev.out.empty();
    for (auto& p : std::exchange(a.dev.out, {})) {
      if (watch_ab) watch_ab(p);
      for (auto& q : link_ab.pass(p)) b.dev.in.push_back(q);
    }
    for (auto& p : std::exchange(b.dev.out, {})) {
      if (drop_ba && drop_ba(p)) continue;
      for (auto& q : link_ba.pass(p)) a.dev.in.push_back(q);
    }
    return moved;
  }

  // Steps until `done` or `limit` of simulated time passed.
  bool run_until(const std::function<bool()>& done, Instant limit = 120'000'000) {
    const Instant end = now + limit;
    while (now < end) {
      if (done()) return true;
      const bool moved = step();
      if (moved) {
        now += 200;  // a link of 200 us per hop
        continue;
      }
      std::optional<Instant> at;
      for (Node* n : {&a, &b}) {
        if (auto t = n->stack.poll_at(now)) at = at ? std::min(*at, *t) : *t;
      }
      if (!at) {
        for (auto& q : link_ab.flush()) b.dev.in.push_back(q);
        for (auto& q : link_ba.flush()) a.dev.in.push_back(q);
        now += 1000;
        continue;
      }
      now = std::max(now + 1, std::min(*at, now + 100'000));
    }
    return done();
  }

  // A connection whose rings keep their size both ways, so that a full one
  // leaves no room at all.
  struct Handles {
    SocketHandle c, s;
  };
  Handles connect_fixed(std::size_t ring) {
    TcpTuning fixed;
    fixed.receive_buffer_max = ring;
    fixed.send_buffer_max = ring;
    const auto [c, s] = connect(ring, fixed, fixed);
    return {c, s};
  }

  // A connection from a:40000 to a listener on b:80.
  std::pair<SocketHandle, SocketHandle> connect(std::size_t ring = 65536, TcpTuning client = {},
                                                TcpTuning server = {}) {
    TcpSocket l(ring, ring, server);
    EXPECT_TRUE(l.listen(SocketAddr(b.addr, 80)));
    const SocketHandle lh = b.stack.add(std::move(l));
    TcpSocket c(ring, ring, client);
    const SocketAddr local(a.addr, 40000), remote(b.addr, 80);
    EXPECT_FALSE(c.connect(local, remote, a.stack.initial_sequence(local, remote, now), 1500));
    const SocketHandle ch = a.stack.add(std::move(c));
    EXPECT_TRUE(run_until([&] {
      return a.stack.tcp(ch)->state() == TcpState::Established &&
             b.stack.tcp(lh)->state() == TcpState::Established;
    }));
    return {ch, lh};
  }
};

using test_support::pattern;

// Moves `data` from one socket to the other through the pair; returns what
// arrived.
std::vector<std::uint8_t> transfer(Pair& p, Stack& from, SocketHandle fh, Stack& to, SocketHandle th,
                                   const std::vector<std::uint8_t>& data, std::size_t read_chunk = 1 << 20) {
  std::size_t sent = 0;
  std::vector<std::uint8_t> got;
  p.run_until([&] {
    if (sent < data.size()) sent += from.tcp(fh)->send(std::span(data).subspan(sent));
    TcpSocket* r = to.tcp(th);
    std::size_t budget = read_chunk;
    while (budget > 0) {
      auto run = r->recv_contiguous();
      if (run.empty()) break;
      const std::size_t n = std::min(run.size(), budget);
      got.insert(got.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
      r->recv_consume(n, p.now);
      budget -= n;
    }
    return got.size() >= data.size();
  }, 600'000'000);
  if (got.size() < data.size()) {
    ADD_FAILURE() << "stalled: sender " << tcp_state_name(from.tcp(fh)->state()) << (from.tcp(fh)->timed_out() ? " timed out" : "")
                  << (from.tcp(fh)->was_reset() ? " reset" : "") << ", receiver " << tcp_state_name(to.tcp(th)->state())
                  << ", sent " << sent << ", send queue " << from.tcp(fh)->send_queue();
  }
  return got;
}

// Equal byte streams, or where they part.
::testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) return ::testing::AssertionFailure() << "bytes differ first at offset " << i;
  }
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes of " << want.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(StackPair, BulkBothWaysOnACleanLink) {
  Pair p;
  auto [c, s] = p.connect();
  const auto up = pattern(1 << 20, 1), down = pattern(700'001, 2);
  EXPECT_TRUE(same_bytes(transfer(p, p.a.stack, c, p.b.stack, s, up), up));
  EXPECT_TRUE(same_bytes(transfer(p, p.b.stack, s, p.a.stack, c, down), down));
}

TEST(StackPair, BulkUnderLossReorderAndDuplicates) {
  for (std::uint32_t seed : {3u, 17u, 99u}) {
    Impairment bad{0.03, 0.02, 0.03, seed};
    Pair p(bad, Impairment{0.02, 0.01, 0.02, seed + 1});
    auto [c, s] = p.connect();
    const auto up = pattern(400'000, seed);
    EXPECT_TRUE(same_bytes(transfer(p, p.a.stack, c, p.b.stack, s, up), up)) << "seed " << seed;
    const auto down = pattern(300'000, seed + 7);
    EXPECT_TRUE(same_bytes(transfer(p, p.b.stack, s, p.a.stack, c, down), down)) << "seed " << seed;
    EXPECT_GT(p.link_ab.dropped(), 0u);
  }
}

// Everything `r` holds in order, appended to `into` and consumed.
void drain(TcpSocket* r, std::vector<std::uint8_t>& into, Instant now) {
  for (auto run = r->recv_contiguous(); !run.empty(); run = r->recv_contiguous()) {
    into.insert(into.end(), run.begin(), run.end());
    r->recv_consume(run.size(), now);
  }
}

// Sends `data` from a to an echo on b that writes back what it reads, and
// reads the echo as it writes; what came back.
std::vector<std::uint8_t> echo_through(Pair& p, SocketHandle c, SocketHandle s, const std::vector<std::uint8_t>& data) {
  std::size_t sent = 0;
  std::vector<std::uint8_t> pending, got;
  p.run_until([&] {
    TcpSocket* a = p.a.stack.tcp(c);
    TcpSocket* b = p.b.stack.tcp(s);
    if (sent < data.size()) sent += a->send(std::span(data).subspan(sent));
    drain(b, pending, p.now);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(b->send(pending)));
    drain(a, got, p.now);
    return got.size() >= data.size();
  });
  return got;
}

// An echo through loss, duplication and reordering each way, with either
// congestion controller on both senders: what comes back is what went out.
TEST(StackPair, EchoUnderLossAndReorderWithEitherController) {
  for (const auto controller : {TcpTuning::Controller::Model, TcpTuning::Controller::Cubic}) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(::testing::Message() << (controller == TcpTuning::Controller::Cubic ? "CUBIC" : "model-based")
                                        << ", seed " << seed);
      Pair p(Impairment{0.05, 0.01, 0.07, seed}, Impairment{0.05, 0.01, 0.07, seed + 100});
      TcpTuning t;
      t.controller = controller;
      auto [c, s] = p.connect(65536, t, t);
      EXPECT_EQ(p.a.stack.tcp(c)->controller() == nullptr, controller == TcpTuning::Controller::Cubic);
      const auto data = pattern(400'000, seed);
      EXPECT_TRUE(same_bytes(echo_through(p, c, s, data), data));
      EXPECT_GT(p.link_ab.dropped(), 0u);
      EXPECT_GT(p.link_ba.dropped(), 0u);
      EXPECT_GT(p.a.stack.tcp(c)->counters().retransmitted, 0u);
    }
  }
}

// The TCP segments among `packets`.
std::vector<wire::TcpSegment> tcp_segments(const std::vector<Packet>& packets) {
  std::vector<wire::TcpSegment> out;
  for (const Packet& q : packets) {
    auto parsed = wire::parse_packet(q.bytes());
    if (!parsed || parsed->protocol != wire::kProtoTcp) continue;
    if (auto seg = wire::read_tcp_segment(parsed->payload)) out.push_back(*seg);
  }
  return out;
}

// A whole window arriving past a lost segment is taken in before the next
// egress pass; each of its segments still gets its own pure duplicate
// acknowledgement, or the sender never counts three and waits for its
// retransmission timer instead of retransmitting fast.
TEST(StackPair, EverySegmentPastAHoleGetsItsDuplicateAck) {
  Pair p;
  auto [c, s] = p.connect();
  const auto data = pattern(6 * kSeg, 3);
  ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
  p.a.stack.egress(p.a.dev, p.now);
  std::vector<Packet> burst;
  for (Packet& q : std::exchange(p.a.dev.out, {})) {
    auto parsed = wire::parse_packet(q.bytes());
    if (parsed && parsed->payload.size() > 20) burst.push_back(q);
  }
  ASSERT_EQ(burst.size(), 6u);
  for (std::size_t i = 1; i < burst.size(); ++i) p.b.dev.in.push_back(burst[i]);  // the first is lost
  while (p.b.stack.ingress_one(p.b.dev, p.now) != Stack::Ingress::Nothing) {
  }
  p.b.stack.egress(p.b.dev, p.now);
  const auto acks = tcp_segments(p.b.dev.out);
  ASSERT_EQ(acks.size(), 5u);
  for (const auto& a : acks) {
    EXPECT_TRUE(a.payload.empty());
    EXPECT_EQ(a.header.flags, wire::kTcpAck);
    EXPECT_EQ(a.header.acknowledgement, acks[0].header.acknowledgement);
    EXPECT_EQ(a.header.window, acks[0].header.window);
  }
  // They make the sender retransmit the hole at once, before any timer.
  for (Packet& q : std::exchange(p.b.dev.out, {})) p.a.dev.in.push_back(q);
  while (p.a.stack.ingress_one(p.a.dev, p.now) != Stack::Ingress::Nothing) {
  }
  p.a.stack.egress(p.a.dev, p.now);
  const auto lost = tcp_segments(burst).front();
  bool retransmitted = false;
  for (const auto& seg : tcp_segments(p.a.dev.out)) {
    if (seg.header.sequence == lost.header.sequence && seg.payload.size() == lost.payload.size()) retransmitted = true;
  }
  EXPECT_TRUE(retransmitted);
}

// The data segments of one egress pass of `node`, in the order sent.
std::vector<Packet> data_burst(Node& node, Instant now) {
  node.stack.egress(node.dev, now);
  std::vector<Packet> burst;
  for (Packet& q : std::exchange(node.dev.out, {})) {
    auto parsed = wire::parse_packet(q.bytes());
    if (!parsed || parsed->protocol != wire::kProtoTcp) continue;
    auto seg = wire::read_tcp_segment(parsed->payload);
    if (seg && !seg->payload.empty()) burst.push_back(q);
  }
  return burst;
}

void ingest(Node& node, std::vector<Packet> packets, Instant now) {
  for (Packet& q : packets) node.dev.in.push_back(std::move(q));
  while (node.stack.ingress_one(node.dev, now) != Stack::Ingress::Nothing) {
  }
}

// Data past a lost segment is kept and told to the sender in SACK blocks
// (both ends offered SACK in their SYNs), the block of the latest arrival
// first; the one retransmitted segment then fills the hole and the whole
// window is acknowledged at once.
TEST(StackPair, DataPastAHoleIsKeptAndReportedInSackBlocks) {
  Pair p;
  auto [c, s] = p.connect();
  const auto data = pattern(6 * kSeg, 4);
  ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
  const auto burst = data_burst(p.a, p.now);
  ASSERT_EQ(burst.size(), 6u);
  const auto segs = tcp_segments(burst);
  const std::uint32_t start = segs[0].header.sequence;
  const std::uint32_t end = start + static_cast<std::uint32_t>(data.size());
  // The second segment is lost and the fourth late: two blocks, the one of
  // the latest arrival (the sixth) first.
  ingest(p.b, {burst[0], burst[2], burst[4], burst[5]}, p.now);
  p.b.stack.egress(p.b.dev, p.now);
  const auto acks = tcp_segments(std::exchange(p.b.dev.out, {}));
  ASSERT_FALSE(acks.empty());
  const auto& before = acks.back();
  EXPECT_EQ(before.header.acknowledgement, segs[1].header.sequence);
  ASSERT_EQ(before.options.sack_count, 2u);
  EXPECT_EQ(before.options.sack[0].left, segs[4].header.sequence);
  EXPECT_EQ(before.options.sack[0].right, end);
  EXPECT_EQ(before.options.sack[1].left, segs[2].header.sequence);
  EXPECT_EQ(before.options.sack[1].right, segs[3].header.sequence);
  // Data the receiver sends meanwhile leaves the blocks out: full-sized
  // segments have no room for them within the MTU.
  const auto reply = pattern(3 * kSeg, 5);
  ASSERT_EQ(p.b.stack.tcp(s)->send(reply), reply.size());
  p.b.stack.egress(p.b.dev, p.now);
  const auto reply_packets = std::exchange(p.b.dev.out, {});
  for (const Packet& q : reply_packets) EXPECT_LE(q.bytes().size(), 1500u);
  std::size_t full = 0;
  for (const auto& seg : tcp_segments(reply_packets)) {
    if (seg.payload.size() == kSeg) ++full;
    if (!seg.payload.empty()) EXPECT_EQ(seg.options.sack_count, 0u);
  }
  EXPECT_EQ(full, 3u);
  ingest(p.a, reply_packets, p.now);
  // The fourth joins them into one.
  ingest(p.b, {burst[3]}, p.now);
  p.b.stack.egress(p.b.dev, p.now);
  const auto joined = tcp_segments(std::exchange(p.b.dev.out, {}));
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.back().header.acknowledgement, segs[1].header.sequence);
  ASSERT_EQ(joined.back().options.sack_count, 1u);
  EXPECT_EQ(joined.back().options.sack[0].left, segs[2].header.sequence);
  EXPECT_EQ(joined.back().options.sack[0].right, end);

  ingest(p.b, {burst[1]}, p.now);
  p.b.stack.egress(p.b.dev, p.now);
  const auto filled = tcp_segments(std::exchange(p.b.dev.out, {}));
  ASSERT_FALSE(filled.empty());
  EXPECT_EQ(filled.back().header.acknowledgement, end);
  EXPECT_EQ(filled.back().options.sack_count, 0u);
  EXPECT_EQ(p.b.stack.tcp(s)->recv_queue(), data.size());
}

// Goodput of 2 MiB on the simulated clock with random loss both ways: the
// losses are repaired by fast recovery (limited transmit, SACK, the probe
// for a lost retransmission) without falling back to the retransmission
// timer each time.
TEST(StackPair, GoodputUnderLossStaysNearTheCleanLink) {
  const auto data = pattern(2 << 20, 11);
  struct Run {
    double mbps = 0;
    std::uint64_t timeouts = 0;
  };
  auto goodput = [&](double loss, std::uint32_t seed, TcpTuning tuning) {
    Pair p(Impairment{loss, 0, 0, seed}, Impairment{loss, 0, 0, seed + 1});
    auto [c, s] = p.connect(65536, tuning, tuning);
    const Instant start = p.now;
    EXPECT_TRUE(same_bytes(transfer(p, p.a.stack, c, p.b.stack, s, data), data));
    // bytes per microsecond = MB/s
    return Run{double(data.size()) / double(p.now - start), p.a.stack.tcp(c)->counters().timeouts};
  };
  // The clean link's figure with rings that stay at 64 KiB (the windows
  // of the lossy runs grow past it).
  TcpTuning fixed;
  fixed.receive_buffer_max = fixed.send_buffer_max = 65536;
  const double clean = goodput(0, 1, fixed).mbps;
  for (const double loss : {0.01, 0.05}) {
    for (const std::uint32_t seed : {5u, 6u, 7u}) {
      const Run g = goodput(loss, seed, {});
      std::printf("loss %.2f, seed %u: %.2f MB/s, clean link %.2f MB/s, %llu timeouts\n", loss, seed, g.mbps, clean,
                  static_cast<unsigned long long>(g.timeouts));
      // Going back to the timer on most losses gave 2-22 MB/s at 1 % and
      // 0.3-0.4 MB/s at 5 % (against about 94 MB/s clean).
      EXPECT_GT(g.mbps, clean * (loss < 0.02 ? 0.25 : 0.03)) << "loss " << loss << " seed " << seed;
      if (loss < 0.02) EXPECT_EQ(g.timeouts, 0u) << "seed " << seed;
    }
  }
}

// Past the controller's start the sender paces what it sends: no more than
// its burst allowance leaves at one instant, where unpaced a window's worth
// of acknowledgements arriving together lets a window's worth out at once.
// In slow start and the model's startup it is not paced. The receiver's
// window stays at 64 KiB, so that the model's rate levels off and its
// startup ends; transfers stay exact.
TEST(StackPair, PacedPastTheStartWithinTheBurstAllowance) {
  using Controller = TcpTuning::Controller;
  struct Row {
    const char* name;
    Controller controller;
    double loss;
    bool pacing;
    bool want_paced;
  };
  const Row rows[] = {
      {"model-based, clean link", Controller::Model, 0, true, true},
      {"model-based, 1 % loss", Controller::Model, 0.01, true, true},
      {"CUBIC, 1 % loss", Controller::Cubic, 0.01, true, true},
      {"CUBIC, clean link: never out of slow start", Controller::Cubic, 0, true, false},
      {"model-based, pacing off", Controller::Model, 0, false, false},
      {"CUBIC, 1 % loss, pacing off", Controller::Cubic, 0.01, false, false},
  };
  const auto data = pattern(3 << 20, 17);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TcpTuning sender;
    sender.controller = row.controller;
    sender.pacing = row.pacing;
    sender.pacing_burst_time = 0;  // the burst in segments alone (the rates here are high)
    TcpTuning receiver;
    receiver.receive_buffer_max = 65536;
    Pair p(Impairment{row.loss, 0, 0, 21}, Impairment{row.loss, 0, 0, 22});
    auto [c, s] = p.connect(65536, sender, receiver);
    const TcpSocket* tx = p.a.stack.tcp(c);
    Instant at = -1;
    std::size_t here = 0, most_paced = 0, most_unpaced = 0, paced_segments = 0;
    bool paced_in_start = false;
    // The paced rate against the window's (the gain times the window per
    // smoothed round trip): never below it; for CUBIC it is that rate.
    double least_ratio = 1e9, most_ratio = 0;
    p.watch_ab = [&](const Packet& q) {
      auto parsed = wire::parse_packet(q.bytes());
      if (!parsed || parsed->protocol != wire::kProtoTcp) return;
      auto seg = wire::read_tcp_segment(parsed->payload);
      if (!seg || seg->payload.empty()) return;
      if (p.now != at) {
        at = p.now;
        here = 0;
      }
      ++here;
      if (tx->pacing_rate() > 0) {
        ++paced_segments;
        most_paced = std::max(most_paced, here);
        const bool started = row.controller == Controller::Model
                                 ? tx->controller()->full_pipe()
                                 : tx->counters().fast_recoveries + tx->counters().timeouts > 0;
        if (!started) paced_in_start = true;
        const double window_rate =
            sender.pacing_gain * double(tx->congestion_window()) * 1e6 / double(tx->srtt());
        least_ratio = std::min(least_ratio, tx->pacing_rate() / window_rate);
        most_ratio = std::max(most_ratio, tx->pacing_rate() / window_rate);
      } else {
        most_unpaced = std::max(most_unpaced, here);
      }
    };
    EXPECT_TRUE(same_bytes(transfer(p, p.a.stack, c, p.b.stack, s, data), data));
    p.watch_ab = nullptr;
    std::printf("%s: %zu paced segments, at most %zu at one instant paced, %zu unpaced; paced rate %.2f-%.2f of "
                "the window's\n",
                row.name, paced_segments, most_paced, most_unpaced, paced_segments ? least_ratio : 0.0, most_ratio);
    EXPECT_FALSE(paced_in_start);
    if (row.want_paced) {
      EXPECT_GT(paced_segments, data.size() / kSeg / 2);
      // The burst, one repair that may not wait and one tail-loss probe.
      EXPECT_LE(most_paced, sender.pacing_burst + 2u);
      EXPECT_GE(least_ratio, 1 - 1e-9);
      if (row.controller == Controller::Cubic) EXPECT_LE(most_ratio, 1 + 1e-9);
    } else {
      EXPECT_EQ(paced_segments, 0u);
    }
    // Unpaced, the bunched acknowledgements do release more than the
    // allowance at once: the bound above is the pacer's doing.
    if (!row.pacing) EXPECT_GT(most_unpaced, sender.pacing_burst + 2u);
  }
}

// What the SYNs negotiate: SACK, window scaling with the shift that covers
// the largest receive ring, and timestamps when both ends offer them (the
// segment then carries 12 bytes less payload).
TEST(StackPair, WindowScalingTimestampsAndSackAreNegotiated) {
  struct Case {
    const char* name;
    TcpTuning client, server;
    bool timestamps;
    std::uint8_t client_shift, server_shift;
  };
  TcpTuning no_ts;
  no_ts.timestamps = false;
  TcpTuning small;
  small.receive_buffer_max = 65535;
  const Case cases[] = {
      {"defaults", {}, {}, true, 8, 8},
      {"client without timestamps", no_ts, {}, false, 8, 8},
      {"server without timestamps", {}, no_ts, false, 8, 8},
      // (64 KiB itself needs a shift of 1.)
      {"a server ring that never grows past 64 KiB", {}, small, true, 8, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    auto [c, s] = p.connect(65536, k.client, k.server);
    const TcpSocket& a = *p.a.stack.tcp(c);
    const TcpSocket& b = *p.b.stack.tcp(s);
    EXPECT_TRUE(a.sack_enabled() && b.sack_enabled());
    EXPECT_EQ(a.timestamps_enabled(), k.timestamps);
    EXPECT_EQ(b.timestamps_enabled(), k.timestamps);
    EXPECT_EQ(a.receive_window_shift(), k.client_shift);
    EXPECT_EQ(b.receive_window_shift(), k.server_shift);
    EXPECT_EQ(a.send_window_shift(), k.server_shift);
    EXPECT_EQ(b.send_window_shift(), k.client_shift);
    const auto data = pattern(3 * 1460, 1);
    ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
    const auto burst = tcp_segments(data_burst(p.a, p.now));
    ASSERT_FALSE(burst.empty());
    EXPECT_EQ(burst.front().payload.size(), k.timestamps ? 1448u : 1460u);
    EXPECT_EQ(burst.front().options.timestamp.has_value(), k.timestamps);
  }
}

// Every segment carries a timestamp whose echo is the peer's latest one
// (RFC 7323), and the sender's round-trip time follows the acknowledged
// pieces.
TEST(StackPair, TimestampsAreEchoedAndTheRoundTripIsMeasured) {
  Pair p;
  auto [c, s] = p.connect();
  const auto data = pattern(2 * kSeg, 2);
  ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
  const auto sent = data_burst(p.a, p.now);
  const auto segs = tcp_segments(sent);
  ASSERT_EQ(segs.size(), 2u);
  ASSERT_TRUE(segs[1].options.timestamp);
  p.now += 5'000;
  ingest(p.b, sent, p.now);
  p.b.stack.egress(p.b.dev, p.now);
  const auto acks = tcp_segments(p.b.dev.out);
  ASSERT_FALSE(acks.empty());
  ASSERT_TRUE(acks.back().options.timestamp);
  EXPECT_EQ(acks.back().options.timestamp->second, segs[1].options.timestamp->first);
  EXPECT_GT(static_cast<std::int32_t>(acks.back().options.timestamp->first - segs[0].options.timestamp->second), 0);
  p.now += 5'000;
  const Instant srtt_before = p.a.stack.tcp(c)->srtt();
  ingest(p.a, std::exchange(p.b.dev.out, {}), p.now);
  // The pieces went out 10 ms before this acknowledgement: one RFC 6298
  // sample of 10 ms.
  EXPECT_EQ(p.a.stack.tcp(c)->srtt(), (7 * srtt_before + 10'000) / 8);
}

// The receive window follows the path: a reader that keeps up makes the
// receive ring grow from its configured size (and the sender's ring with
// its window), up to the largest size; the bytes stay exact under loss,
// reordering and duplication.
TEST(StackPair, WindowsGrowWithThePathAndTransfersStayExact) {
  for (const std::uint32_t seed : {21u, 22u}) {
    Pair p(Impairment{0.01, 0.01, 0.01, seed}, Impairment{0.01, 0.01, 0.01, seed + 1});
    auto [c, s] = p.connect();
    const auto data = pattern(8 << 20, seed);
    EXPECT_TRUE(same_bytes(transfer(p, p.a.stack, c, p.b.stack, s, data), data)) << "seed " << seed;
    const TcpSocket& a = *p.a.stack.tcp(c);
    const TcpSocket& b = *p.b.stack.tcp(s);
    EXPECT_GT(b.receive_capacity(), 65536u);
    EXPECT_LE(b.receive_capacity(), TcpTuning{}.receive_buffer_max);
    EXPECT_GT(a.send_capacity(), 65536u);
    EXPECT_LE(a.send_capacity(), TcpTuning{}.send_buffer_max);
    EXPECT_GT(p.link_ab.dropped(), 0u);
  }
  // A reader that takes nothing leaves the ring at its size.
  Pair idle;
  const auto [ic, is] = idle.connect();
  const SocketHandle c = ic, s = is;
  const auto data = pattern(200'000, 5);
  std::size_t sent = 0;
  EXPECT_TRUE(idle.run_until([&] {
    sent += idle.a.stack.tcp(c)->send(std::span(data).subspan(sent));
    return idle.b.stack.tcp(s)->recv_queue() == 65536;
  }));
  EXPECT_EQ(idle.b.stack.tcp(s)->receive_capacity(), 65536u);
}

// A retransmission that is lost too is found by RACK once data sent after
// it is SACKed, and sent once more without waiting for the timer.
TEST(StackPair, ALostRetransmissionIsRepairedWithoutTheTimer) {
  Pair p;
  auto [c, s] = p.connect();
  const auto data = pattern(40 * kSeg, 9);
  ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
  const auto burst = data_burst(p.a, p.now);
  ASSERT_GE(burst.size(), 10u);
  const std::uint32_t lost = tcp_segments(burst)[2].header.sequence;
  int copies_of_lost = 0;
  // Each round the receiver gets what the sender sent, less the lost
  // segment's first two copies; its answers come back a millisecond later.
  std::vector<Packet> in_flight = burst;
  for (int round = 0; round < 40 && p.b.stack.tcp(s)->recv_queue() < data.size(); ++round) {
    std::vector<Packet> arrive;
    for (Packet& q : in_flight) {
      const auto seg = tcp_segments({q});
      if (!seg.empty() && !seg[0].payload.empty() && seg[0].header.sequence == lost && ++copies_of_lost <= 2) continue;
      arrive.push_back(q);
    }
    ingest(p.b, arrive, p.now);
    p.b.stack.egress(p.b.dev, p.now);
    p.now += 1'000;
    ingest(p.a, std::exchange(p.b.dev.out, {}), p.now);
    p.a.stack.egress(p.a.dev, p.now);
    in_flight = std::exchange(p.a.dev.out, {});
    if (in_flight.empty() && p.b.stack.tcp(s)->recv_queue() < data.size()) {
      const auto at = p.a.stack.poll_at(p.now);
      ASSERT_TRUE(at);
      p.now = std::max(p.now, *at);
      p.a.stack.egress(p.a.dev, p.now);
      in_flight = std::exchange(p.a.dev.out, {});
    }
  }
  ASSERT_EQ(p.b.stack.tcp(s)->recv_queue(), data.size());
  const auto& k = p.a.stack.tcp(c)->counters();
  EXPECT_EQ(copies_of_lost, 3);
  EXPECT_EQ(k.timeouts, 0u);
  EXPECT_GE(k.lost_retransmissions, 1u);
  EXPECT_EQ(k.tail_loss_probes, 0u);
}

// The sequence numbers of data segments among `packets`.
std::vector<std::uint32_t> data_sequences(const std::vector<Packet>& packets) {
  std::vector<std::uint32_t> out;
  for (const auto& seg : tcp_segments(packets)) {
    if (!seg.payload.empty()) out.push_back(seg.header.sequence);
  }
  return out;
}

// A sender resends only what its peer's SACK blocks leave out: the holes of
// one window in a single recovery (cases "recovery"), and after a timeout
// the lost segments but not the ones held past them (cases "timeout").
TEST(StackPair, OnlyTheLostSegmentsAreSentAgain) {
  struct Case {
    const char* name;
    std::size_t segments;
    std::vector<std::size_t> lost;
    bool one_round;  // every hole resent on the first duplicates
  };
  const Case cases[] = {
      {"recovery, two holes", 10, {0, 4}, true},
      {"recovery, three holes", 10, {2, 5, 8}, true},
      {"timeout, two holes", 4, {0, 2}, false},  // two duplicates: no fast retransmit
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p;
    auto [c, s] = p.connect();
    const auto data = pattern(k.segments * kSeg, 8);
    ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
    const auto burst = data_burst(p.a, p.now);
    ASSERT_EQ(burst.size(), k.segments);
    const auto seqs = data_sequences(burst);
    std::vector<Packet> arrived;
    std::vector<std::uint32_t> want;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      if (std::find(k.lost.begin(), k.lost.end(), i) == k.lost.end()) {
        arrived.push_back(burst[i]);
      } else {
        want.push_back(seqs[i]);
      }
    }
    // Each arrival past a hole is answered at once.
    std::vector<Packet> acks;
    for (Packet& q : arrived) {
      ingest(p.b, {q}, p.now);
      p.b.stack.egress(p.b.dev, p.now);
      for (Packet& a : std::exchange(p.b.dev.out, {})) acks.push_back(a);
    }
    ingest(p.a, acks, p.now);
    std::vector<std::uint32_t> resent;
    std::vector<std::uint32_t> first_round;
    // Until the receiver has it all: the sender's due sends (after its
    // timer, when nothing else is due) reach the receiver, whose answers
    // come back.
    for (int round = 0; round < 10 && p.b.stack.tcp(s)->recv_queue() < data.size(); ++round) {
      p.a.stack.egress(p.a.dev, p.now);
      if (p.a.dev.out.empty()) {
        const auto at = p.a.stack.poll_at(p.now);
        ASSERT_TRUE(at);
        p.now = std::max(p.now, *at);
        p.a.stack.egress(p.a.dev, p.now);
      }
      auto sent = std::exchange(p.a.dev.out, {});
      for (auto q : data_sequences(sent)) resent.push_back(q);
      if (round == 0) first_round = resent;
      ingest(p.b, sent, p.now);
      p.b.stack.egress(p.b.dev, p.now);
      ingest(p.a, std::exchange(p.b.dev.out, {}), p.now);
    }
    ASSERT_EQ(p.b.stack.tcp(s)->recv_queue(), data.size());
    std::vector<std::uint8_t> got(data.size());
    auto run = p.b.stack.tcp(s)->recv_contiguous();
    got.assign(run.begin(), run.end());
    if (got.size() < data.size()) {
      p.b.stack.tcp(s)->recv_consume(got.size(), p.now);
      auto rest = p.b.stack.tcp(s)->recv_contiguous();
      got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_TRUE(same_bytes(got, data));
    EXPECT_EQ(resent, want);
    if (k.one_round) EXPECT_EQ(first_round, want);
  }
}

// A FIN that arrives past a hole is kept: when the hole is filled the
// stream ends without the peer sending its FIN again.
TEST(StackPair, FinPastAHoleTakesEffectWhenTheHoleFills) {
  for (const bool fin_alone : {false, true}) {
    SCOPED_TRACE(fin_alone ? "FIN in a segment of its own" : "FIN on the last data segment");
    Pair p;
    auto [c, s] = p.connect();
    const auto data = pattern(3 * kSeg, 6);
    ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
    std::vector<Packet> burst;
    if (fin_alone) {
      burst = data_burst(p.a, p.now);
      p.a.stack.tcp(c)->close();
      p.a.stack.egress(p.a.dev, p.now);
      for (Packet& q : std::exchange(p.a.dev.out, {})) burst.push_back(q);
    } else {
      p.a.stack.tcp(c)->close();
      burst = data_burst(p.a, p.now);
    }
    const auto segs = tcp_segments(burst);
    ASSERT_TRUE(segs.back().header.flags & wire::kTcpFin);
    ASSERT_GE(burst.size(), 3u);
    // The first segment is late: everything else, the FIN included, first.
    ingest(p.b, std::vector<Packet>(burst.begin() + 1, burst.end()), p.now);
    EXPECT_FALSE(p.b.stack.tcp(s)->fin_received());
    ingest(p.b, {burst[0]}, p.now);
    EXPECT_TRUE(p.b.stack.tcp(s)->fin_received());
    EXPECT_EQ(p.b.stack.tcp(s)->state(), TcpState::CloseWait);
    EXPECT_EQ(p.b.stack.tcp(s)->recv_queue(), data.size());
    // The acknowledgement covers the FIN.
    p.b.stack.egress(p.b.dev, p.now);
    const auto acks = tcp_segments(std::exchange(p.b.dev.out, {}));
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().header.acknowledgement,
              segs.front().header.sequence + static_cast<std::uint32_t>(data.size()) + 1);
  }
}

TEST(StackPair, ZeroWindowWithASlowReader) {
  Pair p;
  auto [c, s] = p.connect(8192);
  const auto data = pattern(100'000, 5);
  std::size_t sent = 0;
  // Nobody reads: the window closes and the sender stalls with data queued.
  p.run_until([&, &c = c] {
    sent += p.a.stack.tcp(c)->send(std::span(data).subspan(sent));
    return false;
  }, 5'000'000);
  EXPECT_EQ(p.b.stack.tcp(s)->recv_queue(), 8192u);
  EXPECT_LT(sent, data.size());
  EXPECT_EQ(p.a.stack.tcp(c)->state(), TcpState::Established);  // probes keep it alive
  // Then a reader that takes 1000 bytes per step.
  std::vector<std::uint8_t> got;
  p.run_until([&, &s = s, &c = c] {
    if (sent < data.size()) sent += p.a.stack.tcp(c)->send(std::span(data).subspan(sent));
    TcpSocket* r = p.b.stack.tcp(s);
    auto run = r->recv_contiguous();
    const std::size_t n = std::min<std::size_t>(run.size(), 1000);
    got.insert(got.end(), run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
    r->recv_consume(n, p.now);
    return got.size() >= data.size();
  }, 600'000'000);
  EXPECT_TRUE(same_bytes(got, data));
}

// An echo that reads again only once all it read went back (as a kernel
// echo does) and a reader that stalls: both windows close, and the zero-
// window probe goes out past the echo's closed window. When the reader
// comes back, its window update is the echo's only way out (the echo's
// own writes wait for it, and its window stays closed till they go): it
// must carry a sequence number that a closed window takes, so the echo
// sends again at once, not at the probe's next, backed-off timeout.
TEST(StackPair, AWindowUpdateReachesAnEchoWithAClosedWindow) {
  Pair p;
  const auto h = p.connect_fixed(8192);
  const SocketHandle c = h.c, s = h.s;
  const auto data = pattern(300'000, 9);
  std::size_t sent = 0;
  std::vector<std::uint8_t> held;  // what the echo read and has yet to send back
  std::vector<std::uint8_t> got;
  bool reading = false;
  std::uint64_t timeouts_seen = 0;
  auto serve = [&] {
    TcpSocket* t = p.a.stack.tcp(c);
    if (sent < data.size()) sent += t->send(std::span(data).subspan(sent));
    if (reading) drain(t, got, p.now);
    TcpSocket* e = p.b.stack.tcp(s);
    for (;;) {
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(e->send(held)));
      const auto run = e->recv_contiguous();
      if (!held.empty() || run.empty()) break;
      held.assign(run.begin(), run.end());
      e->recv_consume(run.size(), p.now);
    }
  };
  // The reader stalls till both windows are closed and the probe has timed
  // out three times; it comes back just after a timeout, when the probe's
  // next one is at least 1.6 s away.
  ASSERT_TRUE(p.run_until([&] {
    serve();
    const TcpSocket* t = p.a.stack.tcp(c);
    const bool just_timed_out = t->counters().timeouts > timeouts_seen;
    timeouts_seen = t->counters().timeouts;
    return just_timed_out && t->counters().timeouts >= 3 && t->send_window() == 0 &&
           t->recv_queue() == t->receive_capacity() && p.b.stack.tcp(s)->send_window() == 0;
  }, 60'000'000));
  reading = true;
  const Instant back_at = p.now;
  ASSERT_TRUE(p.run_until([&] {
    serve();
    return p.b.stack.tcp(s)->send_window() > 0;
  }, 60'000'000));
  // Well inside the shortest retransmission timeout (200 ms): the update
  // did it, not a timer.
  EXPECT_LT(p.now - back_at, 50'000);
  p.run_until([&] {
    serve();
    return got.size() >= data.size();
  }, 600'000'000);
  EXPECT_TRUE(same_bytes(got, data));
}

// A receiver that keeps its window closed for two minutes answers every
// probe. When it reads at last, its window update is lost: the sender's
// next probe, which finds the window open, comes within the bound for a
// peer that answers, not after a timeout backed off to its maximum.
TEST(StackPair, AnAnsweredZeroWindowIsProbedWithinABound) {
  Pair p;
  const auto h = p.connect_fixed(8192);
  const SocketHandle c = h.c, s = h.s;
  const auto data = pattern(100'000, 10);
  std::size_t sent = 0;
  std::uint64_t timeouts_seen = 0;
  const Instant closed_from = p.now;
  std::optional<Instant> probed_at;
  // Nobody reads; the stall ends a second after a probe's timeout, once
  // its answer and the tail-loss probe's are in and the next probe is as
  // far away as it gets.
  ASSERT_TRUE(p.run_until([&] {
    sent += p.a.stack.tcp(c)->send(std::span(data).subspan(sent));
    const TcpSocket* t = p.a.stack.tcp(c);
    if (t->counters().timeouts > timeouts_seen && p.now - closed_from > 120'000'000) probed_at = p.now;
    timeouts_seen = t->counters().timeouts;
    return probed_at && p.now - *probed_at >= 1'000'000;
  }, 300'000'000));
  EXPECT_EQ(p.a.stack.tcp(c)->send_window(), 0u);
  EXPECT_EQ(p.a.stack.tcp(c)->state(), TcpState::Established);
  EXPECT_GE(p.a.stack.tcp(c)->counters().timeouts, 8u);
  bool update_lost = false;
  p.drop_ba = [&](const Packet&) { return !std::exchange(update_lost, true); };
  std::vector<std::uint8_t> got;
  auto read = [&] { drain(p.b.stack.tcp(s), got, p.now); };
  read();
  const Instant read_at = p.now;
  ASSERT_TRUE(p.run_until([&] { return p.a.stack.tcp(c)->send_window() > 0; }, 120'000'000));
  EXPECT_TRUE(update_lost);
  EXPECT_LE(p.now - read_at, TcpTuning{}.zero_window_probe_max + 100'000);
  p.run_until([&] {
    if (sent < data.size()) sent += p.a.stack.tcp(c)->send(std::span(data).subspan(sent));
    read();
    return got.size() >= data.size();
  }, 600'000'000);
  EXPECT_TRUE(same_bytes(got, data));
}

// An IPv4 acknowledgement with `block` added to its SACK blocks: the same
// acknowledgement from a peer that reports data it will not keep.
Packet with_sack_block(const Packet& ack, wire::SackBlock block) {
  const auto parsed = wire::parse_packet(ack.bytes());
  EXPECT_TRUE(parsed && parsed->version == 4);
  auto seg = *wire::read_tcp_segment(parsed->payload);
  seg.options.sack[seg.options.sack_count++] = block;
  std::uint8_t options[40];
  const std::size_t olen = wire::write_tcp_options(options, seg.options);
  seg.header.header_length = static_cast<std::uint8_t>(wire::kTcpHeaderLen + olen);
  std::vector<std::uint8_t> out(wire::kIpv4HeaderLen + seg.header.header_length);
  const std::uint32_t pseudo = wire::encode_network_header(out, 4, parsed->source.ip(), parsed->destination.ip(),
                                                           seg.header.header_length, 0, wire::kProtoTcp);
  const auto tcp = std::span(out).subspan(wire::kIpv4HeaderLen);
  wire::encode_tcp_header(tcp, seg.header);
  std::copy_n(options, olen, tcp.begin() + wire::kTcpHeaderLen);
  const wire::Bytes runs[] = {tcp};
  wire::put16(tcp.data() + 16, static_cast<std::uint16_t>(~wire::checksum_runs(pseudo, runs)));
  return Packet::copy_of(out);
}

// The peer reports in SACK blocks data that it then drops (a receiver short
// of memory may): its acknowledgements stop short of that data for good.
// The retransmission timeout sends it again, although reported held.
TEST(StackPair, ATimeoutResendsWhatThePeerReportedAndDropped) {
  Pair p;
  const auto h = p.connect_fixed(65536);
  const SocketHandle c = h.c, s = h.s;
  const auto data = pattern(6 * kSeg, 11);
  ASSERT_EQ(p.a.stack.tcp(c)->send(data), data.size());
  const auto burst = data_burst(p.a, p.now);
  ASSERT_EQ(burst.size(), 6u);
  const auto segs = tcp_segments(burst);
  const std::uint32_t end = segs[0].header.sequence + static_cast<std::uint32_t>(data.size());
  // Only the first segment arrives; the acknowledgement for it says the
  // other five are held too.
  ingest(p.b, {burst[0]}, p.now);
  p.now += 50'000;  // past the delayed acknowledgement
  p.b.stack.egress(p.b.dev, p.now);
  const auto acks = std::exchange(p.b.dev.out, {});
  ASSERT_EQ(acks.size(), 1u);
  ASSERT_EQ(tcp_segments(acks)[0].header.acknowledgement, segs[1].header.sequence);
  ingest(p.a, {with_sack_block(acks[0], {segs[1].header.sequence, end})}, p.now);
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(p.run_until([&] {
    drain(p.b.stack.tcp(s), got, p.now);
    return got.size() >= data.size();
  }, 30'000'000));
  EXPECT_TRUE(same_bytes(got, data));
  EXPECT_GE(p.a.stack.tcp(c)->counters().timeouts, 1u);
}

TEST(StackPair, ClosingInEveryOrder) {
  enum class Order { ClientFirst, ServerFirst, Both };
  for (Order o : {Order::ClientFirst, Order::ServerFirst, Order::Both}) {
    Pair p;
    auto [c, s] = p.connect();
    TcpSocket* cs = p.a.stack.tcp(c);
    TcpSocket* ss = p.b.stack.tcp(s);
    if (o != Order::ServerFirst) cs->close();
    if (o != Order::ClientFirst) ss->close();
    if (o == Order::ClientFirst) {
      ASSERT_TRUE(p.run_until([&] { return ss->state() == TcpState::CloseWait && cs->state() == TcpState::FinWait2; }));
      EXPECT_TRUE(ss->fin_received());
      ss->close();
    }
    if (o == Order::ServerFirst) {
      ASSERT_TRUE(p.run_until([&] { return cs->state() == TcpState::CloseWait; }));
      cs->close();
    }
    EXPECT_TRUE(p.run_until([&] { return cs->state() == TcpState::Closed && ss->state() == TcpState::Closed; }))
        << tcp_state_name(cs->state()) << " " << tcp_state_name(ss->state());
    EXPECT_FALSE(cs->was_reset());
    EXPECT_FALSE(ss->was_reset());
  }
}

TEST(StackPair, RefusalAndReset) {
  Pair p;
  TcpSocket c(4096, 4096);
  const SocketAddr local(p.a.addr, 40001), remote(p.b.addr, 81);
  ASSERT_FALSE(c.connect(local, remote, 1, 1500));
  auto h = p.a.stack.add(std::move(c));
  EXPECT_TRUE(p.run_until([&] { return p.a.stack.tcp(h)->state() == TcpState::Closed; }));
  EXPECT_TRUE(p.a.stack.tcp(h)->was_reset());

  auto [cc, ss] = p.connect();
  p.b.stack.tcp(ss)->abort();
  EXPECT_TRUE(p.run_until([&, &cc = cc] { return p.a.stack.tcp(cc)->state() == TcpState::Closed; }));
  EXPECT_TRUE(p.a.stack.tcp(cc)->was_reset());
}

// A segment outside the window in SYN-RECEIVED (here the handshake's last
// ACK with its sequence number moved far ahead) is answered with an ACK at
// once; the socket then asks for no service before its timers. The real ACK
// still completes the handshake.
TEST(StackPair, SynReceivedAnswersAnUnacceptableSegment) {
  Pair p;
  TcpSocket l(65536, 65536);
  ASSERT_TRUE(l.listen(SocketAddr(p.b.addr, 80)));
  const SocketHandle lh = p.b.stack.add(std::move(l));
  TcpSocket c(65536, 65536);
  const SocketAddr local(p.a.addr, 40003), remote(p.b.addr, 80);
  ASSERT_FALSE(c.connect(local, remote, 7, 1500));
  const SocketHandle ch = p.a.stack.add(std::move(c));
  p.a.stack.egress(p.a.dev, p.now);
  ingest(p.b, std::exchange(p.a.dev.out, {}), p.now);
  p.b.stack.egress(p.b.dev, p.now);  // the SYN-ACK
  ingest(p.a, std::exchange(p.b.dev.out, {}), p.now);
  p.a.stack.egress(p.a.dev, p.now);
  auto last = std::exchange(p.a.dev.out, {});
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(p.b.stack.tcp(lh)->state(), TcpState::SynReceived);

  const auto bytes = last[0].bytes();
  netstack::PacketBuffer moved(bytes.size());
  std::copy(bytes.begin(), bytes.end(), moved.data());
  std::uint8_t* tcp = moved.data() + wire::kIpv4HeaderLen;
  wire::put32(tcp + 4, wire::get32(tcp + 4) + 1'000'000);
  wire::put16(tcp + 16, 0);
  wire::put16(tcp + 16, wire::transport_checksum(std::span<const std::uint8_t>(tcp, bytes.size() - wire::kIpv4HeaderLen),
                                                 p.a.addr, p.b.addr, wire::kProtoTcp, 16));
  std::vector<Packet> forged;
  forged.push_back(std::move(moved).freeze(bytes.size()));
  ingest(p.b, std::move(forged), p.now);
  EXPECT_EQ(p.b.stack.tcp(lh)->state(), TcpState::SynReceived);
  EXPECT_TRUE(p.b.stack.egress(p.b.dev, p.now));
  const auto answer = tcp_segments(std::exchange(p.b.dev.out, {}));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].header.flags, wire::kTcpAck);
  const auto at = p.b.stack.poll_at(p.now);
  ASSERT_TRUE(at);
  EXPECT_GT(*at, p.now);

  ingest(p.b, std::move(last), p.now);
  EXPECT_EQ(p.b.stack.tcp(lh)->state(), TcpState::Established);
  EXPECT_EQ(p.a.stack.tcp(ch)->state(), TcpState::Established);
}

TEST(StackPair, SynRetransmissionGivesUp) {
  Pair p(Impairment{1.0, 0, 0, 1});
  TcpSocket c(4096, 4096);
  ASSERT_FALSE(c.connect(SocketAddr(p.a.addr, 40002), SocketAddr(p.b.addr, 80), 1, 1500));
  auto h = p.a.stack.add(std::move(c));
  EXPECT_TRUE(p.run_until([&] { return p.a.stack.tcp(h)->state() == TcpState::Closed; }, 600'000'000));
  EXPECT_TRUE(p.a.stack.tcp(h)->timed_out());
}

TEST(StackPair, InitialSequenceNumbersAreKeyedPerStack) {
  Stack one(StackConfig{}), two(StackConfig{});
  const SocketAddr l(IpAddr::v4(10, 0, 0, 1), 40000), r(IpAddr::v4(10, 0, 0, 2), 80);
  EXPECT_NE(one.initial_sequence(l, r, 0), two.initial_sequence(l, r, 0));
  EXPECT_NE(one.initial_sequence(l, r, 0), one.initial_sequence(l, SocketAddr(r.ip(), 81), 0));
  // The clock part moves one step per 4 microseconds.
  EXPECT_EQ(one.initial_sequence(l, r, 400) - one.initial_sequence(l, r, 0), 100u);
}

TEST(StackPair, StaleHandlesNeverReachAReusedSlot) {
  Stack s(StackConfig{});
  auto h1 = s.add(UdpSocket(1024, 4, SocketAddr(IpAddr::v4(10, 0, 0, 1), 5000)));
  s.remove(h1);
  auto h2 = s.add(UdpSocket(1024, 4, SocketAddr(IpAddr::v4(10, 0, 0, 1), 5001)));
  EXPECT_EQ(h1.index, h2.index);
  EXPECT_EQ(s.udp(h1), nullptr);
  ASSERT_NE(s.udp(h2), nullptr);
  EXPECT_EQ(s.tcp(h2), nullptr);  // other kind
}

TEST(StackPair, UdpFragmentedBothWaysAndPortUnreachable) {
  Pair p;
  auto ha = p.a.stack.add(UdpSocket(262144, 256, SocketAddr(p.a.addr, 5000)));
  auto hb = p.b.stack.add(UdpSocket(262144, 256, SocketAddr(p.b.addr, 6000)));
  const auto big = pattern(3000, 9);
  ASSERT_FALSE(p.a.stack.udp(ha)->send(SocketAddr(p.b.addr, 6000), big));
  std::optional<Datagram> d;
  ASSERT_TRUE(p.run_until([&] { return (d = p.b.stack.udp(hb)->recv()).has_value(); }));
  EXPECT_EQ(d->bytes, big);
  EXPECT_EQ(d->remote, SocketAddr(p.a.addr, 5000));
  EXPECT_EQ(p.b.stack.counters().reassembled, 1u);
  ASSERT_FALSE(p.b.stack.udp(hb)->send(d->remote, big));
  ASSERT_TRUE(p.run_until([&] { return (d = p.a.stack.udp(ha)->recv()).has_value(); }));
  EXPECT_EQ(d->bytes, big);

  // Unbound port: an ICMP port unreachable comes back to a raw listener.
  auto raw = p.a.stack.add(RawSocket(4, wire::kProtoIcmp, 4096, 8));
  ASSERT_FALSE(p.a.stack.udp(ha)->send(SocketAddr(p.b.addr, 6001), pattern(10, 1)));
  std::optional<std::vector<std::uint8_t>> icmp;
  ASSERT_TRUE(p.run_until([&] { return (icmp = p.a.stack.raw(raw)->recv()).has_value(); }));
  ASSERT_GE(icmp->size(), 28u);
  EXPECT_EQ((*icmp)[20], 3);
  EXPECT_EQ((*icmp)[21], 3);
}

TEST(StackPair, LoneFragmentsExpire) {
  Pair p(Impairment{0, 0, 0, 1});
  auto hb = p.b.stack.add(UdpSocket(262144, 256, SocketAddr(p.b.addr, 6000)));
  auto ha = p.a.stack.add(UdpSocket(262144, 256, SocketAddr(p.a.addr, 5000)));
  ASSERT_FALSE(p.a.stack.udp(ha)->send(SocketAddr(p.b.addr, 6000), pattern(3000, 2)));
  p.a.stack.egress(p.a.dev, p.now);
  ASSERT_EQ(p.a.dev.out.size(), 3u);
  p.b.dev.in.push_back(p.a.dev.out[0]);  // only the first fragment arrives
  p.a.dev.out.clear();
  p.b.stack.ingress_one(p.b.dev, p.now);
  ASSERT_TRUE(p.b.stack.poll_at(p.now));
  p.now += 31'000'000;
  p.b.stack.ingress_one(p.b.dev, p.now);
  EXPECT_EQ(p.b.stack.counters().fragments_expired, 1u);
  EXPECT_FALSE(p.b.stack.udp(hb)->recv());
}

TEST(StackPair, OversizedIpv6EgressIsDropped) {
  Node n(IpAddr::parse("fd00::1").value());
  auto h = n.stack.add(UdpSocket(262144, 256, SocketAddr(n.addr, 5000)));
  ASSERT_FALSE(n.stack.udp(h)->send(SocketAddr(IpAddr::parse("fd00::2").value(), 53), pattern(3000, 1)));
  n.stack.egress(n.dev, 0);
  EXPECT_TRUE(n.dev.out.empty());
  EXPECT_EQ(n.stack.counters().oversized_ipv6_dropped, 1u);
}

TEST(StackPair, PaddedPacketsAreCutToTheirIpLength) {
  Pair p;
  auto hb = p.b.stack.add(UdpSocket(4096, 4, SocketAddr(p.b.addr, 6000)));
  auto ha = p.a.stack.add(UdpSocket(4096, 4, SocketAddr(p.a.addr, 5000)));
  ASSERT_FALSE(p.a.stack.udp(ha)->send(SocketAddr(p.b.addr, 6000), pattern(10, 1)));
  p.a.stack.egress(p.a.dev, p.now);
  ASSERT_EQ(p.a.dev.out.size(), 1u);
  std::vector<std::uint8_t> padded(p.a.dev.out[0].bytes().begin(), p.a.dev.out[0].bytes().end());
  padded.resize(padded.size() + 17, 0xab);
  p.b.dev.in.push_back(Packet::copy_of(padded));
  p.b.stack.ingress_one(p.b.dev, p.now);
  auto d = p.b.stack.udp(hb)->recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes.size(), 10u);
}

}  // namespace
}  // namespace quarn::ipstack
