#pragma once
// An engine for the TUN flow tests whose dispatcher holds every connection
// silent (REJECT-DROP), as an application holding idle connections open: a
// flow's task stays in its dial until something ends it.

#include <memory>
#include <optional>

#include "common/wrapped_proxy.h"
#include "proxy/reject.h"
#include "tests/tunnel/tunnel_test_support.h"
#include "tun/engine_access.h"

namespace quarn::tun::test {

class HoldingEngine final : public EngineAccess {
 public:
  HoldingEngine() {
    tunnel_ = std::make_shared<tunnel::TunnelInner>(tunnel::test::resolver_for(std::nullopt),
                                                    std::make_shared<tunnel::Statistics>());
    tunnel::ProxyMap proxies;
    proxies.emplace("REJECT-DROP", std::make_shared<WrappedProxy>(std::make_shared<RejectAdapter>(true)));
    tunnel_->update_proxies(std::move(proxies));
    tunnel_->update_rules(tunnel::test::parse_rules({"MATCH,REJECT-DROP"}));
  }
  std::shared_ptr<tunnel::TunnelInner> tunnel() const override { return tunnel_; }
  std::shared_ptr<dns::Resolver> resolver() const override { return nullptr; }
  std::shared_ptr<listener::SnifferRuntime> sniffer() const override { return nullptr; }
  bool ipv6_enabled() const override { return true; }
  std::optional<IpAddr> destination_override(const IpAddr&) const override { return std::nullopt; }

 private:
  std::shared_ptr<tunnel::TunnelInner> tunnel_;
};

}  // namespace quarn::tun::test
