#pragma once
// The netstack task and the sockets that reach it.
//
// A Netstack owns a core (the stack and its bookkeeping) and a packet
// device; spawned on an executor it runs one loop on a strand of its own:
// device ingress and egress until both are quiet, the queued commands, then
// a wait for a packet, a command, room on the device or the stack's next
// timer. Users hold only the weak sending end of its command channel (the
// NetstackHandle); every socket operation is one request answered by one
// response. Aborting the task ends it on its strand; requests still waiting
// then end with InternalChannelClosed. Destructors never wait: closing a
// socket on drop is a non-blocking request, handed to the process-wide
// overflow thread ("qv-netstack-cmd") when the channel is full.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/channel.h"
#include "common/io_error.h"
#include "common/result.h"
#include "netstack/device.h"
#include "wg-netstack/core.h"
#include "wg-netstack/messages.h"

namespace quarn::wgnet {

using NetstackHandle = WeakSender<Request>;
using netcore::NetstackConfig;

// Microseconds since the process-wide netstack clock origin (a steady
// clock read once, at first use).
ipstack::Instant netstack_now() noexcept;

class NetstackTask {
 public:
  NetstackTask() = default;
  // Ends the task on its strand; does not wait.
  void abort() const noexcept;
  bool finished() const noexcept;

  struct Control;

 private:
  friend class Netstack;
  std::shared_ptr<Control> control_;
};

class Netstack {
 public:
  Netstack(const NetstackConfig& config, std::unique_ptr<netstack::PacketDevice> device);
  ~Netstack();
  Netstack(Netstack&&) noexcept;

  NetstackHandle handle() const;
  // Runs the task on a fresh strand of `executor`; the device must be
  // usable from there. The returned handle is the only way to end it.
  NetstackTask spawn(const boost::asio::any_io_executor& executor) &&;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---- requests -------------------------------------------------------------------

// One awaited request; a netstack that is gone or goes away before it
// answers gives Error(Internal(InternalChannelClosed)). The command is
// taken at once, before anything waits; in a coroutine pass a named
// command (std::move), not a temporary.
Task<Response> request(const NetstackHandle& netstack, std::optional<SocketHandle> handle, Command&& command);

// Never waits, any thread: queued at once, or through the overflow thread
// when the channel is full. False when the netstack is gone.
bool request_nonblocking(const Sender<Request>& netstack, SocketHandle handle, Command command);

// ---- sockets ----------------------------------------------------------------------

class UdpSocket {
 public:
  static Task<Result<std::shared_ptr<UdpSocket>, Error>> bind(NetstackHandle netstack, SocketAddr local);

  UdpSocket(SocketAddr local, NetstackHandle netstack, SocketHandle handle)
      : local_(local), netstack_(std::move(netstack)), handle_(handle) {}
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const SocketAddr& local_addr() const noexcept { return local_; }
  SocketHandle socket_handle() const noexcept { return handle_; }
  Task<Response> request(UdpCommand&& command) const;
  // Queues one datagram.
  Task<Result<void, Error>> send_to(std::span<const std::uint8_t> data, SocketAddr to) const;
  // The next datagram into `buf`: (bytes written, sender).
  Task<Result<std::pair<std::size_t, SocketAddr>, Error>> recv_from(std::span<std::uint8_t> buf) const;

 private:
  SocketAddr local_;
  NetstackHandle netstack_;
  SocketHandle handle_;
};

class TcpStream {
 public:
  static Task<Result<std::unique_ptr<TcpStream>, Error>> connect(NetstackHandle netstack, SocketAddr local,
                                                                 SocketAddr remote);

  TcpStream(SocketAddr local, SocketAddr remote, NetstackHandle netstack, SocketHandle handle)
      : local_(local), remote_(remote), netstack_(std::move(netstack)), handle_(handle) {}
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  const SocketAddr& local_endpoint() const noexcept { return local_; }
  const SocketAddr& remote_endpoint() const noexcept { return remote_; }
  SocketHandle socket_handle() const noexcept { return handle_; }

  // Received bytes into `buf`; 0 is the end of the stream (or an empty
  // buffer, which sends nothing). A cancelled read leaves its request in
  // flight: its bytes come with the next read.
  Task<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf);
  // How many bytes the stack took (possibly fewer than given; 0 for an
  // empty slice, which sends nothing). A write cancelled in flight is
  // finished by the next write, which then reports that earlier count.
  Task<Result<std::size_t, IoError>> write(std::span<const std::uint8_t> data);
  // Sends FIN; reading goes on until the peer's FIN.
  Task<Result<void, IoError>> shutdown();

 private:
  Task<Result<std::size_t, IoError>> finish_read(std::span<std::uint8_t> buf);

  SocketAddr local_;
  SocketAddr remote_;
  NetstackHandle netstack_;
  SocketHandle handle_;
  std::optional<OneshotReceiver<Response>> pending_read_;
  std::optional<OneshotReceiver<Response>> pending_write_;
  std::vector<std::uint8_t> surplus_;
  std::size_t surplus_off_ = 0;
  bool shut_ = false;
};

// For tests: whether the overflow thread has been started, and its name.
bool overflow_dispatcher_started() noexcept;

}  // namespace quarn::wgnet
