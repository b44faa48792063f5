#include "quic/plain_udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/asio_glue.h"
#include "common/log.h"

namespace quarn::quic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kPlainUdpSocketTarget = "quarn_quic::udp";
constexpr std::size_t kMaxSegments = kMaxUdpSegments;
// Messages per recvmmsg call.
constexpr std::size_t kRecvBatch = 32;

bool gso_refused(int err) noexcept { return err == EIO || err == EINVAL; }

class PlainUdpSocket final : public UdpSocket {
 public:
  PlainUdpSocket(udp::socket socket, PlainUdpOptions options) : socket_(std::move(socket)), options_(options) {
    const int fd = socket_.native_handle();
    const bool v6 = socket_.local_endpoint().address().is_v6();

    int probe = v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
    if (options_.probe_mtu) {
      if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &probe,
                       sizeof probe) == 0) {
        may_fragment_ = false;
      } else {
        log_refused("IP_MTU_DISCOVER", errno);
      }
    }
    if (v6 && options_.probe_mtu) {
      // A dual-stack socket also sends IPv4; a failure here only matters for that.
      int probe4 = IP_PMTUDISC_PROBE;
      (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe4, sizeof probe4);
    }

    send_segments_.store(transmit_segments(fd), std::memory_order_relaxed);
    int on = 1;
    if (options_.gro) {
      if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
        recv_segments_ = kMaxSegments;
      } else {
        log_refused("UDP_GRO", errno);
      }
    }
  }

  IoResult<void> try_send(const Transmit& t) override {
    return send_transmit(socket_.native_handle(), t, send_segments_, options_.sendmsg);
  }

  Task<IoResult<void>> writable() override {
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
    co_return IoResult<void>{};
  }

  Task<IoResult<std::size_t>> recv(std::span<ByteSpan> buffers, std::span<RecvMeta> meta) override {
    const std::size_t n = std::min({buffers.size(), meta.size(), kRecvBatch});
    if (n == 0) co_return std::size_t{0};
    for (;;) {
      auto r = try_recv(buffers.first(n), meta.first(n));
      if (r || r.error().kind() != IoErrorKind::WouldBlock) co_return r;
      auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Unexpected<IoError>{io_error_from(ec)};
    }
  }

  IoResult<SocketAddr> local_addr() const override {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return Unexpected<IoError>{io_error_from(ec)};
    return from_endpoint(ep);
  }
  std::size_t max_transmit_segments() const override { return send_segments_.load(std::memory_order_relaxed); }
  std::size_t max_receive_segments() const override { return recv_segments_; }
  bool may_fragment() const override { return may_fragment_; }
  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  static void log_refused(std::string_view option, int err) {
    log::emit(log::Level::Debug, kPlainUdpSocketTarget, "UDP socket option refused",
              {log::field("option", option), log::field("error", IoError::from_errno(err).to_string())});
  }

  IoResult<std::size_t> try_recv(std::span<ByteSpan> buffers, std::span<RecvMeta> meta) {
    std::array<mmsghdr, kRecvBatch> msgs{};
    std::array<iovec, kRecvBatch> iovs{};
    std::array<sockaddr_storage, kRecvBatch> names{};
    struct alignas(cmsghdr) Control {
      char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kRecvBatch> controls{};
    const std::size_t n = buffers.size();
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {buffers[i].data(), buffers[i].size()};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = &names[i];
      h.msg_namelen = sizeof names[i];
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = controls[i].bytes;
      h.msg_controllen = sizeof controls[i].bytes;
    }
    int got;
    do {
      got = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return io_fail_errno(errno);
    for (int i = 0; i < got; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      RecvMeta& m = meta[i];
      m.source = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&names[i])).value_or(SocketAddr{});
      m.len = std::min<std::size_t>(msgs[i].msg_len, buffers[i].size());
      m.stride = m.len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int stride = 0;
          std::memcpy(&stride, CMSG_DATA(cm), sizeof stride);
          if (stride > 0) m.stride = static_cast<std::size_t>(stride);
        }
      }
    }
    return static_cast<std::size_t>(got);
  }

  udp::socket socket_;
  PlainUdpOptions options_;
  std::atomic<std::size_t> send_segments_{1};
  std::size_t recv_segments_ = 1;
  bool may_fragment_ = true;
};

}  // namespace

std::size_t transmit_segments(int fd) noexcept {
  int segment = 0;
  socklen_t len = sizeof segment;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0 ? kMaxSegments : 1;
}

namespace {

IoResult<void> send_one(int fd, sockaddr_storage* dst, socklen_t dst_len, ConstByteSpan data,
                        ssize_t (*sendmsg)(int, const msghdr*, int)) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = dst;
  msg.msg_namelen = dst_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return io_fail_errno(errno);
  }
}

}  // namespace

IoResult<void> send_transmit(int fd, const Transmit& t, std::atomic<std::size_t>& segments,
                             ssize_t (*sendmsg)(int, const msghdr*, int)) {
  sockaddr_storage dst{};
  const socklen_t dst_len = t.destination.to_sockaddr(dst);
  const bool segmented = t.segment_size != 0 && t.segment_size < t.contents.size();
  if (segmented && segments.load(std::memory_order_relaxed) > 1) {
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    iovec iov{const_cast<std::uint8_t*>(t.contents.data()), t.contents.size()};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = dst_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(t.segment_size);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return {};
    const int err = errno;
    if (!gso_refused(err)) return io_fail_errno(err);
    // The device cannot segment: from now on every datagram goes alone.
    if (segments.exchange(1, std::memory_order_relaxed) > 1) {
      log::emit(log::Level::Info, kPlainUdpSocketTarget, "UDP_SEGMENT refused, sending datagram by datagram",
                {log::field("error", IoError::from_errno(err).to_string())});
    }
  }
  if (!segmented) return send_one(fd, &dst, dst_len, t.contents, sendmsg);
  // One datagram per segment. Only the first can report WouldBlock; a later
  // failure loses the rest, which the sender recovers like any loss.
  for (std::size_t off = 0; off < t.contents.size(); off += t.segment_size) {
    auto r = send_one(fd, &dst, dst_len, t.contents.subspan(off, std::min(t.segment_size, t.contents.size() - off)),
                      sendmsg);
    if (!r) {
      if (off == 0) return r;
      break;
    }
  }
  return {};
}

IoResult<UdpSocketPtr> make_plain_udp_socket(udp::socket socket, PlainUdpOptions options) {
  if (!socket.is_open()) return io_fail_errno(EBADF);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  (void)socket.local_endpoint(ec);
  if (ec) return Unexpected<IoError>{io_error_from(ec)};
  return UdpSocketPtr(std::make_shared<PlainUdpSocket>(std::move(socket), options));
}

}  // namespace quarn::quic
