// TUIC over loopback against the quic-go TUIC test server
// (tests/proxy/tuic_server.go): the goodput of one TCP relay with each of
// ngtcp2's controllers (BBR, CUBIC, Reno) as a ratio to plain loopback TCP
// measured first in the same run, the dial time of a fresh session, and UDP
// packets per second through one association in native mode (datagrams)
// against quic mode (a stream per packet).
//
// The client writes 64 MiB to an in-process sink on its own thread, which
// answers one byte once all of it came.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/tcp_peer.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "common/wrapped_proxy.h"
#include "config/proxy_parser.h"
#include "tests/proxy/tuic_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/wait.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace {

using namespace quarn;
using transport::testing::TestPki;

// The total is a whole number of chunks, 1024 writes of 64 KiB, so the senders deliver exactly the
// amount that the sink waits for.
constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;
constexpr const char* kUuid = proxy_test::kTuicUuid;

// Accepts one connection at a time, reads kTotal bytes, answers 'k'.
class Sink : public bench::TcpPeer {
 public:
  Sink() : TcpPeer(8, Threads::Accepting, [](int c) {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    while (got < kTotal) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      // An end of stream or an error before the full amount leaves the loop without an answer, and
      // the client then fails on its read.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The answer makes the client's time run until the data has arrived, not merely until its last
    // write was accepted.
    if (got >= kTotal) (void)::write(c, "k", 1);
    ::close(c);
  }) {}
};

// A UDP echo on its own thread.
class UdpEcho {
 public:
  UdpEcho() {
    // The socket is bound before the thread starts, so datagrams sent right after construction are
    // queued for it.
    fd_ = test_support::bound_socket(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        // Only a datagram of exactly these four bytes ends the thread. The benchmark's payloads
        // are 200 bytes long and cannot be mistaken for it.
        if (n == 4 && std::string_view(buf.data(), 4) == "stop") return;
        (void)::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  // The thread blocks in recvfrom, and closing the descriptor from here would not reliably wake
  // it. A datagram to its own port does, and the descriptor is closed only after the join, when
  // nobody reads from it.
  ~UdpEcho() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    (void)::sendto(s, "stop", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Started on first use and shared by all the TUIC benchmarks, so server start-up is not repeated
// for each.
proxy_test::TuicServer& server() {
  static proxy_test::TuicServer s;
  return s;
}

// `extra` is placed inside the YAML map as one more entry, for example "congestion-controller:
// bbr". An empty one leaves a trailing comma, which YAML flow maps accept.
ProxyPtr tuic(const std::string& extra) {
  // A static, so the test root is added once, before the first proxy is parsed, however many
  // proxies follow.
  static const bool trusted = static_cast<bool>(transport::add_test_root(TestPki::get().root.der));
  if (!trusted) throw std::runtime_error("cannot trust the test root");
  auto node = yaml::load(fmt::format(
      "{{name: t, type: tuic, server: localhost, ip: 127.0.0.1, port: {}, uuid: {}, password: pw, {}}}",
      server().port(), kUuid, extra));
  if (!node) throw std::runtime_error(node.error().to_string());
  auto p = config::parse_proxy_node(*node);
  if (!p) throw std::runtime_error(p.error());
  return *p;
}

Metadata to(std::uint16_t port) {
  Metadata md;
  md.destination_ip = IpAddr::v4(127, 0, 0, 1);
  md.destination_port = port;
  return md;
}

Task<void> push(ProxyConn& conn) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (auto w = co_await write_all(conn, chunk); !w) throw std::runtime_error("write: " + w.error().to_string());
  }
  std::uint8_t answer = 0;
  // One byte is expected. A result of 0 means that the connection ended without the sink's answer,
  // and it is treated like an error.
  auto r = co_await conn.poll_read(ByteSpan(&answer, 1));
  if (!r || *r != 1 || answer != 'k') throw std::runtime_error("no answer from the sink");
}

// A plain TCP connection as a ProxyConn, through DIRECT's dialer.
Task<void> push_plain(std::uint16_t port) {
  // Chunk size, total and the wait for the answer are the same as in push, so that the ratio to
  // this baseline reflects the transport and not a different pattern of writes.
  auto s = co_await connect_tcp(SocketAddr(IpAddr::v4(127, 0, 0, 1), port));
  if (!s) throw std::runtime_error("connect: " + s.error().to_string());
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    boost::system::error_code ec;
    // The error goes to `ec` instead of being thrown, so that the exception raised below can say
    // which step failed.
    co_await boost::asio::async_write(*s, boost::asio::buffer(chunk),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) throw std::runtime_error("write: " + ec.message());
  }
  std::uint8_t answer = 0;
  boost::system::error_code ec;
  co_await boost::asio::async_read(*s, boost::asio::buffer(&answer, 1),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec || answer != 'k') throw std::runtime_error("no answer from the sink");
}

// One event loop for the whole run: a proxy's session lives on the loop of
// its first dial and is reused by the later ones.
template <class T>
T run(Task<T> task) {
  // A static in a template exists once per T. The Task<void> calls share one loop and the
  // Task<int> calls of udp() another, and no proxy here is used with both.
  static boost::asio::io_context io;
  // A context that ran out of work in an earlier call stays stopped, and would run nothing without
  // this.
  io.restart();
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Handlers run one at a time until the task's own result is there. A plain run() would go on for
  // as long as a session kept work on the loop.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Zero means either that 120 seconds passed without a handler or that no work is left. Only
    // the second stops the context and ends the loop.
    if (io.run_one_for(std::chrono::seconds(120)) == 0 && io.stopped()) break;
  }
  // An exception thrown in the task surfaces here, which is how relay() gets to catch dial and
  // write failures.
  return fut.get();
}

// The rate of the plain TCP run, 0 until BM_Tcp has reported. While it is 0, report() adds no
// ratio.
double& tcp_rate() {
  static double rate = 0;
  return rate;
}

void report(benchmark::State& state, double seconds, bool baseline) {
  if (seconds <= 0) return;
  // Decimal megabytes: three iterations send 201326592 bytes, so one second in total gives 201.3.
  const double rate = static_cast<double>(state.iterations() * kTotal) / seconds / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["MB/s"] = rate;
  // Stored before the ratio is computed, so the baseline shows a ratio of 1 to itself.
  if (baseline) tcp_rate() = rate;
  if (tcp_rate() > 0) state.counters["ratio_to_tcp"] = rate / tcp_rate();
}

void BM_Tcp(benchmark::State& state) {
  Sink sink;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run(push_plain(sink.port()));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, seconds, true);
}

void relay(benchmark::State& state, const char* controller) {
  Sink sink;
  // Created outside the loop, so later iterations reuse the session of the first, whose time alone
  // includes the handshake.
  ProxyPtr proxy = tuic(fmt::format("congestion-controller: {}", controller));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      // The coroutine refers to the lambda's captures. The lambda is a temporary that lives until
      // the end of this statement, and run() returns only before that point.
      run([&]() -> Task<void> {
        auto conn = co_await proxy->dial_tcp(to(sink.port()), DialContext{});
        if (!conn) throw std::runtime_error(conn.error().to_string());
        co_await push(**conn);
      }());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, seconds, false);
}

void BM_TuicBbr(benchmark::State& state) { relay(state, "bbr"); }
void BM_TuicCubic(benchmark::State& state) { relay(state, "cubic"); }
void BM_TuicReno(benchmark::State& state) { relay(state, "newreno"); }

// A fresh proxy each time: resolution of nothing, handshake, authentication
// and the Connect of the first dial.
void BM_TuicFreshDial(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) {
    // Made inside the loop on purpose: a proxy kept across iterations would reuse its session, and
    // no handshake would be measured.
    ProxyPtr proxy = tuic("");
    run([&]() -> Task<void> {
      auto conn = co_await proxy->dial_tcp(to(sink.port()), DialContext{});
      if (!conn) throw std::runtime_error(conn.error().to_string());
    }());
  }
}

// Ping-pong of 200-byte packets, 32 in flight.
void udp(benchmark::State& state, const char* mode) {
  UdpEcho echo;
  ProxyPtr proxy = tuic(fmt::format("udp-relay-mode: {}", mode));
  constexpr int kPackets = 20000;
  constexpr int kWindow = 32;
  double seconds = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int got = run(
        [&]() -> Task<int> {
          Metadata md = to(echo.port());
          md.network = Network::Udp;
          auto conn = co_await proxy->dial_udp(md, DialContext{});
          if (!conn) throw std::runtime_error(conn.error().to_string());
          std::vector<std::uint8_t> payload(200, 1), buf(2048);
          const SocketAddr dest(IpAddr::v4(127, 0, 0, 1), echo.port());
          int sent = 0, back = 0;
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          while (back < kPackets) {
            // Sends until 32 packets are outstanding or all 20000 have gone. With 100 sent and 70
            // back, two more go out.
            while (sent < kPackets && sent - back < kWindow) {
              if (!co_await (*conn)->write_packet(payload, dest)) throw std::runtime_error("write failed");
              ++sent;
            }
            using namespace boost::asio::experimental::awaitable_operators;
            timer.expires_after(std::chrono::milliseconds(200));
            // Whichever finishes first cancels the other. Index 0 is the read and index 1 the 200
            // ms timer, so a lost packet cannot block the loop for good.
            auto r = co_await ((*conn)->read_packet(buf) || timer.async_wait(boost::asio::use_awaitable));
            if (r.index() == 1) {
              // Datagrams may be lost: open the window again.
              back = sent;
              continue;
            }
            ++back;
          }
          co_return back;
        }());
    total += got;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (seconds > 0) state.counters["packets/s"] = static_cast<double>(total) / seconds;
}

void BM_UdpNative(benchmark::State& state) { udp(state, "native"); }
void BM_UdpQuic(benchmark::State& state) { udp(state, "quic"); }

}  // namespace

// The baseline first.
BENCHMARK(BM_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Benchmarks run in the order of registration, so these follow BM_Tcp and find its rate already
// stored. The fixed iteration counts keep the amount of data per run known.
BENCHMARK(BM_TuicBbr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TuicCubic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TuicReno)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TuicFreshDial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_UdpNative)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_UdpQuic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
