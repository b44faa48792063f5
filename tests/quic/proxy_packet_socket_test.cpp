// The QUIC socket over another proxy's packet connection, on a scripted
// packet connection: local address, segmented sends, the full send queue and
// its room coming back, cut datagrams, and how write and read failures and
// the end of both tasks are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel.h"
#include "quic/proxy_packet_socket.h"
#include "tests/support/run_task.h"

namespace quarn::quic {
namespace {

namespace asio = boost::asio;

struct Script {
  // Each permit lets one write through; false fails it.
  std::pair<Sender<bool>, Receiver<bool>> permits = make_channel<bool>(kUnbounded);
  // Each entry is one datagram for read_packet; nothing fails the read.
  std::pair<Sender<std::optional<std::vector<std::uint8_t>>>, Receiver<std::optional<std::vector<std::uint8_t>>>>
      reads = make_channel<std::optional<std::vector<std::uint8_t>>>(kUnbounded);
  std::atomic<std::size_t> written{0};
  std::atomic<bool> closed{false};
};

const SocketAddr kPeer(IpAddr::v4(127, 0, 0, 7), 4433);

class ScriptedPacketConn final : public ProxyPacketConn {
 public:
  ScriptedPacketConn(std::shared_ptr<Script> s, bool has_local) : s_(std::move(s)), has_local_(has_local) {}
  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    auto next = co_await s_->reads.second.recv();
    if (!next || !*next) co_return fail(QuarnError::proxy("scripted read failure"));
    const std::size_t n = std::min(buf.size(), (*next)->size());
    std::copy_n((*next)->begin(), n, buf.begin());
    co_return PacketFrom{(*next)->size(), kPeer};
  }
  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr) override {
    auto permit = co_await s_->permits.second.recv();
    if (!permit || !*permit) co_return fail(QuarnError::proxy("scripted write failure"));
    ++s_->written;
    co_return data.size();
  }
  QResult<SocketAddr> local_addr() const override {
    if (!has_local_) return fail(QuarnError::proxy("no local address"));
    return SocketAddr(IpAddr::v4(127, 0, 0, 1), 5555);
  }
  QResult<void> close() override {
    s_->closed = true;
    // Ends a waiting read (and write) the way a real association does.
    s_->reads.first = {};
    s_->permits.first = {};
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
  bool has_local_;
};

Task<void> wait_for(const std::function<bool()>& cond) {
  // Polls the scripted state on the loop; each round lets the socket's tasks run.
  for (int i = 0; i < 200000 && !cond(); ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Closes the socket and waits until its tasks have let go of the packet
// connection.
Task<void> close_and_wait(UdpSocketPtr& sock, std::weak_ptr<ScriptedPacketConn> conn) {
  sock->close();
  sock.reset();
  co_await wait_for([&] { return conn.expired(); });
  EXPECT_TRUE(conn.expired());
}

Task<std::pair<UdpSocketPtr, std::weak_ptr<ScriptedPacketConn>>> scripted(std::shared_ptr<Script> s, bool local) {
  auto conn = std::make_shared<ScriptedPacketConn>(std::move(s), local);
  std::weak_ptr<ScriptedPacketConn> weak = conn;
  co_return std::make_pair(make_proxy_packet_socket(co_await asio::this_coro::executor, std::move(conn)), weak);
}

TEST(ProxyPacketSocket, LocalAddressAndSegmentedSends) {
  test_support::run_threaded([]() -> Task<void> {
    auto [none, none_conn] = co_await scripted(std::make_shared<Script>(), false);
    EXPECT_EQ(none->local_addr()->to_string(), "0.0.0.0:0");
    EXPECT_EQ(none->max_transmit_segments(), 1u);
    EXPECT_FALSE(none->may_fragment());
    auto s = std::make_shared<Script>();
    auto [sock, conn] = co_await scripted(s, true);
    EXPECT_EQ(sock->local_addr()->to_string(), "127.0.0.1:5555");
    std::vector<std::uint8_t> data(1200, 1);
    EXPECT_TRUE(sock->try_send({kPeer, data, 1200}));
    auto r = sock->try_send({kPeer, data, 600});
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "segmented UDP transmit is not supported by proxy packet transport");
    co_await close_and_wait(sock, conn);
    co_await close_and_wait(none, none_conn);
  }());
}

TEST(ProxyPacketSocket, FullSendQueueRefusesUntilOneIsWritten) {
  test_support::run_threaded([]() -> Task<void> {
    auto s = std::make_shared<Script>();
    auto [sock, conn] = co_await scripted(s, true);
    std::vector<std::uint8_t> data(100, 2);
    // The send task holds one datagram while it waits for its permit.
    std::size_t accepted = 0;
    while (sock->try_send({kPeer, data, 0})) ++accepted;
    auto full = sock->try_send({kPeer, data, 0});
    EXPECT_EQ(full.error().kind(), IoErrorKind::WouldBlock);
    EXPECT_EQ(full.error().to_string(), "proxy packet send queue is full");
    EXPECT_GE(accepted, kProxyPacketQueue);
    EXPECT_LE(accepted, kProxyPacketQueue + 1);
    // Writability waits for room: one permit makes it.
    (void)s->permits.first.try_send(true);
    EXPECT_TRUE(co_await sock->writable());
    co_await wait_for([&] { return s->written.load() == 1; });
    EXPECT_TRUE(sock->try_send({kPeer, data, 0}));
    co_await close_and_wait(sock, conn);
  }());
}

TEST(ProxyPacketSocket, ReceivesCutToTheBufferAndReportsFailuresOnce) {
  test_support::run_threaded([]() -> Task<void> {
    auto s = std::make_shared<Script>();
    auto [sock, conn] = co_await scripted(s, true);
    std::vector<std::uint8_t> big(3000, 7);
    (void)s->reads.first.try_send(big);
    std::vector<std::uint8_t> storage(1500);
    std::array<ByteSpan, 1> b{ByteSpan(storage)};
    std::array<RecvMeta, 1> m{};
    auto n = co_await sock->recv(b, m);
    EXPECT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(m[0].len, 1500u);
    EXPECT_EQ(m[0].source, kPeer);
    auto missing = co_await sock->recv({}, m);
    EXPECT_EQ(missing.error().to_string(), "missing QUIC receive buffer");

    // A write failure comes through the next receive; sends then fail.
    std::vector<std::uint8_t> data(10, 1);
    EXPECT_TRUE(sock->try_send({kPeer, data, 0}));
    (void)s->permits.first.try_send(false);
    auto failed = co_await sock->recv(b, m);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(failed.error().to_string(), "Proxy error: scripted write failure");
    auto closed = sock->try_send({kPeer, data, 0});
    EXPECT_EQ(closed.error().kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(closed.error().to_string(), "proxy packet transport closed");

    // A read failure ends the receive task: reported once, then the queue is closed.
    (void)s->reads.first.try_send(std::nullopt);
    auto read_failed = co_await sock->recv(b, m);
    EXPECT_EQ(read_failed.error().to_string(), "Proxy error: scripted read failure");
    auto eof = co_await sock->recv(b, m);
    EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(eof.error().to_string(), "proxy packet receive queue closed");
    co_await close_and_wait(sock, conn);
    EXPECT_TRUE(s->closed.load());
  }());
}

}  // namespace
}  // namespace quarn::quic
