// REALITY beside plain TLS 1.3, in one run, against the in-process REALITY
// test server (tests/support/reality_server.h, on the patched BoringSSL):
// full handshakes per second and the bulk write rate of the BoringSSL and
// the native engine, each with X25519 and with the X25519MLKEM768 share.
// The baseline is the general backend (OpenSSL) against the same server
// serving the test PKI's leaf over plain TLS 1.3; every REALITY row prints
// its ratio to the baseline row of the same run.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>


#include "bench/tls_rates.h"
#include "tests/support/reality_server.h"
#include "tests/transport/test_pki.h"
#include "transport/tls_config.h"

namespace {

using quarn::test_support::RealityServerOptions;
using quarn::test_support::RealityTestServer;
using quarn::transport::RealityConfig;
using quarn::transport::RealityEngine;
using quarn::transport::TlsConfig;
using quarn::transport::TlsLayer;
using quarn::transport::testing::TestPki;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Servers {
  std::array<std::uint8_t, 32> priv{}, pub{};
  std::unique_ptr<RealityTestServer> reality;
  std::unique_ptr<RealityTestServer> plain;
  Servers() {
    std::tie(priv, pub) = RealityTestServer::key_pair();
    RealityServerOptions r;
    r.private_key = priv;
    r.short_ids = {{1}};
    r.sink = true;
    reality = std::make_unique<RealityTestServer>(r);
    const TestPki& pki = TestPki::get();
    RealityServerOptions p;
    p.plain_cert_pem = pki.leaf.cert_pem + pki.intermediate.cert_pem;
    p.plain_key_pem = pki.leaf.key_pem;
    plain = std::make_unique<RealityTestServer>(p);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

// Row 0 is the baseline; then boring and native, X25519 and hybrid.
struct Row {
  const char* label;
  bool reality;
  RealityEngine engine;
  bool hybrid;
};
constexpr Row kRows[] = {{"general TLS 1.3", false, RealityEngine::Boring, false},
                         {"boring X25519", true, RealityEngine::Boring, false},
                         {"boring hybrid", true, RealityEngine::Boring, true},
                         {"native X25519", true, RealityEngine::Native, false},
                         {"native hybrid", true, RealityEngine::Native, true}};

TlsLayer layer_for(const Row& row) {
  TlsConfig c;
  c.sni = "localhost";
  c.additional_roots.push_back(TestPki::get().root.der);
  if (row.reality) {
    c.fingerprint = "chrome";
    RealityConfig r;
    r.public_key = servers().pub;
    r.short_id = {1};
    r.engine = row.engine;
    r.support_x25519mlkem768 = row.hybrid;
    c.reality = r;
  }
  auto layer = TlsLayer::create(c);
  if (!layer) throw std::runtime_error(layer.error().to_string());
  return std::move(*layer);
}

std::uint16_t port_for(const Row& row) { return row.reality ? servers().reality->port() : servers().plain->port(); }

std::map<std::string, double>& baselines() {
  static std::map<std::string, double> b;
  return b;
}

void report(benchmark::State& state, const std::string& what, const Row& row, double rate) {
  if (!row.reality) {
    baselines()[what] = rate;
  } else if (auto it = baselines().find(what); it != baselines().end() && it->second > 0) {
    state.counters["x_general"] = rate / it->second;
  }
}

void BM_RealityHandshake(benchmark::State& state) {
  const Row& row = kRows[state.range(0)];
  state.SetLabel(row.label);
  const double rate = quarn::bench::handshake_rate(state, layer_for(row), port_for(row));
  if (rate >= 0) report(state, "handshake", row, rate);
}
BENCHMARK(BM_RealityHandshake)->DenseRange(0, 4)->MinTime(1.0)->UseRealTime();

void BM_RealityBulkWrite(benchmark::State& state) {
  const Row& row = kRows[state.range(0)];
  state.SetLabel(row.label);
  const double rate = quarn::bench::bulk_write_rate(state, layer_for(row), port_for(row));
  if (rate >= 0) report(state, "bulk", row, rate);
}
BENCHMARK(BM_RealityBulkWrite)->DenseRange(0, 4)->MinTime(1.0)->UseRealTime();

}  // namespace
