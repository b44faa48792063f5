// The TCP path end to end over loopback: a client, the dispatcher (routing,
// statistics, DIRECT dial, relay) and a server, with byte-exact checks in
// both directions, half-close, the half-close timeout, a controller close
// and a failed dial; the relay buffer pools and the relay switches.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/event_loops.h"
#include "common/strand.h"
#include "common/tuning.h"
#include "proxy/groups.h"
#include "tests/app/log_capture.h"
#include "tests/support/sigpipe.h"
#include "tests/support/relay_stress.h"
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

using test_support::TuningScope;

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

    auto client_side = [&, &client = client]() -> Task<void> {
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

// At SIGPIPE's default disposition, every write path of the relay toward a
// peer that reset the connection (the reset already collected, as a read
// collects it) fails with the write's error instead of ending the process:
// the buffered write, and the splice toward the outbound and toward the
// client.
TEST(TcpRelaySigpipe, WritesToAResetPeerFailWithoutTheSignal) {
  test_support::default_sigpipe();
  struct Case {
    const char* name;
    LinuxDirectSplice splice;
    bool client_resets;
  };
  const Case cases[] = {
      {"buffered toward the outbound", LinuxDirectSplice::Off, false},
      {"spliced toward the outbound", LinuxDirectSplice::Bidirectional, false},
      {"spliced toward the client", LinuxDirectSplice::Download, true},
  };
  for (const auto& c : cases) {
    RuntimeTuning t = runtime_tuning();
    t.linux_direct_splice = c.splice;
    TuningScope scope(t);
    bool spliced = false;
    IoResult<RelayTotals> result = RelayTotals{};
    test_support::run([&]() -> Task<void> {
      // The end that resets, and a connection whose peer sends toward it.
      tcp::socket reset = co_await test_support::reset_connection();
      auto [sender, other] = co_await loopback_pair();
      const auto bytes = random_bytes(4096, 3);
      co_await asio::async_write(sender, asio::buffer(bytes), asio::use_awaitable);
      ConnPtr client = transport::make_socket_conn(std::move(c.client_resets ? reset : other));
      ConnPtr outbound = transport::make_socket_conn(std::move(c.client_resets ? other : reset));
      spliced = relay_can_splice(*client, *outbound);
      result = co_await copy_bidirectional_buf_with_fairness(*client, *outbound, {}, {});
    }());
    EXPECT_EQ(spliced, c.splice != LinuxDirectSplice::Off) << c.name;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), IoErrorKind::BrokenPipe) << c.name << ": " << result.error().to_string();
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

// A member with its own health whose dials fail.
class HealthMember final : public test_support::StubProxy {
 public:
  explicit HealthMember(std::string name) : StubProxy(std::move(name), AdapterType::Socks5) {}
  bool alive() const override { return health().alive(); }
  std::uint16_t last_delay() const override { return health().last_delay(); }
};

// The route of a connection names the member the group dialled, not the one
// it would report between dials: a url-test group whose automatic choice
// died dials another member, and the record and the log line say so.
TEST(TcpRelayControl, RouteNamesTheMemberReallyDialled) {
  auto a = std::make_shared<HealthMember>("a"), b = std::make_shared<HealthMember>("b");
  a->health().record(10);
  b->health().record(50);
  auto group = std::make_shared<UrlTestGroup>("auto", std::vector<ProxyPtr>{a, b}, std::vector<ProviderProxiesPtr>{}, 5);
  ASSERT_EQ(group->pick_for_dial()->name(), "a");
  a->health().record(0);  // the automatic choice dies
  ASSERT_EQ(group->current(), "a");

  auto tunnel = make_tunnel();
  tunnel->statistics()->set_request_record_capture_enabled(true);
  ProxyMap proxies;
  proxies.emplace("auto", group);
  tunnel->update_proxies(std::move(proxies));
  tunnel->update_rules(test::parse_rules({"MATCH,auto"}));
  testing_support::CaptureSink sink;
  test_support::run([&]() -> Task<void> {
    auto [client, inbound] = co_await loopback_pair();
    co_await handle_tcp(*tunnel, transport::make_socket_conn(std::move(inbound)), meta_to(9));
  }());
  const auto snap = tunnel->statistics()->request_record_snapshot();
  ASSERT_EQ(snap.records.size(), 1u);
  EXPECT_EQ(snap.records[0].chains, (std::vector<std::string>{"b", "auto"}));
  bool logged = false;
  for (const auto& e : sink.events()) {
    if (e.message.find(" failed: ") == std::string::npos) continue;
    logged = true;
    EXPECT_NE(e.message.find("auto[b]"), std::string::npos) << e.message;
  }
  EXPECT_TRUE(logged);
}

// A member whose dial waits until it is cancelled, and then fails as a
// socket's cancelled connect does; `dialing` is set once the dial is under
// way, `wake` then fired.
class HangingMember final : public test_support::StubProxy {
 public:
  HangingMember(std::string name, bool cancellable)
      : StubProxy(std::move(name), AdapterType::Socks5), cancellable_(cancellable) {}
  Task<QResult<ConnPtr>> dial_tcp(const Metadata&, const DialContext&) override {
    asio::steady_timer hold(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    dialing = true;
    if (wake != nullptr) wake->cancel();
    if (cancellable_) co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return fail(QuarnError::io(IoError::from_errno(ECANCELED)));
  }
  bool dialing = false;
  asio::steady_timer* wake = nullptr;

 private:
  bool cancellable_;
};

// A dial the connection's own end cancels (its flow evicted, the inbound
// stopping) is written at debug level: a burst that fills a flow table
// evicts thousands of connections still dialing. A dial that fails by
// itself, even with the same error, still warns.
TEST(TcpRelayControl, ADialCancelledByItsConnectionDoesNotWarn) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool cancelled : {true, false}) {
    auto member = std::make_shared<HangingMember>("hang", cancelled);
    auto tunnel = make_tunnel();
    ProxyMap proxies;
    proxies.emplace("hang", member);
    tunnel->update_proxies(std::move(proxies));
    tunnel->update_rules(test::parse_rules({"MATCH,hang"}));
    testing_support::CaptureSink sink;
    test_support::run([&]() -> Task<void> {
      auto [client, inbound] = co_await loopback_pair();
      asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      member->wake = &wake;
      // The connection's end comes once its dial is under way.
      auto end = [&]() -> Task<void> {
        if (!member->dialing) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!cancelled) co_await asio::steady_timer(wake.get_executor(), asio::steady_timer::time_point::max()).async_wait(asio::as_tuple(asio::use_awaitable));
      };
      co_await (handle_tcp(*tunnel, transport::make_socket_conn(std::move(inbound)), meta_to(9)) || end());
    }());
    EXPECT_TRUE(member->dialing) << cancelled;
    std::size_t warned = 0, debug = 0;
    for (const auto& e : sink.events()) {
      if (e.message.find(" failed: ") == std::string::npos) continue;
      EXPECT_NE(e.message.find("Operation canceled"), std::string::npos) << e.message;
      warned += e.level == log::Level::Warn;
      debug += e.level == log::Level::Debug;
    }
    EXPECT_EQ(warned, cancelled ? 0u : 1u) << cancelled;
    EXPECT_EQ(debug, cancelled ? 1u : 0u) << cancelled;
    EXPECT_EQ(tunnel->statistics()->active_connection_count(), 0u) << cancelled;
  }
}

// An in-memory stream whose reads and writes are always ready: reads hand
// out `chunks` full buffers and then the end of stream; writes take
// everything and note the direction letter in a shared log.
class ReadyConn final : public ProxyConn {
 public:
  ReadyConn(std::size_t chunks, char write_tag, std::string& log) : chunks_(chunks), tag_(write_tag), log_(log) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    if (chunks_ == 0) co_return std::size_t{0};
    --chunks_;
    co_return buf.size();
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    log_.push_back(tag_);
    co_return data.size();
  }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }

 private:
  std::size_t chunks_;
  char tag_;
  std::string& log_;
};

// With both directions always ready, neither runs more than the budget of
// writes in a row while the other still has data, and the first turn goes to
// the direction the schedule names.
TEST(RelayFairness, BudgetAlternatesDirections) {
  struct Case {
    RelaySchedule schedule;
    std::size_t budget;
    char first;
    std::size_t max_run;
  };
  const std::vector<Case> cases = {
      {AlternateRelaySchedule{true}, 8, 'D', 8},
      {AlternateRelaySchedule{false}, 8, 'U', 8},
      {AlternateRelaySchedule{true}, 1, 'D', 1},
      {UnboundedDarwinRelaySchedule{false, false}, 8, 'U', 100},
  };
  for (const auto& c : cases) {
    std::string log;
    ReadyConn client(100, 'D', log);    // reads are upload, writes download
    ReadyConn outbound(100, 'U', log);  // reads are download, writes upload
    std::array<std::uint8_t, 64> up{};
    std::array<std::uint8_t, 64> down{};
    IoResult<RelayTotals> totals = RelayTotals{};
    test_support::run([&]() -> Task<void> {
      totals = co_await copy_bidirectional_buf_with_fairness(client, outbound, ByteSpan(up), ByteSpan(down),
                                                             c.schedule, c.budget);
    }());
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->upload, 100u * up.size());
    EXPECT_EQ(totals->download, 100u * down.size());
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front(), c.first);
    // Longest run of one direction before the other has finished.
    const std::size_t last_other = std::min(log.rfind('U'), log.rfind('D'));
    std::size_t run = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i <= last_other; ++i) {
      run = i > 0 && log[i] == log[i - 1] ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, c.max_run) << log;
    if (c.max_run < 100) {
      EXPECT_EQ(longest, c.max_run) << log;
    }
  }
}

// A reader that hands its data straight to the writer (as a packet-stack
// stream does with its received segments), or declines when `gather` is off
// and is then read the ordinary way. A writer that keeps what it gets.
class GatherConn final : public ProxyConn {
 public:
  GatherConn(std::string data, bool gather) : data_(std::move(data)), gather_(gather) {}
  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override {
    ++plain_reads;
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<GatherResult> poll_gather_write(GatherSink& sink) override {
    if (!gather_) co_return GatherResult::not_handled();
    if (pos_ == data_.size()) co_return GatherResult::wrote(0);
    // Two segments per call, written as one vectored write.
    const std::size_t a = std::min<std::size_t>(3, data_.size() - pos_);
    const std::size_t b = std::min<std::size_t>(4, data_.size() - pos_ - a);
    const std::array<ConstByteSpan, 2> parts = {
        ConstByteSpan(reinterpret_cast<const std::uint8_t*>(data_.data()) + pos_, a),
        ConstByteSpan(reinterpret_cast<const std::uint8_t*>(data_.data()) + pos_ + a, b)};
    auto n = co_await sink.write_vectored(parts);
    if (!n) co_return GatherResult::failed(n.error());
    pos_ += *n;
    co_return GatherResult::wrote(*n);
  }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override {
    got.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override {
    std::size_t total = 0;
    for (const auto& b : bufs) {
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
      total += b.size();
    }
    co_return total;
  }
  bool is_write_vectored() const override { return true; }
  Task<IoResult<void>> poll_shutdown() override {
    shut = true;
    co_return IoResult<void>{};
  }

  std::string got;
  bool shut = false;
  std::size_t plain_reads = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool gather_;
};

// Gather writes carry every byte and are counted like ordinary writes; a
// reader that declines is read through the buffer instead.
TEST(RelayGather, GatherAndDecline) {
  const std::string up_data = "upload bytes, handed over in segments";
  const std::string down_data = "download bytes";
  for (const bool gather : {true, false}) {
    auto stats = std::make_shared<Statistics>(8);
    ConnectionGuard guard = ConnectionGuard::track(*stats, Metadata{}, "Match", "", {});
    GatherConn client_raw(up_data, gather);
    GatherConn outbound_raw(down_data, gather);
    TrafficCountingIo client(client_raw, guard, true);
    TrafficCountingIo outbound(outbound_raw, guard, false);
    std::array<std::uint8_t, 16> up{};
    std::array<std::uint8_t, 16> down{};
    IoResult<RelayTotals> totals = RelayTotals{};
    test_support::run([&]() -> Task<void> {
      totals = co_await copy_bidirectional_buf_with_fairness(client, outbound, ByteSpan(up), ByteSpan(down),
                                                             AlternateRelaySchedule{}, 8, true);
    }());
    ASSERT_TRUE(totals) << totals.error().to_string();
    EXPECT_EQ(outbound_raw.got, up_data);
    EXPECT_EQ(client_raw.got, down_data);
    EXPECT_TRUE(outbound_raw.shut);
    EXPECT_TRUE(client_raw.shut);
    EXPECT_EQ(totals->upload, up_data.size());
    EXPECT_EQ(totals->download, down_data.size());
    EXPECT_EQ(stats->upload_total.load(), up_data.size());
    EXPECT_EQ(stats->download_total.load(), down_data.size());
    if (gather) {
      EXPECT_EQ(client_raw.plain_reads, 0u);
    } else {
      EXPECT_GT(client_raw.plain_reads, 0u);
    }
  }
}

// What an engine splice did, kept past the end of the connection.
struct EngineLog {
  std::atomic<bool> taken{false};
  std::atomic<bool> aborted{false};
};

// A TUN-side stream that takes the outbound socket over on an engine thread
// of its own: the thread sends `payload`, half-closes, reads to the end and
// reports the totals; a controller close aborts it.
class EngineInbound final : public ProxyConn {
 public:
  EngineInbound(asio::any_io_executor ex, std::string payload, std::shared_ptr<EngineLog> log)
      : ex_(std::move(ex)), payload_(std::move(payload)), log_(std::move(log)) {}

  Task<IoResult<std::size_t>> poll_read(ByteSpan) override { co_return std::size_t{0}; }
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override { co_return data.size(); }
  Task<IoResult<void>> poll_shutdown() override { co_return IoResult<void>{}; }

  SpliceOffer splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals) override {
    log_->taken = true;
    return SpliceOffer{std::make_unique<Handle>(ex_, std::move(fd), std::move(totals), payload_, log_), {}};
  }

 private:
  class Handle final : public EngineSpliceHandle {
   public:
    Handle(asio::any_io_executor ex, UniqueFd fd, std::shared_ptr<SpliceTotals> totals, std::string payload,
           std::shared_ptr<EngineLog> log)
        : done_(std::make_shared<asio::steady_timer>(ex)), fd_(std::move(fd)), log_(std::move(log)) {
      done_->expires_at(asio::steady_timer::time_point::max());
      thread_ = std::thread([this, totals, payload, ex] {
        const int s = fd_.get();
        // The descriptor shares the dispatcher socket's non-blocking flag;
        // this engine works with blocking calls.
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        ::send(s, payload.data(), payload.size(), MSG_NOSIGNAL);
        totals->uploaded.fetch_add(payload.size());
        ::shutdown(s, SHUT_WR);
        totals->half_closed = true;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(s, buf, sizeof buf, 0);
          if (n <= 0) break;
          totals->downloaded.fetch_add(static_cast<std::uint64_t>(n));
        }
        // The engine thread never touches the dispatcher's state directly.
        asio::post(ex, [done = done_] { done->cancel(); });
      });
    }
    ~Handle() override {
      if (thread_.joinable()) thread_.join();
    }
    Task<IoResult<void>> closed() override {
      co_await done_->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return IoResult<void>{};
    }
    void abort() override {
      log_->aborted = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
    }

   private:
    std::shared_ptr<asio::steady_timer> done_;
    UniqueFd fd_;
    std::shared_ptr<EngineLog> log_;
    std::thread thread_;
  };

  asio::any_io_executor ex_;
  std::string payload_;
  std::shared_ptr<EngineLog> log_;
};

Task<void> handle_and_mark(std::shared_ptr<TunnelInner> tunnel, ConnPtr inbound, Metadata md, bool& done) {
  co_await handle_tcp(*tunnel, std::move(inbound), std::move(md));
  done = true;
}

Task<void> wait_for(const bool& flag, int limit_ms = 5000) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (int i = 0; i < limit_ms / 10 && !flag; ++i) {
    wait.expires_after(10ms);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

class EngineSpliceScope {
 public:
  EngineSpliceScope() { set_engine_splice_default(true); }
  ~EngineSpliceScope() { set_engine_splice_default(false); }
};

// With the engine splice on, a TUN stream that accepts takes the DIRECT
// socket over; its totals reach the statistics. A controller close aborts it,
// as does the half-close timeout once a direction has ended and nothing
// moves. A stream that declines is relayed as usual.
TEST(EngineSplice, TakeOverAbortAndDecline) {
  if (std::getenv("QUARN_ENGINE_SPLICE") != nullptr) GTEST_SKIP() << "QUARN_ENGINE_SPLICE is set";
  EngineSpliceScope on;
  auto tunnel = make_tunnel();
  tunnel->statistics()->set_request_record_capture_enabled(true);
  test_support::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = server.local_endpoint().port();

    // Taken over: the server sees the engine's bytes and its reply reaches the engine.
    {
      auto log = std::make_shared<EngineLog>();
      bool handled = false;
      auto task = handle_and_mark(tunnel, std::make_unique<EngineInbound>(ex, "engine-bytes", log), meta_to(port),
                                  handled);
      asio::co_spawn(ex, std::move(task), asio::detached);
      tcp::socket peer = co_await server.async_accept(asio::use_awaitable);
      auto got = co_await read_to_end(peer);
      EXPECT_EQ(std::string(got.begin(), got.end()), "engine-bytes");
      co_await asio::async_write(peer, asio::buffer(std::string_view("reply")), asio::use_awaitable);
      peer.shutdown(tcp::socket::shutdown_send);
      co_await wait_for(handled);
      EXPECT_TRUE(handled);
      EXPECT_TRUE(log->taken);
      EXPECT_FALSE(log->aborted);
      auto snap = tunnel->statistics()->request_record_snapshot();
      EXPECT_EQ(snap.records.size(), 1u);
      if (!snap.records.empty()) {
        EXPECT_EQ(snap.records[0].upload, 12);
        EXPECT_EQ(snap.records[0].download, 5);
      }
    }

    // Aborted by a controller close while the peer stays silent.
    {
      auto log = std::make_shared<EngineLog>();
      bool handled = false;
      auto task = handle_and_mark(tunnel, std::make_unique<EngineInbound>(ex, "x", log), meta_to(port), handled);
      asio::co_spawn(ex, std::move(task), asio::detached);
      tcp::socket peer = co_await server.async_accept(asio::use_awaitable);
      std::array<std::uint8_t, 1> one{};
      co_await asio::async_read(peer, asio::buffer(one), asio::use_awaitable);
      tunnel->statistics()->close_all_connections();
      co_await wait_for(handled);
      EXPECT_TRUE(handled);
      EXPECT_TRUE(log->aborted);
      EXPECT_EQ(tunnel->statistics()->active_connection_count(), 0u);
    }

    // Ended by the half-close timeout: the engine's upload has ended and the
    // peer, having read it, neither answers nor closes.
    {
      RuntimeTuning t = runtime_tuning();
      t.half_close_timeout = 200ms;
      TuningScope scope(t);
      auto log = std::make_shared<EngineLog>();
      bool handled = false;
      auto task = handle_and_mark(tunnel, std::make_unique<EngineInbound>(ex, "silent", log), meta_to(port), handled);
      asio::co_spawn(ex, std::move(task), asio::detached);
      tcp::socket peer = co_await server.async_accept(asio::use_awaitable);
      auto got = co_await read_to_end(peer);
      EXPECT_EQ(std::string(got.begin(), got.end()), "silent");
      co_await wait_for(handled, 15000);
      EXPECT_TRUE(handled);
      EXPECT_TRUE(log->aborted);
      EXPECT_EQ(tunnel->statistics()->active_connection_count(), 0u);
    }

    // Declined (an ordinary socket): the buffered relay carries the bytes.
    {
      auto [client, inbound] = co_await loopback_pair();
      auto task = handle_tcp(*tunnel, transport::make_socket_conn(std::move(inbound)), meta_to(port));
      asio::co_spawn(ex, std::move(task), asio::detached);
      tcp::socket peer = co_await server.async_accept(asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(std::string_view("ping")), asio::use_awaitable);
      client.shutdown(tcp::socket::shutdown_send);
      auto got = co_await read_to_end(peer);
      EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
      co_await asio::async_write(peer, asio::buffer(std::string_view("pong")), asio::use_awaitable);
      peer.shutdown(tcp::socket::shutdown_send);
      auto back = co_await read_to_end(client);
      EXPECT_EQ(std::string(back.begin(), back.end()), "pong");
    }
  }());
}

// ---- relays whose clients die, stall or half-close at random moments ----------

// How the engine side of the stress test runs its connections.
enum class EngineLoops : std::uint8_t {
  SharedByFour,  // one event loop run by four threads, a strand per connection
  FourOwnLoops,  // four loops of one thread each, each accepting on its own SO_REUSEPORT socket
};

// The engine side: every accepted client goes through the dispatcher on a
// strand of its own.
Task<void> stress_engine_accept(tcp::acceptor& acceptor, std::shared_ptr<TunnelInner> tunnel, std::uint16_t port) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(connection_strand(acceptor.get_executor()),
                   handle_tcp(*tunnel, transport::make_socket_conn(std::move(s)), meta_to(port)), asio::detached);
  }
}

test_support::stress::Outcome run_relay_stress(EngineLoops shape, std::uint32_t seed, std::size_t clients) {
  constexpr auto kHalfClose = 1s;
  RuntimeTuning t = runtime_tuning();
  t.half_close_timeout = kHalfClose;
  TuningScope scope(t);
  auto tunnel = make_tunnel();

  // Loops whose left-over tasks can go before any loop's services do (a
  // task of one loop holds sockets and strands of another).
  struct Loop : asio::io_context {
    using asio::io_context::shutdown;
  };
  const bool own_loops = shape == EngineLoops::FourOwnLoops;
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < (own_loops ? 4 : 1); ++i) loops.push_back(std::make_unique<Loop>());
  std::vector<asio::io_context*> loop_ptrs;
  for (auto& l : loops) loop_ptrs.push_back(l.get());
  if (own_loops) join_event_loops(loop_ptrs);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& l : loops) work.push_back(asio::make_work_guard(*l));
  // One acceptor per loop on one port, as the listeners bind them.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::uint16_t engine_port = 0;
  for (auto& l : loops) {
    auto a = std::make_unique<tcp::acceptor>(*l);
    a->open(tcp::v4());
    a->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    a->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine_port));
    a->listen();
    engine_port = a->local_endpoint().port();
    acceptors.push_back(std::move(a));
  }
  std::vector<std::thread> workers;
  test_support::stress::Outcome out;
  test_support::run(
      [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor server(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint16_t server_port = server.local_endpoint().port();
        for (auto& a : acceptors) {
          asio::co_spawn(make_strand(a->get_executor()), stress_engine_accept(*a, tunnel, server_port),
                         asio::detached);
        }
        for (auto& l : loops) {
          for (int i = 0; i < (own_loops ? 1 : 4); ++i) workers.emplace_back([l = l.get()] { l->run(); });
        }
        // Every client is gone: within the half-close timeout (and what a
        // busy machine adds, still short of the 30 s of the engine's other
        // timeouts) the engine must have let go of everything.
        out = co_await test_support::stress::run(server, acceptors.front()->local_endpoint(), false,
                                                 *tunnel->statistics(), seed, clients, kHalfClose + 15s);
        for (auto& a : acceptors) {
          asio::post(a->get_executor(), [&a = *a] {
            boost::system::error_code ignored;
            a.close(ignored);
          });
        }
      }(),
      std::chrono::seconds(60));
  work.clear();
  for (auto& l : loops) l->stop();
  for (auto& w : workers) w.join();
  for (auto& l : loops) l->shutdown();
  return out;
}

// Many two-way transfers whose clients are killed, stall, close with data
// unread, quit at once or half-close at random moments, against servers that
// sink, source or stop reading and reset: afterwards no connection is live,
// every fast buffer pair is back in its pool and every descriptor is closed,
// with the engine's connections on one loop shared by four threads and on
// four loops of their own.
TEST(RelayStress, RandomClientEndsLeaveNothingBehind) {
  for (EngineLoops shape : {EngineLoops::SharedByFour, EngineLoops::FourOwnLoops}) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "loops " << static_cast<int>(shape) << ", seed " << seed);
      const auto o = run_relay_stress(shape, seed, 64);
      EXPECT_EQ(o.clients_finished, 64u);
      EXPECT_TRUE(o.settled);
      EXPECT_EQ(o.live_connections, 0u);
      EXPECT_EQ(o.fast_pairs_in_use, 0u);
      EXPECT_EQ(o.buffers_lent, 0u);
      EXPECT_LE(o.descriptors_after, o.descriptors_before);
    }
  }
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

// Lent buffers come from the same pools under the same limits: 16 pairs
// give 32 halves of 65535 bytes, then compact blocks lend 4096 bytes; a pair
// whose halves are both back is whole (and idle) again.
TEST(RelayBuffers, LendingKeepsThePoolLimits) {
  trim_relay_buffer_pools();
  std::vector<LentRelayBuffer> lent;
  for (std::size_t i = 0; i < 2 * kMaxFastRelayPairs; ++i) {
    lent.push_back(LentRelayBuffer::borrow());
    EXPECT_EQ(lent.back().kind(), LentRelayBuffer::Kind::FastHalf);
    EXPECT_EQ(lent.back().span().size(), kFastRelayHalf);
  }
  EXPECT_EQ(allocated_fast_relay_buffer_pairs(), kMaxFastRelayPairs);
  EXPECT_EQ(idle_fast_relay_buffer_pairs(), 0u);
  LentRelayBuffer compact = LentRelayBuffer::borrow();
  EXPECT_EQ(compact.kind(), LentRelayBuffer::Kind::Compact);
  EXPECT_EQ(compact.span().size(), kCompactRelayHalf);
  // The two halves of one pair do not overlap.
  EXPECT_EQ(lent[0].span().data() + kFastRelayHalf, lent[1].span().data());
  EXPECT_EQ(lent_relay_buffers(), 2 * kMaxFastRelayPairs + 1);
  EXPECT_EQ(RelayBuffers::acquire().kind(), RelayBuffers::Kind::Compact);
  lent[0].give_back();
  EXPECT_EQ(idle_fast_relay_buffer_pairs(), 0u);
  lent[1].give_back();
  EXPECT_EQ(idle_fast_relay_buffer_pairs(), 1u);
  lent.clear();
  compact.give_back();
  EXPECT_EQ(lent_relay_buffers(), 0u);
  EXPECT_EQ(idle_fast_relay_buffer_pairs(), kMaxFastRelayPairs);
  EXPECT_EQ(trim_relay_buffer_pools(), kMaxFastRelayPairs * kFastRelayTotal + 2 * 2 * kCompactRelayHalf);
  EXPECT_EQ(allocated_fast_relay_buffer_pairs(), 0u);
}

// More relays than fast pairs move data at the same time, byte-exact, and
// then wait for their peers: while they wait they hold no buffer and no fast
// pair, so the pairs go to whichever relays have bytes to move.
TEST(RelayLending, WaitingRelaysHoldNoBuffers) {
  trim_relay_buffer_pools();
  auto tunnel = make_tunnel();
  constexpr std::size_t kRelays = kMaxFastRelayPairs + 8;
  constexpr std::size_t kBytes = 300000;
  std::size_t handled = 0, exchanged = 0, mismatches = 0;
  std::size_t live_while_waiting = 0, lent_while_waiting = 0, pairs_in_use_while_waiting = 0;

  test_support::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor server(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::unique_ptr<tcp::socket>> clients, peers;
    for (std::size_t i = 0; i < kRelays; ++i) {
      auto [client, inbound] = co_await loopback_pair();
      asio::co_spawn(ex,
                     [](std::shared_ptr<TunnelInner> tn, ConnPtr in, Metadata md, std::size_t& done) -> Task<void> {
                       co_await handle_tcp(*tn, std::move(in), std::move(md));
                       ++done;
                     }(tunnel, transport::make_socket_conn(std::move(inbound)),
                                                    meta_to(server.local_endpoint().port()), handled),
                     asio::detached);
      clients.push_back(std::make_unique<tcp::socket>(std::move(client)));
      peers.push_back(std::make_unique<tcp::socket>(co_await server.async_accept(asio::use_awaitable)));
    }
    // Every relay moves kBytes each way at once.
    auto exchange = [](tcp::socket& a, tcp::socket& b, unsigned seed, std::size_t& count,
                       std::size_t& bad) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      const auto up = random_bytes(kBytes, seed);
      const auto down = random_bytes(kBytes, seed + 1);
      std::vector<std::uint8_t> got_up(kBytes), got_down(kBytes);
      co_await (asio::async_write(a, asio::buffer(up), asio::use_awaitable) &&
                asio::async_write(b, asio::buffer(down), asio::use_awaitable) &&
                asio::async_read(b, asio::buffer(got_up), asio::use_awaitable) &&
                asio::async_read(a, asio::buffer(got_down), asio::use_awaitable));
      if (got_up != up || got_down != down) ++bad;
      ++count;
    };
    for (std::size_t i = 0; i < kRelays; ++i) {
      asio::co_spawn(ex, exchange(*clients[i], *peers[i], static_cast<unsigned>(10 * i), exchanged, mismatches),
                     asio::detached);
    }
    asio::steady_timer wait(ex);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (exchanged < kRelays && std::chrono::steady_clock::now() < deadline) {
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    // Everything was delivered; the relays now wait for more.
    while (lent_relay_buffers() != 0 && std::chrono::steady_clock::now() < deadline) {
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    live_while_waiting = tunnel->statistics()->active_connection_count();
    lent_while_waiting = lent_relay_buffers();
    pairs_in_use_while_waiting = allocated_fast_relay_buffer_pairs() - idle_fast_relay_buffer_pairs();
    for (auto& c : clients) c->close();
    for (auto& p : peers) p->close();
    while (handled < kRelays && std::chrono::steady_clock::now() < deadline) {
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());

  EXPECT_EQ(exchanged, kRelays);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(live_while_waiting, kRelays);
  EXPECT_EQ(lent_while_waiting, 0u);
  EXPECT_EQ(pairs_in_use_while_waiting, 0u);
  EXPECT_EQ(handled, kRelays);
  EXPECT_EQ(lent_relay_buffers(), 0u);
  EXPECT_EQ(tunnel->statistics()->active_connection_count(), 0u);
  EXPECT_EQ(tunnel->statistics()->upload_total.load(), kRelays * kBytes);
  EXPECT_EQ(tunnel->statistics()->download_total.load(), kRelays * kBytes);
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
