/*
 * Carries the application's side of a terminated TCP flow: reads copy or lend bytes out of the
 * receive slabs, writes append to the transmit store, and closing calls set atomics and post
 * control messages. The poll functions do the work; the coroutines loop around them and sleep on a
 * wake signal for their side. To wait on an accepted flow, a poll stores the waker, raises a
 * parked flag and looks once more, and it keeps an in-flight count raised while it touches the
 * buffers. A write may also transmit on the calling thread, guarded by the `transmitting` flag.
 */
#include "netstack/stream.h"

#include <algorithm>

#include "common/log.h"
#include "netstack/engine.h"
#include "netstack/lib.h"

namespace quarn::netstack {

namespace {

IoError closed_error() { return IoError(IoErrorKind::BrokenPipe, "connection closed"); }

// Counts a stream call inside the flow's buffers for its duration.
class InFlight {
 public:
  // The count rises before the caller looks at the phase again. With both sides sequentially
  // consistent, a thread that changes the phase and then reads the counter either sees this call
  // or has its change seen by it.
  explicit InFlight(std::atomic<std::uint32_t>& counter) : counter_(&counter) {
    counter_->fetch_add(1, std::memory_order_seq_cst);
  }
  // The source loses its pointer, so only the new object lowers the counter.
  InFlight(InFlight&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { end(); }
  // The pointer is cleared after the decrement, so an early end() followed by the destructor
  // lowers the count once.
  void end() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_seq_cst);
    counter_ = nullptr;
  }

 private:
  std::atomic<std::uint32_t>* counter_;
};

// After the reader consumed bytes: queue a window update when the window
// the peer knows has become small against what is open now.
void window_update_rule(Conn& c) {
  if (c.window_update_due()) c.post(ControlKind::WindowUpdate);
}

// A dying flow stays readable while it closed with unread bytes and reaping has not begun. A
// released flow is not readable.
bool readable_phase(Conn& c, std::uint32_t phase) {
  if (phase == kPhaseAccepted) return true;
  return phase == kPhaseDying && c.unread_at_close.load(std::memory_order_seq_cst) &&
         !c.reaping.load(std::memory_order_seq_cst);
}

// The end of the data: an error, or 0 for the end of the stream; nullopt
// while more may come.
std::optional<IoResult<std::size_t>> read_end(Conn& c, std::uint32_t phase) {
  // A recorded close reason comes before the orderly end, so a reset flow does not read as 0.
  // Callers ask here only after finding no readable bytes, so received data is handed out before
  // the error.
  const std::uint8_t reason = c.reason();
  if (reason != kNoCloseReason) return IoResult<std::size_t>(Unexpected<IoError>{to_io(reason)});
  if (c.stream_dropped.load(std::memory_order_seq_cst)) return IoResult<std::size_t>(Unexpected<IoError>{closed_error()});
  // A phase past accepted is an end by itself, so a call made with kPhaseDying has a result in
  // every case.
  if (c.read_closed.load(std::memory_order_seq_cst) || c.fin_received.load(std::memory_order_seq_cst) ||
      phase > kPhaseAccepted) {
    return IoResult<std::size_t>(std::size_t{0});
  }
  return std::nullopt;
}

}  // namespace

IoError to_io(std::uint8_t code) {
  const int e = conn_error_code(code).value();
  const IoErrorKind kind = e == ECONNRESET  ? IoErrorKind::ConnectionReset
                           : e == ETIMEDOUT ? IoErrorKind::TimedOut
                                            : IoErrorKind::BrokenPipe;
  return IoError(kind, std::string(conn_error_text(code)));
}

// The code indexes the table directly, so the order of the names must follow the numeric values of
// ConnError. A code of 9 or more, 255 among them, gives "None".
std::string_view conn_error_name(std::uint8_t code) noexcept {
  static constexpr std::string_view kNames[] = {"Reset",    "Closed",      "Timeout",     "HandshakeTimeout",
                                                "HandshakeAckOutOfRange", "Replaced", "WriteTun", "StackClosed",
                                                "SpliceSocket"};
  return code < std::size(kNames) ? kNames[code] : std::string_view("None");
}

TcpStream::TcpStream(std::shared_ptr<Conn> conn) noexcept : conn_(std::move(conn)) {}
TcpStream::TcpStream(TcpStream&& o) noexcept = default;
// The flow held so far is given up before the new one moves in. Self-assignment has to skip this,
// or the stream would close its own flow.
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    drop();
    conn_ = std::move(o.conn_);
    read_signal_ = std::move(o.read_signal_);
    write_signal_ = std::move(o.write_signal_);
    // drop() may just have set the flag; taking over the source's value lets the new flow be
    // dropped in its turn.
    dropped_ = std::exchange(o.dropped_, false);
  }
  return *this;
}
TcpStream::~TcpStream() { drop(); }

// Made on first use, so a stream polled with outside wakers allocates none. It lives on the heap,
// so a stored reference survives a move of the stream.
WakeSignal& TcpStream::read_signal() {
  if (!read_signal_) read_signal_ = std::make_unique<WakeSignal>();
  return *read_signal_;
}
WakeSignal& TcpStream::write_signal() {
  if (!write_signal_) write_signal_ = std::make_unique<WakeSignal>();
  return *write_signal_;
}

std::optional<IoResult<std::size_t>> TcpStream::poll_read(const Waker& waker, std::span<std::uint8_t> buf) {
  if (!conn_) return IoResult<std::size_t>(Unexpected<IoError>{closed_error()});
  Conn& c = *conn_;
  std::uint32_t phase = c.phase.load(std::memory_order_seq_cst);
  // Before acceptance only a close reason or a phase change can end the wait. The phase is loaded
  // again after the waker is stored, so an acceptance in between is noticed here.
  if (phase <= kPhaseHandshake) {
    const std::uint8_t reason = c.reason();
    if (reason != kNoCloseReason) return IoResult<std::size_t>(Unexpected<IoError>{to_io(reason)});
    c.reader_waker.register_waker(waker);
    phase = c.phase.load(std::memory_order_seq_cst);
    if (phase <= kPhaseHandshake) return std::nullopt;
  }
  // An empty buffer reports 0 only once the handshake is over; before that the call waits like any
  // other.
  if (buf.empty()) return IoResult<std::size_t>(std::size_t{0});
  InFlight in_flight(c.reads_in_flight);
  // At most two rounds: the first parks if it finds nothing, the second looks again. An engine
  // update between the first look and the parking is thus returned instead of slept through.
  for (int round = 0;; ++round) {
    phase = c.phase.load(std::memory_order_seq_cst);
    if (!readable_phase(c, phase)) {
      if (auto end = read_end(c, kPhaseDying)) return end;
      return IoResult<std::size_t>(std::size_t{0});
    }
    const std::uint64_t cons = c.consumed.load(std::memory_order_seq_cst);
    const std::uint64_t avail = c.available.load(std::memory_order_seq_cst);
    if (cons < avail) {
      // With 5,000 bytes unread and a buffer of 2,048, n is 2,048 and 2,952 bytes stay for the
      // next call.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail - cons, buf.size()));
      c.rx_chain->read_at(cons, buf.first(n));
      // Moves only after the copy: the engine releases receive slabs below `consumed`, and these
      // bytes must stay until they have been read.
      c.consumed.fetch_add(n, std::memory_order_seq_cst);
      c.reader_parked.store(false, std::memory_order_seq_cst);
      in_flight.end();
      window_update_rule(c);
      return IoResult<std::size_t>(n);
    }
    if (auto end = read_end(c, phase)) return end;
    if (round > 0) return std::nullopt;
    c.reader_waker.register_waker(waker);
    c.reader_parked.store(true, std::memory_order_seq_cst);
  }
}

// A null result means pending. Success may take only part of `data`, and bytes once taken are
// owned by the transmit store, so the caller may reuse its buffer.
std::optional<IoResult<std::size_t>> TcpStream::poll_write(const Waker& waker, std::span<const std::uint8_t> data) {
  if (!conn_) return IoResult<std::size_t>(Unexpected<IoError>{closed_error()});
  Conn& c = *conn_;
  if (c.phase.load(std::memory_order_seq_cst) <= kPhaseHandshake) {
    const std::uint8_t reason = c.reason();
    if (reason != kNoCloseReason) return IoResult<std::size_t>(Unexpected<IoError>{to_io(reason)});
    c.writer_waker.register_waker(waker);
    if (c.phase.load(std::memory_order_seq_cst) <= kPhaseHandshake) return std::nullopt;
  }
  if (data.empty()) return IoResult<std::size_t>(std::size_t{0});
  // Remembered from before the count goes up, so that the end of the call can tell a flow that was
  // live on entry from one already closed.
  const bool began_live = c.phase.load(std::memory_order_seq_cst) <= kPhaseAccepted;
  InFlight in_flight(c.writes_in_flight);
  std::optional<IoResult<std::size_t>> result;
  for (bool parked = false; !result;) {
    if (c.phase.load(std::memory_order_seq_cst) > kPhaseAccepted) {
      const std::uint8_t reason = c.reason();
      // A closed flow without a recorded reason still has to fail the write, so Closed stands in
      // for it.
      result = Unexpected<IoError>{to_io(reason == kNoCloseReason ? static_cast<std::uint8_t>(ConnError::Closed) : reason)};
      break;
    }
    if (c.write_shut.load(std::memory_order_seq_cst)) {
      result = Unexpected<IoError>{closed_error()};
      break;
    }
    const std::uint64_t room = c.write_room();
    if (room > 0) {
      // Offered 10,000 bytes with room for 4,096, the call takes 4,096 and returns that; write_all
      // comes back with the rest.
      const std::uint64_t k = std::min<std::uint64_t>(data.size(), room);
      const std::uint64_t b = c.buffered_tail.load(std::memory_order_seq_cst);
      c.tx_store->reserve(b, k);
      c.tx_store->write_at(b, data.first(static_cast<std::size_t>(k)));
      // The tail moves last, because it tells the transmit side how far the store holds valid
      // bytes.
      c.buffered_tail.store(b + k, std::memory_order_seq_cst);
      if (c.transmitter_spawned.load(std::memory_order_seq_cst) != 0) {
        c.transmitter_notify.wake();
      } else {
        // Looked at again after the flag is given back: another thread may have made more sendable
        // while it found the flag taken.
        while (c.phase.load(std::memory_order_seq_cst) <= kPhaseAccepted && c.sendable()) {
          // One thread transmits at a time. If another holds the flag, the task is woken so that
          // the bytes just stored are not left waiting.
          if (c.transmitting.exchange(1, std::memory_order_acq_rel) != 0) {
            c.wake_transmitter_task();
            break;
          }
          const auto r = c.transmit_loop(0);
          c.transmitting.store(0, std::memory_order_release);
          if (r.blocked) {
            c.wake_transmitter_task();
            break;
          }
        }
      }
      c.shared->egress().flush();
      c.writer_parked.store(false, std::memory_order_seq_cst);
      result = IoResult<std::size_t>(static_cast<std::size_t>(k));
      break;
    }
    if (parked) break;  // looked again after parking: still no room
    c.writer_waker.register_waker(waker);
    c.writer_wake_threshold.store(1, std::memory_order_relaxed);
    // Raised after the waker is stored, so whoever sees the flag finds a waker to wake.
    c.writer_parked.store(true, std::memory_order_seq_cst);
    parked = true;
  }
  in_flight.end();
  // A wanted FIN is posted once more after the count has gone down, so the engine considers it
  // when this write has left the buffers and the tail is final.
  if (began_live && c.fin_wanted.load(std::memory_order_seq_cst)) c.post(ControlKind::CloseRequest);
  return result;
}

void TcpStream::poll_shutdown() {
  if (!conn_) return;
  Conn& c = *conn_;
  if (c.reason() != kNoCloseReason || c.phase.load(std::memory_order_seq_cst) > kPhaseAccepted) return;
  // Set before the FIN is asked for, so later writes fail and the tail the FIN follows stops
  // growing.
  c.write_shut.store(true, std::memory_order_seq_cst);
  std::uint32_t none = static_cast<std::uint32_t>(CloseMode::None);
  // Only None turns into Graceful; an Abort chosen earlier stays in force.
  c.close_mode.compare_exchange_strong(none, static_cast<std::uint32_t>(CloseMode::Graceful));
  c.fin_wanted.store(true, std::memory_order_seq_cst);
  c.post(ControlKind::CloseRequest);
  // A writer parked for room wakes, finds write_shut and fails instead of waiting on.
  c.writer_waker.wake();
}

std::optional<IoResult<std::size_t>> TcpStream::poll_gather(const Waker& waker,
                                                            std::vector<std::span<const std::uint8_t>>& pieces) {
  pieces.clear();
  if (!conn_) return IoResult<std::size_t>(Unexpected<IoError>{closed_error()});
  Conn& c = *conn_;
  std::uint32_t phase = c.phase.load(std::memory_order_seq_cst);
  if (phase <= kPhaseHandshake) {
    const std::uint8_t reason = c.reason();
    if (reason != kNoCloseReason) return IoResult<std::size_t>(Unexpected<IoError>{to_io(reason)});
    c.reader_waker.register_waker(waker);
    if (c.phase.load(std::memory_order_seq_cst) <= kPhaseHandshake) return std::nullopt;
  }
  // Raised by hand rather than through InFlight because it must outlive this call: on success
  // gather() lowers it after the consumer is done. The other exits below lower it here.
  c.reads_in_flight.fetch_add(1, std::memory_order_seq_cst);
  for (int round = 0;; ++round) {
    phase = c.phase.load(std::memory_order_seq_cst);
    std::optional<IoResult<std::size_t>> end;
    if (!readable_phase(c, phase)) {
      end = read_end(c, kPhaseDying);
      if (!end) end = IoResult<std::size_t>(std::size_t{0});
    } else {
      const std::uint64_t cons = c.consumed.load(std::memory_order_seq_cst);
      const std::uint64_t avail = c.available.load(std::memory_order_seq_cst);
      if (cons < avail) {
        // The lent run ends at the smaller of the gather limit and the unread bytes. The piece
        // limit may cut it shorter, so the count returned is what slices() covered.
        const std::uint64_t n = std::min<std::uint64_t>(stream::gather_limit(), avail - cons);
        const std::uint64_t got = c.rx_chain->slices(cons, n, 32, pieces);
        c.reader_parked.store(false, std::memory_order_seq_cst);
        return IoResult<std::size_t>(static_cast<std::size_t>(got));  // reads_in_flight stays raised
      }
      end = read_end(c, phase);
      if (!end && round == 0) {
        c.reader_waker.register_waker(waker);
        c.reader_parked.store(true, std::memory_order_seq_cst);
        continue;
      }
    }
    c.reads_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    return end;
  }
}

Task<IoResult<std::size_t>> TcpStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (auto r = poll_read(read_signal().waker(), buf)) co_return std::move(*r);
    if (co_await read_signal().wait() == WakeSignal::Outcome::Cancelled) {
      co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "read cancelled")};
    }
  }
}

Task<IoResult<std::size_t>> TcpStream::write(std::span<const std::uint8_t> data) {
  for (;;) {
    if (auto r = poll_write(write_signal().waker(), data)) co_return std::move(*r);
    if (co_await write_signal().wait() == WakeSignal::Outcome::Cancelled) {
      co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "write cancelled")};
    }
  }
}

Task<IoResult<void>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto r = co_await write(data);
    if (!r) co_return Unexpected<IoError>{r.error()};
    // A write of nothing would repeat this loop forever, so 0 counts as an error.
    if (*r == 0) co_return Unexpected<IoError>{IoError(IoErrorKind::WriteZero, "write zero")};
    data = data.subspan(*r);
  }
  co_return IoResult<void>();
}

// Completes at once: it asks for the FIN but does not wait until it is sent or acknowledged.
Task<IoResult<void>> TcpStream::shutdown() {
  poll_shutdown();
  co_return IoResult<void>();
}

Task<IoResult<std::size_t>> TcpStream::gather(const GatherConsumer& consumer) {
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(32);
  for (;;) {
    auto ready = poll_gather(read_signal().waker(), pieces);
    if (!ready) {
      if (co_await read_signal().wait() == WakeSignal::Outcome::Cancelled) {
        co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "read cancelled")};
      }
      continue;
    }
    // Without pieces the result is final, the end of the stream or an error, and poll_gather has
    // lowered the count already.
    if (!*ready || pieces.empty()) co_return std::move(*ready);
    // The lent pieces stay valid while reads_in_flight is raised: the
    // teardown does not free slabs under a gather.
    Conn& c = *conn_;
    auto taken = co_await consumer(std::span<const std::span<const std::uint8_t>>(pieces));
    if (taken && *taken > 0) {
      // A consumer reporting more than it was lent cannot push `consumed` past those bytes. Bytes
      // it left are lent again by the next gather.
      const std::size_t k = std::min<std::size_t>(*taken, **ready);
      c.consumed.fetch_add(k, std::memory_order_seq_cst);
      taken = k;
    }
    c.reads_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    if (taken && *taken > 0) window_update_rule(c);
    co_return taken;
  }
}

// Until the request is stored the caller's socket is handed back on each refusal; afterwards it
// belongs to the request.
std::variant<SpliceHandle, UniqueFd> TcpStream::splice(UniqueFd socket, std::shared_ptr<SpliceCounter> counter) {
  if (!conn_ || !splice::splice_enabled()) return socket;
  Conn& c = *conn_;
  const auto requested = [&] {
    std::lock_guard g(c.splice_request_lock);
    return c.splice_request.has_value();
  };
  if (c.phase.load(std::memory_order_seq_cst) != kPhaseAccepted || c.spliced.load(std::memory_order_acquire) ||
      requested()) {
    return socket;
  }
  // The poller is obtained before the request exists, so a failure here needs nothing undone.
  if (auto poller = c.shared->get_or_create_splice_poller(); !poller) {
    log::emit(log::Level::Warn, "quarn_netstack::splice", "quarn-netstack: splice poller unavailable",
              {log::field("error", poller.error().message())});
    return socket;
  }
  auto end = std::make_shared<SpliceEnd>();
  {
    std::lock_guard g(c.splice_request_lock);
    // Asked again under the lock, since another call may have stored a request after the first
    // check.
    if (c.splice_request) return socket;
    c.splice_request.emplace(SplicePending{std::move(counter), end, std::move(socket)});
  }
  c.post(ControlKind::SpliceRequest);
  // An engine that has exited or a flow that is dying may not take up the message. The lock
  // decides who owns the socket: if the request is still here it is taken back, otherwise a handle
  // is returned.
  if (c.shared->state() == kExited || c.phase.load(std::memory_order_seq_cst) >= kPhaseDying) {
    std::lock_guard g(c.splice_request_lock);
    if (c.splice_request) {
      UniqueFd back = std::move(c.splice_request->socket);
      c.splice_request.reset();
      return back;
    }
  }
  return SpliceHandle(conn_, std::move(end));
}

Task<IoResult<void>> SpliceHandle::closed() {
  WakeSignal signal;
  for (;;) {
    // The waker is stored before the state is read, so an end falling between the two still wakes
    // this loop.
    end_->register_waker(signal.waker());
    const std::uint8_t r = end_->reason();
    if (r == kSpliceFinished) co_return IoResult<void>();
    if (r != kSpliceRunning) co_return Unexpected<IoError>{to_io(r)};
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) {
      co_return Unexpected<IoError>{IoError(IoErrorKind::Interrupted, "splice wait cancelled")};
    }
  }
}

void SpliceHandle::abort() {
  Conn& c = *conn_;
  c.set_reason(static_cast<std::uint8_t>(ConnError::Closed));
  // Stored outright, so an abort also overrides a graceful close under way.
  c.close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort), std::memory_order_seq_cst);
  c.post(ControlKind::CloseRequest);
}

void TcpStream::drop() {
  if (!conn_ || dropped_) return;
  dropped_ = true;
  // The local pointer keeps the record alive through the steps below while the stream itself is
  // already empty.
  std::shared_ptr<Conn> conn = std::move(conn_);
  Conn& c = *conn;
  c.stream_dropped.store(true, std::memory_order_seq_cst);
  std::uint32_t created = kPhaseCreated;
  // Succeeds only for a flow that has not left the created phase, which goes straight to released.
  if (c.phase.compare_exchange_strong(created, kPhaseReleased, std::memory_order_seq_cst)) {
    c.post(ControlKind::CloseRequest);
    return;
  }
  if (c.phase.load(std::memory_order_seq_cst) > kPhaseAccepted) {
    c.post(ControlKind::CloseRequest);
    return;
  }
  if (c.consumed.load(std::memory_order_seq_cst) < c.available.load(std::memory_order_seq_cst)) {
    // Unread data: reset, as a kernel socket closed unread does.
    c.close_mode.store(static_cast<std::uint32_t>(CloseMode::Abort), std::memory_order_seq_cst);
    c.post(ControlKind::CloseRequest);
    return;
  }
  c.post(ControlKind::ReadClosed);
  // The exchange tells whether shutdown ran before; if so the FIN has been asked for already.
  if (!c.write_shut.exchange(true, std::memory_order_seq_cst)) {
    std::uint32_t none = static_cast<std::uint32_t>(CloseMode::None);
    c.close_mode.compare_exchange_strong(none, static_cast<std::uint32_t>(CloseMode::Graceful));
    c.fin_wanted.store(true, std::memory_order_seq_cst);
    c.post(ControlKind::CloseRequest);
  }
}

std::optional<TcpStream> try_accept(AcceptQueue& queue, const Waker& waker) {
  if (auto c = queue.try_pop(waker)) {
    c->handed.store(true, std::memory_order_seq_cst);
    return TcpStream(std::move(c));
  }
  return std::nullopt;
}

Task<std::optional<TcpStream>> accept(AcceptQueue& queue) {
  WakeSignal signal;
  for (;;) {
    if (auto s = try_accept(queue, signal.waker())) co_return std::move(s);
    // Checked after the pop, so flows still queued when the queue closes are handed out before
    // nullopt.
    if (queue.closed()) co_return std::nullopt;
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) co_return std::nullopt;
  }
}

}  // namespace quarn::netstack
