#include "listener/tproxy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include <fmt/format.h>

#include "common/asio_glue.h"
#include "common/blocking.h"
#include "common/event_loops.h"
#include "common/log.h"
#include "common/strand.h"
#include "dns/resolver.h"
#include "listener/accept_loop.h"
#include "listener/mixed.h"
#include "listener/sniff_stream.h"
#include "listener/sniffer.h"
#include "listener/socks5_wire.h"
#include "platform/tproxy_firewall.h"
#include "transport/socket_conn.h"

namespace quarn::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::vector<IpAddr> resolve_system(const std::string& host, const std::string& port) {
  std::vector<IpAddr> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return out;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    if (auto a = SocketAddr::from_sockaddr(p->ai_addr)) out.push_back(a->ip());
  }
  ::freeaddrinfo(res);
  return out;
}

// Loading and deleting the packet filter run the `nft` command: on the pool.
Task<IoResult<platform::FirewallGuard>> install_firewall(tunnel::Tunnel tunnel, std::uint16_t port,
                                                         std::optional<std::uint32_t> mark) {
  auto install = [tunnel = std::move(tunnel), port, mark] {
    const auto bypass = collect_proxy_server_ips(tunnel);
    return platform::FirewallGuard::setup(port, mark, bypass);
  };
  co_return co_await run_blocking(std::move(install));
}

Task<void> remove_firewall(platform::FirewallGuard guard) {
  auto remove = [guard = std::move(guard)]() mutable { guard.teardown(); };
  co_await run_blocking(std::move(remove));
}

struct TproxyConnContext {
  SocketAddr client;
  std::string name;
  tunnel::Tunnel tunnel;
  SocketAddr listen;
  std::shared_ptr<const SnifferRuntime> sniffer;
};

Task<Result<void, std::string>> handle_tproxy_conn(tcp::socket& socket, const TproxyConnContext& ctx) {
  boost::system::error_code ec;
  const auto peer_ep = socket.remote_endpoint(ec);
  if (ec) co_return unexpected(io_error_from(ec).to_string());
  const SocketAddr peer = socks5_wire::unmap_v4(from_endpoint(peer_ep));
  if (peer.is_v6()) co_return unexpected(std::string("IPv6 transparent proxy not yet supported on Linux"));
  auto original = platform::original_destination(socket.native_handle());
  if (!original) co_return unexpected(original.error().to_string());
  const SocketAddr dst = socks5_wire::unmap_v4(*original);
  if (ctx.listen.is_v4() && dst == ctx.listen) {
    co_return unexpected(std::string("original destination is the listen address (loop detected)"));
  }
  Metadata metadata;
  metadata.network = Network::Tcp;
  metadata.type = InboundType::TProxy;
  metadata.source_ip = peer.ip();
  metadata.source_port = peer.port();
  metadata.destination_ip = dst.ip();
  metadata.destination_port = dst.port();
  metadata.inbound_local_addr = dst;
  metadata.inbound_name = ShortStr(ctx.name);
  metadata.inbound_port = ctx.listen.port();
  if (ctx.sniffer) co_await sniff_stream(*ctx.sniffer, socket, metadata);
  auto& inner = ctx.tunnel.inner();
  if (!metadata.sniff_host.view().empty()) {
    metadata.host = metadata.sniff_host;
  } else if (auto mapped = inner.resolver()->reverse_lookup(dst.ip())) {
    metadata.host = *mapped;
  }
  log::debug(kTproxyLogTarget, "TProxy {} -> {} (host: {})", peer.to_string(), dst.to_string(),
             metadata.host.view().empty() ? std::string_view("<none>") : metadata.host.view());
  auto dialed = co_await tunnel::dispatch_tcp(inner, metadata);
  if (!dialed) {
    switch (dialed.error().kind) {
      case tunnel::TcpDispatchFailure::Kind::Refused:
        co_return unexpected(std::string("stale fake-IP destination, refusing connection"));
      case tunnel::TcpDispatchFailure::Kind::NoRule:
        co_return unexpected(std::string("no matching rule"));
      case tunnel::TcpDispatchFailure::Kind::DialFailed:
        co_return Result<void, std::string>{};
    }
  }
  auto inbound = transport::make_socket_conn(std::move(socket));
  co_await tunnel::relay_tcp(inner, std::move(inbound), std::move(*dialed), metadata, "TProxy");
  co_return Result<void, std::string>{};
}

Task<void> serve_tproxy_conn(tcp::socket socket, TproxyConnContext ctx) {
  auto result = co_await handle_tproxy_conn(socket, ctx);
  if (!result) {
    log::debug(kTproxyLogTarget, "TProxy connection error from {}: {}", ctx.client.to_string(), result.error());
  }
}

}  // namespace

std::vector<IpAddr> server_addr_ips(std::string_view addr) {
  if (addr.empty()) return {};
  if (auto sa = SocketAddr::parse(addr)) return {sa->ip()};
  if (auto ip = IpAddr::parse(addr)) return {*ip};
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
    if (auto ip = IpAddr::parse(addr.substr(1, addr.size() - 2))) return {*ip};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return resolve_system(std::string(addr), "0");
  std::string_view host = addr.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  return resolve_system(std::string(host), std::string(addr.substr(colon + 1)));
}

std::vector<IpAddr> collect_proxy_server_ips(const tunnel::Tunnel& tunnel) {
  std::set<IpAddr> seen;
  if (auto table = tunnel.inner().route_table()) {
    for (const auto& [name, proxy] : table->proxies) {
      if (!proxy) continue;
      for (const auto& ip : server_addr_ips(proxy->addr())) seen.insert(ip);
    }
  }
  std::vector<IpAddr> out(seen.begin(), seen.end());
  std::string listed;
  for (const auto& ip : out) {
    if (!listed.empty()) listed += ", ";
    listed += ip.to_string();
  }
  log::info(kTproxyLogTarget, "Collected {} upstream proxy IPs for firewall bypass: [{}]", out.size(), listed);
  return out;
}

TProxyListener::TProxyListener(std::string name, std::optional<std::uint32_t> mark, SocketAddr listen,
                               tunnel::Tunnel tunnel, std::shared_ptr<const SnifferRuntime> shared_sniffer,
                               bool enable_sni)
    : name_(std::move(name)), mark_(mark), listen_(listen), tunnel_(std::move(tunnel)) {
  std::shared_ptr<const SnifferRuntime> private_sniffer;
  if (enable_sni) {
    log::warn(kTproxyLogTarget,
              "`enable_sni` is deprecated; migrate to the top-level `sniffer:` block. Accepting as "
              "`sniffer.enable: true, sniff.TLS.ports: [443]` for this release. Will be removed in a future "
              "version.");
    SnifferConfig cfg;
    cfg.enable = true;
    cfg.tls_ports = {443};
    cfg.http_ports.clear();
    private_sniffer = std::make_shared<const SnifferRuntime>(std::move(cfg));
  }
  if (shared_sniffer && shared_sniffer->enabled()) {
    sniffer_ = std::move(shared_sniffer);
  } else {
    sniffer_ = std::move(private_sniffer);
  }
}

Task<IoResult<void>> TProxyListener::run() {
  // The proxy servers' name lookups and the packet-filter load block: they
  // run on the pool, and so does the removal when the listener fails. (A
  // listener cancelled at shutdown removes the filter as its frame goes.)
  auto guard = co_await install_firewall(tunnel_, listen_.port(), mark_);
  if (!guard) co_return Unexpected<IoError>{std::move(guard).error()};
  auto executor = co_await asio::this_coro::executor;
  auto bound = detail::bind_listener(executor, listen_);
  if (!bound) {
    co_await remove_firewall(std::move(*guard));
    co_return Unexpected<IoError>{std::move(bound).error()};
  }
  tcp::acceptor acceptor = std::move(*bound);
  boost::system::error_code ec;
  bound_ = from_endpoint(acceptor.local_endpoint(ec));
  log::info(kTproxyLogTarget, "TProxy listener '{}' started on {}", name_, listen_.to_string());
  detail::AcceptBackoff backoff;
  asio::steady_timer sleeper(executor);
  LoopSpread loops(executor);
  const bool nodelay_inherited = detail::accepted_connections_get_nodelay(acceptor);
  for (;;) {
    const auto loop = loops.next();
    auto accepted = co_await detail::accept_next(acceptor, loop);
    if (!accepted) {
      const IoError error = std::move(accepted).error();
      // Routine failures (a client that gave up, descriptors running out)
      // must not take the listener and the redirection down.
      if (!accept_error_is_retried(error)) {
        co_await remove_firewall(std::move(*guard));
        co_return Unexpected<IoError>{error};
      }
      sleeper.expires_after(backoff.on_error(kTproxyLogTarget, name_, listen_, error));
      co_await sleeper.async_wait(kAwait);
      continue;
    }
    backoff.delay = std::chrono::milliseconds(0);
    tcp::socket socket = std::move(accepted->socket);
    const SocketAddr src = accepted->peer;
    if (!nodelay_inherited) socket.set_option(tcp::no_delay(true), ec);
    if (!nodelay_inherited && ec) {
      log::emit(log::Level::Warn, kTproxyLogTarget, "failed to enable TCP_NODELAY on TProxy connection",
                {log::field("error", io_error_from(ec).to_string()), log::field("src_addr", src.to_string())});
    }
    TproxyConnContext ctx{src, name_, tunnel_, listen_, sniffer_};
    auto strand = connection_strand(loop);
    auto task = serve_tproxy_conn(std::move(socket), std::move(ctx));
    asio::co_spawn(strand, std::move(task), asio::detached);
  }
}

}  // namespace quarn::listener
