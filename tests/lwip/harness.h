#pragma once
// Crafted packets through one lwIP shard, without a TUN device: a stack
// built on the shard (its timer never runs: the test ticks by hand), raw
// control blocks made through the shard's table, frames fed in with the
// binding's input and the shard's output read off its egress queue.
//
// Globals that the table does not offer are read through each build's own
// (prefixed) symbols, never by their plain names alone: those are shard 0's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lwip/binding/lwip_api.h"
#include "lwip/binding/output.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"
#include "lwip/priv/tcp_priv.h"
#include "netstack/wire.h"
#include "tests/lwip/lwip_addr.h"

#define QUARN_LWIP_SHARD_SYMBOLS(P)                                                   \
  extern "C" struct tcp_pcb* P##tcp_active_pcbs;                                      \
  extern "C" struct tcp_pcb* P##tcp_tw_pcbs;                                          \
  extern "C" struct udp_pcb* P##udp_pcbs;                                             \
  extern "C" struct netif* P##netif_list;                                             \
  extern "C" u32_t P##tcp_wnd_runtime;                                                \
  extern "C" u32_t P##tcp_snd_buf_runtime;                                            \
  extern "C" struct memp_pbuf_pool_runtime_state P##memp_pbuf_pool_runtime;           \
  extern "C" struct pbuf* P##pbuf_alloc(pbuf_layer l, u16_t length, pbuf_type type);  \
  extern "C" void P##tcp_slowtmr(void);

QUARN_LWIP_SHARD_SYMBOLS(quarn_shard1_)
QUARN_LWIP_SHARD_SYMBOLS(quarn_shard2_)
QUARN_LWIP_SHARD_SYMBOLS(quarn_shard3_)

namespace quarn::lwip::test {

// One build's globals and the functions the table leaves out.
struct BuildSymbols {
  struct tcp_pcb** tcp_active_pcbs;
  struct tcp_pcb** tcp_tw_pcbs;
  struct udp_pcb** udp_pcbs;
  struct netif** netif_list;
  u32_t* tcp_wnd_runtime;
  u32_t* tcp_snd_buf_runtime;
  struct memp_pbuf_pool_runtime_state* pool;
  struct pbuf* (*pbuf_alloc)(pbuf_layer, u16_t, pbuf_type);
  void (*tcp_slowtmr)(void);
};

#define QUARN_LWIP_BUILD(P)                                                                          \
  BuildSymbols {                                                                                     \
    &P##tcp_active_pcbs, &P##tcp_tw_pcbs, &P##udp_pcbs, &P##netif_list, &P##tcp_wnd_runtime,         \
        &P##tcp_snd_buf_runtime, &P##memp_pbuf_pool_runtime, P##pbuf_alloc, P##tcp_slowtmr           \
  }

inline const BuildSymbols& build_symbols(std::size_t shard) {
  static const std::array<BuildSymbols, 4> all = {QUARN_LWIP_BUILD(), QUARN_LWIP_BUILD(quarn_shard1_),
                                                  QUARN_LWIP_BUILD(quarn_shard2_),
                                                  QUARN_LWIP_BUILD(quarn_shard3_)};
  return all.at(shard);
}

inline std::size_t list_length(const struct tcp_pcb* p) {
  std::size_t n = 0;
  for (; p != nullptr; p = p->next) ++n;
  return n;
}

// ---- packets ----------------------------------------------------------------

struct Tcp {
  SocketAddr src;
  SocketAddr dst;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::uint8_t flags = wire::kTcpSyn;
  std::uint16_t window = 65535;
  wire::TcpOptions options;
  std::vector<std::uint8_t> payload;
  bool bad_checksum = false;
};

inline std::vector<std::uint8_t> tcp_packet(const Tcp& t) {
  const std::size_t opt = wire::tcp_options_len(t.options);
  const std::size_t tcp_len = wire::kTcpHeaderLen + opt + t.payload.size();
  const std::size_t ip_len = t.src.is_v4() ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  std::vector<std::uint8_t> b(ip_len + tcp_len);
  wire::encode_network_header(b, t.src.is_v4() ? 4 : 6, t.src.ip(), t.dst.ip(), static_cast<std::uint16_t>(tcp_len), 1,
                              wire::kProtoTcp);
  wire::MutBytes seg(b.data() + ip_len, tcp_len);
  wire::encode_tcp_header(seg, {t.seq, t.ack, t.src.port(), t.dst.port(), t.window,
                                static_cast<std::uint8_t>(wire::kTcpHeaderLen + opt), t.flags});
  wire::write_tcp_options(seg.subspan(wire::kTcpHeaderLen), t.options);
  if (!t.payload.empty()) std::memcpy(seg.data() + wire::kTcpHeaderLen + opt, t.payload.data(), t.payload.size());
  std::uint16_t sum = wire::transport_checksum(seg, t.src.ip(), t.dst.ip(), wire::kProtoTcp, 16);
  if (t.bad_checksum) sum ^= 0x5a5a;
  wire::put16(seg.data() + 16, sum);
  return b;
}

inline std::vector<std::uint8_t> udp_packet(const SocketAddr& src, const SocketAddr& dst, std::size_t payload_len,
                                            std::uint8_t fill = 0x61) {
  const std::size_t udp_len = wire::kUdpHeaderLen + payload_len;
  const std::size_t ip_len = src.is_v4() ? wire::kIpv4HeaderLen : wire::kIpv6HeaderLen;
  std::vector<std::uint8_t> b(ip_len + udp_len, fill);
  wire::encode_network_header(b, src.is_v4() ? 4 : 6, src.ip(), dst.ip(), static_cast<std::uint16_t>(udp_len), 2,
                              wire::kProtoUdp);
  wire::MutBytes dg(b.data() + ip_len, udp_len);
  wire::write_udp_header(dg, {src.port(), dst.port(), static_cast<std::uint16_t>(udp_len), 0});
  wire::put16(dg.data() + 6, wire::transport_checksum(dg, src.ip(), dst.ip(), wire::kProtoUdp, 6));
  return b;
}

inline SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// The TCP segments among `packets` (their payloads point into them).
inline std::vector<wire::TcpSegment> tcp_segments(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<wire::TcpSegment> out;
  for (const auto& p : packets) {
    const auto parsed = wire::parse_packet(p);
    if (!parsed) continue;
    if (auto s = wire::read_tcp_segment(parsed->payload)) out.push_back(*s);
  }
  return out;
}

// ---- a stack on one shard with raw control blocks ------------------------------

struct Accepted {
  struct tcp_pcb* pcb;
  SocketAddr remote;
  SocketAddr local;
};
struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  std::size_t length;
};

class ShardLab {
 public:
  explicit ShardLab(std::size_t index, std::uint16_t mtu = 15680, std::size_t udp_queue = 1) : shard_(SHARDS[index]) {
    auto built = NetStack::build(io_.get_executor(), shard_, udp_queue, mtu);
    if (!built) {
      error_ = built.error().to_string();
      return;
    }
    stack_.emplace(std::move(*built));
    auto rx = stack_->impl().take_egress_receiver();
    egress_.emplace(std::move(*rx));
  }
  ~ShardLab() {
    close_blocks();
    egress_.reset();
    stack_.reset();
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  ShardState& shard() { return shard_; }
  const quarn_lwip_entries& vt() { return *shard_.vt; }
  const BuildSymbols& symbols() { return build_symbols(shard_.index); }
  NetStack& stack() { return *stack_; }
  boost::asio::io_context& io() { return io_; }
  // Closes the egress queue (the runner went away).
  void close_egress() { egress_.reset(); }
  void drop_stack() {
    egress_.reset();
    stack_.reset();
  }

  // A catch-all listener and UDP block of the test's own, through the table.
  void listen() {
    auto g = shard_.lock(LockSite::Other);
    const ip_addr_t any = any_type_addr();
    struct tcp_pcb* pcb = vt().tcp_new();
    ASSERT_EQ(vt().tcp_bind(pcb, &any, 0), ERR_OK);
    err_t err = ERR_OK;
    listener_ = vt().tcp_listen_with_backlog_and_err(pcb, 255, &err);
    ASSERT_NE(listener_, nullptr) << int(err);
    vt().tcp_arg(listener_, this);
    vt().tcp_accept(listener_, &ShardLab::on_accept);
  }
  void bind_udp() {
    auto g = shard_.lock(LockSite::Other);
    const ip_addr_t any = any_type_addr();
    udp_ = vt().udp_new();
    ASSERT_NE(udp_, nullptr);
    ASSERT_EQ(vt().udp_bind(udp_, &any, 0), ERR_OK);
    vt().udp_recv(udp_, &ShardLab::on_udp, this);
  }

  void feed(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::vector<std::uint8_t>> one{bytes};
    feed_all(one);
  }
  // Each frame in a buffer of its own size, or of `capacity` bytes (as a
  // device reader's MTU-sized buffers).
  void feed_all(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t capacity = 0) {
    std::vector<OwnedFrame> owned;
    for (const auto& f : frames) {
      netstack::PacketBuffer b(std::max(f.size(), capacity));
      if (!f.empty()) std::memcpy(b.data(), f.data(), f.size());
      owned.push_back({std::move(b), f.size()});
    }
    input_frames(shard_, owned);
  }

  // Every packet the shard sent since the last call.
  std::vector<std::vector<std::uint8_t>> sent() {
    std::vector<std::vector<std::uint8_t>> out;
    while (egress_) {
      std::optional<IpPacket> p;
      if (egress_->try_recv(p) != TryRecv::Got) break;
      std::vector<std::uint8_t> bytes(p->len());
      p->copy_to(bytes);
      out.push_back(std::move(bytes));
    }
    if (!out.empty()) shard_.egress_taken();
    return out;
  }
  Receiver<IpPacket>& egress() { return *egress_; }

  // Handshake from `client` to `server`: SYN, the SYN+ACK read, the ACK.
  // Returns the SYN+ACK's sequence number.
  std::optional<std::uint32_t> handshake(const SocketAddr& client, const SocketAddr& server,
                                         wire::TcpOptions options = {}) {
    Tcp syn{client, server};
    syn.options = options;
    feed(tcp_packet(syn));
    const auto out = sent();
    if (out.size() != 1) return std::nullopt;
    const auto parsed = wire::parse_packet(out[0]);
    if (!parsed) return std::nullopt;
    const auto seg = wire::read_tcp_segment(parsed->payload);
    if (!seg || seg->header.flags != (wire::kTcpSyn | wire::kTcpAck)) return std::nullopt;
    Tcp ack{client, server, 1001, seg->header.sequence + 1, wire::kTcpAck};
    feed(tcp_packet(ack));
    return seg->header.sequence;
  }

  std::vector<Accepted> accepted;
  std::vector<Datagram> datagrams;

 private:
  static err_t on_accept(void* arg, struct tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<ShardLab*>(arg);
    if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
    ip_addr_t rip, lip;
    u16_t rport = 0, lport = 0;
    self->vt().lwip_rs_tcp_endpoints(pcb, &rip, &rport, &lip, &lport);
    self->accepted.push_back({pcb, from_lwip(rip, rport), from_lwip(lip, lport)});
    return ERR_OK;
  }
  static void on_udp(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* src, u16_t sport,
                     const ip_addr_t* dst, u16_t dport) {
    auto* self = static_cast<ShardLab*>(arg);
    self->datagrams.push_back({from_lwip(*src, sport), from_lwip(*dst, dport), p->tot_len});
    self->vt().pbuf_free(p);
  }
  void close_blocks() {
    auto g = shard_.lock(LockSite::Other);
    for (auto& a : accepted) {
      if (a.pcb != nullptr) vt().tcp_abort(a.pcb);
    }
    accepted.clear();
    if (listener_ != nullptr) vt().tcp_close(std::exchange(listener_, nullptr));
    if (udp_ != nullptr) vt().udp_remove(std::exchange(udp_, nullptr));
  }

  boost::asio::io_context io_;
  ShardState& shard_;
  std::string error_;
  std::optional<NetStack> stack_;
  std::optional<Receiver<IpPacket>> egress_;
  struct tcp_pcb* listener_ = nullptr;
  struct udp_pcb* udp_ = nullptr;
};

}  // namespace quarn::lwip::test
