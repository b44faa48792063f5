#pragma once
// The proxy and proxy-group parser: turns one `proxies` entry into a shared
// Proxy (`parse_proxy`, also used for provider and subscription payloads)
// and one `proxy-groups` entry into a group (`parse_proxy_group_inner`).
// Failures are plain texts that the caller reports against the entry.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/proxy.h"
#include "config/proxy_options.h"
#include "config/raw_config.h"
#include "proxy/group_members.h"
#include "proxy/health_check.h"
#include "proxy/selector_store.h"

namespace quarn::config {

using ProxyMap = std::unordered_map<std::string, ProxyPtr>;
// Proxy-provider name to the provider's live proxy list.
using ProviderMap = std::unordered_map<std::string, ProviderProxiesPtr>;

// Gives a built adapter the Proxy operations (health from its own record).
class WrappedProxy final : public Proxy {
 public:
  explicit WrappedProxy(std::shared_ptr<ProxyAdapter> inner) : inner_(std::move(inner)) {}

  std::string_view name() const override { return inner_->name(); }
  AdapterType adapter_type() const override { return inner_->adapter_type(); }
  std::string_view addr() const override { return inner_->addr(); }
  bool support_udp() const override { return inner_->support_udp(); }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  bool support_udp_over_stream() const override { return inner_->support_udp_over_stream(); }
  Task<QResult<PacketConnPtr>> connect_udp_over(ConnPtr stream, const Metadata& metadata,
                                                const DialContext& ctx) override;
  Task<QResult<ConnPtr>> connect_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                             const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> connect_udp_over_packet(PacketConnPtr packet, const Metadata& metadata,
                                                       const DialContext& ctx) override;
  std::size_t release_idle_connections() override { return inner_->release_idle_connections(); }
  std::size_t release_idle_health_check_connections() override { return inner_->release_idle_connections(); }
  ProxyHealth& health() const override { return inner_->health(); }
  bool alive() const override { return inner_->health().alive(); }
  bool alive_for_url(std::string_view) const override { return inner_->health().alive(); }
  std::uint16_t last_delay() const override { return inner_->health().last_delay(); }
  std::uint16_t last_delay_for_url(std::string_view) const override { return inner_->health().last_delay(); }
  std::vector<DelayHistory> delay_history() const override { return inner_->health().delay_history(); }

  const ProxyAdapter& inner() const noexcept { return *inner_; }

 private:
  std::shared_ptr<ProxyAdapter> inner_;
};

// One proxy entry to a shared proxy.
ParseResult<ProxyPtr> parse_proxy(const ProxyEntry& entry);
// The same for an entry given as a YAML mapping (provider payloads).
ParseResult<ProxyPtr> parse_proxy_node(const yaml::Node& entry);

// One group entry to a group; members must already be in `proxies`.
ParseResult<ProxyPtr> parse_proxy_group_inner(const RawProxyGroup& group, const ProxyMap& proxies,
                                              const ProviderMap& providers,
                                              const std::shared_ptr<SelectorStore>& store);

// The health-check specs of the url-test and fallback entries.
std::vector<HealthCheckSpec> extract_health_check_specs(const std::vector<RawProxyGroup>& groups);

// Builders, one per type: the entry's name and the whole entry.
ParseResult<std::shared_ptr<ProxyAdapter>> parse_direct(const std::string& name, const ProxyEntry& entry);
ParseResult<std::shared_ptr<ProxyAdapter>> parse_http(const std::string& name, const ProxyEntry& entry);
ParseResult<std::shared_ptr<ProxyAdapter>> parse_socks5(const std::string& name, const ProxyEntry& entry);
ParseResult<std::shared_ptr<ProxyAdapter>> parse_trojan(const std::string& name, const ProxyEntry& entry);

}  // namespace quarn::config
