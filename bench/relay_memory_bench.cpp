// Resident memory of the built program around a load spike: idle, with
// 10,000 idle connections relayed through its SOCKS5 port to an origin in
// this process, and 60 s after they all closed. Once the engine has been
// quiet for a while (QUARN_MEMORY_RELIEF_QUIET_MS, 30 s by default) it
// gives the memory back; the figure after the spike is printed as a ratio
// of the idle one. A second run with the relief put off beyond the wait is
// the baseline of the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/process.h"
#include "tests/support/peer_process.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWantedConnections = 10000;
// kWantedConnections, or fewer where the descriptor limit allows fewer.
int kConnections = kWantedConnections;
constexpr auto kAfter = 60s;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Accepts and keeps every connection until closed.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4096);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accepted_.reserve(kConnections);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    close_all();
  }
  std::uint16_t port() const { return port_; }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  void close_all() {
    std::lock_guard lock(mu_);
    for (int c : accepted_) ::close(c);
    accepted_.clear();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> accepted_;
  std::thread thread_;
};

// A SOCKS5 CONNECT through the proxy, left open; -1 on failure.
int open_relayed(std::uint16_t proxy, std::uint16_t origin) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(proxy);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  const unsigned char hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin >> 8),
                                 static_cast<unsigned char>(origin & 0xFF)};
  unsigned char reply[12];
  std::size_t got = 0;
  if (::send(s, hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) got = sizeof reply + 1;
  while (got < sizeof reply) {
    const ssize_t r = ::read(s, reply + got, sizeof reply - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != sizeof reply || reply[1] != 0 || reply[3] != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

struct Figures {
  long idle = 0, loaded = 0, after = 0;
};

// One engine through the spike; `quiet_ms` overrides the quiet time.
bool run(const fs::path& dir, std::optional<std::string> quiet_ms, Figures& out) {
  const std::uint16_t port = quarn::test_support::free_port();
  std::ofstream(dir / "config.yaml") << "mixed-port: " << port << "\nlog-level: warning\nmode: rule\nrules:\n"
                                     << "  - MATCH,DIRECT\n";
  quarn::testing_support::ProcessOptions options;
  options.args = {"-f", "config.yaml"};
  options.cwd = dir.string();
  options.env["HOME"] = dir.string();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["QUARN_MEMORY_RELIEF_QUIET_MS"] = quiet_ms;
  quarn::testing_support::ChildProcess child(QUARNCORE_PATH, options);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(port);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(s);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  if (!up) {
    std::fprintf(stderr, "the engine did not start: %s\n", child.err().c_str());
    return false;
  }
  std::this_thread::sleep_for(2s);
  out.idle = quarn::testing_support::resident_kib(child.pid());

  Origin origin;
  std::vector<int> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const int s = open_relayed(port, origin.port());
    if (s < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      for (int c : clients) ::close(c);
      return false;
    }
    clients.push_back(s);
  }
  const auto full = std::chrono::steady_clock::now() + 30s;
  while (origin.count() < static_cast<std::size_t>(kConnections) && std::chrono::steady_clock::now() < full) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  out.loaded = quarn::testing_support::resident_kib(child.pid());

  for (int c : clients) ::close(c);
  origin.close_all();
  std::this_thread::sleep_for(kAfter);
  out.after = quarn::testing_support::resident_kib(child.pid());
  child.send_signal(SIGTERM);
  (void)child.finish(30s);
  return true;
}

}  // namespace

int main() {
  // Room for both ends of every connection, here and in the engine (which
  // inherits the limit): as much as the hard limit gives, up to 65,536.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > 65536) lim.rlim_max = 65536;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("setrlimit(RLIMIT_NOFILE)");
    return 1;
  }
  kConnections = std::min<int>(kWantedConnections, static_cast<int>((lim.rlim_max - 64) / 2));
  if (kConnections < kWantedConnections) {
    std::printf("the descriptor limit (%llu) allows %d connections, not %d\n",
                static_cast<unsigned long long>(lim.rlim_max), kConnections, kWantedConnections);
  }
  const fs::path dir = fs::temp_directory_path() / ("quarn-relay-memory-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / ".config/quarn");
  for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) std::ofstream(dir / ".config/quarn" / f);

  Figures relief, baseline;
  const bool ok = run(dir, std::nullopt, relief) && run(dir, "3600000", baseline);
  fs::remove_all(dir);
  if (!ok) return 1;
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("resident memory, %d relayed connections, %lld s after they closed:\n", kConnections,
              static_cast<long long>(kAfter.count()));
  std::printf("  default (quiet 30 s):  idle %.1f MiB, loaded %.1f MiB, after %.1f MiB = %.2fx idle\n",
              mib(relief.idle), mib(relief.loaded), mib(relief.after),
              static_cast<double>(relief.after) / static_cast<double>(relief.idle));
  std::printf("  no relief (baseline):  idle %.1f MiB, loaded %.1f MiB, after %.1f MiB = %.2fx idle\n",
              mib(baseline.idle), mib(baseline.loaded), mib(baseline.after),
              static_cast<double>(baseline.after) / static_cast<double>(baseline.idle));
  return 0;
}
