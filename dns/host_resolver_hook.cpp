/*
 * Forwards host lookups and cache preloads to the wrapped resolver and turns its optional address
 * list into a result or a NotFound error. resolve() and resolve_all() run the same lookup but
 * treat an empty list differently.
 */
#include "dns/host_resolver_hook.h"

#include <fmt/format.h>

#include "dns/cache.h"
#include "dns/resolver.h"

namespace quarn::dns {
namespace {

Unexpected<IoError> no_address(std::string_view host) {
  return io_fail(IoErrorKind::NotFound, fmt::format("quarn-dns resolver: no address for {}", host));
}

}  // namespace

Task<IoResult<IpAddr>> ResolverHostHook::resolve(std::string host) {
  auto lookup = resolver_->resolve_ips(host);
  std::optional<std::vector<IpAddr>> addresses = co_await std::move(lookup);
  if (!addresses || addresses->empty()) co_return no_address(host);
  co_return addresses->front();
}

Task<IoResult<std::vector<IpAddr>>> ResolverHostHook::resolve_all(std::string host) {
  auto lookup = resolver_->resolve_ips(host);
  std::optional<std::vector<IpAddr>> addresses = co_await std::move(lookup);
  // An empty list passes as success here; resolve() rejects it because front() needs an element.
  if (!addresses) co_return no_address(host);
  co_return std::move(*addresses);
}

void ResolverHostHook::preload(std::string_view host, std::vector<IpAddr> addresses, Duration ttl) {
  resolver_->cache()->put_with_source(host, addresses, ttl, std::nullopt);
}

}  // namespace quarn::dns
