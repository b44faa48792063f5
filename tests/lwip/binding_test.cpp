// The binding's own paths on a shard: environment switches, TCP tuning, the
// output's copy and zero-copy forms, the full egress queue and its retry,
// output without a stack, input frame limits, pbuf leases released by the
// next lock holder, and a second stack on a shard.

#include <array>
#include <bit>
#include <cstdlib>
#include <gtest/gtest.h>

#include "lwip/binding/warn.h"
#include "tests/lwip/harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace quarn::lwip::test {
namespace {

using test_support::ScopedEnv;

TEST(LwipSwitches, LockParkTakesExactlyZeroOrOne) {
  for (const char* bad : {"01", "true", ""}) {
    ScopedEnv env("QUARN_LWIP_LOCK_PARK", bad);
    ShardLab lab(0);
    ASSERT_FALSE(lab.ok()) << bad;
    EXPECT_EQ(lab.error(), std::string("QUARN_LWIP_LOCK_PARK must be \"0\" or \"1\", got Some(\"") + bad + "\")");
  }
  {
    ScopedEnv env("QUARN_LWIP_LOCK_PARK", "\xff");
    ShardLab lab(0);
    EXPECT_EQ(lab.error(), "QUARN_LWIP_LOCK_PARK must be \"0\" or \"1\", got None");
  }
  {
    ScopedEnv env("QUARN_LWIP_LOCK_PARK", "0");
    ShardLab lab(1);
    ASSERT_TRUE(lab.ok()) << lab.error();
    EXPECT_EQ(PARK_ENABLED.load(), 0);
  }
  ScopedEnv env("QUARN_LWIP_LOCK_PARK", "1");
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok()) << lab.error();
  EXPECT_EQ(PARK_ENABLED.load(), 1);
}

TEST(LwipSwitches, TimerPeriod) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t ms;
  };
  const Case cases[] = {{"+20", 20}, {"0", 250}, {"1001", 250}, {"abc", 250}, {"-5", 250},
                        {"1000", 1000}, {"1", 1}, {"", 250}, {std::nullopt, 250}};
  for (const Case& c : cases) EXPECT_EQ(timer_period_ms(c.value), c.ms) << (c.value ? *c.value : "unset");
  ScopedEnv env("QUARN_LWIP_TIMER_MS", "+20");
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok());
  EXPECT_EQ(lab.stack().impl().tick_ms(), 20u);
}

TEST(LwipTuning, BoundsInSegmentsAndEveryStartedShard) {
  for (std::size_t i = 0; i < kShardCount; ++i) ASSERT_TRUE(ShardLab(i).ok());
  struct Case {
    std::optional<std::uint32_t> rcv;
    std::optional<std::uint32_t> snd;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, std::nullopt, "lwip TCP receive window must be between 2 and 2872 MSS on this platform, got 1"},
      {2, std::nullopt, nullptr},
      {2872, std::nullopt, nullptr},
      {2873, std::nullopt, "lwip TCP receive window must be between 2 and 2872 MSS on this platform, got 2873"},
      {std::nullopt, 2, "lwip TCP send buffer must be between 3 and 512 MSS on this platform, got 2"},
      {std::nullopt, 3, nullptr},
      {std::nullopt, 512, nullptr},
      {std::nullopt, 513, "lwip TCP send buffer must be between 3 and 512 MSS on this platform, got 513"},
      {3000000000u, std::nullopt,
       "lwip TCP receive window must be between 2 and 2872 MSS on this platform, got 3000000000"},
      {1, 2, "lwip TCP receive window must be between 2 and 2872 MSS on this platform, got 1"},
  };
  for (const Case& c : cases) {
    const auto r = configure_tcp_tuning(c.rcv, c.snd);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The last accepted values are in force on every started shard.
  for (std::size_t i = 0; i < kShardCount; ++i) {
    EXPECT_EQ(*build_symbols(i).tcp_wnd_runtime, 2872u * 1460u) << i;
    EXPECT_EQ(*build_symbols(i).tcp_snd_buf_runtime, 512u * 1460u) << i;
  }
  // Only the send buffer: the receive window stays as requested.
  ASSERT_TRUE(configure_tcp_tuning(std::nullopt, 100));
  EXPECT_EQ(REQUESTED_TCP_RCV_WND.load(), 2872u * 1460u);
  EXPECT_EQ(REQUESTED_TCP_SND_BUF.load(), 100u * 1460u);
  ASSERT_TRUE(configure_tcp_tuning(512, 512));
  EXPECT_EQ(*build_symbols(3).tcp_wnd_runtime, 747520u);
}

// ---- output ---------------------------------------------------------------------

// A packet handed to a shard's output as a chain of reference pbufs over
// the test's own bytes: the headers in the first pbuf, the payload split
// into `pieces` more.
class Chain {
 public:
  Chain(ShardLab& lab, std::vector<std::uint8_t> packet, std::size_t headers, std::size_t pieces)
      : lab_(lab), bytes_(std::move(packet)) {
    auto g = lab.shard().lock(LockSite::Other);
    std::vector<std::pair<std::size_t, std::size_t>> parts{{0, headers}};
    const std::size_t payload = bytes_.size() - headers;
    std::size_t at = headers;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::size_t n = i + 1 == pieces ? bytes_.size() - at : payload / pieces;
      parts.emplace_back(at, n);
      at += n;
    }
    struct pbuf* prev = nullptr;
    for (auto [off, n] : parts) {
      struct pbuf* q = lab.vt().pbuf_alloc_reference(bytes_.data() + off, static_cast<u16_t>(n), PBUF_REF);
      if (prev == nullptr) {
        head_ = q;
      } else {
        prev->next = q;
      }
      prev = q;
    }
    // tot_len: the bytes from each pbuf to the end of the chain
    std::size_t left = bytes_.size();
    for (struct pbuf* q = head_; q != nullptr; q = q->next) {
      q->tot_len = static_cast<u16_t>(left);
      left -= q->len;
    }
  }
  ~Chain() {
    auto g = lab_.shard().lock(LockSite::Other);
    lab_.vt().pbuf_free(head_);
  }
  struct pbuf* head() const { return head_; }
  err_t output() {
    auto g = lab_.shard().lock(LockSite::Other);
    return lwip::output(lab_.shard(), head_);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  ShardLab& lab_;
  std::vector<std::uint8_t> bytes_;
  struct pbuf* head_ = nullptr;
};

struct ZeroCopyOn {
  ZeroCopyOn() : was(ZEROCOPY_EGRESS.exchange(1)) {}
  ~ZeroCopyOn() { ZEROCOPY_EGRESS.store(was); }
  std::uint8_t was;
};

std::vector<std::uint8_t> segment(const char* from, const char* to, std::size_t payload) {
  Tcp t{addr(from), addr(to), 1, 1, wire::kTcpAck};
  t.payload.assign(payload, 0x42);
  return tcp_packet(t);
}

TEST(LwipOutput, LargeTcpPayloadsLeaveByReference) {
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok());
  ZeroCopyOn zc;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::size_t headers;
    std::size_t pieces;
    bool referenced;
  };
  auto mf = segment("198.18.0.1:1", "203.0.113.7:2", 2000);
  mf[6] |= 0x20;  // more fragments
  auto offset = segment("198.18.0.1:1", "203.0.113.7:2", 2000);
  offset[7] = 1;
  auto df = segment("198.18.0.1:1", "203.0.113.7:2", 2000);
  df[6] |= 0x40;  // don't fragment: no matter
  auto ext = segment("[fdfe:dcba:9876::1]:1", "[2001:db8::7]:2", 2000);
  ext[6] = 0;  // a hop-by-hop header in front of TCP
  const Case cases[] = {
      {"1024 bytes", segment("198.18.0.1:1", "203.0.113.7:2", 1024), 40, 1, true},
      {"1023 bytes", segment("198.18.0.1:1", "203.0.113.7:2", 1023), 40, 1, false},
      {"ipv6", segment("[fdfe:dcba:9876::1]:1", "[2001:db8::7]:2", 4096), 60, 2, true},
      {"four pieces", segment("198.18.0.1:1", "203.0.113.7:2", 4000), 40, 4, true},
      {"five pieces", segment("198.18.0.1:1", "203.0.113.7:2", 4000), 40, 5, false},
      {"headers split", segment("198.18.0.1:1", "203.0.113.7:2", 4000), 30, 1, false},
      {"more fragments", mf, 40, 1, false},
      {"fragment offset", offset, 40, 1, false},
      {"don't fragment", df, 40, 1, true},
      {"extension header", ext, 60, 1, false},
      {"udp", udp_packet(addr("198.18.0.1:1"), addr("203.0.113.7:2"), 3000), 28, 1, false},
  };
  for (const Case& c : cases) {
    Chain chain(lab, c.packet, c.headers, c.pieces);
    ASSERT_EQ(chain.output(), ERR_OK) << c.name;
    std::optional<IpPacket> p;
    ASSERT_EQ(lab.egress().try_recv(p), TryRecv::Got) << c.name;
    EXPECT_EQ(p->has_tail(), c.referenced) << c.name;
    if (c.referenced) {
      EXPECT_EQ(p->head().size(), c.headers) << c.name;
      EXPECT_EQ(p->segments().size(), c.pieces) << c.name;
      EXPECT_EQ(chain.head()->ref, 2) << c.name << ": the packet holds a reference";
    } else {
      EXPECT_EQ(p->head().size(), c.packet.size()) << c.name;
    }
    std::vector<std::uint8_t> bytes(p->len());
    p->copy_to(bytes);
    EXPECT_EQ(bytes, c.packet) << c.name;
    // In one piece for the device: the tail joins the head in its own
    // buffer, which output sized for the whole packet.
    const std::uint8_t* head = p->head().data();
    const netstack::Packet whole = p->into_packet();
    EXPECT_TRUE(p->released()) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(whole.bytes().begin(), whole.bytes().end()), c.packet) << c.name;
    EXPECT_EQ(whole.data(), head) << c.name;
    p.reset();
    input_frames(lab.shard(), {});  // the next lock holder drains the lease
    EXPECT_EQ(chain.head()->ref, 1) << c.name;
  }
}

TEST(LwipOutput, CopiesWithZeroCopyOff) {
  ShardLab lab(0);
  ASSERT_TRUE(lab.ok());
  ASSERT_EQ(ZEROCOPY_EGRESS.load(), 0);
  Chain chain(lab, segment("198.18.0.1:1", "203.0.113.7:2", 8000), 40, 2);
  ASSERT_EQ(chain.output(), ERR_OK);
  std::optional<IpPacket> p;
  ASSERT_EQ(lab.egress().try_recv(p), TryRecv::Got);
  EXPECT_FALSE(p->has_tail());
  EXPECT_EQ(p->len(), chain.bytes().size());
}

TEST(LwipOutput, AFullQueueDefersAndOneRetryFollows) {
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok());
  const auto small = udp_packet(addr("198.18.0.1:1"), addr("203.0.113.7:2"), 10);
  Chain chain(lab, small, 28, 1);
  for (std::size_t i = 0; i < NetStackImpl::kEgressCapacity; ++i) ASSERT_EQ(chain.output(), ERR_OK) << i;
  EXPECT_EQ(lab.shard().output_deferred.load(), 0);
  EXPECT_EQ(chain.output(), ERR_MEM);
  EXPECT_EQ(lab.shard().output_deferred.load(), 1);
  EXPECT_EQ(lab.sent().size(), NetStackImpl::kEgressCapacity);
  const auto before = lock_stats::ENABLED.exchange(1);
  const auto retries = lock_stats::SITES[static_cast<std::size_t>(LockSite::Retry)].acquisitions.load();
  retry_deferred_output(lab.shard());
  retry_deferred_output(lab.shard());  // nothing deferred since: no second retry
  EXPECT_EQ(lock_stats::SITES[static_cast<std::size_t>(LockSite::Retry)].acquisitions.load(), retries + 1);
  lock_stats::ENABLED.store(before);
  EXPECT_EQ(lab.shard().output_deferred.load(), 0);
}

TEST(LwipOutput, WithoutAStackPacketsAreAborted) {
  ShardLab lab(3);
  ASSERT_TRUE(lab.ok());
  Chain chain(lab, udp_packet(addr("198.18.0.1:1"), addr("203.0.113.7:2"), 10), 28, 1);
  lab.drop_stack();
  EXPECT_EQ(lab.shard().stack.load(), nullptr);
  EXPECT_EQ(chain.output(), ERR_ABRT);
}

TEST(LwipOutput, AClosedQueueAborts) {
  ShardLab lab(3);
  ASSERT_TRUE(lab.ok());
  Chain chain(lab, udp_packet(addr("198.18.0.1:1"), addr("203.0.113.7:2"), 10), 28, 1);
  { Receiver<IpPacket> gone = std::move(lab.egress()); }
  EXPECT_EQ(chain.output(), ERR_ABRT);
  EXPECT_EQ(lab.shard().output_deferred.load(), 0);
}

// ---- accessors --------------------------------------------------------------------------

// An interface output that fails its second call.
int output_calls = 0;
err_t fail_second4(struct netif*, struct pbuf*, const ip4_addr_t*) { return ++output_calls == 2 ? ERR_RTE : ERR_OK; }
err_t fail_second6(struct netif*, struct pbuf*, const ip6_addr_t*) { return ++output_calls == 2 ? ERR_RTE : ERR_OK; }

// The retry of every connection's output goes down the active list (the
// newest first) and stops at the first failure, which it returns.
TEST(LwipAccessors, TheOutputRetryStopsAtTheFirstFailure) {
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok());
  lab.listen();
  for (std::uint16_t port = 45100; port < 45103; ++port) {
    ASSERT_TRUE(lab.handshake(SocketAddr(IpAddr::v4(198, 18, 0, 1), port), addr("203.0.113.7:443")));
  }
  ASSERT_EQ(lab.accepted.size(), 3u);
  lab.sent();
  auto g = lab.shard().lock(LockSite::Other);
  const std::uint8_t data[10] = {};
  for (const auto& a : lab.accepted) ASSERT_EQ(lab.vt().tcp_write(a.pcb, data, sizeof data, TCP_WRITE_FLAG_COPY), ERR_OK);
  struct netif* netif = *lab.symbols().netif_list;
  const netif_output_fn out4 = netif->output;
  const netif_output_ip6_fn out6 = netif->output_ip6;
  output_calls = 0;
  lab.vt().lwip_rs_configure_netif(fail_second4, fail_second6, netif->mtu);
  const int r = lab.vt().lwip_rs_retry_tcp_output();
  lab.vt().lwip_rs_configure_netif(out4, out6, netif->mtu);
  EXPECT_EQ(r, ERR_RTE);
  EXPECT_EQ(output_calls, 2);
  EXPECT_EQ(lab.accepted[2].pcb->unsent, nullptr) << "the newest went out";
  EXPECT_NE(lab.accepted[0].pcb->unsent, nullptr) << "the oldest was never tried";
}

// A datagram from any source port leaves the block's own port as it was;
// source port 0 takes an ephemeral port for the one send.
TEST(LwipAccessors, UdpFromAnyPortLeavesTheBlocksPortAsItWas) {
  ShardLab lab(1, 1500);
  ASSERT_TRUE(lab.ok());
  struct udp_pcb* block = nullptr;
  {
    auto g = lab.shard().lock(LockSite::Other);
    block = lab.vt().udp_new();
    ASSERT_NE(block, nullptr);
    const ip_addr_t any = any_type_addr();
    ASSERT_EQ(lab.vt().udp_bind(block, &any, 4000), ERR_OK);
  }
  const ip_addr_t from = lwip_addr_of(IpAddr::v4(203, 0, 113, 9));
  const ip_addr_t to = lwip_addr_of(IpAddr::v4(198, 18, 0, 1));
  for (const u16_t port : {u16_t(5353), u16_t(0)}) {
    std::array<std::uint8_t, 4> payload{'p', 'o', 'n', 'g'};
    {
      auto g = lab.shard().lock(LockSite::Other);
      struct pbuf* p = lab.vt().pbuf_alloc_reference(payload.data(), payload.size(), PBUF_REF);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(lab.vt().lwip_rs_udp_sendto(block, p, &to, 40000, &from, port), ERR_OK) << port;
      lab.vt().pbuf_free(p);
      EXPECT_EQ(block->local_port, 4000) << port;
    }
    const auto out = lab.sent();
    ASSERT_EQ(out.size(), 1u) << port;
    const auto parsed = wire::parse_packet(out[0]);
    ASSERT_TRUE(parsed);
    if (port != 0) {
      EXPECT_EQ(parsed->source.port(), port);
    } else {
      EXPECT_NE(parsed->source.port(), 0);
      EXPECT_NE(parsed->source.port(), 4000);
    }
    EXPECT_EQ(parsed->destination.port(), 40000);
  }
  auto g = lab.shard().lock(LockSite::Other);
  lab.vt().udp_remove(block);
}

// The binding's options turn Nagle off always and keep-alive on when asked;
// they never turn keep-alive off.
TEST(LwipAccessors, ApplyingOptionsNeverClearsKeepAlive) {
  ShardLab lab(0);
  ASSERT_TRUE(lab.ok());
  auto g = lab.shard().lock(LockSite::Other);
  struct Case {
    bool keep_alive_before;
    int asked;
    bool keep_alive_after;
  };
  const Case cases[] = {{false, 0, false}, {false, 1, true}, {true, 0, true}};
  for (const Case& c : cases) {
    struct tcp_pcb* pcb = lab.vt().tcp_new();
    ASSERT_NE(pcb, nullptr);
    if (c.keep_alive_before) ip_set_option(pcb, SOF_KEEPALIVE);
    lab.vt().lwip_rs_tcp_apply_options(pcb, c.asked);
    EXPECT_EQ(ip_get_option(pcb, SOF_KEEPALIVE) != 0, c.keep_alive_after) << c.keep_alive_before << c.asked;
    EXPECT_TRUE(tcp_nagle_disabled(pcb));
    EXPECT_EQ(lab.vt().tcp_close(pcb), ERR_OK);
  }
}

// ---- leases -------------------------------------------------------------------------

TEST(LwipLeases, AReleaseOffTheLockWaitsForTheNextHolder) {
  ShardLab lab(1);
  ASSERT_TRUE(lab.ok());
  ZeroCopyOn zc;
  Chain chain(lab, segment("198.18.0.1:1", "203.0.113.7:2", 2048), 40, 1);
  const std::function<void()> holders[] = {
      [&] { input_frames(lab.shard(), {}); },
      [&] { tick(lab.shard()); },
      [&] { lab.drop_stack(); },
  };
  for (const auto& next_holder : holders) {
    ASSERT_EQ(chain.output(), ERR_OK);
    std::optional<IpPacket> p;
    ASSERT_EQ(lab.egress().try_recv(p), TryRecv::Got);
    ASSERT_TRUE(p->has_tail());
    p.reset();  // on this thread, without the shard lock
    EXPECT_EQ(lab.shard().pending_leases(), 1u);
    EXPECT_EQ(chain.head()->ref, 2);
    next_holder();
    EXPECT_EQ(lab.shard().pending_leases(), 0u);
    EXPECT_EQ(chain.head()->ref, 1);
  }
}

// ---- input ------------------------------------------------------------------------------

TEST(LwipInput, FramesUpTo65535Bytes) {
  ShardLab lab(2);
  ASSERT_TRUE(lab.ok());
  lab.bind_udp();
  test_support::LogCapture logs;
  const auto largest = udp_packet(addr("198.18.0.1:1"), addr("198.51.100.1:53"), 65535 - 28);
  std::vector<std::uint8_t> too_large(65536, 0x45);
  const std::uint64_t before = PACKET_WARNINGS.frame_too_large.count();
  lab.feed_all({largest, too_large, {}, too_large, too_large});
  ASSERT_EQ(lab.datagrams.size(), 1u);
  EXPECT_EQ(lab.datagrams[0].length, 65535u - 28u);
  // Counted, and written at counts that are powers of two only.
  EXPECT_EQ(PACKET_WARNINGS.frame_too_large.count(), before + 3);
  const auto warned = logs.with_message("input frame exceeds the lwIP pbuf length limit: 65536 bytes");
  std::size_t lines = 0;
  for (std::uint64_t c = before + 1; c <= before + 3; ++c) lines += std::has_single_bit(c) ? 1 : 0;
  ASSERT_EQ(warned.size(), lines);
  for (const auto& w : warned) EXPECT_EQ(w.target, "lwip::stack_impl");
  if (!warned.empty()) EXPECT_EQ(warned.back().fields.at("count"), std::to_string(std::bit_floor(before + 3)));
}

// Truncated and malformed headers of every length up to a full TCP header
// are dropped without reading past the frame.
TEST(LwipInput, ShortFramesAreDropped) {
  ShardLab lab(0);
  ASSERT_TRUE(lab.ok());
  lab.listen();
  lab.bind_udp();
  const auto syn4 = tcp_packet({addr("198.18.0.1:40000"), addr("203.0.113.7:443")});
  const auto syn6 = tcp_packet({addr("[fdfe:dcba:9876::1]:40000"), addr("[2001:db8::7]:443")});
  const auto udp4 = udp_packet(addr("198.18.0.1:1"), addr("198.51.100.1:53"), 4);
  for (const auto* full : {&syn4, &syn6, &udp4}) {
    for (std::size_t n = 1; n < full->size(); ++n) {
      lab.feed(std::vector<std::uint8_t>(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
  EXPECT_TRUE(lab.accepted.empty());
  EXPECT_TRUE(lab.datagrams.empty());
  (void)lab.sent();
}

// ---- rebuild ------------------------------------------------------------------------------

TEST(LwipStack, ASecondStackReusesTheStartedShard) {
  std::optional<ShardLab> first(std::in_place, 3);
  ASSERT_TRUE(first->ok());
  first->bind_udp();
  struct netif* loop = *build_symbols(3).netif_list;
  NetStackImpl* first_impl = &first->stack().impl();
  ShardLab second(3);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(SHARDS[3].stack.load(), &second.stack().impl());
  EXPECT_NE(first_impl, &second.stack().impl());
  // Dropping the older one keeps the newer one's entry.
  first.reset();
  EXPECT_EQ(SHARDS[3].stack.load(), &second.stack().impl());
  // lwIP started once: still one interface, and blocks made before survive.
  EXPECT_EQ(*build_symbols(3).netif_list, loop);
  EXPECT_EQ(loop->next, nullptr);
  second.bind_udp();
  second.feed(udp_packet(addr("198.18.0.1:1"), addr("198.51.100.1:53"), 4));
  EXPECT_EQ(second.datagrams.size(), 1u);
  auto rx = second.stack().impl().take_egress_receiver();
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().to_string(), "netstack egress receiver already taken");
}

TEST(LwipStack, ErrorTexts) {
  EXPECT_EQ(LwipError::lwip(-1).to_string(), "LwIP error (-1)");
  EXPECT_EQ(LwipError::mutex(AtomicMutexErr{}).to_string(), "AtomicMutexErr AtomicMutexErr");
  EXPECT_EQ(LwipError::message("x y").to_string(), "x y");
  EXPECT_FALSE(NetStack::build(boost::asio::any_io_executor(), SHARDS[0], 1, 1500));
}

}  // namespace
}  // namespace quarn::lwip::test
