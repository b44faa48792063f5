#pragma once
// The user-space TCP/IP stack of one netstack: an IP-medium interface with
// at most two host addresses, a socket set (TCP, UDP, raw) addressed by
// generation-carrying handles, IPv4 fragmentation and reassembly, IPv6
// reassembly, and the stack's own answers (echo replies, resets, port
// unreachable). Every instance stands alone: no globals, no threads; the
// netstack task drives it with ingress_one, egress and poll_at.
//
// Instants are microseconds on the caller's monotonic clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/net.h"
#include "netstack/device.h"
#include "netstack/packet.h"
#include "wg-netstack/tcp.h"

namespace quarn::ipstack {

struct SocketHandle {
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const SocketHandle&, const SocketHandle&) = default;
  friend auto operator<=>(const SocketHandle&, const SocketHandle&) = default;
};

struct StackConfig {
  std::size_t mtu = 1420;
  // How long IPv4 and IPv6 fragments wait for the rest of their packet.
  Instant reassembly_timeout = 30'000'000;
  // Bytes of one reassembled packet at most.
  std::size_t reassembly_limit = 65535;
  TcpTuning tcp;
};

enum class SendError { BufferFull, TooBig, Unaddressable };

struct Datagram {
  SocketAddr remote;
  std::vector<std::uint8_t> bytes;
};

// A UDP socket bound to one local endpoint. Buffers take memory per queued
// datagram, bounded by bytes and by count; nothing is reserved at bind.
class UdpSocket {
 public:
  UdpSocket(std::size_t buffer_bytes, std::size_t buffer_packets, SocketAddr local)
      : bytes_cap_(buffer_bytes), packets_cap_(buffer_packets), local_(local) {}

  const SocketAddr& local() const noexcept { return local_; }
  std::size_t payload_capacity() const noexcept { return bytes_cap_; }
  bool can_send(std::size_t len) const noexcept {
    return tx_.size() < packets_cap_ && tx_bytes_ + len <= bytes_cap_;
  }
  // Queues one datagram for the next egress pass.
  std::optional<SendError> send(const SocketAddr& to, std::span<const std::uint8_t> bytes);
  std::optional<Datagram> recv();
  bool rx_empty() const noexcept { return rx_.empty(); }
  bool tx_empty() const noexcept { return tx_.empty(); }

 private:
  friend class Stack;
  bool deliver(const SocketAddr& from, std::span<const std::uint8_t> bytes);

  std::size_t bytes_cap_;
  std::size_t packets_cap_;
  SocketAddr local_;
  // Where the stack wants to hear that this socket has something to send
  // (set when the socket is added), so an egress pass visits only those.
  std::vector<std::uint32_t>* tx_notify_ = nullptr;
  std::uint32_t slot_ = 0;
  std::deque<Datagram> rx_, tx_;
  std::size_t rx_bytes_ = 0, tx_bytes_ = 0;
};

// A raw socket: whole IP packets of one version and one protocol.
class RawSocket {
 public:
  RawSocket(std::uint8_t ip_version, std::uint8_t protocol, std::size_t buffer_bytes, std::size_t buffer_packets)
      : version_(ip_version), protocol_(protocol), bytes_cap_(buffer_bytes), packets_cap_(buffer_packets) {}

  std::uint8_t ip_version() const noexcept { return version_; }
  std::uint8_t protocol() const noexcept { return protocol_; }
  std::size_t payload_capacity() const noexcept { return bytes_cap_; }
  std::optional<SendError> send(std::span<const std::uint8_t> packet);
  std::optional<std::vector<std::uint8_t>> recv();
  bool rx_empty() const noexcept { return rx_.empty(); }

 private:
  friend class Stack;
  bool deliver(std::span<const std::uint8_t> packet);

  std::uint8_t version_, protocol_;
  std::size_t bytes_cap_, packets_cap_;
  std::vector<std::uint32_t>* tx_notify_ = nullptr;
  std::uint32_t slot_ = 0;
  std::deque<std::vector<std::uint8_t>> rx_, tx_;
  std::size_t rx_bytes_ = 0, tx_bytes_ = 0;
};

class Stack {
 public:
  explicit Stack(StackConfig config);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const StackConfig& config() const noexcept { return config_; }

  // Replaces the interface's host addresses; false when more than two were
  // given (the first two stay installed).
  static constexpr std::size_t kMaxAddresses = 2;
  bool set_addresses(std::span<const IpAddr> addresses);
  const std::vector<IpAddr>& addresses() const noexcept { return addresses_; }
  bool has_address(const IpAddr& a) const noexcept;

  // ---- sockets ----
  SocketHandle add(TcpSocket s);
  SocketHandle add(UdpSocket s);
  SocketHandle add(RawSocket s);
  // The live socket a handle names, or nullptr (stale handle, other kind).
  TcpSocket* tcp(SocketHandle h) noexcept;
  UdpSocket* udp(SocketHandle h) noexcept;
  RawSocket* raw(SocketHandle h) noexcept;
  bool contains(SocketHandle h) const noexcept;
  void remove(SocketHandle h) noexcept;
  std::size_t socket_count() const noexcept;
  // Whether a TCP socket other than `except` uses this four-tuple (or, with
  // no remote, listens on this local endpoint).
  bool tcp_tuple_in_use(const SocketAddr& local, const std::optional<SocketAddr>& remote) const noexcept;
  bool udp_endpoint_in_use(const SocketAddr& local) const noexcept;
  // A TCP socket's initial sequence number for a tuple (RFC 6528).
  std::uint32_t initial_sequence(const SocketAddr& local, const SocketAddr& remote, Instant now) const noexcept;

  // ---- driving ----
  enum class Ingress { Nothing, Processed, SocketChanged };
  // Takes one packet from the device and processes it.
  Ingress ingress_one(netstack::PacketDevice& device, Instant now);
  // Processes one inbound packet (answers go to `device`).
  Ingress process(std::span<const std::uint8_t> packet, netstack::PacketDevice& device, Instant now);
  // One pass over every socket; true when something was emitted.
  bool egress(netstack::PacketDevice& device, Instant now);
  // The earliest instant a socket wants service, if any.
  std::optional<Instant> poll_at(Instant now) const;

  // Sockets whose state, buffers or timers moved since the last call (by
  // packets, egress passes or mark_changed), each once, in first-change
  // order.
  std::vector<SocketHandle> take_changed();
  void mark_changed(SocketHandle h);

  // Counters for tests and logs.
  struct Counters {
    std::uint64_t bad_checksum = 0;
    std::uint64_t not_ours = 0;
    std::uint64_t malformed = 0;
    std::uint64_t reassembled = 0;
    std::uint64_t fragments_expired = 0;
    std::uint64_t oversized_ipv6_dropped = 0;
  };
  const Counters& counters() const noexcept { return counters_; }

  struct Impl;

 private:
  StackConfig config_;
  std::vector<IpAddr> addresses_;
  Counters counters_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::ipstack
