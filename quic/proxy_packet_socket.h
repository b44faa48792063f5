#pragma once
// A QUIC endpoint's UDP socket over another proxy's packet connection (a
// UDP association through the previous hop of a chain): datagrams leave
// through a bounded send queue that one task writes to the connection, and
// arrive through a bounded receive queue that another task fills from it,
// waiting for room so that a slow QUIC side slows reading instead of
// dropping. Both tasks run on one strand of the executor given at
// construction. One datagram per send (no segmentation); a datagram longer
// than the receive buffer is cut to it. Closing the socket closes the
// packet connection, which ends a read that is still waiting.

#include <boost/asio/any_io_executor.hpp>

#include "common/proxy.h"
#include "quic/udp_socket.h"

namespace quarn::quic {

inline constexpr std::size_t kProxyPacketQueue = 1024;

// Texts: "segmented UDP transmit is not supported by proxy packet
// transport" (InvalidInput), "proxy packet send queue is full" (WouldBlock),
// "proxy packet transport closed" (BrokenPipe, once the send task ended),
// "missing QUIC receive buffer" (InvalidInput), "proxy packet receive queue
// closed" (UnexpectedEof, once both tasks ended). A failed read or write of
// the packet connection is delivered once through recv, as an Other error.
UdpSocketPtr make_proxy_packet_socket(const boost::asio::any_io_executor& ex, PacketConnPtr packet);

}  // namespace quarn::quic
