#pragma once
// A proxy type that exists only in tests, registered from its own file the
// way a real type is: `type: test-packet` with a required `server`, built as
// a stub outbound that chains as a packet transport.

#include "config/proxy_types.h"

namespace quarn::config::test_support {

inline constexpr AdapterType kTestPacketAdapterType = AdapterType::Tailscale;

void register_test_packet_proxy_type(ProxyTypeRegistry& registry);

}  // namespace quarn::config::test_support
