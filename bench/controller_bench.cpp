// The controller API against the built program, each figure with its
// baseline of the same run:
//
//   - under a configuration rebuild: GET /configs per second and its
//     99th-percentile latency on 64 keep-alive connections, first with the
//     engine idle, then while PUT /configs rebuilds a configuration of
//     10,000 rules again and again; the ratios to the idle figures;
//   - the connection check without a secret: the median and 95th-percentile
//     time of a /version answer on a fresh connection to a controller
//     without a secret (whose every TCP client is checked for its owner)
//     and to one with a secret, taken in turn; the ratios of the two;
//   - the record server's backlog: the time to drain closed connections
//     that waited behind its 512 busy slots, per connection, and its ratio
//     to the time of one answer on a fresh connection.
//
//   controller_bench [seconds per phase, default 5; 0: no rebuild phases] [connections, default 2000]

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

// A small configuration serving the controller on `api_port`, with
// `secret` when it is not empty.
std::string small_config(std::uint16_t api_port, const std::string& secret) {
  std::string y = "mixed-port: " + std::to_string(free_port()) + "\nlog-level: silent\nmode: rule\n";
  y += "external-controller: 127.0.0.1:" + std::to_string(api_port) + "\n";
  if (!secret.empty()) y += "secret: " + secret + "\n";
  y += "rules:\n  - MATCH,DIRECT\n";
  return y;
}

// One request on a fresh connection: the milliseconds to its answer, or a
// negative value on a fault or another status than `want`.
double fresh_exchange_ms(std::uint16_t port, const std::string& request, int want) {
  const auto t0 = Clock::now();
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  std::string buf;
  const int status = exchange(fd, request, buf);
  ::close(fd);
  if (status != want) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

struct CheckFigures {
  double open_median = 0, open_p95 = 0, secret_median = 0, secret_p95 = 0;
  std::size_t faults = 0;
};

// /version on fresh connections, to the controller without a secret and to
// the one with it in turn, so that both see the same load.
CheckFigures measure_connection_check(std::uint16_t open_port, std::uint16_t secret_port, const std::string& secret,
                                      int rounds) {
  const std::string plain = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string with_token = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
                                 "\r\nConnection: close\r\n\r\n";
  std::vector<double> open, with_secret;
  CheckFigures f;
  for (int i = 0; i < rounds; ++i) {
    const double a = fresh_exchange_ms(open_port, plain, 200);
    const double b = fresh_exchange_ms(secret_port, with_token, 200);
    if (a < 0 || b < 0) {
      ++f.faults;
      continue;
    }
    open.push_back(a);
    with_secret.push_back(b);
  }
  f.open_median = percentile(open, 0.5);
  f.open_p95 = percentile(open, 0.95);
  f.secret_median = percentile(with_secret, 0.5);
  f.secret_p95 = percentile(with_secret, 0.95);
  return f;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

struct DrainFigures {
  double drain_ms = 0;
  std::size_t closed = 0;
  double answer_ms = 0;  // one answer on a fresh connection, the median
  bool ok = false;
};

// The record server of the controller on `api_port`: 512 clients hold its
// slots with unfinished heads, `n` more send the same and close while they
// wait in the backlog, and a last one asks for "/". Timed from the release
// of the 512 to the last one's answer: every closed connection of the
// backlog is taken and dropped before it.
DrainFigures measure_record_drain(std::uint16_t api_port, pid_t server, int n) {
  DrainFigures f;
  const std::string body = "{\"address\":\"127.0.0.1:0\"}";
  const std::string start = "POST /request-records/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf;
  const int control = connect_to(api_port);
  if (control < 0 || exchange(control, start, buf) != 200) {
    std::fprintf(stderr, "record server did not start: %s\n", buf.substr(0, 300).c_str());
    if (control >= 0) ::close(control);
    return f;
  }
  ::close(control);
  const std::string key = "\"address\":\"127.0.0.1:";
  const auto at = buf.find(key);
  if (at == std::string::npos) return f;
  const auto port = static_cast<std::uint16_t>(std::atoi(buf.c_str() + at + key.size()));

  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<double> answers;
  for (int i = 0; i < 200; ++i) {
    const double ms = fresh_exchange_ms(port, get, 200);
    if (ms < 0) return f;
    answers.push_back(ms);
  }
  f.answer_ms = percentile(answers, 0.5);

  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::size_t base = open_descriptors(server);
  std::vector<int> holders;
  for (int i = 0; i < 512; ++i) {
    const int fd = connect_to(port);
    if (fd < 0 || ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(partial.size())) {
      return f;
    }
    holders.push_back(fd);
  }
  // Once the server holds the 512, the closed ones queue behind them.
  const auto limit = Clock::now() + 60s;
  while (open_descriptors(server) < base + holders.size() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < n; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) return f;
    (void)::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  const int last = connect_to(port);
  if (last < 0 || ::send(last, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) return f;
  const auto t0 = Clock::now();
  for (int fd : holders) ::close(fd);
  char chunk[4096];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t r = ::recv(last, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    got.append(chunk, static_cast<std::size_t>(r));
  }
  f.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(last);
  f.closed = static_cast<std::size_t>(n) + holders.size();
  f.ok = got.rfind("HTTP/1.1 200", 0) == 0;
  return f;
}

}  // namespace

// GET /configs idle and during rebuilds; the number of faults.
std::size_t rebuild_phases(double phase_seconds) {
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
  return idle.faults + loaded.faults + static_cast<std::size_t>(put_faults);
}

int main(int argc, char** argv) {
  // 0 seconds per phase: the connection figures alone.
  const double phase_seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::size_t rebuild_faults = phase_seconds > 0 ? rebuild_phases(phase_seconds) : 0;

  // The connection check and the record server, on two small controllers.
  const std::string secret = "bench-secret";
  const std::uint16_t open_port = free_port();
  const std::uint16_t secret_port = free_port();
  quarn::bench_support::Program open_program("quarn-controller-bench-open", small_config(open_port, ""), open_port);
  quarn::bench_support::Program secret_program("quarn-controller-bench-secret", small_config(secret_port, secret),
                                               secret_port);
  if (!open_program.started() || !secret_program.started()) {
    std::fprintf(stderr, "a small controller did not start\n");
    return 1;
  }
  const CheckFigures check = measure_connection_check(open_port, secret_port, secret, connections / 4);
  std::printf("controller_bench: /version on a fresh connection, %d rounds\n", connections / 4);
  std::printf("  without a secret:   median %8.3f ms  p95 %8.3f ms\n", check.open_median, check.open_p95);
  std::printf("  with a secret:      median %8.3f ms  p95 %8.3f ms  (%zu faults)\n", check.secret_median,
              check.secret_p95, check.faults);
  std::printf("  ratio without/with: median %8.2f x     p95 %8.2f x\n",
              check.secret_median > 0 ? check.open_median / check.secret_median : 0.0,
              check.secret_p95 > 0 ? check.open_p95 / check.secret_p95 : 0.0);

  const DrainFigures drain = measure_record_drain(open_port, open_program.pid(), connections);
  std::printf("controller_bench: record server backlog of %zu closed connections behind its 512 slots\n",
              drain.closed);
  if (drain.ok) {
    const double per_closed_us = drain.closed ? drain.drain_ms * 1000.0 / static_cast<double>(drain.closed) : 0.0;
    std::printf("  drained in %.1f ms: %.1f us per closed connection; one answer on a fresh connection %.1f us\n",
                drain.drain_ms, per_closed_us, drain.answer_ms * 1000.0);
    std::printf("  ratio closed/answered: %.3f x\n", drain.answer_ms > 0 ? per_closed_us / (drain.answer_ms * 1000.0) : 0.0);
  } else {
    std::printf("  the last client was not answered\n");
  }
  const bool fine = rebuild_faults + check.faults == 0 && drain.ok;
  return fine ? 0 : 1;
}
