#pragma once
// The runner driven through its channels as the desktop TUN host drives
// it, for the runner's tests: an engine access without a dispatcher, one
// run on the test's loop with its channels, waits without blocking the loop,
// and readers of the TCP segments that come out.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sleep.h"
#include "netstack/wire.h"
#include "tests/netstack/engine_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tun/flow.h"
#include "tun/runner.h"

namespace quarn::tun::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::test::kPeer4;
using netstack::test::TcpSpec;
using netstack::test::tcp_frame;
using netstack::test::ipv4_fragments;

class NoEngine final : public EngineAccess {
 public:
  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return nullptr; }
  std::shared_ptr<dns::Resolver> resolver() const override { return nullptr; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return nullptr; }
  bool ipv6_enabled() const override { return ipv6; }
  std::optional<IpAddr> destination_override(const IpAddr&) const override { return std::nullopt; }
  bool ipv6 = true;
};

// One run of the runner on the test's loop, with its channels.
struct RunnerRun {
  Sender<FrameBatch> to_runner;
  Receiver<IpPacket> from_runner;
  CancelToken cancel;
  OneshotReceiver<ReadyReport> ready;
  std::shared_ptr<std::optional<IoResult<void>>> result = std::make_shared<std::optional<IoResult<void>>>();
};

inline RunnerRun start_run(const asio::any_io_executor& ex, PacketStackConfig config,
                           std::shared_ptr<EngineAccess> engine = std::make_shared<NoEngine>()) {
  RunnerRun run;
  auto [in_tx, in_rx] = make_channel<FrameBatch>(64);
  auto [out_tx, out_rx] = make_channel<IpPacket>(1024);
  auto [ready_tx, ready_rx] = make_oneshot<ReadyReport>();
  run.to_runner = std::move(in_tx);
  run.from_runner = std::move(out_rx);
  run.ready = std::move(ready_rx);
  asio::co_spawn(ex,
                 [](std::shared_ptr<EngineAccess> engine, Receiver<FrameBatch> in, Sender<IpPacket> out,
                    CancelToken cancel, OneshotSender<ReadyReport> ready, PacketStackConfig config,
                    std::shared_ptr<std::optional<IoResult<void>>> result) -> Task<void> {
                   *result = co_await run_packet_stack_with_config(std::move(engine), std::move(in), std::move(out),
                                                                   std::move(cancel), std::move(ready),
                                                                   std::move(config));
                 }(std::move(engine), std::move(in_rx), std::move(out_tx), run.cancel, std::move(ready_tx),
                   std::move(config), run.result),
                 asio::detached);
  return run;
}

// The next packet out of the runner within `limit`.
inline Task<std::optional<IpPacket>> next_packet(Receiver<IpPacket>& rx, std::chrono::milliseconds limit = 5000ms) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (rx.recv() || sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

inline Task<bool> until_done(const RunnerRun& run, std::chrono::milliseconds limit = 10000ms) {
  co_await test_support::eventually([&run] { return run.result->has_value(); }, limit, 2ms);
  co_return run.result->has_value();
}

// Sends one frame as a batch of its own. (Named values only: GCC 12
// mishandles braced lists in a coroutine's awaited call.)
inline Task<bool> send_frame(RunnerRun& run, std::vector<std::uint8_t> frame) {
  FrameBatch batch;
  batch.push_back(netstack::Packet::copy_of(frame));
  co_return co_await run.to_runner.send(std::move(batch));
}

inline std::uint32_t tcp_seq(ConstByteSpan f) {
  const std::size_t ihl = (f[0] >> 4) == 4 ? std::size_t(f[0] & 0x0f) * 4 : 40;
  return wire::get32(f.data() + ihl + 4);
}
inline std::uint8_t tcp_flags(ConstByteSpan f) {
  const std::size_t ihl = (f[0] >> 4) == 4 ? std::size_t(f[0] & 0x0f) * 4 : 40;
  return f[ihl + 13];
}

// A client port whose flow `tcp_flow_shard` gives to `shard` of `shards`.
inline TcpSpec syn_for_shard(std::size_t shard, std::size_t shards) {
  TcpSpec syn;
  for (std::uint16_t port = 40000;; ++port) {
    syn.src = SocketAddr(kPeer4.ip(), port);
    if (tcp_flow_shard(tcp_frame(syn), shards) == shard) return syn;
  }
}

// Waits until the capture holds a message starting with `prefix`.
inline Task<bool> logged(const test_support::LogCapture& logs, std::string prefix,
                         std::chrono::milliseconds limit = 10000ms) {
  co_return co_await test_support::eventually([&] { return !logs.starting_with(prefix).empty(); }, limit, 2ms);
}

// Completes the handshake of `syn` (sent already) given its SYN-ACK.
inline std::vector<std::uint8_t> handshake_ack(const TcpSpec& syn, const IpPacket& syn_ack) {
  TcpSpec ack = syn;
  ack.seq = syn.seq + 1;
  ack.ack = tcp_seq(syn_ack.bytes()) + 1;
  ack.flags = wire::kTcpAck;
  ack.options.clear();
  return tcp_frame(ack);
}

}  // namespace quarn::tun::test
