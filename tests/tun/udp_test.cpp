// UDP through the TUN runner: the egress slots of an answer, the own
// engine's answer packets (headers, checksum, fragments), the flow table,
// the reply buffers, and datagrams through the runner, the dispatcher and
// DIRECT to a UDP echo on loopback and back, fragmented answers included.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/descriptor_budget.h"
#include "common/tuning.h"
#include "dns/resolver.h"
#include "netstack/engine.h"
#include "netstack/io.h"
#include "rules/rule_parser.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/heap_count.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tuning_override.h"
#include "tests/tun/runner_rig.h"
#include "tun/flow.h"
#include "tun/runner.h"
#include "tun/udp_flow.h"
#include "tun/udp_reply.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel.h"

namespace quarn::tun {
namespace udp_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const SocketAddr kApp4(IpAddr::v4(198, 18, 0, 1), 40000);
const SocketAddr kRemote4(IpAddr::v4(203, 0, 113, 7), 7000);
const SocketAddr kApp6(*IpAddr::parse("fdfe:dcba:9876::1"), 40000);
const SocketAddr kRemote6(*IpAddr::parse("2001:db8::7"), 7000);

TEST(UdpEgressSlots, OneSlotPerPacketOfTheLargestFragment) {
  struct Case {
    std::size_t payload;
    bool ipv6;
    std::size_t mtu;
    std::optional<std::size_t> slots;  // nothing: the MTU text
  };
  const Case cases[] = {
      {1472, false, 1500, 1},  // 1,500 bytes exactly
      {1473, false, 1500, 2},  // fragments of 1,480
      {3000, true, 1500, 3},   // ceil(3,008 / 1,232)
      {4000, true, 1500, 4},
      {10, false, 40, 1},      // 38 bytes fit
      {10, true, 40, std::nullopt},
      {2000, true, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = udp_egress_slots(c.payload, c.ipv6, c.mtu);
    if (c.slots) {
      ASSERT_TRUE(r) << c.payload;
      EXPECT_EQ(*r, *c.slots) << c.payload << (c.ipv6 ? " v6" : " v4");
    } else {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().to_string(), "MTU 40 is too small for UDP fragmentation");
    }
  }
}

std::vector<std::uint8_t> payload_of(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return p;
}

struct Built {
  IoResult<void> result;
  std::vector<netstack::Packet> packets;
};

Built build(const std::vector<std::uint8_t>& payload, const SocketAddr& src, const SocketAddr& dst,
            std::uint16_t mtu = 1500) {
  auto [sink, rx] = netstack::EgressSink::create(mtu);
  std::vector<std::uint8_t> scratch;
  Built b;
  b.result = build_udp_datagram(payload, src, dst, mtu, 77, *sink, scratch, b.packets);
  return b;
}

// The UDP datagram (header and payload) the packets carry, joined.
std::vector<std::uint8_t> joined_datagram(const std::vector<netstack::Packet>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    const auto b = p.bytes();
    if ((b[0] >> 4) == 4) {
      const std::size_t off = std::size_t(wire::get16(b.data() + 6) & 0x1fff) * 8;
      const std::size_t ihl = std::size_t(b[0] & 0x0f) * 4;
      out.resize(std::max(out.size(), off + b.size() - ihl));
      std::copy(b.begin() + static_cast<std::ptrdiff_t>(ihl), b.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
    } else if (b[6] == 44) {
      const std::size_t off = wire::get16(b.data() + 42) & 0xfff8;
      out.resize(std::max(out.size(), off + b.size() - 48));
      std::copy(b.begin() + 48, b.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
    } else {
      out.assign(b.begin() + 40, b.end());
    }
  }
  return out;
}

TEST(UdpAnswerPackets, HeadersChecksumsAndFragments) {
  {
    // One packet: IPv4 header with its checksum, TTL 64, no don't-fragment.
    const auto p = payload_of(100);
    const Built b = build(p, kRemote4, kApp4);
    ASSERT_TRUE(b.result);
    ASSERT_EQ(b.packets.size(), 1u);
    const auto bytes = b.packets[0].bytes();
    ASSERT_EQ(bytes.size(), 128u);
    EXPECT_TRUE(wire::ipv4_header_checksum_ok(bytes));
    EXPECT_EQ(bytes[8], 64);
    EXPECT_EQ(bytes[6] & 0x40, 0);
    const auto parsed = wire::parse_packet(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->source, kRemote4);
    EXPECT_EQ(parsed->destination, kApp4);
    EXPECT_TRUE(wire::transport_checksum_ok(parsed->payload, kRemote4.ip(), kApp4.ip(), wire::kProtoUdp));
  }
  struct Case {
    const char* name;
    std::size_t payload;
    SocketAddr src, dst;
    std::size_t fragments;
    std::size_t largest_data;
  };
  const Case cases[] = {
      {"ipv4 3000", 3000, kRemote4, kApp4, 3, 1480},
      {"ipv6 3000", 3000, kRemote6, kApp6, 3, 1448},
      {"ipv6 4000", 4000, kRemote6, kApp6, 3, 1448},
  };
  for (const Case& c : cases) {
    const auto p = payload_of(c.payload);
    const Built b = build(p, c.src, c.dst);
    ASSERT_TRUE(b.result) << c.name;
    ASSERT_EQ(b.packets.size(), c.fragments) << c.name;
    for (std::size_t i = 0; i < b.packets.size(); ++i) {
      const auto f = b.packets[i].bytes();
      EXPECT_LE(f.size(), 1500u) << c.name;
      const bool last = i + 1 == b.packets.size();
      if (c.src.is_v4()) {
        EXPECT_TRUE(wire::ipv4_header_checksum_ok(f)) << c.name;
        EXPECT_EQ((f[6] & 0x20) != 0, !last) << c.name << " fragment " << i;
        EXPECT_EQ(wire::get16(f.data() + 4), 77) << c.name;
        if (!last) EXPECT_EQ(f.size() - 20, c.largest_data) << c.name;
      } else {
        EXPECT_EQ(f[6], 44) << c.name;
        const auto frag = wire::read_ipv6_fragment(f.subspan(40));
        ASSERT_TRUE(frag) << c.name;
        EXPECT_EQ(frag->more_fragments, !last) << c.name;
        EXPECT_EQ(frag->ident, 77u) << c.name;
        EXPECT_EQ(frag->next_header, wire::kProtoUdp) << c.name;
        if (!last) EXPECT_EQ(f.size() - 48, c.largest_data) << c.name;
      }
    }
    const auto datagram = joined_datagram(b.packets);
    ASSERT_EQ(datagram.size(), c.payload + 8) << c.name;
    EXPECT_TRUE(std::equal(p.begin(), p.end(), datagram.begin() + 8)) << c.name;
    EXPECT_TRUE(wire::transport_checksum_ok(datagram, c.src.ip(), c.dst.ip(), wire::kProtoUdp)) << c.name;
  }
}

TEST(UdpAnswerPackets, RefusalsAndTheAllOnesChecksum) {
  // 65,507 bytes fit an IPv4 datagram; 65,508 do not.
  EXPECT_TRUE(build(payload_of(65'507), kRemote4, kApp4).result);
  const Built big = build(payload_of(65'508), kRemote4, kApp4);
  ASSERT_FALSE(big.result);
  EXPECT_EQ(big.result.error().to_string(), "UDP datagram is too large");
  const Built mixed = build(payload_of(10), kRemote4, kApp6);
  ASSERT_FALSE(mixed.result);
  EXPECT_EQ(mixed.result.error().to_string(), "UDP reply mixes address families");
  EXPECT_EQ(mixed.result.error().kind(), IoErrorKind::InvalidInput);
  const Built tiny = build(payload_of(100), kRemote6, kApp6, 40);
  ASSERT_FALSE(tiny.result);
  EXPECT_EQ(tiny.result.error().to_string(), "UDP datagram cannot be fragmented for this MTU");
  // A payload whose checksum sums to zero goes out as 0xFFFF.
  bool found = false;
  for (std::uint32_t v = 0; v < 0x10000 && !found; ++v) {
    const std::vector<std::uint8_t> p{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    std::vector<std::uint8_t> d(10);
    wire::write_udp_header(d, wire::UdpHeader{kRemote4.port(), kApp4.port(), 10, 0});
    d[8] = p[0];
    d[9] = p[1];
    if (wire::transport_checksum(d, kRemote4.ip(), kApp4.ip(), wire::kProtoUdp, 6) != 0) continue;
    found = true;
    const Built b = build(p, kRemote4, kApp4);
    ASSERT_TRUE(b.result);
    EXPECT_EQ(wire::get16(b.packets[0].bytes().data() + 26), 0xffff);
  }
  EXPECT_TRUE(found);
}

TEST(UdpFlowQueues, FlowsIdsCapacityAndSuccessors) {
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_flow_queue_capacity, 16);
  auto table = UdpFlowQueues::create();
  const UdpFlowKey ab{kApp4, kRemote4};
  const UdpFlowKey ac{kApp4, SocketAddr(IpAddr::v4(203, 0, 113, 8), 7000)};
  const UdpFlowKey ba{kRemote4, kApp4};
  auto packet = [] { return IpPacket(netstack::Packet::copy_of(std::vector<std::uint8_t>{1, 2, 3})); };
  IpPacket p = packet();
  auto first = table->enqueue(ab, p);
  EXPECT_EQ(first.outcome, UdpFlowQueues::Outcome::NewFlow);
  EXPECT_EQ(first.id, 1u);
  ASSERT_TRUE(first.queue);
  EXPECT_EQ(first.queue->queued(), 1u);  // the first datagram is inside
  // Datagrams 2 to 16 queue; the 17th finds the queue full.
  for (int i = 2; i <= 16; ++i) {
    IpPacket q = packet();
    EXPECT_EQ(table->enqueue(ab, q).outcome, UdpFlowQueues::Outcome::Queued) << i;
  }
  IpPacket full = packet();
  EXPECT_EQ(table->enqueue(ab, full).outcome, UdpFlowQueues::Outcome::Full);
  // Other pairs, the reverse one included, are flows of their own.
  IpPacket c = packet();
  IpPacket r = packet();
  EXPECT_EQ(table->enqueue(ac, c).id, 2u);
  EXPECT_EQ(table->enqueue(ba, r).id, 3u);
  EXPECT_EQ(table->size(), 3u);
  // The first flow's task ends (its queue goes): the next datagram starts
  // a successor under a new id, and the ending task's removal leaves it.
  first.queue.reset();
  IpPacket after = packet();
  auto successor = table->enqueue(ab, after);
  EXPECT_EQ(successor.outcome, UdpFlowQueues::Outcome::NewFlow);
  EXPECT_EQ(successor.id, 4u);
  table->remove(ab, 1);
  EXPECT_EQ(table->size(), 3u);
  table->remove(ab, 4);
  EXPECT_EQ(table->size(), 2u);
}

// 65,536 live flows at most: a datagram of one more pair is refused while
// those tasks run (a port scan makes no unbounded queues); datagrams of the
// live flows still queue, and a pair whose entry went makes room.
TEST(UdpFlowQueues, LiveFlowsAreCapped) {
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_flow_queue_capacity, 2);
  auto table = UdpFlowQueues::create();
  auto packet = [] { return IpPacket(netstack::Packet::copy_of(std::vector<std::uint8_t>{1})); };
  auto key = [](std::size_t i) {
    return UdpFlowKey{SocketAddr(IpAddr::v4(198, 18, std::uint8_t(i >> 16), std::uint8_t(i >> 8)),
                                 static_cast<std::uint16_t>(1024 + (i & 0xff))),
                      kRemote4};
  };
  std::vector<Receiver<IpPacket>> live;
  live.reserve(UdpFlowQueues::kMaxFlows);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < UdpFlowQueues::kMaxFlows; ++i) {
    IpPacket p = packet();
    auto e = table->enqueue(key(i), p);
    ASSERT_EQ(e.outcome, UdpFlowQueues::Outcome::NewFlow) << i;
    live.push_back(std::move(*e.queue));
    ids.push_back(e.id);
  }
  EXPECT_EQ(table->size(), 65'536u);
  IpPacket more = packet();
  auto refused = table->enqueue(key(UdpFlowQueues::kMaxFlows), more);
  EXPECT_EQ(refused.outcome, UdpFlowQueues::Outcome::TableFull);
  EXPECT_FALSE(refused.queue);
  IpPacket second = packet();
  EXPECT_EQ(table->enqueue(key(7), second).outcome, UdpFlowQueues::Outcome::Queued);
  table->remove(key(0), ids[0]);
  IpPacket again = packet();
  EXPECT_EQ(table->enqueue(key(UdpFlowQueues::kMaxFlows), again).outcome, UdpFlowQueues::Outcome::NewFlow);
  EXPECT_EQ(table->size(), 65'536u);
}

TEST(UdpReplyBuffers, SpareBuffersUpToTheConfiguredCount) {
  test_support::TuningOverride tuning;
  while (spare_reply_buffers() > 0) (void)take_reply_buffer();
  tuning.set(&RuntimeTuning::udp_reply_buffer_pool_capacity, 0);
  tuning.set(&RuntimeTuning::udp_reply_packet_max_bytes, 2000);
  auto b = take_reply_buffer();
  EXPECT_EQ(b.size(), 2000u);
  give_back_reply_buffer(std::move(b));
  EXPECT_EQ(spare_reply_buffers(), 0u);  // freed
  tuning.set(&RuntimeTuning::udp_reply_buffer_pool_capacity, 64);
  std::vector<std::vector<std::uint8_t>> many;
  for (int i = 0; i < 65; ++i) many.push_back(take_reply_buffer());
  for (auto& m : many) give_back_reply_buffer(std::move(m));
  EXPECT_EQ(spare_reply_buffers(), 64u);
  // A larger size applies to new buffers only: a spare keeps its length.
  tuning.set(&RuntimeTuning::udp_reply_packet_max_bytes, 4096);
  EXPECT_EQ(take_reply_buffer().size(), 2000u);
  while (spare_reply_buffers() > 0) (void)take_reply_buffer();
  EXPECT_EQ(take_reply_buffer().size(), 4096u);
}

// ---- through the runner --------------------------------------------------------------------

// A UDP echo on 127.0.0.1 in a thread: answers each datagram with `answer`
// bytes (the datagram itself when 0), optionally also from a second socket.
// With `may_answer`, the next answer waits until it holds for the number of
// answers sent so far.
class UdpEcho {
 public:
  explicit UdpEcho(std::size_t answer = 0, bool also_from_other = false, bool ipv6 = false,
                   std::function<bool(int answered)> may_answer = nullptr)
      : answer_(answer), may_answer_(std::move(may_answer)) {
    const int family = ipv6 ? AF_INET6 : AF_INET;
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    other_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    ::bind(other_, reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this, also_from_other] {
      std::vector<std::uint8_t> buf(70'000);
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        ++received_;
        if (also_from_other) {
          ::sendto(other_, "spoof", 5, 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
        const std::size_t out = answer_ == 0 ? static_cast<std::size_t>(n) : answer_;
        std::vector<std::uint8_t> reply(out, 0x5a);
        if (answer_ == 0) std::copy(buf.begin(), buf.begin() + n, reply.begin());
        while (may_answer_ && !stop_ && !may_answer_(answered_)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        ++answered_;
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  int fd_ = -1;
  int other_ = -1;
  std::uint16_t port_ = 0;
  std::size_t answer_;
  std::function<bool(int)> may_answer_;
  int answered_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// The dispatcher over loopback: MATCH,DIRECT, 203.0.113.9 overridden to
// ::1 and every other destination to 127.0.0.1.
class LoopbackEngine final : public EngineAccess {
 public:
  LoopbackEngine() {
    auto resolver = dns::Resolver::from_clients(dns::Resolver::build_clients({}), dns::DnsCache(64, false));
    tunnel_ = std::make_shared<tunnel::TunnelInner>(resolver, std::make_shared<tunnel::Statistics>());
    RuleList rules;
    rules.push_back(std::move(*parse_rule("MATCH,DIRECT", ParserContext{})));
    tunnel_->update_rules(std::move(rules));
  }
  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return tunnel_; }
  std::shared_ptr<dns::Resolver> resolver() const override { return nullptr; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return nullptr; }
  bool ipv6_enabled() const override { return true; }
  std::optional<IpAddr> destination_override(const IpAddr& ip) const override {
    if (ip == IpAddr::v4(203, 0, 113, 9)) return *IpAddr::parse("::1");
    return IpAddr::v4(127, 0, 0, 1);
  }

 private:
  std::shared_ptr<tunnel::TunnelInner> tunnel_;
};

using test::RunnerRun;
using test::send_frame;
using test::next_packet;
using test::start_run;

// A runner on the test's loop, ready.
Task<RunnerRun> start(std::shared_ptr<EngineAccess> engine, PacketStackConfig config) {
  RunnerRun run = start_run(co_await asio::this_coro::executor, std::move(config), std::move(engine));
  auto report = co_await run.ready.recv();
  EXPECT_TRUE(report && *report);
  co_return run;
}

// The packets out of the runner within `limit` after the first, which is
// waited for up to `first_within` (for a runner that must stay quiet, the
// time it is watched). The channel is polled: a receive raced against a
// timer, again and again, would now and then take a packet and lose it to
// the timer.
Task<std::vector<IpPacket>> collect(Receiver<IpPacket>& rx, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds first_within = std::chrono::seconds(10)) {
  std::vector<IpPacket> out;
  auto deadline = std::chrono::steady_clock::now() + first_within;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<IpPacket> p;
    while (rx.try_recv(p) == TryRecv::Got) {
      if (out.empty()) deadline = std::chrono::steady_clock::now() + limit;
      out.push_back(std::move(*p));
      p.reset();
    }
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return out;
}

std::vector<std::uint8_t> client_datagram(const SocketAddr& dst, const std::vector<std::uint8_t>& payload) {
  return netstack::test::ip_frame(kApp4, dst, wire::kProtoUdp, netstack::test::udp_datagram(kApp4, dst, payload));
}

// The runner's UDP answers on the own engine and on lwIP.
class RunnerUdp : public ::testing::TestWithParam<StackKind> {
 protected:
  PacketStackConfig stack_config() const {
    PacketStackConfig config;
    config.stack = GetParam();
    return config;
  }

 private:
  test_support::ScopedEnv stack_env_{"QUARN_TUN_STACK", nullptr};
};

INSTANTIATE_TEST_SUITE_P(Stacks, RunnerUdp, ::testing::Values(StackKind::Quarn, StackKind::Lwip),
                         [](const ::testing::TestParamInfo<StackKind>& info) {
                           return std::string(to_string(info.param));
                         });

TEST_P(RunnerUdp, AnswersComeBackFromTheAddressTheApplicationSentTo) {
  UdpEcho echo;
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  const auto got = test_support::run(
      [](PacketStackConfig config, SocketAddr remote) -> Task<std::vector<std::vector<std::uint8_t>>> {
        RunnerRun run = co_await start(std::make_shared<LoopbackEngine>(), std::move(config));
        std::vector<std::vector<std::uint8_t>> answers;
        const std::vector<std::string> texts{"one", "two"};
        for (const std::string& text : texts) {
          co_await send_frame(run, client_datagram(remote, std::vector<std::uint8_t>(text.begin(), text.end())));
          auto packets = co_await collect(run.from_runner, 1000ms);
          for (auto& p : packets) answers.emplace_back(p.bytes().begin(), p.bytes().end());
        }
        run.cancel.cancel();
        co_await test_support::eventually([&run] { return run.result->has_value(); }, 10s);
        EXPECT_TRUE(*run.result && **run.result);
        co_return answers;
      }(stack_config(), remote));
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto p = wire::parse_packet(got[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, remote);
    EXPECT_EQ(p->destination, kApp4);
    EXPECT_TRUE(wire::transport_checksum_ok(p->payload, remote.ip(), kApp4.ip(), wire::kProtoUdp));
    const std::string text(p->payload.begin() + 8, p->payload.end());
    EXPECT_EQ(text, i == 0 ? "one" : "two");
  }
  EXPECT_EQ(echo.received(), 2);
}

TEST_P(RunnerUdp, LargeAnswersAreFragmentedAndTooLargeOnesDroppedWithoutStopping) {
  test_support::LogCapture logs;
  // 3,000-byte answers: three IPv4 fragments at MTU 1500.
  UdpEcho echo(3000);
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_reply_packet_max_bytes, 65'535);
  // 65,508 bytes fit an IPv6 datagram (the server is IPv6), not the IPv4
  // answer the application gets.
  UdpEcho huge(65'508, false, true);
  while (spare_reply_buffers() > 0) (void)take_reply_buffer();
  const SocketAddr huge_remote(IpAddr::v4(203, 0, 113, 9), huge.port());
  const auto got = test_support::run(
      [&logs](PacketStackConfig config, SocketAddr remote, SocketAddr huge_remote) -> Task<std::vector<std::size_t>> {
        RunnerRun run = co_await start(std::make_shared<LoopbackEngine>(), std::move(config));
        std::vector<std::size_t> out;
        const std::vector<std::uint8_t> one(1, 1), two(1, 2), three(1, 3);
        co_await send_frame(run, client_datagram(remote, one));
        for (auto& p : co_await collect(run.from_runner, 1000ms)) out.push_back(p.len());
        // 65,508 bytes cannot become an IPv4 datagram: that answer is dropped,
        // the runner goes on and the next answer arrives.
        co_await send_frame(run, client_datagram(huge_remote, two));
        co_await test_support::eventually(
            [&logs] { return !logs.starting_with("TUN packet stack: UDP reply dropped: ").empty(); }, 10s);
        out.push_back((co_await collect(run.from_runner, 500ms, 500ms)).size());
        co_await send_frame(run, client_datagram(remote, three));
        out.push_back((co_await collect(run.from_runner, 1000ms)).size());
        out.push_back(*run.result ? 1 : 0);
        run.cancel.cancel();
        co_return out;
      }(stack_config(), remote, huge_remote));
  // The three fragments of the first answer, the frame counts of the dropped
  // and the next answer, and whether the run goes on.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], 1500u);
  EXPECT_EQ(got[1], 1500u);
  EXPECT_EQ(got[2], 3000u + 8 + 20 - 2 * 1480);
  EXPECT_EQ(got[3], 0u);
  EXPECT_EQ(got[4], 3u);
  EXPECT_EQ(got[5], 0u);  // still running
  const auto dropped = logs.starting_with("TUN packet stack: UDP reply dropped: ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].message, "TUN packet stack: UDP reply dropped: UDP datagram is too large");
}

// A datagram from another address than the session's peer is not
// delivered as the peer's.
TEST_P(RunnerUdp, AnswersFromAnotherAddressAreDropped) {
  UdpEcho echo(0, true);
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  const std::uint64_t before = foreign_replies();
  const auto got = test_support::run([](PacketStackConfig config, SocketAddr remote) -> Task<std::vector<std::string>> {
    RunnerRun run = co_await start(std::make_shared<LoopbackEngine>(), std::move(config));
    const std::vector<std::uint8_t> hi{'h', 'i'};
    co_await send_frame(run, client_datagram(remote, hi));
    std::vector<std::string> out;
    for (auto& p : co_await collect(run.from_runner, 1000ms)) {
      const auto parsed = wire::parse_packet(p.bytes());
      if (parsed) out.emplace_back(parsed->payload.begin() + 8, parsed->payload.end());
    }
    run.cancel.cancel();
    co_return out;
  }(stack_config(), remote));
  EXPECT_EQ(got, (std::vector<std::string>{"hi"}));
  EXPECT_GE(foreign_replies() - before, 1u);
}

// A flow task ends soon after its datagrams; the NAT session and its reply
// reader live until the idle time, then leave the dispatcher's table.
TEST(UdpFlows, OneRequestLeavesNoFlowTaskWhileItsSessionLives) {
  UdpEcho echo;
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_flow_queue_idle, std::chrono::milliseconds(100));
  const auto out = test_support::run([](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    auto engine = std::make_shared<LoopbackEngine>();
    auto [reply_tx, reply_rx] = make_channel<UdpReply>(16);
    UdpFlowContext ctx;
    ctx.udp_idle = 2500ms;
    ctx.engine = engine;
    ctx.reply_tx = std::move(reply_tx);
    ctx.reply_pool = netstack::PacketPool::create(16, 4096);
    ctx.flow_pairs = std::make_shared<UdpFlowPairs>();
    ctx.flow_permits = AsyncSemaphore::create(8);
    auto table = UdpFlowQueues::create();
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    enqueue_lwip_udp_ingress(
        UdpDatagram{IpPacket(netstack::Packet::copy_of(std::vector<std::uint8_t>{'x'})), kApp4, remote}, table, ctx,
        ex);
    std::vector<std::size_t> out;
    auto reply = co_await reply_rx.recv();
    out.push_back(reply ? reply->payload.len() : 0);
    // The flow task goes after its queue's idle time; the session and its
    // reader stay for theirs, which is far longer.
    co_await test_support::eventually([&] { return table->size() == 0; }, 10s, 10ms);
    out.push_back(table->size());
    out.push_back(engine->tunnel()->nat_table()->size());
    out.push_back(ctx.flow_permits->available());
    co_await test_support::eventually([&] { return engine->tunnel()->nat_table()->size() == 0; }, 10s, 10ms);
    out.push_back(engine->tunnel()->nat_table()->size());
    co_await test_support::eventually([&] { return ctx.flow_permits->available() == 8; }, 10s, 10ms);
    out.push_back(ctx.flow_permits->available());
    out.push_back(ctx.flow_pairs->snapshot().size());
    ctx.tracker.close();
    co_await ctx.tracker.wait();
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 0, 1, 7, 0, 8, 0}));
}

// The context of UDP flows built by hand, over the loopback dispatcher.
struct Flows {
  std::shared_ptr<LoopbackEngine> engine = std::make_shared<LoopbackEngine>();
  Receiver<UdpReply> replies;
  UdpFlowContext ctx;
  std::shared_ptr<UdpFlowQueues> table = UdpFlowQueues::create();

  explicit Flows(std::size_t permits, std::size_t reply_capacity = 64) {
    auto [tx, rx] = make_channel<UdpReply>(reply_capacity);
    replies = std::move(rx);
    ctx.udp_idle = 20s;
    ctx.engine = engine;
    ctx.reply_tx = std::move(tx);
    ctx.reply_pool = netstack::PacketPool::create(16, 4096);
    ctx.flow_pairs = std::make_shared<UdpFlowPairs>();
    ctx.flow_permits = AsyncSemaphore::create(permits);
  }
  void send(const asio::any_io_executor& ex, const SocketAddr& app, const SocketAddr& remote,
            std::uint8_t payload = 'q') {
    enqueue_lwip_udp_ingress(
        UdpDatagram{IpPacket(netstack::Packet::copy_of(std::vector<std::uint8_t>{payload})), app, remote}, table, ctx,
        ex);
  }
  std::uint64_t downloaded() const { return engine->tunnel()->statistics()->download_total.load(); }
  tunnel::NatTable& nat() { return *engine->tunnel()->nat_table(); }
  Task<void> end() {
    ctx.token.cancel();
    ctx.tracker.close();
    co_await ctx.tracker.wait();
  }
};

Task<std::optional<UdpReply>> reply_within(Receiver<UdpReply>& rx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx.recv() || sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// At the live-session cap, a new TUN pair evicts the TUN session idle
// longest (not a session of another inbound in the same table) and gets
// its reader within 250 ms; with nothing to evict the new session is
// dropped with the cap warning.
TEST(UdpFlows, TheCapEvictsTheIdlestTunSessionOnly) {
  test_support::LogCapture logs;
  UdpEcho echo;
  const auto out = test_support::run([](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(1);
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    const SocketAddr app_a(kApp4.ip(), 40001);
    const SocketAddr app_b(kApp4.ip(), 40002);
    // A session of another inbound (a SOCKS5 association, say), idle since
    // the clock's start: never the victim.
    const tunnel::NatKey socks_key{SocketAddr(IpAddr::v4(127, 0, 0, 9), 5555), remote, {}};
    auto socks = std::make_shared<tunnel::UdpSession>(nullptr, std::make_shared<const std::string>("DIRECT"));
    f.nat().insert(socks_key, socks);
    std::vector<std::size_t> out;
    f.send(ex, app_a, remote);
    out.push_back(co_await reply_within(f.replies, 5000ms) ? 1 : 0);
    const tunnel::NatKey key_a{app_a, remote, {}};
    auto session_a = f.nat().get(key_a);
    out.push_back(session_a ? 1 : 0);
    f.send(ex, app_b, remote);
    out.push_back(co_await reply_within(f.replies, 5000ms) ? 1 : 0);
    out.push_back(session_a && session_a->is_cancelled() ? 1 : 0);
    out.push_back(f.nat().get(key_a) ? 1 : 0);
    out.push_back(socks->is_cancelled() ? 1 : 0);
    out.push_back(f.nat().get(socks_key) ? 1 : 0);
    out.push_back(f.ctx.flow_pairs->snapshot().size());
    co_await f.end();
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 1, 1, 1, 0, 0, 1, 1}));
  EXPECT_TRUE(logs.with_message("TUN packet stack: UDP live-session cap reached, dropping new flow").empty());
}

TEST(UdpFlows, WithNothingToEvictTheNewSessionIsDropped) {
  test_support::LogCapture logs;
  UdpEcho echo;
  const auto out = test_support::run([&logs](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(1);
    auto held = f.ctx.flow_permits->try_acquire();  // the cap is reached already
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    f.send(ex, kApp4, remote);
    std::vector<std::size_t> out;
    // The datagram went out, but its session has no reader: once the cap
    // is logged, no answer comes back, and the session is forgotten.
    co_await test_support::eventually([&logs] {
      return !logs.with_message("TUN packet stack: UDP live-session cap reached, dropping new flow").empty();
    });
    out.push_back(co_await reply_within(f.replies, 1000ms) ? 1 : 0);
    co_await test_support::eventually([&f] { return f.nat().size() == 0; });
    out.push_back(f.nat().size());
    out.push_back(f.ctx.flow_pairs->snapshot().size());
    co_await f.end();
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(logs.with_message("TUN packet stack: UDP live-session cap reached, dropping new flow").size(), 1u);
}

// A second datagram of a pair after its flow task ended finds the session
// and its reader: no second reader starts.
TEST(UdpFlows, ALaterDatagramReusesTheSessionAndItsReader) {
  UdpEcho echo;
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_flow_queue_idle, std::chrono::milliseconds(100));
  const auto out = test_support::run([](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(8);
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    std::vector<std::size_t> out;
    f.send(ex, kApp4, remote);
    out.push_back(co_await reply_within(f.replies, 5000ms) ? 1 : 0);
    co_await test_support::eventually([&] { return f.table->size() == 0; }, 10s, 10ms);
    out.push_back(f.table->size());
    f.send(ex, kApp4, remote);
    out.push_back(co_await reply_within(f.replies, 5000ms) ? 1 : 0);
    out.push_back(f.nat().size());
    out.push_back(f.ctx.flow_permits->available());  // one reader
    co_await f.end();
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 0, 1, 1, 7}));
}

// The runner's stop ends every reader, and each reader ends its session
// (cancelled, out of the dispatcher's table): a stopped TUN leaves no
// session behind with its socket open and nobody to read its answers.
TEST(UdpFlows, TheRunnersStopEndsTheSessionsOfItsReaders) {
  UdpEcho echo;
  const auto out = test_support::run([](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(8);
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    std::vector<std::size_t> out;
    f.send(ex, kApp4, remote);
    out.push_back(co_await reply_within(f.replies, 5000ms) ? 1 : 0);
    const tunnel::UdpSessionPtr session = f.nat().get(tunnel::NatKey{kApp4, remote, {}});
    out.push_back(session ? 1 : 0);
    co_await f.end();
    out.push_back(session && session->is_cancelled() ? 1 : 0);
    out.push_back(f.nat().size());
    out.push_back(f.ctx.flow_permits->available());
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 1, 1, 0, 8}));
}

// A flow queue that is full (its task has not run yet) drops the datagram,
// and so does a flow table at its bound for a new pair; the UDP limits
// share one warning a second between them.
TEST(UdpFlows, AFullFlowQueueOrTableDropsWithTheSharedUdpWarning) {
  test_support::LogCapture logs;
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_flow_queue_capacity, 16);
  UdpEcho echo;
  const auto out = test_support::run([&logs](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(8);
    f.table = UdpFlowQueues::create(1);
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    const auto lines = [&logs] {
      return std::pair(logs.with_message("TUN packet stack: UDP flow queue full, dropping packet").size(),
                       logs.with_message("TUN packet stack: UDP flow table full, dropping new flow").size());
    };
    std::vector<std::size_t> out;
    UDP_CAP_LOG_LAST_MS.store(0);
    // Nothing here waits: the flow's task, started on the spot with the
    // first datagram, takes nothing more meanwhile. 16 more fill its queue,
    // the other 23 are dropped.
    for (int i = 0; i < 40; ++i) f.send(ex, kApp4, remote);
    out.push_back(lines().first);
    // A second pair finds the table at its bound of one flow, in the same
    // second: dropped without a line of its own.
    f.send(ex, SocketAddr(kApp4.ip(), 40001), remote);
    out.push_back(lines().second);
    UDP_CAP_LOG_LAST_MS.store(0);
    f.send(ex, SocketAddr(kApp4.ip(), 40002), remote);
    out.push_back(lines().second);
    out.push_back(f.table->size());
    // The flow's 17 datagrams go out; nothing of the dropped ones.
    co_await test_support::eventually([&] { return f.downloaded() >= 17; }, 10s);
    out.push_back(f.downloaded());
    co_await f.end();
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 0, 1, 1, 17}));
  EXPECT_EQ(echo.received(), 17);
}

// Answers the runner cannot take in time are dropped at the run's reply
// queue with one warning a second, the session going on; once the runner
// takes the queued answer, the next one gets through.
TEST(UdpFlows, AFullReplyQueueDropsAnswersWithACappedWarningAndResumes) {
  test_support::LogCapture logs;
  UdpEcho echo;
  const auto out = test_support::run([&logs](std::uint16_t port) -> Task<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(8, 1);
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), port);
    const std::string_view full = "TUN packet stack: UDP global reply queue full, dropping packet";
    std::vector<std::size_t> out;
    UDP_REPLY_QUEUE_LOG_LAST_MS.store(0);
    const auto t0 = std::chrono::steady_clock::now();
    f.send(ex, kApp4, remote, 'a');
    co_await test_support::eventually([&] { return f.replies.queued() == 1; }, 10s);
    // Two answers read while the queue holds the first: both dropped.
    f.send(ex, kApp4, remote, 'b');
    f.send(ex, kApp4, remote, 'c');
    co_await test_support::eventually([&] { return f.downloaded() == 3; }, 10s);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    const std::size_t lines = logs.with_message(full).size();
    out.push_back(lines >= 1 && lines <= 1 + static_cast<std::size_t>(seconds.count()) ? 1 : 0);
    out.push_back(f.replies.queued());
    auto first = co_await reply_within(f.replies, 5000ms);
    out.push_back(first ? first->payload.bytes()[0] : 0);
    f.send(ex, kApp4, remote, 'd');
    auto next = co_await reply_within(f.replies, 5000ms);
    out.push_back(next ? next->payload.bytes()[0] : 0);
    out.push_back(f.nat().size());
    co_await f.end();
    co_return out;
  }(echo.port()));
  EXPECT_EQ(out, (std::vector<std::size_t>{1, 1, 'a', 'd', 1}));
}

// ---- bounds and the cost of an idle flow ---------------------------------------------------------

// `flows` flows through a runner, from the application's ports
// `first_port` on, one datagram each, its answer awaited before the next:
// how many were answered, the most sessions the dispatcher held after an
// answer and how many it held after the last one.
struct FlowsThrough {
  std::size_t answered = 0;
  std::size_t most = 0;
  std::size_t at_the_end = 0;
};
Task<FlowsThrough> one_datagram_per_flow(PacketStackConfig config, SocketAddr remote,
                                         std::shared_ptr<LoopbackEngine> engine, std::uint16_t flows,
                                         std::uint16_t first_port) {
  RunnerRun run = co_await start(engine, std::move(config));
  FlowsThrough out;
  for (std::uint16_t i = 0; i < flows; ++i) {
    const SocketAddr app(kApp4.ip(), static_cast<std::uint16_t>(first_port + i));
    const std::vector<std::uint8_t> payload{'b', static_cast<std::uint8_t>(i)};
    co_await send_frame(run, netstack::test::ip_frame(app, remote, wire::kProtoUdp,
                                                      netstack::test::udp_datagram(app, remote, payload)));
    if (co_await next_packet(run.from_runner, 5000ms)) ++out.answered;
    out.most = std::max(out.most, engine->tunnel()->nat_table()->size());
  }
  out.at_the_end = engine->tunnel()->nat_table()->size();
  run.cancel.cancel();
  co_await test_support::eventually([&run] { return run.result->has_value(); }, 10s);
  // The sessions' sockets are of this loop.
  engine->tunnel()->nat_table()->sweep(0ms, ~std::uint64_t{0});
  co_return out;
}

// Without connlimit.udp the descriptor budget bounds the sessions with a
// reader: at its bound (16 here) a new flow evicts the idlest TUN session,
// every flow is still answered, and one warning names the table and its
// bound for the whole burst.
TEST_P(RunnerUdp, WithoutAConfiguredLimitTheBudgetBoundsTheReaders) {
  test_support::LogCapture logs;
  test_support::ScopedDescriptorLimit limit(116);
  ASSERT_EQ(DescriptorBudget::process().share(FlowTable::UdpReaders), 16u);
  ASSERT_EQ(DescriptorBudget::process().share(FlowTable::UdpNat), 17u);
  const std::uint64_t evictions_before = DescriptorBudget::process().evictions(FlowTable::UdpReaders);
  UdpEcho echo;
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  auto engine = std::make_shared<LoopbackEngine>();
  const FlowsThrough got = test_support::run(one_datagram_per_flow(stack_config(), remote, engine, 24, 41000));
  EXPECT_EQ(got.answered, 24u);
  EXPECT_LE(got.most, 16u);
  // 8 evictions; their lines share the table's second with earlier cases.
  EXPECT_EQ(DescriptorBudget::process().evictions(FlowTable::UdpReaders) - evictions_before, 8u);
  const auto lines = logs.with_message("descriptor budget: table at its bound; evicting its idlest entries");
  EXPECT_LE(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.fields.at("table"), "UDP reply readers");
    EXPECT_EQ(line.fields.at("bound"), "16");
  }
  EXPECT_TRUE(logs.with_message("TUN packet stack: UDP live-session cap reached, dropping new flow").empty());
}

// connlimit.udp as the runner gets it: 0 configures no limit, so 24 flows
// well within the budget's bound keep their sessions and nothing is evicted;
// a limit of 8 keeps at most 8, each new flow evicting the idlest. Every
// flow is answered either way.
TEST_P(RunnerUdp, ZeroFlowPermitsNeverEvictWithinTheBudget) {
  test_support::LogCapture logs;
  test_support::ScopedDescriptorLimit limit(1024);
  ASSERT_GT(DescriptorBudget::process().share(FlowTable::UdpReaders), 24u);
  UdpEcho echo;
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  struct Case {
    std::uint64_t permits;
    std::size_t most_sessions;
    std::size_t sessions_at_the_end;
  };
  for (const Case c : {Case{0, 24, 24}, Case{8, 8, 8}}) {
    const std::uint64_t evictions_before = DescriptorBudget::process().evictions(FlowTable::UdpReaders);
    auto engine = std::make_shared<LoopbackEngine>();
    PacketStackConfig config = stack_config();
    config.flow_limits.udp_flow_permits = c.permits;
    const FlowsThrough got = test_support::run(one_datagram_per_flow(std::move(config), remote, engine, 24, 42000));
    EXPECT_EQ(got.answered, 24u) << c.permits;
    EXPECT_EQ(got.most, c.most_sessions) << c.permits;
    EXPECT_EQ(got.at_the_end, c.sessions_at_the_end) << c.permits;
    // A configured limit evicts on its own account, not the budget's.
    EXPECT_EQ(DescriptorBudget::process().evictions(FlowTable::UdpReaders), evictions_before) << c.permits;
  }
  EXPECT_TRUE(logs.with_message("TUN packet stack: UDP live-session cap reached, dropping new flow").empty());
  EXPECT_TRUE(logs.with_message("descriptor budget: table at its bound; evicting its idlest entries").empty());
}

// An answer that needs more egress places than the device side has free
// waits for them, and the runner's loop with it; the host's cancellation
// ends that wait (the run winds down, its engine exits, while the writer
// still takes nothing): the answer never leaves, in whole or in part, and
// the run ends with success once the writer has taken what was queued. The
// answers are 65,000 bytes, 118 packets each at an MTU of 576: 17 fit the
// writer's channel (1,024), the pump's batch and the engine's queue
// (1,024), the 18th waits; the answers after it fill the reply queue (16),
// whose first drop shows the loop standing still. The echo sends each
// answer only once the one before was read, so that none is lost on the
// way.
TEST(RunnerUdpReplies, TheHostsCancellationEndsAnAnswersWaitForEgressPlaces) {
  test_support::LogCapture logs;
  test_support::ScopedEnv stack_env("QUARN_TUN_STACK", nullptr);
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_reply_packet_max_bytes, 65'535);
  tuning.set(&RuntimeTuning::udp_reply_queue_capacity, 16);
  while (spare_reply_buffers() > 0) (void)take_reply_buffer();
  constexpr std::size_t kAnswer = 65'000;
  constexpr std::size_t kPackets = 118;  // ceil((65,000 + 8) / 552)
  auto engine = std::make_shared<LoopbackEngine>();
  const std::shared_ptr<tunnel::Statistics> stats = engine->tunnel()->statistics();
  UdpEcho echo(kAnswer, false, false, [stats](int answered) {
    return stats->download_total.load() >= static_cast<std::uint64_t>(answered) * kAnswer;
  });
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  UDP_REPLY_QUEUE_LOG_LAST_MS.store(0);
  const auto got = test_support::run(
      [&logs](SocketAddr remote, std::shared_ptr<LoopbackEngine> engine) -> Task<std::vector<std::size_t>> {
        PacketStackConfig config;
        config.stack = StackKind::Quarn;
        config.mtu = 576;
        RunnerRun run = co_await start(engine, std::move(config));
        FrameBatch batch;
        for (std::uint8_t i = 0; i < 40; ++i) {
          const std::vector<std::uint8_t> payload(1, i);
          batch.push_back(netstack::Packet::copy_of(client_datagram(remote, payload)));
        }
        co_await run.to_runner.send(std::move(batch));
        const std::string_view full = "TUN packet stack: UDP global reply queue full, dropping packet";
        const bool stood_still =
            co_await test_support::eventually([&logs, full] { return !logs.with_message(full).empty(); }, 30s);
        run.cancel.cancel();
        // The loop leaves the wait and winds down: the engine exits while
        // the writer still takes nothing, so no place came free meanwhile.
        const bool wound_down = co_await test_support::eventually(
            [&logs] { return !logs.with_message("quarn-netstack: engine exit pools").empty(); }, 10s);
        std::size_t packets = 0;
        co_await test_support::eventually(
            [&run, &packets] {
              std::optional<IpPacket> p;
              while (run.from_runner.try_recv(p) == TryRecv::Got) {
                ++packets;
                p.reset();
              }
              return run.result->has_value();
            },
            10s, 2ms);
        const bool succeeded = run.result->has_value() && **run.result;
        co_return std::vector<std::size_t>{stood_still ? 1u : 0u, wound_down ? 1u : 0u, succeeded ? 1u : 0u, packets};
      }(remote, engine),
      std::chrono::seconds(60));
  EXPECT_EQ(got, (std::vector<std::size_t>{1, 1, 1, 17 * kPackets}));
}

// A datagram to port 0 starts no flow: counted, not logged.
TEST(UdpFlows, PortZeroStartsNoFlow) {
  test_support::LogCapture logs;
  const std::uint64_t before = tunnel::port_zero_drops();
  test_support::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Flows f(8);
    for (int i = 0; i < 100; ++i) f.send(ex, kApp4, SocketAddr(IpAddr::v4(203, 0, 113, 7), 0));
    EXPECT_EQ(f.table->size(), 0u);
    co_await f.end();
    EXPECT_EQ(f.nat().size(), 0u);
  }());
  EXPECT_EQ(tunnel::port_zero_drops() - before, 100u);
  for (const auto& e : logs.starting_with("")) {
    if (e.level >= log::Level::Warn) ADD_FAILURE() << e.target << ": " << e.message;
  }
}

// The heap an idle UDP flow may cost: at most 8 KiB, about 4.5 KiB here
// under the sanitizers (about 10 KiB while the reader raced its read, two
// tokens and its idle timer as four waits of a group, about 20 KiB before
// readers gave up their buffer while idle).
constexpr std::uint64_t kIdleFlowHeap = 8 * 1024;

// An idle flow costs its session, its statistics entry and its reader's
// frames, but no reply buffer, measured over 256 idle flows to a peer that
// never answers.
TEST(UdpFlows, AnIdleFlowCostsLittle) {
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_flow_queue_idle, std::chrono::milliseconds(100));
  constexpr std::size_t kFlows = 256;
  const auto per_flow = test_support::run([]() -> Task<std::uint64_t> {
    auto ex = co_await asio::this_coro::executor;
    // Takes the datagrams, never answers.
    asio::ip::udp::socket sink(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Flows f(4096);
    const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), sink.local_endpoint().port());
    // One flow first, so that what is made once (pools, tables) is there.
    f.send(ex, SocketAddr(kApp4.ip(), 39999), remote);
    co_await test_support::eventually([&] { return f.ctx.flow_pairs->snapshot().size() == 1 && f.table->size() == 0; },
                                      10s, 10ms);
    const std::uint64_t before = test_support::heap_bytes_in_use();
    for (std::size_t i = 0; i < kFlows; ++i) f.send(ex, SocketAddr(kApp4.ip(), static_cast<std::uint16_t>(40000 + i)), remote);
    co_await test_support::eventually(
        [&] { return f.ctx.flow_pairs->snapshot().size() == kFlows + 1 && f.table->size() == 0; }, 20s, 10ms);
    const std::uint64_t after = test_support::heap_bytes_in_use();
    const std::uint64_t per = after > before ? (after - before) / kFlows : 0;
    std::printf("heap per idle TUN UDP flow: %llu bytes\n", static_cast<unsigned long long>(per));
    co_await f.end();
    f.nat().sweep(0ms, ~std::uint64_t{0});
    co_return per;
  }());
  EXPECT_LE(per_flow, kIdleFlowHeap);
}

// When the device writer has gone, the next answer finds the stack's
// egress queue closed: that ends the runner with the reply error (lwIP
// aborts its output there, ERR_ABRT).
TEST_P(RunnerUdp, AClosedEgressQueueEndsTheRunner) {
  UdpEcho echo;
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  const auto result = test_support::run([](PacketStackConfig config, SocketAddr remote) -> Task<IoResult<void>> {
    RunnerRun run = co_await start(std::make_shared<LoopbackEngine>(), std::move(config));
    { auto gone = std::move(run.from_runner); }
    const std::vector<std::uint8_t> one{'1'};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*run.result && std::chrono::steady_clock::now() < deadline) {
      co_await send_frame(run, client_datagram(remote, one));
      co_await sleep_for(100ms);
    }
    if (!*run.result) co_return io_fail(IoErrorKind::TimedOut, "the runner went on");
    co_return **run.result;
  }(stack_config(), remote));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(result.error().to_string(), GetParam() == StackKind::Lwip ? "lwIP UDP reply: udp_sendto error: -13"
                                                                      : "lwIP UDP reply: egress queue is closed");
}

// An answer longer than the reader's buffer is dropped and counted, never
// delivered cut.
TEST_P(RunnerUdp, ATruncatedAnswerIsDroppedAndCounted) {
  UdpEcho echo(5000);
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::udp_reply_packet_max_bytes, 4096);
  while (spare_reply_buffers() > 0) (void)take_reply_buffer();
  const SocketAddr remote(IpAddr::v4(203, 0, 113, 7), echo.port());
  const std::uint64_t before = truncated_replies();
  const std::size_t got = test_support::run([before](PacketStackConfig config, SocketAddr remote) -> Task<std::size_t> {
    RunnerRun run = co_await start(std::make_shared<LoopbackEngine>(), std::move(config));
    const std::vector<std::uint8_t> one{'1'};
    co_await send_frame(run, client_datagram(remote, one));
    // Once the answer was read and dropped, nothing of it comes out.
    co_await test_support::eventually([before] { return truncated_replies() - before >= 1; }, 10s);
    const std::size_t n = (co_await collect(run.from_runner, 1000ms, 1000ms)).size();
    run.cancel.cancel();
    co_return n;
  }(stack_config(), remote));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(truncated_replies() - before, 1u);
}

}  // namespace udp_tests
}  // namespace quarn::tun
