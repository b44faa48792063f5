// DNS the TUN path takes over: which datagrams are DNS, the reply packets
// built for them, the gate that bounds the queries in flight and the task
// timeout, the UDP hand-off through the runner and DNS over TCP flows.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/tuning.h"
#include "dns/message.h"
#include "dns/resolver.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/tuning_override.h"
#include "tests/tun/fake_stream.h"
#include "tests/tun/runner_rig.h"
#include "tun/dns.h"
#include "tun/flow.h"

namespace quarn::tun {
namespace dns_tests {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::test::ip_frame;
using netstack::test::udp_datagram;

// The tests use these as the app's end (port 40053) and the asked server's end (port 53). A query
// frame goes from app to server, so a correct reply has the two swapped.
const SocketAddr kApp4(IpAddr::v4(198, 18, 0, 1), 40053);
const SocketAddr kServer4(IpAddr::v4(192, 0, 2, 1), 53);
const SocketAddr kApp6(*IpAddr::parse("fdfe:dcba:9876::1"), 40053);
const SocketAddr kServer6(*IpAddr::parse("2001:db8::1"), 53);

// Builds an encoded A query with the fixed id 0x4242, which the runner test looks for again in the
// reply. The parse and encode results are dereferenced unchecked, so the name passed in must be a
// valid one.
std::vector<std::uint8_t> query_message(const std::string& name = "lab.test") {
  auto q = dns::make_query(*dns::Name::parse(name), dns::RecordType::A, dns::QueryOptions{0x4242});
  return *dns::encode(q);
}

// The source comes first. The addresses choose between IPv4 and IPv6, and the port is whatever the
// caller passes, which lets the port 5353 case use the same helper.
std::vector<std::uint8_t> dns_frame(const SocketAddr& src, const SocketAddr& dst, const std::vector<std::uint8_t>& msg) {
  return ip_frame(src, dst, wire::kProtoUdp, udp_datagram(src, dst, msg));
}

// A DNS message with its two-byte length prefix, as DNS over TCP sends it.
std::string framed(const std::vector<std::uint8_t>& m) {
  // The length goes out high byte first: a message of 300 bytes (0x012c) gets the prefix 0x01
  // 0x2c. Two bytes hold no more than 65535, so a longer message would get a wrong prefix.
  std::string s(2, '\0');
  s[0] = static_cast<char>(m.size() >> 8);
  s[1] = static_cast<char>(m.size());
  s.append(m.begin(), m.end());
  return s;
}

// A flow stream as the byte stream DNS over TCP is served on.
struct FlowBytes final : DnsByteStream {
  // Only a reference is kept, so the stream has to outlive this adapter and whatever coroutine is
  // serving on it.
  explicit FlowBytes(TcpStream& t) : t(t) {}
  Task<IoResult<std::size_t>> read(ByteSpan b) override { return t.read(b); }
  Task<IoResult<std::size_t>> write(ConstByteSpan d) override { return t.write(d); }
  TcpStream& t;
};

// The framed DNS messages in what a connection wrote.
std::size_t frames_in(const std::string& written) {
  // Walks from prefix to prefix and counts complete frames only. With 00 03 a b c 00 in the buffer
  // it counts one and stops at the lone byte, so a poll during a partial write does not count a
  // message too early.
  std::size_t frames = 0;
  std::size_t at = 0;
  while (at + 2 <= written.size()) {
    // The casts through uint8_t matter because char may be signed: a byte such as 0x80 would
    // otherwise widen to a negative number and spoil the length.
    const std::size_t n = (std::size_t(std::uint8_t(written[at])) << 8) | std::uint8_t(written[at + 1]);
    if (at + 2 + n > written.size()) break;
    at += 2 + n;
    ++frames;
  }
  return frames;
}

TEST(DnsDatagram, UdpToPort53Only) {
  const auto msg = query_message();
  const auto v4 = dns_frame(kApp4, kServer4, msg);
  const auto v6 = dns_frame(kApp6, kServer6, msg);
  // IPv4 with 8 bytes of options.
  std::vector<std::uint8_t> options(v4.begin(), v4.begin() + 20);
  // Eight bytes of value 1 are IPv4 no-operation options, so the header grows from 20 to 28 bytes
  // and the UDP header moves with it.
  options.insert(options.end(), 8, 1);
  options.insert(options.end(), v4.begin() + 20, v4.end());
  // Version 4 with a header length of 7 words, 28 bytes. The total length is patched next, but the
  // header checksum is left alone, so the expected match also relies on dns_datagram not verifying
  // that checksum.
  options[0] = 0x47;
  wire::put16(options.data() + 2, static_cast<std::uint16_t>(options.size()));
  auto fragment = v4;
  // The first fragment still shows a UDP header with port 53, so looking at the port is not
  // enough: the datagram is incomplete and must be refused.
  fragment[6] |= 0x20;  // more fragments
  auto later = v4;
  // The offset counts units of 8 bytes, so this claims to start 24 bytes into the datagram. What
  // follows the IP header of such a packet is payload, even where it happens to look like a UDP
  // header for port 53.
  later[7] = 3;  // an offset
  const auto other_port = dns_frame(kApp4, SocketAddr(kServer4.ip(), 5353), msg);
  // IPv6 behind a hop-by-hop header.
  std::vector<std::uint8_t> hop(v6.begin(), v6.begin() + 40);
  // The extension header names UDP (17) as what follows, has length 0, meaning 8 bytes in all, and
  // is filled by a padding option with 4 zero bytes.
  hop.insert(hop.end(), {17, 0, 1, 4, 0, 0, 0, 0});
  hop.insert(hop.end(), v6.begin() + 40, v6.end());
  // Next header 0 announces the hop-by-hop header. The payload length set below leaves out the
  // fixed 40-byte IPv6 header but includes the extension. The packet is well formed, yet
  // dns_datagram is expected to leave it alone.
  hop[6] = 0;
  wire::put16(hop.data() + 4, static_cast<std::uint16_t>(hop.size() - 40));
  auto long_udp = v4;
  // The UDP length field is at 20 + 4 = 24. Writing the whole packet's length there claims 20
  // bytes more than follow the IP header, so trusting it would read beyond the buffer.
  wire::put16(long_udp.data() + 24, static_cast<std::uint16_t>(long_udp.size()));  // past the packet
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool dns;
    std::size_t udp_offset;
  };
  // The offset is compared only where a match is expected; the zeros in the refused cases are
  // fillers. The short IPv4 packet has 27 bytes, one fewer than the 20 + 8 that an IP and a UDP
  // header need.
  const Case cases[] = {
      {"ipv4", v4, true, 20},
      {"ipv4 with options", options, true, 28},
      {"ipv6", v6, true, 40},
      {"first fragment", fragment, false, 0},
      {"later fragment", later, false, 0},
      {"port 5353", other_port, false, 0},
      {"ipv6 hop-by-hop", hop, false, 0},
      {"udp length past the packet", long_udp, false, 0},
      {"empty", {}, false, 0},
      {"short ipv4", std::vector<std::uint8_t>(v4.begin(), v4.begin() + 27), false, 0},
  };
  for (const Case& c : cases) {
    const auto d = dns_datagram(c.packet);
    // A mismatch ends the test here, so past the next line the value is known to be present.
    ASSERT_EQ(d.has_value(), c.dns) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->udp_offset, c.udp_offset) << c.name;
    // The payload has to be the DNS message alone, without the 8-byte UDP header that udp_offset
    // points at.
    EXPECT_EQ(std::vector<std::uint8_t>(d->payload.begin(), d->payload.end()), msg) << c.name;
  }
}

TEST(BuildUdpReply, SwappedEndsFromTheAskedAddress) {
  const auto msg = query_message();
  // These bytes are no DNS message: build_udp_reply is expected to carry the answer as it is,
  // without parsing it.
  const std::vector<std::uint8_t> answer(100, 0xab);
  {
    auto q = dns_frame(kApp4, kServer4, msg);
    // With options: the reply still has a 20-byte header.
    std::vector<std::uint8_t> with(q.begin(), q.begin() + 20);
    with.insert(with.end(), 8, 1);
    with.insert(with.end(), q.begin() + 20, q.end());
    // The header length becomes 7 words, so the query's ports sit at offset 28 instead of 20.
    // Reading them at a fixed offset would pick up option bytes and give the reply the wrong
    // ports.
    with[0] = 0x47;
    for (const auto& query : {q, with}) {
      const auto r = build_udp_reply(query, answer);
      ASSERT_TRUE(r);
      const auto b = r->bytes();
      // 20 bytes of IPv4 header, 8 of UDP and 100 of answer, the same for both queries because the
      // options are not copied.
      ASSERT_EQ(b.size(), 128u);
      EXPECT_EQ(b[0], 0x45);
      EXPECT_EQ(b[8], 64);                       // TTL
      EXPECT_EQ(wire::get16(b.data() + 4), 0);   // identification
      // The don't-fragment bit alone, with a fragment offset of 0.
      EXPECT_EQ(wire::get16(b.data() + 6), 0x4000);
      EXPECT_TRUE(wire::ipv4_header_checksum_ok(b));
      // The UDP checksum is at 20 + 6. Over IPv4 a zero there means that none was computed, which
      // receivers accept; over IPv6 it is required, so that half of the test verifies a real one.
      EXPECT_EQ(wire::get16(b.data() + 26), 0);  // no UDP checksum
      const auto p = wire::parse_packet(b);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->source, kServer4);
      EXPECT_EQ(p->destination, kApp4);
    }
  }
  {
    auto q = dns_frame(kApp6, kServer6, msg);
    // The lower half of the first byte and the next three bytes hold the traffic class and the
    // flow label. The reply must repeat the first four bytes unchanged, so they are given values
    // that a header built from zeros would not match.
    q[1] = 0x5a;  // traffic class and flow label bits
    q[2] = 0xbc;
    q[3] = 0xde;
    const auto r = build_udp_reply(q, answer);
    ASSERT_TRUE(r);
    const auto b = r->bytes();
    // 40 bytes of IPv6 header, 8 of UDP and 100 of answer.
    ASSERT_EQ(b.size(), 148u);
    EXPECT_EQ(b[7], 64);  // hop limit
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 4, q.begin()));
    const auto p = wire::parse_packet(b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, kServer6);
    EXPECT_EQ(p->destination, kApp6);
    EXPECT_TRUE(wire::transport_checksum_ok(p->payload, kServer6.ip(), kApp6.ip(), wire::kProtoUdp));
  }
  // Answers too long for their family are not sent.
  const auto q4 = dns_frame(kApp4, kServer4, msg);
  const auto q6 = dns_frame(kApp6, kServer6, msg);
  // Both sides of each limit are tried. The IPv4 total length includes its header, which leaves
  // 65535 - 20 - 8 = 65507 bytes; the IPv6 payload length does not, which leaves 65535 - 8 =
  // 65527.
  EXPECT_TRUE(build_udp_reply(q4, std::vector<std::uint8_t>(65'507)));
  EXPECT_FALSE(build_udp_reply(q4, std::vector<std::uint8_t>(65'508)));
  EXPECT_TRUE(build_udp_reply(q6, std::vector<std::uint8_t>(65'527)));
  EXPECT_FALSE(build_udp_reply(q6, std::vector<std::uint8_t>(65'528)));
}

// A nameserver on loopback: answers every A question with 192.0.2.55, or,
// black-holed, never answers.
class FakeNameserver {
 public:
  // Binds to port 0, so the kernel picks a free port and several servers can run side by side;
  // getsockname then reads it back for resolver(). The thread starts last, once the socket, its
  // port and its receive timeout are set.
  explicit FakeNameserver(bool answers = true) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Receiving gives up after 50 ms, so the loop gets to look at stop_ again even when no query
    // arrives. Without it the destructor's join could block forever.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(4096);
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Covers the receive timeout as well as errors and empty datagrams; none of them ends the
        // loop or counts as a query.
        if (n <= 0) continue;
        // Counted before the check for a silent server, so a test can see that a query arrived
        // even though no answer will follow.
        ++queries_;
        if (!answers_) continue;
        auto q = dns::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        if (!q) continue;
        const IpAddr addr = IpAddr::v4(192, 0, 2, 55);
        auto reply = dns::encode(dns::make_address_reply(*q, std::span<const IpAddr>(&addr, 1), 60));
        if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread is joined before the socket is closed. Closed earlier, the descriptor number could
  // be reused while the thread still receives on it. The wait is normally no longer than one
  // receive timeout.
  ~FakeNameserver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Builds a new resolver on each call, with this server as its single upstream. It knows the port
  // but does not keep the server alive, so the FakeNameserver must outlast the queries made
  // through it.
  std::shared_ptr<dns::Resolver> resolver() const {
    const SocketAddr addr(IpAddr::v4(127, 0, 0, 1), port_);
    auto r = dns::Resolver::from_clients(dns::Resolver::build_clients(std::span<const SocketAddr>(&addr, 1)),
                                         dns::DnsCache(64, false));
    r->set_ipv6(false);
    return r;
  }
  int queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool answers_;
  // Atomic because the server thread and the test's thread both use them while the server runs.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(DnsGate, BurstsBeyondTheCapacityAreDroppedWithOneWarning) {
  test_support::LogCapture logs;
  // This value outlives a test, so it is zeroed first: the count of exactly one warning below must
  // not depend on what earlier tests left in it.
  DNS_CAP_LOG_LAST_MS.store(0);
  auto gate = AsyncSemaphore::create(16);
  const FakeNameserver ns;
  const auto resolver = ns.resolver();
  const auto msg = query_message();
  // An admitted query holds its permit from admission, not from its run. Keeping these 16 here
  // without running them is enough to exhaust the gate.
  std::vector<PendingUdpDnsQuery> held;
  for (int i = 0; i < 16; ++i) {
    auto p = try_serve_kernel_stack_udp_dns(resolver, gate, msg);
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  // The ledger is shared by the whole process, so the test compares differences instead of
  // absolute values.
  const std::uint64_t dropped_before = DNS_QUERY_LEDGER.dropped_at_burst_capacity.load();
  // Every refusal is counted but only one is logged, so a flood of queries does not become a flood
  // of warnings.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(try_serve_kernel_stack_udp_dns(resolver, gate, msg));
  EXPECT_EQ(logs.with_message("TUN packet stack: UDP DNS query dropped at the configured burst capacity").size(), 1u);
  EXPECT_EQ(DNS_QUERY_LEDGER.dropped_at_burst_capacity.load() - dropped_before, 1000u);
  // Without a gate nothing is admitted either.
  EXPECT_FALSE(try_serve_kernel_stack_udp_dns(resolver, nullptr, msg));
  EXPECT_EQ(DNS_QUERY_LEDGER.dropped_at_burst_capacity.load() - dropped_before, 1001u);
  // One in flight finishes (here: is dropped): the next is admitted.
  held.pop_back();
  EXPECT_TRUE(try_serve_kernel_stack_udp_dns(resolver, gate, msg));
}

TEST(PendingUdpDnsQuery, AnswersFailuresAndTheTimeout) {
  test_support::LogCapture logs;
  DNS_CAP_LOG_LAST_MS.store(0);
  test_support::TuningOverride tuning;
  // Short enough to keep the test quick, while the answering server on loopback has ample time to
  // reply.
  tuning.set(&RuntimeTuning::dns_task_timeout, std::chrono::milliseconds(300));
  const FakeNameserver answering;
  const FakeNameserver silent(false);
  const std::uint64_t started = DNS_QUERY_LEDGER.started.load();
  const std::uint64_t completed = DNS_QUERY_LEDGER.completed.load();
  const std::uint64_t timed_out = DNS_QUERY_LEDGER.timed_out.load();
  // The coroutine gathers plain numbers and the checks come after the run: answered, has records,
  // free permits, short query answered, slow query answered, milliseconds waited, free permits
  // again.
  const auto out = test_support::run([](std::shared_ptr<dns::Resolver> good,
                                        std::shared_ptr<dns::Resolver> bad) -> Task<std::vector<std::int64_t>> {
    auto gate = AsyncSemaphore::create(4);
    std::vector<std::int64_t> out;
    // An answer from the nameserver.
    auto p = try_serve_kernel_stack_udp_dns(good, gate, query_message());
    // run() consumes the query. The permit must be back when it returns, although p itself is
    // still in scope: the next count of free permits expects all 4.
    auto answer = co_await std::move(*p).run();
    out.push_back(answer ? 1 : 0);
    if (answer) {
      auto m = dns::decode(*answer);
      out.push_back(m && !m->answers.empty() ? 1 : 0);
    }
    out.push_back(static_cast<std::int64_t>(gate->available()));
    // A message the server refuses (shorter than a DNS header).
    const std::vector<std::uint8_t> five(5, 0);
    // Admission does not look at the message, so even these 5 bytes take a permit and count as
    // started. The refusal shows only in run(), as an empty result and the single "query failed"
    // warning.
    auto short_query = try_serve_kernel_stack_udp_dns(good, gate, five);
    out.push_back((co_await std::move(*short_query).run()) ? 1 : 0);
    // A nameserver that never answers: the permit returns at the deadline.
    auto slow = try_serve_kernel_stack_udp_dns(bad, gate, query_message("slow.test"));
    const auto t0 = std::chrono::steady_clock::now();
    out.push_back((co_await std::move(*slow).run()) ? 1 : 0);
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    out.push_back(static_cast<std::int64_t>(gate->available()));
    co_return out;
  }(answering.resolver(), silent.resolver()));
  // Seven values mean that the first query was answered, since the second value is pushed only
  // then. Without this stop the later indexes would shift or run past the end.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 4);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], 0);
  // The lower bound sits 50 ms under the 300 ms limit to allow for timer slack, and the upper one
  // is wide so that a busy machine does not fail the test.
  EXPECT_GE(out[5], 250);
  EXPECT_LT(out[5], 5000);
  EXPECT_EQ(out[6], 4);
  EXPECT_EQ(logs.with_message("TUN packet stack: queued DNS query exceeded the task timeout").size(), 1u);
  EXPECT_EQ(logs.starting_with("TUN packet stack: UDP DNS query failed: ").size(), 1u);
  // The answer, the refusal and the timeout: three started and completed,
  // one of them timed out.
  EXPECT_EQ(DNS_QUERY_LEDGER.started.load() - started, 3u);
  EXPECT_EQ(DNS_QUERY_LEDGER.completed.load() - completed, 3u);
  EXPECT_EQ(DNS_QUERY_LEDGER.timed_out.load() - timed_out, 1u);
}

// An admitted UDP query run to its end, its answer dropped.
Task<void> run_query(PendingUdpDnsQuery q) { co_await std::move(q).run(); }

// The ledger of UDP queries: each admitted query counts as started and in
// flight from its run to its end, answered, timed out or abandoned; the
// peak follows the most in flight at once.
TEST(DnsQueryLedger, QueriesInFlightTheirPeakAndHowTheyEnded) {
  test_support::TuningOverride tuning;
  tuning.set(&RuntimeTuning::dns_task_timeout, std::chrono::milliseconds(300));
  const FakeNameserver silent(false);
  // The order is used by position below: started, completed, in flight, timed out.
  const auto counts = [] {
    return std::vector<std::uint64_t>{DNS_QUERY_LEDGER.started.load(), DNS_QUERY_LEDGER.completed.load(),
                                      DNS_QUERY_LEDGER.in_flight.load(), DNS_QUERY_LEDGER.timed_out.load()};
  };
  const auto since = [&counts](const std::vector<std::uint64_t>& before) {
    std::vector<std::uint64_t> now = counts();
    for (std::size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    return now;
  };
  const std::vector<std::uint64_t> before = counts();
  const auto out = test_support::run([&](std::shared_ptr<dns::Resolver> bad) -> Task<std::vector<std::uint64_t>> {
    auto ex = co_await asio::this_coro::executor;
    // Twice as many permits as queries, so all four are admitted and dereferencing the result in
    // the loop is justified.
    auto gate = AsyncSemaphore::create(8);
    TaskTracker tracker;
    for (int i = 0; i < 4; ++i) {
      auto p = try_serve_kernel_stack_udp_dns(bad, gate, query_message("slow" + std::to_string(i) + ".test"));
      spawn_tracked_task(tracker, ex, run_query(std::move(*p)));
    }
    std::vector<std::uint64_t> out;
    // Index 2 is the in-flight count. It must be seen at 4 before the 300 ms timeouts bring it
    // down again.
    out.push_back(co_await test_support::eventually([&] { return since(before)[2] == 4; }) ? 1 : 0);
    // The peak is compared with "at least" because a busier moment earlier in the process may
    // already have raised it.
    out.push_back(DNS_QUERY_LEDGER.peak_in_flight.load() >= before[2] + 4 ? 1 : 0);
    tracker.close();
    // The final counts are read only after the tracked tasks have ended; read earlier, completed
    // and timed out could still be growing.
    co_await tracker.wait();
    for (const std::uint64_t n : since(before)) out.push_back(n);
    out.push_back(gate->available());
    co_return out;
  }(silent.resolver()));
  // Four started and in flight at once; all four timed out and completed.
  EXPECT_EQ(out, (std::vector<std::uint64_t>{1, 1, 4, 4, 0, 4, 8}));
}

// A query whose task is cancelled before its deadline (the TUN stopping)
// ends there: over UDP it is completed without counting as timed out, and
// neither UDP nor TCP warns of a timeout it never had.
TEST(DnsQueries, AnAbandonedQueryIsNoTimeout) {
  test_support::LogCapture logs;
  DNS_CAP_LOG_LAST_MS.store(0);
  test_support::TuningOverride tuning;
  // Far longer than the test needs, so it is the cancellation that ends the queries and not the
  // deadline.
  tuning.set(&RuntimeTuning::dns_task_timeout, std::chrono::milliseconds(10'000));
  const FakeNameserver silent(false);
  const std::uint64_t completed = DNS_QUERY_LEDGER.completed.load();
  const std::uint64_t timed_out = DNS_QUERY_LEDGER.timed_out.load();
  const std::uint64_t in_flight = DNS_QUERY_LEDGER.in_flight.load();
  const auto out = test_support::run([&](std::shared_ptr<dns::Resolver> bad) -> Task<std::vector<std::uint64_t>> {
    auto ex = co_await asio::this_coro::executor;
    auto gate = AsyncSemaphore::create(8);
    TaskTracker tracker;
    CancelToken stop;
    auto p = try_serve_kernel_stack_udp_dns(bad, gate, query_message("udp.test"));
    spawn_flow_task(tracker, stop, ex, run_query(std::move(*p)));
    auto st = std::make_shared<test::FakeStreamState>();
    // No end of input is pushed after the query, so the connection is still open when the stop
    // arrives.
    st->push(framed(query_message("tcp.test")));
    // The lambda captures nothing and takes its state as parameters. A coroutine's parameters are
    // kept in its frame, while captures belong to the lambda object, which is gone after this
    // statement although the task runs on.
    spawn_flow_task(tracker, stop, ex,
                    [](std::shared_ptr<test::FakeStreamState> st, std::shared_ptr<dns::Resolver> r,
                       std::shared_ptr<AsyncSemaphore> gate) -> Task<void> {
                      test::FakeStream s(st);
                      FlowBytes a(s);
                      co_await serve_tcp_dns(a, [r] { return r; }, gate);
                    }(st, bad, gate));
    std::vector<std::uint64_t> out;
    // Both asked the nameserver, which never answers; then the stop.
    out.push_back(co_await test_support::eventually([&] { return silent.queries() >= 2; }) ? 1 : 0);
    // Cancelled only once the nameserver has seen the queries. An earlier stop could end the tasks
    // before there was anything in flight to abandon.
    stop.cancel();
    tracker.close();
    co_await tracker.wait();
    out.push_back(DNS_QUERY_LEDGER.completed.load() - completed);
    out.push_back(DNS_QUERY_LEDGER.timed_out.load() - timed_out);
    out.push_back(DNS_QUERY_LEDGER.in_flight.load() - in_flight);
    out.push_back(gate->available());
    out.push_back(st->written.size());
    co_return out;
  }(silent.resolver()));
  // In order: queries seen, 1 completed, 0 timed out, 0 in flight, 8 permits free, 0 bytes
  // written. Completed rises by one for two queries because the TCP query is not counted in this
  // ledger.
  EXPECT_EQ(out, (std::vector<std::uint64_t>{1, 1, 0, 0, 8, 0}));
  EXPECT_TRUE(logs.with_message("TUN packet stack: queued DNS query exceeded the task timeout").empty());
  EXPECT_TRUE(logs.with_message("TUN packet stack: queued TCP DNS query exceeded the task timeout").empty());
}

// The smallest engine the runner can be started with: it offers a resolver and nothing else. Given
// a null one, it plays an engine whose resolver is not ready yet.
class ResolverEngine final : public EngineAccess {
 public:
  explicit ResolverEngine(std::shared_ptr<dns::Resolver> r) : resolver_(std::move(r)) {}
  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return nullptr; }
  std::shared_ptr<dns::Resolver> resolver() const override { return resolver_; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return nullptr; }
  bool ipv6_enabled() const override { return true; }
  std::optional<IpAddr> destination_override(const IpAddr&) const override { return std::nullopt; }

 private:
  std::shared_ptr<dns::Resolver> resolver_;
};

// A UDP query to 192.0.2.1 never enters the stack: the engine's DNS server
// answers it from 192.0.2.1:53 to the query's source port. Without a
// resolver the query is dropped and takes no permit.
TEST(RunnerDns, UdpQueriesAreAnsweredFromTheAskedAddress) {
  const FakeNameserver ns;
  const auto answer = test_support::run([](std::shared_ptr<dns::Resolver> r) -> Task<std::vector<std::uint8_t>> {
    test::RunnerRun run = test::start_run(co_await asio::this_coro::executor, PacketStackConfig{},
                                          std::make_shared<ResolverEngine>(std::move(r)));
    // The frame is sent only after the runner reports that it is ready. On the way out the runner
    // is cancelled and waited for, so it is not left running when the coroutine returns.
    co_await run.ready.recv();
    co_await test::send_frame(run, dns_frame(kApp4, kServer4, query_message()));
    auto reply = co_await test::next_packet(run.from_runner);
    run.cancel.cancel();
    co_await test::until_done(run);
    // No reply becomes an empty vector, which then fails to parse, and the failure message shows
    // its size of 0.
    if (!reply) co_return std::vector<std::uint8_t>{};
    co_return std::vector<std::uint8_t>(reply->bytes().begin(), reply->bytes().end());
  }(ns.resolver()));
  const auto p = wire::parse_packet(answer);
  ASSERT_TRUE(p) << answer.size();
  EXPECT_EQ(p->source, kServer4);
  EXPECT_EQ(p->destination, kApp4);
  // The parsed payload starts with the UDP header, so the DNS message begins 8 bytes in.
  const auto m = dns::decode(p->payload.subspan(8));
  ASSERT_TRUE(m);
  // The reply must carry the query's own id, since a client matches answers to its questions by
  // it.
  EXPECT_EQ(m->header.id, 0x4242);
  EXPECT_FALSE(m->answers.empty());

  // Created after the first run, so it captures only what the run without a resolver logs.
  test_support::LogCapture logs;
  auto gate = AsyncSemaphore::create(16);
  const auto packets = test_support::run([](std::shared_ptr<AsyncSemaphore> gate) -> Task<std::size_t> {
    PacketStackConfig config;
    config.dns_gate = gate;
    test::RunnerRun run =
        test::start_run(co_await asio::this_coro::executor, std::move(config), std::make_shared<ResolverEngine>(nullptr));
    co_await run.ready.recv();
    co_await test::send_frame(run, dns_frame(kApp4, kServer4, query_message()));
    // That nothing is sent can only be judged by waiting; 300 ms without a packet is taken as a
    // dropped query.
    const bool got = co_await test::next_packet(run.from_runner, 300ms) ? 1 : 0;
    run.cancel.cancel();
    co_await test::until_done(run);
    co_return got ? 1 : 0;
  }(gate));
  EXPECT_EQ(packets, 0u);
  EXPECT_EQ(gate->available(), 16u);
  EXPECT_EQ(logs.with_message("TUN packet stack: DNS dropped because resolver is not ready").size(), 1u);
}

// DNS over TCP: queries answered in order on one connection; lengths out
// of bounds and short messages close it.
TEST(TcpDns, QueriesInOrderAndBoundsOnTheLength) {
  const FakeNameserver ns;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t answers;
  };
  const auto q1 = query_message("one.test");
  const auto q2 = query_message("two.test");
  // A query grown to `size` bytes with zeros after its question (trailing
  // bytes a DNS server ignores).
  auto padded = [](std::vector<std::uint8_t> m, std::size_t size) {
    m.resize(size, 0);
    return m;
  };
  const std::vector<std::uint8_t> five(5, 0);
  // The bounds sit next to each other: 0x20 0x01 is 8193 and refused, 8192 is answered. In the
  // last case a valid query follows the short one and must stay unanswered, which shows that the
  // connection was closed and the bad message not merely skipped.
  const Case cases[] = {
      {"two queries back to back", {framed(q1) + framed(q2)}, 2},
      {"length 0", {std::string(2, '\0')}, 0},
      {"length 8193", {std::string("\x20\x01", 2)}, 0},
      {"length 8192 (the largest taken)", {framed(padded(q1, 8192))}, 1},
      {"shorter than a DNS header", {framed(five), framed(q1)}, 0},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<test::FakeStreamState>();
    for (const auto& chunk : c.chunks) st->push(chunk);
    // Marks the end of the input, so serving finishes after the last query instead of waiting for
    // another one.
    st->push(std::nullopt);
    test::FakeStream stream(st);
    test_support::run([](test::FakeStream& s, std::shared_ptr<dns::Resolver> r) -> Task<void> {
      FlowBytes a(s);
      co_await serve_tcp_dns(a, [r] { return r; }, AsyncSemaphore::create(4));
    }(stream, ns.resolver()));
    // Count the framed answers and check their order by the names.
    std::size_t answers = 0;
    std::size_t at = 0;
    std::vector<std::string> names;
    while (at + 2 <= st->written.size()) {
      const std::size_t n = (std::size_t(std::uint8_t(st->written[at])) << 8) | std::uint8_t(st->written[at + 1]);
      auto m = dns::decode(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(st->written.data()) + at + 2, n));
      if (m && m->question()) names.push_back(m->question()->name.to_string());
      at += 2 + n;
      // Each frame counts as an answer even if it does not decode; the names are collected
      // separately to check the order.
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << c.name;
    if (c.answers == 2) {
      ASSERT_EQ(names.size(), 2u);
      // Only the start of the name is compared, so the check does not depend on how the rest is
      // printed.
      EXPECT_EQ(names[0].substr(0, 3), "one");
      EXPECT_EQ(names[1].substr(0, 3), "two");
    }
  }
}

// The read limits of DNS over TCP (10 s; shorter here): a client that
// sends part of a length prefix, or a prefix and then nothing of its
// message, is disconnected once the limit passes; one that is answered stays
// connected for a further query until the limit passes without one.
TEST(TcpDns, ReadLimitsDisconnectAStalledClient) {
  // Checks the default here because the cases below pass their own shorter limit and would not
  // notice if it changed.
  EXPECT_EQ(kTcpDnsReadLimit, std::chrono::milliseconds(10'000));
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const FakeNameserver ns;
  const auto q1 = query_message("one.test");
  const auto q2 = query_message("two.test");
  const auto q3 = query_message("three.test");
  struct Case {
    const char* name;
    std::vector<std::string> first;  // sent at once
    std::string later;               // sent once the first are answered
    std::size_t answers;
  };
  // The three stalls stop at different points: inside the prefix, right after it, and 5 bytes into
  // the message (7 bytes less the 2 of the prefix). The last case shows that answered queries do
  // not use up the limit for the next one.
  const Case cases[] = {
      {"one byte of the prefix", {framed(q1).substr(0, 1)}, "", 0},
      {"the prefix alone", {framed(q1).substr(0, 2)}, "", 0},
      {"the prefix and part of the message", {framed(q1).substr(0, 7)}, "", 0},
      {"two queries, and a third once they are answered", {framed(q1) + framed(q2)}, framed(q3), 3},
  };
  for (const Case& c : cases) {
    auto st = std::make_shared<test::FakeStreamState>();
    for (const auto& chunk : c.first) st->push(chunk);
    test::FakeStream stream(st);
    const auto r = test_support::run(
        [](test::FakeStream& s, std::shared_ptr<test::FakeStreamState> st, std::shared_ptr<dns::Resolver> r,
           std::string later, std::chrono::milliseconds limit) -> Task<std::vector<std::int64_t>> {
          FlowBytes a(s);
          bool ended = false;
          // Serving is spawned so that this coroutine can watch the output and send the third
          // query meanwhile. The spawned task refers to a and ended in this frame, which is why
          // ended is awaited before returning.
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [](FlowBytes& a, std::shared_ptr<dns::Resolver> r, std::chrono::milliseconds limit,
                 bool& ended) -> Task<void> {
                co_await serve_tcp_dns(a, [r] { return r; }, AsyncSemaphore::create(4), limit);
                ended = true;
              }(a, r, limit, ended),
              asio::detached);
          auto last_sent = std::chrono::steady_clock::now();
          if (!later.empty()) {
            // Both answers written, the connection still open: the third goes.
            co_await test_support::eventually([&] { return frames_in(st->written) == 2 || ended; });
            // Taken before the push, so the measured time includes the whole wait that follows the
            // last query.
            last_sent = std::chrono::steady_clock::now();
            st->push(later);
          }
          co_await test_support::eventually([&] { return ended; });
          const auto open_for =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_sent);
          co_return std::vector<std::int64_t>{ended ? 1 : 0, static_cast<std::int64_t>(frames_in(st->written)),
                                              open_for.count()};
        }(stream, st, ns.resolver(), c.later, kLimit));
    ASSERT_EQ(r.size(), 3u) << c.name;
    EXPECT_EQ(r[0], 1) << c.name;
    EXPECT_EQ(r[1], static_cast<std::int64_t>(c.answers)) << c.name;
    // Just a lower bound: the client must not be cut off before the limit. That it is cut off at
    // all is what the ended flag shows.
    EXPECT_GE(r[2], kLimit.count()) << c.name;
  }
}

// The system stack's entry point: an accepted loopback connection is
// served like a flow, two queries in order, until the client closes.
TEST(KernelStackTcpDns, ALoopbackConnectionIsServed) {
  const FakeNameserver ns;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connecting before accepting works on one thread because the kernel completes the handshake for
  // a listening socket and queues the connection in its backlog.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(listener);
  // The client: both queries at once, then its half closed; it reads
  // whatever comes until the server closes.
  std::string received;
  // The client needs its own thread because the test's thread is busy running the server. Until
  // the join, received belongs to this thread alone.
  std::thread peer([&] {
    std::string out;
    for (const auto& q : {query_message("one.test"), query_message("two.test")}) {
      out.push_back(static_cast<char>(q.size() >> 8));
      out.push_back(static_cast<char>(q.size()));
      out.append(q.begin(), q.end());
    }
    // Both queries leave in one send, so the server may find the second one right behind the first
    // and has to split them by their prefixes.
    EXPECT_EQ(::send(client, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    ::shutdown(client, SHUT_WR);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // Reading ends when the server closes its side, so the join below also depends on the server
      // doing so.
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
  });
  test_support::run([](int fd, std::shared_ptr<dns::Resolver> r) -> Task<void> {
    // The accepted descriptor is handed over: the test does not close it itself and relies on the
    // callee to end the connection.
    co_await serve_kernel_stack_tcp_dns(fd, std::move(r), AsyncSemaphore::create(4));
  }(accepted, ns.resolver()));
  peer.join();
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at + 2 <= received.size()) {
    const std::size_t n = (std::size_t(std::uint8_t(received[at])) << 8) | std::uint8_t(received[at + 1]);
    // A frame cut short ends the test before the span below could reach past the received bytes.
    ASSERT_LE(at + 2 + n, received.size());
    auto m = dns::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(received.data()) + at + 2, n));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->question());
    names.push_back(m->question()->name.to_string());
    at += 2 + n;
  }
  ASSERT_EQ(names.size(), 2u) << received.size();
  EXPECT_EQ(names[0].substr(0, 3), "one");
  EXPECT_EQ(names[1].substr(0, 3), "two");
}

}  // namespace dns_tests
}  // namespace quarn::tun
