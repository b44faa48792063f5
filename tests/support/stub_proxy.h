#pragma once
// A proxy for tests that only has a name, a type and an address: it never
// dials (TCP fails, UDP is not supported) and reports itself alive without
// delays. Tests derive from it when they need a group's selection.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/proxy.h"

namespace quarn::test_support {

class StubProxy : public Proxy {
 public:
  StubProxy(std::string name, AdapterType type, std::string addr = {})
      : name_(std::move(name)), type_(type), addr_(std::move(addr)) {}

  std::string_view name() const override { return name_; }
  AdapterType adapter_type() const override { return type_; }
  std::string_view addr() const override { return addr_; }
  bool support_udp() const override { return false; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::proxy("test proxy does not dial"));
  }
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata&, const DialContext&) override {
    co_return fail(QuarnError::udp_not_supported());
  }
  ProxyHealth& health() const override { return health_; }
  bool alive() const override { return true; }
  bool alive_for_url(std::string_view) const override { return true; }
  std::uint16_t last_delay() const override { return 0; }
  std::uint16_t last_delay_for_url(std::string_view) const override { return 0; }
  std::vector<DelayHistory> delay_history() const override { return {}; }

 private:
  std::string name_;
  AdapterType type_;
  std::string addr_;
  mutable ProxyHealth health_;
};

}  // namespace quarn::test_support
