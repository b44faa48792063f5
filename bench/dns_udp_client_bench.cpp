// Queries per second of the DNS client over UDP (DnsClient::query: build,
// encode, socket, send, receive, check, decode, timeout race) against a
// local dnsmasq that answers from its own records. The argument is the
// number of queries in flight at once on one event loop; the rate is
// reported as items per second. Skipped when dnsmasq is not installed.

#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/dns_query_tally.h"
#include "dns/client.h"
#include "tests/dns/dns_peers.h"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::dns;

// One dnsmasq for the whole run, started on first use.
test::DnsmasqPeer* server() {
  static std::unique_ptr<test::DnsmasqPeer> peer = []() -> std::unique_ptr<test::DnsmasqPeer> {
    if (!test::have_program(test::kDnsmasqPath)) return nullptr;
    try {
      return std::make_unique<test::DnsmasqPeer>(
          std::vector<std::string>{"--local-ttl=300", "--address=/bench.test/192.0.2.1", "--dns-forward-max=1000"});
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return peer.get();
}

using bench::Tally;
using bench::ask_udp;

void BM_UdpQuery(benchmark::State& state) {
  test::DnsmasqPeer* peer = server();
  if (peer == nullptr) {
    state.SkipWithError("dnsmasq (/usr/sbin/dnsmasq) is not installed or did not start");
    return;
  }
  const int in_flight = static_cast<int>(state.range(0));
  auto client = DnsClient::udp(peer->addr(), {.timeout = std::chrono::seconds(2)});
  asio::io_context io;
  Tally tally;
  for (auto _ : state) {
    for (int i = 0; i < in_flight; ++i) asio::co_spawn(io, ask_udp(client, &tally), asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
  state.counters["failed"] = static_cast<double>(tally.failed);
  if (tally.failed != 0) state.SetLabel("some queries failed");
}
BENCHMARK(BM_UdpQuery)->ArgName("in_flight")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
