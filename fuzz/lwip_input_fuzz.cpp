// Inbound TUN frames through an lwIP shard: every local application can
// send the stack any bytes, and an assertion in lwIP would end the engine.
//
// Input: the first byte picks the shard (its low two bits) and whether the
// shard's timers run after the frames (bit 2); then frames, each behind its
// 16-bit big-endian length. Each shard has a catch-all listener (accepted
// connections take data and are aborted after the input, unless lwIP
// dropped them first) and a UDP echo through the shard's arbitrary-source
// send.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lwip/binding/lwip_api.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"

namespace {

using namespace quarn::lwip;

struct Shard {
  std::optional<NetStack> stack;
  std::optional<quarn::Receiver<IpPacket>> egress;
  std::set<struct tcp_pcb*> open;
};

Shard g_shards[kShardCount];

boost::asio::io_context& loop() {
  static auto* io = new boost::asio::io_context;  // never run: the input drives the timers
  return *io;
}

void on_err(void* arg, err_t) {
  // lwIP freed the connection: no abort for it later.
  auto* pcb = static_cast<struct tcp_pcb*>(arg);
  for (Shard& s : g_shards) s.open.erase(pcb);
}

void on_udp(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* src, u16_t sport, const ip_addr_t* dst,
            u16_t dport) {
  auto* shard = static_cast<ShardState*>(arg);
  const ip_addr_t from = *dst;
  const ip_addr_t to = *src;
  shard->vt->lwip_rs_udp_sendto(pcb, p, &to, sport, &from, dport);
  shard->vt->pbuf_free(p);
}

// Data is taken and acknowledged; the peer's FIN changes nothing on our
// side. (lwIP's own receiver would close the connection on a FIN, and a
// connection closed so is freed without an error callback: the abort after
// the input would then free its control block a second time.)
template <std::size_t Shard>
err_t on_recv(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  if (p != nullptr) {
    SHARDS[Shard].vt->tcp_recved(pcb, p->tot_len);
    SHARDS[Shard].vt->pbuf_free(p);
  }
  return ERR_OK;
}
constexpr tcp_recv_fn kOnRecv[kShardCount] = {on_recv<0>, on_recv<1>, on_recv<2>, on_recv<3>};

err_t on_accept(void* arg, struct tcp_pcb* pcb, err_t err) {
  auto* shard = static_cast<ShardState*>(arg);
  if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
  shard->vt->tcp_arg(pcb, pcb);
  shard->vt->tcp_err(pcb, on_err);
  shard->vt->tcp_recv(pcb, kOnRecv[shard->index]);
  g_shards[shard->index].open.insert(pcb);
  return ERR_OK;
}

Shard& shard(std::size_t index) {
  Shard& s = g_shards[index];
  if (s.stack) return s;
  ShardState& st = SHARDS[index];
  auto built = NetStack::build(loop().get_executor(), st, 1, 1500);
  if (!built) __builtin_trap();
  s.stack.emplace(std::move(*built));
  s.egress.emplace(std::move(*s.stack->impl().take_egress_receiver()));
  auto g = st.lock(LockSite::Other);
  ip_addr_t any;
  std::memset(&any, 0, sizeof any);
  any.type = IPADDR_TYPE_ANY;
  struct tcp_pcb* pcb = st.vt->tcp_new();
  st.vt->tcp_bind(pcb, &any, 0);
  err_t err = ERR_OK;
  struct tcp_pcb* listener = st.vt->tcp_listen_with_backlog_and_err(pcb, 255, &err);
  st.vt->tcp_arg(listener, &st);
  st.vt->tcp_accept(listener, on_accept);
  struct udp_pcb* udp = st.vt->udp_new();
  st.vt->udp_bind(udp, &any, 0);
  st.vt->udp_recv(udp, on_udp, &st);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t index = data[0] & 3u;
  const bool timers = (data[0] & 4u) != 0;
  Shard& s = shard(index);
  ShardState& st = SHARDS[index];
  std::vector<OwnedFrame> frames;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t n = std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    quarn::netstack::PacketBuffer b(n);  // exactly sized: reads past the frame are caught
    if (n != 0) std::memcpy(b.data(), data + at, n);
    frames.push_back({std::move(b), n});
    at += n;
  }
  input_frames(st, frames);
  if (timers) tick(st);
  for (;;) {
    std::optional<IpPacket> p;
    if (s.egress->try_recv(p) != quarn::TryRecv::Got) break;
  }
  retry_deferred_output(st);
  auto g = st.lock(LockSite::Other);
  while (!s.open.empty()) {
    struct tcp_pcb* pcb = *s.open.begin();
    s.open.erase(s.open.begin());
    st.vt->tcp_arg(pcb, nullptr);
    st.vt->tcp_err(pcb, nullptr);
    st.vt->tcp_abort(pcb);
  }
  return 0;
}
