#include "common/proxy.h"

#include <algorithm>

namespace quarn {

Task<IoResult<void>> ProxyConn::poll_flush() { co_return IoResult<void>{}; }

Task<IoResult<std::size_t>> ProxyConn::poll_write_vectored(std::span<const ConstByteSpan> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) co_return co_await poll_write(b);
  }
  co_return std::size_t{0};
}

SpliceOffer ProxyConn::splice_to_engine(UniqueFd fd, std::shared_ptr<SpliceTotals> totals) {
  totals.reset();  // release our reference to the shared state
  SpliceOffer offer;
  offer.declined = std::move(fd);
  return offer;
}

Task<GatherResult> ProxyConn::poll_gather_write(GatherSink&) { co_return GatherResult::not_handled(); }

Task<QResult<bool>> ProxyPacketConn::wait_readable() { co_return false; }

std::optional<QResult<void>> ProxyPacketConn::try_write_packets(ConstByteSpan, std::size_t, SocketAddr) {
  return std::nullopt;
}

Task<IoResult<void>> write_all(ProxyConn& stream, ConstByteSpan data) {
  while (!data.empty()) {
    auto n = co_await stream.poll_write(data);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    data = data.subspan(std::min(*n, data.size()));
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> read_exact(ProxyConn& stream, ByteSpan buf) {
  while (!buf.empty()) {
    auto n = co_await stream.poll_read(buf);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return io_fail(IoErrorKind::UnexpectedEof, "early eof");
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return IoResult<void>{};
}

QuarnError ProxyAdapter::not_supported_error(std::string_view operation) const {
  return QuarnError::not_supported(std::string(name()) + ": " + std::string(operation) + " not supported");
}

Task<QResult<ConnPtr>> ProxyAdapter::connect_over(ConnPtr stream, const Metadata&, const DialContext&) {
  stream.reset();
  co_return fail(not_supported_error("connect_over"));
}

Task<QResult<PacketConnPtr>> ProxyAdapter::connect_udp_over(ConnPtr stream, const Metadata&, const DialContext&) {
  stream.reset();
  co_return fail(not_supported_error("connect_udp_over"));
}

Task<QResult<ConnPtr>> ProxyAdapter::connect_over_packet(PacketConnPtr packet, const Metadata&,
                                                         const DialContext&) {
  packet.reset();
  co_return fail(not_supported_error("connect_over_packet"));
}

Task<QResult<PacketConnPtr>> ProxyAdapter::connect_udp_over_packet(PacketConnPtr packet, const Metadata&,
                                                                   const DialContext&) {
  packet.reset();
  co_return fail(not_supported_error("connect_udp_over_packet"));
}

}  // namespace quarn
