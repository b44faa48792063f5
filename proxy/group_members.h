#pragma once
// The members of a proxy group: the static members resolved by name when the
// group was built, then the live proxy lists of the group's providers.
//
// A provider replaces its list on every refresh; groups hold the provider's
// list object itself (not a copy) and read it under its read lock, one
// provider at a time, so that they always see the current proxies.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/proxy.h"

namespace quarn {

// The current proxies of one provider, replaced whole on refresh.
class ProviderProxies {
 public:
  ProviderProxies() = default;
  explicit ProviderProxies(std::vector<ProxyPtr> proxies) : proxies_(std::move(proxies)) {}

  std::vector<ProxyPtr> snapshot() const {
    std::shared_lock lock(lock_);
    return proxies_;
  }
  void replace(std::vector<ProxyPtr> proxies) {
    std::unique_lock lock(lock_);
    proxies_.swap(proxies);
  }
  // Calls `f` on each proxy in order under the read lock until it returns
  // true; returns that proxy, or nullptr.
  template <class F>
  ProxyPtr find_if(F&& f) const {
    std::shared_lock lock(lock_);
    for (const auto& p : proxies_) {
      if (f(*p)) return p;
    }
    return nullptr;
  }

 private:
  mutable std::shared_mutex lock_;
  std::vector<ProxyPtr> proxies_;
};

using ProviderProxiesPtr = std::shared_ptr<ProviderProxies>;

// Static members and provider lists, walked in scan order: the static
// members in list order, then each provider's proxies, provider by provider.
class MemberList {
 public:
  MemberList() = default;
  MemberList(std::vector<ProxyPtr> members, std::vector<ProviderProxiesPtr> providers)
      : members_(std::move(members)), providers_(std::move(providers)) {}

  // The first member in scan order for which `f` holds, or nullptr.
  template <class F>
  ProxyPtr find_if(F&& f) const {
    for (const auto& p : members_) {
      if (f(*p)) return p;
    }
    for (const auto& provider : providers_) {
      if (ProxyPtr p = provider->find_if(f)) return p;
    }
    return nullptr;
  }
  // Calls `f` on every member in scan order.
  template <class F>
  void for_each(F&& f) const {
    find_if([&](const Proxy& p) {
      f(p);
      return false;
    });
  }
  ProxyPtr first() const {
    return find_if([](const Proxy&) { return true; });
  }
  ProxyPtr by_name(std::string_view name) const {
    return find_if([&](const Proxy& p) { return p.name() == name; });
  }
  bool exists(std::string_view name) const { return by_name(name) != nullptr; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for_each([&](const Proxy& p) { out.emplace_back(p.name()); });
    return out;
  }

  const std::vector<ProxyPtr>& members() const noexcept { return members_; }
  const std::vector<ProviderProxiesPtr>& providers() const noexcept { return providers_; }

 private:
  std::vector<ProxyPtr> members_;
  std::vector<ProviderProxiesPtr> providers_;
};

}  // namespace quarn
