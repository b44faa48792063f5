/*
 * Connects TCP and UDP destinations through WireGuard tunnels, over either the engine's own
 * sockets or a packet connection supplied by another proxy. Direct dials share one session:
 * direct_session hands it out under a lock and replaces it once it has stopped running. Chained
 * dials build a session per call around the given packet connection. Either way the destination is
 * resolved through the session before a connection is opened in it.
 */
#include "proxy/wireguard/adapter.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/dial.h"
#include "proxy/wireguard/session.h"

namespace quarn {

namespace {

// A host name keeps its text, so "vpn.example" with port 51820 gives "vpn.example:51820"; an IP
// literal is formatted by SocketAddr.
std::string endpoint_text(const WireGuardPeerOptions& p) {
  if (auto ip = IpAddr::parse(p.server)) return SocketAddr(*ip, p.port).to_string();
  return fmt::format("{}:{}", p.server, p.port);
}

}  // namespace

Result<std::shared_ptr<WireGuardAdapter>, std::string> WireGuardAdapter::create(WireGuardOptions options) {
  auto valid = validate_wireguard_options(std::move(options));
  if (!valid) return unexpected(valid.error());
  return std::make_shared<WireGuardAdapter>(std::make_shared<const WireGuardOptions>(std::move(*valid)));
}

// peers.front() needs at least one peer, which create() has checked through
// validate_wireguard_options. options_ is declared first in the class, so it is set before name_
// and addr_ read it.
WireGuardAdapter::WireGuardAdapter(std::shared_ptr<const WireGuardOptions> options)
    : options_(std::move(options)), name_(options_->name), addr_(endpoint_text(options_->peers.front())) {}

Task<QResult<std::shared_ptr<wg::WireGuardSession>>> WireGuardAdapter::direct_session(const DialContext& ctx) {
  // The lock stays held while the session is being built, so dials that arrive meanwhile wait and
  // share the result instead of each building a tunnel. A failed build leaves session_ as it was,
  // and the next dial tries again.
  auto guard = co_await session_lock_.lock();
  if (session_ && session_->running()) co_return session_;
  // The null transport makes connect() open its own UDP sockets.
  auto s = co_await wg::WireGuardSession::connect(options_, nullptr, ctx, co_await boost::asio::this_coro::executor);
  if (!s) co_return unexpected(s.error());
  session_ = *s;
  co_return session_;
}

Task<QResult<ConnPtr>> WireGuardAdapter::dial_tcp(const Metadata& metadata, const DialContext& ctx) {
  auto session = co_await direct_session(ctx);
  if (!session) co_return unexpected(session.error());
  auto destination = co_await (*session)->resolve_destination(metadata, ctx);
  if (!destination) co_return unexpected(destination.error());
  co_return co_await wg::dial_tcp_in(*session, *destination);
}

Task<QResult<PacketConnPtr>> WireGuardAdapter::dial_udp(const Metadata& metadata, const DialContext& ctx) {
  if (!options_->udp) co_return unexpected(QuarnError::udp_not_supported());
  auto session = co_await direct_session(ctx);
  if (!session) co_return unexpected(session.error());
  auto destination = co_await (*session)->resolve_destination(metadata, ctx);
  if (!destination) co_return unexpected(destination.error());
  co_return co_await wg::dial_udp_in(*session, *destination);
}

Task<QResult<ConnPtr>> WireGuardAdapter::connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                             const DialContext& ctx) {
  auto session = co_await wg::WireGuardSession::connect(options_, wg::make_proxy_transport(std::move(packet)), ctx,
                                                        co_await boost::asio::this_coro::executor);
  if (!session) co_return unexpected(session.error());
  auto destination = co_await (*session)->resolve_destination(metadata, ctx);
  if (!destination) co_return unexpected(destination.error());
  co_return co_await wg::dial_tcp_in(*session, *destination);
}

Task<QResult<PacketConnPtr>> WireGuardAdapter::connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                                       const DialContext& ctx) {
  // Checked before any session is built; the packet connection was handed over to this call, so a
  // refusal closes it.
  if (!options_->udp) {
    (void)packet->close();
    co_return unexpected(QuarnError::udp_not_supported());
  }
  auto session = co_await wg::WireGuardSession::connect(options_, wg::make_proxy_transport(std::move(packet)), ctx,
                                                        co_await boost::asio::this_coro::executor);
  if (!session) co_return unexpected(session.error());
  auto destination = co_await (*session)->resolve_destination(metadata, ctx);
  if (!destination) co_return unexpected(destination.error());
  co_return co_await wg::dial_udp_in(*session, *destination);
}

}  // namespace quarn
