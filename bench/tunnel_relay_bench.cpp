// Dispatcher throughput over loopback: TCP relay through routing and DIRECT
// for 1 to 256 concurrent connections beside a plain loopback connection in
// the same run (buffered relay and kernel splice), connections per second
// through routing plus DIRECT, and UDP datagrams per second through an
// established NAT session.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/dial.h"
#include "common/log.h"
#include "common/strand.h"
#include "common/tuning.h"
#include "dns/resolver.h"
#include "rules/rule_parser.h"
#include "transport/socket_conn.h"
#include "tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quarn;
using namespace quarn::tunnel;

constexpr std::size_t kBytesPerIteration = 256u << 20;

struct Env {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<TunnelInner> tunnel;
  tcp::acceptor sink{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor front{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  Env() {
    set_find_process_mode(FindProcessMode::Off);
    auto resolver = dns::Resolver::from_clients({}, dns::DnsCache(64, false));
    tunnel = std::make_shared<TunnelInner>(resolver, std::make_shared<Statistics>(64));
    ProxyMap proxies;
    proxies.emplace("DIRECT", tunnel->direct());
    tunnel->update_proxies(std::move(proxies));
    RuleList rules;
    for (const char* line : {"DOMAIN-SUFFIX,blocked.example,REJECT", "DOMAIN-KEYWORD,tracker,REJECT",
                             "IP-CIDR,10.0.0.0/8,DIRECT", "DST-PORT,25,REJECT", "MATCH,DIRECT"}) {
      rules.push_back(std::move(*parse_rule(line, ParserContext{})));
    }
    tunnel->update_rules(std::move(rules));
    asio::co_spawn(io, sink_loop(), asio::detached);
    asio::co_spawn(io, front_loop(), asio::detached);
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Accepts and drains connections; closes each one after its end of stream.
  Task<void> sink_loop() {
    for (;;) {
      auto [ec, s] = co_await sink.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, drain(std::move(s)), asio::detached);
    }
  }
  // The inbound side: every accepted connection goes to the dispatcher.
  Task<void> front_loop() {
    for (;;) {
      auto [ec, s] = co_await front.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto task = handle_tcp(*tunnel, transport::make_socket_conn(std::move(s)), meta());
      // Each connection on a strand of its own, as the listeners run them.
      asio::co_spawn(fresh_strand(io.get_executor()), std::move(task), asio::detached);
    }
  }
  static Task<void> drain(tcp::socket s) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Metadata meta() const {
    Metadata m;
    m.network = Network::Tcp;
    m.type = InboundType::Socks5;
    m.source_ip = IpAddr::parse("127.0.0.1");
    m.source_port = 40000;
    m.destination_ip = IpAddr::parse("127.0.0.1");
    m.destination_port = sink.local_endpoint().port();
    return m;
  }

  // One client: connects (through the dispatcher or straight to the sink),
  // sends `bytes`, half-closes and waits for the end of stream.
  Task<void> client(std::size_t bytes, bool through_tunnel) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket c(ex);
    if (through_tunnel) {
      co_await c.async_connect(front.local_endpoint(), asio::use_awaitable);
    } else {
      co_await c.async_connect(sink.local_endpoint(), asio::use_awaitable);
    }
    static const std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
    std::size_t left = bytes;
    while (left > 0) {
      const std::size_t n = std::min(left, chunk.size());
      co_await asio::async_write(c, asio::buffer(chunk.data(), n), asio::use_awaitable);
      left -= n;
    }
    c.shutdown(tcp::socket::shutdown_send);
    std::uint8_t b[16];
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }

  // Runs `count` clients at once and waits for all.
  void run_clients(std::size_t count, std::size_t bytes_each, bool through_tunnel) {
    std::vector<std::future<void>> done;
    done.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      done.push_back(asio::co_spawn(io, client(bytes_each, through_tunnel), asio::use_future));
    }
    for (auto& f : done) f.get();
  }
};

Env& env() {
  static Env* e = [] {
    log::set_sink(nullptr);
    return new Env();
  }();
  return *e;
}

void set_splice(bool on) {
  RuntimeTuning t = runtime_tuning();
  t.linux_direct_splice = on ? LinuxDirectSplice::Bidirectional : LinuxDirectSplice::Off;
  configure_runtime_tuning(t);
}

// Args: concurrent connections, mode (0 plain loopback, 1 dispatcher with
// buffered relay, 2 dispatcher with kernel splice).
void BM_TcpRelay(benchmark::State& state) {
  Env& e = env();
  const auto conns = static_cast<std::size_t>(state.range(0));
  const auto mode = state.range(1);
  set_splice(mode == 2);
  const std::size_t each = kBytesPerIteration / conns;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) e.run_clients(conns, each, mode != 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations() * each * conns) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * each * conns));
  // The share of the plain loopback rate measured for the same count in this run.
  static std::map<std::size_t, double> plain_rate;
  if (mode == 0) {
    plain_rate[conns] = rate;
  } else if (auto it = plain_rate.find(conns); it != plain_rate.end() && it->second > 0) {
    state.counters["of_plain"] = rate / it->second;
  }
  state.SetLabel(mode == 0 ? "plain loopback" : mode == 1 ? "dispatcher, buffered relay" : "dispatcher, splice");
}
BENCHMARK(BM_TcpRelay)
    ->ArgsProduct({{1, 16, 17, 64, 256}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Connections per second through routing and DIRECT: 32 at once, each
// connects, sends one byte, half-closes and waits for the end.
void BM_ConnectionsPerSecond(benchmark::State& state) {
  Env& e = env();
  set_splice(false);
  constexpr std::size_t kBatch = 32;
  for (auto _ : state) e.run_clients(kBatch, 1, true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ConnectionsPerSecond)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// UDP datagrams per second through an established NAT session (64-byte
// payloads to a local UDP socket that drains them).
void BM_UdpDatagrams(benchmark::State& state) {
  Env& e = env();
  asio::ip::udp::socket sink(e.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sink.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    std::uint8_t buf[2048];
    boost::system::error_code ec;
    sink.non_blocking(false, ec);
    while (!stop.load()) {
      asio::ip::udp::endpoint from;
      sink.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
    }
  });
  Metadata m;
  m.network = Network::Udp;
  m.type = InboundType::Tunnel;
  m.source_ip = IpAddr::parse("10.0.0.2");
  m.source_port = 40000;
  m.destination_ip = IpAddr::parse("127.0.0.1");
  m.destination_port = sink.local_endpoint().port();
  const SocketAddr source(*IpAddr::parse("10.0.0.2"), 40000);
  static const std::array<std::uint8_t, 64> payload{};
  constexpr int kBatch = 256;
  auto batch = [&]() -> Task<void> {
    for (int i = 0; i < kBatch; ++i) {
      auto r = co_await handle_udp(m, source, *e.tunnel, payload);
      benchmark::DoNotOptimize(r);
    }
  };
  const auto strand = fresh_strand(e.io.get_executor());
  for (auto _ : state) asio::co_spawn(strand, batch(), asio::use_future).get();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  e.tunnel->nat_table()->sweep(std::chrono::milliseconds(0), ~std::uint64_t{0});
  stop = true;
  boost::system::error_code ec;
  sink.shutdown(asio::socket_base::shutdown_both, ec);
  sink.close(ec);
  drainer.join();
}
BENCHMARK(BM_UdpDatagrams)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
