// Mux.Cool over a loopback TCP connection whose server end the test drives
// byte by byte, on an event loop run by several threads: the frames a
// session writes, the bare new frame of a session that waits for the
// server, the server's frames reaching their sessions, a session cut off
// when its queue overflows, and bad server frames ending every session.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/oneshot.h"
#include "common/strand.h"
#include "proxy/mux_cool.h"
#include "tests/support/read_to_end.h"
#include "tests/support/run_task.h"
#include "transport/socket_conn.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

#define CO_REQUIRE(cond)                                                   \
  do {                                                                     \
    if (!(cond)) throw std::runtime_error("requirement failed: " #cond); \
  } while (0)

// a.io:443 as the sessions' destination.
const Bytes kDest = cat({{0x01, 0xBB, 0x02, 0x04}, text("a.io")});

// A connected pair: the client end as a stream, the server end raw.
struct Pair {
  ConnPtr client;
  tcp::socket server;
};

Task<Pair> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{transport::make_socket_conn(std::move(client)), std::move(server)};
}

Task<Bytes> read_n(tcp::socket& s, std::size_t n) {
  Bytes out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

Task<void> send(tcp::socket& s, const Bytes& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// A pool whose one connection is the client end of `pair`.
struct Rig {
  MuxCoolPool pool{1, 8};
  std::optional<ConnPtr> spare;
  MuxCoolPool::Dial dial = [this]() -> Task<QResult<ConnPtr>> {
    if (!spare) co_return fail(QuarnError::proxy("no spare connection"));
    ConnPtr c = std::move(*spare);
    spare.reset();
    co_return std::move(c);
  };
  Task<ConnPtr> open() {
    auto s = co_await pool.open(kDest, dial);
    CO_REQUIRE(s);
    co_return std::move(*s);
  }
};

Bytes server_frame(std::uint16_t id, std::uint8_t status, std::uint8_t option, const Bytes& data = {}) {
  return mux_cool::frame(id, status, option, {}, data);
}

using test_support::read_to_end;

TEST(MuxCool, FramesOfSessions) {
  test_support::run_threaded([]() -> Task<void> {
    Rig rig;
    Pair p = co_await tcp_pair();
    rig.spare = std::move(p.client);
    ConnPtr one = co_await rig.open();
    // First write: new session with the destination and the data.
    const Bytes hello = text("hello");
    const Bytes x = text("x");
    CO_REQUIRE(*co_await one->poll_write(hello) == 5);
    const Bytes first = cat({{0x00, 0x0D, 0x00, 0x01, 0x01, 0x01, 0x01}, kDest, {0x00, 0x05}, hello});
    EXPECT_EQ(co_await read_n(p.server, first.size()), first);
    CO_REQUIRE(*co_await one->poll_write(x) == 1);
    const Bytes second = cat({{0x00, 0x04, 0x00, 0x01, 0x02, 0x01, 0x00, 0x01}, x});
    EXPECT_EQ(co_await read_n(p.server, 9), second);
    // A write over 8192 bytes sends 8192.
    Bytes big(9000, 0x61);
    CO_REQUIRE(*co_await one->poll_write(big) == 8192);
    const Bytes head = co_await read_n(p.server, 8);
    EXPECT_EQ(head, (Bytes{0x00, 0x04, 0x00, 0x01, 0x02, 0x01, 0x20, 0x00}));
    co_await read_n(p.server, 8192);

    // A session that waits for the server announces itself after 100 ms.
    ConnPtr two = co_await rig.open();
    auto ex = co_await asio::this_coro::executor;
    auto [done, reading] = make_oneshot<std::string>();
    asio::co_spawn(
        fresh_strand(ex),
        [&two, done = std::make_shared<OneshotSender<std::string>>(std::move(done))]() -> Task<void> {
          done->send(co_await read_to_end(*two));
        },
        asio::detached);
    const Bytes bare = cat({{0x00, 0x0D, 0x00, 0x02, 0x01, 0x00, 0x01}, kDest});
    EXPECT_EQ(co_await read_n(p.server, bare.size()), bare);
    // Frames for an unknown session and keep-alives go nowhere; an end
    // frame with data delivers the data first.
    const Bytes answer = cat({server_frame(9, 2, 1, text("lost")), server_frame(2, 4, 0),
                              server_frame(2, 2, 1, text("pong")), server_frame(2, 3, 1, text("bye"))});
    co_await send(p.server, answer);
    EXPECT_EQ(co_await reading.recv(), std::optional<std::string>("pongbye<end>"));
    // After the peer's end the session refuses writes.
    const Bytes late = text("late");
    auto w = co_await two->poll_write(late);
    CO_REQUIRE(!w);
    EXPECT_EQ(w.error().to_string(), "Mux.Cool session is closed");

    // Shutdown of a fresh session: a bare new frame, then the end frame.
    ConnPtr three = co_await rig.open();
    CO_REQUIRE(co_await three->poll_shutdown());
    const Bytes bare_then_end = cat({{0x00, 0x0D, 0x00, 0x03, 0x01, 0x00, 0x01}, kDest, {0x00, 0x04, 0x00, 0x03, 0x03, 0x00}});
    EXPECT_EQ(co_await read_n(p.server, bare_then_end.size()), bare_then_end);
    // Dropping an announced, open session ends it at the server.
    one.reset();
    const Bytes end = {0x00, 0x04, 0x00, 0x01, 0x03, 0x00};
    EXPECT_EQ(co_await read_n(p.server, 6), end);
    EXPECT_EQ(rig.pool.connections(), 1u);
  }());
}

TEST(MuxCool, OverflowCutsTheSessionOff) {
  test_support::run_threaded([]() -> Task<void> {
    Rig rig;
    Pair p = co_await tcp_pair();
    rig.spare = std::move(p.client);
    ConnPtr one = co_await rig.open();
    const Bytes q = text("q");
    CO_REQUIRE(*co_await one->poll_write(q) == 1);
    co_await read_n(p.server, 2 + 13 + 2 + 1);
    Bytes frames;
    for (int i = 0; i < 65; ++i) {
      const Bytes f = server_frame(1, 2, 1, Bytes{static_cast<std::uint8_t>('a' + i % 26)});
      frames.insert(frames.end(), f.begin(), f.end());
    }
    co_await send(p.server, frames);
    // The server is told, with the error mark.
    const Bytes end_with_error = {0x00, 0x04, 0x00, 0x01, 0x03, 0x02};
    EXPECT_EQ(co_await read_n(p.server, 6), end_with_error);
    const std::string got = co_await read_to_end(*one);
    EXPECT_EQ(got.size(), 64u + std::string("<Mux.Cool session overflowed>").size());
    EXPECT_TRUE(got.ends_with("<Mux.Cool session overflowed>")) << got;
  }());
}

TEST(MuxCool, BadServerFramesEndEverySession) {
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes{0x00, 0x03, 0x00, 0x01, 0x02}, std::string("Mux.Cool invalid metadata length 3")},
      {Bytes{0x02, 0x01}, std::string("Mux.Cool invalid metadata length 513")},
      {Bytes{0x00, 0x04, 0x00, 0x01, 0x09, 0x00}, std::string("Mux.Cool unknown status 9")},
      {Bytes{0x00, 0x04, 0x00}, std::string("Mux.Cool read metadata body: early eof")},
      {Bytes{0x00}, std::string("Mux.Cool read metadata: unexpected end of file")},
      {Bytes{0x00, 0x04, 0x00, 0x01, 0x02, 0x01, 0x00}, std::string("Mux.Cool read payload length: unexpected end of file")},
      {Bytes{0x00, 0x04, 0x00, 0x01, 0x02, 0x01, 0x00, 0x05, 'a'}, std::string("Mux.Cool read payload: early eof")},
  };
  for (const auto& [wire, error] : cases) {
    SCOPED_TRACE(error);
    test_support::run_threaded([&, &error = error, &wire = wire]() -> Task<void> {
      Rig rig;
      Pair p = co_await tcp_pair();
      rig.spare = std::move(p.client);
      ConnPtr one = co_await rig.open();
      ConnPtr two = co_await rig.open();
      co_await send(p.server, wire);
      p.server.shutdown(tcp::socket::shutdown_send);
      const std::string expected = "<" + error + ">";
      EXPECT_EQ(co_await read_to_end(*one), expected);
      EXPECT_EQ(co_await read_to_end(*two), expected);
      // The dead connection stays while it has sessions and counts for
      // nothing: an open dials anew. Once its sessions are gone it is pruned.
      auto again = co_await rig.pool.open(kDest, rig.dial);
      EXPECT_EQ(again ? std::string("opened") : again.error().to_string(), "Proxy error: no spare connection");
      EXPECT_EQ(rig.pool.connections(), 1u);
      one.reset();
      two.reset();
      again = co_await rig.pool.open(kDest, rig.dial);
      EXPECT_FALSE(again);
      EXPECT_EQ(rig.pool.connections(), 0u);
    }());
  }
}

}  // namespace
}  // namespace quarn
