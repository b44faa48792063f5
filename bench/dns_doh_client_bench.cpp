// Queries per second of the DNS-over-HTTPS client (doh_exchange: pooled
// HTTP/2 session, one stream per query, TLS) against a local dnsdist that
// answers every query itself, and, as the baseline of the same run, of the
// UDP client against the same dnsdist. The argument is the number of
// queries in flight at once on one event loop; rates are items per second,
// and the DoH runs print their ratio to the UDP run with the same argument.
// Skipped when dnsdist is not installed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/dns_query_tally.h"
#include "dns/client.h"
#include "dns/doh.h"
#include "dns/message.h"
#include "tests/support/peer_process.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_roots.h"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::dns;
using namespace std::chrono_literals;

struct Dnsdist {
  transport::testing::TempDir dir;
  std::uint16_t udp_port = 0;
  std::uint16_t doh_port = 0;
  std::optional<test_support::PeerProcess> process;
};

// One dnsdist for the whole run, started on first use; answers 192.0.2.7.
Dnsdist* server() {
  static std::unique_ptr<Dnsdist> peer = []() -> std::unique_ptr<Dnsdist> {
    if (!test_support::have_program("/usr/bin/dnsdist")) return nullptr;
    const auto& pki = transport::testing::TestPki::get();
    if (!transport::add_test_root(pki.root.der)) return nullptr;
    auto p = std::make_unique<Dnsdist>();
    const std::string chain = p->dir.write("chain.pem", pki.leaf.cert_pem + pki.intermediate.cert_pem);
    const std::string key = p->dir.write("key.pem", pki.leaf.key_pem);
    for (int attempt = 0; attempt < 3; ++attempt) {
      p->udp_port = test_support::free_port();
      p->doh_port = test_support::free_port();
      const std::string conf = p->dir.write(
          "dnsdist.conf", "setSecurityPollSuffix('')\nsetLocal('127.0.0.1:" + std::to_string(p->udp_port) +
                              "')\naddAction(AllRule(), SpoofAction('192.0.2.7'))\naddDOHLocal('127.0.0.1:" +
                              std::to_string(p->doh_port) + "', '" + chain + "', '" + key + "', '/dns-query')\n");
      p->process.emplace("/usr/bin/dnsdist",
                         std::vector<std::string>{"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C", conf});
      try {
        test_support::wait_for_tcp(*p->process, p->doh_port, "dnsdist");
        return p;
      } catch (const std::exception&) {
        p->process.reset();
      }
    }
    return nullptr;
  }();
  return peer.get();
}

// Items per second of the UDP runs, by argument, for the ratios.
std::map<std::int64_t, double>& udp_rates() {
  static std::map<std::int64_t, double> rates;
  return rates;
}

using bench::Tally;
using bench::ask_udp;

Task<void> ask_doh(SocketAddr server, std::shared_ptr<DohRoutePools> pools,
                   std::shared_ptr<const transport::GeneralTlsConfig> config, std::uint16_t id, Tally* tally) {
  QueryOptions opts;
  opts.id = id;
  auto bytes = encode(make_query(*Name::parse("www.bench.test"), RecordType::A, opts));
  if (!bytes) {
    ++tally->failed;
    co_return;
  }
  auto r = co_await doh_exchange(server, std::move(pools), "localhost", "/dns-query", std::move(config), *bytes);
  if (r && r->size() > 12) {
    ++tally->ok;
  } else {
    ++tally->failed;
  }
}

void BM_UdpQuery(benchmark::State& state) {
  Dnsdist* peer = server();
  if (peer == nullptr) {
    state.SkipWithError("dnsdist (/usr/bin/dnsdist) is not installed or did not start");
    return;
  }
  const int in_flight = static_cast<int>(state.range(0));
  auto client = DnsClient::udp(SocketAddr(*IpAddr::parse("127.0.0.1"), peer->udp_port), {.timeout = 2s});
  asio::io_context io;
  Tally tally;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < in_flight; ++i) asio::co_spawn(io, ask_udp(client, &tally), asio::detached);
    io.run();
    io.restart();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * in_flight);
  udp_rates()[state.range(0)] = static_cast<double>(state.iterations() * in_flight) / seconds;
  state.counters["failed"] = static_cast<double>(tally.failed);
  if (tally.failed != 0) state.SetLabel("some queries failed");
}
BENCHMARK(BM_UdpQuery)->ArgName("in_flight")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_DohQuery(benchmark::State& state) {
  Dnsdist* peer = server();
  if (peer == nullptr) {
    state.SkipWithError("dnsdist (/usr/bin/dnsdist) is not installed or did not start");
    return;
  }
  const int in_flight = static_cast<int>(state.range(0));
  const SocketAddr addr(*IpAddr::parse("127.0.0.1"), peer->doh_port);
  auto pools = make_doh_route_pools();
  auto config = tls_client_config("doh");
  asio::io_context io;
  Tally tally;
  // The pooled session keeps the loop busy while it idles, so each round
  // runs the loop until its queries are counted rather than until it is out
  // of work.
  const auto run_until_counted = [&](std::int64_t total) {
    while (tally.ok + tally.failed < total) io.run_one();
  };
  // The connection and its TLS handshake before the clock starts.
  asio::co_spawn(io, ask_doh(addr, pools, config, 1, &tally), asio::detached);
  run_until_counted(1);
  tally = {};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < in_flight; ++i) {
      asio::co_spawn(io, ask_doh(addr, pools, config, static_cast<std::uint16_t>(i + 1), &tally), asio::detached);
    }
    run_until_counted(tally.ok + tally.failed + in_flight);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations() * in_flight) / seconds;
  state.SetItemsProcessed(state.iterations() * in_flight);
  state.counters["failed"] = static_cast<double>(tally.failed);
  if (auto it = udp_rates().find(state.range(0)); it != udp_rates().end() && it->second > 0) {
    state.counters["ratio_to_udp"] = rate / it->second;
  }
  if (tally.failed != 0) state.SetLabel("some queries failed");
}
BENCHMARK(BM_DohQuery)->ArgName("in_flight")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
