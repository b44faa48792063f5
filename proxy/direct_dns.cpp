/*
 * Adapts the engine's resolver to the interface DIRECT dials use. Each call locks the weak
 * reference for its own duration, so a destroyed resolver shows up as a miss or an error.
 */
#include "proxy/direct_dns.h"

#include <fmt/format.h>

#include "dns/cache.h"
#include "dns/resolver.h"

namespace quarn {
namespace {

class ResolverBridge final : public DirectResolver {
 public:
  // The members initialise in declaration order: weak_ copies the pointer before owned_ may move
  // it away. Swapping the two declarations would leave weak_ empty.
  ResolverBridge(std::shared_ptr<dns::Resolver> resolver, bool keep_alive)
      : weak_(resolver), owned_(keep_alive ? std::move(resolver) : nullptr) {}

  std::optional<std::vector<IpAddr>> lookup_hosts_all(std::string_view host) const override {
    auto r = weak_.lock();
    if (!r) return std::nullopt;
    return r->lookup_hosts_all(host);
  }
  std::optional<std::vector<IpAddr>> cache_get(std::string_view host) override {
    auto r = weak_.lock();
    if (!r) return std::nullopt;
    auto cache = r->cache();
    if (!cache) return std::nullopt;
    auto hit = cache->get(host);
    if (!hit) return std::nullopt;
    return std::vector<IpAddr>(hit->begin(), hit->end());
  }
  Task<Result<std::vector<IpAddr>, std::string>> lookup_actual_all(std::string host) override {
    auto r = weak_.lock();
    if (!r) co_return Unexpected<std::string>{std::string("resolver is gone")};
    // The locked pointer lives in the coroutine frame, so the resolver stays alive until this
    // lookup finishes.
    auto got = co_await r->lookup_actual_all(host);
    // An empty success becomes an error too, so a caller that gets a value has at least one
    // address.
    if (!got || got->empty()) co_return Unexpected<std::string>{fmt::format("no address for {}", host)};
    co_return std::move(*got);
  }
  bool ipv6() const override {
    auto r = weak_.lock();
    return r ? r->ipv6() : true;
  }

 private:
  std::weak_ptr<dns::Resolver> weak_;
  std::shared_ptr<dns::Resolver> owned_;
};

}  // namespace

std::shared_ptr<DirectResolver> direct_resolver_over(std::shared_ptr<dns::Resolver> resolver, bool keep_alive) {
  if (!resolver) return nullptr;
  return std::make_shared<ResolverBridge>(std::move(resolver), keep_alive);
}

}  // namespace quarn
