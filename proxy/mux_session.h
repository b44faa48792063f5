#pragma once
// The multiplexed-session layer: many logical sessions carried as frames
// over one physical stream. The frame format is the caller's; this layer
// owns what every such multiplexer shares:
//
// - one writer task, fed by a bounded queue of encoded frames, is the only
//   writer of the physical stream; it flushes whenever its queue runs empty
//   (or after every frame, by option) and can acknowledge each frame once
//   it was written and flushed;
// - one reader task is the only reader: it reads frames through the
//   format's FrameReader and hands each session what concerns it through
//   the session's own bounded queue; it never waits for a slow session;
// - one close reason reaches every session: the first failure (reader,
//   writer, or the last frame sender gone) ends the mux, every session's
//   read then fails with that text (ConnectionReset) after what was queued
//   for it, and no new session opens.
//
// A session whose queue is full when the reader has more for it is cut
// off, not silently thinned: it is forgotten, its reader gets the
// overflow text after the frames already queued, and the format's end
// frame with the error mark goes to the peer. A format may instead have
// the reader wait for room (Options::wait_when_full): one slow session
// then holds up every other, which such a format accepts as its
// back-pressure.
//
// Threads. The two tasks run on a fresh strand of the event loop that
// started the mux (the one the physical stream belongs to), the mux's own
// (executor()); a format may run its openings there too, results posted
// back to the caller's executor. Sessions may be used from any executor:
// they talk to the mux only through the thread-safe queues and the session
// table's mutex. Dropping the last MuxCore reference drops the frame
// queue's last sender: the writer ends, the reader is cancelled with it, and
// the physical stream closes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.h"
#include "common/channel.h"
#include "common/error.h"
#include "common/oneshot.h"
#include "common/proxy.h"
#include "common/result.h"
#include "common/wake_signal.h"

namespace quarn::mux {

// What the reader hands one session.
struct Inbound {
  enum class Kind : std::uint8_t { Data, End, Error };
  Kind kind = Kind::Data;
  std::vector<std::uint8_t> data;  // Data
  std::string error;               // Error
};

// One frame for the writer. With `ack`, the writer answers once the frame
// was written and flushed (true) or could not be (false).
struct Outbound {
  std::vector<std::uint8_t> bytes;
  OneshotSender<bool> ack;
};

// One frame read from the physical stream, as the format decoded it.
struct ReadEvent {
  enum class Kind : std::uint8_t {
    Data,     // bytes for session `id` (empty data is not delivered)
    End,      // the peer ended session `id`, after `data` if any
    Error,    // the peer ended session `id` with `reason`, after `data`
    Ignore,   // nothing for any session (keep-alives, opens, ...)
    Unknown,  // a frame the format cannot take: ends the mux with `reason`
              // when session `id` is open, dropped otherwise
  };
  Kind kind = Kind::Ignore;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> data;
  std::string reason;
};

// The decoder half of a frame format. A failure is the close reason of the
// whole mux.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual Task<Result<ReadEvent, std::string>> read(ProxyConn& lower) = 0;
};

struct Options {
  std::size_t frame_queue = 1024;   // frames waiting for the writer
  std::size_t session_queue = 64;   // undelivered frames per session
  bool flush_each_frame = false;    // else when the frame queue runs empty
  bool wait_when_full = false;      // the reader waits on a full session queue
  // With wait_when_full: the most bytes of data queued for one session and
  // not yet read by it (0: no bound). The reader waits for room; a frame
  // larger than the bound still goes to a session that has nothing queued.
  std::size_t session_queue_bytes = 0;
  // Close reasons: a write that fails ("<prefix><error>") and the frame
  // queue closing (every MuxCore gone).
  std::string write_failed_prefix = "mux write: ";
  std::string writer_closed = "mux writer closed";
  // The read error of a session that was cut off, and the frame that tells
  // the peer (none when the format has no such frame).
  std::string overflow = "mux session overflowed";
  std::function<std::vector<std::uint8_t>(std::uint32_t id)> overflow_end_frame;
};

// The bytes queued for one session and not yet read, and the wake-up of a
// reader waiting for room among them.
struct SessionBudget {
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> gone{false};  // the session's reader is gone
  WakeSignal room;

  void release(std::size_t n) noexcept {
    queued.fetch_sub(n);
    room.wake();
  }
};

// One session's link to its mux: its id, the queue the reader fills and,
// with a byte bound, the budget of that queue.
struct SessionLink {
  std::uint32_t id = 0;
  Receiver<Inbound> inbound;
  std::shared_ptr<SessionBudget> budget;
};

// A session's read side over its queue: the data in order, then the end
// of stream, or the session's error as ConnectionReset with its text.
class InboundReader {
 public:
  explicit InboundReader(Receiver<Inbound> inbound, std::shared_ptr<SessionBudget> budget = {})
      : inbound_(std::move(inbound)), budget_(std::move(budget)) {}
  InboundReader(InboundReader&&) noexcept = default;
  InboundReader& operator=(InboundReader&&) = delete;
  ~InboundReader();
  Task<IoResult<std::size_t>> read(ByteSpan buf);
  // The end or the error was read.
  bool ended() const noexcept { return ended_; }

 private:
  Receiver<Inbound> inbound_;
  std::shared_ptr<SessionBudget> budget_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

class MuxCore {
 public:
  struct State;

  // Starts the writer and reader over `physical` on a fresh strand of
  // `executor`'s event loop.
  static std::shared_ptr<MuxCore> start(ConnPtr physical, std::unique_ptr<FrameReader> reader, Options options,
                                        const boost::asio::any_io_executor& executor);
  explicit MuxCore(std::shared_ptr<State> state);
  ~MuxCore();
  MuxCore(const MuxCore&) = delete;
  MuxCore& operator=(const MuxCore&) = delete;

  // The strand the writer and the reader run on.
  const boost::asio::any_io_executor& executor() const noexcept;
  bool alive() const noexcept;
  // The reason the mux ended ("" while alive).
  std::string close_reason() const;
  std::size_t active_sessions() const noexcept;

  // Registers session `id`; nothing when the id is in use or the mux has
  // ended. Counts as an active session until session_dropped.
  std::optional<SessionLink> add_session(std::uint32_t id);
  bool has_session(std::uint32_t id) const;
  // The data bytes queued for session `id` and not yet read, where a byte
  // bound counts them (0 otherwise).
  std::size_t queued_bytes(std::uint32_t id) const;
  // Forgets the id (its queue then closes for its reader).
  void remove_session(std::uint32_t id);
  // The session object is gone.
  void session_dropped() noexcept;

  // Queues a frame, waiting for room; false once the writer has ended.
  Task<bool> send(Outbound frame) const;
  // Queues a frame and waits until it was written and flushed.
  Task<bool> send_acked(std::vector<std::uint8_t> frame) const;
  // Queues a frame beyond the bound, without waiting (small control frames
  // that must not be lost); false once the writer has ended.
  bool push(std::vector<std::uint8_t> frame) const;
  // Queues a frame only when the queue has room, without waiting; false
  // when it was full or the writer has ended.
  bool try_push(std::vector<std::uint8_t> frame) const;

  // Ends the mux with `reason` (the first call only).
  void fail_all(const std::string& reason);

 private:
  std::shared_ptr<State> state_;
  Sender<Outbound> frames_;
};

}  // namespace quarn::mux
