// DNS exchanges carried through an upstream's named proxy: one TCP stream
// per exchange, obtained from the proxy, with DNS over TCP, DNS over TLS or
// the pinned system servers on it; DNS over HTTPS runs on the client's
// proxied pool.

#include "dns/client.h"
#include "dns/doh.h"
#include "dns/proxy_dial.h"
#include "dns/system.h"
#include "transport/tls_config.h"
#include "transport/tls_stream.h"

namespace quarn::dns {
namespace {

ClientResult<Bytes> checked_answer(ConstByteSpan query, IoResult<Bytes> answer) {
  if (!answer) return client_fail(ClientError::io(std::move(answer).error()));
  if (auto why = response_mismatch(query, *answer)) return client_fail(ClientError::invalid_response(std::string(*why)));
  return std::move(*answer);
}

}  // namespace

Task<ClientResult<Bytes>> proxy_tcp_exchange(std::shared_ptr<ProxyAdapter> proxy, SocketAddr server,
                                             ConstByteSpan query, const DialContext& ctx) {
  auto stream = co_await dial_proxy_tcp(*proxy, server, ctx);
  if (!stream) co_return client_fail(ClientError::io(std::move(stream).error()));
  auto answer = co_await dot_exchange_on_stream(**stream, query);
  co_return checked_answer(query, std::move(answer));
}

Task<ClientResult<Bytes>> proxy_dot_exchange(std::shared_ptr<ProxyAdapter> proxy, const DotTransport& dot,
                                             ConstByteSpan query, const DialContext& ctx) {
  auto stream = co_await dial_proxy_tcp(*proxy, dot.server, ctx);
  if (!stream) co_return client_fail(ClientError::io(std::move(stream).error()));

  auto name = transport::ServerName::parse(*dot.server_name);
  if (!name) co_return client_fail(ClientError::tls("invalid SNI: invalid dns name"));
  if (!dot.config) co_return client_fail(ClientError::tls("no TLS client configuration"));

  transport::GeneralTlsInner inner{std::move(*name), dot.config};
  auto handshake = transport::GeneralTlsStream::connect(std::move(inner), std::move(*stream));
  auto tls = co_await std::move(handshake);
  if (!tls) {
    const transport::TransportError& e = tls.error();
    std::string text = e.kind() == transport::TransportError::Kind::Io ? e.io_error().to_string() : e.message();
    co_return client_fail(ClientError::tls(std::move(text)));
  }
  auto answer = co_await dot_exchange_on_stream(**tls, query);
  co_return checked_answer(query, std::move(answer));
}

Task<ClientResult<Bytes>> system_proxy_exchange(Duration timeout, std::shared_ptr<SystemNameserverProvider> provider,
                                                std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query,
                                                const DialContext& ctx) {
  auto list = co_await provider->nameservers();
  if (!list) co_return client_fail(ClientError::io(std::move(list).error()));
  NameserverAttempt attempt = [proxy, query, &ctx](SocketAddr server) {
    return proxy_tcp_exchange(proxy, server, query, ctx);
  };
  auto loop = system_exchange_with_nameservers(std::move(*list), timeout, query, std::move(attempt));
  co_return co_await std::move(loop);
}

Task<ClientResult<Bytes>> DnsClient::proxy_exchange(std::shared_ptr<ProxyAdapter> proxy, ConstByteSpan query) const {
  // The proxy resolves its own server name through the installed resolver
  // for this exchange only: it travels in the dial context, not in a
  // process-wide slot.
  DialContext ctx;
  ctx.scoped_resolver = proxy_host_resolver();
  auto inner = proxy_exchange_inner(std::move(proxy), std::move(ctx), query);
  co_return co_await std::move(inner);
}

Task<ClientResult<Bytes>> DnsClient::proxy_exchange_inner(std::shared_ptr<ProxyAdapter> proxy, DialContext ctx,
                                                          ConstByteSpan query) const {
  if (std::holds_alternative<RcodeTransport>(transport_)) {
    co_return client_fail(ClientError::invalid_response("rcode transport should not perform network exchange"));
  }
  if (proxy == nullptr) {
    co_return client_fail(ClientError::io(IoError(IoErrorKind::Other, "dns-via-proxy dial: no proxy adapter")));
  }
  if (const auto* t = std::get_if<SystemTransport>(&transport_)) {
    auto exchange = system_proxy_exchange(effective_timeout(), t->provider, std::move(proxy), query, ctx);
    co_return co_await std::move(exchange);
  }
  if (const auto* t = std::get_if<UdpTransport>(&transport_)) {
    // Asked as DNS over TCP at the same address and port.
    auto exchange = proxy_tcp_exchange(std::move(proxy), t->server, query, ctx);
    co_return co_await std::move(exchange);
  }
  if (const auto* t = std::get_if<TcpTransport>(&transport_)) {
    auto exchange = proxy_tcp_exchange(std::move(proxy), t->server, query, ctx);
    co_return co_await std::move(exchange);
  }
  if (const auto* t = std::get_if<DotTransport>(&transport_)) {
    auto exchange = proxy_dot_exchange(std::move(proxy), *t, query, ctx);
    co_return co_await std::move(exchange);
  }
  const auto& doh = std::get<DohTransport>(transport_);
  auto selecting = proxied_pool(doh.pools, proxy);
  auto pool = co_await std::move(selecting);
  auto exchange = proxy_doh_exchange(doh.server, std::move(pool), std::move(proxy), std::move(ctx), *doh.server_name,
                                     *doh.path, doh.config, query);
  co_return co_await std::move(exchange);
}

}  // namespace quarn::dns
