#pragma once
// The netstack core: the user-space stack of one netstack with the
// bookkeeping around it (listeners, parked requests, sockets closing), and
// the command processing that runs each request against it. Only the
// netstack task touches a core; everything reaches it as a Request on its
// command channel and gets exactly one Response.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "wg-netstack/messages.h"
#include "wg-netstack/stack.h"

namespace quarn::netcore {

using ipstack::Instant;
using wgnet::ListenerHandle;
using wgnet::Request;
using wgnet::Response;
using wgnet::SocketHandle;

struct NetstackConfig {
  std::optional<std::size_t> command_capacity = 256;
  std::size_t mtu = 1420;
  std::size_t udp_buffer_bytes = 262144;
  std::size_t udp_buffer_packets = 256;
  std::size_t tcp_buffer_bytes = 65536;
  std::size_t raw_buffer_bytes = 4096;
  std::size_t raw_buffer_packets = 32;
  bool loopback = false;
  ipstack::TcpTuning tcp;
};

struct TcpListenerState {
  std::deque<SocketHandle> half_open;
  std::deque<SocketHandle> accept_queue;
  SocketAddr listening_on;
  SocketHandle current_socket;
};

inline constexpr std::size_t kDefaultCommandCapacity = 256;

class Netstack {
 public:
  explicit Netstack(const NetstackConfig& config);

  const NetstackConfig& config() const noexcept { return config_; }
  ipstack::Stack& stack() noexcept { return stack_; }
  // The handle users hold: it does not keep the netstack alive.
  WeakSender<Request> weak_sender() const { return tx_.downgrade(); }
  Receiver<Request>& commands() noexcept { return rx_; }

  // The turn's instant, used by every operation until the next turn.
  void set_now(Instant now) noexcept { now_ = now; }
  Instant now() const noexcept { return now_; }

  // Runs one request: answers it, or parks it until its socket changes.
  void process_one_cmd(Request request);
  // Runs every request that can be received now.
  void process_cmds();

  // Accept pump, then a retry of the parked requests of changed sockets.
  void pump_waiters();
  void pump_tcp_accept();
  void pump_blocked_commands();
  // Answers every parked request of a removed socket.
  void fail_blocked_commands(SocketHandle h);
  // Removes the closed sockets of pending_closes.
  void drain_tcp_closes();

  // Introspection for tests.
  const std::deque<SocketHandle>& pending_closes() const noexcept { return pending_closes_; }
  std::size_t parked() const noexcept { return parked_count_; }
  // Parked requests run again so far (the pump's work).
  std::size_t retried() const noexcept { return retried_; }
  const std::map<ListenerHandle, TcpListenerState>& listeners() const noexcept { return listeners_; }

 private:
  Response process_stack_control(const wgnet::StackControlCommand& cmd);
  Response process_tcp_listen(wgnet::TcpListenCommand& cmd);
  Response process_tcp_stream(std::optional<SocketHandle> handle, wgnet::TcpStreamCommand& cmd);
  Response process_udp(std::optional<SocketHandle> handle, wgnet::UdpCommand& cmd);
  Response process_raw(std::optional<SocketHandle> handle, wgnet::RawCommand& cmd);
  Response check_conn(SocketHandle h, wgnet::TcpStreamCommand& cmd);
  void close_onto_pending(SocketHandle h);
  std::optional<SocketHandle> new_listen_socket(const SocketAddr& endpoint);
  void park(Request request);
  void reply(Request& request, Response response);
  // A parked request whose requester went away: dropped, and a connecting
  // socket aborted and removed with it.
  bool drop_if_abandoned(Request& request);

  NetstackConfig config_;
  ipstack::Stack stack_;
  Instant now_ = 0;
  std::deque<SocketHandle> pending_closes_;
  // Parked requests by socket (each socket's in parking order) and those
  // without a socket (Accept).
  std::map<SocketHandle, std::deque<Request>> parked_by_socket_;
  std::deque<Request> parked_unbound_;
  std::size_t parked_count_ = 0;
  std::size_t retried_ = 0;
  std::map<ListenerHandle, TcpListenerState> listeners_;
  std::size_t next_listener_id_ = 0;
  Receiver<Request> rx_;
  Sender<Request> tx_;  // never used to send: keeps the channel open
};

}  // namespace quarn::netcore
