#include "tun/netstack_conn.h"

#include <algorithm>
#include <cstring>

#include "tunnel/udp_nat.h"

namespace quarn::tun {

void refresh_activity(std::atomic<std::uint64_t>& stamp) noexcept {
  stamp.store(tunnel::monotonic_ms(), std::memory_order_relaxed);
}

NetstackConn::NetstackConn(std::unique_ptr<TcpStream> stream, std::vector<std::uint8_t> prefix,
                           ActivityStamp activity)
    : stream_(std::move(stream)), prefix_(std::move(prefix)), activity_(std::move(activity)) {}

Task<IoResult<std::size_t>> NetstackConn::poll_read(ByteSpan buf) {
  if (position_ < prefix_.size() && !buf.empty()) {
    const std::size_t n = std::min(prefix_.size() - position_, buf.size());
    std::memcpy(buf.data(), prefix_.data() + position_, n);
    position_ += n;
    refresh_activity(*activity_);
    co_return n;
  }
  auto r = co_await stream_->read(buf);
  if (r && *r > 0) refresh_activity(*activity_);
  co_return r;
}

Task<IoResult<std::size_t>> NetstackConn::poll_write(ConstByteSpan data) {
  auto r = co_await stream_->write(data);
  if (r && *r > 0) refresh_activity(*activity_);
  co_return r;
}

Task<IoResult<void>> NetstackConn::poll_flush() { return stream_->flush(); }

Task<IoResult<void>> NetstackConn::poll_shutdown() { return stream_->shutdown(); }

Task<IoResult<std::size_t>> NetstackConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  ConstByteSpan first;
  for (const ConstByteSpan& b : bufs) {
    if (!b.empty()) {
      first = b;
      break;
    }
  }
  return poll_write(first);
}

Task<GatherResult> NetstackConn::poll_gather_write(GatherSink& sink) {
  if (position_ < prefix_.size()) {
    const ConstByteSpan pending(prefix_.data() + position_, prefix_.size() - position_);
    auto r = co_await sink.write(pending);
    if (!r) co_return GatherResult::failed(std::move(r.error()));
    if (*r == 0) {
      co_return GatherResult::failed(IoError(IoErrorKind::WriteZero, "remote accepted none of the sniffed prefix"));
    }
    position_ += std::min(*r, pending.size());
    refresh_activity(*activity_);
    co_return GatherResult::wrote(*r);
  }
  if (stream_->kind() != StackKind::Quarn || !gather_enabled()) co_return GatherResult::not_handled();
  GatherResult g = co_await stream_->gather_write(sink);
  if (g.status == GatherResult::Status::Written && g.written > 0) refresh_activity(*activity_);
  co_return g;
}

}  // namespace quarn::tun
