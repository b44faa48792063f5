// The HTTP inbound's dial path through the dispatcher.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "dns/resolver.h"
#include "listener/http_inbound.h"
#include "tunnel/relay.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {

namespace {

constexpr std::string_view kHttpTunnelTarget = kHttpInboundLogTarget;

class TunnelRoute final : public HttpRoute {
 public:
  TunnelRoute(ConnPtr outbound, tunnel::OwnedConnectionGuard guard)
      : guard_(guard), stream_(std::move(outbound), std::move(guard)) {}

  ProxyConn& stream() override { return stream_; }
  Task<void> cancelled() override { return guard_.cancelled(); }
  Task<IoResult<void>> relay(ProxyConn& client) override {
    auto buffers = tunnel::RelayBuffers::acquire();
    auto halves = buffers.split();
    if (!halves) co_return io_fail(IoErrorKind::Other, halves.error());
    auto totals = co_await tunnel::copy_bidirectional_buf_with_fairness(client, stream_, halves->first,
                                                                        halves->second);
    if (!totals) co_return unexpected(std::move(totals).error());
    co_return IoResult<void>{};
  }

 private:
  tunnel::OwnedConnectionGuard guard_;
  tunnel::OwnedTrafficCountingIo stream_;
};

class TunnelDialer final : public HttpDialer {
 public:
  explicit TunnelDialer(tunnel::Tunnel tunnel) : tunnel_(std::move(tunnel)) {}

  Task<Result<std::unique_ptr<HttpRoute>, std::string>> dial(Metadata metadata) override {
    using namespace boost::asio::experimental::awaitable_operators;
    using R = Result<std::unique_ptr<HttpRoute>, std::string>;
    tunnel::TunnelInner& inner = tunnel_.inner();
    // A fake destination stands for a host name: that name is dialed, never
    // the fake address.
    if (!inner.pre_handle_metadata(metadata)) {
      co_return R(unexpected(std::string("fake-ip destination has no reverse mapping")));
    }
    auto decision = co_await inner.resolve_proxy_lazy(metadata);
    if (!decision || !decision->proxy) co_return R(unexpected(std::string("no matching rule")));
    inner.apply_proxy_domain_override(*decision->proxy, metadata);
    tunnel::ProxyChain chain = inner.proxy_chain(decision->proxy->name());
    auto guard = tunnel::OwnedConnectionGuard::track(inner.statistics(), metadata.pure(),
                                                     std::string(decision->rule.view()),
                                                     std::string(decision->payload.view()), chain);
    Metadata dial_md = inner.resolver() ? inner.resolver()->dial_metadata_with_hosts(metadata) : metadata;
    DialContext ctx;
    ctx.path = std::make_shared<DialPath>();
    auto dialing = decision->proxy->dial_tcp(dial_md, ctx);
    auto cancel = guard.cancelled();
    auto raced_op = std::move(dialing) || std::move(cancel);
    auto raced = co_await std::move(raced_op);
    // The route names the members the dial went through.
    chain = tunnel::TunnelInner::dialled_chain(decision->proxy->name(), *ctx.path);
    guard.set_chains(chain);
    const tunnel::RouteLog route_log{metadata, decision->rule.view(), decision->payload.view(), chain};
    if (raced.index() == 1) {
      log::warn(kHttpTunnelTarget, "{} closed by controller before dial completed", route_log.to_string());
      co_return R(unexpected(std::string("connection closed by controller")));
    }
    auto conn = std::get<0>(std::move(raced));
    if (!conn) {
      const std::string text = conn.error().to_string();
      log::warn(kHttpTunnelTarget, "{} failed: {}", route_log.to_string(), text);
      co_return R(unexpected(text));
    }
    log::info(kHttpTunnelTarget, "{}", route_log.to_string());
    co_return R(std::unique_ptr<HttpRoute>(std::make_unique<TunnelRoute>(std::move(*conn), std::move(guard))));
  }

 private:
  tunnel::Tunnel tunnel_;
};

}  // namespace

std::shared_ptr<HttpDialer> make_tunnel_http_dialer(const tunnel::Tunnel& tunnel) {
  return std::make_shared<TunnelDialer>(tunnel);
}

Task<void> handle_http_owned(boost::asio::ip::tcp::socket stream, SocketAddr src_addr, tunnel::Tunnel tunnel,
                             std::string inbound_name, std::shared_ptr<const SnifferRuntime> sniffer,
                             std::shared_ptr<const AuthConfig> auth, std::uint16_t inbound_port,
                             std::vector<std::uint8_t> already_read, std::optional<SocketAddr> listen_addr) {
  HttpInboundContext context;
  context.src_addr = src_addr;
  // The listener set TCP_NODELAY; one bound to one address knows the local
  // end of its connections.
  context.nodelay_set = true;
  if (listen_addr && !listen_addr->ip().is_unspecified()) context.local_addr = *listen_addr;
  context.inbound_name = std::move(inbound_name);
  context.inbound_port = inbound_port;
  context.sniffer = std::move(sniffer);
  context.auth = std::move(auth);
  context.dialer = make_tunnel_http_dialer(tunnel);
  co_await serve_http_connection(std::move(stream), std::move(context), std::move(already_read));
}

}  // namespace quarn::listener
