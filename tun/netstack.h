#pragma once
// The packet-stack facade: one set of types over the user-space TCP/IP
// stacks a TUN start can run, the engine's own stack (netstack/) or an lwIP
// shard. The stack kind is fixed when a stack is built; every operation
// reaches that stack. The TUN runner builds one facade stack (or one per
// shard), splits it into its ingress half (device frames in, service
// cycles) and its egress half (the stack's output packets), and hands the
// accepted TCP flows to the flow handlers.
//
// Each facade type is an interface with one implementation per stack kind;
// the own engine's live in netstack.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/waker.h"
#include "netstack/io.h"
#include "netstack/packet.h"

namespace boost::asio {
class any_io_executor;
}

namespace quarn::netstack {
class EngineShared;
class SpliceCounter;
class StackIngress;
class StackEgress;
}

namespace quarn::tun {

inline constexpr std::string_view kTunTarget = "quarn_mobile::tun";
inline constexpr std::string_view kFacadeTarget = "quarn_mobile::netstack";

enum class StackKind : std::uint8_t { Lwip, Quarn };
// "lwip", "quarn".
std::string_view to_string(StackKind kind) noexcept;

// One device frame (an IP packet without link-layer header) and a batch of
// them as the host's device reader hands them over.
using Frame = netstack::Packet;
using FrameBatch = std::vector<Frame>;

// One output packet of a stack, on its way to the device. Its buffer can
// be released early; a released packet has no length.
class IpPacket {
 public:
  IpPacket() = default;
  // An lwIP packet arrives here with its bytes in one piece (its payload
  // slices joined to its head by the egress side).
  explicit IpPacket(netstack::Packet packet, StackKind kind = StackKind::Quarn) noexcept
      : value_(std::move(packet)), kind_(kind) {}

  StackKind kind() const noexcept { return kind_; }
  bool released() const noexcept;
  // The live buffer's length; a released packet is a programming error
  // ("packet buffer already released").
  std::size_t len() const;
  // The packet's bytes (empty once released).
  ConstByteSpan bytes() const noexcept;
  // Lets the buffer go now (back to its pool).
  void release() noexcept;

 private:
  std::variant<netstack::Packet> value_;
  StackKind kind_ = StackKind::Quarn;
};

// The host's direct device writer: writes frames to the device without
// waiting. Both operations must not block; a batch may be taken in part.
class DirectEgress {
 public:
  virtual ~DirectEgress() = default;
  // One frame; the bytes written.
  virtual IoResult<std::size_t> try_send(ConstByteSpan frame) = 0;
  // A batch of frames; how many the device took, from the front.
  virtual IoResult<std::size_t> try_send_batch(std::span<const ConstByteSpan> frames) = 0;
};

// The own engine's direct writer over the host's DirectEgress: batches go
// on in chunks of at most 64 frames until one is not taken whole.
class DirectEgressWriter final : public netstack::DirectWriter {
 public:
  static constexpr std::size_t kChunk = 64;

  explicit DirectEgressWriter(std::shared_ptr<DirectEgress> host) : host_(std::move(host)) {}

  Result<std::size_t, std::error_code> try_send_batch(std::span<const std::span<const std::uint8_t>> frames) override;
  bool supports_gather_batch() const override { return false; }

 private:
  std::shared_ptr<DirectEgress> host_;
};

// Gathered writes of TUN flows (QUARN_NETSTACK_GATHER, read once): on
// unless the value is exactly "false" or "off".
bool gather_enabled();
// The rule itself, for tests: absent (unset or not text) gives true.
bool gather_enabled_from(std::optional<std::string_view> value) noexcept;

// ---- lwIP tuning -----------------------------------------------------------------

// The PBUF_POOL capacity of the four lwIP shards (before the first lwIP
// stack of the process; 0 is refused). Once a stack exists the capacity in
// force stays: another value is logged as taking effect after a restart,
// and the call succeeds.
Result<void, std::string> configure_pbuf_pool_capacity(std::uint16_t capacity);
// The lwIP TCP receive window and send buffer, in 1460-byte segments, of
// every shard (absent values stay); `quarn` tells whether the start runs
// the own engine, which keeps its own limits.
Result<void, std::string> configure_tcp_tuning(bool quarn, std::optional<std::uint32_t> rcv_wnd_mss,
                                               std::optional<std::uint32_t> snd_buf_mss);

// ---- flows -------------------------------------------------------------------

// One TCP flow a stack terminated, as a byte stream. Reads return 0 at the
// end of the stream. Every operation honours the cancellation of the
// awaiting coroutine: a cancelled read consumes nothing, a cancelled write
// takes nothing.
class TcpStream {
 public:
  virtual ~TcpStream() = default;
  virtual StackKind kind() const noexcept = 0;
  virtual Task<IoResult<std::size_t>> read(ByteSpan buf) = 0;
  virtual Task<IoResult<std::size_t>> write(ConstByteSpan data) = 0;
  virtual Task<IoResult<void>> flush() = 0;
  // Ends the write side (FIN); the read side stays open.
  virtual Task<IoResult<void>> shutdown() = 0;
  // Writes the bytes the flow has received straight out of the stack's
  // receive buffer into `sink`. Declined by default (and by lwIP flows).
  virtual Task<GatherResult> gather_write(GatherSink& sink);
  // Hands an outbound kernel socket to the engine, which then moves the
  // flow's bytes itself: a handle of the running splice, or the socket
  // back. Declined by default (and by lwIP flows).
  using SpliceAttempt = std::variant<std::unique_ptr<EngineSpliceHandle>, UniqueFd>;
  virtual SpliceAttempt engine_splice(UniqueFd socket, std::shared_ptr<netstack::SpliceCounter> counter);
  // The engine's time of its latest pass in nanoseconds (0 for lwIP).
  virtual std::int64_t engine_now_nanos() const { return 0; }
};

struct AcceptedFlow {
  std::unique_ptr<TcpStream> stream;
  SocketAddr source;       // the client, on the device side
  SocketAddr destination;  // what the client connected to
  // The stack that took it: an lwIP shard's index (0 for the own engine).
  std::size_t stack = 0;
};

// The stack's accept side: accepted flows in order; ends once the listener
// is closed.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The oldest accepted flow, or nothing: then `waker` is stored and woken
  // by the next flow or the close (a flow queued in between is not missed).
  virtual std::optional<AcceptedFlow> try_accept(const Waker& waker) = 0;
  virtual bool closed() const noexcept = 0;
  // The next flow; nothing once the listener is closed (or the wait was
  // cancelled).
  Task<std::optional<AcceptedFlow>> accept();

  // Told, by try_accept (on the taker's thread, outside the stack's locks),
  // how many connections the stack turned away since it was last told
  // because it had no room for another (lwIP's control blocks all in use);
  // the taker makes room, the stack's idlest flows first. Set before the
  // first try_accept.
  using RefusalHandler = std::function<void(std::size_t stack, std::size_t refused)>;
  void on_refused(RefusalHandler handler) { refused_ = std::move(handler); }

 protected:
  void report_refused(std::size_t stack, std::size_t refused) const {
    if (refused != 0 && refused_) refused_(stack, refused);
  }

 private:
  RefusalHandler refused_;
};

// ---- UDP -------------------------------------------------------------------------

struct UdpDatagram {
  IpPacket payload;
  SocketAddr source;
  SocketAddr destination;
};

enum class UdpTake { Taken, Empty, Closed };

// Datagrams the stack received, for the runner's UDP drain.
class UdpRecvHalf {
 public:
  virtual ~UdpRecvHalf() = default;
  // Appends up to `max` waiting datagrams without waiting. Closed when the
  // receive side is closed and nothing was left.
  virtual UdpTake try_take(std::vector<UdpDatagram>& out, std::size_t max) = 0;
  virtual void register_waker(const Waker& waker) = 0;
};

// Sends UDP answers into the stack as datagrams from `source` (the remote
// end) to `destination` (the TUN client). Sends are serialised; each
// returns once the datagram's packets are queued for the device, waiting
// for room in the stack's egress queue, in order.
class UdpSendHalf {
 public:
  virtual ~UdpSendHalf() = default;
  virtual Task<IoResult<void>> send_to_wait(ConstByteSpan payload, SocketAddr source, SocketAddr destination) = 0;
  // The same without waiting: nothing when the send would have to wait
  // (for room, or for another send), and then nothing was sent.
  virtual std::optional<IoResult<void>> try_send(ConstByteSpan payload, const SocketAddr& source,
                                                 const SocketAddr& destination) = 0;
};

// ---- ingress and egress -------------------------------------------------------------

// The driver's half of a stack: device frames go in here.
class StackIngress {
 public:
  virtual ~StackIngress() = default;
  virtual StackKind kind() const noexcept = 0;
  // Feeds every frame of the span into the stack and clears the frames;
  // problems with single frames drop them (and are logged), never fail.
  virtual void input_batch(std::span<Frame> frames) = 0;
  // One service cycle (timers, ACKs, control messages); own engine only.
  virtual void service() {}
  // The own engine's shared record (its waits and wakes); none for lwIP.
  virtual std::shared_ptr<netstack::EngineShared> engine_shared() const { return nullptr; }
  // Whether the stack has shut down; its frames are dropped from then on.
  virtual bool exited() const noexcept { return false; }
};

// The stack's output side.
class StackEgress {
 public:
  virtual ~StackEgress() = default;
  virtual StackKind kind() const noexcept = 0;
  // Waits until output is available and appends up to `limit` packets.
  // 0 when the stack's output has ended. A non-zero result with nothing
  // appended means the stack woke the pump without packets.
  virtual Task<std::size_t> recv_many(std::vector<IpPacket>& batch, std::size_t limit) = 0;
  // Switches direct egress off for good and spills its held frames to the
  // queued path (own engine with a direct writer; otherwise nothing).
  virtual void disable_direct() {}
  // Tells the stack the direct path has drained.
  virtual void direct_drained() {}
};

// ---- the stack -------------------------------------------------------------------

struct StackHalves {
  std::unique_ptr<StackIngress> ingress;
  std::unique_ptr<StackEgress> egress;
};

// An own-engine stack's halves as the engine has them, for a driver of its
// own (an engine thread).
struct OwnEngineHalves {
  OwnEngineHalves();
  OwnEngineHalves(OwnEngineHalves&&) noexcept;
  OwnEngineHalves& operator=(OwnEngineHalves&&) noexcept;
  ~OwnEngineHalves();
  std::unique_ptr<netstack::StackIngress> ingress;
  std::unique_ptr<netstack::StackEgress> egress;
};

class NetStack {
 public:
  struct Built;

  NetStack(NetStack&&) noexcept;
  NetStack& operator=(NetStack&&) noexcept;
  ~NetStack();

  // The single stack of a start (buffer size 256). `loop` is where the
  // stack's flows run their internal tasks.
  static Result<Built, std::string> with_buffer_size_and_mtu(bool quarn, std::uint16_t mtu,
                                                             const boost::asio::any_io_executor& loop);
  // One member of a sharded set (buffer size 1); lwIP shards are numbered
  // below 4.
  static Result<Built, std::string> new_sharded(bool quarn, std::size_t shard, std::uint16_t mtu,
                                                const boost::asio::any_io_executor& loop);

  StackKind kind() const noexcept { return kind_; }
  // Installs the host's direct writer (own engine, when the engine takes
  // it); false for lwIP.
  bool set_direct_writer(std::shared_ptr<DirectEgress> writer);
  // Consumes the stack.
  StackHalves split() &&;
  // The own engine's halves themselves (nothing for lwIP); consumes the
  // stack.
  std::optional<OwnEngineHalves> into_engine_halves() &&;

  struct Impl;
  struct LwipParts;

 private:
  NetStack(StackKind kind, std::unique_ptr<Impl> impl);
  static Result<Built, std::string> build_quarn(std::size_t buffer_size, std::uint16_t mtu,
                                                const boost::asio::any_io_executor& loop);
  // lwIP on shard `shard` (netstack_lwip.cpp); its timer runs on `loop`.
  static Result<Built, std::string> build_lwip(std::size_t shard, std::size_t udp_capacity, std::uint16_t mtu,
                                               const boost::asio::any_io_executor& loop);
  StackHalves split_lwip();
  StackKind kind_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<LwipParts> lwip_;
};

struct NetStack::Built {
  NetStack stack;
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<UdpRecvHalf> udp_recv;
  std::unique_ptr<UdpSendHalf> udp_send;
};

}  // namespace quarn::tun
