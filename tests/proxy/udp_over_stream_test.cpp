// UDP over streams: the UDP-over-TCP and XUDP frames byte by byte over an
// in-memory stream, their readers' faults and how the stream stays in step,
// the XUDP global id against b3sum's keyed mode, a DNS query through a
// Python UDP-over-TCP relay to dnsmasq, and a scripted XUDP server.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/dial.h"
#include "common/duplex_pipe.h"
#include "proxy/sudoku/adapter.h"
#include "proxy/uot.h"
#include "proxy/xudp.h"
#include "tests/dns/dns_peers.h"
#include "tests/support/co_require.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_conn.h"
#include "tests/transport/test_pki.h"
#include "transport/socket_conn.h"

namespace quarn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::run;
using test_support::ScriptedConn;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr(IpAddr::v4(a, b, c, d), port);
}
SocketAddr v6(const char* ip, std::uint16_t port) { return SocketAddr(*IpAddr::parse(ip), port); }

// The outcome of `count` reads with a buffer of `size` bytes: "<from>
// <payload>" or the error text.
Task<std::vector<std::string>> read_outcomes(ProxyPacketConn& conn, int count, std::size_t size) {
  std::vector<std::string> out;
  Bytes buf(size);
  for (int i = 0; i < count; ++i) {
    auto r = co_await conn.read_packet(ByteSpan(buf));
    if (r) {
      out.push_back(r->from.to_string() + " " + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->len)));
    } else {
      out.push_back(r.error().to_string());
    }
  }
  co_return out;
}

// ---- UDP over TCP ---------------------------------------------------------------------------------

TEST(UotFrames, HeadsAndHeaders) {
  std::uint8_t head[21];
  std::size_t n = uot::encode_frame_head(head, v4(192, 0, 2, 1, 53), 3);
  EXPECT_EQ(Bytes(head, head + n), hex({0x00, 192, 0, 2, 1, 0x00, 0x35, 0x00, 0x03}));
  n = uot::encode_frame_head(head, v6("2001:db8::1", 443), 0x1234);
  EXPECT_EQ(Bytes(head, head + n),
            hex({0x01, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB, 0x12, 0x34}));
  EXPECT_EQ(uot::v2_header(v4(10, 0, 0, 1, 8080)), hex({0x00, 0x01, 10, 0, 0, 1, 0x1F, 0x90}));
  EXPECT_EQ(uot::v2_header(v6("::1", 53)).size(), 20u);
}

TEST(UotFrames, V2HeaderLeavesWithTheFirstFrame) {
  auto conn = std::make_unique<ScriptedConn>();
  auto writes = conn->writes;
  auto flushes = conn->flushes;
  auto uot = UotPacketConn::new_addressed_v2(std::move(conn), v4(192, 0, 2, 1, 53));
  EXPECT_TRUE(writes->empty());
  run([&]() -> Task<void> {
    auto a = co_await uot->write_packet(text("abc"), v4(192, 0, 2, 1, 53));
    CO_REQUIRE(a);
    EXPECT_EQ(*a, 3u);
    auto b = co_await uot->write_packet({}, v6("::1", 7));
    CO_REQUIRE(b);
    EXPECT_EQ(*b, 0u);
    const Bytes big(65535, 0x5A);
    auto c = co_await uot->write_packet(big, v4(192, 0, 2, 1, 53));
    CO_REQUIRE(c);
    const Bytes too_big(65536, 0x5A);
    auto d = co_await uot->write_packet(too_big, v4(192, 0, 2, 1, 53));
    CO_REQUIRE(!d);
    EXPECT_EQ(d.error().to_string(), "Proxy error: UoT packet exceeds 65535 bytes");
  }());
  ASSERT_EQ(writes->size(), 3u);
  EXPECT_EQ((*writes)[0], cat({hex({0x00, 0x01, 192, 0, 2, 1, 0x00, 0x35}),
                               hex({0x00, 192, 0, 2, 1, 0x00, 0x35, 0x00, 0x03}), text("abc")}));
  EXPECT_EQ((*writes)[1].size(), 21u);
  EXPECT_EQ((*writes)[2].size(), 9u + 65535u);
  EXPECT_EQ(*flushes, 3);
}

TEST(UotFrames, ReadsAndTheirFaults) {
  // A name source, a datagram too big for the buffer, one that fits, then
  // the end of the stream inside a frame.
  const Bytes frames = cat({hex({0x02, 9}), text("127.0.0.1"), hex({0x13, 0x88, 0x00, 0x02}), text("hi"),
                            hex({0x00, 10, 0, 0, 1, 0x00, 0x35, 0x00, 0x05}), text("12345"),
                            hex({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x07, 0x00, 0x01}),
                            text("z"), hex({0x00, 1, 2})});
  // Cut into uneven pieces.
  std::vector<Bytes> pieces;
  for (std::size_t i = 0; i < frames.size(); i += 5) {
    pieces.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(i),
                        frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames.size(), i + 5)));
  }
  auto uot = std::make_shared<UotPacketConn>(std::make_unique<ScriptedConn>(pieces), std::nullopt, Bytes{});
  const std::vector<std::string> got = run(read_outcomes(*uot, 6, 4));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "127.0.0.1:5000 hi",
                     "Proxy error: UoT packet is 5 bytes but receive buffer is 4 bytes",
                     "[::1]:7 z",
                     "IO error: early eof",
                     "Proxy error: UoT session is closed",
                     "Proxy error: UoT session is closed",
                 }));
  EXPECT_EQ(uot->local_addr()->to_string(), "0.0.0.0:0");
  auto bad = std::make_shared<UotPacketConn>(std::make_unique<ScriptedConn>(std::vector<Bytes>{hex({0x07})}),
                                             std::nullopt, Bytes{});
  Bytes buf(16);
  const std::string err = run([&]() -> Task<std::string> {
    auto r = co_await bad->read_packet(ByteSpan(buf));
    co_return r ? "ok" : r.error().to_string();
  }());
  EXPECT_EQ(err, "Proxy error: UoT address family is 0x07, expected 0, 1, or 2");
}

// Close wakes a read and a write that already wait (the stream has nothing
// to read and no room for the frame): both fail at once as closed, for
// UDP over TCP and for a Sudoku UDP session.
TEST(UdpOverStreamClose, WakesAWaitingReadAndWrite) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    std::function<PacketConnPtr(ConnPtr)> make;
    const char* closed;
  };
  const Case cases[] = {
      {"UDP over TCP",
       [](ConnPtr s) -> PacketConnPtr { return std::make_shared<UotPacketConn>(std::move(s), std::nullopt, Bytes{}); },
       "Proxy error: UoT session is closed"},
      {"Sudoku", [](ConnPtr s) { return sudoku::make_udp_session(std::move(s)); },
       "Proxy error: sudoku UoT session is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = make_duplex_pipe(16);  // `theirs` neither reads nor writes
    const PacketConnPtr conn = c.make(std::move(ours));
    const auto outcome = run([&]() -> Task<std::vector<std::string>> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      auto reader = [&]() -> Task<std::string> {
        Bytes buf(2048);
        auto r = co_await conn->read_packet(ByteSpan(buf));
        co_return r ? "read " + std::to_string(r->len) : r.error().to_string();
      };
      auto writer = [&]() -> Task<std::string> {
        const Bytes payload(100, 0x42);
        auto w = co_await conn->write_packet(payload, v4(192, 0, 2, 1, 53));
        co_return w ? "wrote " + std::to_string(*w) : w.error().to_string();
      };
      // Both have started and wait on the stream before the close.
      auto closer = [&]() -> Task<std::string> {
        for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
        (void)conn->close();
        co_return "closed";
      };
      asio::steady_timer limit(ex, std::chrono::seconds(5));
      auto raced = co_await ((reader() && writer() && closer()) || limit.async_wait(asio::use_awaitable));
      if (raced.index() != 0) co_return std::vector<std::string>{"still waiting five seconds after close"};
      auto [r, w, closed] = std::get<0>(std::move(raced));
      co_return std::vector<std::string>{r, w};
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{c.closed, c.closed}));
    // Later operations fail the same way.
    const auto later = run([&]() -> Task<std::vector<std::string>> {
      Bytes buf(64);
      auto r = co_await conn->read_packet(ByteSpan(buf));
      auto w = co_await conn->write_packet(text("x"), v4(192, 0, 2, 1, 53));
      co_return std::vector<std::string>{r ? "read" : r.error().to_string(), w ? "wrote" : w.error().to_string()};
    }());
    EXPECT_EQ(later, (std::vector<std::string>{c.closed, c.closed}));
  }
}

Bytes dns_query(std::uint16_t id, const std::string& name) {
  Bytes q = hex({id >> 8, id & 0xFF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

Task<ConnPtr> dial(std::uint16_t port) {
  auto socket = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
  if (!socket) throw std::runtime_error("connect: " + socket.error().to_string());
  co_return transport::make_socket_conn(std::move(*socket));
}

class StreamPeer {
 public:
  explicit StreamPeer(const char* mode)
      : port_(test_support::free_port()),
        process_("/usr/bin/python3", {"/usr/bin/python3", QUARN_UDP_STREAM_PEER_SCRIPT, mode, std::to_string(port_)}) {
    test_support::wait_for_tcp(process_, port_, std::string("udp_stream_peer.py ") + mode);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  test_support::PeerProcess process_;
};

TEST(UotLive, DnsQueryThroughAV2RelayToDnsmasq) {
  QUARN_REQUIRE_PROGRAM(dns::test::kDnsmasqPath);
  dns::test::DnsmasqPeer dnsmasq({"--address=/host.test/192.0.2.7"});
  StreamPeer relay("uot");
  run([&]() -> Task<void> {
    auto uot = UotPacketConn::new_addressed_v2(co_await dial(relay.port()), dnsmasq.addr());
    const Bytes query = dns_query(0x4242, "host.test");
    auto sent = co_await uot->write_packet(query, dnsmasq.addr());
    CO_REQUIRE(sent);
    Bytes buf(1500);
    auto got = co_await uot->read_packet(ByteSpan(buf));
    CO_REQUIRE(got);
    EXPECT_EQ(got->from, dnsmasq.addr());
    CO_REQUIRE(got->len > 16);
    EXPECT_EQ(buf[0], 0x42);
    EXPECT_EQ(buf[1], 0x42);
    EXPECT_EQ(buf[3] & 0x0F, 0);  // no error
    EXPECT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(got->len - 4), buf.begin() + static_cast<std::ptrdiff_t>(got->len)),
              hex({192, 0, 2, 7}));
  }());
}

// ---- XUDP -------------------------------------------------------------------------------------------

const xudp::GlobalId kId{1, 2, 3, 4, 5, 6, 7, 8};

TEST(XudpFrames, NewThenKeep) {
  auto conn = std::make_unique<ScriptedConn>();
  auto writes = conn->writes;
  auto flushes = conn->flushes;
  auto fail = conn->fail_writes;
  XudpPacketConn x("vless", std::move(conn), xudp::encode_addr_port("192.0.2.1", 53), v4(192, 0, 2, 1, 53), kId);
  run([&]() -> Task<void> {
    // A failed first write: nothing counts as started, and the write side
    // is done, since a frame may have been cut off.
    *fail = true;
    auto f = co_await x.write_packet(text("abc"), v4(192, 0, 2, 1, 53));
    CO_REQUIRE(!f);
    EXPECT_FALSE(x.started());
    auto again = co_await x.write_packet(text("abc"), v4(192, 0, 2, 1, 53));
    CO_REQUIRE(!again);
    EXPECT_EQ(again.error().to_string(), "Proxy error: vless: XUDP stream broken by an earlier failed write");
  }());
  auto conn2 = std::make_unique<ScriptedConn>();
  writes = conn2->writes;
  flushes = conn2->flushes;
  XudpPacketConn y("vless", std::move(conn2), xudp::encode_addr_port("192.0.2.1", 53), v4(192, 0, 2, 1, 53), kId);
  run([&]() -> Task<void> {
    CO_REQUIRE(co_await y.write_packet(text("abc"), v4(203, 0, 113, 5, 99)));
    CO_REQUIRE(co_await y.write_packet(text("d"), v6("2001:db8::2", 443)));
    auto big = co_await y.write_packet(Bytes(65536, 1), v4(192, 0, 2, 1, 53));
    CO_REQUIRE(!big);
    EXPECT_EQ(big.error().to_string(), "Proxy error: vless: XUDP packet exceeds 65535 bytes");
    CO_REQUIRE(co_await y.write_packet(Bytes(65535, 1), v4(192, 0, 2, 1, 53)));
  }());
  ASSERT_EQ(writes->size(), 3u);
  EXPECT_EQ((*writes)[0], cat({hex({0x00, 0x14, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x35, 0x01, 192, 0, 2, 1}),
                               Bytes(kId.begin(), kId.end()), hex({0x00, 0x03}), text("abc")}));
  EXPECT_EQ((*writes)[1], cat({hex({0x00, 0x18, 0x00, 0x00, 0x02, 0x01, 0x02, 0x01, 0xBB, 0x03, 0x20, 0x01, 0x0d, 0xb8,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
                               hex({0x00, 0x01}), text("d")}));
  EXPECT_EQ(*flushes, 3);
  EXPECT_EQ(xudp::encode_addr_port("example.com", 443), cat({hex({0x01, 0xBB, 0x02, 11}), text("example.com")}));
}

Bytes frame(std::uint8_t status, std::uint8_t option, const Bytes& routing, std::optional<Bytes> data) {
  const std::size_t m = 4 + routing.size();
  Bytes out = hex({static_cast<int>(m >> 8), static_cast<int>(m & 0xFF), 0, 0, status, option});
  out.insert(out.end(), routing.begin(), routing.end());
  if (data) {
    out.push_back(static_cast<std::uint8_t>(data->size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data->size()));
    out.insert(out.end(), data->begin(), data->end());
  }
  return out;
}

TEST(XudpFrames, ReadsStayInStep) {
  const Bytes v4_routing = hex({0x02, 0x13, 0x89, 0x01, 198, 51, 100, 7});
  const Bytes name_routing = cat({hex({0x02, 0x00, 0x35, 0x02, 9}), text("127.0.0.1")});
  const Bytes frames = cat({
      frame(4, 0, {}, std::nullopt),                          // keep-alive, skipped
      frame(2, 1, {}, text("initial")),                       // no address: the creator's
      frame(2, 1, v4_routing, Bytes(40, 'x')),                // too big for the buffer
      frame(2, 1, hex({0x02, 0x00, 0x35, 0x09}), text("q")),  // bad address type
      frame(2, 1, name_routing, text("named")),               // a name, resolved
      frame(2, 1, {}, text("last")),                          // keeps the last source
      frame(9, 0, {}, std::nullopt),                          // unknown status
      frame(2, 3, {}, text("e")),                             // error option
      frame(3, 0, {}, std::nullopt),                          // end
      hex({0x00, 0x03, 0, 0, 2, 0}),                          // header length 3
  });
  XudpPacketConn x("vless", std::make_unique<ScriptedConn>(std::vector<Bytes>{frames}),
                   xudp::encode_addr_port("192.0.2.1", 53), v4(192, 0, 2, 1, 53), kId);
  const std::vector<std::string> got = run(read_outcomes(x, 9, 16));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "192.0.2.1:53 initial",
                     "Proxy error: vless: XUDP packet (40 bytes) exceeds read buffer (16 bytes)",
                     "Proxy error: XUDP routing address type 9 is invalid or truncated",
                     "127.0.0.1:53 named",
                     "127.0.0.1:53 last",
                     "Proxy error: vless: unexpected XUDP status 9",
                     "Proxy error: vless: XUDP server closed the session with an error",
                     "Proxy error: vless: XUDP session ended",
                     "Proxy error: vless: invalid XUDP header length 3",
                 }));
  // 267 routing bytes are read, 268 are not.
  Bytes long_ok(267, 0);
  Bytes long_bad(268, 0);
  XudpPacketConn y("vless",
                   std::make_unique<ScriptedConn>(std::vector<Bytes>{
                       cat({frame(2, 1, long_ok, text("fine")), frame(2, 1, long_bad, text("no"))})}),
                   xudp::encode_addr_port("192.0.2.1", 53), v4(192, 0, 2, 1, 53), kId);
  const std::vector<std::string> lengths = run(read_outcomes(y, 2, 16));
  EXPECT_EQ(lengths, (std::vector<std::string>{"192.0.2.1:53 fine", "Proxy error: vless: XUDP routing header is too long (268 bytes)"}));
}

TEST(XudpGlobalId, MatchesB3sumKeyed) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/b3sum");
  transport::testing::TempDir dir;
  xudp::Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string key_path = dir.write("key", std::string(key.begin(), key.end()));
  for (const SocketAddr& addr : {v4(127, 0, 0, 1, 5353), v6("::1", 53), v6("2001:db8::7", 65535)}) {
    const std::string text_path = dir.write("text", addr.to_string());
    const auto out = test_support::run_command("/usr/bin/b3sum --keyed --no-names " + text_path + " < " + key_path);
    ASSERT_EQ(out.exit_code, 0) << out.out;
    const auto id = xudp::global_id_with_key(key, addr);
    std::string hex_id;
    for (std::uint8_t b : id) hex_id += fmt::format("{:02x}", b);
    EXPECT_EQ(out.out.substr(0, 16), hex_id) << addr.to_string();
  }
  EXPECT_EQ(v6("::1", 53).to_string(), "[::1]:53");
  // One process key: the same source gives the same id.
  EXPECT_EQ(xudp::global_id_for_source(v4(10, 0, 0, 1, 1)), xudp::global_id_for_source(v4(10, 0, 0, 1, 1)));
  EXPECT_NE(xudp::global_id_for_source(v4(10, 0, 0, 1, 1)), xudp::global_id_for_source(v4(10, 0, 0, 1, 2)));
}

TEST(XudpLive, ScriptedServerResyncsAfterAnOversizeFrame) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  StreamPeer server("xudp");
  run([&]() -> Task<void> {
    XudpPacketConn x("vless", co_await dial(server.port()), xudp::encode_addr_port("192.0.2.9", 53),
                     v4(192, 0, 2, 9, 53), xudp::global_id_for_source(v4(127, 0, 0, 1, 40000)));
    CO_REQUIRE(co_await x.write_packet(text("question"), v4(192, 0, 2, 9, 53)));
    Bytes buf(1000);
    auto a = co_await x.read_packet(ByteSpan(buf));
    CO_REQUIRE(!a);
    EXPECT_EQ(a.error().to_string(), "Proxy error: vless: XUDP packet (2000 bytes) exceeds read buffer (1000 bytes)");
    auto b = co_await x.read_packet(ByteSpan(buf));
    CO_REQUIRE(b);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + b->len), "ok");
    EXPECT_EQ(b->from.to_string(), "192.0.2.9:53");
    auto c = co_await x.read_packet(ByteSpan(buf));
    CO_REQUIRE(c);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + c->len), "question");
    auto d = co_await x.read_packet(ByteSpan(buf));
    CO_REQUIRE(!d);
    EXPECT_EQ(d.error().to_string(), "Proxy error: vless: XUDP session ended");
  }());
}

}  // namespace
}  // namespace quarn
