#pragma once
// `type: wireguard`: reads a proxy entry into a validated WireGuard option
// record (local interface, one top-level peer or a `peers` list, DNS, MTU),
// from which the registered builder makes the WireGuard outbound.

#include <string>

#include "config/proxy_options.h"
#include "proxy/wireguard/options.h"

namespace quarn::config {

// The entry's options, validated and completed; the failure is the text
// reported against the proxy. Stops at the first fault.
ParseResult<WireGuardOptions> parse_wireguard(const std::string& name, const ProxyEntry& entry);

}  // namespace quarn::config
