// ICMP Echo from the TUN device: which frames are Echo requests, the
// session table with its queue and cap, the replies built for the
// application, a session forwarding to 127.0.0.1 through the kernel, and
// the runner's Echo path.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/tuning.h"
#include "dns/resolver.h"
#include "tests/netstack/engine_harness.h"
#include "tests/platform/netns.h"
#include "tests/support/log_capture.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "tests/support/tuning_override.h"
#include "tests/tun/runner_rig.h"
#include "tun/icmp.h"
#include "tun/runner.h"

namespace quarn::tun {
namespace icmp_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::test::ip_frame;

const IpAddr kApp4 = IpAddr::v4(198, 18, 0, 1);
const IpAddr kHost4 = IpAddr::v4(10, 201, 0, 2);
const IpAddr kApp6 = *IpAddr::parse("fdfe:dcba:9876::1");
const IpAddr kHost6 = *IpAddr::parse("2001:db8::1");

std::vector<std::uint8_t> echo_message(bool v6, std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                                       std::size_t data = 56) {
  std::vector<std::uint8_t> m(8 + data, 0x61);
  m[0] = type;
  m[1] = 0;
  wire::put16(m.data() + 2, 0);
  wire::put16(m.data() + 4, id);
  wire::put16(m.data() + 6, seq);
  (void)v6;
  return m;
}

std::vector<std::uint8_t> echo_frame(bool v6, std::uint8_t type = 0, std::uint16_t id = 0x1234, std::uint16_t seq = 1) {
  if (type == 0) type = v6 ? 128 : 8;
  const auto m = echo_message(v6, type, id, seq);
  return v6 ? ip_frame(SocketAddr(kApp6, 0), SocketAddr(kHost6, 0), wire::kProtoIcmpv6, m)
            : ip_frame(SocketAddr(kApp4, 0), SocketAddr(kHost4, 0), wire::kProtoIcmp, m);
}

// An IPv6 frame with `ext` (extension header bytes, its first byte the
// next header) inserted after the base header, whose next header becomes
// `type`.
std::vector<std::uint8_t> behind(std::vector<std::uint8_t> f, std::uint8_t type, std::vector<std::uint8_t> ext) {
  std::vector<std::uint8_t> out(f.begin(), f.begin() + 40);
  out.insert(out.end(), ext.begin(), ext.end());
  out.insert(out.end(), f.begin() + 40, f.end());
  out[6] = type;
  wire::put16(out.data() + 4, static_cast<std::uint16_t>(out.size() - 40));
  return out;
}

TEST(ClassifyEcho, OnlyWellFormedUnfragmentedRequestsAreTaken) {
  auto mf = echo_frame(false);
  mf[6] |= 0x20;
  auto tcp4 = netstack::test::tcp_frame(netstack::test::TcpSpec{});
  netstack::test::TcpSpec six;
  six.src = SocketAddr(kApp6, 40000);
  six.dst = SocketAddr(kHost6, 80);
  auto tcp6 = netstack::test::tcp_frame(six);
  auto cut = echo_frame(true);
  wire::put16(cut.data() + 4, static_cast<std::uint16_t>(cut.size()));  // payload past the frame
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    EchoVerdict verdict;
  };
  const Case cases[] = {
      {"ipv4 request", echo_frame(false), EchoVerdict::Intercept},
      {"ipv4 more fragments", mf, EchoVerdict::Drop},
      {"ipv4 echo reply",
       ip_frame(SocketAddr(kApp4, 0), SocketAddr(kHost4, 0), wire::kProtoIcmp, echo_message(false, 0, 1, 1)),
       EchoVerdict::Drop},
      {"ipv4 tcp", tcp4, EchoVerdict::PassOn},
      {"ipv6 request", echo_frame(true), EchoVerdict::Intercept},
      {"ipv6 neighbour solicitation", echo_frame(true, 135), EchoVerdict::Drop},
      {"ipv6 behind hop-by-hop", behind(echo_frame(true), 0, {58, 0, 1, 4, 0, 0, 0, 0}), EchoVerdict::Intercept},
      {"ipv6 behind a first fragment header", behind(echo_frame(true), 44, {58, 0, 0, 0, 0, 0, 0, 1}),
       EchoVerdict::Drop},
      {"ipv6 later fragment of icmpv6", behind(echo_frame(true), 44, {58, 0, 0, 8, 0, 0, 0, 1}), EchoVerdict::Drop},
      {"ipv6 later fragment of tcp", behind(tcp6, 44, {6, 0, 0, 8, 0, 0, 0, 1}), EchoVerdict::PassOn},
      {"ipv6 tcp behind destination options", behind(tcp6, 60, {6, 0, 1, 4, 0, 0, 0, 0}), EchoVerdict::PassOn},
      {"ipv6 payload past the frame", cut, EchoVerdict::Drop},
  };
  for (const Case& c : cases) {
    EchoRequest req;
    EXPECT_EQ(classify_echo(c.frame, req), c.verdict) << c.name;
  }
  EchoRequest r4;
  auto f4 = echo_frame(false);
  f4[1] = 0x28;
  ASSERT_EQ(classify_echo(f4, r4), EchoVerdict::Intercept);
  EXPECT_EQ(r4.identifier, 0x1234);
  EXPECT_EQ(r4.sequence, 1);
  EXPECT_FALSE(r4.icmpv6);
  EXPECT_EQ(r4.source, kApp4);
  EXPECT_EQ(r4.destination, kHost4);
  EXPECT_EQ(r4.tos, 0x28);
  EXPECT_EQ(r4.message.size(), 64u);
  EchoRequest r6;
  auto f6 = echo_frame(true);
  f6[0] = 0x6a;  // traffic class 0xab
  f6[1] = 0xb0;
  ASSERT_EQ(classify_echo(f6, r6), EchoVerdict::Intercept);
  EXPECT_TRUE(r6.icmpv6);
  EXPECT_EQ(r6.tos, 0xab);
  EXPECT_EQ(r6.destination, kHost6);
}

TEST(ClassifyEcho, TheTunsOwnAddressesStayLocal) {
  EXPECT_TRUE(echo_stays_local(IpAddr::v4(198, 18, 0, 1)));
  EXPECT_TRUE(echo_stays_local(IpAddr::v4(198, 18, 0, 2)));
  EXPECT_FALSE(echo_stays_local(IpAddr::v4(198, 18, 0, 5)));
  EXPECT_TRUE(echo_stays_local(*IpAddr::parse("fdfe:dcba:9876::1")));
  EXPECT_FALSE(echo_stays_local(*IpAddr::parse("fdfe:dcba:9876::5")));
  EXPECT_FALSE(echo_stays_local(kHost6));
}

EchoRequest request_to(const IpAddr& dst, std::uint16_t id = 1, std::uint16_t seq = 1) {
  EchoRequest r;
  r.message = echo_message(false, 8, id, seq);
  r.identifier = id;
  r.sequence = seq;
  r.source = kApp4;
  r.destination = dst;
  return r;
}

TEST(IcmpSessionQueues, QueueCapacitySharedSessionsAndGenerations) {
  IcmpSessionQueues q;
  auto first = q.enqueue(request_to(kHost4, 1, 0));
  ASSERT_EQ(first.kind, IcmpSessionQueues::Kind::NewSession);
  EXPECT_EQ(first.session->generation, 0u);
  // 64 fit the queue (the first is in it); the 65th is dropped. Another
  // identifier between the same addresses shares the session.
  for (int i = 1; i < 64; ++i) {
    EXPECT_EQ(q.enqueue(request_to(kHost4, i % 2 ? 1 : 7, static_cast<std::uint16_t>(i))).kind,
              IcmpSessionQueues::Kind::Queued)
        << i;
  }
  EXPECT_EQ(q.enqueue(request_to(kHost4, 1, 64)).kind, IcmpSessionQueues::Kind::QueueFull);
  EXPECT_EQ(q.size(), 1u);
  // The session ended: the next request starts a new one, and the old
  // task's removal leaves it.
  first.session.reset();
  auto next = q.enqueue(request_to(kHost4, 1, 65));
  ASSERT_EQ(next.kind, IcmpSessionQueues::Kind::NewSession);
  EXPECT_EQ(next.session->generation, 1u);
  q.remove_if(SessionKey{kApp4, kHost4}, 0);
  EXPECT_EQ(q.size(), 1u);
  q.remove_if(SessionKey{kApp4, kHost4}, 1);
  EXPECT_EQ(q.size(), 0u);
}

TEST(IcmpSlots, TheCapEvictsTheIdlestSessionOneAtATime) {
  IcmpSessionQueues q;
  auto slots = AsyncSemaphore::create(16);
  auto eviction = AsyncSemaphore::create(1);
  std::vector<IcmpSessionQueues::NewSession> sessions;
  std::vector<IcmpSlotClaim> claims;
  for (std::uint8_t i = 1; i <= 16; ++i) {
    auto e = q.enqueue(request_to(IpAddr::v4(10, 0, 0, i)));
    ASSERT_EQ(e.kind, IcmpSessionQueues::Kind::NewSession);
    e.session->activity->store(i);  // session 1 idle longest
    auto c = claim_icmp_slot_without_waiting(slots, eviction, q, e.session->key, e.session->generation);
    EXPECT_EQ(c.kind, IcmpSlotClaim::Kind::Claimed);
    sessions.push_back(std::move(*e.session));
    claims.push_back(std::move(c));
  }
  auto e17 = q.enqueue(request_to(IpAddr::v4(10, 0, 0, 17)));
  auto c17 = claim_icmp_slot_without_waiting(slots, eviction, q, e17.session->key, e17.session->generation);
  ASSERT_EQ(c17.kind, IcmpSlotClaim::Kind::Evicting);
  EXPECT_EQ(*c17.evicted_destination, IpAddr::v4(10, 0, 0, 1));
  EXPECT_TRUE(sessions[0].token.is_cancelled());
  // While that eviction waits for its slot, an 18th pair finds no room.
  auto e18 = q.enqueue(request_to(IpAddr::v4(10, 0, 0, 18)));
  auto c18 = claim_icmp_slot_without_waiting(slots, eviction, q, e18.session->key, e18.session->generation);
  EXPECT_EQ(c18.kind, IcmpSlotClaim::Kind::Full);
  EXPECT_EQ(q.size(), 16u);  // 2 to 17
}

// ---- fairness and bounds ----------------------------------------------------------------------

// A source's bucket: its burst at once, then its rate; other sources keep
// their own; the sources kept are bounded, the one heard from least
// recently going first; a long quiet refills the bucket, never beyond the
// burst.
TEST(EchoRateGate, ABurstThenTheRatePerSourceWithinBoundedSources) {
  EchoRateGate gate(1000, 256);
  const IpAddr a = IpAddr::v4(198, 18, 0, 1);
  const IpAddr b = IpAddr::v4(198, 18, 0, 2);
  const std::uint64_t t = 1'000'000;
  std::size_t admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += gate.admit(a, t) ? 1 : 0;
  EXPECT_EQ(admitted, 256u);
  EXPECT_TRUE(gate.admit(b, t));
  admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += gate.admit(a, t + 100) ? 1 : 0;
  EXPECT_EQ(admitted, 100u);  // 100 ms at 1,000 a second
  admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += gate.admit(a, t + 60'000) ? 1 : 0;
  EXPECT_EQ(admitted, 256u);
  EXPECT_EQ(gate.dropped(), 3 * 1000u - 612);
  for (std::uint32_t i = 0; i < 2 * EchoRateGate::kSources; ++i) {
    gate.admit(IpAddr::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)), t + 70'000 + i);
  }
  EXPECT_EQ(gate.sources(), EchoRateGate::kSources);
}

// The session slots leave every session its first socket within the
// budget's share; the extras stop at what is left.
TEST(EchoSocketAllowance, TheFirstSocketOfEverySessionFitsTheShare) {
  EXPECT_EQ(EchoSocketAllowance::session_slots(2372, 1024), 1024u);
  EXPECT_EQ(EchoSocketAllowance::session_slots(8, 1024), 4u);
  EXPECT_EQ(EchoSocketAllowance::session_slots(1, 1024), 1u);
  EchoSocketAllowance allowance(8, 4);
  int extras = 0;
  while (allowance.try_take_extra()) ++extras;
  EXPECT_EQ(extras, 4);
  allowance.give_back_extra();
  EXPECT_TRUE(allowance.try_take_extra());
  EXPECT_FALSE(allowance.try_take_extra());
}

// Requests to 127.0.0.1 with `ids` application identifiers, one after the
// other, each waiting for its reply; the sessions' sockets and the
// replies' identifiers, with the most sockets open at once.
struct ManyIdentifiers {
  std::vector<std::uint16_t> answered;
  std::size_t most_sockets = 0;
};
ManyIdentifiers ping_with_identifiers(const std::vector<IpAddr>& hosts, std::uint16_t ids,
                                      std::shared_ptr<EchoSocketAllowance> allowance) {
  return test_support::run([](std::vector<IpAddr> hosts, std::uint16_t ids,
                              std::shared_ptr<EchoSocketAllowance> allowance) -> Task<ManyIdentifiers> {
    ManyIdentifiers out;
    auto queues = std::make_shared<IcmpSessionQueues>();
    auto slots = AsyncSemaphore::create(4);
    auto eviction = AsyncSemaphore::create(1);
    auto [tx, rx] = make_channel<IpPacket>(16);
    std::vector<CancelToken> tokens;
    const std::size_t base = open_echo_sockets();
    for (std::uint16_t id = 1; id <= ids; ++id) {
      for (const IpAddr& host : hosts) {
        auto e = queues->enqueue(request_to(host, id, 1));
        if (e.kind == IcmpSessionQueues::Kind::NewSession) {
          auto claim = claim_icmp_slot_without_waiting(slots, eviction, *queues, e.session->key, e.session->generation);
          tokens.push_back(e.session->token);
          IcmpSessionArgs args{5s, EchoSockets::Ping, std::move(claim), std::move(*e.session), tx, queues, allowance};
          asio::co_spawn(co_await asio::this_coro::executor, run_icmp_session(std::move(args)), asio::detached);
        }
        auto r = co_await test::next_packet(rx, 5000ms);
        if (!r) co_return out;
        const auto p = wire::parse_packet(r->bytes());
        if (p) out.answered.push_back(wire::get16(p->payload.data() + 4));
        out.most_sockets = std::max(out.most_sockets, open_echo_sockets() - base);
      }
    }
    for (auto& t : tokens) t.cancel();
    co_await test_support::eventually([&] { return open_echo_sockets() == base; }, 5s, 10ms);
    co_return out;
  }(hosts, ids, std::move(allowance)));
}

// A pinger with fresh identifiers towards one host: the session keeps to
// its socket bound, closing its socket idle longest for each new one
// (capped warnings), and every request is still answered with its own
// identifier. It used to open one socket per identifier, without a bound.
TEST(IcmpSession, FreshIdentifiersStayWithinTheSessionsSocketBound) {
  QUARN_REQUIRE_ROOT("a network namespace");
  QUARN_IN_NETNS([] {
    ASSERT_TRUE(::quarn::test::link_up("lo"));
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    ASSERT_EQ(probe_echo_sockets(), EchoSockets::Ping);
    test_support::LogCapture logs;
    const ManyIdentifiers got = ping_with_identifiers({IpAddr::v4(127, 0, 0, 1)}, 40, nullptr);
    std::vector<std::uint16_t> want(40);
    std::iota(want.begin(), want.end(), std::uint16_t{1});
    EXPECT_EQ(got.answered, want);
    EXPECT_LE(got.most_sockets, EchoSocketAllowance::kPerSession);
    const auto lines = logs.with_message("TUN ICMP Echo session at its socket bound; closing its socket idle longest");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 3u);
    EXPECT_EQ(lines[0].fields.at("bound"), std::to_string(EchoSocketAllowance::kPerSession));
  });
}

// Two sessions sharing a runner's allowance of six sockets (one each, four
// extra): together they never hold more, the budget's warning names the
// table, and every request is answered.
TEST(IcmpSession, SessionsShareTheRunnersSocketAllowance) {
  QUARN_REQUIRE_ROOT("a network namespace");
  QUARN_IN_NETNS([] {
    ASSERT_TRUE(::quarn::test::link_up("lo"));
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    ASSERT_EQ(probe_echo_sockets(), EchoSockets::Ping);
    test_support::LogCapture logs;
    auto allowance = std::make_shared<EchoSocketAllowance>(6, 2);
    const ManyIdentifiers got =
        ping_with_identifiers({IpAddr::v4(127, 0, 0, 1), IpAddr::v4(127, 0, 0, 2)}, 6, allowance);
    EXPECT_EQ(got.answered.size(), 12u);
    EXPECT_LE(got.most_sockets, 6u);
    EXPECT_EQ(allowance->extra_in_use(), 0u);
    const auto lines = logs.with_message("descriptor budget: table at its bound; evicting its idlest entries");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("table"), "ICMP Echo sockets");
    EXPECT_EQ(lines[0].fields.at("bound"), "6");
  });
}

TEST(EchoReplies, BuiltForTheApplicationFromWhatCameBack) {
  // Local mode: a 64-byte request answered with an 84-byte packet.
  const PendingEcho p4{0x1234, 9, false, kApp4, kHost4, std::chrono::steady_clock::now()};
  const auto wire_reply = echo_message(false, 0, 0xedcb, 9);
  auto r4 = build_reply(p4, wire_reply, ReplyMeta{64, 0x10});
  ASSERT_TRUE(r4);
  const auto b4 = r4->bytes();
  ASSERT_EQ(b4.size(), 84u);
  EXPECT_EQ(b4[8], 64);
  EXPECT_EQ(b4[1], 0x10);
  EXPECT_TRUE(wire::ipv4_header_checksum_ok(b4));
  const auto parsed4 = wire::parse_packet(b4);
  ASSERT_TRUE(parsed4);
  EXPECT_EQ(parsed4->source.ip(), kHost4);
  EXPECT_EQ(parsed4->destination.ip(), kApp4);
  EXPECT_EQ(wire::get16(b4.data() + 24), 0x1234);  // the application's identifier again
  EXPECT_EQ(wire::internet_checksum(b4.subspan(20)), 0);
  // IPv6 with the traffic class.
  const PendingEcho p6{0x1234, 9, true, kApp6, kHost6, std::chrono::steady_clock::now()};
  auto r6 = build_reply(p6, echo_message(true, 129, 0xedcb, 9), ReplyMeta{77, 0xab});
  ASSERT_TRUE(r6);
  const auto b6 = r6->bytes();
  EXPECT_EQ(b6[7], 77);
  EXPECT_EQ(((b6[0] & 0x0f) << 4) | (b6[1] >> 4), 0xab);
  // (the checksum function skips the checksum field: it yields the value it must hold)
  EXPECT_EQ(wire::icmpv6_checksum(b6.subspan(40), kHost6, kApp6), wire::get16(b6.data() + 42));
  // Missing metadata.
  EXPECT_EQ(build_reply(p4, wire_reply, ReplyMeta{}).error().to_string(), "ICMP Echo reply is missing TTL/HopLimit metadata");
  EXPECT_EQ(build_reply(p6, echo_message(true, 129, 1, 1), ReplyMeta{64, std::nullopt}).error().to_string(),
            "ICMPv6 Echo reply is missing TrafficClass metadata");
}

TEST(EchoReplies, ExtractedWithOrWithoutTheirIpHeader) {
  const auto bare4 = echo_message(false, 0, 5, 6);
  auto got = extract_echo_reply(bare4, false, ReplyMeta{55, std::nullopt});
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(*(*got)->second.hops, 55);
  EXPECT_EQ(extract_echo_reply(bare4, false, ReplyMeta{}).error().to_string(),
            "payload-only ICMPv4 reply is missing ancillary TTL");
  const auto with4 = ip_frame(SocketAddr(kHost4, 0), SocketAddr(kApp4, 0), wire::kProtoIcmp, bare4);
  auto got4 = extract_echo_reply(with4, false, ReplyMeta{});
  ASSERT_TRUE(got4 && *got4);
  EXPECT_EQ(*(*got4)->second.hops, 64);
  // Not a reply: nothing, no error.
  auto req = extract_echo_reply(echo_message(false, 8, 5, 6), false, ReplyMeta{64, std::nullopt});
  ASSERT_TRUE(req);
  EXPECT_FALSE(*req);
  const auto bare6 = echo_message(true, 129, 5, 6);
  EXPECT_EQ(extract_echo_reply(bare6, true, ReplyMeta{}).error().to_string(),
            "payload-only ICMPv6 reply is missing ancillary HopLimit");
  EXPECT_EQ(extract_echo_reply(bare6, true, ReplyMeta{64, std::nullopt}).error().to_string(),
            "payload-only ICMPv6 reply is missing ancillary TrafficClass");
}

// A session forwarding Echo requests to 127.0.0.1 through whatever sockets
// the process may open: the application gets replies carrying its own
// identifier and sequence numbers, from the address it pinged.
TEST(IcmpSession, ForwardsToTheHostAndAnswersTheApplication) {
  QUARN_REQUIRE_ROOT("ICMP sockets");
  const auto out = test_support::run([]() -> Task<std::vector<std::vector<std::uint8_t>>> {
    const EchoSockets kind = probe_echo_sockets();
    EXPECT_NE(kind, EchoSockets::None);
    auto queues = std::make_shared<IcmpSessionQueues>();
    auto slots = AsyncSemaphore::create(4);
    auto eviction = AsyncSemaphore::create(1);
    auto [tx, rx] = make_channel<IpPacket>(16);
    const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
    auto e = queues->enqueue(request_to(loopback, 0x1234, 1));
    auto claim = claim_icmp_slot_without_waiting(slots, eviction, *queues, e.session->key, e.session->generation);
    const CancelToken token = e.session->token;
    IcmpSessionArgs args{3s, kind, std::move(claim), std::move(*e.session), tx, queues, nullptr};
    asio::co_spawn(co_await asio::this_coro::executor, run_icmp_session(std::move(args)), asio::detached);
    std::vector<std::vector<std::uint8_t>> replies;
    for (std::uint16_t seq = 1; seq <= 3; ++seq) {
      if (seq > 1) queues->enqueue(request_to(loopback, 0x1234, seq));
      auto r = co_await test::next_packet(rx, 5000ms);
      if (!r) break;
      replies.emplace_back(r->bytes().begin(), r->bytes().end());
    }
    token.cancel();
    co_return replies;
  }());
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto p = wire::parse_packet(out[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source.ip(), IpAddr::v4(127, 0, 0, 1));
    EXPECT_EQ(p->destination.ip(), kApp4);
    const auto m = p->payload;
    EXPECT_EQ(m[0], 0);
    EXPECT_EQ(wire::get16(m.data() + 4), 0x1234);
    EXPECT_EQ(wire::get16(m.data() + 6), i + 1);
    EXPECT_EQ(wire::internet_checksum(m), 0);
  }
}

// On Linux the kernel writes a ping socket's bound ident into every request
// it sends and delivers only replies carrying it: the wire identifier is
// the socket's ident, not always the complement of the application's. The
// kernel lets two ping sockets bind one ident and then hands every reply to
// the newer one, so of two sessions for one application identifier (fping
// towards two hosts) only the first binds the complement, the second takes
// an ident of its own, and both get their replies, with the application's
// identifier restored.
TEST(IcmpSession, OnPingSocketsTheWireIdentifierIsTheSocketsIdent) {
  QUARN_REQUIRE_ROOT("a network namespace");
  QUARN_IN_NETNS([] {
    ASSERT_TRUE(::quarn::test::link_up("lo"));
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    ASSERT_EQ(probe_echo_sockets(), EchoSockets::Ping);
    // Sees the requests as they reach the loopback host.
    const int sniffer = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(sniffer, 0);
    const IpAddr hosts[] = {IpAddr::v4(127, 0, 0, 1), IpAddr::v4(127, 0, 0, 2)};
    const auto answered = test_support::run([&hosts]() -> Task<std::vector<std::string>> {
      auto queues = std::make_shared<IcmpSessionQueues>();
      auto slots = AsyncSemaphore::create(4);
      auto eviction = AsyncSemaphore::create(1);
      auto [tx, rx] = make_channel<IpPacket>(16);
      std::vector<CancelToken> tokens;
      std::vector<std::string> got;
      for (std::uint16_t seq = 1; seq <= 3; ++seq) {
        for (const IpAddr& host : hosts) {
          auto e = queues->enqueue(request_to(host, 0x1234, seq));
          if (e.kind == IcmpSessionQueues::Kind::NewSession) {
            auto claim =
                claim_icmp_slot_without_waiting(slots, eviction, *queues, e.session->key, e.session->generation);
            tokens.push_back(e.session->token);
            IcmpSessionArgs args{3s, EchoSockets::Ping, std::move(claim), std::move(*e.session), tx, queues, nullptr};
            asio::co_spawn(co_await asio::this_coro::executor, run_icmp_session(std::move(args)), asio::detached);
          }
          auto r = co_await test::next_packet(rx, 5000ms);
          if (!r) co_return got;
          const auto p = wire::parse_packet(r->bytes());
          if (!p) co_return got;
          got.push_back(p->source.ip().to_string() + " " + std::to_string(wire::get16(p->payload.data() + 4)) + " " +
                        std::to_string(wire::get16(p->payload.data() + 6)));
        }
      }
      for (auto& t : tokens) t.cancel();
      co_return got;
    }());
    EXPECT_EQ(answered, (std::vector<std::string>{"127.0.0.1 4660 1", "127.0.0.2 4660 1", "127.0.0.1 4660 2",
                                                  "127.0.0.2 4660 2", "127.0.0.1 4660 3", "127.0.0.2 4660 3"}));
    std::vector<std::pair<std::uint32_t, int>> on_wire;  // destination, identifier
    std::uint8_t buf[2048];
    for (;;) {
      const ssize_t n = ::recv(sniffer, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      const std::size_t ihl = std::size_t(buf[0] & 0x0f) * 4;
      if (static_cast<std::size_t>(n) < ihl + 8 || buf[ihl] != 8) continue;
      on_wire.emplace_back(wire::get32(buf + 16), wire::get16(buf + ihl + 4));
    }
    ASSERT_EQ(on_wire.size(), 6u);
    for (const auto& [dst, id] : on_wire) {
      if (dst == 0x7f000001) {
        EXPECT_EQ(id, 0xEDCB);  // the complement of 0x1234
      } else {
        EXPECT_NE(id, 0xEDCB);  // held by the first session: another ident
      }
    }
    ::close(sniffer);
  });
}

// One session on a ping socket towards 127.0.0.1 with `requests` queued
// before its task starts: the sequence numbers answered (until nothing more
// comes for `quiet`), whether the session ended by itself within `limit`
// (its table entry gone) and how long it ran.
struct SessionRun {
  std::vector<std::uint16_t> answered;
  bool ended = false;
  std::chrono::milliseconds ran{0};
};
SessionRun run_session(std::chrono::milliseconds echo_time, std::vector<std::uint16_t> sequences,
                       std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  return test_support::run([](std::chrono::milliseconds echo_time, std::vector<std::uint16_t> sequences,
                              std::chrono::milliseconds quiet, std::chrono::milliseconds limit) -> Task<SessionRun> {
    SessionRun out;
    auto queues = std::make_shared<IcmpSessionQueues>();
    auto slots = AsyncSemaphore::create(4);
    auto eviction = AsyncSemaphore::create(1);
    auto [tx, rx] = make_channel<IpPacket>(16);
    const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
    auto e = queues->enqueue(request_to(loopback, 0x1234, sequences.front()));
    for (std::size_t i = 1; i < sequences.size(); ++i) queues->enqueue(request_to(loopback, 0x1234, sequences[i]));
    auto claim = claim_icmp_slot_without_waiting(slots, eviction, *queues, e.session->key, e.session->generation);
    const CancelToken token = e.session->token;
    IcmpSessionArgs args{echo_time, EchoSockets::Ping, std::move(claim), std::move(*e.session), tx, queues, nullptr};
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, run_icmp_session(std::move(args)), asio::detached);
    while (auto r = co_await test::next_packet(rx, quiet)) {
      const auto p = wire::parse_packet(r->bytes());
      if (p) out.answered.push_back(wire::get16(p->payload.data() + 6));
    }
    out.ended = co_await test_support::eventually([&] { return queues->size() == 0; }, limit, 2ms);
    out.ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    token.cancel();
    co_await test_support::eventually([&] { return queues->size() == 0; });
    co_return out;
  }(echo_time, std::move(sequences), quiet, limit));
}

// A host that never answers (the namespace ignores Echo requests): the
// session ends with its time-out once the Echo time has passed since its
// last activity, nothing is answered, and the end is logged (at debug
// level: a silent host is routine).
TEST(IcmpSession, AHostThatNeverAnswersEndsTheSessionAtTheEchoTime) {
  QUARN_REQUIRE_ROOT("a network namespace");
  QUARN_IN_NETNS([] {
    ASSERT_TRUE(::quarn::test::link_up("lo"));
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "1\n";
    ASSERT_EQ(probe_echo_sockets(), EchoSockets::Ping);
    test_support::LogCapture logs;
    const SessionRun r = run_session(300ms, {1, 2}, 100ms, 10s);
    EXPECT_TRUE(r.answered.empty());
    EXPECT_TRUE(r.ended);
    EXPECT_GE(r.ran, 300ms);
    const auto lines = logs.with_message("TUN ICMP Echo forwarding failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("error"), "ICMP Echo session timed out");
    EXPECT_EQ(lines[0].fields.at("destination"), "127.0.0.1");
  });
}

// With room for two pending requests, a third sent before any reply came
// forgets the oldest: its reply finds nothing to answer.
TEST(IcmpSession, AFullPendingTableForgetsItsOldestRequest) {
  QUARN_REQUIRE_ROOT("a network namespace");
  QUARN_IN_NETNS([] {
    ASSERT_TRUE(::quarn::test::link_up("lo"));
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    ASSERT_EQ(probe_echo_sockets(), EchoSockets::Ping);
    test_support::TuningOverride tuning;
    tuning.set(&RuntimeTuning::icmp_request_capacity, 2);
    // All three are sent before the session reads its socket.
    const SessionRun r = run_session(3s, {1, 2, 3}, 500ms, 0ms);
    EXPECT_EQ(r.answered, (std::vector<std::uint16_t>{2, 3}));
  });
}

// A fake-IP pool over 28.0.0.0/8, unreachable from the test.
class FakePool final : public dns::FakeIpPoolView {
 public:
  IpNet prefix() const override { return *IpNet::parse("28.0.0.0/8"); }
  IpAddr gateway() const override { return IpAddr::v4(28, 0, 0, 1); }
  IpAddr broadcast() const override { return IpAddr::v4(28, 255, 255, 255); }
  std::optional<std::string> get_by_ip(const IpAddr&) const override { return std::nullopt; }
  bool exists(const IpAddr&) const override { return false; }
  void flush() const override {}
};

class EchoEngine final : public EngineAccess {
 public:
  explicit EchoEngine(std::shared_ptr<dns::Resolver> r) : resolver_(std::move(r)) {}
  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return nullptr; }
  std::shared_ptr<dns::Resolver> resolver() const override { return resolver_; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return nullptr; }
  bool ipv6_enabled() const override { return ipv6; }
  std::optional<IpAddr> destination_override(const IpAddr&) const override { return std::nullopt; }
  bool ipv6 = true;

 private:
  std::shared_ptr<dns::Resolver> resolver_;
};

// The ICMP types of what comes back from the runner (Echo forwarding on)
// for the frames sent, until nothing more comes for `quiet`.
std::vector<int> echo_through_runner(std::shared_ptr<EchoEngine> engine, std::vector<std::vector<std::uint8_t>> frames,
                                     std::chrono::milliseconds quiet) {
  return test_support::run([](std::shared_ptr<EchoEngine> engine, std::vector<std::vector<std::uint8_t>> frames,
                              std::chrono::milliseconds quiet) -> Task<std::vector<int>> {
    PacketStackConfig config;
    config.icmp.echo_time = 3s;
    test::RunnerRun run = test::start_run(co_await asio::this_coro::executor, std::move(config), engine);
    co_await run.ready.recv();
    for (const auto& f : frames) co_await test::send_frame(run, f);
    std::vector<int> types;
    while (auto reply = co_await test::next_packet(run.from_runner, quiet)) {
      const auto p = wire::parse_packet(reply->bytes());
      types.push_back(p ? p->payload[0] : -1);
    }
    run.cancel.cancel();
    co_await test::until_done(run);
    co_return types;
  }(std::move(engine), std::move(frames), quiet));
}

// An Echo message (or another ICMP type) from the application to `dst`,
// with its checksum: the stack answers the requests that reach it.
std::vector<std::uint8_t> echo_frame_to(const IpAddr& dst, std::uint8_t type = 8) {
  auto m = echo_message(false, type, 0x4321, 1);
  wire::put16(m.data() + 2, wire::internet_checksum(m));
  return ip_frame(SocketAddr(kApp4, 0), SocketAddr(dst, 0), wire::kProtoIcmp, m);
}

// Echo requests to 127.0.0.1 leave through the kernel and their replies
// come back; replies and other ICMP from the application go nowhere. A
// destination in the resolver's fake-IP range stays with the stack, which
// answers it; forwarded, the same address is unreachable here. IPv6 off
// drops ICMPv6 before anything else.
TEST(RunnerEcho, ForwardedUnlessFakeOrNotARequest) {
  QUARN_REQUIRE_ROOT("ICMP sockets");
  const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
  const IpAddr fake = IpAddr::v4(28, 0, 0, 5);
  // Forwarded requests to it must go nowhere: no route may lead there.
  {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x1c000005);
    const int routed = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(probe);
    ASSERT_NE(routed, 0) << "28.0.0.5 is routed here: the test needs a network namespace of its own without routes "
                            "(make test runs the suites in one)";
  }
  {
    const auto types = echo_through_runner(
        std::make_shared<EchoEngine>(nullptr),
        {echo_frame_to(loopback, 0), echo_frame_to(loopback, 13), echo_frame_to(loopback)}, 2000ms);
    EXPECT_EQ(types, std::vector<int>{0});  // the request forwarded and answered, nothing else
  }
  {
    test_support::LogCapture logs;
    const auto types = echo_through_runner(std::make_shared<EchoEngine>(nullptr), {echo_frame_to(fake)}, 1000ms);
    EXPECT_TRUE(types.empty());
    EXPECT_FALSE(logs.with_message("TUN ICMP Echo forwarding failed").empty());
  }
  {
    auto resolver = dns::Resolver::from_clients({}, dns::DnsCache(16, false));
    resolver->set_fakeip_pools(std::make_shared<FakePool>(), nullptr);
    ASSERT_TRUE(resolver->is_fake_ip_range(fake));
    test_support::LogCapture logs;
    const auto types = echo_through_runner(std::make_shared<EchoEngine>(resolver), {echo_frame_to(fake)}, 1000ms);
    EXPECT_EQ(types, std::vector<int>{0});  // the stack's own answer
    EXPECT_TRUE(logs.with_message("TUN ICMP Echo forwarding failed").empty());
  }
  {
    auto engine = std::make_shared<EchoEngine>(nullptr);
    engine->ipv6 = false;
    const IpAddr dst6 = *IpAddr::parse("::1");
    auto m = echo_message(true, 128, 0x4321, 1);
    wire::put16(m.data() + 2, wire::icmpv6_checksum(m, kApp6, dst6));
    const auto v6 = ip_frame(SocketAddr(kApp6, 0), SocketAddr(dst6, 0), wire::kProtoIcmpv6, m);
    EXPECT_TRUE(echo_through_runner(engine, {v6}, 500ms).empty());
  }
}

// In one batch (nothing is taken meanwhile), with room for one session:
// 66 requests to one host fill its session's queue of 64 and the rest is
// dropped with one warning; a request to a second host evicts that session
// for its own; one to a third, while that eviction waits for the slot, finds
// no session to evict and is dropped. The second host is answered, the
// third never.
TEST(RunnerEcho, AFullSessionQueueAndTheSessionCapDropWithTheirWarnings) {
  QUARN_REQUIRE_ROOT("ICMP sockets");
  test_support::LogCapture logs;
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::icmp_session_capacity, 1);
  const IpAddr first = IpAddr::v4(127, 0, 0, 1);
  const IpAddr second = IpAddr::v4(127, 0, 0, 2);
  const IpAddr third = IpAddr::v4(127, 0, 0, 3);
  const auto answered_by = test_support::run([](IpAddr first, IpAddr second,
                                                IpAddr third) -> Task<std::vector<IpAddr>> {
    PacketStackConfig config;
    config.icmp.echo_time = 3s;
    test::RunnerRun run =
        test::start_run(co_await asio::this_coro::executor, std::move(config), std::make_shared<EchoEngine>(nullptr));
    co_await run.ready.recv();
    auto frame = [](IpAddr host, std::uint16_t seq) {
      auto m = echo_message(false, 8, 0x4321, seq);
      wire::put16(m.data() + 2, wire::internet_checksum(m));
      return netstack::Packet::copy_of(ip_frame(SocketAddr(kApp4, 0), SocketAddr(host, 0), wire::kProtoIcmp, m));
    };
    FrameBatch batch;
    for (std::uint16_t seq = 0; seq < 66; ++seq) batch.push_back(frame(first, seq));
    batch.push_back(frame(second, 1));
    batch.push_back(frame(third, 1));
    co_await run.to_runner.send(std::move(batch));
    std::vector<IpAddr> from;
    while (auto reply = co_await test::next_packet(run.from_runner, 1000ms)) {
      const auto p = wire::parse_packet(reply->bytes());
      if (p) from.push_back(p->source.ip());
    }
    run.cancel.cancel();
    co_await test::until_done(run);
    co_return from;
  }(first, second, third));
  const auto queue_full = logs.with_message("TUN ICMP Echo session queue is full; dropping request");
  ASSERT_EQ(queue_full.size(), 1u);
  EXPECT_EQ(queue_full[0].fields.at("destination"), "127.0.0.1");
  const auto evicting = logs.with_message("TUN ICMP Echo session cap reached; evicting least-recently-active session");
  ASSERT_EQ(evicting.size(), 1u);
  EXPECT_EQ(evicting[0].fields.at("destination"), "127.0.0.2");
  EXPECT_EQ(evicting[0].fields.at("evicted_destination"), "127.0.0.1");
  const auto full = logs.with_message("TUN ICMP Echo session cap reached with no evictable session; dropping request");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].fields.at("destination"), "127.0.0.3");
  EXPECT_TRUE(logs.with_message("TUN ICMP Echo eviction did not release a session slot; dropping request").empty());
  EXPECT_NE(std::find(answered_by.begin(), answered_by.end(), second), answered_by.end());
  EXPECT_EQ(std::find(answered_by.begin(), answered_by.end(), third), answered_by.end());
}

// A flood of Echo requests from one source, all in one batch: the source's
// bucket lets its burst on, the rest is dropped before anything is queued
// for it, and the drops and full queues write a line a second at most
// (they used to write one per request).
TEST(RunnerEcho, AFloodIsCutAtTheSourcesRateWithCappedWarnings) {
  QUARN_REQUIRE_ROOT("ICMP sockets");
  test_support::LogCapture logs;
  const IpAddr loopback = IpAddr::v4(127, 0, 0, 1);
  const auto replies = test_support::run([](IpAddr host) -> Task<std::size_t> {
    PacketStackConfig config;
    config.icmp.echo_time = 3s;
    test::RunnerRun run =
        test::start_run(co_await asio::this_coro::executor, std::move(config), std::make_shared<EchoEngine>(nullptr));
    co_await run.ready.recv();
    FrameBatch batch;
    for (std::uint16_t seq = 0; seq < 4000; ++seq) {
      auto m = echo_message(false, 8, 0x4321, seq);
      wire::put16(m.data() + 2, wire::internet_checksum(m));
      batch.push_back(netstack::Packet::copy_of(ip_frame(SocketAddr(kApp4, 0), SocketAddr(host, 0), wire::kProtoIcmp, m)));
    }
    co_await run.to_runner.send(std::move(batch));
    std::size_t n = 0;
    while (co_await test::next_packet(run.from_runner, 1000ms)) ++n;
    run.cancel.cancel();
    co_await test::until_done(run);
    co_return n;
  }(loopback));
  // The session's queue (64) is what the burst can fill before the session
  // takes any; never more than the burst.
  EXPECT_GE(replies, 1u);
  EXPECT_LE(replies, EchoRateGate::kBurst);
  const auto rate = logs.with_message("TUN ICMP Echo requests over the rate limit dropped");
  ASSERT_GE(rate.size(), 1u);
  EXPECT_LE(rate.size(), 2u);
  EXPECT_EQ(rate[0].fields.at("source"), "198.18.0.1");
  EXPECT_LE(logs.with_message("TUN ICMP Echo session queue is full; dropping request").size(), 2u);
}

}  // namespace icmp_tests
}  // namespace quarn::tun
