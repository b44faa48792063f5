#pragma once
// The connection through which the dispatcher sees a TCP flow that a TUN
// packet stack terminated: it replays the bytes the sniffer already read
// (the prefix) before anything else, keeps the flow's activity stamp
// current for the idle watcher and the cap eviction, and, for the own
// engine's flows, writes received bytes straight out of the engine's
// receive buffer into the outbound connection (the gather write).

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/proxy.h"
#include "tun/netstack.h"

namespace quarn::tun {

// A flow's last activity in milliseconds of the monotonic clock, shared by
// its registry entry, its task and its connection.
using ActivityStamp = std::shared_ptr<std::atomic<std::uint64_t>>;

// Stores the monotonic clock's now into the stamp.
void refresh_activity(std::atomic<std::uint64_t>& stamp) noexcept;

class NetstackConn final : public ProxyConn {
 public:
  NetstackConn(std::unique_ptr<TcpStream> stream, std::vector<std::uint8_t> prefix, ActivityStamp activity);

  Task<IoResult<std::size_t>> poll_read(ByteSpan buf) override;
  Task<IoResult<std::size_t>> poll_write(ConstByteSpan data) override;
  Task<IoResult<void>> poll_flush() override;
  Task<IoResult<void>> poll_shutdown() override;
  // Writes only the first non-empty slice.
  Task<IoResult<std::size_t>> poll_write_vectored(std::span<const ConstByteSpan> bufs) override;
  bool is_write_vectored() const override { return false; }
  Task<GatherResult> poll_gather_write(GatherSink& sink) override;
  // Replays the pending prefix into the socket without waiting, then hands
  // the socket to the engine; the socket back when either fails.
  SpliceOffer splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals) override;

  // Prefix bytes not delivered yet (tests).
  std::size_t prefix_pending() const noexcept { return prefix_.size() - position_; }

 private:
  std::unique_ptr<TcpStream> stream_;
  std::vector<std::uint8_t> prefix_;
  std::size_t position_ = 0;
  ActivityStamp activity_;
};

}  // namespace quarn::tun
