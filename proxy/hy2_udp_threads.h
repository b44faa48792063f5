#pragma once
// Socket threads for Hysteria2's plain UDP path: the switches that choose
// them (QUARN_HY2_* environment variables) and the send thread.
//
// `SendThreadUdpSocket` sends a datagram at once through the socket it wraps
// while nothing is queued; otherwise transmits are copied into pooled
// buffers and queued (at most 1 MiB of contents; writable again at 960 KiB
// or less) for a thread "hy2-udp-send" that sends them on a duplicate of
// the descriptor. The send threads of the process make their send calls one
// at a time. The socket stays non-blocking: a full kernel buffer makes the
// thread wait for writability with poll, never a runtime thread in sendmsg.
// A writer waiting for room is woken through its own executor. Closing or
// destroying either socket returns only once its thread is done waking the
// task that waits on it (and holds no waker of it): the task's loop may go
// right after.

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "quic/udp_socket.h"

namespace quarn::proxy::hy2 {

// ---- switches --------------------------------------------------------------------------------
// Numbers are unsigned decimal with an optional leading "+"; anything else,
// or a value out of range, gives the default. `value` is the variable's
// text, or null when it is unset.

// QUARN_HY2_RECV_THREAD: exactly one digit from 1 to 4; else 0 (none).
unsigned parse_recv_thread_mode(const char* value) noexcept;
// QUARN_HY2_RECV_BATCH: 1 to 1024; default 1024 in mode 2, else 32.
std::size_t parse_recv_batch(const char* value, unsigned mode) noexcept;
// QUARN_HY2_RECV_CLUMP: 32 to 2048; default 192.
std::size_t parse_clump_cap(const char* value) noexcept;
// QUARN_HY2_RECV_FLUSH_US: 50 to 5000 microseconds; default 300.
unsigned parse_recv_flush_us(const char* value) noexcept;
// QUARN_HY2_RECV_SPIN_US: 0 to 1000 microseconds; default 0.
unsigned parse_recv_spin_us(const char* value) noexcept;
// QUARN_HY2_SEND_THREAD: exactly "0" turns the send thread off.
bool parse_send_thread_enabled(const char* value) noexcept;

// The process-wide values, read once on first use.
unsigned recv_thread_mode() noexcept;
bool send_thread_enabled() noexcept;

// ---- the send thread -------------------------------------------------------------------------

inline constexpr std::size_t kSendQueueBytes = 1u << 20;
inline constexpr std::size_t kSendWritableBytes = kSendQueueBytes - 65536;

// Wraps `inner`, whose descriptor is `fd` (duplicated for the thread, close
// on exec; the caller's stays the caller's).
IoResult<quic::UdpSocketPtr> make_send_thread_socket(quic::UdpSocketPtr inner, int fd);

// ---- the receive thread ----------------------------------------------------------------------
//
// `RecvThreadUdpSocket` receives on a thread "hy2-udp-recv" (a duplicate
// descriptor) and hands datagrams over in batches through a queue of at
// most 256; each datagram is cut to 2,048 bytes. Modes (QUARN_HY2_RECV_THREAD):
// 1 one datagram per call, a batch handed over when full or after
// QUARN_HY2_RECV_FLUSH_US without a datagram; 2 one per call, handed over
// when full or nothing is ready (then waiting up to 100 ms); 3 batched
// calls (at most 64), handed over after each; 4 batched calls, handed over
// after a short call or at QUARN_HY2_RECV_CLUMP datagrams. The socket stays
// non-blocking in every mode: the thread waits with ppoll and reads with
// MSG_DONTWAIT. Once the thread has ended (a receive error), receiving
// fails with BrokenPipe "hy2 receive thread ended".

struct RecvThreadOptions {
  unsigned mode = 1;          // 1 to 4
  std::size_t batch = 32;     // datagrams per batch (modes 3 and 4: at most 64)
  std::size_t clump_cap = 192;
  unsigned flush_us = 300;
  unsigned spin_us = 0;
};
// The options from the environment for `mode`.
RecvThreadOptions recv_thread_options(unsigned mode);

IoResult<quic::UdpSocketPtr> make_recv_thread_socket(quic::UdpSocketPtr inner, int fd, RecvThreadOptions options);

// Tests: holds the process-wide send lock, stalling every send thread.
class SendLockHold {
 public:
  SendLockHold();
  ~SendLockHold();
  SendLockHold(const SendLockHold&) = delete;
  SendLockHold& operator=(const SendLockHold&) = delete;
};

}  // namespace quarn::proxy::hy2
