#pragma once
// ResolverHostHook: the engine's DNS resolver seen as a HostResolver, the
// interface through which proxy adapters and proxy-bound DNS clients resolve
// the host names of proxy servers. The resolver installs one over its inner
// proxy-server resolver; the desktop TUN host installs one over the main
// resolver.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/resolver.h"
#include "common/tuning.h"

namespace quarn::dns {

class Resolver;

// Log target of the hook.
inline constexpr std::string_view kHostResolverHookTarget = "quarn_dns::host_resolver_hook";

class ResolverHostHook final : public HostResolver {
 public:
  explicit ResolverHostHook(std::shared_ptr<Resolver> resolver) : resolver_(std::move(resolver)) {}

  // The first address of the resolver's filtered answer; NotFound
  // "quarn-dns resolver: no address for {host}" when there is none.
  Task<IoResult<IpAddr>> resolve(std::string host) override;
  // The filtered answer, even an empty one; NotFound as above when the
  // lookup gave nothing.
  Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string host) override;
  // Stores the addresses in the resolver's cache unchanged, without a source.
  void preload(std::string_view host, std::vector<IpAddr> addresses, Duration ttl) override;

  const std::shared_ptr<Resolver>& resolver() const noexcept { return resolver_; }

 private:
  std::shared_ptr<Resolver> resolver_;
};

}  // namespace quarn::dns
