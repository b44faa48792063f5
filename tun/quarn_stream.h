#pragma once
// The facade's TCP flow stream over one of the own engine's flows.

#include <memory>

#include "tun/netstack.h"

namespace quarn::netstack {
struct Conn;
class EngineShared;
}  // namespace quarn::netstack

namespace quarn::tun {

// The stream of an accepted own-engine flow (already popped from its
// accept queue).
std::unique_ptr<TcpStream> make_quarn_stream(std::shared_ptr<netstack::Conn> conn,
                                             std::shared_ptr<netstack::EngineShared> shared);

}  // namespace quarn::tun
