#pragma once
// The transparent-proxy listener (Linux): accepts TCP connections that the
// nftables table of platform/tproxy_firewall.h redirected to it, reads each
// connection's original destination back from connection tracking, and
// routes and relays it like any other inbound connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "tunnel/tunnel.h"

namespace quarn::listener {

class SnifferRuntime;

inline constexpr std::string_view kTproxyLogTarget = "quarn_listener::tproxy";

// The distinct IP addresses of the servers of every proxy the dispatcher
// holds: a socket address gives its IP, a bare IPv4 or IPv6 address (with
// or without square brackets) stands for itself, any other "host:port" is
// resolved by the system resolver (blocking; names that do not resolve are
// skipped).
std::vector<IpAddr> collect_proxy_server_ips(const tunnel::Tunnel& tunnel);
// The same for one server address text.
std::vector<IpAddr> server_addr_ips(std::string_view addr);

class TProxyListener {
 public:
  // With `enable_sni` and no enabled shared sniffer, a private sniffer for
  // TLS on port 443 is built (the switch is deprecated).
  TProxyListener(std::string name, std::optional<std::uint32_t> mark, SocketAddr listen, tunnel::Tunnel tunnel,
                 std::shared_ptr<const SnifferRuntime> shared_sniffer, bool enable_sni = false);

  // Installs the redirection, binds, accepts. Routine accept errors are
  // retried with a back-off; any other accept error, a bind error or a
  // firewall error is returned, and the redirection is removed first.
  Task<IoResult<void>> run();

  const std::shared_ptr<const SnifferRuntime>& sniffer() const noexcept { return sniffer_; }
  // The bound address once run() has bound, for tests.
  const SocketAddr& bound() const noexcept { return bound_; }

 private:
  std::string name_;
  std::optional<std::uint32_t> mark_;
  SocketAddr listen_;
  tunnel::Tunnel tunnel_;
  std::shared_ptr<const SnifferRuntime> sniffer_;
  SocketAddr bound_;
};

}  // namespace quarn::listener
