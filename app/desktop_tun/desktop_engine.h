#pragma once
// DesktopEngine: what the TUN packet-stack runner may ask of the desktop
// host. An immutable record of the engine's shared handles, the destination
// overrides of the applied `tun` section and the IPv6 switch, read from any
// runner task or engine thread.

#include <memory>
#include <optional>
#include <unordered_map>

#include "common/net.h"
#include "tun/engine_access.h"

namespace quarn::desktop_tun {

class DesktopEngine final : public tun::EngineAccess {
 public:
  DesktopEngine(std::shared_ptr<tunnel::TunnelInner> tunnel, std::shared_ptr<dns::Resolver> resolver,
                std::shared_ptr<listener::SnifferRuntime> sniffer,
                std::unordered_map<IpAddr, IpAddr> destination_override, bool ipv6)
      : tunnel_(std::move(tunnel)),
        resolver_(std::move(resolver)),
        sniffer_(std::move(sniffer)),
        override_(std::move(destination_override)),
        ipv6_(ipv6) {}

  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return tunnel_; }
  std::shared_ptr<dns::Resolver> resolver() const override { return resolver_; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return sniffer_; }
  bool ipv6_enabled() const override { return ipv6_; }
  // An exact key lookup: an IPv4 key matches only that IPv4 address, an IPv6
  // key only that IPv6 address.
  std::optional<IpAddr> destination_override(const IpAddr& destination) const override {
    const auto it = override_.find(destination);
    if (it == override_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<tunnel::TunnelInner> tunnel_;
  std::shared_ptr<dns::Resolver> resolver_;
  std::shared_ptr<listener::SnifferRuntime> sniffer_;
  std::unordered_map<IpAddr, IpAddr> override_;
  bool ipv6_;
};

}  // namespace quarn::desktop_tun
