#pragma once
// The system stack's redirect sockets: for one address family, a TCP
// listener and (for `tun.stack` system) a UDP socket on the TUN's own
// address, each on a port the kernel chooses. Both are bound to the TUN
// device (SO_BINDTODEVICE), so that only packets that arrive through the
// TUN reach them: on a host that routes, a neighbour could otherwise reach
// the TUN address and ride a live redirect port.
//
// A fresh IPv6 address can be tentative while duplicate address detection
// runs, and a bind to it then fails with EADDRNOTAVAIL: that one failure is
// retried every 500 ms for 10 s (retry_addr_not_available).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/async.h"
#include "common/fd.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/result.h"
#include "common/text.h"

namespace quarn::system_stack {

inline constexpr std::string_view kListenerTarget = "quarncore::system_stack::listener";

inline constexpr std::chrono::milliseconds kBindRetryWait{500};
inline constexpr std::chrono::seconds kBindRetryLimit{10};
// The redirect listener's accept queue carries every new TCP flow of the
// machine: it holds a burst of them (thousands of connections opened at
// once) while the accept loop takes them, instead of dropping their SYNs
// into the clients' retransmission back-off. The kernel caps it at
// net.core.somaxconn.
inline constexpr int kRedirectBacklog = 4096;

// One family's redirect sockets: non-blocking descriptors, not yet on any
// event loop (the accept loop and the UDP relay take them over).
struct RedirectSockets {
  UniqueFd tcp;
  std::uint16_t tcp_port = 0;
  UniqueFd udp;  // -1 unless UDP was asked for
  std::optional<std::uint16_t> udp_port;
  IpAddr listen_address;
  IpAddr alias_address;
};

struct BindRequest {
  IpAddr listen_address;
  // Carried through unchanged: the source redirected packets get.
  IpAddr alias_address;
  bool bind_udp = false;
  // The TUN device the sockets are bound to; empty binds to no device.
  std::string device;
};

// One bind attempt: a bound socket (listening, for TCP) or the error.
using BindAttempt = std::function<IoResult<UniqueFd>()>;

// How the retry rule reads the time and waits (a test gives its own).
struct RetryTiming {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<Task<void>(std::chrono::milliseconds)> wait;
  // The monotonic clock and a timer of the awaiting coroutine's event loop.
  static RetryTiming system();
};

// Runs `attempt` until it binds; only an address-not-available failure
// before the deadline (now + 10 s) is retried, after 500 ms. A success after
// a retry logs "{label} succeeded once the address left the tentative
// state" at DEBUG. Errors carry `label` as context, or after the deadline
// "{label} (address still unusable after 10s; duplicate address detection
// may not have completed)".
Task<Result<UniqueFd, ChainError>> retry_addr_not_available(std::string label, BindAttempt attempt,
                                                            RetryTiming timing);

struct BindHooks {
  // Creates, binds (and for TCP listens on) one socket.
  std::function<IoResult<UniqueFd>(const SocketAddr& address, bool udp, const std::string& device)> bind_socket;
  RetryTiming timing;
  static BindHooks system();
};

// The family's sockets: the TCP listener first, then the UDP socket when
// asked. A UDP failure closes the TCP listener again.
Task<Result<RedirectSockets, ChainError>> bind_family(BindRequest request, BindHooks hooks = BindHooks::system());

// The kernel's bind of one redirect socket: SO_REUSEADDR, SO_BINDTODEVICE
// to `device` when given, the address, and for TCP listen with a backlog of
// 128. Non-blocking and close-on-exec.
IoResult<UniqueFd> bind_redirect_socket(const SocketAddr& address, bool udp, const std::string& device);

// The local address of a bound socket.
IoResult<SocketAddr> local_address(int fd);

// The application firewall request: nothing to do on Linux (no
// per-application firewall); always succeeds.
IoResult<void> allow_inbound_through_firewall();

}  // namespace quarn::system_stack
