#pragma once
// Test packets for the TUN device code, datagram socket pairs standing in
// for a TUN descriptor (a datagram read with readv scatters like a TUN
// read), and the reflector that answers through the device: ICMP Echo
// requests get their reply, UDP datagrams come back with the endpoints
// swapped.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/fd.h"
#include "common/net.h"
#include "netstack/packet.h"
#include "netstack/wire.h"
#include "platform/tun/tun_tasks.h"

namespace quarn::platform::test {

using Bytes = std::vector<std::uint8_t>;

inline IpAddr ip(const char* text) { return *IpAddr::parse(text); }

struct Ipv4Options {
  std::uint8_t protocol = 17;
  bool dont_fragment = false;
  bool more_fragments = false;
  std::uint16_t frag_offset = 0;
  const char* src = "198.18.0.1";
  const char* dst = "203.0.113.9";
};

// An IPv4 packet around `payload`.
inline Bytes ipv4_packet(const Bytes& payload, const Ipv4Options& o = {}) {
  Bytes p(20 + payload.size());
  wire::Ipv4Header h;
  h.total_len = static_cast<std::uint16_t>(p.size());
  h.protocol = o.protocol;
  h.dont_fragment = o.dont_fragment;
  h.more_fragments = o.more_fragments;
  h.frag_offset = o.frag_offset;
  h.src = ip(o.src);
  h.dst = ip(o.dst);
  wire::write_ipv4_header(p, h);
  if (!payload.empty()) std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

// An IPv6 packet whose first next header is `next`, around `payload`.
inline Bytes ipv6_packet(std::uint8_t next, const Bytes& payload, const char* src = "fdfe:dcba:9876::1",
                         const char* dst = "2001:db8::9") {
  Bytes p(40 + payload.size());
  wire::Ipv6Header h;
  h.payload_len = static_cast<std::uint16_t>(payload.size());
  h.next_header = next;
  h.src = ip(src);
  h.dst = ip(dst);
  wire::write_ipv6_header(p, h);
  if (!payload.empty()) std::memcpy(p.data() + 40, payload.data(), payload.size());
  return p;
}

inline Bytes tcp_segment(std::uint16_t sport = 40000, std::uint16_t dport = 443) {
  Bytes s(20);
  wire::TcpHeaderFields f;
  f.source_port = sport;
  f.destination_port = dport;
  f.flags = 0x02;
  f.window = 1024;
  wire::encode_tcp_header(s, f);
  return s;
}

inline Bytes udp_datagram(std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
  Bytes d(8 + payload, 0x5a);
  wire::UdpHeader h{sport, dport, static_cast<std::uint16_t>(d.size()), 0};
  wire::write_udp_header(d, h);
  return d;
}

inline Bytes icmp_echo(std::uint16_t id, std::uint16_t seq, std::size_t payload = 8) {
  Bytes m(8 + payload, 0x11);
  m[0] = 8;
  m[1] = 0;
  wire::put16(m.data() + 2, 0);
  wire::put16(m.data() + 4, id);
  wire::put16(m.data() + 6, seq);
  wire::put16(m.data() + 2, wire::internet_checksum(m));
  return m;
}

// The packet-information header the TUN device puts in front: flags, then
// the protocol.
inline Bytes with_header(const Bytes& packet, std::uint16_t protocol, std::uint16_t flags = 0) {
  Bytes f(4 + packet.size());
  wire::put16(f.data(), flags);
  wire::put16(f.data() + 2, protocol);
  if (!packet.empty()) std::memcpy(f.data() + 4, packet.data(), packet.size());
  return f;
}

// A non-blocking, close-on-exec datagram pair: [0] plays the device, [1]
// the kernel side of it.
struct DatagramPair {
  UniqueFd device;
  UniqueFd peer;
};
inline DatagramPair datagram_pair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

inline bool send_datagram(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

// The next datagram within `wait_ms`, or nothing.
inline std::optional<Bytes> receive_datagram(int fd, int wait_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
  Bytes b(70000);
  const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  return b;
}

inline bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Fills the pair's queue from `fd` until it would block; how many went in.
inline std::size_t fill_until_full(int fd) {
  const Bytes b = with_header(ipv4_packet(udp_datagram(1, 2, 16)), 0x0800);
  std::size_t n = 0;
  while (send_datagram(fd, b)) ++n;
  return n;
}

inline netstack::Packet as_packet(const Bytes& b) { return netstack::Packet::copy_of(b); }
inline tun::IpPacket as_output(const Bytes& b) { return tun::IpPacket(as_packet(b)); }

// The reply to one packet the reflector answers: an IPv4 or IPv6 Echo
// request gets its Echo reply, a UDP datagram comes back with both
// endpoints swapped; anything else gets nothing.
inline std::optional<Bytes> reflect(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  Bytes p(in.begin(), in.end());
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    const std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    if (p.size() < ihl + 8) return std::nullopt;
    Bytes src(p.begin() + 12, p.begin() + 16);
    std::memcpy(p.data() + 12, p.data() + 16, 4);
    std::memcpy(p.data() + 16, src.data(), 4);
    if (p[9] == 1 && p[ihl] == 8) {
      p[ihl] = 0;
      wire::put16(p.data() + ihl + 2, 0);
      wire::put16(p.data() + ihl + 2,
                  wire::internet_checksum(std::span<const std::uint8_t>(p.data() + ihl, p.size() - ihl)));
      return p;
    }
    if (p[9] == 17) {
      std::uint8_t port[2] = {p[ihl], p[ihl + 1]};
      std::memcpy(p.data() + ihl, p.data() + ihl + 2, 2);
      std::memcpy(p.data() + ihl + 2, port, 2);
      return p;
    }
    return std::nullopt;
  }
  if ((p[0] >> 4) == 6 && p.size() >= 48) {
    Bytes src(p.begin() + 8, p.begin() + 24);
    std::memcpy(p.data() + 8, p.data() + 24, 16);
    std::memcpy(p.data() + 24, src.data(), 16);
    if (p[6] == 58 && p[40] == 128) {
      p[40] = 129;
      wire::put16(p.data() + 42, 0);
      std::array<std::uint8_t, 16> s{}, d{};
      std::memcpy(s.data(), p.data() + 8, 16);
      std::memcpy(d.data(), p.data() + 24, 16);
      wire::put16(p.data() + 42, wire::icmpv6_checksum(std::span<const std::uint8_t>(p.data() + 40, p.size() - 40),
                                                       IpAddr::v6(s), IpAddr::v6(d)));
      return p;
    }
    if (p[6] == 17) {
      std::uint8_t port[2] = {p[40], p[41]};
      std::memcpy(p.data() + 40, p.data() + 42, 2);
      std::memcpy(p.data() + 42, port, 2);
      return p;
    }
  }
  return std::nullopt;
}

// Answers every batch from `ingress` into `egress` until the ingress closes.
inline Task<void> reflector(Receiver<tun::FrameBatch> ingress, Sender<tun::IpPacket> egress) {
  for (;;) {
    auto batch = co_await ingress.recv();
    if (!batch) co_return;
    for (const auto& packet : *batch) {
      if (auto reply = reflect(packet.bytes())) {
        tun::IpPacket out = as_output(*reply);
        if (!co_await egress.send(std::move(out))) co_return;
      }
    }
  }
}

}  // namespace quarn::platform::test
