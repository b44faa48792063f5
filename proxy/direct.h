#pragma once
// The DIRECT outbound: connects to the destination itself.
//
// DirectConn stays a bare TCP socket (no wrapper layers), so that its
// descriptor can be handed to a TUN engine thread; DirectPacketConn is a
// plain UDP socket. Both close their socket when dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/tuning.h"

namespace quarn {

// Log target of the DIRECT outbound.
inline constexpr std::string_view kDirectLogTarget = "quarn_proxy::direct";

// Send buffer asked for on a DIRECT UDP socket, and the least the system
// must grant (the largest IPv4 UDP payload).
inline constexpr int kDirectUdpSendBuffer = 262144;
inline constexpr int kMaxUdpDatagramPayload = 65507;

// What the DIRECT outbound uses of the engine's DNS resolver when it is given
// one: the hosts table, the answer cache, a full lookup and the IPv6 switch.
class DirectResolver {
 public:
  virtual ~DirectResolver() = default;
  // The hosts table's addresses for the host, or nothing.
  virtual std::optional<std::vector<IpAddr>> lookup_hosts_all(std::string_view host) const = 0;
  // The fresh cached answer for the host (an empty list for a cached
  // failure), or nothing on a miss.
  virtual std::optional<std::vector<IpAddr>> cache_get(std::string_view host) = 0;
  // A full lookup of all addresses; the error text is the lookup's reason.
  virtual Task<Result<std::vector<IpAddr>, std::string>> lookup_actual_all(std::string host) = 0;
  // Whether IPv6 answers are kept.
  virtual bool ipv6() const = 0;
};

// Keeps only IPv4 addresses unless `ipv6_enabled`; order is kept.
std::vector<IpAddr> filter_ip_families(std::vector<IpAddr> addresses, bool ipv6_enabled);

class DirectAdapter final : public ProxyAdapter {
 public:
  // `routing_mark` is carried, never applied to a socket here; its presence
  // makes the dial try candidates one at a time. `connect_timeout` bounds
  // connecting (else the runtime tuning's dial timeout, else nothing).
  // Without `resolver` names go to the host resolver of the dial (the
  // engine's when one is installed, else the operating system's).
  explicit DirectAdapter(std::optional<std::uint32_t> routing_mark = std::nullopt,
                         std::optional<Duration> connect_timeout = std::nullopt,
                         std::shared_ptr<DirectResolver> resolver = nullptr);

  std::string_view name() const override { return "DIRECT"; }
  AdapterType adapter_type() const override { return AdapterType::Direct; }
  std::string_view addr() const override { return {}; }
  bool support_udp() const override { return true; }
  Task<QResult<ConnPtr>> dial_tcp(const Metadata& metadata, const DialContext& ctx) override;
  Task<QResult<PacketConnPtr>> dial_udp(const Metadata& metadata, const DialContext& ctx) override;
  // A DIRECT hop adds nothing to a chain: the stream is handed back.
  Task<QResult<ConnPtr>> connect_over(ConnPtr stream, const Metadata& metadata, const DialContext& ctx) override;
  ProxyHealth& health() const override { return health_; }

  const std::optional<std::uint32_t>& routing_mark() const noexcept { return routing_mark_; }
  const std::optional<Duration>& connect_timeout() const noexcept { return connect_timeout_; }

  // The addresses a TCP dial tries, in order (exposed for tests).
  Task<QResult<std::vector<SocketAddr>>> tcp_candidates(const Metadata& metadata, const DialContext& ctx) const;

 private:
  std::optional<std::uint32_t> routing_mark_;
  std::optional<Duration> connect_timeout_;
  std::shared_ptr<DirectResolver> resolver_;
  mutable ProxyHealth health_;
};

// Sets TCP_NODELAY on a freshly connected DIRECT socket: the
// QUARN_DIRECT_TCP_NODELAY override when set, else `configured`. An invalid
// override is an InvalidInput error carrying its message.
IoResult<void> configure_direct_tcp_stream(int fd, bool configured);

}  // namespace quarn
