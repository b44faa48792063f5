// WireGuard in one run. First the protocol alone (Google Benchmark, on an
// injected clock): encapsulate and decapsulate per packet at 64 and 1,408
// bytes, and one whole handshake (initiation, response, first data). Then,
// as root, bench/wireguard_peers.sh: iperf3 through SOCKS5 -> the engine ->
// wireguard-go as a ratio to iperf3 between two wireguard-go instances over
// veth measured in the same run (with -w 64K, the netstack's ring size, and
// without), and the first-byte time of a fresh dial through the tunnel
// against a DIRECT dial through the same engine. Last,
// bench/wireguard_lossy.sh: iperf3 downloads and uploads through the engine
// across a link with 20 ms delay and 1 % loss each way, as ratios to kernel
// TCP over the same link in the same run.
//
//   wireguard_bench [--benchmark_...]   all parts; WG_BENCH_PEERS=0 runs only the first

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proxy/wireguard/tunnel.h"
#include "tests/proxy/wireguard/fake_clock.h"

namespace {

using namespace quarn;
using namespace quarn::wg;
using Kind = TunnelResult::Kind;

// An IPv4 packet of `len` bytes from 10.0.0.1 to 10.0.0.2.
std::vector<std::uint8_t> packet(std::size_t len) {
  std::vector<std::uint8_t> p(len, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[9] = 17;
  const std::uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  return p;
}

// Two tunnels facing each other; `a` initiates.
struct Pair {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Tunnel> a, b;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65600), back = std::vector<std::uint8_t>(65600);

  Pair() {
    const Key ka = x25519_generate(), kb = x25519_generate();
    a = std::make_unique<Tunnel>(TunnelConfig{ka, x25519_public(kb), std::nullopt, std::nullopt, 0x0a, 1420}, clock);
    b = std::make_unique<Tunnel>(TunnelConfig{kb, x25519_public(ka), std::nullopt, std::nullopt, 0x0b, 1420}, clock);
  }

  // Initiation, response, and the packet that waited, decrypted by b.
  bool handshake(const std::vector<std::uint8_t>& first) {
    auto init = a->encapsulate(first, out);
    if (init.kind != Kind::WriteToNetwork) return false;
    auto resp = b->decapsulate(init.data, back);
    if (resp.kind != Kind::WriteToNetwork) return false;
    auto data = a->decapsulate(resp.data, out);  // the waiting packet, sealed
    if (data.kind != Kind::WriteToNetwork) return false;
    return b->decapsulate(data.data, back).kind == Kind::WriteToTunnel;
  }
};

void BM_Encapsulate(benchmark::State& state) {
  Pair p;
  const auto pkt = packet(static_cast<std::size_t>(state.range(0)));
  if (!p.handshake(pkt)) throw std::runtime_error("handshake failed");
  for (auto _ : state) {
    auto r = p.a->encapsulate(pkt, p.out);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(1408);

void BM_Decapsulate(benchmark::State& state) {
  Pair p;
  const auto pkt = packet(static_cast<std::size_t>(state.range(0)));
  if (!p.handshake(pkt)) throw std::runtime_error("handshake failed");
  // Datagrams sealed in order ahead of time (the replay window takes each
  // counter once), a batch at a time.
  constexpr std::size_t kBatch = 4096;
  std::vector<std::vector<std::uint8_t>> sealed(kBatch);
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& d : sealed) {
        auto r = p.a->encapsulate(pkt, p.out);
        d.assign(r.data.begin(), r.data.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(sealed[next++], p.back);
    if (r.kind != Kind::WriteToTunnel) throw std::runtime_error("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(1408);

void BM_Handshake(benchmark::State& state) {
  const auto pkt = packet(64);
  for (auto _ : state) {
    state.PauseTiming();
    Pair p;  // the static keys' agreement is made with the configuration
    state.ResumeTiming();
    if (!p.handshake(pkt)) throw std::runtime_error("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* peers = std::getenv("WG_BENCH_PEERS");
  if (peers && std::string(peers) == "0") return 0;
  std::fflush(stdout);
  const std::string cmd = std::string("/bin/bash ") + QUARN_WG_PEERS_SCRIPT + " " + QUARNCORE_PATH;
  const int rc = std::system(cmd.c_str());
  std::fflush(stdout);
  const std::string lossy = std::string("/bin/bash ") + QUARN_WG_LOSSY_SCRIPT + " " + QUARNCORE_PATH;
  const int lossy_rc = std::system(lossy.c_str());
  return rc == 0 && lossy_rc == 0 ? 0 : 1;
}
