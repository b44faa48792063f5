#include "tun/netstack_conn.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>

#include <cerrno>

#include "tun/splice_adapters.h"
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

SpliceOffer NetstackConn::splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals) {
  // The prefix goes into the socket first; a socket that does not take it
  // all at once ends the attempt (the relay then delivers the rest). What
  // it took counts as uploaded, as the relay would have counted it.
  while (position_ < prefix_.size()) {
    const ssize_t n = ::send(fd.get(), prefix_.data() + position_, prefix_.size() - position_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      position_ += static_cast<std::size_t>(n);
      totals->uploaded.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    refresh_activity(*activity_);
    return SpliceOffer{nullptr, std::move(fd)};
  }
  const std::int64_t offset = static_cast<std::int64_t>(tunnel::monotonic_ms()) - stream_->engine_now_nanos() / 1'000'000;
  auto counter = std::make_shared<SpliceCounterAdapter>(std::move(totals), activity_, offset);
  TcpStream::SpliceAttempt attempt = stream_->engine_splice(std::move(fd), std::move(counter));
  if (auto* back = std::get_if<UniqueFd>(&attempt)) return SpliceOffer{nullptr, std::move(*back)};
  refresh_activity(*activity_);
  return SpliceOffer{std::move(std::get<0>(attempt)), UniqueFd()};
}

}  // namespace quarn::tun
