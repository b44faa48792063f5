// The system stack's packet path: process_packet on a known flow's data
// segments (forward) and on the redirect socket's answers (reply), in
// nanoseconds per packet, with allocations per packet. The baseline in the
// same run rewrites the same addresses and ports and recomputes the IPv4
// header and TCP checksums in full; BM_AgainstFullRecomputation times both
// over the same packets and reports `forward_vs_full` and `reply_vs_full`
// (below 1 when the table's path is cheaper than the recomputation alone).
//
// BM_FullTableSyn: a new flow's SYN when every redirect port is taken (the
// table holds one unanswered SYN per port, as after a spoofed-source
// flood), in nanoseconds of CPU time and allocations per SYN, against the
// same SYNs into a table with free ports in the same run (`full_vs_free`).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "app/system_stack/nat.h"
#include "bench/alloc_counter.h"
#include "netstack/wire.h"

namespace {

using namespace quarn;
using namespace quarn::system_stack;

const IpAddr kTun = *IpAddr::parse("198.18.0.1");
const IpAddr kPeer = *IpAddr::parse("198.18.0.2");
const IpAddr kApp = *IpAddr::parse("198.18.0.1");
const IpAddr kServer = *IpAddr::parse("203.0.113.5");
constexpr std::uint16_t kListener = 41000;

// An IPv4 TCP segment with `payload` bytes and valid checksums.
std::vector<std::uint8_t> segment(const IpAddr& src, std::uint16_t sport, const IpAddr& dst, std::uint16_t dport,
                                  std::uint8_t flags, std::size_t payload) {
  std::vector<std::uint8_t> p(20 + 20 + payload, 0x5a);
  std::memset(p.data(), 0, 40);
  p[0] = 0x45;
  wire::put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  wire::put16(p.data() + 6, 0x4000);
  p[8] = 64;
  p[9] = wire::kProtoTcp;
  std::memcpy(p.data() + 12, src.bytes().data(), 4);
  std::memcpy(p.data() + 16, dst.bytes().data(), 4);
  wire::put16(p.data() + 10, wire::internet_checksum(wire::Bytes(p.data(), 20)));
  wire::TcpHeaderFields f;
  f.source_port = sport;
  f.destination_port = dport;
  f.flags = flags;
  f.window = 65535;
  f.header_length = 20;
  wire::encode_tcp_header(std::span<std::uint8_t>(p.data() + 20, 20), f);
  wire::put16(p.data() + 36,
              wire::transport_checksum(wire::Bytes(p.data() + 20, p.size() - 20), src, dst, wire::kProtoTcp, 16));
  return p;
}

struct Flow {
  SystemNat nat{FamilyRedirect{std::nullopt, kListener, kTun, kPeer}, std::nullopt};
  NatTime now = NatTime{} + std::chrono::hours(1);
  std::uint16_t port = 0;
  Flow() {
    auto syn = segment(kApp, 40000, kServer, 443, wire::kTcpSyn, 0);
    // The redirect port the flow got, from the rewritten SYN.
    port = process_packet(nat, syn, now) == PacketVerdict::Hairpin ? wire::get16(syn.data() + 20) : 0;
  }
};

void report(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Each packet is the same segment again: the rewrite runs on a fresh copy.
void run_packets(benchmark::State& state, SystemNat& nat, NatTime now, const std::vector<std::uint8_t>& original) {
  std::vector<std::uint8_t> p = original;
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    std::memcpy(p.data(), original.data(), 40);
    benchmark::DoNotOptimize(process_packet(nat, p, now));
    benchmark::ClobberMemory();
  }
  report(state, bench::allocation_count() - before);
}

void BM_ProcessPacketForward(benchmark::State& state) {
  Flow flow;
  run_packets(state, flow.nat, flow.now,
              segment(kApp, 40000, kServer, 443, wire::kTcpAck, static_cast<std::size_t>(state.range(0))));
}

void BM_ProcessPacketReply(benchmark::State& state) {
  Flow flow;
  run_packets(state, flow.nat, flow.now,
              segment(kTun, kListener, kPeer, flow.port, wire::kTcpAck, static_cast<std::size_t>(state.range(0))));
}

// The forward segment's rewrite done the plain way: the addresses and ports
// replaced, then both checksums computed again over the whole header and
// segment.
inline void rewrite_recomputing_checksums(std::vector<std::uint8_t>& p) {
  std::memcpy(p.data() + 12, kPeer.bytes().data(), 4);
  std::memcpy(p.data() + 16, kTun.bytes().data(), 4);
  wire::put16(p.data() + 20, kFirstRedirectPort);
  wire::put16(p.data() + 22, kListener);
  wire::put16(p.data() + 10, 0);
  wire::put16(p.data() + 10, wire::internet_checksum(wire::Bytes(p.data(), 20)));
  wire::put16(p.data() + 36, wire::transport_checksum(wire::Bytes(p.data() + 20, p.size() - 20), kPeer, kTun,
                                                      wire::kProtoTcp, 16));
}

// The baseline: the same rewrite with both checksums recomputed in full.
void BM_FullRecomputation(benchmark::State& state) {
  const auto original =
      segment(kApp, 40000, kServer, 443, wire::kTcpAck, static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> p = original;
  const std::uint64_t before = bench::allocation_count();
  for (auto _ : state) {
    std::memcpy(p.data(), original.data(), 40);
    rewrite_recomputing_checksums(p);
    benchmark::DoNotOptimize(p.data());
    benchmark::ClobberMemory();
  }
  report(state, bench::allocation_count() - before);
}

// Both paths timed over the same number of packets in one run.
void BM_AgainstFullRecomputation(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  constexpr int kPackets = 1 << 14;
  Flow flow;
  const auto forward = segment(kApp, 40000, kServer, 443, wire::kTcpAck, payload);
  const auto reply = segment(kTun, kListener, kPeer, flow.port, wire::kTcpAck, payload);
  std::vector<std::uint8_t> p = forward;
  double nat_forward = 0, nat_reply = 0, full = 0;
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      std::memcpy(p.data(), forward.data(), 40);
      benchmark::DoNotOptimize(process_packet(flow.nat, p, flow.now));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      std::memcpy(p.data(), reply.data(), 40);
      benchmark::DoNotOptimize(process_packet(flow.nat, p, flow.now));
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
      std::memcpy(p.data(), forward.data(), 40);
      rewrite_recomputing_checksums(p);
      benchmark::DoNotOptimize(p.data());
    }
    auto t3 = Clock::now();
    nat_forward += seconds(t1 - t0);
    nat_reply += seconds(t2 - t1);
    full += seconds(t3 - t2);
  }
  const double packets = static_cast<double>(state.iterations()) * kPackets;
  state.counters["forward_ns"] = nat_forward / packets * 1e9;
  state.counters["reply_ns"] = nat_reply / packets * 1e9;
  state.counters["full_ns"] = full / packets * 1e9;
  state.counters["forward_vs_full"] = nat_forward / full;
  state.counters["reply_vs_full"] = nat_reply / full;
}

// A SYN of flow `n`: a source of its own for each n.
std::optional<std::uint16_t> flow_syn(SystemNat& nat, std::uint32_t n, NatTime now) {
  const SocketAddr source(IpAddr::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n)),
                          static_cast<std::uint16_t>(1024 + n % 60000));
  return nat.map_forward(NatFamily::V4, NatProtocol::Tcp, source, SocketAddr(kServer, 443), wire::kTcpSyn, now);
}

// CPU seconds of this thread, so that other load on the machine does not
// stretch the figures.
double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_FullTableSyn(benchmark::State& state) {
  constexpr std::uint32_t kBatch = 512;
  constexpr std::uint32_t kPorts = kLastRedirectPort - kFirstRedirectPort + 1;
  const NatTime now = NatTime{} + std::chrono::hours(1);
  SystemNat full{FamilyRedirect{std::nullopt, kListener, kTun, kPeer}, std::nullopt};
  std::uint32_t next = 0;
  for (; next < kPorts; ++next) (void)flow_syn(full, next, now);
  double full_s = 0, free_s = 0;
  std::uint64_t full_allocs = 0, free_allocs = 0, mapped = 0;
  for (auto _ : state) {
    std::uint64_t a0 = bench::allocation_count();
    double t0 = thread_seconds();
    for (std::uint32_t i = 0; i < kBatch; ++i) mapped += flow_syn(full, next++, now).has_value();
    full_s += thread_seconds() - t0;
    full_allocs += bench::allocation_count() - a0;
    state.PauseTiming();
    auto spare = std::make_unique<SystemNat>(FamilyRedirect{std::nullopt, kListener, kTun, kPeer}, std::nullopt);
    (void)flow_syn(*spare, next++, now);  // the shard's first flow makes its tables
    state.ResumeTiming();
    a0 = bench::allocation_count();
    t0 = thread_seconds();
    for (std::uint32_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(flow_syn(*spare, next++, now));
    free_s += thread_seconds() - t0;
    free_allocs += bench::allocation_count() - a0;
    state.PauseTiming();
    spare.reset();
    state.ResumeTiming();
  }
  const double syns = static_cast<double>(state.iterations()) * kBatch;
  state.counters["full_ns"] = full_s / syns * 1e9;
  state.counters["free_ns"] = free_s / syns * 1e9;
  state.counters["full_vs_free"] = full_s / free_s;
  state.counters["full_allocs_per_syn"] = static_cast<double>(full_allocs) / syns;
  state.counters["free_allocs_per_syn"] = static_cast<double>(free_allocs) / syns;
  // 0 when a full table refuses every new flow, 1 when each one gets a port.
  state.counters["full_mapped"] = static_cast<double>(mapped) / syns;
}

BENCHMARK(BM_ProcessPacketForward)->Arg(0)->Arg(1400);
BENCHMARK(BM_ProcessPacketReply)->Arg(0)->Arg(1400);
BENCHMARK(BM_FullRecomputation)->Arg(0)->Arg(1400);
BENCHMARK(BM_AgainstFullRecomputation)->Arg(0)->Arg(1400);
BENCHMARK(BM_FullTableSyn)->Unit(benchmark::kMicrosecond);

}  // namespace
