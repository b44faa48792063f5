// The QUIC client against quic-go (tests/quic/quic_peer.go, built from
// Debian's golang packages with the tests) on loopback: echoed streams and
// datagrams, two connections on one endpoint, the exporter value both ends
// derive, closing, a caller on another event loop, the send buffer and
// interrupted waits, receive credit and the live windows, and the
// certificate checks (chain and name, pin, both, none) against a CA-signed
// and a self-signed server. Runs on the multi-threaded test loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "quic/connection.h"
#include "quic/plain_udp_socket.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_task.h"
#include "tests/support/udp_impair_relay.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace quarn::quic {
namespace {

namespace asio = boost::asio;
using transport::testing::TempDir;
using transport::testing::TestCert;
using transport::testing::TestPki;


std::string hex(const std::vector<std::uint8_t>& v) {
  std::string out;
  for (auto b : v) out += fmt::format("{:02x}", b);
  return out;
}

// One quic-go peer with a certificate chain.
class QuicPeer {
 public:
  QuicPeer(const TempDir& dir, const std::string& name, const std::string& chain_pem, const std::string& key_pem)
      : port_(test_support::free_port()),
        log_((dir.path() / (name + ".log")).string()),
        cert_(dir.write(name + ".crt", chain_pem)),
        key_(dir.write(name + ".key", key_pem)) {
    start();
  }
  // A new process on the same port: new session ticket keys, so earlier
  // tickets no longer resume.
  void restart() {
    process_.reset();
    start();
  }
  SocketAddr addr() const { return SocketAddr(IpAddr::v4(127, 0, 0, 1), port_); }
  // The exporter value the peer printed for its n-th handshake (1-based).
  std::string exporter(int n) const {
    const std::string log = test_support::read_text_file(log_);
    const std::string key = fmt::format("handshake {} exporter ", n);
    const auto at = log.find(key);
    if (at == std::string::npos) return {};
    return log.substr(at + key.size(), 64);
  }
  std::string log() const { return test_support::read_text_file(log_); }
  int handshakes() const {
    const std::string log = test_support::read_text_file(log_);
    int n = 0;
    for (std::size_t at = 0; (at = log.find("handshake ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  void start() {
    const auto at = log().size();
    process_ = std::make_unique<test_support::PeerProcess>(
        QUARN_QUIC_PEER,
        std::vector<std::string>{QUARN_QUIC_PEER, "-listen", fmt::format("127.0.0.1:{}", port_), "-cert", cert_,
                                 "-key", key_},
        log_);
    const auto started = [&] { return log().find("listening", at) != std::string::npos; };
    if (!test_support::wait_until(started, std::chrono::seconds(15))) {
      throw std::runtime_error("quic_peer did not start: " + log());
    }
  }

  std::uint16_t port_;
  std::string log_;
  std::string cert_, key_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

// A kernel UDP socket on loopback, on the calling coroutine's executor.
Task<UdpSocketPtr> loopback_socket() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  s.open(asio::ip::udp::v4());
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto plain = make_plain_udp_socket(std::move(s));
  if (!plain) throw std::runtime_error(plain.error().to_string());
  co_return *plain;
}

Task<std::shared_ptr<Endpoint>> endpoint() {
  const auto ex = co_await asio::this_coro::executor;
  UdpSocketPtr socket = co_await loopback_socket();
  co_return Endpoint::start(ex, std::move(socket));
}

ClientConfig config(Verification v = {}, std::string name = "localhost") {
  ClientConfig c;
  c.server_name = std::move(name);
  c.alpn = {"quarn-test"};
  c.verification = v;
  return c;
}

Task<std::string> echo(Connection& conn, std::size_t size, std::uint8_t seed) {
  auto stream = co_await conn.open_bidi_stream();
  if (!stream) co_return "open: " + stream.error().to_string();
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 13);
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> buf(16384);
  // Writes and reads interleaved, as a relay does: the echo comes back while
  // more is being written.
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = co_await (*stream)->poll_write(ConstByteSpan(data).subspan(off, std::min<std::size_t>(20000, size - off)));
    if (!n) co_return "write: " + n.error().to_string();
    off += *n;
  }
  if (auto r = co_await (*stream)->poll_shutdown(); !r) co_return "shutdown: " + r.error().to_string();
  for (;;) {
    auto n = co_await (*stream)->poll_read(buf);
    if (!n) co_return "read: " + n.error().to_string();
    if (*n == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back == data ? "" : fmt::format("echo differs ({} of {} bytes back)", back.size(), data.size());
}

class QuicConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM(QUARN_QUIC_PEER);
    const TestPki& pki = TestPki::get();
    ASSERT_TRUE(transport::add_test_root(pki.root.der));
    peer_ = std::make_unique<QuicPeer>(dir_, "ca", pki.leaf.cert_pem + pki.intermediate.cert_pem, pki.leaf.key_pem);
  }

  TempDir dir_;
  std::unique_ptr<QuicPeer> peer_;
};

TEST_F(QuicConnectionTest, StreamsEchoAndTheExporterMatchesThePeers) {
  const SocketAddr server = peer_->addr();
  const std::string expected_exporter = [&] {
    return test_support::run_threaded([](SocketAddr server) -> Task<std::string> {
      auto ep = co_await endpoint();
      auto conn = co_await ep->connect(server, config());
      if (!conn) co_return "connect: " + conn.error().to_string();
      EXPECT_EQ((*conn)->alpn(), "quarn-test");
      // Three streams at once, one of them larger than quic-go's initial
      // stream window.
      using namespace asio::experimental::awaitable_operators;
      auto [a, b, c] = co_await (echo(**conn, 300000, 1) && echo(**conn, 1, 2) && echo(**conn, 70000, 3));
      EXPECT_EQ(a, "");
      EXPECT_EQ(b, "");
      EXPECT_EQ(c, "");
      auto value = co_await (*conn)->export_keying_material("EXPORTER-quarn-test", {}, 32);
      if (!value) co_return "exporter: " + value.error().to_string();
      const auto stats = (*conn)->stats();
      EXPECT_GT(stats.udp_tx_bytes, 300000u);
      EXPECT_GT(stats.udp_rx_bytes, 300000u);
      EXPECT_GT(stats.smoothed_rtt.count(), 0);
      co_return hex(*value);
    }(server));
  }();
  EXPECT_EQ(expected_exporter, peer_->exporter(1));
}

TEST_F(QuicConnectionTest, DatagramsEchoUpToTheComputedMaximum) {
  test_support::run_threaded([](SocketAddr server) -> Task<void> {
    auto ep = co_await endpoint();
    auto conn = co_await ep->connect(server, config());
    EXPECT_TRUE(conn) << conn.error().to_string();
    if (!conn) co_return;
    const std::size_t max = (*conn)->max_datagram_size();
    EXPECT_GT(max, 1100u);
    EXPECT_LT(max, 1452u);
    for (std::size_t size : {std::size_t{1}, std::size_t{500}, max}) {
      std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(size));
      // Datagrams may be lost: resent until the echo is back.
      std::optional<std::vector<std::uint8_t>> back;
      for (int attempt = 0; attempt < 20 && !back; ++attempt) {
        auto sent = co_await (*conn)->send_datagram(d);
        EXPECT_TRUE(sent) << size << ": " << (sent ? "" : sent.error().to_string());
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await ((*conn)->read_datagram() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0 && std::get<0>(r)) back = *std::get<0>(r);
      }
      EXPECT_TRUE(back) << size;
      if (back && size > 1100) {
        const std::string got = "got " + std::to_string(size);
        EXPECT_EQ(*back, std::vector<std::uint8_t>(got.begin(), got.end()));
      } else if (back) {
        EXPECT_EQ(*back, d);
      }
    }
    // Path MTU discovery may have raised the limit meanwhile.
    std::vector<std::uint8_t> too_big((*conn)->max_datagram_size() + 1);
    auto r = co_await (*conn)->send_datagram(too_big);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    }
  }(peer_->addr()));
}

// Path MTU discovery starts at 1,200 bytes and tries 1,452 first (our
// ngtcp2 patch), which loopback carries.
TEST_F(QuicConnectionTest, PathMtuIsProbedUpTo1452) {
  test_support::run_threaded([](SocketAddr server) -> Task<void> {
    auto ep = co_await endpoint();
    auto conn = co_await ep->connect(server, config());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    // A probe may already be answered by the time the handshake is seen
    // complete (on a loaded machine it often is).
    const std::size_t initial = (*conn)->stats().max_udp_payload;
    EXPECT_TRUE(initial == 1200u || initial == 1452u) << initial;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*conn)->stats().max_udp_payload != 1452 && std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(co_await echo(**conn, 3000, 4), "");
    }
    EXPECT_EQ((*conn)->stats().max_udp_payload, 1452u);
  }(peer_->addr()));
}

// The initial congestion window (our ngtcp2 patch): right after the
// handshake the window is the configured one, grown at most by the few
// handshake bytes acknowledged in slow start. Without it ngtcp2 starts at
// 12,000 bytes.
TEST_F(QuicConnectionTest, InitialWindowIsTheConfiguredOne) {
  for (std::uint64_t window : {std::uint64_t{24000}, std::uint64_t{38400}}) {
    test_support::run_threaded([](SocketAddr server, std::uint64_t window) -> Task<void> {
      auto ep = co_await endpoint();
      ClientConfig c = config();
      c.transport.initial_window = window;
      auto conn = co_await ep->connect(server, c);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      const std::uint64_t cwnd = (*conn)->stats().cwnd;
      EXPECT_GE(cwnd, window);
      EXPECT_LT(cwnd, window + 8000);
    }(peer_->addr(), window));
  }
}

// A socket that loses every `nth` transmit it is given.
class LossySocket final : public UdpSocket {
 public:
  LossySocket(UdpSocketPtr inner, int nth) : inner_(std::move(inner)), nth_(nth) {}
  IoResult<void> try_send(const Transmit& t) override {
    if (++count_ % nth_ == 0) return {};
    return inner_->try_send(t);
  }
  Task<IoResult<void>> writable() override { return inner_->writable(); }
  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> b, std::span<RecvMeta> m) override { return inner_->recv(b, m); }
  IoResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return 1; }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  void close() override { inner_->close(); }

 private:
  UdpSocketPtr inner_;
  int nth_;
  int count_ = 0;
};

// The application's controller: a fixed window, and a count of what it
// was told.
struct FixedWindow final : CongestionController {
  struct Counts {
    std::atomic<int> sent{0}, acked{0}, lost{0}, congestion{0};
  };
  explicit FixedWindow(std::shared_ptr<Counts> c) : counts(std::move(c)) {}
  void on_sent(Window& w, const Packet&) override {
    ++counts->sent;
    w.cwnd = 30000;
  }
  void on_acked(Window& w, const Packet&, Time) override {
    ++counts->acked;
    w.cwnd = 30000;
  }
  void on_lost(Window& w, const Packet&, Time) override {
    ++counts->lost;
    w.cwnd = 30000;
  }
  void on_congestion(Window& w, Time, Time) override {
    ++counts->congestion;
    w.cwnd = 30000;
  }
  std::shared_ptr<Counts> counts;
};

TEST_F(QuicConnectionTest, TheApplicationsControllerSetsTheWindowAndSeesLosses) {
  auto counts = std::make_shared<FixedWindow::Counts>();
  test_support::run_threaded([](SocketAddr server, std::shared_ptr<FixedWindow::Counts> counts) -> Task<void> {
    UdpSocketPtr plain = co_await loopback_socket();
    auto ep = Endpoint::start(co_await asio::this_coro::executor, std::make_shared<LossySocket>(std::move(plain), 20));
    ClientConfig c = config();
    c.transport.congestion_controller = [counts] { return std::make_unique<FixedWindow>(counts); };
    auto conn = co_await ep->connect(server, c);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    EXPECT_EQ(co_await echo(**conn, 300000, 5), "");
    const ConnectionStats st = (*conn)->stats();
    EXPECT_EQ(st.cwnd, 30000u);
    EXPECT_GT(st.lost_packets, 0u);
    EXPECT_GE(st.lost_bytes, st.lost_packets * 20);
  }(peer_->addr(), counts));
  EXPECT_GT(counts->sent.load(), 0);
  EXPECT_GT(counts->acked.load(), 0);
  EXPECT_GT(counts->lost.load(), 0);
}

// A socket that hears nothing while `deaf` is set: the peer's packets,
// its acknowledgements among them, are read and dropped.
class GatedSocket final : public UdpSocket {
 public:
  GatedSocket(UdpSocketPtr inner, std::shared_ptr<std::atomic<bool>> deaf)
      : inner_(std::move(inner)), deaf_(std::move(deaf)) {}
  IoResult<void> try_send(const Transmit& t) override { return inner_->try_send(t); }
  Task<IoResult<void>> writable() override { return inner_->writable(); }
  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> b, std::span<RecvMeta> m) override {
    for (;;) {
      auto n = co_await inner_->recv(b, m);
      if (!n || !deaf_->load()) co_return n;
    }
  }
  IoResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  void close() override { inner_->close(); }

 private:
  UdpSocketPtr inner_;
  std::shared_ptr<std::atomic<bool>> deaf_;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::size_t from = 0) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7 + (from + i) / 251);
  return v;
}

// With the peer's acknowledgements held back, a writer is taken exactly up
// to the send buffer and then waits; a caller that stops waiting (on that
// write, or on a read with nothing to read) gets Interrupted and loses
// nothing: once the acknowledgements flow again every byte is echoed.
TEST_F(QuicConnectionTest, AWriterWaitsAtTheSendBufferAndAnInterruptedWaitLosesNothing) {
  test_support::run_threaded([](SocketAddr server) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    auto deaf = std::make_shared<std::atomic<bool>>(false);
    UdpSocketPtr plain = co_await loopback_socket();
    auto ep = Endpoint::start(ex, std::make_shared<GatedSocket>(std::move(plain), deaf));
    ClientConfig c = config();
    constexpr std::size_t kCap = 100000;
    c.transport.send_buffer = kCap;
    auto conn = co_await ep->connect(server, c);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto stream = co_await (*conn)->open_bidi_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    Stream& st = **stream;
    const auto data = pattern(kCap + 200000);
    auto w = co_await st.poll_write(ConstByteSpan(data).first(5));
    EXPECT_EQ(w ? *w : 0, 5u);
    std::vector<std::uint8_t> back;
    std::vector<std::uint8_t> buf(1 << 20);
    while (back.size() < 5) {
      auto n = co_await st.poll_read(buf);
      EXPECT_TRUE(n && *n > 0);
      if (!n || *n == 0) co_return;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }

    deaf->store(true);
    asio::steady_timer timer(ex);
    std::size_t written = 5;
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(500));
      const std::size_t take = std::min<std::size_t>(30000, data.size() - written);
      auto r = co_await (st.poll_write(ConstByteSpan(data).subspan(written, take)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;  // still waiting after half a second
      auto& n = std::get<0>(r);
      EXPECT_TRUE(n);
      if (!n) co_return;
      written += *n;
    }
    // At most the 5 bytes of the first write were acknowledged.
    EXPECT_GE(written - 5, kCap - 5);
    EXPECT_LE(written - 5, kCap);
    timer.expires_after(std::chrono::milliseconds(100));
    auto idle = co_await (st.poll_read(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(idle.index(), 1u);

    deaf->store(false);
    while (written < data.size()) {
      auto n = co_await st.poll_write(ConstByteSpan(data).subspan(written));
      EXPECT_TRUE(n);
      if (!n) co_return;
      written += *n;
    }
    EXPECT_TRUE(co_await st.poll_shutdown());
    for (;;) {
      auto n = co_await st.poll_read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  }(peer_->addr()));
}

// Receive credit against the echoing peer. Each step waits until the
// bytes a read would take reach the step's amount, then reads everything
// at once: exactly the credit given, no more. The
// live setters change that credit for open streams, for streams opened
// later, and for the whole connection: a raised window is announced at
// once, a lowered one is paid for by the reads that follow (and its credit
// still announced).
TEST_F(QuicConnectionTest, ReceiveCreditFollowsTheReaderAndTheLiveWindows) {
  constexpr std::uint64_t K = 1024;
  constexpr std::uint64_t M = 1024 * 1024;
  using Setter = std::function<Task<void>(Connection&)>;
  struct Case {
    const char* name;
    std::uint64_t stream_window;
    std::uint64_t conn_window;
    Setter before;         // before the stream is opened
    Setter first_blocked;  // when the peer has used the first window, nothing read yet
    std::vector<std::uint64_t> reads;
    bool connection_level = false;
  };
  const auto stream_window = [](std::vector<std::uint64_t> sizes) -> Setter {
    return [sizes](Connection& c) -> Task<void> {
      for (auto b : sizes) co_await c.set_stream_receive_window(b);
    };
  };
  const auto conn_window = [](std::uint64_t b) -> Setter {
    return [b](Connection& c) -> Task<void> { co_await c.set_connection_receive_window(b); };
  };
  const Case cases[] = {
      {"credit only as the reader consumes", 64 * K, 16 * M, nullptr, nullptr, {64 * K, 64 * K, 64 * K}},
      {"a raised stream window reaches an open stream at once", 64 * K, 16 * M, nullptr, stream_window({M}),
       {M, M}},
      {"a raised stream window reaches a stream opened later", 64 * K, 16 * M, stream_window({M}), nullptr, {M, M}},
      {"a lowered stream window is paid for by the reads", 256 * K, 16 * M, stream_window({64 * K}), nullptr,
       {256 * K, 64 * K, 64 * K}},
      {"lowered, then raised", 256 * K, 16 * M, stream_window({64 * K, 512 * K}), nullptr, {512 * K, 512 * K}},
      {"a raised connection window is announced at once", 16 * M, M, nullptr, conn_window(M + 256 * K),
       {M + 256 * K, M + 256 * K}, true},
      {"a lowered connection window is paid for by the reads", 16 * M, M, conn_window(256 * K), nullptr,
       {M, 256 * K, 256 * K}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::run_threaded([](SocketAddr server, const Case& c) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ep = co_await endpoint();
      ClientConfig cfg = config();
      cfg.transport.stream_receive_window = c.stream_window;
      cfg.transport.connection_receive_window = c.conn_window;
      auto conn = co_await ep->connect(server, cfg);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      Connection& q = **conn;
      if (c.before) co_await c.before(q);
      auto opened = co_await q.open_bidi_stream();
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      Stream& st = **opened;
      std::uint64_t sum = 0;
      for (auto r : c.reads) sum += r;
      const auto data = pattern(sum + 512 * 1024);
      const auto blocked = [&] {
        const ConnectionStats s = q.stats();
        return c.connection_level ? s.rx_data_blocked : s.rx_stream_data_blocked;
      };
      // The peer has sent `amount` unread bytes: once they are in, a report
      // that it is blocked (STREAM_DATA_BLOCKED or DATA_BLOCKED, newer than
      // `seen`) is waited for a little, so that whatever more it could send
      // beyond its credit would be in too (quic-go does not always report).
      std::size_t buffered = 0;
      auto filled = [&](std::uint64_t amount, std::uint64_t seen) -> Task<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::optional<std::chrono::steady_clock::time_point> settle;
        for (;;) {
          buffered = co_await st.available();
          const auto now = std::chrono::steady_clock::now();
          if (buffered >= amount) {
            if (!settle) settle = now + std::chrono::milliseconds(200);
            if (blocked() > seen || now > *settle) co_return true;
          }
          if (now > end) co_return false;
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
      };
      auto writer = [&]() -> Task<bool> {
        std::size_t off = 0;
        while (off < data.size()) {
          auto n = co_await st.poll_write(ConstByteSpan(data).subspan(off, std::min<std::size_t>(65536, data.size() - off)));
          if (!n) co_return false;
          off += *n;
        }
        co_return static_cast<bool>(co_await st.poll_shutdown());
      };
      auto reader = [&]() -> Task<std::vector<std::uint64_t>> {
        std::vector<std::uint8_t> back;
        std::vector<std::uint8_t> buf(8 * M);
        std::vector<std::uint64_t> got;
        if (c.first_blocked) {
          const std::uint64_t first = c.connection_level ? c.conn_window : c.stream_window;
          if (!co_await filled(first, 0)) co_return std::vector<std::uint64_t>{buffered};
          co_await c.first_blocked(q);
        }
        for (std::uint64_t want : c.reads) {
          const std::uint64_t seen = back.empty() && !c.first_blocked ? 0 : blocked();
          if (!co_await filled(want, seen)) {
            got.push_back(buffered);
            co_return got;
          }
          if (back.empty() && !c.before) {
            // Before the first read only a setter announced credit.
            const ConnectionStats s = q.stats();
            const std::uint64_t announced = c.connection_level ? s.tx_max_data : s.tx_max_stream_data;
            if (c.first_blocked) {
              EXPECT_GE(announced, 1u);
            } else {
              EXPECT_EQ(announced, 0u);
            }
          }
          auto n = co_await st.poll_read(buf);
          EXPECT_TRUE(n) << (n ? "" : n.error().to_string());
          if (!n) co_return got;
          got.push_back(*n);
          back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        for (;;) {
          auto n = co_await st.poll_read(buf);
          if (!n || *n == 0) break;
          back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_TRUE(back == data) << back.size() << " of " << data.size() << " bytes echoed";
        co_return got;
      };
      auto [wrote, got] = co_await (writer() && reader());
      EXPECT_TRUE(wrote);
      EXPECT_EQ(got, c.reads);
    }(peer_->addr(), c), test_support::kTestLoopThreads, std::chrono::seconds(60));
  }
}

TEST_F(QuicConnectionTest, TwoConnectionsShareOneEndpoint) {
  test_support::run_threaded([](SocketAddr server) -> Task<void> {
    auto ep = co_await endpoint();
    auto one = co_await ep->connect(server, config());
    auto two = co_await ep->connect(server, config());
    EXPECT_TRUE(one && two);
    if (!one || !two) co_return;
    EXPECT_EQ(co_await echo(**one, 50000, 7), "");
    EXPECT_EQ(co_await echo(**two, 50000, 8), "");
    EXPECT_EQ(co_await echo(**one, 10, 9), "");
    auto x = co_await (*one)->export_keying_material("EXPORTER-quarn-test", {}, 32);
    auto y = co_await (*two)->export_keying_material("EXPORTER-quarn-test", {}, 32);
    EXPECT_NE(*x, *y);
  }(peer_->addr()));
  EXPECT_EQ(peer_->handshakes(), 2);
}

TEST_F(QuicConnectionTest, ClosingEndsTheConnectionWithItsReason) {
  test_support::run_threaded([](SocketAddr server) -> Task<void> {
    auto ep = co_await endpoint();
    auto conn = co_await ep->connect(server, config());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto stream = co_await (*conn)->open_bidi_stream();
    EXPECT_TRUE(stream);
    EXPECT_FALSE((*conn)->close_reason());
    co_await (*conn)->close(7, "bye");
    EXPECT_EQ((*conn)->close_reason().value_or(""), "closed locally (code 7): bye");
    std::vector<std::uint8_t> buf(10);
    auto r = co_await (*stream)->poll_read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionAborted);
    }
    auto again = co_await (*conn)->open_bidi_stream();
    EXPECT_FALSE(again);
  }(peer_->addr()));
}

// A connection made on the test loop, used from a second event loop's
// thread: the operations hop to the connection's strand and back.
TEST_F(QuicConnectionTest, UsableFromAForeignEventLoop) {
  test_support::run_threaded([](SocketAddr server) -> Task<void> {
    auto ep = co_await endpoint();
    auto conn = co_await ep->connect(server, config());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    asio::io_context foreign;
    std::shared_ptr<Connection> c = *conn;
    auto fut = asio::co_spawn(
        foreign, [](std::shared_ptr<Connection> c) -> Task<std::string> { co_return co_await echo(*c, 100000, 5); }(c),
        asio::use_future);
    std::thread t([&] { foreign.run(); });
    // Waiting without blocking this loop's thread.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    t.join();
    EXPECT_EQ(fut.get(), "");
  }(peer_->addr()));
}

// 0-RTT: a first connection leaves a ticket and the server's parameters in
// the cache; the next one sends a stream before its handshake has finished
// and the server takes it; after a restart (new ticket keys) the server
// refuses the early data, the early stream fails and a new one works.
TEST_F(QuicConnectionTest, ZeroRttIsAcceptedWithATicketAndRejectedWithoutIt) {
  auto cache = std::make_shared<SessionCache>();
  auto early_config = [&] {
    ClientConfig c = config();
    c.session_cache = cache;
    c.early_data = true;
    return c;
  };
  test_support::run_threaded([](SocketAddr server, ClientConfig cfg, std::shared_ptr<SessionCache> cache) -> Task<void> {
    auto ep = co_await endpoint();
    auto first = co_await ep->connect(server, cfg);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_EQ(co_await echo(**first, 100, 1), "");
    EXPECT_EQ(*co_await (*first)->early_data(), EarlyData::NotAttempted);
    // The ticket comes after the handshake.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cache->size() == 0 && std::chrono::steady_clock::now() < deadline) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(cache->size(), 1u);

    auto second = co_await ep->connect(server, cfg);
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(co_await echo(**second, 5000, 2), "");
    EXPECT_EQ(*co_await (*second)->early_data(), EarlyData::Accepted);
    // A stream after the handshake: the server answers it only once it has
    // this side's Finished, so the connection is not closed before the
    // server has completed (and logged) the handshake.
    EXPECT_EQ(co_await echo(**second, 100, 4), "");
  }(peer_->addr(), early_config(), cache));
  // The server may answer the early stream before it logs its handshake.
  const auto logged = [&](int handshake, const std::string& verdict) {
    return test_support::wait_until([&] {
      const std::string exporter = peer_->exporter(handshake);
      return !exporter.empty() && peer_->log().find(exporter + verdict) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged(1, " 0rtt=false")) << peer_->log();
  EXPECT_TRUE(logged(2, " 0rtt=true")) << peer_->log();

  // A fresh server (new ticket keys) refuses the early data. The path to it
  // takes 100 ms each way, so the stream below is opened, and written,
  // before the handshake can have finished, however loaded the machine.
  peer_->restart();
  test_support::UdpImpairRelay slow_path(peer_->addr().port(), {.delay = std::chrono::milliseconds(100)},
                                         {.delay = std::chrono::milliseconds(100)});
  bool early_stream_failed = false;
  test_support::run_threaded([](SocketAddr server, ClientConfig cfg, bool& failed) -> Task<void> {
    auto ep = co_await endpoint();
    auto conn = co_await ep->connect(server, cfg);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto early = co_await (*conn)->open_bidi_stream();
    EXPECT_TRUE(early);
    if (!early) co_return;
    // The refusal may already have come when the write is made: then the
    // write is what fails, the same way.
    auto w = co_await (*early)->poll_write(ConstByteSpan(reinterpret_cast<const std::uint8_t*>("early"), 5));
    EXPECT_EQ(*co_await (*conn)->early_data(), EarlyData::Rejected);
    if (!w) {
      failed = true;
      EXPECT_EQ(w.error().kind(), IoErrorKind::ConnectionReset) << w.error().to_string();
    } else {
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await (*early)->poll_read(buf);
      if (!r) {
        failed = true;
        EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionReset) << r.error().to_string();
      }
    }
    EXPECT_EQ(co_await echo(**conn, 1000, 3), "");
  }(SocketAddr(IpAddr::v4(127, 0, 0, 1), slow_path.port()), early_config(), early_stream_failed));
  EXPECT_TRUE(early_stream_failed) << "the stream opened before the handshake was not refused";
  EXPECT_TRUE(logged(1, " 0rtt=false")) << peer_->log();
}

// The certificate checks: a set pin is checked whether the chain is or not.
struct VerifyCase {
  const char* name;
  bool self_signed;
  bool verify_chain;
  enum Pin { None, Right, Wrong } pin;
  std::string server_name;
  bool ok;
};

class QuicVerifyTest : public QuicConnectionTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(QuicVerifyTest, Outcome) {
  const VerifyCase& c = GetParam();
  const TestPki& pki = TestPki::get();
  TestCert self = transport::testing::make_cert({.common_name = "localhost", .sans = {"DNS:localhost"}}, nullptr);
  std::unique_ptr<QuicPeer> self_peer;
  if (c.self_signed) self_peer = std::make_unique<QuicPeer>(dir_, "self", self.cert_pem, self.key_pem);
  const QuicPeer& peer = c.self_signed ? *self_peer : *peer_;
  Verification v;
  v.verify_chain = c.verify_chain;
  const auto right = c.self_signed ? self.sha256 : pki.leaf.sha256;
  if (c.pin == VerifyCase::Right) v.pin = right;
  if (c.pin == VerifyCase::Wrong) {
    auto wrong = right;
    wrong[0] ^= 1;
    v.pin = wrong;
  }
  auto outcome = test_support::run_threaded([](SocketAddr server, ClientConfig cfg) -> Task<std::string> {
    auto ep = co_await endpoint();
    auto conn = co_await ep->connect(server, cfg);
    if (!conn) co_return conn.error().to_string();
    co_return co_await echo(**conn, 10, 1);
  }(peer.addr(), config(v, c.server_name)));
  if (c.ok) {
    EXPECT_EQ(outcome, "");
  } else {
    EXPECT_NE(outcome, "");
    EXPECT_NE(outcome.find("certificate"), std::string::npos) << outcome;
    if (c.pin == VerifyCase::Wrong && !(c.self_signed && c.verify_chain)) {
      EXPECT_NE(outcome.find("server certificate SHA-256 fingerprint mismatch"), std::string::npos) << outcome;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicVerifyTest,
    ::testing::Values(VerifyCase{"ca_chain", false, true, VerifyCase::None, "localhost", true},
                      VerifyCase{"ca_chain_right_pin", false, true, VerifyCase::Right, "localhost", true},
                      VerifyCase{"ca_chain_wrong_pin", false, true, VerifyCase::Wrong, "localhost", false},
                      VerifyCase{"ca_chain_wrong_name", false, true, VerifyCase::None, "other.test", false},
                      VerifyCase{"ca_skip", false, false, VerifyCase::None, "other.test", true},
                      VerifyCase{"ca_skip_right_pin", false, false, VerifyCase::Right, "localhost", true},
                      VerifyCase{"ca_skip_wrong_pin", false, false, VerifyCase::Wrong, "localhost", false},
                      VerifyCase{"self_chain", true, true, VerifyCase::None, "localhost", false},
                      VerifyCase{"self_chain_right_pin", true, true, VerifyCase::Right, "localhost", false},
                      VerifyCase{"self_skip", true, false, VerifyCase::None, "localhost", true},
                      VerifyCase{"self_skip_right_pin", true, false, VerifyCase::Right, "localhost", true},
                      VerifyCase{"self_skip_wrong_pin", true, false, VerifyCase::Wrong, "localhost", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::quic
