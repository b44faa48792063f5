// Queries per second of the engine's DNS listener, measured with dnsperf
// over loopback: A queries answered from the answer cache and from the
// fake-IP pool, next to dnsmasq answering the same names from its own
// records in the same run. Skipped when dnsmasq or dnsperf is missing.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/dns/dns_peers.h"
#include "tests/dns/server_harness.h"

namespace {

using namespace quarn;
using namespace quarn::dns;

constexpr int kNames = 1000;
constexpr const char* kSeconds = "5";

test::DnsmasqPeer* upstream() {
  static std::unique_ptr<test::DnsmasqPeer> peer = []() -> std::unique_ptr<test::DnsmasqPeer> {
    if (!test::have_program(test::kDnsmasqPath)) return nullptr;
    try {
      return std::make_unique<test::DnsmasqPeer>(std::vector<std::string>{
          "--local-ttl=3600", "--address=/bench.test/192.0.2.1", "--dns-forward-max=1000", "--cache-size=10000"});
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return peer.get();
}

const std::string& query_file() {
  static const std::string path = [] {
    const std::string p = "/tmp/quarn-dns-server-bench-" + std::to_string(::getpid()) + ".txt";
    std::ofstream out(p);
    for (int i = 0; i < kNames; ++i) out << "n" << i << ".bench.test A\n";
    return p;
  }();
  return path;
}

// Runs dnsperf against the port; queries per second, or a negative value.
double dnsperf(std::uint16_t port, const char* seconds) {
  const std::string out = test::capture(std::string(test::kDnsperfPath) + " -s 127.0.0.1 -p " + std::to_string(port) +
                                        " -d " + query_file() + " -l " + seconds + " -c 4 -q 256 2>&1");
  const std::size_t at = out.find("Queries per second:");
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + 19, nullptr);
}

void report(benchmark::State& state, double qps) {
  if (qps < 0) {
    state.SkipWithError("dnsperf failed");
    return;
  }
  state.counters["qps"] = qps;
}

bool ready(benchmark::State& state) {
  if (upstream() == nullptr || !test::have_program(test::kDnsperfPath)) {
    state.SkipWithError("dnsmasq or dnsperf is not installed");
    return false;
  }
  return true;
}

void BM_DnsmasqSameNames(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) report(state, dnsperf(upstream()->port(), kSeconds));
}

void BM_ListenerCached(benchmark::State& state) {
  if (!ready(state)) return;
  test::ListenerConfig config;
  config.nameservers = {"udp://127.0.0.1:" + std::to_string(upstream()->port())};
  test::ListenerHarness listener(std::move(config));
  (void)dnsperf(listener.port(), "1");  // fills the cache
  for (auto _ : state) report(state, dnsperf(listener.port(), kSeconds));
}

void BM_ListenerFakeIp(benchmark::State& state) {
  if (!ready(state)) return;
  test::ListenerConfig config;
  config.nameservers = {"udp://127.0.0.1:" + std::to_string(upstream()->port())};
  config.fake_ip = true;
  test::ListenerHarness listener(std::move(config));
  (void)dnsperf(listener.port(), "1");  // allocates every name
  for (auto _ : state) report(state, dnsperf(listener.port(), kSeconds));
}

BENCHMARK(BM_DnsmasqSameNames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ListenerCached)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ListenerFakeIp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
