#pragma once
// The kernel UDP socket under a QUIC endpoint (Linux): sends a segmented
// transmit as one sendmsg with UDP_SEGMENT and, when the kernel refuses that
// with EIO or EINVAL (a device without segmentation offload), turns it off
// for the socket and sends datagram by datagram; receives in batches with
// recvmmsg, with UDP_GRO coalescing when the kernel offers it; sets
// IP_MTU_DISCOVER / IPV6_MTU_DISCOVER to probe, so datagrams carry the
// don't-fragment bit and the connection finds the path MTU itself. Logs
// under "quarn_quic::udp".

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include <boost/asio/ip/udp.hpp>

#include "quic/udp_socket.h"

namespace quarn::quic {

struct PlainUdpOptions {
  // The sendmsg the socket calls; tests put a failing one here.
  ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags) = ::sendmsg;
  // Ask for UDP_GRO coalescing on receive.
  bool gro = true;
  // Send with the don't-fragment bit and let the connection probe the path
  // MTU; off, the kernel fragments what is larger than the route's MTU.
  bool probe_mtu = true;
};

// Linux accepts at most this many segments in one UDP_SEGMENT send
// (UDP_MAX_SEGMENTS), and coalesces at most as many on receive.
inline constexpr std::size_t kMaxUdpSegments = 64;

// The datagrams one send may carry on `fd`: kMaxUdpSegments where the
// kernel has UDP_SEGMENT, else 1.
std::size_t transmit_segments(int fd) noexcept;

// The send of the plain socket for any non-blocking UDP socket `fd`: a
// segmented transmit as one sendmsg with UDP_SEGMENT while `segments` is
// above 1; when the kernel refuses that (EIO, EINVAL) `segments` drops to 1
// (logged once) and the transmit goes datagram by datagram, as it does
// with `segments` 1. WouldBlock only when nothing was sent.
IoResult<void> send_transmit(int fd, const Transmit& transmit, std::atomic<std::size_t>& segments,
                             ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags) = ::sendmsg);

// Takes over a bound (and possibly connected) socket.
IoResult<UdpSocketPtr> make_plain_udp_socket(boost::asio::ip::udp::socket socket, PlainUdpOptions options = {});

}  // namespace quarn::quic
