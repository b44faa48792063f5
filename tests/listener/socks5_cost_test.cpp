// What one proxied SOCKS5 connection costs the engine: heap allocations of
// the whole process and system calls of its event loops for a whole
// connection - accept, negotiation, CONNECT to an nginx origin on loopback,
// one GET, the relay and the close - counted over many connections after a
// warm-up, with the listener on the engine's runtime (one event loop per
// worker thread, the default worker count, one acceptor per loop). Every
// heap block counts, aligned ones and operator new alike
// (tests/support/heap_count.h); the system calls are counted by strace
// attached to the event-loop threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "common/log.h"
#include "listener/mixed.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/heap_count.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/wait.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStrace = "/usr/bin/strace";
// Enough for every loop to have served connections of its own before the
// count starts (the kernel picks the loop by the client's port).
constexpr int kWarmUp = 60;
constexpr int kMeasured = 200;

// The thread ids of the runtime's workers, each recorded as it starts.
std::mutex g_worker_ids_mutex;
std::vector<pid_t> g_worker_ids;

void record_worker() {
  const std::lock_guard lock(g_worker_ids_mutex);
  g_worker_ids.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
}

// A mixed listener routing everything DIRECT, started on a runtime with the
// engine's default number of workers.
class ListenerOnRuntime {
 public:
  ListenerOnRuntime() {
    stats_ = std::make_shared<tunnel::Statistics>(16);
    // As the engine runs by default: no history of closed connections.
    stats_->set_request_record_capture_enabled(false);
    auto inner = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt), stats_);
    inner->update_rules({});
    port_ = test_support::free_port();
    listener_ = std::make_unique<MixedListener>("cost", SocketAddr(*IpAddr::parse("127.0.0.1"), port_),
                                                tunnel::Tunnel(inner), nullptr, nullptr, 0);
    auto runtime = Runtime::create(kDefaultRuntimeWorkers, &record_worker);
    if (!runtime) throw std::runtime_error(runtime.error().to_string());
    runtime_ = std::move(*runtime);
    boost::asio::co_spawn(
        runtime_->executor(), [this]() -> Task<void> { (void)co_await listener_->run(); }, boost::asio::detached);
  }
  ~ListenerOnRuntime() { runtime_->shutdown(); }

  std::uint16_t port() const { return port_; }
  tunnel::Statistics& statistics() { return *stats_; }

  // The workers' thread ids once every worker runs and the port accepts.
  std::vector<pid_t> ready_workers() const {
    const bool ready = test_support::wait_until([&] {
      const std::lock_guard lock(g_worker_ids_mutex);
      return g_worker_ids.size() == runtime_->workers() && test_support::tcp_port_accepts(port_);
    });
    if (!ready) return {};
    const std::lock_guard lock(g_worker_ids_mutex);
    return g_worker_ids;
  }

 private:
  std::shared_ptr<tunnel::Statistics> stats_;
  std::uint16_t port_ = 0;
  std::unique_ptr<MixedListener> listener_;
  std::unique_ptr<Runtime> runtime_;
};

// Drops every event, as an engine at log level warning drops the
// per-connection lines.
class QuietSink final : public log::Sink {
 public:
  QuietSink() { log::set_sink(this); }
  ~QuietSink() override { log::set_sink(nullptr); }
  bool enabled(log::Level, std::string_view) const override { return false; }
  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Off; }
  void write(const log::Event&) override {}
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

bool write_all(int s, const void* data, std::size_t n) {
  return ::send(s, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// One client connection through the proxy: no allocation on this thread.
// Returns the number of response bytes, or -1.
long proxied_get(std::uint16_t proxy_port, std::uint16_t origin_port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(proxy_port);
  long total = -1;
  unsigned char buf[4096];
  const unsigned char greeting[] = {5, 1, 0};
  const unsigned char request[] = {5,   1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(origin_port >> 8),
                                   static_cast<unsigned char>(origin_port & 0xFF)};
  static const char kGet[] = "GET /blob HTTP/1.0\r\nHost: origin\r\n\r\n";
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && write_all(s, greeting, sizeof greeting) &&
      read_exact(s, buf, 2) && buf[0] == 5 && buf[1] == 0 && write_all(s, request, sizeof request) &&
      read_exact(s, buf, 10) && buf[1] == 0 && write_all(s, kGet, sizeof kGet - 1)) {
    total = 0;
    for (;;) {
      const ssize_t r = ::read(s, buf, sizeof buf);
      if (r < 0) {
        total = -1;
        break;
      }
      if (r == 0) break;
      total += r;
    }
  }
  ::close(s);
  return total;
}

// Waits (with a deadline) until the proxy holds no connection.
bool drained(tunnel::Statistics& stats) {
  return test_support::wait_until([&] { return stats.active_connection_count() == 0; }, 10s, 1ms);
}

bool traced(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

// strace -c attached to some threads; the summary is read after it detaches.
class SyscallCounter {
 public:
  SyscallCounter(const std::vector<pid_t>& tids, std::string path) : path_(std::move(path)) {
    std::vector<std::string> args{"strace", "-c", "-U", "calls,name", "-o", path_};
    for (const pid_t tid : tids) {
      args.push_back("-p");
      args.push_back(std::to_string(tid));
    }
    process_ = std::make_unique<test_support::PeerProcess>(kStrace, std::move(args));
    // Attached once every thread names a tracer.
    const bool attached = test_support::wait_until(
        [&] { return std::all_of(tids.begin(), tids.end(), [](pid_t tid) { return traced(tid); }); }, 20s, 10ms);
    if (!attached) throw std::runtime_error("strace did not attach");
  }
  ~SyscallCounter() { std::remove(path_.c_str()); }

  // Detaches and returns calls per system call name.
  std::map<std::string, long> finish() {
    process_->stop();
    std::map<std::string, long> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      long calls = 0;
      std::string name;
      if (fields >> calls >> name && name != "total") out[name] = calls;
    }
    return out;
  }

 private:
  std::string path_;
  std::unique_ptr<test_support::PeerProcess> process_;
};

TEST(Socks5ConnectionCost, AllocationsAndSystemCallsPerProxiedConnection) {
  QUARN_REQUIRE_PROGRAM(proxy_test::NginxPeer::kPath);
  QUARN_REQUIRE_PROGRAM(kStrace);
  QuietSink quiet;
  proxy_test::NginxPeer origin(512);
  ListenerOnRuntime proxy;
  const std::vector<pid_t> workers = proxy.ready_workers();
  ASSERT_EQ(workers.size(), kDefaultRuntimeWorkers);

  for (int i = 0; i < kWarmUp; ++i) {
    ASSERT_GT(proxied_get(proxy.port(), origin.port()), 512);
    ASSERT_TRUE(drained(proxy.statistics()));
  }

  const std::uint64_t before = test_support::heap_allocation_count();
  for (int i = 0; i < kMeasured; ++i) {
    ASSERT_GT(proxied_get(proxy.port(), origin.port()), 512) << "connection " << i;
    ASSERT_TRUE(drained(proxy.statistics())) << "connection " << i;
  }
  const double allocs = static_cast<double>(test_support::heap_allocation_count() - before) / kMeasured;

  SyscallCounter counter(workers, "/tmp/quarn-socks5-cost-" + std::to_string(::getpid()) + ".strace");
  for (int i = 0; i < kMeasured; ++i) {
    ASSERT_GT(proxied_get(proxy.port(), origin.port()), 512) << "connection " << i;
    ASSERT_TRUE(drained(proxy.statistics())) << "connection " << i;
  }
  const auto calls = counter.finish();
  long total = 0;
  std::string table;
  for (const auto& [name, n] : calls) {
    total += n;
    table += fmt::format("  {:<16} {:6.2f}\n", name, static_cast<double>(n) / kMeasured);
  }
  const auto per = [&](const char* name) {
    const auto it = calls.find(name);
    return it == calls.end() ? 0.0 : static_cast<double>(it->second) / kMeasured;
  };
  std::printf("per proxied SOCKS5 connection: %.2f allocations, %.2f system calls\n%s", allocs,
              static_cast<double>(total) / kMeasured, table.c_str());

  EXPECT_LT(allocs, 30.0);
  // Connection ids come from a generator seeded once, not from the system.
  EXPECT_EQ(per("getrandom"), 0.0);
  // Both sockets are born non-blocking (accept4, socket) and the accept
  // brings the client's address: no switching and no asking afterwards.
  EXPECT_EQ(per("ioctl") + per("fcntl"), 0.0);
  EXPECT_EQ(per("getpeername"), 0.0);
  // A listener bound to one address knows the local end of its
  // connections without asking.
  EXPECT_EQ(per("getsockname"), 0.0);
  // The negotiation's bytes arrive together and are taken without a wait:
  // the timers armed are the first byte's, the dial's and the relay's.
  EXPECT_LE(per("timerfd_settime"), 3.5);
}

}  // namespace
}  // namespace quarn::listener
