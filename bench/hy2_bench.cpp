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
// QUARN_HY2_BENCH_BYTES sets another download size.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include <fmt/format.h>

#include "proxy/hy2_socket.h"
#include "tests/app/process.h"
#include "tests/proxy/hy2_peer.h"
#include "tests/support/peer_process.h"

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

BENCHMARK(BM_PlainTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Hy2Download)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->DenseRange(0, 6);
BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_SalamanderEncode);

}  // namespace

BENCHMARK_MAIN();
