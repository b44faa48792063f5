#pragma once
// Packet-filter redirection for the transparent-proxy listener (Linux).
//
// The rules live in one nftables table, loaded with the system's `nft`
// command: locally originated TCP connections are redirected to the
// listener's port, except the engine's own traffic (its real user id),
// loopback destinations and the bypass addresses (the upstream proxy
// servers). A FirewallGuard deletes the table when it is dropped. The
// original destination of a redirected connection is read back from the
// connection-tracking entry with SO_ORIGINAL_DST.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/net.h"

namespace quarn::platform {

inline constexpr std::string_view kFirewallTarget = "quarn_listener::tproxy::firewall";
// The table shared by every transparent-proxy listener of the process.
inline constexpr std::string_view kTproxyTable = "quarn_tproxy";
inline constexpr std::string_view kTproxyFamily = "inet";

// The ruleset text loaded by `nft -f`: it creates the table if missing,
// deletes it and declares it afresh, so that loading replaces earlier rules
// in one transaction.
std::string tproxy_ruleset(std::uint16_t port, std::uint32_t uid, const std::vector<IpAddr>& bypass);

// Output of a child command run to completion.
struct CommandOutput {
  int exit_status = -1;  // the exit code; -1 when killed by a signal
  std::string standard_error;
};
// Runs `argv[0]` (looked up in PATH, then in /usr/sbin and /sbin) with
// standard output discarded and standard error captured. Fails when the
// program cannot be started.
IoResult<CommandOutput> run_command(const std::vector<std::string>& argv);

class FirewallGuard {
 public:
  // Writes the ruleset to "/tmp/quarn_tproxy_{pid}.conf" (created afresh,
  // owner-only), loads it with `nft -f` and removes the file. A load that
  // exits non-zero fails with "nft load table failed: {stderr}".
  static IoResult<FirewallGuard> setup(std::uint16_t port, std::optional<std::uint32_t> mark,
                                       const std::vector<IpAddr>& bypass);

  FirewallGuard(FirewallGuard&& other) noexcept;
  FirewallGuard& operator=(FirewallGuard&& other) noexcept;
  FirewallGuard(const FirewallGuard&) = delete;
  FirewallGuard& operator=(const FirewallGuard&) = delete;
  ~FirewallGuard() { teardown(); }

  // Deletes the table; runs at most once.
  void teardown() noexcept;
  const std::string& table() const noexcept { return table_; }

 private:
  explicit FirewallGuard(std::string table) : table_(std::move(table)) {}
  std::string table_;
  bool torn_down_ = false;
};

// The destination a redirected TCP connection was addressed to before the
// redirection (SO_ORIGINAL_DST for IPv4, IP6T_SO_ORIGINAL_DST for IPv6).
IoResult<SocketAddr> original_destination(int fd);

}  // namespace quarn::platform
