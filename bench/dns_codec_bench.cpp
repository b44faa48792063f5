// DNS message codec on typical answers: an A answer behind a CNAME chain,
// an AAAA answer and an HTTPS answer, each with an OPT record. Reports ns
// per message as the benchmark time and heap allocations per operation as
// the `allocs_per_op` counter. Decoding reuses one Message and encoding one
// output buffer, as the DNS client and server do per socket.

#include <cstdint>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/alloc_counter.h"
#include "dns/message.h"

namespace {

using namespace quarn::dns;
using quarn::IpAddr;

Name name(std::string_view text) { return *Name::parse(text); }

Message reply_to(std::string_view qname, RecordType type) {
  Message q = make_query(name(qname), type, {.id = 0x1234, .edns = Edns{}});
  Message r = make_reply(q);
  r.edns = Edns{};
  return r;
}

Message cname_a_answer() {
  Message m = reply_to("www.example.com.", RecordType::A);
  m.answers.push_back(Record::cname(name("www.example.com."), 300, name("www.example.com.cdn.example.net.")));
  m.answers.push_back(Record::cname(name("www.example.com.cdn.example.net."), 60, name("e1234.edge.example.net.")));
  m.answers.push_back(Record::address(name("e1234.edge.example.net."), 20, IpAddr::v4(192, 0, 2, 10)));
  m.answers.push_back(Record::address(name("e1234.edge.example.net."), 20, IpAddr::v4(192, 0, 2, 11)));
  return m;
}

Message aaaa_answer() {
  Message m = reply_to("ipv6.example.org.", RecordType::AAAA);
  m.answers.push_back(Record::address(name("ipv6.example.org."), 300, *IpAddr::parse("2001:db8::10")));
  m.answers.push_back(Record::address(name("ipv6.example.org."), 300, *IpAddr::parse("2001:db8::11")));
  return m;
}

Message https_answer() {
  Message m = reply_to("crypto.example.com.", RecordType::HTTPS);
  Svcb s;
  const std::string_view alpn[] = {"h3", "h2"};
  (void)s.params.set_alpn(alpn);
  const IpAddr v4[] = {IpAddr::v4(192, 0, 2, 20), IpAddr::v4(192, 0, 2, 21)};
  (void)s.params.set_ipv4_hint(v4);
  std::vector<std::uint8_t> ech(72);
  for (std::size_t i = 0; i < ech.size(); ++i) ech[i] = static_cast<std::uint8_t>(i * 7);
  (void)s.params.set_ech(ech);
  const IpAddr v6[] = {*IpAddr::parse("2001:db8::20")};
  (void)s.params.set_ipv6_hint(v6);
  m.answers.push_back(Record::https(name("crypto.example.com."), 300, s));
  return m;
}

const Message& sample(int which) {
  static const Message samples[] = {cname_a_answer(), aaaa_answer(), https_answer()};
  return samples[which];
}

const std::vector<std::uint8_t>& sample_wire(int which) {
  static const std::vector<std::vector<std::uint8_t>> wires = [] {
    std::vector<std::vector<std::uint8_t>> w;
    for (int i = 0; i < 3; ++i) w.push_back(*encode(sample(i)));
    return w;
  }();
  return wires[static_cast<std::size_t>(which)];
}

const char* const kLabels[] = {"cname_a", "aaaa", "https"};

void set_counters(benchmark::State& state, std::uint64_t before, int which) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(quarn::bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(sample_wire(which).size());
  state.SetLabel(kLabels[which]);
}

void BM_Decode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& wire = sample_wire(which);
  Message m;
  (void)decode_into(wire, m);  // warm the capacity
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    auto ok = decode_into(wire, m);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m.answers.data());
  }
  set_counters(state, before, which);
}
BENCHMARK(BM_Decode)->ArgName("msg(0=cname_a,1=aaaa,2=https)")->DenseRange(0, 2);

// A fresh Message per decode, as a caller that keeps each answer would.
void BM_DecodeFresh(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& wire = sample_wire(which);
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    auto m = decode(wire);
    benchmark::DoNotOptimize(m);
  }
  set_counters(state, before, which);
}
BENCHMARK(BM_DecodeFresh)->ArgName("msg(0=cname_a,1=aaaa,2=https)")->DenseRange(0, 2);

void BM_Encode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Message& m = sample(which);
  std::vector<std::uint8_t> out;
  (void)encode_into(m, out);
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    auto ok = encode_into(m, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, before, which);
}
BENCHMARK(BM_Encode)->ArgName("msg(0=cname_a,1=aaaa,2=https)")->DenseRange(0, 2);

// The client's whole read path for an address answer: decode, then collect
// the addresses and the smallest TTL.
void BM_DecodeAndCollectAddresses(benchmark::State& state) {
  const auto& wire = sample_wire(0);
  Message m;
  std::vector<IpAddr> addrs;
  addrs.reserve(8);
  (void)decode_into(wire, m);
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    (void)decode_into(wire, m);
    addrs.clear();
    auto ttl = collect_answer_addresses(m, addrs);
    benchmark::DoNotOptimize(ttl);
  }
  set_counters(state, before, 0);
}
BENCHMARK(BM_DecodeAndCollectAddresses);

// Building a query with EDNS and encoding it.
void BM_BuildAndEncodeQuery(benchmark::State& state) {
  const Name qname = name("www.example.com.");
  std::vector<std::uint8_t> out;
  out.reserve(512);
  const std::uint64_t before = quarn::bench::allocation_count();
  for (auto _ : state) {
    const Message q = make_query(qname, RecordType::A, {.edns = Edns{}});
    auto ok = encode_into(q, out);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(quarn::bench::allocation_count() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BuildAndEncodeQuery);

}  // namespace
