// The Hysteria2 UDP socket: Salamander keys against coreutils' b2sum, the
// obfuscated wire sizes and decoding on a loopback pair of kernel sockets,
// the hop set's texts, rotation on a fake clock, destination rewriting and
// which reply sources are mapped back to the server address.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "proxy/hy2_socket.h"
#include "quic/plain_udp_socket.h"
#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/transport/test_pki.h"

namespace quarn::proxy::hy2 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using quic::RecvMeta;
using quic::Transmit;
using quic::UdpSocket;
using quic::UdpSocketPtr;
using transport::testing::TempDir;

std::string hex(ConstByteSpan b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

TEST(Salamander, KeysEqualB2sumOfPasswordAndSalt) {
  TempDir dir;
  struct Case {
    std::string password;
    SalamanderSalt salt;
  };
  const Case cases[] = {
      {"p", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"obfs-secret", {1, 2, 3, 4, 5, 6, 7, 8}},
      {std::string(200, 'x'), {0xff, 0xfe, 0, 0x80, 0x7f, 1, 0x20, 0x0a}},
      {"pässwörd ✓", {9, 9, 9, 9, 9, 9, 9, 9}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / fmt::format("key-{}", i++);
    {
      std::ofstream f(path, std::ios::binary);
      f << c.password;
      f.write(reinterpret_cast<const char*>(c.salt.data()), c.salt.size());
    }
    const auto r = test_support::run_command("b2sum -l 256 " + path.string());
    ASSERT_EQ(r.exit_code, 0) << "b2sum (coreutils) is needed";
    EXPECT_EQ(hex(Salamander(c.password).key(c.salt)), r.out.substr(0, 64)) << c.password;
  }
}

TEST(Salamander, EncodeDecodeRoundTripAndShortDatagrams) {
  const Salamander s("pw");
  const SalamanderSalt salt{1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t len : {1, 31, 32, 33, 64, 1200, 1452}) {
    const auto payload = pattern(len, 3);
    std::vector<std::uint8_t> wire(len + 8), back(len);
    s.encode(salt, payload, wire);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 8),
              std::vector<std::uint8_t>(salt.begin(), salt.end()));
    const auto key = s.key(salt);
    for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(wire[8 + i], payload[i] ^ key[i % 32]) << len << " at " << i;
    ASSERT_EQ(s.decode(wire, back), len);
    EXPECT_EQ(back, payload);
    std::vector<std::uint8_t> small(len - 1);
    EXPECT_FALSE(s.decode(wire, small)) << len;
  }
  std::vector<std::uint8_t> out(16);
  EXPECT_FALSE(s.decode(std::vector<std::uint8_t>(8, 1), out));
  EXPECT_FALSE(s.decode({}, out));
  EXPECT_EQ(s.decode(std::vector<std::uint8_t>(9, 1), out), 1u);
}

// ---- the hop set -----------------------------------------------------------------------------

TEST(HopPorts, ParsesListsRangesAndAll) {
  struct Case {
    const char* text;
    const char* parsed;  // to_string, or the message
  };
  const Case cases[] = {
      {"all", "All"},
      {" ALL ", "All"},
      {"*", "All"},
      {"443", "List([443])"},
      {" 5, 3 ,4-6,+7 ", "List([3, 4, 5, 6, 7])"},
      {"20000-20003", "List([20000, 20001, 20002, 20003])"},
      {"9-9", "List([9])"},
      {"1,,2", "invalid hop ports '1,,2'"},
      {"443,", "invalid hop ports '443,'"},
      {",", "invalid hop ports ','"},
      {"20000-10000", "invalid hop port range '20000-10000'"},
      {"0", "hop port must be non-zero"},
      {"0-5", "hop port must be non-zero"},
      {"70000", "invalid hop port '70000': number too large to fit in target type"},
      {"1-x", "invalid hop port 'x': invalid digit found in string"},
      {"1-2-3", "invalid hop port '2-3': invalid digit found in string"},
      {"-5", "invalid hop port '': cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto p = parse_hop_ports(c.text);
    EXPECT_EQ(p ? p->to_string() : p.error(), c.parsed) << c.text;
  }
}

std::atomic<std::int64_t> g_fake_now{1'000'000'000'000};
HopState::Clock::time_point fake_now() {
  return HopState::Clock::time_point(std::chrono::nanoseconds(g_fake_now.load()));
}
void advance(std::chrono::nanoseconds d) { g_fake_now += d.count(); }

TEST(HopState, IntervalBoundsAndRotation) {
  struct Case {
    std::uint64_t min, max;
    std::int64_t lo, hi;
  };
  const Case cases[] = {{0, 0, 30, 30}, {0, 10, 30, 30}, {2, 2, 5, 5}, {5, 3, 5, 5}, {10, 20, 10, 20}, {7, 9, 7, 9}};
  for (const auto& c : cases) {
    auto st = HopState::make(*parse_hop_ports("100-103"), c.min, c.max, fake_now());
    EXPECT_EQ(st.min.count(), c.lo);
    EXPECT_EQ(st.max.count(), c.hi);
    EXPECT_EQ(st.current, 0);
    EXPECT_EQ(st.next, fake_now());
    std::set<std::int64_t> waits;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 400; ++i) {
      st.rotate(fake_now());
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(st.next - fake_now()).count();
      EXPECT_GE(wait, c.lo);
      EXPECT_LE(wait, c.hi);
      EXPECT_GE(st.current, 100);
      EXPECT_LE(st.current, 103);
      waits.insert(wait);
      ports.insert(st.current);
    }
    EXPECT_EQ(waits.size(), static_cast<std::size_t>(c.hi - c.lo + 1)) << c.min << "-" << c.max;
    EXPECT_EQ(ports.size(), 4u);
  }
  auto all = HopState::make(*parse_hop_ports("all"), 5, 5, fake_now());
  for (int i = 0; i < 1000; ++i) {
    all.rotate(fake_now());
    EXPECT_NE(all.current, 0);
  }
}

// ---- the socket over a recording inner socket ---------------------------------------------------

class RecordingSocket final : public UdpSocket {
 public:
  IoResult<void> try_send(const Transmit& t) override {
    sent.push_back({t.destination, std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()), t.segment_size});
    return {};
  }
  Task<IoResult<void>> writable() override { co_return IoResult<void>{}; }
  Task<IoResult<std::size_t>> recv(std::span<ByteSpan>, std::span<RecvMeta>) override {
    co_return io_fail(IoErrorKind::Unsupported, "not here");
  }
  IoResult<SocketAddr> local_addr() const override { return SocketAddr(IpAddr::v4(127, 0, 0, 1), 1); }
  std::size_t max_transmit_segments() const override { return 64; }
  std::size_t max_receive_segments() const override { return 64; }
  bool may_fragment() const override { return false; }
  void close() override {}

  struct Sent {
    SocketAddr to;
    std::vector<std::uint8_t> data;
    std::size_t segment_size;
  };
  std::vector<Sent> sent;
};

const SocketAddr kServer(IpAddr::v4(127, 0, 0, 1), 443);

std::shared_ptr<Hy2UdpSocket> wrap(UdpSocketPtr inner, std::string obfs, std::string ports, std::uint64_t min = 10,
                                   std::uint64_t max = 10) {
  auto s = Hy2UdpSocket::with_inner(std::move(inner), kServer, {std::move(obfs), std::move(ports), min, max, &fake_now});
  if (!s) throw std::runtime_error(s.error());
  return *s;
}

TEST(Hy2UdpSocket, WrapperIsWantedForObfuscationOrHopping) {
  EXPECT_FALSE(Hy2UdpSocket::wanted({}));
  EXPECT_FALSE(Hy2UdpSocket::wanted({"", "  "}));
  EXPECT_TRUE(Hy2UdpSocket::wanted({"x", ""}));
  EXPECT_TRUE(Hy2UdpSocket::wanted({"", "443"}));
  auto inner = std::make_shared<RecordingSocket>();
  EXPECT_EQ(Hy2UdpSocket::with_inner(inner, kServer, {"", "2-1"}).error(), "invalid hop port range '2-1'");
  // Segment counts: the inner socket's, or one at a time with Salamander.
  EXPECT_EQ(wrap(inner, "", "443")->max_transmit_segments(), 64u);
  EXPECT_EQ(wrap(inner, "", "443")->max_receive_segments(), 64u);
  EXPECT_EQ(wrap(inner, "pw", "")->max_transmit_segments(), 1u);
  EXPECT_EQ(wrap(inner, "pw", "")->max_receive_segments(), 1u);
  // The password never shows.
  const std::string text = wrap(inner, "very-secret", "20000-20001")->to_string();
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("List([20000, 20001])"), std::string::npos) << text;
}

TEST(Hy2UdpSocket, HoppingRewritesOnlyTheServerAndRotatesWhenDue) {
  auto inner = std::make_shared<RecordingSocket>();
  auto s = wrap(inner, "", "20000-20010", 10, 10);
  const auto data = pattern(100, 1);
  const std::uint16_t first = s->current_port();
  ASSERT_GE(first, 20000);
  ASSERT_LE(first, 20010);
  // Other destinations: unchanged, and no rotation however late it is.
  advance(std::chrono::seconds(60));
  const SocketAddr elsewhere[] = {SocketAddr(IpAddr::v4(127, 0, 0, 2), 443), SocketAddr(IpAddr::v4(127, 0, 0, 1), 444)};
  for (const auto& to : elsewhere) {
    ASSERT_TRUE(s->try_send({to, data, 1200}));
    EXPECT_EQ(inner->sent.back().to, to);
    EXPECT_EQ(inner->sent.back().segment_size, 1200u);  // passed through without Salamander
    EXPECT_EQ(s->current_port(), first);
  }
  // The next send to the server rotates (it was due) and goes to the new port.
  std::set<std::uint16_t> used;
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(s->try_send({kServer, data, 0}));
    const std::uint16_t now_port = s->current_port();
    EXPECT_EQ(inner->sent.back().to, SocketAddr(kServer.ip(), now_port));
    used.insert(now_port);
    // Within the interval the port stays.
    advance(std::chrono::seconds(9));
    ASSERT_TRUE(s->try_send({kServer, data, 0}));
    EXPECT_EQ(s->current_port(), now_port);
    advance(std::chrono::seconds(1));
  }
  EXPECT_GT(used.size(), 3u);
}

TEST(Hy2UdpSocket, RepliesFromTheHopSetAreMappedToTheServer) {
  auto inner = std::make_shared<RecordingSocket>();
  auto list = wrap(inner, "", "20000-20010");
  auto all = wrap(inner, "", "all");
  auto none = wrap(inner, "pw", "");
  const IpAddr other = IpAddr::v4(127, 0, 0, 9);
  struct Case {
    std::shared_ptr<Hy2UdpSocket> socket;
    SocketAddr from;
    SocketAddr reported;
  };
  const Case cases[] = {
      {list, {kServer.ip(), 20005}, kServer},       {list, {kServer.ip(), 20000}, kServer},
      {list, {kServer.ip(), 20010}, kServer},       {list, {kServer.ip(), 30000}, {kServer.ip(), 30000}},
      {list, {kServer.ip(), 19999}, {kServer.ip(), 19999}}, {list, {other, 20005}, {other, 20005}},
      {all, {kServer.ip(), 1}, kServer},            {all, {kServer.ip(), 65535}, kServer},
      {all, {kServer.ip(), 0}, {kServer.ip(), 0}},  {all, {other, 20005}, {other, 20005}},
      {none, {kServer.ip(), 20005}, {kServer.ip(), 20005}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.socket->incoming_source(c.from), c.reported) << c.from.to_string();
}

// ---- Salamander on a loopback pair of kernel sockets -------------------------------------------

Task<udp::socket> bound() {
  udp::socket s(co_await asio::this_coro::executor);
  s.open(udp::v4());
  s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  co_return s;
}

Task<UdpSocketPtr> plain() {
  auto s = quic::make_plain_udp_socket(co_await bound(), {.gro = false});
  if (!s) throw std::runtime_error(s.error().to_string());
  co_return *s;
}

Task<std::pair<std::vector<std::uint8_t>, SocketAddr>> recv_one(UdpSocket& s, std::size_t buffer = 2048) {
  std::vector<std::uint8_t> storage(buffer);
  std::array<ByteSpan, 1> b{ByteSpan(storage)};
  std::array<RecvMeta, 1> m{};
  auto n = co_await s.recv(b, m);
  if (!n) throw std::runtime_error(n.error().to_string());
  if (*n != 1) throw std::runtime_error("expected one datagram");
  storage.resize(m[0].len);
  co_return std::make_pair(std::move(storage), m[0].source);
}

TEST(Hy2UdpSocketLoopback, SegmentedTransmitLeavesAsSaltedDatagrams) {
  test_support::run([]() -> Task<void> {
    auto inner = co_await plain();
    auto peer = co_await plain();
    const SocketAddr to = *peer->local_addr();
    auto s = Hy2UdpSocket::with_inner(inner, to, {"obfs-pw", ""});
    EXPECT_TRUE(s);
    const Salamander salamander("obfs-pw");
    const auto data = pattern(3000, 5);
    EXPECT_TRUE((*s)->try_send({to, data, 1200}));
    std::set<std::string> salts;
    const std::size_t sizes[] = {1208, 1208, 608};
    for (std::size_t i = 0; i < 3; ++i) {
      auto [wire, from] = co_await recv_one(*peer);
      EXPECT_EQ(wire.size(), sizes[i]);
      salts.insert(hex(ConstByteSpan(wire).first(8)));
      std::vector<std::uint8_t> plain_text(wire.size() - 8);
      EXPECT_EQ(salamander.decode(wire, plain_text), wire.size() - 8);
      EXPECT_EQ(plain_text, std::vector<std::uint8_t>(data.begin() + i * 1200, data.begin() + i * 1200 + plain_text.size()));
    }
    EXPECT_EQ(salts.size(), 3u);
    // No segment size: one datagram of contents + 8; empty contents: nothing.
    EXPECT_TRUE((*s)->try_send({to, ConstByteSpan(data).first(0), 0}));
    EXPECT_TRUE((*s)->try_send({to, ConstByteSpan(data).first(1500), 0}));
    auto [wire, from] = co_await recv_one(*peer);
    EXPECT_EQ(wire.size(), 1508u);
    // The same payload twice differs on the wire.
    EXPECT_TRUE((*s)->try_send({to, ConstByteSpan(data).first(1500), 0}));
    auto [again, from2] = co_await recv_one(*peer);
    EXPECT_NE(wire, again);
  }());
}

TEST(Hy2UdpSocketLoopback, ReceiveDropsShortAndOversizeDatagramsAndGoesOn) {
  test_support::run([]() -> Task<void> {
    auto inner = co_await plain();
    auto peer = co_await plain();
    const SocketAddr at = *inner->local_addr();
    auto s = Hy2UdpSocket::with_inner(inner, *peer->local_addr(), {"obfs-pw", ""});
    EXPECT_TRUE(s);
    const Salamander salamander("obfs-pw");
    auto send_obfuscated = [&](std::size_t len) {
      const auto payload = pattern(len, static_cast<std::uint8_t>(len));
      std::vector<std::uint8_t> wire(len + 8);
      salamander.encode({1, 1, 2, 3, 5, 8, 13, 21}, payload, wire);
      EXPECT_TRUE(peer->try_send({at, wire, 0}));
    };
    // 8 bytes: nothing inside; 9 bytes: one.
    std::vector<std::uint8_t> eight(8, 0x55);
    EXPECT_TRUE(peer->try_send({at, eight, 0}));
    send_obfuscated(1);
    auto [one, from] = co_await recv_one(**s);
    EXPECT_EQ(one, pattern(1, 1));
    EXPECT_EQ(from, *peer->local_addr());
    // Larger than the caller's buffer: dropped and counted, the next one comes.
    send_obfuscated(1500);
    send_obfuscated(1000);
    auto [fits, from2] = co_await recv_one(**s, 1200);
    EXPECT_EQ(fits, pattern(1000, static_cast<std::uint8_t>(1000)));
    EXPECT_EQ((*s)->stats().short_dropped, 1u);
    EXPECT_EQ((*s)->stats().oversize_dropped, 1u);
    // No buffer at all.
    auto none = co_await (*s)->recv({}, {});
    EXPECT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "missing receive buffer");
  }());
}

}  // namespace
}  // namespace quarn::proxy::hy2
