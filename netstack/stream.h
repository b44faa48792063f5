#pragma once
// The application's handle of one TCP flow the engine terminates: an async
// byte stream (read, write, shutdown) over the flow's connection record and
// buffers. Operations run on whatever thread awaits them and reach the
// engine only through the record's atomics, its small locks and the
// control queue.
//
// Every async operation stores its waker (under the connection's small
// mutex for that side), then looks at the flow again, so an engine update
// racing with the store is never missed; it completes exactly once: on the
// waiter's own executor after the engine's wake, or when the awaiting
// coroutine is cancelled. A cancelled read consumes nothing, a cancelled
// write takes nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/fd.h"
#include "common/io_error.h"
#include "common/net.h"
#include "common/wake_signal.h"
#include "common/waker.h"
#include "netstack/conn.h"

namespace quarn::netstack {

// The I/O error a flow's close reason reads as (ConnError::to_io): any
// code outside the table, 255 included, is broken pipe "connection closed".
IoError to_io(std::uint8_t code);
inline IoError to_io(ConnError e) { return to_io(static_cast<std::uint8_t>(e)); }
// The variant's name ("Reset", "WriteTun", ...).
std::string_view conn_error_name(std::uint8_t code) noexcept;

// Byte totals of a splice, for callers that only count.
struct SpliceCounters final : SpliceCounter {
  void add_upload(std::uint64_t bytes, std::int64_t) override { uploaded.fetch_add(bytes, std::memory_order_relaxed); }
  void add_download(std::uint64_t bytes, std::int64_t) override {
    downloaded.fetch_add(bytes, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::uint64_t> downloaded{0};
};

// A splice the engine runs: its end can be awaited, and it can be stopped.
class SpliceHandle {
 public:
  SpliceHandle(std::shared_ptr<Conn> conn, std::shared_ptr<SpliceEnd> end)
      : conn_(std::move(conn)), end_(std::move(end)) {}
  // Completes when the splice ends: success when it finished, the flow's
  // error (ConnError::to_io) otherwise.
  Task<IoResult<void>> closed();
  // kSpliceRunning, kSpliceFinished or the ConnError code it ended with.
  std::uint8_t state() const { return end_->reason(); }
  // Stops the splice: the flow is reset ("connection closed" unless it has
  // a reason already).
  void abort();
  const std::shared_ptr<Conn>& conn() const noexcept { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<SpliceEnd> end_;
};

// The consumer of a gather transfer: a vectored write of the lent pieces
// (at most 32 slab pieces, at most `gather_limit` bytes) returning how
// many bytes it took.
using GatherConsumer =
    std::function<Task<IoResult<std::size_t>>(std::span<const std::span<const std::uint8_t>> pieces)>;

class TcpStream {
 public:
  explicit TcpStream(std::shared_ptr<Conn> conn) noexcept;
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  // Drops the stream (see drop()).
  ~TcpStream();

  // What the peer connected to, and the peer.
  const SocketAddr& local_addr() const noexcept { return conn_->destination; }
  const SocketAddr& peer_addr() const noexcept { return conn_->source; }
  const std::shared_ptr<Conn>& conn() const noexcept { return conn_; }

  // ---- poll forms: nullopt is pending (the waker is stored) ----
  // Bytes into `buf`; 0 at the end of the stream or for an empty buffer.
  std::optional<IoResult<std::size_t>> poll_read(const Waker& waker, std::span<std::uint8_t> buf);
  // How many bytes of `data` were taken.
  std::optional<IoResult<std::size_t>> poll_write(const Waker& waker, std::span<const std::uint8_t> data);
  // Shuts the write side: the FIN follows the last buffered byte.
  void poll_shutdown();

  // ---- async forms ----
  Task<IoResult<std::size_t>> read(std::span<std::uint8_t> buf);
  Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> data);
  // Every byte of `data`, or the first error.
  Task<IoResult<void>> write_all(std::span<const std::uint8_t> data);
  Task<IoResult<void>> shutdown();
  // Lends received bytes straight out of the receive slabs to `consumer`;
  // its count (0 at the end of the stream) or its error. The slabs stay
  // alive until the consumer's write completes.
  Task<IoResult<std::size_t>> gather(const GatherConsumer& consumer);

  // Hands an outbound socket to the engine to move the bytes itself; the
  // socket back when declined (splicing off, the flow not established or
  // spliced or asked already, no poller, the engine gone).
  std::variant<SpliceHandle, UniqueFd> splice(UniqueFd socket, std::shared_ptr<SpliceCounter> counter);

  // Gives the flow up: before acceptance it is released; with unread data
  // it is reset (as a kernel socket closed unread); otherwise the read side
  // closes and, unless shut already, the write side shuts gracefully.
  void drop();

 private:
  // Readiness for a gather: the pieces to lend (empty with a result at the
  // end of the stream or on an error), reads_in_flight raised on success.
  std::optional<IoResult<std::size_t>> poll_gather(const Waker& waker, std::vector<std::span<const std::uint8_t>>& pieces);
  WakeSignal& read_signal();
  WakeSignal& write_signal();
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<WakeSignal> read_signal_;
  std::unique_ptr<WakeSignal> write_signal_;
  bool dropped_ = false;
};

// The next flow of the accept queue, marked as handed to its consumer;
// nullopt once the queue is closed.
Task<std::optional<TcpStream>> accept(AcceptQueue& queue);
std::optional<TcpStream> try_accept(AcceptQueue& queue, const Waker& waker);

}  // namespace quarn::netstack
