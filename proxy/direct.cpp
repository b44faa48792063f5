#include "proxy/direct.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/dial.h"
#include "common/text.h"
#include "proxy/direct_nodelay.h"
#include "quic/plain_udp_socket.h"
#include "transport/socket_conn.h"

namespace quarn {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// "host:port", with an IPv6 literal host in square brackets.
std::string join_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A host that is an IP literal as a whole: IPv4 first, then IPv6 (no
// brackets, no zone).
std::optional<IpAddr> literal_host(std::string_view host) {
  if (auto v4 = IpAddr::parse_v4(host)) return v4;
  return IpAddr::parse_v6(host);
}

IoError timed_out(const SocketAddr& candidate, Duration timeout) {
  return IoError(IoErrorKind::TimedOut, fmt::format("direct: connect to {} timed out after {}", candidate.to_string(),
                                                    format_duration(timeout)));
}

// Connects with an optional deadline over the whole connect; the timeout
// error names `named`.
Task<IoResult<tcp::socket>> connect_bounded(Task<IoResult<tcp::socket>> connect, std::optional<Duration> timeout,
                                            SocketAddr named) {
  if (!timeout) co_return co_await std::move(connect);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
  auto wait = timer.async_wait(kAwait);
  auto raced_op = std::move(connect) || std::move(wait);
  auto raced = co_await std::move(raced_op);
  if (raced.index() == 1) co_return Unexpected<IoError>{timed_out(named, *timeout)};
  co_return std::get<0>(std::move(raced));
}

// ---- DirectPacketConn ---------------------------------------------------------

class DirectPacketConn final : public ProxyPacketConn {
 public:
  explicit DirectPacketConn(udp::socket socket)
      : socket_(std::move(socket)), segments_(quic::transmit_segments(socket_.native_handle())) {
    boost::system::error_code ec;
    v6_ = socket_.local_endpoint(ec).address().is_v6();
    // try_write_packets must not block.
    socket_.non_blocking(true, ec);
  }

  // Received with MSG_TRUNC, which makes the kernel report a datagram's
  // whole length: one longer than the buffer is reported as truncated
  // instead of arriving cut without a word. The receive is the reactor's
  // own (tried at once, then under its lock when the socket turns
  // readable), so no datagram that arrives while it starts waiting is
  // missed on a loop that several threads run.
  Task<QResult<PacketFrom>> read_packet(ByteSpan buf) override {
    udp::endpoint from;
    const asio::mutable_buffer b(buf.data(), buf.size());
    auto [ec, n] = co_await socket_.async_receive_from(b, from, MSG_TRUNC, kAwait);
    if (ec) co_return fail(QuarnError::io(io_error_from(ec)));
    SocketAddr source = from_endpoint(from);
    // A dual-stack socket reports IPv4 senders as mapped addresses.
    if (auto v4 = source.ip().to_v4_mapped()) source = SocketAddr(*v4, source.port());
    const bool truncated = n > buf.size();
    co_return PacketFrom{truncated ? buf.size() : n, source, truncated};
  }

  Task<QResult<bool>> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, kAwait);
    if (ec) co_return fail(QuarnError::io(io_error_from(ec)));
    co_return true;
  }

  Task<QResult<std::size_t>> write_packet(ConstByteSpan data, SocketAddr destination) override {
    const asio::const_buffer b(data.data(), data.size());
    auto [ec, n] = co_await socket_.async_send_to(b, to_udp_endpoint(reachable(destination)), kAwait);
    if (ec) co_return fail(QuarnError::io(io_error_from(ec)));
    co_return n;
  }

  // Segmented sends go out as one UDP_SEGMENT send where the kernel has it.
  std::optional<QResult<void>> try_write_packets(ConstByteSpan data, std::size_t segment,
                                                 SocketAddr destination) override {
    const quic::Transmit t{reachable(destination), data, segment};
    auto sent = quic::send_transmit(socket_.native_handle(), t, segments_);
    if (!sent) return QResult<void>(fail(QuarnError::io(std::move(sent).error())));
    return QResult<void>{};
  }

  QResult<SocketAddr> local_addr() const override {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return fail(QuarnError::io(io_error_from(ec)));
    return from_endpoint(ep);
  }

  // The socket closes when the connection is dropped.
  QResult<void> close() override { return {}; }

 private:
  // IPv4 destinations are reached through a dual-stack socket as mapped
  // addresses.
  SocketAddr reachable(const SocketAddr& destination) const {
    if (!v6_ || !destination.is_v4()) return destination;
    const auto& b = destination.ip().bytes();
    std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[0], b[1], b[2], b[3]};
    return SocketAddr(IpAddr::v6(mapped), destination.port());
  }

  udp::socket socket_;
  std::atomic<std::size_t> segments_;
  bool v6_ = false;
};

IoResult<void> ensure_send_buffer(int fd) {
  const int requested = kDirectUdpSendBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &requested, sizeof requested) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  int actual = 0;
  socklen_t len = sizeof actual;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &actual, &len) != 0) return Unexpected<IoError>{IoError::last_os_error()};
  if (actual < kMaxUdpDatagramPayload) {
    return io_fail(IoErrorKind::Other,
                   fmt::format("DIRECT UDP SO_SNDBUF cannot cover a maximum-size datagram: requested {} bytes, "
                               "actual {} bytes",
                               requested, actual));
  }
  return {};
}

}  // namespace

std::vector<IpAddr> filter_ip_families(std::vector<IpAddr> addresses, bool ipv6_enabled) {
  if (ipv6_enabled) return addresses;
  std::erase_if(addresses, [](const IpAddr& ip) { return !ip.is_v4(); });
  return addresses;
}

IoResult<void> configure_direct_tcp_stream(int fd, bool configured) {
  auto nodelay = initialize_desktop_direct_tcp_nodelay(configured);
  if (!nodelay) return io_fail(IoErrorKind::InvalidInput, nodelay.error());
  const int on = *nodelay ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return Unexpected<IoError>{IoError::last_os_error()};
  }
  return {};
}

DirectAdapter::DirectAdapter(std::optional<std::uint32_t> routing_mark, std::optional<Duration> connect_timeout,
                             std::shared_ptr<DirectResolver> resolver)
    : routing_mark_(routing_mark), connect_timeout_(connect_timeout), resolver_(std::move(resolver)) {}

Task<QResult<std::vector<SocketAddr>>> DirectAdapter::tcp_candidates(const Metadata& metadata,
                                                                     const DialContext& ctx) const {
  const std::uint16_t port = metadata.destination_port;
  if (metadata.destination_ip) co_return std::vector<SocketAddr>{SocketAddr(*metadata.destination_ip, port)};
  std::string host(metadata.host.view());
  if (auto ip = literal_host(host)) co_return std::vector<SocketAddr>{SocketAddr(*ip, port)};
  if (host.empty()) co_return fail(QuarnError::proxy("direct: metadata has no destination"));

  if (!resolver_) {
    auto addrs = co_await resolve_host_all(ctx, host, port);
    if (addrs) co_return std::move(*addrs);
    const IoError& e = addrs.error();
    // The empty answer of the lookup helper.
    if (e.kind() == IoErrorKind::InvalidInput && !e.is_os_error() &&
        e.message() == fmt::format("resolve: no address for {}:{}", host, port)) {
      co_return fail(QuarnError::dns(fmt::format("direct: no address for {}", join_host_port(host, port))));
    }
    co_return fail(QuarnError::io(std::move(addrs).error()));
  }

  std::vector<IpAddr> found;
  if (auto hosts = resolver_->lookup_hosts_all(host); hosts && !hosts->empty()) {
    found = std::move(*hosts);
  } else if (auto cached = resolver_->cache_get(host)) {
    if (cached->empty()) co_return fail(QuarnError::dns(fmt::format("direct: failed to resolve {}", host)));
    found = std::move(*cached);
  } else {
    auto looked_up = co_await resolver_->lookup_actual_all(host);
    if (!looked_up) co_return fail(QuarnError::dns(fmt::format("direct: failed to resolve {}", host)));
    found = std::move(*looked_up);
  }
  found = filter_ip_families(std::move(found), resolver_->ipv6());
  if (found.empty()) co_return fail(QuarnError::dns(fmt::format("direct: no address for {}", host)));
  std::vector<SocketAddr> out;
  out.reserve(found.size());
  for (const IpAddr& ip : found) out.emplace_back(ip, port);
  co_return out;
}

namespace {

// A connected socket of the DIRECT outbound, configured as a stream.
QResult<ConnPtr> direct_stream(tcp::socket socket, bool nodelay) {
  if (auto r = configure_direct_tcp_stream(socket.native_handle(), nodelay); !r) {
    return fail(QuarnError::io(std::move(r).error()));
  }
  return transport::make_socket_conn(std::move(socket), /*engine_splice=*/true);
}

}  // namespace

Task<QResult<ConnPtr>> DirectAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  const RuntimeTuning tuning = runtime_tuning();
  const std::optional<Duration> timeout = connect_timeout_ ? connect_timeout_ : tuning.dial_timeout;

  // A destination address is the one candidate: dialled straight, with the
  // full timeout, without building a candidate list.
  if (metadata.destination_ip) {
    const SocketAddr destination(*metadata.destination_ip, metadata.destination_port);
    auto socket = co_await connect_bounded(connect_tcp(destination), timeout, destination);
    if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
    co_return direct_stream(std::move(*socket), tuning.direct_nodelay);
  }

  auto candidates = co_await tcp_candidates(metadata, ctx);
  if (!candidates) co_return fail(std::move(candidates).error());

  if (!routing_mark_) {
    if (candidates->empty()) co_return fail(QuarnError::proxy("direct: no resolved address"));
    const SocketAddr first = candidates->front();
    auto connect = connect_tcp_candidates(std::move(*candidates));
    auto socket = co_await connect_bounded(std::move(connect), timeout, first);
    if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
    co_return direct_stream(std::move(*socket), tuning.direct_nodelay);
  }

  // With a routing mark: one candidate at a time, each with the full timeout.
  std::optional<IoError> last;
  for (const SocketAddr& candidate : *candidates) {
    auto connect = connect_tcp(candidate);
    auto socket = co_await connect_bounded(std::move(connect), timeout, candidate);
    if (!socket) {
      last = std::move(socket).error();
      continue;
    }
    co_return direct_stream(std::move(*socket), tuning.direct_nodelay);
  }
  if (last) co_return fail(QuarnError::io(std::move(*last)));
  co_return fail(QuarnError::proxy("direct: no reachable address"));
}

Task<QResult<PacketConnPtr>> DirectAdapter::dial_udp(const Metadata& metadata, const DialContext&) {
  std::optional<IpAddr> destination = metadata.destination_ip;
  if (!destination) destination = literal_host(metadata.host.view());

  IoResult<udp::socket> socket = Unexpected<IoError>{IoError()};
  if (destination) {
    BindAddr wildcard(destination->is_v6() ? "[::]:0" : "0.0.0.0:0");
    const IpAddr target = *destination;
    socket = co_await bind_udp_for_destination(std::move(wildcard), target);
  } else {
    BindAddr wildcard("0.0.0.0:0");
    socket = co_await bind_udp(std::move(wildcard));
  }
  if (!socket) co_return fail(QuarnError::io(std::move(socket).error()));
  if (auto r = ensure_send_buffer(socket->native_handle()); !r) co_return fail(QuarnError::io(std::move(r).error()));
  co_return PacketConnPtr(std::make_shared<DirectPacketConn>(std::move(*socket)));
}

Task<QResult<ConnPtr>> DirectAdapter::connect_over(ConnPtr stream, const Metadata&, const DialContext&) {
  co_return std::move(stream);
}

}  // namespace quarn
