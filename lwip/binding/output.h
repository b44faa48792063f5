#pragma once
// The output functions of the shards: what lwIP calls, under the shard
// lock, for every packet it sends. Each turns the pbuf chain into an
// IpPacket (a copy, or with zero-copy egress a copy of the headers and a
// reference on a large TCP payload) and queues it on the shard's stack's
// egress queue without waiting. For the binding's sources and tests.

#include <cstddef>

#include "lwip/binding/lwip_api.h"

namespace quarn::lwip {

struct ShardState;

// The shard's output: 0 queued; -13 (no live stack or a closed queue) and
// -1 (queue full: the shard's output_deferred is set) drop the packet; -2
// when the chain held fewer bytes than it claims.
err_t output(ShardState& shard, struct pbuf* p) noexcept;

// The interface hooks of shard `index` (0..3), both calling output().
netif_output_fn output_ip4_hook(std::size_t index) noexcept;
netif_output_ip6_fn output_ip6_hook(std::size_t index) noexcept;

}  // namespace quarn::lwip
