// The flow layer's shared services: the TCP shard hash (and the IPv6
// extension headers it walks), capped warnings, flow tasks that end with
// the runner's token, and the joining of TCP fragments before steering.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/netstack/engine_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tun/flow.h"
#include "tun/steering.h"

namespace quarn::tun {
namespace flow_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::test::kPeer4;
using netstack::test::kPeer6;
using netstack::test::kVirtual4;
using netstack::test::kVirtual6;
using netstack::test::TcpSpec;
using netstack::test::ipv4_fragments;
using netstack::test::tcp_frame;

// FNV-1a as published, over the given bytes.
std::uint64_t fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

// An IPv4 TCP packet whose header carries `options` bytes of IP options.
std::vector<std::uint8_t> with_ip_options(const std::vector<std::uint8_t>& plain, std::size_t options) {
  std::vector<std::uint8_t> out(plain.begin(), plain.begin() + 20);
  out.insert(out.end(), options, 1);  // NOPs
  out.insert(out.end(), plain.begin() + 20, plain.end());
  out[0] = static_cast<std::uint8_t>(0x40 | ((20 + options) / 4));
  wire::put16(out.data() + 2, static_cast<std::uint16_t>(out.size()));
  return out;
}

// An IPv6 TCP packet behind one extension header of `type` and `len` bytes.
std::vector<std::uint8_t> with_extension(const std::vector<std::uint8_t>& plain, std::uint8_t type, std::size_t len) {
  std::vector<std::uint8_t> out(plain.begin(), plain.begin() + 40);
  std::vector<std::uint8_t> ext(len, 0);
  ext[0] = 6;
  ext[1] = static_cast<std::uint8_t>(type == 51 ? (len - 8) / 4 : len / 8 - 1);
  out.insert(out.end(), ext.begin(), ext.end());
  out.insert(out.end(), plain.begin() + 40, plain.end());
  out[6] = type;
  wire::put16(out.data() + 4, static_cast<std::uint16_t>(out.size() - 40));
  return out;
}

TEST(TcpFlowShard, HashesAddressesAndPortsOfUnfragmentedTcp) {
  const auto v4 = tcp_frame(TcpSpec{});
  const auto v4_options = with_ip_options(v4, 4);
  TcpSpec six;
  six.src = kPeer6;
  six.dst = kVirtual6;
  const auto v6 = tcp_frame(six);
  auto first_fragment = v4;
  first_fragment[6] |= 0x20;
  auto later_fragment = v4;
  later_fragment[7] = 1;
  auto dont_fragment = v4;
  dont_fragment[6] |= 0x40;
  auto udp = v4;
  udp[9] = 17;
  const auto v6_hop = with_extension(v6, 0, 8);
  const auto v6_dest = with_extension(v6, 60, 16);
  const auto v6_auth = with_extension(v6, 51, 12);
  const auto v6_fragment = with_extension(v6, 44, 8);

  const std::uint64_t v4_hash = fnv([&] {
    auto b = slice(v4, 12, 20);
    auto ports = slice(v4, 20, 24);
    b.insert(b.end(), ports.begin(), ports.end());
    return b;
  }());
  const std::uint64_t v6_hash = fnv(slice(v6, 8, 44));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::size_t shards;
    std::size_t expected;
  };
  const Case cases[] = {
      {"ipv4", v4, 7, v4_hash % 7},
      // The ports follow the options: bytes 24 to 27.
      {"ipv4 with options (header length 24)", v4_options, 7, v4_hash % 7},
      {"don't-fragment is ignored", dont_fragment, 7, v4_hash % 7},
      {"first fragment", first_fragment, 7, 0},
      {"later fragment", later_fragment, 7, 0},
      {"udp", udp, 7, 0},
      {"one shard", v4, 1, 0},
      {"empty", {}, 7, 0},
      {"ipv6", v6, 5, v6_hash % 5},
      {"ipv6 of 43 bytes", slice(v6, 0, 43), 5, 0},
      {"ipv6 of 44 bytes", slice(v6, 0, 44), 5, v6_hash % 5},
      // Extension headers are walked: the flow keeps its stack.
      {"ipv6 behind hop-by-hop", v6_hop, 5, v6_hash % 5},
      {"ipv6 behind destination options", v6_dest, 5, v6_hash % 5},
      {"ipv6 behind an authentication header", v6_auth, 5, v6_hash % 5},
      {"ipv6 fragment", v6_fragment, 5, 0},
      {"ipv6 extension header cut short", slice(v6_dest, 0, 50), 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcp_flow_shard(c.packet, c.shards), c.expected) << c.name;
  }
  // Both directions of a flow hash on their own (fields are not sorted).
  TcpSpec back;
  back.src = kVirtual4;
  back.dst = kPeer4;
  const auto reverse = tcp_frame(back);
  std::size_t differs = 0;
  for (std::size_t n = 2; n < 40; ++n) differs += tcp_flow_shard(reverse, n) != tcp_flow_shard(v4, n) ? 1 : 0;
  EXPECT_GT(differs, 0u);
}

TEST(WarnCapped, OncePerSecondPerSlot) {
  test_support::LogCapture logs;
  std::atomic<std::uint64_t> a{0};
  std::atomic<std::uint64_t> b{0};
  struct Step {
    std::atomic<std::uint64_t>* slot;
    std::uint64_t now;
    bool writes;
  };
  const Step steps[] = {
      // The first warning of a slot is written, even in the clock's first
      // millisecond.
      {&a, 0, true},
      {&a, 500, false},
      {&b, 500, true},  // another slot is not held back
      {&a, 999, false},
      {&a, 1000, true},
      {&a, 1500, false},
      {&a, 2000, true},
      {&b, 1499, false},
      {&b, 1500, true},
  };
  int written = 0;
  for (const Step& s : steps) {
    const bool w = warn_capped_at(*s.slot, "limit reached", s.now);
    EXPECT_EQ(w, s.writes) << "at " << s.now;
    written += w ? 1 : 0;
  }
  const auto lines = logs.with_message("limit reached");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(written));
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "quarn_mobile::tun");
}

TEST(WarnCapped, ConcurrentCallersWriteOneLine) {
  test_support::LogCapture logs;
  std::atomic<std::uint64_t> slot{0};
  std::atomic<int> wrote{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) wrote += warn_capped_at(slot, "busy", 5000) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrote.load(), 1);
  EXPECT_EQ(logs.with_message("busy").size(), 1u);
}

Task<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, 24h);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(SpawnFlowTask, EndsWithItsTokenAndLeavesTheTracker) {
  const bool ended = test_support::run_threaded([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tracker;
    CancelToken root;
    CancelToken flows = root.child();
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 20; ++i) {
      spawn_flow_task(tracker, flows, ex, [](std::shared_ptr<std::atomic<int>> finished) -> Task<void> {
        struct Count {
          std::shared_ptr<std::atomic<int>> n;
          ~Count() { ++*n; }
        } count{finished};
        co_await forever();
      }(finished));
    }
    EXPECT_EQ(tracker.size(), 20u);
    tracker.close();
    root.cancel();  // the runner's token; the flow token is its child
    co_await tracker.wait();
    co_return tracker.size() == 0 && finished->load() == 20;
  }());
  EXPECT_TRUE(ended);
}

TEST(SpawnFlowTask, AFutureThatFinishesLeavesAtOnce) {
  const std::size_t left = test_support::run([]() -> Task<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    TaskTracker tracker;
    CancelToken token;
    auto ran = std::make_shared<bool>(false);
    spawn_flow_task(tracker, token, ex, [](std::shared_ptr<bool> ran) -> Task<void> {
      *ran = true;
      co_return;
    }(ran));
    tracker.close();
    co_await tracker.wait();
    EXPECT_TRUE(*ran);
    EXPECT_FALSE(token.is_cancelled());
    co_return tracker.size();
  }());
  EXPECT_EQ(left, 0u);
}

// ---- joining fragments -------------------------------------------------------------------

std::vector<std::vector<std::uint8_t>> fragments6(const std::vector<std::uint8_t>& whole, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t data = whole.size() - 40;
  for (std::size_t at = 0; at < data; at += size) {
    const std::size_t n = std::min(size, data - at);
    std::vector<std::uint8_t> f(whole.begin(), whole.begin() + 40);
    f[6] = 44;
    std::uint8_t frag[8] = {whole[6], 0, 0, 0, 0, 0, 0x12, 0x34};
    const bool more = at + n < data;
    wire::put16(frag + 2, static_cast<std::uint16_t>(at | (more ? 1 : 0)));
    f.insert(f.end(), frag, frag + 8);
    f.insert(f.end(), whole.begin() + 40 + static_cast<std::ptrdiff_t>(at),
             whole.begin() + 40 + static_cast<std::ptrdiff_t>(at + n));
    wire::put16(f.data() + 4, static_cast<std::uint16_t>(f.size() - 40));
    out.push_back(std::move(f));
  }
  return out;
}

TEST(FragmentJoiner, JoinsFragmentsInAnyOrderIntoTheOriginalSegment) {
  TcpSpec spec;
  spec.flags = wire::kTcpAck | wire::kTcpPsh;
  spec.payload.assign(3000, 0);
  for (std::size_t i = 0; i < spec.payload.size(); ++i) spec.payload[i] = static_cast<std::uint8_t>(i * 7);
  const auto whole4 = tcp_frame(spec);
  spec.src = kPeer6;
  spec.dst = kVirtual6;
  const auto whole6 = tcp_frame(spec);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> whole;
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"ipv4 in order", whole4, ipv4_fragments(whole4, 1480), {0, 1, 2}},
      {"ipv4 reversed, one repeated", whole4, ipv4_fragments(whole4, 1480), {2, 1, 2, 0}},
      {"ipv6 last first", whole6, fragments6(whole6, 1232), {2, 0, 1}},
  };
  for (const Case& c : cases) {
    FragmentJoiner joiner;
    std::optional<netstack::Packet> joined;
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      const auto& piece = c.pieces[c.order[k]];
      ASSERT_TRUE(is_tcp_fragment(piece)) << c.name;
      auto got = joiner.add(piece, 100);
      if (k + 1 < c.order.size()) {
        EXPECT_FALSE(got) << c.name << " piece " << k;
      } else {
        joined = std::move(got);
      }
    }
    ASSERT_TRUE(joined) << c.name;
    const auto b = joined->bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), c.whole) << c.name;
    EXPECT_EQ(joiner.active(), 0u) << c.name;
    // Whole, it steers as the original would have.
    EXPECT_EQ(tcp_flow_shard(b, 4), tcp_flow_shard(c.whole, 4)) << c.name;
  }
  EXPECT_FALSE(is_tcp_fragment(whole4));
  EXPECT_FALSE(is_tcp_fragment(whole6));
}

TEST(FragmentJoiner, JoinsIcmpPiecesApartFromTcpOnes) {
  // The joiner looks at nothing above IP: an Echo request's pieces are
  // pieces of protocol 1 (58 over IPv6).
  TcpSpec spec;
  spec.payload.assign(3000, 0x21);
  auto tcp4 = tcp_frame(spec);
  auto icmp4 = tcp4;
  icmp4[9] = 1;
  wire::put16(icmp4.data() + 10, 0);
  wire::put16(icmp4.data() + 10, wire::internet_checksum(wire::Bytes(icmp4.data(), 20)));
  spec.src = kPeer6;
  spec.dst = kVirtual6;
  auto icmp6 = tcp_frame(spec);
  icmp6[6] = 58;
  const auto p4 = ipv4_fragments(icmp4, 1480);
  const auto t4 = ipv4_fragments(tcp4, 1480);
  const auto p6 = fragments6(icmp6, 1232);
  EXPECT_FALSE(is_tcp_fragment(p4[0]));
  EXPECT_FALSE(is_tcp_fragment(p6[0]));
  EXPECT_TRUE(is_joinable_fragment(p4[1], kJoinIcmp));
  EXPECT_TRUE(is_joinable_fragment(p6[1], kJoinIcmp));
  EXPECT_FALSE(is_joinable_fragment(t4[1], kJoinIcmp));
  EXPECT_FALSE(is_joinable_fragment(icmp4, kJoinIcmp));
  FragmentJoiner joiner;
  // Same identification and addresses, other protocol: two packets.
  EXPECT_FALSE(joiner.add(p4[0], 0));
  EXPECT_FALSE(joiner.add(t4[0], 0));
  EXPECT_FALSE(joiner.add(p4[1], 0));
  EXPECT_EQ(joiner.active(), 2u);
  auto joined4 = joiner.add(p4[2], 0);
  ASSERT_TRUE(joined4);
  EXPECT_EQ(std::vector<std::uint8_t>(joined4->bytes().begin(), joined4->bytes().end()), icmp4);
  std::optional<netstack::Packet> joined6;
  for (const auto& p : p6) joined6 = joiner.add(p, 0);
  ASSERT_TRUE(joined6);
  EXPECT_EQ(std::vector<std::uint8_t>(joined6->bytes().begin(), joined6->bytes().end()), icmp6);
  EXPECT_EQ(joiner.active(), 1u);  // the TCP packet still waits
}

TEST(FragmentJoiner, RefusesDisagreeingOverlapsAndExpires) {
  TcpSpec spec;
  spec.flags = wire::kTcpAck;
  spec.payload.assign(2000, 0x55);
  const auto whole = tcp_frame(spec);
  auto pieces = ipv4_fragments(whole, 1000);
  ASSERT_EQ(pieces.size(), 3u);
  {
    // A second copy of the first piece with other bytes drops the packet.
    FragmentJoiner joiner;
    auto changed = pieces[0];
    changed[30] ^= 0xff;
    EXPECT_FALSE(joiner.add(pieces[0], 0));
    EXPECT_FALSE(joiner.add(changed, 0));
    EXPECT_EQ(joiner.active(), 0u);
    EXPECT_FALSE(joiner.add(pieces[1], 0));
    EXPECT_FALSE(joiner.add(pieces[2], 0));  // the first piece is gone
  }
  {
    // Pieces of a packet older than its lifetime start it afresh.
    FragmentJoiner joiner;
    EXPECT_FALSE(joiner.add(pieces[0], 0));
    EXPECT_FALSE(joiner.add(pieces[1], 0));
    EXPECT_FALSE(joiner.add(pieces[2], FragmentJoiner::kLifetimeMs + 1));
    EXPECT_EQ(joiner.active(), 1u);
  }
  {
    // A middle piece whose size is not a multiple of 8 is malformed.
    FragmentJoiner joiner;
    auto odd = pieces[1];
    odd.pop_back();
    wire::put16(odd.data() + 2, static_cast<std::uint16_t>(odd.size()));
    EXPECT_FALSE(joiner.add(pieces[0], 0));
    EXPECT_FALSE(joiner.add(odd, 0));
    EXPECT_EQ(joiner.active(), 0u);
  }
  {
    // Every slot busy: the oldest packet gives way, the newest still joins.
    FragmentJoiner joiner;
    for (std::uint16_t id = 0; id < FragmentJoiner::kSlots + 2; ++id) {
      auto p = pieces[0];
      wire::put16(p.data() + 4, id);
      EXPECT_FALSE(joiner.add(p, id));
    }
    EXPECT_EQ(joiner.active(), FragmentJoiner::kSlots);
    const std::uint16_t last = FragmentJoiner::kSlots + 1;
    std::optional<netstack::Packet> joined;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      auto p = pieces[k];
      wire::put16(p.data() + 4, last);
      joined = joiner.add(p, 100);
    }
    EXPECT_TRUE(joined);
  }
}

}  // namespace flow_tests
}  // namespace quarn::tun
