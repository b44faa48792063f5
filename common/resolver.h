#pragma once
// Interfaces through which sockets are made: the engine's host-name
// resolution for proxy servers and the binding of outbound sockets to the
// physical interface.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/tuning.h"

namespace quarn {

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual Task<IoResult<IpAddr>> resolve(std::string host) = 0;
  // Addresses in preference order.
  virtual Task<IoResult<std::vector<IpAddr>>> resolve_all(std::string host) = 0;
  // Stores a known answer in the engine's DNS cache without a lookup.
  virtual void preload(std::string_view host, std::vector<IpAddr> addresses, Duration ttl) = 0;
};

class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // Binds a created, not yet connected socket to the physical interface.
  virtual IoResult<void> protect(int fd) const = 0;
  // A more specific protector for a destination; nothing means "use this one".
  virtual std::shared_ptr<const SocketProtector> for_destination(const IpAddr& destination) const {
    return nullptr;
  }
  // What the protector binds to, e.g. "eth0 (ifindex 2)".
  virtual std::optional<std::string> label() const = 0;
};

// The members the groups of one dial picked, outermost group first: each
// group notes the member it dials, so that the connection's route names the
// proxy really used.
struct DialPath {
  std::vector<std::string> members;
};

// Values scoped to one dial: what a task-scoped setting would carry. Passed
// explicitly down every dialing path.
struct DialContext {
  // A resolver bound to one operation (a DNS exchange carried through a
  // proxy); when set it wins over the process-wide resolvers.
  std::shared_ptr<HostResolver> scoped_resolver;
  // Set while a health-check probe dials, so that adapters can tell probe
  // traffic from user traffic.
  bool health_check = false;
  // Where the groups note their picks; none when nobody asks.
  std::shared_ptr<DialPath> path;
};

// Notes the member a group of this dial picked.
inline void note_dialled_member(const DialContext& ctx, std::string_view member) {
  if (ctx.path) ctx.path->members.emplace_back(member);
}

}  // namespace quarn
