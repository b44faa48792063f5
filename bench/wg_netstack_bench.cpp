// The tunnel netstack in one run: TCP bulk between two netstack tasks back
// to back over the packet pipes (MB/s and CPU per GB, as a ratio to kernel
// loopback TCP with the same 64 KiB buffers), the round trip of one command,
// and the per-packet cost of the core's pump with 1k and 10k idle parked
// receives beside the one busy socket (it must stay flat).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/strand.h"
#include "wg-netstack/netstack.h"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::wgnet;

constexpr std::size_t kBulkBytes = 32u << 20;
const IpAddr kA = IpAddr::v4(10, 0, 0, 1);
const IpAddr kB = IpAddr::v4(10, 0, 0, 2);

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  double seconds = 0;
  double cpu = 0;
};

// Kernel loopback TCP, 64 KiB socket buffers: the baseline.
Measure kernel_loopback(std::size_t bytes) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  ::listen(l, 1);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  int buf = 65536;
  ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int s = ::accept(l, nullptr, nullptr);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([s, bytes] {
    std::vector<char> b(65536);
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(s, b.data(), b.size());
      if (n <= 0) break;
      got += std::size_t(n);
    }
  });
  std::vector<char> chunk(65536, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::write(c, chunk.data(), std::min(chunk.size(), bytes - sent));
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  reader.join();
  Measure m{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0};
  ::close(c);
  ::close(s);
  ::close(l);
  return m;
}

Task<void> bridge(netstack::PipeReceiver from, netstack::PipeSender to) {
  while (auto p = co_await from.recv()) {
    netstack::Packet packet = std::move(*p);
    co_await to.send(std::move(packet));
  }
}

// Two netstack tasks joined by their pipes on a loop of `threads` threads.
struct Pair {
  asio::io_context io{4};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  NetstackHandle a, b;
  NetstackTask ta, tb;

  Pair() {
    auto pa = netstack::pipe_pair();
    auto pb = netstack::pipe_pair();
    NetstackConfig cfg;
    cfg.mtu = 1420;
    Netstack na(cfg, std::make_unique<netstack::PipeDevice>(std::move(pa.device)));
    Netstack nb(cfg, std::make_unique<netstack::PipeDevice>(std::move(pb.device)));
    a = na.handle();
    b = nb.handle();
    ta = std::move(na).spawn(io.get_executor());
    tb = std::move(nb).spawn(io.get_executor());
    asio::co_spawn(fresh_strand(io.get_executor()), bridge(std::move(pa.from_stack), pb.to_stack), asio::detached);
    asio::co_spawn(fresh_strand(io.get_executor()), bridge(std::move(pb.from_stack), pa.to_stack), asio::detached);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    run([this]() -> Task<void> {
      Command sa = StackControlCommand(SetIps{std::vector<IpAddr>(1, kA)});
      Command sb = StackControlCommand(SetIps{std::vector<IpAddr>(1, kB)});
      co_await request(a, std::nullopt, std::move(sa));
      co_await request(b, std::nullopt, std::move(sb));
    }());
  }
  ~Pair() {
    ta.abort();
    tb.abort();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(fresh_strand(io.get_executor()), std::move(task), asio::use_future).get();
  }
};

Task<void> sink_server(NetstackHandle b, std::size_t bytes, std::shared_ptr<std::promise<void>> done) {
  Command listen = TcpListenCommand(TcpListenListen{SocketAddr(kB, 80)});
  Response l = co_await request(b, std::nullopt, std::move(listen));
  const auto lh = std::get<TcpListening>(std::get<TcpListenResponse>(l)).handle;
  Command accept = TcpListenCommand(TcpListenAccept{lh});
  Response acc = co_await request(b, std::nullopt, std::move(accept));
  const auto& a = std::get<TcpAccepted>(std::get<TcpListenResponse>(acc));
  TcpStream s(SocketAddr(kB, 80), a.remote, b, a.handle);
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  while (got < bytes) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  done->set_value();
}

Measure netstack_bulk(Pair& p, std::size_t bytes, std::uint16_t port) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(fresh_strand(p.io.get_executor()), sink_server(p.b, bytes, done), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  p.run([&]() -> Task<void> {
    auto c = co_await TcpStream::connect(p.a, SocketAddr(kA, port), SocketAddr(kB, 80));
    if (!c) co_return;
    std::vector<std::uint8_t> chunk(65536, 'x');
    for (std::size_t sent = 0; sent < bytes;) {
      auto w = co_await (*c)->write(std::span(chunk).first(std::min(chunk.size(), bytes - sent)));
      if (!w) co_return;
      sent += *w;
    }
    finished.wait();
  }());
  return Measure{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0};
}

void BM_TcpBulkVersusKernel(benchmark::State& state) {
  std::uint16_t port = 49152;
  for (auto _ : state) {
    Pair p;
    const Measure ns = netstack_bulk(p, kBulkBytes, port++);
    const Measure k = kernel_loopback(kBulkBytes);
    const double mb = double(kBulkBytes) / 1e6;
    state.counters["netstack_MBps"] = mb / ns.seconds;
    state.counters["kernel_MBps"] = mb / k.seconds;
    state.counters["throughput_ratio"] = (mb / ns.seconds) / (mb / k.seconds);
    state.counters["netstack_cpu_s_per_GB"] = ns.cpu / (double(kBulkBytes) / 1e9);
    state.counters["kernel_cpu_s_per_GB"] = k.cpu / (double(kBulkBytes) / 1e9);
    state.counters["cpu_ratio"] = ns.cpu / std::max(k.cpu, 1e-9);
  }
}
BENCHMARK(BM_TcpBulkVersusKernel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandRoundTrip(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.run([&]() -> Task<void> {
      Command c = StackControlCommand(SetIps{std::vector<IpAddr>(1, kA)});
      co_await request(p.a, std::nullopt, std::move(c));
    }());
  }
}
BENCHMARK(BM_CommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The core alone: one UDP datagram in and its receive answered, with
// `idle` other sockets each holding a parked receive.
class NullDevice final : public netstack::PacketDevice {
 public:
  bool poll_rx(const Waker&) override { return pending.has_value(); }
  bool poll_tx(const Waker&) override { return true; }
  std::optional<netstack::Packet> receive() override { return std::exchange(pending, std::nullopt); }
  bool transmit(netstack::Packet) override { return true; }
  std::optional<netstack::Packet> pending;
};

void BM_PumpPerPacket(benchmark::State& state) {
  const std::size_t idle = static_cast<std::size_t>(state.range(0));
  NetstackConfig cfg;
  netcore::Netstack core(cfg);
  std::vector<OneshotReceiver<Response>> keep;
  auto call = [&](std::optional<SocketHandle> h, Command c) {
    auto [tx, rx] = make_oneshot<Response>();
    core.process_one_cmd(Request{h, std::move(c), std::move(tx)});
    keep.push_back(std::move(rx));
    return keep.back().try_recv();
  };
  call(std::nullopt, StackControlCommand(SetIps{std::vector<IpAddr>(1, kA)}));
  for (std::size_t i = 0; i < idle; ++i) {
    auto b = call(std::nullopt, UdpCommand(UdpBind{SocketAddr(kA, static_cast<std::uint16_t>(1024 + i))}));
    const SocketHandle h = std::get<UdpBound>(std::get<UdpResponse>(*b)).handle;
    call(h, UdpCommand(UdpRecv{std::size_t{1500}}));
  }
  auto busy = call(std::nullopt, UdpCommand(UdpBind{SocketAddr(kA, 40000)}));
  const SocketHandle bh = std::get<UdpBound>(std::get<UdpResponse>(*busy)).handle;
  // One datagram for the busy socket, built by a second stack.
  ipstack::Stack peer(ipstack::StackConfig{});
  IpAddr pb[] = {kB};
  peer.set_addresses(pb);
  auto ph = peer.add(ipstack::UdpSocket(4096, 4, SocketAddr(kB, 53)));
  (void)peer.udp(ph)->send(SocketAddr(kA, 40000), std::vector<std::uint8_t>(100, 1));
  struct Capture final : netstack::PacketDevice {
    bool poll_rx(const Waker&) override { return false; }
    bool poll_tx(const Waker&) override { return true; }
    std::optional<netstack::Packet> receive() override { return std::nullopt; }
    bool transmit(netstack::Packet p) override {
      packet = std::move(p);
      return true;
    }
    netstack::Packet packet;
  } capture;
  peer.egress(capture, 0);
  NullDevice dev;
  core.stack().take_changed();
  for (auto _ : state) {
    call(bh, UdpCommand(UdpRecv{std::size_t{1500}}));
    dev.pending = capture.packet;
    core.stack().ingress_one(dev, 1);
    core.pump_waiters();
    keep.pop_back();
  }
  state.counters["idle_parked"] = double(idle);
}
BENCHMARK(BM_PumpPerPacket)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
