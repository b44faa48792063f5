#include "lwip/binding/output.h"

#include <array>

#include "lwip/binding/packet.h"
#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"
#include "netstack/wire.h"

namespace quarn::lwip {

namespace {

constexpr std::size_t kZeroCopyMinPayload = 1024;

// The header bytes (IP and TCP) of a packet that may leave by reference: a
// TCP segment, IPv4 unfragmented or IPv6 without extension headers, whose
// first pbuf holds all headers and which carries at least 1024 payload
// bytes; 0 when the packet is to be copied.
std::size_t zero_copy_headers(const struct pbuf* p) noexcept {
  const std::size_t first = p->len;
  const std::size_t total = p->tot_len;
  if (first == 0) return 0;
  const auto* b = static_cast<const std::uint8_t*>(p->payload);
  // The first pbuf may hold less than the packet: only the header's own
  // lengths count here. TCP right behind the IP header, the first and only
  // fragment (the don't-fragment bit does not matter).
  const wire::IpHeaderView v = wire::view_ip_header(wire::Bytes(b, first));
  if (!v.header_read() || v.next_header != wire::kProtoTcp || v.fragment()) return 0;
  const std::size_t h = v.header_len;
  if (h + wire::kTcpHeaderLen > first) return 0;
  const std::uint8_t t = b[h + 12];
  if (t < 0x50) return 0;
  const std::size_t headers = h + 4u * (t >> 4);
  if (first < headers || total < headers || total - headers < kZeroCopyMinPayload) return 0;
  return headers;
}

// The payload past `skip` bytes as at most four slices; false when it takes
// more.
bool payload_slices(const struct pbuf* p, std::size_t skip, std::array<IpPacket::Segment, 4>& out,
                    std::size_t& count) noexcept {
  count = 0;
  std::size_t left = p->tot_len;
  for (const struct pbuf* q = p; q != nullptr && left > 0; q = q->next) {
    std::size_t len = q->len < left ? q->len : left;
    left -= len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    const auto* data = static_cast<const std::uint8_t*>(q->payload) + skip;
    len -= skip;
    skip = 0;
    if (count == out.size()) return false;
    out[count++] = IpPacket::Segment{data, static_cast<std::uint32_t>(len)};
  }
  return true;
}

template <std::size_t I>
err_t output_ip4(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  return output(SHARDS[I], p);
}
template <std::size_t I>
err_t output_ip6(struct netif*, struct pbuf* p, const ip6_addr_t*) {
  return output(SHARDS[I], p);
}

}  // namespace

err_t output(ShardState& shard, struct pbuf* p) noexcept {
  NetStackImpl* stack = shard.stack.load(std::memory_order_acquire);
  if (stack == nullptr) return ERR_ABRT;
  const std::size_t total = p->tot_len;
  try {
    IpPacket packet(stack->output_pool().acquire(total), 0);
    std::size_t headers = 0;
    std::array<IpPacket::Segment, 4> slices{};
    std::size_t slice_count = 0;
    if (ZEROCOPY_EGRESS.load(std::memory_order_relaxed) != 0) {
      headers = zero_copy_headers(p);
      if (headers != 0 && !payload_slices(p, headers, slices, slice_count)) headers = 0;
    }
    if (headers != 0) {
      if (shard.vt->pbuf_copy_partial(p, packet.head_data(), static_cast<u16_t>(headers), 0) != headers) {
        return ERR_BUF;
      }
      packet.set_head_len(headers);
      shard.vt->pbuf_ref(p);
      packet.set_tail(PbufTail(&shard, p), std::span<const IpPacket::Segment>(slices.data(), slice_count));
    } else {
      if (shard.vt->pbuf_copy_partial(p, packet.head_data(), static_cast<u16_t>(total), 0) != total) {
        return ERR_BUF;
      }
      packet.set_head_len(total);
    }
    switch (stack->egress_sender().try_send(packet)) {
      case TrySend::Sent:
        return ERR_OK;
      case TrySend::Full:
        shard.output_deferred.store(1, std::memory_order_release);
        return ERR_MEM;
      case TrySend::Closed:
        return ERR_ABRT;
    }
  } catch (...) {
    // Out of memory for the packet: lwIP keeps a TCP segment for later.
  }
  return ERR_MEM;
}

netif_output_fn output_ip4_hook(std::size_t index) noexcept {
  static constexpr netif_output_fn kHooks[kShardCount] = {output_ip4<0>, output_ip4<1>, output_ip4<2>,
                                                          output_ip4<3>};
  return index < kShardCount ? kHooks[index] : nullptr;
}

netif_output_ip6_fn output_ip6_hook(std::size_t index) noexcept {
  static constexpr netif_output_ip6_fn kHooks[kShardCount] = {output_ip6<0>, output_ip6<1>, output_ip6<2>,
                                                              output_ip6<3>};
  return index < kShardCount ? kHooks[index] : nullptr;
}

}  // namespace quarn::lwip
