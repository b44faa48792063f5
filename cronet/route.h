#pragma once
// Request routes: the Cronet engines resolve every host to 127.0.0.1, so
// every connection they want arrives at the binding's dialers as
// ("127.0.0.1", port), and the port names a route that knows how the real
// connection is made (directly, or over another proxy through a loopback
// bridge) and where the UDP sockets of QUIC go. A route's REALITY
// parameters are registered for its authority (server name, port) while
// the route lives.
//
// Ports are handed out from 10000 upwards; once they run out, ports of
// ended routes are taken again after a quarantine, so that no session the
// engine may still hold for an ended route's URL is mistaken for a new
// route's.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/net.h"
#include "common/result.h"
#include "cronet/error.h"

namespace quarn::cronet {

// The log target of the binding's engines, routes and streams.
inline constexpr std::string_view kLogTarget = "quarn_cronet";

// One dial of a route: (host, port) to a connected TCP descriptor (>= 0,
// owned by whoever receives it) or a negative net error.
using RouteDialer = std::function<Task<std::int32_t>(std::string host, std::uint16_t port)>;

struct CronetRealityParams {
  std::vector<std::uint8_t> short_id;  // at most 8 bytes
  std::array<std::uint8_t, 32> public_key{};
};

class RequestRoute {
 public:
  struct Inner;

  static Result<RequestRoute, CronetError> create(std::string server_name, RouteDialer dialer,
                                                  std::optional<SocketAddr> udp_target,
                                                  const CronetRealityParams* reality);
  // Connects to `host` (resolved at each dial as a proxy server name; an IP
  // literal as it is) on `port`, whatever Cronet asks for; the first address
  // that answers within 5 s wins.
  static RouteDialer direct(std::string host, std::uint16_t port);

  // "https://<server name>:<port>/" (an IPv6 server name in brackets).
  std::string url() const;
  std::uint16_t port() const noexcept;
  const std::string& server_name() const noexcept;
  const std::optional<SocketAddr>& udp_target() const noexcept;
  const RouteDialer& dialer() const noexcept;

 private:
  explicit RequestRoute(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  friend std::optional<RequestRoute> request_route(std::uint16_t port);
  std::shared_ptr<Inner> inner_;
};

// The live route of `port`.
std::optional<RequestRoute> request_route(std::uint16_t port);

// Registers (or with nullptr removes) REALITY for the authority.
Result<void, CronetError> set_reality_for_authority(const std::string& host, std::uint16_t port,
                                                    const CronetRealityParams* params);

// Connects to one of `candidates` within 5 s: a descriptor or the net error
// (-102 refused, -109 unreachable, -118 timed out, -104 otherwise).
Task<std::int32_t> connect_tcp_socket(std::vector<SocketAddr> candidates);

// Called with a route's URL when the route ends (the engines close their
// idle sessions for it). One hook; installed by the engine registry.
void set_route_end_hook(std::function<void(const std::string& url)> hook);

// How long an ended route's port rests before it is handed out again
// (default 10 minutes). For tests.
void set_route_port_quarantine(std::chrono::milliseconds quarantine);

// The context the engine hands to Cronet with `custom_tcp_dialer`: the
// executor the dials run on and the function that finds the route.
struct TcpDialerContext {
  boost::asio::any_io_executor executor;
  std::function<Task<std::int32_t>(std::string host, std::uint16_t port)> dial;
};

// Looks the route of `port` up and runs its dialer; -104 without a route.
Task<std::int32_t> dial_route(std::string host, std::uint16_t port);

extern "C" {
// The TCP dialer installed with Cronet_Engine_SetDialer: spawns the dial on
// the context's executor and completes exactly once, never blocking the
// calling (network) thread.
void custom_tcp_dialer(void* context, const char* ip, std::uint16_t port, void (*complete)(void*, int),
                       void* completion_context);
// The UDP dialer installed with Cronet_Engine_SetUdpDialer: a UDP socket
// connected to the route's UDP target, its local address written out.
int request_route_udp_dialer(void* context, const char* ip, std::uint16_t port, char* local_ip,
                             std::uint16_t* local_port);
}

}  // namespace quarn::cronet
