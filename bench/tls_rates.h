#pragma once
// The two measurements the TLS benchmarks share, over one layer and one
// loopback port: full handshakes per second, and the bulk write rate in MB/s
// of one stream writing 4 MiB per iteration. Each returns a negative value
// (and marks the benchmark) when a handshake or write failed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/proxy.h"
#include "tests/support/run_task.h"
#include "tests/transport/tls_test_peers.h"
#include "transport/tls_config.h"

namespace quarn::bench {

inline Task<ConnPtr> open_tls(const transport::TlsLayer& layer, std::uint16_t port) {
  auto lower = co_await transport::testing::dial(port);
  if (!lower) co_return nullptr;
  auto conn = co_await layer.connect(std::move(lower).value());
  co_return conn ? std::move(*conn) : nullptr;
}

inline double handshake_rate(benchmark::State& state, const transport::TlsLayer& layer, std::uint16_t port) {
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The connection goes with the task, before its event loop.
    const bool ok = test_support::run([](const transport::TlsLayer& l, std::uint16_t p) -> Task<bool> {
      co_return static_cast<bool>(co_await open_tls(l, p));
    }(layer, port));
    if (!ok) ++failed;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / seconds;
  state.counters["handshakes_per_s"] = rate;
  if (failed != 0) {
    state.SkipWithError("handshakes failed");
    return -1;
  }
  return rate;
}

inline double bulk_write_rate(benchmark::State& state, const transport::TlsLayer& layer, std::uint16_t port) {
  boost::asio::io_context io;
  auto conn_future = boost::asio::co_spawn(io, open_tls(layer, port), boost::asio::use_future);
  io.run();
  io.restart();
  ConnPtr conn = conn_future.get();
  if (!conn) {
    state.SkipWithError("handshake failed");
    return -1;
  }
  const std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
  constexpr int kChunksPerRound = 64;  // 4 MiB
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto f = boost::asio::co_spawn(
        io,
        [](ProxyConn& c, const std::vector<std::uint8_t>& bytes) -> Task<bool> {
          for (int i = 0; i < kChunksPerRound; ++i) {
            if (!co_await write_all(c, ConstByteSpan(bytes.data(), bytes.size()))) co_return false;
          }
          co_return static_cast<bool>(co_await c.poll_flush());
        }(*conn, chunk),
        boost::asio::use_future);
    io.run();
    io.restart();
    if (!f.get()) {
      state.SkipWithError("write failed");
      return -1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(state.iterations()) * kChunksPerRound * static_cast<double>(chunk.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double rate = bytes / seconds / 1e6;
  state.counters["MB_per_s"] = rate;
  conn.reset();
  io.run();
  return rate;
}

}  // namespace quarn::bench
