#pragma once
// The facade's TCP flow stream over one of the own engine's flows.

#include <optional>

#include "common/waker.h"
#include "tun/netstack.h"

namespace quarn::netstack {
class AcceptQueue;
}

namespace quarn::tun {

// The oldest flow of an own-engine accept queue with its facade stream
// (marked as handed to its consumer), or nothing: then `waker` is stored
// and woken by the next flow or the queue's close.
std::optional<AcceptedFlow> accept_quarn_flow(netstack::AcceptQueue& queue, const Waker& waker);

}  // namespace quarn::tun
