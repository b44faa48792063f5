#pragma once
// The desktop TUN host's start of the system stack (`tun.stack` mixed or
// system): the firewall request, the redirect sockets of IPv4 and (with
// IPv6 on) IPv6 on the TUN addresses, the NAT table the device reader then
// runs every packet through, and the listener tasks, which end with the
// host's token.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/system_stack/listener.h"
#include "app/system_stack/nat.h"
#include "app/system_stack/redirect.h"
#include "common/async.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn::system_stack {

struct SystemStackStart {
  // The TUN device the redirect sockets are bound to.
  std::string device;
  bool kernel_udp = false;
  bool ipv6 = false;
  std::uint16_t mtu = 1500;
  // The NAT table's bound per shard: every redirect port unless a test sets
  // fewer. Its sessions hold no descriptors; the connection table and the
  // UDP reply readers hold the budget's bounds on those.
  NatCapacity nat_capacity;
  CancelToken token;
  RunConfig config;
};

// What the start calls that a test may replace.
struct SystemStackHooks {
  BindHooks bind = BindHooks::system();
  // Blocking; runs on the blocking pool.
  std::function<IoResult<void>()> firewall = [] { return allow_inbound_through_firewall(); };
  // Blocking; runs on the blocking pool. Loose reverse-path filtering on
  // the TUN: the hairpinned replies come from the original destinations,
  // which need not route through the TUN.
  std::function<IoResult<void>(const std::string& device)> loose_reverse_path = [](const std::string& device) {
    return set_loose_reverse_path(device);
  };

  static IoResult<void> set_loose_reverse_path(const std::string& device);
};

// Binds the redirect sockets, builds the NAT and starts the listener tasks
// (on strands of the awaiting coroutine's event loop). The NAT is the
// reader's; errors leave nothing bound.
Task<Result<std::shared_ptr<SystemNat>, ChainError>> start_system_stack(SystemStackStart start,
                                                                         SystemStackHooks hooks = {});

}  // namespace quarn::system_stack
