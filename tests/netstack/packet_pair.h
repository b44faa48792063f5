#pragma once
// A SOCK_SEQPACKET socket pair standing in for a TUN device in tests of
// engine threads: the device side goes to the engine thread's lane, the
// client side stays with the test, one IP packet per message.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "tests/netstack/engine_harness.h"

namespace quarn::netstack::test {

// The device side (for the engine thread) and the client side (for the
// test) of a SOCK_SEQPACKET pair: one IP packet per message.
struct PacketPair {
  PacketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    device = UniqueFd(fds[0]);
    client = UniqueFd(fds[1]);
  }
  UniqueFd dup_device() const { return UniqueFd(::fcntl(device.get(), F_DUPFD_CLOEXEC, 3)); }
  void send(const std::vector<std::uint8_t>& frame) const {
    ASSERT_EQ(::write(client.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // The next frame the engine wrote, within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd p{client.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65'536);
    const ssize_t n = ::read(client.get(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // The next TCP segment the engine wrote.
  std::optional<OutSegment> receive_tcp(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto f = receive(limit);
    if (!f) return std::nullopt;
    OutSegment s;
    s.bytes = std::move(*f);
    auto p = wire::parse_packet(s.bytes);
    if (!p || p->protocol != wire::kProtoTcp) return std::nullopt;
    auto t = wire::read_tcp_segment(p->payload);
    if (!t) return std::nullopt;
    s.parsed = *p;
    s.tcp = *t;
    return s;
  }
  UniqueFd device;
  UniqueFd client;
};

// A flow through the handshake from the client side of the pair.
inline std::optional<Flow> handshake(const PacketPair& pair, std::uint32_t isn = 1000, const SocketAddr& peer = kPeer4) {
  Flow f;
  f.isn = isn;
  f.peer = peer;
  TcpSpec syn;
  syn.src = peer;
  syn.seq = isn;
  syn.options = syn_options();
  pair.send(tcp_frame(syn));
  auto syn_ack = pair.receive_tcp();
  if (!syn_ack || syn_ack->tcp.header.flags != (wire::kTcpSyn | wire::kTcpAck)) return std::nullopt;
  f.iss = syn_ack->tcp.header.sequence;
  pair.send(tcp_frame(f.seg(1, 1, wire::kTcpAck)));
  return f;
}

}  // namespace quarn::netstack::test
