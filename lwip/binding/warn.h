#pragma once
// Warnings one packet from the device can cause (a SYN refused for want of a
// control block, a frame lwIP turned away, a datagram for a socket that is
// gone): each kind counts its occurrences for the process and is written
// only when its count reaches a power of two, with the count as a field, so
// that a flood of such packets writes a few dozen lines, not one per packet.

#include <atomic>
#include <bit>
#include <cstdint>

namespace quarn::lwip {

class PacketWarning {
 public:
  // Counts one occurrence: the count so far when this one is to be written
  // (1, 2, 4, 8, ...), else 0.
  std::uint64_t note() noexcept {
    const std::uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    return std::has_single_bit(n) ? n : 0;
  }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// One per warning of the binding that a packet can cause.
struct PacketWarnings {
  PacketWarning tcp_full;              // "tcp full"
  PacketWarning tcp_accept_failed;     // "accept tcp failed: {}"
  PacketWarning tcp_listener_closed;   // "tcp listener has been closed"
  PacketWarning tcp_stream_closed;     // "tcp connection has been closed"
  PacketWarning frame_too_large;       // "input frame exceeds the lwIP pbuf length limit: {} bytes"
  PacketWarning frame_not_wrapped;     // "pbuf_alloced_custom rejected a correctly sized PBUF_RAW frame"
  PacketWarning frame_rejected;        // "netif input rejected frame: {}"
  PacketWarning output_retry_failed;   // "lwIP deferred TCP output retry failed: {}"
  PacketWarning udp_socket_closed;     // "udp socket has been closed"
  PacketWarning udp_short_copy;        // "short lwIP UDP pbuf copy: {}/{}"
  PacketWarning udp_queue_closed;      // "lwIP UDP ingress queue closed; dropping datagram"
  PacketWarning address_type;          // "Unsupported IP address type"
};
extern PacketWarnings PACKET_WARNINGS;

}  // namespace quarn::lwip
