#include "app/system_stack/wiring.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/blocking.h"
#include "common/heap_trim.h"
#include "common/log.h"
#include "common/sleep.h"
#include "common/strand.h"
#include "platform/tun/tun_device.h"
#include "platform/tun_addresses.h"
#include "tunnel/tunnel.h"

namespace quarn::system_stack {

namespace asio = boost::asio;

namespace {

// Runs a blocking step on the pool; its failure (or the pool's) only warns.
template <class F>
Task<void> run_step(F step, std::string_view warning) {
  std::string failure;
  try {
    auto r = co_await run_blocking(std::move(step));
    if (!r) failure = r.error().to_string();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::emit(log::Level::Warn, kSystemStackTarget, warning, {log::field("error", failure)});
}

std::string describe(const RedirectSockets& s) {
  return fmt::format("{{ listen: {}, alias: {}, tcp: {}, udp: {} }}", s.listen_address.to_string(),
                     s.alias_address.to_string(), s.tcp_port,
                     s.udp_port ? std::to_string(*s.udp_port) : std::string("none"));
}

FamilyRedirect redirect_of(const RedirectSockets& s) {
  return FamilyRedirect{s.udp_port, s.tcp_port, s.listen_address, s.alias_address};
}

// Sweeps the table once a second, so that sessions expire and their memory
// goes back even when no packet of their shard comes after them.
Task<void> sweep_sessions(std::shared_ptr<SystemNat> nat, CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  while (!token.is_cancelled()) {
    co_await (sleep_for(std::chrono::seconds(1)) || token.cancelled());
    if (token.is_cancelled()) break;
    if (nat->sweep(NatClock::now())) trim_heap_soon();
  }
}

}  // namespace

IoResult<void> SystemStackHooks::set_loose_reverse_path(const std::string& device) {
  return platform::set_reverse_path_filter(device, 2);
}

Task<Result<std::shared_ptr<SystemNat>, ChainError>> start_system_stack(SystemStackStart start,
                                                                         SystemStackHooks hooks) {
  const auto ex = co_await asio::this_coro::executor;

  // Nothing to ask on this platform, but the step stays in its place.
  // Each task is built before it is awaited: GCC 12 destroys closures and
  // aggregates made inside a co_await expression twice.
  {
    auto firewall = run_step(hooks.firewall, "inbound firewall rule task failed");
    co_await std::move(firewall);
    auto loose = [f = hooks.loose_reverse_path, device = start.device] { return f(device); };
    auto loosen = run_step(std::move(loose), "could not set loose reverse-path filtering on the TUN");
    co_await std::move(loosen);
  }

  const auto v4 = IpAddr::parse_v4(platform::tun_ipv4());
  if (!v4) {
    co_return unexpected(ChainError("invalid IP address syntax").context("parse desktop TUN IPv4 address for the system stack"));
  }
  const auto v4_peer = IpAddr::parse_v4(platform::tun_ipv4_peer());
  if (!v4_peer) {
    co_return unexpected(ChainError("invalid IP address syntax").context("parse desktop TUN IPv4 peer for the system stack"));
  }
  auto binding_v4 = bind_family(BindRequest{*v4, *v4_peer, start.kernel_udp, start.device}, hooks.bind);
  auto ipv4 = co_await std::move(binding_v4);
  if (!ipv4) co_return unexpected(std::move(ipv4).error());

  std::optional<RedirectSockets> ipv6;
  if (start.ipv6) {
    const auto v6 = IpAddr::parse_v6(platform::tun_ipv6());
    if (!v6) {
      co_return unexpected(
          ChainError("invalid IP address syntax").context("parse desktop TUN IPv6 address for the system stack"));
    }
    // Redirected IPv6 flows come from the address after the TUN's own: from
    // the TUN's address itself the listener's answers would stay on
    // loopback and never leave through the TUN.
    auto binding_v6 = bind_family(BindRequest{*v6, ipv6_peer_address(*v6), start.kernel_udp, start.device}, hooks.bind);
    auto bound = co_await std::move(binding_v6);
    if (!bound) co_return unexpected(std::move(bound).error());  // drops the IPv4 sockets
    ipv6 = std::move(*bound);
  }

  auto nat = std::make_shared<SystemNat>(
      redirect_of(*ipv4), ipv6 ? std::optional<FamilyRedirect>(redirect_of(*ipv6)) : std::nullopt, start.nat_capacity);
  log::emit(log::Level::Info, kSystemStackTarget, "system-stack redirect sockets bound",
            {log::field("v4_local", ipv4->listen_address.to_string()), log::field("v4_tcp", ipv4->tcp_port),
             log::field("v4_udp", ipv4->udp_port ? std::to_string(*ipv4->udp_port) : std::string("none")),
             log::field("v6", ipv6 ? describe(*ipv6) : std::string("none"))});

  // One table of TCP connections for both families' listeners.
  if (!start.config.connections && start.config.tunnel) {
    start.config.connections = std::make_shared<ConnectionTable>(start.config.tunnel->statistics());
  }
  auto spawn = [&](RedirectSockets& sockets) {
    asio::co_spawn(fresh_strand(ex), run(std::move(sockets.tcp), nat, start.config, start.token), asio::detached);
    if (sockets.udp.get() >= 0) {
      asio::co_spawn(fresh_strand(ex), run_udp(std::move(sockets.udp), nat, start.config, start.token, start.mtu),
                     asio::detached);
    }
  };
  spawn(*ipv4);
  if (ipv6) spawn(*ipv6);
  asio::co_spawn(fresh_strand(ex), sweep_sessions(nat, start.token), asio::detached);
  co_return nat;
}

}  // namespace quarn::system_stack
