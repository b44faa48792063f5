// The TCP path end to end over loopback: a client, the dispatcher (routing,
// statistics, DIRECT dial, relay) and a server, with byte-exact checks in
// both directions, half-close, the half-close timeout, a controller close
// and a failed dial; the relay buffer pools and the relay switches.

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/tuning.h"
#include "tests/support/run_task.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "transport/socket_conn.h"
#include "tunnel/relay.h"

namespace quarn::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::loopback_pair;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

class TuningScope {
 public:
  explicit TuningScope(RuntimeTuning t) : saved_(runtime_tuning()) { configure_runtime_tuning(std::move(t)); }
  ~TuningScope() { configure_runtime_tuning(saved_); }

 private:
  RuntimeTuning saved_;
};

std::shared_ptr<TunnelInner> make_tunnel() {
  auto t = std::make_shared<TunnelInner>(test::resolver_for(std::nullopt), std::make_shared<Statistics>(64));
  t->update_rules({});
  return t;
}

Metadata meta_to(std::uint16_t port) {
  Metadata m;
  m.network = Network::Tcp;
  m.type = InboundType::Socks5;
  m.source_ip = IpAddr::parse("127.0.0.1");
  m.source_port = 40000;
  m.destination_ip = IpAddr::parse("127.0.0.1");
  m.destination_port = port;
  return m;
}

Task<std::vector<std::uint8_t>> read_to_end(tcp::socket& s) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (ec) break;
  }
  co_return out;
}

struct RelayCase {
  std::size_t up;
  std::size_t down;
  LinuxDirectSplice splice;
};

class TcpRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(TcpRelay, ByteExactWithHalfClose) {
  const RelayCase c = GetParam();
  RuntimeTuning t = runtime_tuning();
  t.linux_direct_splice = c.splice;
  TuningScope scope(t);
  auto tunnel = make_tunnel();
  const auto up = random_bytes(c.up, 1);
  const auto down = random_bytes(c.down, 2);
  std::vector<std::uint8_t> got_up, got_down;
  bool handled = false;

  test_support::run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto [client, inbound] = co_await loopback_pair();
    auto task = [](std::shared_ptr<TunnelInner> tn, ConnPtr in, Metadata md, bool& done) -> Task<void> {
      co_await handle_tcp(*tn, std::move(in), std::move(md));
      done = true;
    }(tunnel, transport::make_socket_conn(std::move(inbound)), meta_to(server.local_endpoint().port()), handled);
    asio::co_spawn(ex, std::move(task), asio::detached);
    tcp::socket peer = co_await server.async_accept(asio::use_awaitable);

    auto client_side = [&]() -> Task<void> {
      co_await asio::async_write(client, asio::buffer(up), asio::use_awaitable);
      client.shutdown(tcp::socket::shutdown_send);
      got_down = co_await read_to_end(client);
    };
    auto server_side = [&]() -> Task<void> {
      got_up = co_await read_to_end(peer);
      co_await asio::async_write(peer, asio::buffer(down), asio::use_awaitable);
      peer.shutdown(tcp::socket::shutdown_send);
      peer.close();
    };
    auto a = client_side();
    auto b = server_side();
    co_await (std::move(a) && std::move(b));
    asio::steady_timer wait(ex);
    for (int i = 0; i < 200 && !handled; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());

  EXPECT_TRUE(handled);
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
  const auto& stats = *tunnel->statistics();
  EXPECT_EQ(stats.active_connection_count(), 0u);
  EXPECT_EQ(stats.upload_total.load(), c.up);
  EXPECT_EQ(stats.download_total.load(), c.down);
  EXPECT_EQ(stats.direct_upload_total.load(), c.up);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TcpRelay,
                         ::testing::Values(RelayCase{0, 0, LinuxDirectSplice::Off},
                                           RelayCase{1, 3, LinuxDirectSplice::Off},
                                           RelayCase{3 << 20, 1 << 20, LinuxDirectSplice::Off},
                                           RelayCase{1 << 20, 3 << 20, LinuxDirectSplice::Bidirectional},
                                           RelayCase{2 << 20, 2 << 20, LinuxDirectSplice::Download},
                                           RelayCase{0, 1, LinuxDirectSplice::Bidirectional}));

// After the client finished sending, a server that neither writes nor closes
// is cut once the half-close timeout passes without progress.
TEST(TcpRelayTimeout, HalfCloseTimeoutEndsRelay) {
  for (auto splice : {LinuxDirectSplice::Off, LinuxDirectSplice::Bidirectional}) {
    RuntimeTuning t = runtime_tuning();
    t.half_close_timeout = 1s;
    t.linux_direct_splice = splice;
    TuningScope scope(t);
    auto tunnel = make_tunnel();
    std::chrono::steady_clock::duration took{};
    bool client_saw_end = false;
    test_support::run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor server(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto [client, inbound] = co_await loopback_pair();
      auto task = handle_tcp(*tunnel, transport::make_socket_conn(std::move(inbound)),
                             meta_to(server.local_endpoint().port()));
      asio::co_spawn(ex, std::move(task), asio::detached);
      tcp::socket peer = co_await server.async_accept(asio::use_awaitable);
      const auto start = std::chrono::steady_clock::now();
      client.shutdown(tcp::socket::shutdown_send);
      auto rest = co_await read_to_end(client);
      client_saw_end = rest.empty();
      took = std::chrono::steady_clock::now() - start;
    }());
    EXPECT_TRUE(client_saw_end);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(tunnel->statistics()->active_connection_count(), 0u);
  }
}

TEST(TcpRelayControl, ControllerCloseEndsRelay) {
  auto tunnel = make_tunnel();
  tunnel->statistics()->set_request_record_capture_enabled(true);
  bool handled = false;
  test_support::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto [client, inbound] = co_await loopback_pair();
    auto task = [](std::shared_ptr<TunnelInner> tn, ConnPtr in, Metadata md, bool& done) -> Task<void> {
      co_await handle_tcp(*tn, std::move(in), std::move(md));
      done = true;
    }(tunnel, transport::make_socket_conn(std::move(inbound)), meta_to(server.local_endpoint().port()), handled);
    asio::co_spawn(ex, std::move(task), asio::detached);
    tcp::socket peer = co_await server.async_accept(asio::use_awaitable);
    EXPECT_EQ(tunnel->statistics()->active_connection_count(), 1u);
    tunnel->statistics()->close_all_connections();
    auto rest = co_await read_to_end(client);
    EXPECT_TRUE(rest.empty());
  }());
  EXPECT_TRUE(handled);
  auto snap = tunnel->statistics()->request_record_snapshot();
  ASSERT_EQ(snap.records.size(), 1u);
  EXPECT_EQ(snap.records[0].status, "closed");
  EXPECT_EQ(snap.records[0].rule, "Final");
}

TEST(TcpRelayControl, FailedDialIsRegisteredThenRemoved) {
  auto tunnel = make_tunnel();
  tunnel->statistics()->set_request_record_capture_enabled(true);
  const std::uint16_t closed_port = test_support::free_port();
  test_support::run([&]() -> Task<void> {
    auto [client, inbound] = co_await loopback_pair();
    co_await handle_tcp(*tunnel, transport::make_socket_conn(std::move(inbound)), meta_to(closed_port));
    auto rest = co_await read_to_end(client);
    EXPECT_TRUE(rest.empty());
  }());
  EXPECT_EQ(tunnel->statistics()->active_connection_count(), 0u);
  EXPECT_EQ(tunnel->statistics()->request_record_snapshot().records.size(), 1u);
}

TEST(RelayBuffers, PoolLimitsAndTrim) {
  trim_relay_buffer_pools();
  std::vector<RelayBuffers> held;
  for (std::size_t i = 0; i < kMaxFastRelayPairs; ++i) held.push_back(RelayBuffers::acquire());
  for (auto& b : held) {
    EXPECT_EQ(b.kind(), RelayBuffers::Kind::Fast);
    auto halves = b.split();
    ASSERT_TRUE(halves);
    EXPECT_EQ(halves->first.size(), 65535u);
    EXPECT_EQ(halves->second.size(), 65535u);
  }
  RelayBuffers extra = RelayBuffers::acquire();
  EXPECT_EQ(extra.kind(), RelayBuffers::Kind::Compact);
  EXPECT_EQ(extra.split()->first.size(), 4096u);
  RelayBuffers moved = std::move(extra);
  EXPECT_FALSE(extra.split());
  EXPECT_EQ(extra.split().error(), "relay buffers are checked out");
  held.clear();
  EXPECT_EQ(trim_relay_buffer_pools(), kMaxFastRelayPairs * kFastRelayTotal);
  EXPECT_EQ(allocated_fast_relay_buffer_pairs(), 0u);
  EXPECT_EQ(RelayBuffers::acquire().kind(), RelayBuffers::Kind::Fast);
}

TEST(RelaySwitches, FairnessValues) {
  struct Case {
    std::optional<std::string_view> value;
    bool ok;
    DarwinRelayFairness expected;
  };
  using M = DarwinRelayFairness::Mode;
  const std::vector<Case> cases = {
      {std::nullopt, true, {M::Alternate, 8}}, {"current", true, {M::Current, 0}},
      {"rotate", true, {M::Rotate, 0}},        {"alternate-64", true, {M::Alternate, 64}},
      {"alternate-1", true, {M::Alternate, 1}}, {"alternate-65", false, {}},
      {"alternate-08", false, {}},             {"alternate-", false, {}},
      {"Rotate", false, {}},                   {"alternate-0", false, {}},
      {"alternate-+8", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_darwin_relay_fairness("QUARN_DARWIN_RELAY_FAIRNESS", c.value);
    EXPECT_EQ(r.has_value(), c.ok) << (c.value ? *c.value : "<unset>");
    if (r && c.ok) {
      EXPECT_EQ(*r, c.expected);
    }
  }
  auto bad = parse_darwin_relay_fairness("V", "alternate-65");
  EXPECT_EQ(bad.error(),
            "V must be current, rotate, or alternate-N with canonical integer N from 1 through 64, got \"alternate-65\"");
}

TEST(RelaySwitches, DirectBufferKib) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::size_t> bytes;
  };
  const std::vector<Case> cases = {{std::nullopt, 131072}, {"4", 4096}, {"1024", 1048576}, {"3", std::nullopt},
                                   {"1025", std::nullopt}, {"+8", std::nullopt}, {"08", std::nullopt},
                                   {"", std::nullopt},    {"0", std::nullopt}};
  for (const auto& c : cases) {
    auto r = parse_system_direct_relay_buffer_kib("QUARN_DIRECT_RELAY_BUFFER_KIB", c.value, 131072);
    ASSERT_EQ(r.has_value(), c.bytes.has_value()) << (c.value ? *c.value : "<unset>");
    if (r) {
      EXPECT_EQ(*r, *c.bytes);
    }
  }
}

}  // namespace
}  // namespace quarn::tunnel
