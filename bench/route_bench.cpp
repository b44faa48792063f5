// The route layer and the physical network code against the kernel, in the
// route lab's namespaces (tests/platform/routelab.sh: a client with uplinks
// to wan1 and wan2, nginx behind both), each figure beside a baseline of the
// same run:
//   - 1,000 exclusion routes added and removed through the route layer, as a
//     ratio to `ip -batch` adding and removing the same routes;
//   - socket + protect + connect to nginx, as a ratio to socket + connect;
//   - the time from `ip route replace default` to the protector the monitor
//     moved to the new uplink.
//
// Needs root, iproute2 and nginx-light; a missing one ends the bench with a
// message naming it (exit status 1).
//
//   route_bench [--routes N] [--connects N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/cancel_token.h"
#include "common/wake_signal.h"
#include "platform/interface_protector.h"
#include "platform/route_table.h"
#include "platform/routes/physical_monitor.h"
#include "platform/routes/route_ownership.h"

#include "bench/shell.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using quarn::bench::ok;
using quarn::bench::run;

std::string missing() {
  if (::geteuid() != 0) return "needs root for the lab's namespaces and routes";
  if (::access("/bin/ip", X_OK) != 0) return "/bin/ip is missing (Debian package iproute2)";
  if (::access("/usr/sbin/nginx", X_OK) != 0) return "/usr/sbin/nginx is missing (Debian package nginx-light)";
  return {};
}

bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return joined;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string exclusion_network(int i) { return "172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32"; }

// Adds and removes `n` exclusion routes through the route layer; seconds.
double route_layer(int n) {
  quarn::platform::RouteLease owned;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!quarn::platform::add_owned(owned, {exclusion_network(i), "10.1.0.1", "c1", true})) return -1;
  }
  quarn::platform::clear_routes(owned);
  return seconds_since(start);
}

// The same routes through one `ip -batch` run each way; seconds.
double ip_batch(int n, const std::string& dir) {
  std::ofstream add(dir + "/add.batch"), del(dir + "/del.batch");
  for (int i = 0; i < n; ++i) {
    add << "route add " << exclusion_network(i) << " via 10.1.0.1 dev c1\n";
    del << "route del " << exclusion_network(i) << " via 10.1.0.1 dev c1\n";
  }
  add.close();
  del.close();
  const auto start = Clock::now();
  if (!ok("ip -batch " + dir + "/add.batch") || !ok("ip -batch " + dir + "/del.batch")) return -1;
  return seconds_since(start);
}

// Connects per second to 192.0.2.10:80 (each closed with a reset), with or
// without protecting the socket first.
double connect_rate(int n, const quarn::platform::InterfaceProtector* protector) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.10", &sa.sin_addr);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (protector && !protector->protect(s)) return -1;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(s);
      return -1;
    }
    const linger lg{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(s);
  }
  return n / seconds_since(start);
}

// Milliseconds from each `ip route replace default` to the protector the
// monitor moved, over `rounds` switches between the two uplinks.
std::vector<double> monitor_delays(int rounds) {
  namespace p = quarn::platform;
  quarn::config::RawTun tun;
  tun.enable = true;
  auto binding = std::make_shared<p::InterfaceProtector>("c1", ::if_nametoindex("c1"));
  auto protector = std::make_shared<p::DestinationProtector>(binding);
  auto config = std::make_shared<p::PhysicalMonitorConfig>();
  config->tun = tun;
  boost::asio::io_context io;
  quarn::CancelToken stop;
  auto request = std::make_shared<quarn::WakeSignal>();
  quarn::CancelToken ended = p::spawn_physical_monitor(io.get_executor(), stop, request, protector, config);
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done.load()) io.run_one_for(10ms);
  });
  std::this_thread::sleep_for(200ms);  // the monitor's listener opens
  std::vector<double> delays;
  for (int r = 0; r < rounds; ++r) {
    const bool to_wan2 = r % 2 == 0;
    const unsigned want = ::if_nametoindex(to_wan2 ? "c2" : "c1");
    const auto start = Clock::now();
    if (!ok(std::string("ip route replace default via ") + (to_wan2 ? "10.2.0.1 dev c2" : "10.1.0.1 dev c1"))) break;
    while (binding->index() != want && seconds_since(start) < 10) std::this_thread::sleep_for(1ms);
    delays.push_back(seconds_since(start) * 1000);
    std::this_thread::sleep_for(400ms);  // past the settle window of this switch
  }
  stop.cancel();
  while (!ended.is_cancelled()) std::this_thread::sleep_for(1ms);
  done = true;
  loop.join();
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  int routes = 1000, connects = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--routes") routes = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--connects") connects = std::atoi(argv[i + 1]);
  }
  if (const auto why = missing(); !why.empty()) {
    std::fprintf(stderr, "route_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string suffix = "rb" + std::to_string(::getpid());
  const std::string script = std::string("/bin/sh ") + QUARN_ROUTELAB_SCRIPT;
  const std::string dir = "/tmp/route_bench-" + suffix;
  if (!ok(script + " up " + suffix) || !ok("mkdir -p " + dir)) {
    std::fprintf(stderr, "route_bench: cannot build the lab: %s\n", run(script + " up " + suffix).c_str());
    run(script + " down " + suffix);
    return 1;
  }
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
                                     << "/error.log;\nevents { worker_connections 1024; }\nhttp { access_log off; "
                                        "server { listen 80; return 200 \"srv\\n\"; } }\n";
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execl("/bin/ip", "ip", "netns", "exec", ("qrs-" + suffix).c_str(), "/usr/sbin/nginx", "-p", dir.c_str(), "-e",
            (dir + "/error.log").c_str(), "-c", (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int rc = 0;
  std::thread bench([&] {
    if (!enter_netns("qrc-" + suffix)) {
      rc = 1;
      return;
    }
    for (int i = 0; i < 200 && !ok("curl -s --max-time 1 http://192.0.2.10/"); ++i) std::this_thread::sleep_for(20ms);
    const double ours = route_layer(routes);
    const double theirs = ip_batch(routes, dir);
    std::printf("%d exclusion routes added and removed: route layer %.3f s, ip -batch %.3f s, ratio %.2f (speed, ip=1)\n",
                routes, ours, theirs, ours > 0 ? theirs / ours : 0.0);
    auto protector = quarn::platform::InterfaceProtector::from_name("c1");
    (void)connect_rate(connects / 4, nullptr);  // warm-up: the neighbour entries, nginx's accept path
    const double plain = connect_rate(connects, nullptr);
    const double protected_rate = protector ? connect_rate(connects, protector->get()) : -1;
    std::printf("connects/s to nginx: socket+protect+connect %.0f, socket+connect %.0f, ratio %.2f\n", protected_rate,
                plain, plain > 0 ? protected_rate / plain : 0.0);
    auto delays = monitor_delays(6);
    std::sort(delays.begin(), delays.end());
    std::printf("ip route replace default to the moved protector, ms:");
    for (double d : delays) std::printf(" %.0f", d);
    std::printf(" (median %.0f)\n", delays.empty() ? -1.0 : delays[delays.size() / 2]);
    if (ours <= 0 || theirs <= 0 || plain <= 0 || protected_rate <= 0 || delays.empty()) rc = 1;
  });
  bench.join();
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  run(script + " down " + suffix);
  run("rm -rf " + dir);
  return rc;
}
