#pragma once
// Building an lwIP stack on a shard, and the process-wide settings of the
// lwIP binding.
//
// NetStack::build initialises the shard's lwIP once per process (applying
// the requested TCP tuning first), wires the shard's one interface to the
// shard's output, and starts the stack's timer task on the event loop the
// caller names. The stack's output leaves as IpPacket values on its egress
// queue (stack_impl.h). Environment switches are read by every build:
//   QUARN_LWIP_LOCK_STATS       set: lock statistics on (for good)
//   QUARN_LWIP_LOCK_PARK        "0" or "1": parking of lock waiters off/on
//   QUARN_LWIP_ZEROCOPY_EGRESS  set: large TCP payloads leave by reference
//   QUARN_LWIP_TIMER_MS         tick period, 1..1000 ms (else 250)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "lwip/binding/shard.h"

namespace quarn::lwip {

// An error of the binding: an lwIP code, the lock's error or a text.
class LwipError {
 public:
  enum class Kind : std::uint8_t { Lwip, Mutex, Message };

  static LwipError lwip(std::int8_t code) { return LwipError(Kind::Lwip, code, {}); }
  static LwipError mutex(AtomicMutexErr) { return LwipError(Kind::Mutex, 0, {}); }
  // A text; `code` keeps the lwIP code behind it, when there is one.
  static LwipError message(std::string text, std::int8_t code = 0) {
    return LwipError(Kind::Message, code, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  std::int8_t code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  // "LwIP error (-1)", "AtomicMutexErr AtomicMutexErr", or the text.
  std::string to_string() const;

 private:
  LwipError(Kind kind, std::int8_t code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  std::int8_t code_;
  std::string text_;
};

// Process-wide switches, written by builds, read everywhere.
extern std::atomic<std::uint8_t> ZEROCOPY_EGRESS;
// Requested TCP tuning in bytes, 0 when not requested.
extern std::atomic<std::uint32_t> REQUESTED_TCP_RCV_WND;
extern std::atomic<std::uint32_t> REQUESTED_TCP_SND_BUF;

inline constexpr std::uint32_t kTcpTuningMss = 1460;
inline constexpr std::uint32_t kDefaultTimerMs = 250;

// The tick period QUARN_LWIP_TIMER_MS asks for: 1..1000 with an optional
// leading "+", anything else (or nothing) 250.
std::uint32_t timer_period_ms(std::optional<std::string_view> value) noexcept;

// The TCP receive window and send buffer of connections created from now on,
// in 1460-byte segments: the window 2..2872, the buffer 3..512. Checked
// before anything changes; shards initialised later take them up before
// their lwIP starts.
Result<void, std::string> configure_tcp_tuning(std::optional<std::uint32_t> receive_window,
                                               std::optional<std::uint32_t> send_buffer);

// The PBUF_POOL capacity of every shard, 32..512; fixed once a shard's lwIP
// has started (the same value is then accepted, another refused: that
// error's code() is -8).
Result<void, LwipError> set_pbuf_pool_capacity(std::uint32_t capacity);

// A shard's PBUF_POOL: the capacity configured and in force (0 before its
// lwIP started), the buffers in use and at most in use, refused
// allocations.
struct PbufPoolStats {
  std::uint16_t capacity = 0;
  std::uint16_t active_capacity = 0;
  std::uint16_t used = 0;
  std::uint16_t peak_used = 0;
  std::uint32_t alloc_failures = 0;
};
PbufPoolStats pbuf_pool_stats(ShardState& shard);

class NetStackImpl;
class UdpSocket;
class TcpListener;

class NetStack {
 public:
  // Builds a stack on `shard`; its timer task runs on `executor` (the event
  // loop of the thread that hosts the shard). `udp_queue_capacity` sizes the
  // UDP ingress queue (256 for a single stack, 1 per shard when sharded).
  static Result<NetStack, LwipError> build(const boost::asio::any_io_executor& executor, ShardState& shard,
                                           std::size_t udp_queue_capacity, std::uint16_t mtu);

  NetStack(NetStack&&) noexcept;
  NetStack& operator=(NetStack&&) noexcept;
  ~NetStack();

  NetStackImpl& impl() noexcept { return *impl_; }
  ShardState& shard() noexcept;
  // The catch-all UDP socket: every datagram of the shard.
  UdpSocket& udp() noexcept { return *udp_; }
  // The catch-all TCP listener: every connection of the shard.
  TcpListener& tcp() noexcept { return *tcp_; }

  // The three parts, to be owned (and dropped) apart; the stack is empty
  // afterwards.
  struct Parts {
    std::unique_ptr<NetStackImpl> impl;
    std::unique_ptr<UdpSocket> udp;
    std::unique_ptr<TcpListener> tcp;
  };
  Parts into_parts() &&;

 private:
  NetStack(std::unique_ptr<NetStackImpl> impl, std::unique_ptr<UdpSocket> udp,
           std::unique_ptr<TcpListener> tcp) noexcept;
  // Dropped in the reverse order: listener, UDP socket, stack.
  std::unique_ptr<NetStackImpl> impl_;
  std::unique_ptr<UdpSocket> udp_;
  std::unique_ptr<TcpListener> tcp_;
};

}  // namespace quarn::lwip
