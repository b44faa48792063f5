#pragma once
// Socket protection, host resolution and dialing.
//
// Every outbound socket towards a proxy server or a direct destination is
// made here. The process-wide slots below decide how: the installed
// SocketProtector binds sockets to the physical interface (so that the
// engine's own traffic leaves outside the TUN device), and the installed
// HostResolvers resolve names through the engine's DNS instead of the system
// resolver (whose queries would loop back through the TUN device).
//
// Slot reads copy the shared pointer out under a shared lock and release it
// before any system call or wait; operations keep what they copied for their
// whole run. The switches are relaxed atomics: a change applies to operations
// that start after it.
//
// Only dialers include this header (it pulls in the Asio socket types).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/resolver.h"

namespace quarn {

// Log target of this module.
inline constexpr std::string_view kSocketProtectTarget = "quarn_common::socket_protect";

// ---- Slots ----------------------------------------------------------------

// The installed protector (empty: sockets are not protected).
void set_protector(std::shared_ptr<const SocketProtector> protector);
std::shared_ptr<const SocketProtector> installed_protector();

// RESOLVER: the engine's host resolver, installed while the TUN host binds
// outbound traffic.
void set_resolver(std::shared_ptr<HostResolver> resolver);
std::shared_ptr<HostResolver> installed_resolver();

// PROXY_SERVER_RESOLVER: the resolver for proxy-server names, installed at
// engine start.
void set_proxy_server_resolver(std::shared_ptr<HostResolver> resolver);
std::shared_ptr<HostResolver> proxy_server_resolver();
// Empties PROXY_SERVER_RESOLVER (engine stop).
void clear_proxy_server_host_resolver();

// ---- Switches -------------------------------------------------------------

// `tcp-concurrent`: race TCP connects over all candidate addresses.
void set_tcp_concurrent(bool on) noexcept;
bool tcp_concurrent() noexcept;

// `find-process-mode`: when the dispatcher looks up the process behind a
// connection (always before rule matching, only when a rule needs it, or
// never).
enum class FindProcessMode : std::uint8_t { Strict = 0, Always = 1, Off = 2 };
// "strict", "always" or "off"; nothing for any other text.
std::optional<FindProcessMode> parse_find_process_mode(std::string_view text) noexcept;
std::string_view find_process_mode_name(FindProcessMode mode) noexcept;
void set_find_process_mode(FindProcessMode mode) noexcept;
FindProcessMode find_process_mode() noexcept;

// `unified-delay` (initially true), read by the health-check prober.
void set_unified_delay(bool on) noexcept;
bool unified_delay() noexcept;

// ---- Resolution -----------------------------------------------------------

// The resolver for destination names: ctx.scoped_resolver, else RESOLVER.
std::shared_ptr<HostResolver> host_resolver_for(const DialContext& ctx);
// The resolver for proxy-server names: ctx.scoped_resolver, else
// PROXY_SERVER_RESOLVER, else RESOLVER.
std::shared_ptr<HostResolver> proxy_host_resolver_for(const DialContext& ctx);

// Host text and port to a non-empty candidate list. An IPv4 dotted quad or a
// bare IPv6 address (no brackets, no zone) stands for itself; otherwise the
// given resolver answers, or without one the system resolver (run on the
// blocking pool). An empty answer fails with InvalidInput
// "resolve: no address for {host}:{port}".
Task<IoResult<std::vector<SocketAddr>>> resolve_addrs_with(std::shared_ptr<HostResolver> resolver, std::string host,
                                                           std::uint16_t port);

// Destination names (resolver order of host_resolver_for). The resolver is
// chosen when the function is called, so `ctx` need not outlive the call.
Task<IoResult<std::vector<SocketAddr>>> resolve_host_all(const DialContext& ctx, std::string host, std::uint16_t port);
Task<IoResult<SocketAddr>> resolve_host(const DialContext& ctx, std::string host, std::uint16_t port);

// Proxy-server names (resolver order of proxy_host_resolver_for).
Task<IoResult<std::vector<SocketAddr>>> resolve_proxy_host_all(const DialContext& ctx, std::string host,
                                                               std::uint16_t port);
Task<IoResult<SocketAddr>> resolve_proxy_host(const DialContext& ctx, std::string host, std::uint16_t port);

// ---- TCP ------------------------------------------------------------------

// Connects to one address on the awaiting coroutine's executor. Loopback
// destinations (127.0.0.0/8, ::1) and connects without an installed
// protector are not protected; otherwise the protector that for_destination
// names (or the installed one) binds the socket, and its label tags the
// errors. No timeout: callers bound the connect themselves.
Task<IoResult<boost::asio::ip::tcp::socket>> connect_tcp(SocketAddr destination);

// Connects to the first candidate that answers. With `tcp-concurrent` on and
// two or more candidates, all connects start at once inside the calling
// coroutine; the first success wins and the other sockets are closed; when
// all fail, the error that arrived last in time is returned. Otherwise the
// candidates are tried one after another and the last one's error returned.
// Cancelling the caller cancels every attempt.
Task<IoResult<boost::asio::ip::tcp::socket>> connect_tcp_candidates(std::vector<SocketAddr> candidates);

// Resolves a proxy-server name (proxy resolver order) and connects to it.
Task<IoResult<boost::asio::ip::tcp::socket>> connect_tcp_proxy_host(const DialContext& ctx, std::string host,
                                                                    std::uint16_t port);

// ---- UDP ------------------------------------------------------------------

// A local address to bind: a socket address, or text that is parsed
// ("0.0.0.0:0", "[::]:0") or looked up by the system resolver ("host:port").
class BindAddr {
 public:
  BindAddr(SocketAddr addr) : value_(addr) {}
  BindAddr(std::string text) : value_(std::move(text)) {}
  BindAddr(std::string_view text) : value_(std::string(text)) {}
  BindAddr(const char* text) : value_(std::string(text ? text : "")) {}

  const SocketAddr* addr() const noexcept { return std::get_if<SocketAddr>(&value_); }
  const std::string* text() const noexcept { return std::get_if<std::string>(&value_); }

 private:
  std::variant<SocketAddr, std::string> value_;
};

// Whether an IPv6 UDP socket takes IPv6 alone (IPV6_V6ONLY: IPv4 is left to
// a socket of its own, which may share the port) or IPv4 too, as mapped
// addresses, whatever the system's default.
enum class V6Only : bool { No, Yes };

// Binds a UDP socket. With an installed protector the first address that the
// bind address resolves to is bound through the protector; without one every
// address is tried in order and the last failure reported.
Task<IoResult<boost::asio::ip::udp::socket>> bind_udp(BindAddr bind, V6Only v6_only = V6Only::No);

// As bind_udp, for sending to `destination`: a loopback destination is never
// protected, and the protector used is the one that for_destination names
// for the destination, or else the installed one.
Task<IoResult<boost::asio::ip::udp::socket>> bind_udp_for_destination(BindAddr bind, IpAddr destination,
                                                                      V6Only v6_only = V6Only::No);

// Creates a UDP socket of the address's family, protects it with `protector`
// (for_destination is not asked), binds it and registers it with `executor`.
IoResult<boost::asio::ip::udp::socket> bind_udp_protected(const boost::asio::any_io_executor& executor,
                                                          const SocketAddr& addr, const SocketProtector& protector,
                                                          V6Only v6_only = V6Only::No);

// ---- Errors ---------------------------------------------------------------

// Appends the protector's label to an error: "{text} [via {label}]", the
// label with one trailing ")" dropped and " (ifindex " turned into
// " ifindex " ("en0 (ifindex 4)" gives "[via en0 ifindex 4]"). The kind is
// kept, the OS error number is not. Without a label the error is unchanged.
IoError tag_protected_error(const IoError& error, const SocketProtector& protector);

// True for WouldBlock and for EINPROGRESS: a non-blocking connect under way.
bool connect_is_pending(const IoError& error) noexcept;

// ---- QUIC socket buffers --------------------------------------------------

// Sizes SO_RCVBUF and SO_SNDBUF of a QUIC UDP socket from the runtime tuning
// (resources.quic-socket-buffer-size): each starts at the configured size,
// raised to 262144, and is halved while the system refuses a value above
// 262144. A refusal at 262144 or less fails with the system error's kind and
// "QUIC UDP socket buffer set to {} bytes: {}". Each size is tried with
// SO_RCVBUFFORCE / SO_SNDBUFFORCE first (the plain options cap silently at
// the system maximum), then with the plain option. The sizes read back are
// logged at DEBUG.
IoResult<void> configure_quic_socket_buffers(boost::asio::ip::udp::socket& socket);
IoResult<void> configure_quic_socket_buffers(int fd);

// The socket-option calls behind configure_quic_socket_buffers, for other
// sockets and for tests: `set` applies SO_RCVBUF or SO_SNDBUF, `get` reads it
// back (nothing when reading fails).
struct SocketBufferOps {
  std::function<IoResult<void>(int option, int value)> set;
  std::function<std::optional<int>(int option)> get;
};
IoResult<void> configure_socket_buffers(const SocketBufferOps& ops, std::size_t requested);

// Sets SO_RCVBUF or SO_SNDBUF of `fd` to `value` bytes: with the forcing
// option first (given CAP_NET_ADMIN it is not capped at the system maximum,
// as the plain one is, silently), then with the plain one.
IoResult<void> set_socket_buffer(int fd, int option, int value);

}  // namespace quarn
