// Start-up of the built program on a large configuration (10,000 rules,
// 200 proxies, a few groups): the time from exec to "quarn-core is running"
// and the resident memory right after, then a SIGTERM stop. The same is
// measured in the same run for a bare configuration (one listener, one
// rule), and the summary gives the large start-up in milliseconds, against
// the 100 ms it must stay under, and as a ratio to the bare one.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/app/process.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kProxies = 200;
constexpr int kRules = 10000;

std::string make_config(std::uint16_t port) {
  std::string y;
  y += "mixed-port: " + std::to_string(port) + "\nlog-level: info\nmode: rule\n";
  y += "dns:\n  enable: true\n  ipv6: false\n  nameserver:\n    - udp://127.0.0.1:9\n";
  y += "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    const char* type = (i % 2 == 0) ? "socks5" : "http";
    y += "  - {name: p" + std::to_string(i) + ", type: " + type + ", server: 127.0.0.1, port: " +
         std::to_string(20000 + i) + "}\n";
  }
  y += "proxy-groups:\n";
  for (int g = 0; g < 4; ++g) {
    y += "  - name: g" + std::to_string(g) + "\n    type: select\n    proxies: [";
    for (int i = g * 50; i < (g + 1) * 50; ++i) y += (i == g * 50 ? "p" : ", p") + std::to_string(i);
    y += ", DIRECT]\n";
  }
  y += "  - name: auto\n    type: url-test\n    lazy: true\n    interval: 3600\n    proxies: [p0, p1, p2, p3]\n";
  y += "rules:\n";
  for (int r = 0; r < kRules - 1; ++r) {
    const std::string target = (r % 5 == 4) ? "DIRECT" : "g" + std::to_string(r % 4);
    switch (r % 4) {
      case 0: y += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example," + target + "\n"; break;
      case 1: y += "  - DOMAIN,host" + std::to_string(r) + ".example.net," + target + "\n"; break;
      case 2:
        y += "  - IP-CIDR,10." + std::to_string((r / 256) % 256) + "." + std::to_string(r % 256) + ".0/24," + target +
             ",no-resolve\n";
        break;
      default: y += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + target + "\n"; break;
    }
  }
  y += "  - MATCH,DIRECT\n";
  return y;
}

std::string make_bare_config(std::uint16_t port) {
  return "mixed-port: " + std::to_string(port) + "\nlog-level: info\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
}

// Start-up times (ms) of each configuration, for the summary.
std::vector<double> g_large_ms;
std::vector<double> g_bare_ms;

void run_startup(benchmark::State& state, const std::string& config, int rules, std::vector<double>& times) {
  const fs::path dir = fs::temp_directory_path() / ("quarn-startup-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / ".config/quarn");
  for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) std::ofstream(dir / ".config/quarn" / f);
  std::ofstream(dir / "config.yaml") << config;

  quarn::testing_support::ProcessOptions options;
  options.args = {"-f", "config.yaml"};
  options.cwd = dir.string();
  options.env["HOME"] = dir.string();
  options.env["XDG_CONFIG_HOME"] = std::nullopt;

  double rss_mib = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    quarn::testing_support::ChildProcess child(QUARNCORE_PATH, options);
    if (!child.wait_for_stdout("quarn-core is running", 120s)) {
      state.SkipWithError(("the engine did not start: " + child.err()).c_str());
      break;
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    if (child.out().find("rules=" + std::to_string(rules)) == std::string::npos) {
      state.SkipWithError(("the engine did not load every rule: " + child.out().substr(0, 4000)).c_str());
      child.send_signal(SIGTERM);
      (void)child.finish(30s);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
    rss_mib = static_cast<double>(quarn::testing_support::resident_kib(child.pid())) / 1024.0;
    child.send_signal(SIGTERM);
    (void)child.finish(30s);
  }
  state.counters["rss_MiB"] = rss_mib;
  state.counters["rules"] = rules;
  fs::remove_all(dir);
}

void BM_EngineStartupBare(benchmark::State& state) { run_startup(state, make_bare_config(17890), 1, g_bare_ms); }

void BM_EngineStartup(benchmark::State& state) {
  run_startup(state, make_config(17890), kRules, g_large_ms);
  state.counters["proxies"] = kProxies;
}

BENCHMARK(BM_EngineStartupBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EngineStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double large = median(g_large_ms);
  const double bare = median(g_bare_ms);
  if (large > 0) {
    std::printf("start-up with %d rules and %d proxies: %.1f ms (median), %.2f of the 100 ms bound", kRules, kProxies,
                large, large / 100.0);
    if (bare > 0) std::printf(", %.2f x the bare start-up of %.1f ms in the same run", large / bare, bare);
    std::printf("\n");
  }
  return 0;
}
