// The IP header view against the hand reading the TUN path did before it
// (version, IHL, protocol, fragment bits and, for IPv6, the extension
// chain, walked inline) on the frames of the TCP shard test: an IPv4
// segment and an IPv6 segment behind hop-by-hop and destination options
// headers; parse_packet, which now stands on the view, on the same frames.
// Reports ns per frame as the benchmark time and heap allocations per frame
// as the `allocs_per_op` counter; the view rows are to be read as a ratio
// to the hand reading of the same frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "netstack/wire.h"

namespace {

using quarn::wire::Bytes;

std::vector<std::uint8_t> frame(bool v6) {
  std::vector<std::uint8_t> b;
  if (!v6) {
    b.assign(20 + 20 + 100, 0);
    b[0] = 0x45;
    quarn::wire::put16(&b[2], static_cast<std::uint16_t>(b.size()));
    b[6] = 0x40;
    b[8] = 64;
    b[9] = 6;
  } else {
    b.assign(40 + 8 + 8 + 20 + 100, 0);
    b[0] = 0x60;
    quarn::wire::put16(&b[4], static_cast<std::uint16_t>(b.size() - 40));
    b[6] = 0;    // hop-by-hop
    b[40] = 60;  // destination options
    b[48] = 6;
  }
  const std::size_t tcp = v6 ? 56 : 20;
  quarn::wire::put16(&b[tcp], 40000);
  quarn::wire::put16(&b[tcp + 2], 443);
  b[tcp + 12] = 0x50;
  return b;
}

// The reading the TCP shard test did by hand.
std::optional<std::size_t> hand_tcp_offset(Bytes p) noexcept {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || p.size() < ihl + 4) return std::nullopt;
    if (p[9] != 6) return std::nullopt;
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return std::nullopt;
    return ihl;
  }
  if (version != 6 || p.size() < 44) return std::nullopt;
  std::uint8_t next = p[6];
  std::size_t at = 40;
  for (int headers = 0; headers < 8; ++headers) {
    if (next == 6) {
      if (p.size() < at + 4) return std::nullopt;
      return at;
    }
    std::size_t len = 0;
    if (next == 0 || next == 43 || next == 60) {
      if (p.size() < at + 2) return std::nullopt;
      len = (std::size_t(p[at + 1]) + 1) * 8;
    } else if (next == 51) {
      if (p.size() < at + 2) return std::nullopt;
      len = std::size_t(p[at + 1]) * 4 + 8;
    } else {
      return std::nullopt;
    }
    next = p[at];
    at += len;
    if (at > p.size()) return std::nullopt;
  }
  return std::nullopt;
}

template <typename Read>
void run(benchmark::State& state, Read read) {
  const std::vector<std::uint8_t> f = frame(state.range(0) != 0);
  const Bytes bytes(f);
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(read(bytes));
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(quarn::bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
  state.SetLabel(state.range(0) != 0 ? "ipv6 with 2 extension headers" : "ipv4");
}

void BM_HandTcpOffset(benchmark::State& state) { run(state, hand_tcp_offset); }

void BM_ViewTcpOffset(benchmark::State& state) {
  run(state, [](Bytes b) -> std::optional<std::size_t> {
    const quarn::wire::IpHeaderView v = quarn::wire::view_ip_header(b);
    if (!v.ok() || v.protocol != quarn::wire::kProtoTcp || v.fragment() || !v.ports_read) return std::nullopt;
    return v.transport_offset;
  });
}

void BM_ParsePacket(benchmark::State& state) {
  run(state, [](Bytes b) { return quarn::wire::parse_packet(b).has_value(); });
}

BENCHMARK(BM_HandTcpOffset)->Arg(0)->Arg(1);
BENCHMARK(BM_ViewTcpOffset)->Arg(0)->Arg(1);
BENCHMARK(BM_ParsePacket)->Arg(0);

}  // namespace
