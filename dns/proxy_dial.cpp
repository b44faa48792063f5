#include "dns/proxy_dial.h"

#include <fmt/format.h>

#include "common/error.h"

namespace quarn::dns {

Metadata proxy_dial_metadata(const SocketAddr& upstream) {
  Metadata md;
  md.network = Network::Tcp;
  md.type = InboundType::Inner;
  md.destination_ip = upstream.ip();
  md.destination_port = upstream.port();
  md.host = Metadata::lower_host(upstream.ip().to_string());
  return md;
}

Task<IoResult<ConnPtr>> dial_proxy_tcp(ProxyAdapter& proxy, SocketAddr upstream, const DialContext& ctx) {
  const Metadata md = proxy_dial_metadata(upstream);
  auto conn = co_await proxy.dial_tcp(md, ctx);
  if (!conn) {
    co_return io_fail(IoErrorKind::Other, fmt::format("dns-via-proxy dial: {}", conn.error().to_string()));
  }
  co_return std::move(*conn);
}

}  // namespace quarn::dns
