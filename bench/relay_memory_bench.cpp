// Resident memory of the built program around a load spike: idle, with
// 10,000 idle connections relayed through its SOCKS5 port to an origin in
// this process, and 60 s after they all closed. Once the engine has been
// quiet for a while (QUARN_MEMORY_RELIEF_QUIET_MS, 30 s by default) it
// gives the memory back; the figure after the spike is printed as a ratio
// of the idle one. A second run with the relief put off beyond the wait is
// the baseline of the same run, and dante and microsocks go through the same
// spike as the peers: their memory is that of the server and every process
// it forked, and the engine's is printed as a ratio of theirs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

bool read_exact(int s, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(s, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT through the proxy, left open; -1 on failure. The request
// follows the server's method choice (not every server takes it pipelined),
// and a server that does not answer within 10 s fails the connection.
int open_relayed(std::uint16_t proxy, std::uint16_t origin) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa = loopback(proxy);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  const unsigned char greeting[] = {5, 1, 0};
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin >> 8),
                                   static_cast<unsigned char>(origin & 0xFF)};
  unsigned char method[2];
  unsigned char reply[10];
  const bool ok = ::send(s, greeting, sizeof greeting, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof greeting) &&
                  read_exact(s, method, sizeof method) && method[1] == 0 &&
                  ::send(s, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
                  read_exact(s, reply, sizeof reply) && reply[1] == 0;
  if (!ok) {
    ::close(s);
    return -1;
  }
  return s;
}

// Resident and proportional set sizes in KiB, summed over a process and every
// process it forked (dante's workers; the engine and microsocks are one
// process each). The proportional size shares each shared page among the
// processes that map it, so a forking server is not counted many times over.
struct Memory {
  long rss = 0, pss = 0;
};

long kib_field(const std::string& path, std::string_view field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

void add_tree(pid_t pid, Memory& m) {
  const std::string proc = "/proc/" + std::to_string(pid);
  m.rss += kib_field(proc + "/status", "VmRSS:");
  m.pss += kib_field(proc + "/smaps_rollup", "Pss:");
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) add_tree(child, m);
  }
}

Memory memory_of(pid_t pid) {
  Memory m;
  add_tree(pid, m);
  return m;
}

struct Figures {
  Memory idle, loaded, after;
  int connections = 0;  // how many the server took before one failed
};

// A SOCKS5 server to put through the spike.
struct Server {
  std::string label;
  std::string program;
  // The arguments and environment for a server listening on `port`, its
  // files in `dir`.
  std::vector<std::string> (*args)(const fs::path& dir, std::uint16_t port);
  std::map<std::string, std::optional<std::string>> env;
};

std::vector<std::string> engine_args(const fs::path& dir, std::uint16_t port) {
  std::ofstream(dir / "config.yaml") << "mixed-port: " << port << "\nlog-level: warning\nmode: rule\nrules:\n"
                                     << "  - MATCH,DIRECT\n";
  return {"-f", "config.yaml"};
}

std::vector<std::string> dante_args(const fs::path& dir, std::uint16_t port) {
  std::ofstream(dir / "danted.conf") << "logoutput: " << (dir / "danted.log").string()
                                     << "\ninternal: 127.0.0.1 port = " << port
                                     << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                        "user.privileged: root\nuser.unprivileged: nobody\n"
                                        "client pass {\n  from: 127.0.0.0/8 to: 0/0\n}\n"
                                        "socks pass {\n  from: 0/0 to: 0/0\n  command: connect\n}\n";
  return {"-f", (dir / "danted.conf").string()};
}

std::vector<std::string> microsocks_args(const fs::path&, std::uint16_t port) {
  return {"-i", "127.0.0.1", "-p", std::to_string(port)};
}

// One server through the spike. False when it did not start; a server that
// refuses a connection is measured with the connections it took.
bool run(const fs::path& dir, const Server& server, Figures& out) {
  const std::uint16_t port = quarn::test_support::free_port();
  quarn::testing_support::ProcessOptions options;
  options.args = server.args(dir, port);
  options.cwd = dir.string();
  options.env = server.env;
  options.env["HOME"] = dir.string();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  quarn::testing_support::ChildProcess child(server.program, options);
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
    std::fprintf(stderr, "%s did not start: %s\n", server.label.c_str(), child.err().c_str());
    return false;
  }
  std::this_thread::sleep_for(2s);
  out.idle = memory_of(child.pid());

  Origin origin;
  std::vector<int> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    const int s = open_relayed(port, origin.port());
    if (s < 0) {
      std::fprintf(stderr, "%s: connection %d failed\n", server.label.c_str(), i);
      break;
    }
    clients.push_back(s);
  }
  out.connections = static_cast<int>(clients.size());
  const auto full = std::chrono::steady_clock::now() + 30s;
  while (origin.count() < clients.size() && std::chrono::steady_clock::now() < full) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  out.loaded = memory_of(child.pid());

  for (int c : clients) ::close(c);
  origin.close_all();
  std::this_thread::sleep_for(kAfter);
  out.after = memory_of(child.pid());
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

  const std::vector<Server> servers = {
      {"quarncore", QUARNCORE_PATH, engine_args, {}},
      {"quarncore, no relief", QUARNCORE_PATH, engine_args, {{"QUARN_MEMORY_RELIEF_QUIET_MS", "3600000"}}},
      {"dante", "/usr/sbin/danted", dante_args, {}},
      {"microsocks", "/usr/bin/microsocks", microsocks_args, {}},
  };
  for (const Server& server : servers) {
    if (::access(server.program.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "relay_memory_bench: %s is missing\n", server.program.c_str());
      return 1;
    }
  }
  std::vector<Figures> figures(servers.size());
  bool ok = true;
  for (std::size_t i = 0; ok && i < servers.size(); ++i) ok = run(dir, servers[i], figures[i]);
  fs::remove_all(dir);
  if (!ok) return 1;
  const auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
  std::printf("memory of each SOCKS5 server idle, with %d relayed connections open and %lld s after they closed\n"
              "(resident; proportional in brackets, summed over the server's processes; the engine's relief\n"
              "waits for 30 s of quiet, the second run puts it off as the baseline):\n",
              kConnections, static_cast<long long>(kAfter.count()));
  std::printf("  %-22s %7s %18s %18s %18s %10s\n", "server", "conns", "idle MiB", "loaded MiB", "after MiB",
              "after/idle");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("  %-22s %7d %8.1f (%7.1f) %8.1f (%7.1f) %8.1f (%7.1f) %9.2fx\n", servers[i].label.c_str(),
                f.connections, mib(f.idle.rss), mib(f.idle.pss), mib(f.loaded.rss), mib(f.loaded.pss),
                mib(f.after.rss), mib(f.after.pss),
                static_cast<double>(f.after.rss) / static_cast<double>(std::max(1L, f.idle.rss)));
  }
  // The engine's proportional memory per open connection against each peer's.
  const auto per_connection = [](const Figures& f) {
    return f.connections > 0 ? static_cast<double>(f.loaded.pss - f.idle.pss) / f.connections : 0.0;
  };
  std::printf("  engine memory per open connection %.2f KiB; as a ratio of dante's %.2f, of microsocks's %.2f\n",
              per_connection(figures[0]), per_connection(figures[0]) / std::max(1e-9, per_connection(figures[2])),
              per_connection(figures[0]) / std::max(1e-9, per_connection(figures[3])));
  return 0;
}
