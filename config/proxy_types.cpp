#include "config/proxy_types.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace quarn::config {

// The built-in types, one line each; each registration function is defined
// in its type's own file.
#define QUARN_BUILTIN_PROXY_TYPES(X) \
  X(register_direct_proxy_type)      \
  X(register_http_proxy_type)        \
  X(register_socks5_proxy_type)      \
  X(register_trojan_proxy_type)      \
  X(register_hysteria2_proxy_type)   \
  X(register_tuic_proxy_type)        \
  X(register_vless_proxy_type)       \
  X(register_wireguard_proxy_type)   \
  X(register_naive_proxy_type)       \
  X(register_sudoku_proxy_type)

#define QUARN_DECLARE_PROXY_TYPE(fn) void fn(ProxyTypeRegistry& registry);
QUARN_BUILTIN_PROXY_TYPES(QUARN_DECLARE_PROXY_TYPE)
#undef QUARN_DECLARE_PROXY_TYPE

struct ProxyTypeRegistry::State {
  mutable std::shared_mutex mutex;
  std::deque<ProxyType> types;  // a deque keeps handed-out pointers valid
};

ProxyTypeRegistry::ProxyTypeRegistry() : state_(std::make_unique<State>()) {}
ProxyTypeRegistry::~ProxyTypeRegistry() = default;

bool ProxyTypeRegistry::add(const ProxyType& type) {
  std::unique_lock lock(state_->mutex);
  const bool taken = std::any_of(state_->types.begin(), state_->types.end(),
                                 [&](const ProxyType& t) { return t.name == type.name; });
  if (taken) return false;
  state_->types.push_back(type);
  return true;
}

const ProxyType* ProxyTypeRegistry::find(std::string_view name) const {
  std::shared_lock lock(state_->mutex);
  for (const auto& t : state_->types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const ProxyType* ProxyTypeRegistry::find(AdapterType type) const {
  std::shared_lock lock(state_->mutex);
  for (const auto& t : state_->types) {
    if (t.adapter_type == type) return &t;
  }
  return nullptr;
}

ProxyCapabilities ProxyTypeRegistry::capabilities(AdapterType type) const {
  const ProxyType* t = find(type);
  return t ? t->capabilities : ProxyCapabilities{};
}

ProxyTypeRegistry& proxy_types() {
  static ProxyTypeRegistry* const registry = [] {
    auto* r = new ProxyTypeRegistry();
#define QUARN_REGISTER_PROXY_TYPE(fn) fn(*r);
    QUARN_BUILTIN_PROXY_TYPES(QUARN_REGISTER_PROXY_TYPE)
#undef QUARN_REGISTER_PROXY_TYPE
    return r;
  }();
  return *registry;
}

}  // namespace quarn::config
