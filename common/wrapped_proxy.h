#pragma once
// A plain outbound adapter shared as a Proxy: the proxy parser wraps every
// adapter it builds in one, and the configuration build wraps the built-in
// DIRECT, REJECT and REJECT-DROP outbounds. Every operation goes to the
// adapter and the health state is the adapter's; a wrapped proxy is no
// group, so it has no members and no current choice.

#include <memory>

#include "common/proxy.h"

namespace quarn {

class WrappedProxy final : public Proxy {
 public:
  explicit WrappedProxy(std::shared_ptr<ProxyAdapter> inner) : inner_(std::move(inner)) {}

  const ProxyAdapter& inner() const noexcept { return *inner_; }

  std::string_view name() const override { return inner_->name(); }
  AdapterType adapter_type() const override { return inner_->adapter_type(); }
  std::string_view addr() const override { return inner_->addr(); }
  bool support_udp() const override { return inner_->support_udp(); }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override {
    return inner_->dial_tcp(metadata, ctx);
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override {
    return inner_->dial_udp(metadata, ctx);
  }
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override {
    return inner_->connect_over(std::move(stream), metadata, ctx);
  }
  bool support_udp_over_stream() const override { return inner_->support_udp_over_stream(); }
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override {
    return inner_->connect_udp_over(std::move(stream), metadata, ctx);
  }
  Task<QResult<ConnPtr>> connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                             const DialContext& ctx) override {
    return inner_->connect_over_packet(std::move(packet), metadata, ctx);
  }
  Task<QResult<PacketConnPtr>> connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                       const DialContext& ctx) override {
    return inner_->connect_udp_over_packet(std::move(packet), metadata, ctx);
  }
  std::size_t release_idle_connections() override { return inner_->release_idle_connections(); }
  // An unselected proxy gives up all its idle connections, not only those
  // its health checks opened.
  std::size_t release_idle_health_check_connections() override { return inner_->release_idle_connections(); }
  ProxyHealth& health() const override { return inner_->health(); }
  bool alive() const override { return inner_->health().alive(); }
  bool alive_for_url(std::string_view) const override { return inner_->health().alive(); }
  std::uint16_t last_delay() const override { return inner_->health().last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view) const override { return inner_->health().last_delay(); }
  std::vector<DelayHistory> delay_history() const override { return inner_->health().delay_history(); }

 private:
  std::shared_ptr<ProxyAdapter> inner_;
};

}  // namespace quarn
