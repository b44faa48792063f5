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

#include <boost/asio/ip/udp.hpp>

#include "quic/udp_socket.h"

namespace quarn::quic {

struct PlainUdpOptions {
  // The sendmsg the socket calls; tests put a failing one here.
  ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags) = ::sendmsg;
  // Ask for UDP_GRO coalescing on receive.
  bool gro = true;
};

// Takes over a bound (and possibly connected) socket.
IoResult<UdpSocketPtr> make_plain_udp_socket(boost::asio::ip::udp::socket socket, PlainUdpOptions options = {});

}  // namespace quarn::quic
