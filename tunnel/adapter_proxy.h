#pragma once
// A plain outbound adapter shared as a Proxy (the built-in DIRECT, REJECT
// and REJECT-DROP entries of the route table, and tests): every operation
// goes to the adapter; the health state is the adapter's.

#include <memory>

#include "common/proxy.h"

namespace quarn::tunnel {

class AdapterProxy final : public Proxy {
 public:
  explicit AdapterProxy(std::shared_ptr<ProxyAdapter> adapter) : adapter_(std::move(adapter)) {}

  const std::shared_ptr<ProxyAdapter>& adapter() const noexcept { return adapter_; }

  std::string_view name() const override { return adapter_->name(); }
  AdapterType adapter_type() const override { return adapter_->adapter_type(); }
  std::string_view addr() const override { return adapter_->addr(); }
  bool support_udp() const override { return adapter_->support_udp(); }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override {
    return adapter_->dial_tcp(metadata, ctx);
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override {
    return adapter_->dial_udp(metadata, ctx);
  }
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override {
    return adapter_->connect_over(std::move(stream), metadata, ctx);
  }
  std::size_t release_idle_connections() override { return adapter_->release_idle_connections(); }
  std::size_t release_idle_health_check_connections() override {
    return adapter_->release_idle_health_check_connections();
  }
  ProxyHealth& health() const override { return adapter_->health(); }

  bool alive() const override { return health().alive(); }
  bool alive_for_url(std::string_view) const override { return health().alive(); }
  std::uint16_t last_delay() const override { return health().last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view) const override { return health().last_delay(); }
  std::vector<DelayHistory> delay_history() const override { return health().delay_history(); }

 private:
  std::shared_ptr<ProxyAdapter> adapter_;
};

}  // namespace quarn::tunnel
