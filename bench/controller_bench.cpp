// The controller API under a configuration rebuild: GET /configs per
// second and its 99th-percentile latency on 64 keep-alive connections,
// first with the engine idle, then while PUT /configs rebuilds a
// configuration of 10,000 rules again and again. Prints both figures and
// their ratios to the idle ones, measured in the same run against the built
// program.
//
//   controller_bench [seconds per phase, default 5]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/controller_client.h"

namespace {

using quarn::bench_support::connect_to;
using quarn::bench_support::exchange;
using quarn::bench_support::free_port;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kRules = 10000;

std::string make_config(std::uint16_t api_port, std::uint16_t mixed_port) {
  std::string y;
  y += "mixed-port: " + std::to_string(mixed_port) + "\nlog-level: silent\nmode: rule\n";
  y += "external-controller: 127.0.0.1:" + std::to_string(api_port) + "\n";
  y += "proxies:\n";
  for (int i = 0; i < 20; ++i) {
    y += "  - {name: p" + std::to_string(i) + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(20000 + i) +
         "}\n";
  }
  y += "proxy-groups:\n  - {name: g, type: select, proxies: [p0, p1, p2, DIRECT]}\n";
  y += "rules:\n";
  for (int r = 0; r < kRules - 1; ++r) {
    switch (r % 3) {
      case 0: y += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example,g\n"; break;
      case 1: y += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + ",DIRECT\n"; break;
      default:
        y += "  - IP-CIDR,10." + std::to_string((r / 256) % 256) + "." + std::to_string(r % 256) + ".0/24,g,no-resolve\n";
        break;
    }
  }
  y += "  - MATCH,DIRECT\n";
  return y;
}

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t requests = 0;
  std::size_t faults = 0;
};

// Every client GETs /configs until `stop`; the figures of that stretch.
Figures measure_gets(std::uint16_t port, const std::atomic<bool>& stop) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<std::size_t> faults{0};
  std::vector<std::thread> clients;
  const auto begin = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = connect_to(port);
      if (fd < 0) {
        ++faults;
        return;
      }
      const std::string get = "GET /configs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      std::string buf;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (exchange(fd, get, buf) != 200) {
          ++faults;
          break;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.requests = all.size();
  f.faults = faults.load();
  f.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double phase_seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::uint16_t api_port = free_port();
  const std::string config = make_config(api_port, free_port());
  quarn::bench_support::Program program("quarn-controller-bench", config, api_port);
  if (!program.started()) {
    std::fprintf(stderr, "the controller did not start\n");
    return 1;
  }
  const fs::path config_path = program.dir() / "config.yaml";

  std::atomic<bool> stop{false};
  auto timed = [&](auto&& during) {
    stop = false;
    Figures f;
    std::thread measure([&] { f = measure_gets(api_port, stop); });
    during();
    stop = true;
    measure.join();
    return f;
  };

  const Figures idle = timed([&] { std::this_thread::sleep_for(std::chrono::duration<double>(phase_seconds)); });

  // The same document again, by its path: a full rebuild of every rule.
  std::string body = "{\"path\":\"" + config_path.string() + "\"}";
  const std::string put = "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> rebuild_ms;
  int put_faults = 0;
  const Figures loaded = timed([&] {
    const int fd = connect_to(api_port);
    std::string buf;
    const auto end = Clock::now() + std::chrono::duration<double>(phase_seconds);
    do {
      const auto t0 = Clock::now();
      const int status = fd < 0 ? -1 : exchange(fd, put, buf);
      if (status != 204) {
        ++put_faults;
        std::fprintf(stderr, "PUT /configs answered %d: %s\n", status, buf.substr(0, 300).c_str());
        break;
      }
      rebuild_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } while (Clock::now() < end);
    if (fd >= 0) ::close(fd);
  });

  double rebuild_mean = 0;
  for (double m : rebuild_ms) rebuild_mean += m;
  if (!rebuild_ms.empty()) rebuild_mean /= static_cast<double>(rebuild_ms.size());
  std::printf("controller_bench: %d keep-alive connections, GET /configs, %d rules\n", kClients, kRules);
  std::printf("  idle:               %10.0f req/s  p99 %8.2f ms  (%zu requests, %zu faults)\n", idle.per_second,
              idle.p99_ms, idle.requests, idle.faults);
  std::printf("  during PUT rebuild: %10.0f req/s  p99 %8.2f ms  (%zu requests, %zu faults; %zu rebuilds, mean %.0f ms)\n",
              loaded.per_second, loaded.p99_ms, loaded.requests, loaded.faults, rebuild_ms.size(), rebuild_mean);
  std::printf("  ratio to idle:      %10.2f x req/s      %8.2f x p99\n",
              idle.per_second > 0 ? loaded.per_second / idle.per_second : 0.0,
              idle.p99_ms > 0 ? loaded.p99_ms / idle.p99_ms : 0.0);
  return (idle.faults + loaded.faults + static_cast<std::size_t>(put_faults)) == 0 ? 0 : 1;
}
