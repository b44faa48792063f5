#pragma once
// What an outbound type can do, as its type registration states it
// (config/proxy_types.h).

namespace quarn {

struct ProxyCapabilities {
  bool udp = false;               // carries UDP (an entry may still turn it off)
  bool udp_over_stream = false;   // runs UDP over the previous hop's stream in a chain
  bool packet_transport = false;  // runs over a packet connection when chained
};

}  // namespace quarn
