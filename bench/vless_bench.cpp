// Throughput of the VLESS outbound, 64 MiB written by the client per run:
//  - plain TLS to an in-process TLS sink (the baseline), and VLESS over TLS
//    to the same kind of sink;
//  - the VLESS encryption record stream over loopback TCP to a counting
//    sink, with AES-256-GCM and with ChaCha20-Poly1305;
//  - XTLS Vision over REALITY after the switch (an inner TLS stream to a TLS
//    sink, raw under the outer TLS), against plain TLS;
//  - VLESS through v2ray's plain VLESS inbound to a counting sink, one
//    stream, and Mux.Cool with 1, 8 and 64 sessions on one connection
//    sharing the 64 MiB (the single stream is their baseline).
// Each MB/s is printed with its ratio to its baseline of the same run. The
// sinks answer once everything came, so a run ends when the last byte is in.

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/blocking_io.h"
#include "common/base64.h"
#include "common/dial.h"
#include "proxy/vless_encryption.h"
#include "tests/proxy/transport_peers.h"
#include "tests/support/loopback_acceptor.h"
#include "tests/support/reality_server.h"
#include "tests/support/run_task.h"
#include "transport/socket_conn.h"
#include "transport/tls_roots.h"

namespace quarn {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using transport::testing::TlsTestServer;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- Sinks ------------------------------------------------------------------------------

// Reads `expect` bytes, answers `reply`, then reads until the client goes.
template <class Read, class Write>
void sink(std::size_t expect, const Bytes& reply, Read read, Write write) {
  std::vector<char> buf(256 << 10);
  std::size_t got = 0;
  while (got < expect) {
    const long n = read(buf.data(), buf.size());
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  if (!reply.empty() && !write(reply.data(), reply.size())) return;
  while (read(buf.data(), buf.size()) > 0) {
  }
}

void raw_sink(int fd, std::size_t expect, const Bytes& reply) {
  sink(
      expect, reply, [fd](char* p, std::size_t n) { return static_cast<long>(::recv(fd, p, n, 0)); },
      [fd](const std::uint8_t* p, std::size_t n) { return bench::write_all(fd, p, n); });
}

std::unique_ptr<TlsTestServer> tls_sink(std::size_t expect, Bytes reply) {
  return std::make_unique<TlsTestServer>([expect, reply](SSL* ssl, int) {
    sink(
        expect, reply, [ssl](char* p, std::size_t n) { return static_cast<long>(SSL_read(ssl, p, static_cast<int>(n))); },
        [ssl](const std::uint8_t* p, std::size_t n) { return SSL_write(ssl, p, static_cast<int>(n)) > 0; });
  });
}

// ---- Client -----------------------------------------------------------------------------

Task<void> write_then_await_answer(ProxyConn& conn, std::size_t total, std::size_t answer) {
  const Bytes chunk(kChunk, 0x5A);
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(kChunk, total - sent);
    auto w = co_await write_all(conn, ConstByteSpan(chunk).first(n));
    if (!w) throw std::runtime_error("write: " + w.error().to_string());
    sent += n;
  }
  if (auto f = co_await conn.poll_flush(); !f) throw std::runtime_error("flush: " + f.error().to_string());
  Bytes back(answer);
  auto r = co_await read_exact(conn, back);
  if (!r) throw std::runtime_error("answer: " + r.error().to_string());
}

Task<ConnPtr> tcp_to(std::uint16_t port) {
  auto socket = co_await connect_tcp_proxy_host(DialContext{}, "127.0.0.1", port);
  if (!socket) throw std::runtime_error("connect: " + socket.error().to_string());
  co_return transport::make_socket_conn(std::move(*socket));
}

Metadata to_port(std::uint16_t port) { return proxy_test::origin(port); }

Task<void> one_session(ProxyAdapter& proxy, std::uint16_t port, std::size_t bytes) {
  auto conn = co_await proxy.dial_tcp(to_port(port), DialContext{});
  if (!conn) throw std::runtime_error("dial: " + conn.error().to_string());
  co_await write_then_await_answer(**conn, bytes, 1);
}

// `sessions` dials through `proxy` at once, each writing its share.
Task<void> dial_and_write(ProxyAdapter& proxy, std::uint16_t port, std::size_t sessions) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
  std::size_t left = sessions;
  std::exception_ptr failure;
  for (std::size_t i = 0; i < sessions; ++i) {
    asio::co_spawn(
        ex, one_session(proxy, port, kTotal / sessions),
        [&](std::exception_ptr e) {
          if (e && !failure) failure = e;
          if (--left == 0) done.cancel();
        });
  }
  boost::system::error_code ec;
  co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (failure) std::rethrow_exception(failure);
}

// ---- Measuring ----------------------------------------------------------------------------

std::map<std::string, double>& baselines() {
  static std::map<std::string, double> b;
  return b;
}

// Runs `once` per iteration after one untimed run; reports MB/s and the ratio to `baseline` (or
// records the rate as the baseline `name`).
void measure(benchmark::State& state, const std::string& name, const std::string& baseline,
             const std::function<void()>& once) {
  // One untimed run first: contexts, caches and the peers warm up.
  try {
    once();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      once();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double rate = static_cast<double>(state.iterations() * kTotal) / seconds / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["MB/s"] = rate;
  if (baseline.empty()) {
    baselines()[name] = rate;
  } else if (auto it = baselines().find(baseline); it != baselines().end() && it->second > 0) {
    state.counters["ratio_to_" + baseline] = rate / it->second;
  }
}

// The adapters outlive every run's event loop: a Mux.Cool worker belongs to
// the loop it started on, so its pool must not go after that loop. They are
// kept until the process ends, never destroyed.
ProxyAdapter& vless_proxy(std::uint16_t port, const std::string& extra) {
  static auto* kept = new std::vector<ProxyPtr>;
  return *kept->emplace_back(proxy_test::build_proxy("name: b\ntype: vless\nserver: 127.0.0.1\nport: " + std::to_string(port) +
                                 "\nuuid: " + proxy_test::kVlessUuid + "\nservername: localhost\n" + extra));
}

// The VLESS request header to 127.0.0.1 (26 bytes) comes before the payload;
// the answer is the response header and one byte.
constexpr std::size_t kVlessHeader = 26;
const Bytes kVlessAnswer{0x00, 0x00, 0x01};

// TLS to the test leaf ("localhost").
transport::TlsLayer inner_tls() {
  transport::TlsConfig cfg;
  cfg.sni = "localhost";
  auto layer = transport::TlsLayer::create(std::move(cfg));
  if (!layer) throw std::runtime_error(layer.error().to_string());
  return std::move(*layer);
}

void BM_Tls(benchmark::State& state) {
  if (!transport::add_test_root(transport::testing::TestPki::get().root.der)) {
    state.SkipWithError("cannot trust the test root");
    return;
  }
  measure(state, "tls", "", [] {
    auto server = tls_sink(kTotal, {1});
    const transport::TlsLayer layer = inner_tls();
    test_support::run(
        [&]() -> Task<void> {
          auto stream = co_await layer.connect(co_await tcp_to(server->port()));
          if (!stream) throw std::runtime_error(stream.error().to_string());
          co_await write_then_await_answer(**stream, kTotal, 1);
        }(),
        std::chrono::seconds(120));
  });
}

void BM_VlessTls(benchmark::State& state) {
  measure(state, "vless_tls", "tls", [] {
    auto server = tls_sink(kTotal + kVlessHeader, kVlessAnswer);
    ProxyAdapter& proxy = vless_proxy(server->port(), "tls: true\n");
    test_support::run(dial_and_write(proxy, 9, 1), std::chrono::seconds(120));
  });
}

// The record stream alone: the keys stand in for a finished handshake.
void encrypted(benchmark::State& state, bool use_aes, const char* name) {
  const Bytes key(96, 7);
  const Bytes up(1216, 1);
  const Bytes down(1120, 2);
  // The server's empty padding block and a record of one byte.
  vless_crypto::AeadState server(down, key, use_aes);
  Bytes answer = *server.seal({}, {});
  const Bytes header{0x17, 0x03, 0x03, 0x00, 0x11};
  answer.insert(answer.end(), header.begin(), header.end());
  const Bytes one = *server.seal(Bytes{1}, header);
  answer.insert(answer.end(), one.begin(), one.end());
  const std::size_t records = (kTotal + vless::encryption::kMaxRecordPlaintext - 1) /
                              vless::encryption::kMaxRecordPlaintext;
  const std::size_t wire = kTotal + records * (vless::encryption::kRecordHeader + 16);
  measure(state, name, "tls", [&] {
    test_support::LoopbackAcceptor sink_server([&](int fd) { raw_sink(fd, wire, answer); }, "sink");
    test_support::run(
        [&]() -> Task<void> {
          vless::encryption::StreamKeys keys{.connection_key = {},
                                             .send = vless_crypto::AeadState(up, key, use_aes),
                                             .receive = std::nullopt,
                                             .send_mask = nullptr,
                                             .receive_mask = nullptr,
                                             .use_aes = use_aes,
                                             .random_mask = false};
          keys.receive.emplace(down, key, use_aes);
          vless::encryption::EncryptedStream stream(co_await tcp_to(sink_server.port()), std::move(keys), 16);
          co_await write_then_await_answer(stream, kTotal, 1);
        }(),
        std::chrono::seconds(120));
  });
}

void BM_EncryptedAes256Gcm(benchmark::State& state) { encrypted(state, true, "encrypted_aes"); }
void BM_EncryptedChaCha20Poly1305(benchmark::State& state) { encrypted(state, false, "encrypted_chacha"); }

// XTLS Vision over REALITY (the BoringSSL engine): the inner TLS stream to a
// TLS sink leaves the outer TLS at the switch and runs raw; the REALITY test
// server serves Vision and copies the raw bytes on.
void BM_VisionRealityRaw(benchmark::State& state) {
  static const auto keys = test_support::RealityTestServer::key_pair();
  const std::array<std::uint8_t, 16> user{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                          0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};  // kVlessUuid
  measure(state, "vision", "tls", [&] {
    auto origin = tls_sink(kTotal, {1});
    test_support::RealityTestServer reality(
        {.private_key = keys.first, .short_ids = {{0x12, 0x34}}, .decoy_port = origin->port(), .vision_user = user});
    ProxyAdapter& proxy =
        vless_proxy(reality.port(), "tls: true\nflow: xtls-rprx-vision\nclient-fingerprint: chrome\n"
                                    "reality-opts: {public-key: " +
                                        base64_url_encode_nopad(keys.second) + ", short-id: '1234', engine: boring}\n");
    const transport::TlsLayer layer = inner_tls();
    test_support::run(
        [&]() -> Task<void> {
          auto conn = co_await proxy.dial_tcp(to_port(origin->port()), DialContext{});
          if (!conn) throw std::runtime_error("dial: " + conn.error().to_string());
          auto inner = co_await layer.connect(std::move(*conn));
          if (!inner) throw std::runtime_error("inner TLS: " + inner.error().to_string());
          co_await write_then_await_answer(**inner, kTotal, 1);
        }(),
        std::chrono::seconds(120));
    // Every byte after the switch ran outside the outer TLS.
    const auto log = reality.vision_log();
    if (std::find(log.begin(), log.end(), "direct c2s") == log.end()) throw std::runtime_error("no raw switch");
  });
}

// Through v2ray: one stream without Mux.Cool, then the sessions.
proxy_test::V2rayPeer& v2ray() {
  static proxy_test::V2rayPeer peer(proxy_test::V2rayPeer::Protocol::Vless);
  return peer;
}

void through_v2ray(benchmark::State& state, std::size_t sessions, bool mux) {
  const std::string name = mux ? "mux_" + std::to_string(sessions) : "v2ray";
  measure(state, name, mux ? "v2ray" : "", [&] {
    test_support::LoopbackAcceptor sink_server([&](int fd) { raw_sink(fd, kTotal / sessions, {1}); }, "sink");
    ProxyAdapter& proxy = vless_proxy(
        v2ray().plain(), mux ? "mux: {enabled: true, max-connections: 1, max-streams: 64}\n" : "");
    test_support::run(dial_and_write(proxy, sink_server.port(), sessions), std::chrono::seconds(120));
  });
}

void BM_VlessV2ray(benchmark::State& state) { through_v2ray(state, 1, false); }
void BM_MuxCool(benchmark::State& state) { through_v2ray(state, static_cast<std::size_t>(state.range(0)), true); }

BENCHMARK(BM_Tls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VlessTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncryptedAes256Gcm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncryptedChaCha20Poly1305)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VisionRealityRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VlessV2ray)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MuxCool)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quarn
