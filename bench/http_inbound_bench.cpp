// Keep-alive GETs of a 1 KiB file from a local nginx, sent directly and
// through the HTTP proxy inbound (routed by the dispatcher in direct mode,
// one new upstream connection per request as the inbound forwards them).
// Reports requests per second for both and, at the end, the latency the
// proxy adds per request. Skipped when nginx is not installed.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "listener/http_inbound.h"
#include "tests/listener/http_inbound_peers.h"
#include "tests/proxy/proxy_peers.h"
#include "tunnel/tunnel.h"

namespace {

using namespace quarn;
using quarn::listener::test::ProxyUnderTest;
using quarn::listener::test::RawClient;

struct Setup {
  std::unique_ptr<proxy_test::NginxPeer> nginx;
  tunnel::Tunnel tunnel;
  std::unique_ptr<ProxyUnderTest> proxy;
};

Setup* setup() {
  static std::unique_ptr<Setup> s = []() -> std::unique_ptr<Setup> {
    if (!test_support::have_program(proxy_test::NginxPeer::kPath)) return nullptr;
    auto out = std::make_unique<Setup>();
    out->nginx = std::make_unique<proxy_test::NginxPeer>(1024);
    out->tunnel = tunnel::Tunnel::create(nullptr, nullptr);
    out->tunnel.set_mode(TunnelMode::Direct);
    out->proxy = std::make_unique<ProxyUnderTest>(listener::make_tunnel_http_dialer(out->tunnel));
    return out;
  }();
  return s.get();
}

// Mean seconds per request of the last run of each variant.
double g_direct_mean = 0;
double g_proxy_mean = 0;

// One GET on a kept-alive connection; false on any fault.
bool get(RawClient& client, const std::string& request) {
  client.send(request);
  std::string head = client.read_head();
  if (!head.starts_with("HTTP/1.1 200")) return false;
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("content-length: ");
  if (at == std::string::npos) return false;
  const std::size_t length = std::stoul(head.substr(at + 15));
  return client.read_exact(length).size() == length;
}

void run(benchmark::State& state, bool through_proxy) {
  Setup* s = setup();
  if (!s) {
    state.SkipWithError("nginx not installed");
    return;
  }
  const std::string authority = "127.0.0.1:" + std::to_string(s->nginx->port());
  const std::uint16_t port = through_proxy ? s->proxy->port() : s->nginx->port();
  auto client = std::make_unique<RawClient>(port);
  const std::string request = through_proxy
                                  ? "GET http://" + authority + "/blob HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"
                                  : "GET /blob HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::int64_t done = 0;
  for (auto _ : state) {
    if (!get(*client, request)) {
      // nginx ends a kept-alive connection after its request limit.
      client = std::make_unique<RawClient>(port);
      if (!get(*client, request)) {
        state.SkipWithError("request failed");
        return;
      }
    }
    ++done;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (through_proxy ? g_proxy_mean : g_direct_mean) = done ? seconds / static_cast<double>(done) : 0;
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_KeepAliveGetDirect(benchmark::State& state) { run(state, false); }
void BM_KeepAliveGetThroughProxy(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_KeepAliveGetDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KeepAliveGetThroughProxy)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_direct_mean > 0 && g_proxy_mean > 0) {
    std::printf("keep-alive GET 1 KiB: direct %.0f req/s (%.1f us), through the proxy %.0f req/s (%.1f us), "
                "added latency %.1f us per request\n",
                1 / g_direct_mean, g_direct_mean * 1e6, 1 / g_proxy_mean, g_proxy_mean * 1e6,
                (g_proxy_mean - g_direct_mean) * 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
