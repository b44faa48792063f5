#pragma once
// `type: wireguard`: TCP and UDP to destinations inside WireGuard tunnels.
// The adapter keeps one direct session (over the engine's own UDP
// sockets), built by the first dial and shared by the later ones.

#include <memory>
#include <string>

#include "common/async_lock.h"
#include "common/health.h"
#include "common/proxy.h"
#include "common/short_str.h"
#include "proxy/wireguard/options.h"

namespace quarn {

namespace wg {
class WireGuardSession;
}

class WireGuardAdapter final : public ProxyAdapter {
 public:
  // Validates and completes the options; the failure is the text reported
  // against the proxy.
  static Result<std::shared_ptr<WireGuardAdapter>, std::string> create(WireGuardOptions options);

  std::string_view name() const override { return name_.view(); }
  AdapterType adapter_type() const override { return AdapterType::WireGuard; }
  std::string_view addr() const override { return addr_.view(); }
  bool support_udp() const override { return options_->udp; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  // Chaining: a session of its own over the given packet connection, which
  // the returned connection owns (dropping it ends the tunnel).
  Task<QResult<ConnPtr>> connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                             const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                       const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  const WireGuardOptions& options() const noexcept { return *options_; }
  // The running direct session, built when there is none.
  Task<QResult<std::shared_ptr<wg::WireGuardSession>>> direct_session(const DialContext& ctx);

  explicit WireGuardAdapter(std::shared_ptr<const WireGuardOptions> options);

 private:
  std::shared_ptr<const WireGuardOptions> options_;
  ShortStr name_;
  ShortStr addr_;
  mutable ProxyHealth health_;
  AsyncMutex session_lock_;
  std::shared_ptr<wg::WireGuardSession> session_;  // under session_lock_
};

}  // namespace quarn
