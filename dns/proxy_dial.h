#pragma once
// Opening a TCP stream to a DNS upstream through an outbound proxy. Every
// exchange carried by a proxy (TCP, TLS, HTTPS, the system servers) starts
// here; DNS over UDP is never sent through a proxy.

#include <memory>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/resolver.h"

namespace quarn::dns {

// The connection description handed to the proxy for `upstream`: TCP, the
// upstream's address and port as destination, the address text as host,
// inbound type Inner, nothing else set.
Metadata proxy_dial_metadata(const SocketAddr& upstream);

// Dials `upstream` through `proxy`. A proxy failure becomes the I/O error
// "dns-via-proxy dial: <the proxy's error text>".
Task<IoResult<ConnPtr>> dial_proxy_tcp(ProxyAdapter& proxy, SocketAddr upstream, const DialContext& ctx);

}  // namespace quarn::dns
