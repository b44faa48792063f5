// Hysteria2 through the built program: a 1 GiB download from a local TCP
// source through the engine's SOCKS5 port, the Hysteria2 outbound and the Go
// server of tests/proxy/hy2_server.go, against the same download over plain
// loopback TCP in the same run. Goodput (MB/s and its ratio to TCP), the
// engine's CPU seconds per GB (and their ratio to the whole TCP transfer's,
// sender and receiver together), and the time to the first byte of a fresh
// connection: cold (the engine's first dial, with the QUIC handshake and the
// authentication) against warm (the pooled connection). The download runs
// again with Salamander obfuscation, with the send thread off and in each
// receive-thread mode, each as a ratio to the default run; and Salamander's
// cost per 1,200-byte datagram against a plain copy of it.
//
// Congestion control: an upload on one QUIC connection with the Hysteria2
// transport to the quic-go sink (tests/quic/quic_peer.go -sink), on clean
// loopback and through the impairment relay (50 ms round trip, 1 % loss each
// way, a 100 Mbit/s bottleneck with one bandwidth-delay product of buffer),
// once with ngtcp2's CUBIC, once with ngtcp2's BBR and once with our BBR;
// our goodput as a ratio to each of them in the same run.
//
// QUARN_HY2_BENCH_BYTES sets another download size.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "proxy/hy2_client.h"
#include "proxy/hy2_socket.h"
#include "quic/plain_udp_socket.h"
#include "tests/support/udp_impair_relay.h"
#include "tests/app/process.h"
#include "tests/proxy/hy2_peer.h"
#include "tests/support/peer_process.h"

#ifndef QUARN_QUIC_PEER
#error "QUARN_QUIC_PEER must name the built quic-go peer"
#endif

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

#include "bench/blocking_io.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::proxy_test::Hy2Server;

std::uint64_t download_bytes() {
  if (const char* v = std::getenv("QUARN_HY2_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return std::uint64_t{1} << 30;
}

using quarn::bench::read_exact;
using quarn::bench::write_all;

// Sends each client the number of bytes it asks for (8 bytes, big-endian),
// then closes.
class Source {
 public:
  Source() {
    fd_ = quarn::test_support::bound_socket(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      workers_.emplace_back([c] {
        std::uint64_t want = 0;
        if (read_exact(c, &want, sizeof want)) {
          want = be64toh(want);
          std::vector<char> chunk(1 << 16, 'x');
          while (want > 0) {
            const std::size_t n = std::min<std::uint64_t>(want, chunk.size());
            if (!write_all(c, chunk.data(), n)) break;
            want -= n;
          }
        }
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};


// A connection to the source, through the SOCKS5 port when it is non-zero.
int open_source(std::uint16_t source, std::uint16_t socks) {
  if (socks == 0) return quarn::test_support::connect_loopback(source);
  const int fd = quarn::test_support::connect_loopback(socks);
  if (fd < 0) return -1;
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[10];
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(source >> 8),
                               static_cast<unsigned char>(source & 0xff)};
  if (!write_all(fd, hello, sizeof hello) || !read_exact(fd, reply, 2) || reply[1] != 0 ||
      !write_all(fd, req, sizeof req) || !read_exact(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Transfer {
  bool ok = false;
  double seconds = 0;
  double first_byte_ms = 0;
};

Transfer download(std::uint16_t source, std::uint16_t socks, std::uint64_t bytes) {
  Transfer t;
  const auto start = std::chrono::steady_clock::now();
  const int fd = open_source(source, socks);
  if (fd < 0) return t;
  const std::uint64_t want = htobe64(bytes);
  if (!write_all(fd, &want, sizeof want)) {
    ::close(fd);
    return t;
  }
  std::vector<char> buf(1 << 18);
  std::uint64_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (got == 0) t.first_byte_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.ok = got == bytes;
  return t;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// The engine with one Hysteria2 proxy behind its SOCKS5 port.
class Engine {
 public:
  explicit Engine(const Hy2Server& server, std::string extra_keys = {},
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_ = fs::temp_directory_path() / ("quarn-hy2-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".config/quarn");
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) std::ofstream(dir_ / ".config/quarn" / f);
    std::string pin;
    for (auto b : quarn::transport::testing::TestPki::get().leaf.sha256) pin += fmt::format("{:02x}", b);
    socks_ = quarn::test_support::free_port();
    std::ofstream(dir_ / "config.yaml") << fmt::format(
        "socks-port: {}\nlog-level: info\nproxies:\n  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, "
        "password: bench-pw, sni: localhost, skip-cert-verify: true, fingerprint: {}{}}}\nrules:\n  - MATCH,hy\n",
        socks_, server.port(), pin, extra_keys);
    quarn::testing_support::ProcessOptions options;
    options.args = {"-f", "config.yaml"};
    options.cwd = dir_.string();
    options.env["HOME"] = dir_.string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    for (auto& [k, v] : env) options.env[k] = v;
    child_ = std::make_unique<quarn::testing_support::ChildProcess>(QUARNCORE_PATH, options);
    started_ = child_->wait_for_stdout("quarn-core is running", 60s);
  }
  ~Engine() {
    child_->send_signal(SIGTERM);
    (void)child_->finish(30s);
    fs::remove_all(dir_);
  }
  bool started() const { return started_; }
  std::uint16_t socks() const { return socks_; }
  pid_t pid() const { return child_->pid(); }
  std::string err() const { return child_->err(); }

 private:
  fs::path dir_;
  std::uint16_t socks_ = 0;
  bool started_ = false;
  std::unique_ptr<quarn::testing_support::ChildProcess> child_;
};

double g_tcp_rate = 0;     // MB/s
double g_tcp_cpu_per_gb = 0;

void BM_PlainTcp(benchmark::State& state) {
  Source source;
  const std::uint64_t bytes = download_bytes();
  for (auto _ : state) {
    const double cpu0 = self_cpu_seconds();
    const Transfer t = download(source.port(), 0, bytes);
    const double cpu = self_cpu_seconds() - cpu0;
    if (!t.ok) {
      state.SkipWithError("plain TCP download failed");
      return;
    }
    state.SetIterationTime(t.seconds);
    g_tcp_rate = static_cast<double>(bytes) / t.seconds / 1e6;
    g_tcp_cpu_per_gb = cpu / (static_cast<double>(bytes) / 1e9);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB_per_s"] = g_tcp_rate;
  state.counters["cpu_s_per_GB"] = g_tcp_cpu_per_gb;
}

// The variants of the download: 0 the default (send thread on, no receive
// thread), 1 Salamander, 2 the send thread off, 3 to 6 receive modes 1 to 4.
struct Variant {
  const char* label;
  const char* keys;
  std::vector<std::pair<std::string, std::string>> env;
};
const Variant kVariants[] = {
    {"default", "", {}},
    {"salamander", ", obfs: salamander, obfs-password: bench-obfs", {}},
    {"send-thread-off", "", {{"QUARN_HY2_SEND_THREAD", "0"}}},
    {"recv-mode-1", "", {{"QUARN_HY2_RECV_THREAD", "1"}}},
    {"recv-mode-2", "", {{"QUARN_HY2_RECV_THREAD", "2"}}},
    {"recv-mode-3", "", {{"QUARN_HY2_RECV_THREAD", "3"}}},
    {"recv-mode-4", "", {{"QUARN_HY2_RECV_THREAD", "4"}}},
};
double g_hy2_rate = 0;  // MB/s of the default variant

void BM_Hy2Download(benchmark::State& state) {
  const Variant& variant = kVariants[state.range(0)];
  state.SetLabel(variant.label);
  quarn::transport::testing::TempDir dir;
  std::vector<std::string> flags{"-password", "bench-pw"};
  if (std::string_view(variant.keys).find("salamander") != std::string_view::npos) {
    flags.insert(flags.end(), {"-salamander", "bench-obfs"});
  }
  Hy2Server server(dir, flags);
  Source source;
  Engine engine(server, variant.keys, variant.env);
  if (!engine.started()) {
    state.SkipWithError(("the engine did not start: " + engine.err()).c_str());
    return;
  }
  const std::uint64_t bytes = download_bytes();
  // The first dial opens the connection; the transfers measure the pool.
  const Transfer cold = download(source.port(), engine.socks(), 1);
  const Transfer warm = download(source.port(), engine.socks(), 1);
  double rate = 0, cpu_per_gb = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds(engine.pid());
    const Transfer t = download(source.port(), engine.socks(), bytes);
    const double cpu = process_cpu_seconds(engine.pid()) - cpu0;
    if (!t.ok) {
      state.SkipWithError("download through Hysteria2 failed");
      return;
    }
    state.SetIterationTime(t.seconds);
    rate = static_cast<double>(bytes) / t.seconds / 1e6;
    cpu_per_gb = cpu / (static_cast<double>(bytes) / 1e9);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB_per_s"] = rate;
  state.counters["engine_cpu_s_per_GB"] = cpu_per_gb;
  if (g_tcp_rate > 0) state.counters["goodput_ratio_to_tcp"] = rate / g_tcp_rate;
  if (state.range(0) == 0) g_hy2_rate = rate;
  if (state.range(0) != 0 && g_hy2_rate > 0) state.counters["goodput_ratio_to_default"] = rate / g_hy2_rate;
  if (g_tcp_cpu_per_gb > 0) state.counters["cpu_ratio_to_tcp"] = cpu_per_gb / g_tcp_cpu_per_gb;
  if (cold.ok && warm.ok) {
    state.counters["first_byte_cold_ms"] = cold.first_byte_ms;
    state.counters["first_byte_warm_ms"] = warm.first_byte_ms;
    if (warm.first_byte_ms > 0) state.counters["first_byte_cold_to_warm"] = cold.first_byte_ms / warm.first_byte_ms;
  }
}

// One 1,200-byte datagram: a plain copy, and Salamander's salt, key and XOR.
double g_copy_ns = 0;

void BM_PlainCopy(benchmark::State& state) {
  std::vector<std::uint8_t> in(1200, 7), out(1208);
  for (auto _ : state) {
    std::memcpy(out.data() + 8, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_SalamanderEncode(benchmark::State& state) {
  const quarn::proxy::hy2::Salamander salamander("bench-obfs");
  std::vector<std::uint8_t> in(1200, 7), out(1208);
  quarn::proxy::hy2::SalamanderSalt salt{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    ++salt[0];
    salamander.encode(salt, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// ---- congestion control -------------------------------------------------------------------

// The quic-go peer in sink mode.
class QuicSink {
 public:
  explicit QuicSink(const quarn::transport::testing::TempDir& dir) : port_(quarn::test_support::free_port()) {
    const auto& pki = quarn::transport::testing::TestPki::get();
    const std::string cert = dir.write("sink.crt", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = dir.write("sink.key", pki.leaf.key_pem);
    log_ = (dir.path() / "sink.log").string();
    process_ = std::make_unique<quarn::test_support::PeerProcess>(
        QUARN_QUIC_PEER,
        std::vector<std::string>{QUARN_QUIC_PEER, "-listen", fmt::format("127.0.0.1:{}", port_), "-cert", cert, "-key",
                                 key, "-sink"},
        log_);
    ok_ = quarn::test_support::wait_until(
        [&] { return quarn::test_support::read_text_file(log_).find("listening") != std::string::npos; }, 15s);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::string log_;
  bool ok_ = false;
  std::unique_ptr<quarn::test_support::PeerProcess> process_;
};

enum class Controller { Cubic, NgBbr, Ours };
const char* controller_name(Controller c) {
  switch (c) {
    case Controller::Cubic: return "ngtcp2-cubic";
    case Controller::NgBbr: return "ngtcp2-bbr";
    case Controller::Ours: return "hy2-bbr";
  }
  return "";
}

struct PathCase {
  const char* label;
  bool impaired;
  std::uint64_t bytes;
};
const PathCase kPaths[] = {
    {"loopback", false, 64u << 20},
    {"50ms-1pct-loss-100mbit", true, 8u << 20},
};

struct Upload {
  bool ok = false;
  double seconds = 0;
  std::string error;
  quarn::quic::ConnectionStats stats;
};

// Uploads `bytes` on one stream and waits for the sink's count.
quarn::Task<Upload> upload(std::uint16_t port, Controller controller, std::uint64_t bytes) {
  namespace asio = boost::asio;
  using namespace quarn;
  Upload u;
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex);
  s.open(asio::ip::udp::v4());
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto plain = quic::make_plain_udp_socket(std::move(s));
  if (!plain) {
    u.error = plain.error().to_string();
    co_return u;
  }
  auto endpoint = quic::Endpoint::start(ex, *plain);
  quic::ClientConfig c;
  c.server_name = "localhost";
  c.alpn = {"quarn-test"};
  c.verification.verify_chain = false;
  c.transport = proxy::hy2::transport_config(proxy::hy2::Config{});
  if (controller != Controller::Ours) {
    c.transport.congestion_controller = {};
    c.transport.congestion =
        controller == Controller::Cubic ? quic::TransportConfig::Congestion::Cubic : quic::TransportConfig::Congestion::Bbr;
  }
  auto conn = co_await endpoint->connect(SocketAddr(IpAddr::v4(127, 0, 0, 1), port), std::move(c));
  if (!conn) {
    u.error = "connect: " + conn.error().to_string();
    co_return u;
  }
  auto stream = co_await (*conn)->open_bidi_stream();
  if (!stream) {
    u.error = "open: " + stream.error().to_string();
    co_return u;
  }
  std::vector<std::uint8_t> chunk(64 << 10, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = std::min<std::uint64_t>(left, chunk.size());
    if (auto w = co_await write_all(**stream, ConstByteSpan(chunk.data(), n)); !w) {
      u.error = "write: " + w.error().to_string();
      co_return u;
    }
    left -= n;
  }
  if (auto sh = co_await (*stream)->poll_shutdown(); !sh) {
    u.error = "shutdown: " + sh.error().to_string();
    co_return u;
  }
  std::string answer;
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await (*stream)->poll_read(buf);
    if (!n) {
      u.error = "read: " + n.error().to_string();
      co_return u;
    }
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.stats = (*conn)->stats();
  u.ok = answer == std::to_string(bytes);
  if (!u.ok) u.error = "the sink counted " + answer;
  co_await (*conn)->close(0, "done");
  co_return u;
}

double g_goodput[2][3] = {};  // MB/s by path and controller

void BM_CongestionUpload(benchmark::State& state) {
  const PathCase& path = kPaths[state.range(0)];
  const auto controller = static_cast<Controller>(state.range(1));
  state.SetLabel(fmt::format("{} {}", path.label, controller_name(controller)));
  quarn::transport::testing::TempDir dir;
  QuicSink sink(dir);
  if (!sink.ok()) {
    state.SkipWithError("quic_peer -sink did not start");
    return;
  }
  std::unique_ptr<quarn::test_support::UdpImpairRelay> relay;
  if (path.impaired) {
    // 25 ms each way, 1 % loss, 12.5 MB/s with 625,000 bytes of buffer (one
    // bandwidth-delay product) towards the server; the acknowledgements come
    // back over the same delay and loss.
    const quarn::test_support::PathImpairment up{25ms, 0.01, 12.5e6, 625000};
    const quarn::test_support::PathImpairment down{25ms, 0.01, 0, 1u << 20};
    relay = std::make_unique<quarn::test_support::UdpImpairRelay>(sink.port(), up, down, 7);
  }
  const std::uint16_t port = relay ? relay->port() : sink.port();
  double rate = 0;
  Upload last;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, upload(port, controller, path.bytes), boost::asio::use_future);
    io.run();
    last = fut.get();
    if (!last.ok) {
      state.SkipWithError(("upload failed: " + last.error).c_str());
      return;
    }
    state.SetIterationTime(last.seconds);
    rate = static_cast<double>(path.bytes) / last.seconds / 1e6;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.bytes));
  state.counters["MB_per_s"] = rate;
  state.counters["lost_packets"] = static_cast<double>(last.stats.lost_packets);
  state.counters["final_cwnd"] = static_cast<double>(last.stats.cwnd);
  g_goodput[state.range(0)][state.range(1)] = rate;
  if (controller == Controller::Ours) {
    const double cubic = g_goodput[state.range(0)][static_cast<int>(Controller::Cubic)];
    const double ng_bbr = g_goodput[state.range(0)][static_cast<int>(Controller::NgBbr)];
    if (cubic > 0) state.counters["ratio_to_ngtcp2_cubic"] = rate / cubic;
    if (ng_bbr > 0) state.counters["ratio_to_ngtcp2_bbr"] = rate / ng_bbr;
  }
}

BENCHMARK(BM_PlainTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Hy2Download)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 6);
BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_SalamanderEncode);
// Per path: CUBIC, ngtcp2's BBR, then ours (whose ratios need the other two).
BENCHMARK(BM_CongestionUpload)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ArgsProduct({{0, 1}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
