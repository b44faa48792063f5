#include "netstack/splice.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "common/log.h"
#include "netstack/engine.h"
#include "netstack/stream.h"

namespace quarn::netstack {

namespace {

std::error_code last_error() noexcept { return std::error_code(errno, std::system_category()); }

std::uint32_t epoll_mask(std::uint8_t interest) noexcept {
  std::uint32_t m = 0;
  if (interest & kReadInterest) m |= EPOLLIN;
  if (interest & kWriteInterest) m |= EPOLLOUT;
  return m;
}

// Whether the kernel has epoll_pwait2 (Linux 5.11); learnt from the first
// call that meets ENOSYS.
std::atomic<bool> g_pwait2_missing{false};

}  // namespace

// ---- RawPoller -------------------------------------------------------------------------

Result<RawPoller, std::error_code> RawPoller::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  return RawPoller(UniqueFd(fd));
}

Result<void, std::error_code> RawPoller::update(int fd, std::uint64_t token, std::uint8_t new_interest,
                                                std::uint8_t old_interest) const {
  new_interest &= kReadInterest | kWriteInterest;
  old_interest &= kReadInterest | kWriteInterest;
  if (new_interest == old_interest) return {};
  epoll_event ev{};
  ev.events = epoll_mask(new_interest);
  ev.data.u64 = token;
  int op = EPOLL_CTL_MOD;
  if (old_interest == 0) op = EPOLL_CTL_ADD;
  if (new_interest == 0) op = EPOLL_CTL_DEL;
  if (::epoll_ctl(epoll_.get(), op, fd, &ev) != 0) return unexpected(last_error());
  return {};
}

Result<std::size_t, std::error_code> RawPoller::wait_for_ns(std::span<PollEvent> out, std::int64_t timeout_ns) const {
  std::array<epoll_event, kMaxEvents> events;
  const int cap = static_cast<int>(std::min(out.size(), events.size()));
  if (cap == 0) return std::size_t{0};
  int n = -1;
  bool waited = false;
  if (!g_pwait2_missing.load(std::memory_order_relaxed)) {
    timespec ts{};
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
      ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
      limit = &ts;
    }
    n = ::epoll_pwait2(epoll_.get(), events.data(), cap, limit, nullptr);
    if (n < 0 && errno == ENOSYS) {
      g_pwait2_missing.store(true, std::memory_order_relaxed);
    } else {
      waited = true;
    }
  }
  if (!waited) {
    int ms = -1;
    if (timeout_ns >= 0) {
      const std::int64_t rounded = (timeout_ns + 999'999) / 1'000'000;
      ms = static_cast<int>(std::min<std::int64_t>(rounded, 0x7fffffff));
    }
    n = ::epoll_wait(epoll_.get(), events.data(), cap, ms);
  }
  if (n < 0) {
    if (errno == EINTR) return std::size_t{0};
    return unexpected(last_error());
  }
  for (int i = 0; i < n; ++i) {
    const std::uint32_t e = events[static_cast<std::size_t>(i)].events;
    // An error or hang-up is reported as both, so that the next read or
    // write meets it.
    const bool fault = (e & (EPOLLERR | EPOLLHUP)) != 0;
    out[static_cast<std::size_t>(i)] =
        PollEvent{events[static_cast<std::size_t>(i)].data.u64, (e & (EPOLLIN | EPOLLRDHUP)) != 0 || fault,
                  (e & EPOLLOUT) != 0 || fault};
  }
  return static_cast<std::size_t>(n);
}

// ---- SplicePoller -------------------------------------------------------------------------

Result<std::shared_ptr<SplicePoller>, std::error_code> SplicePoller::create() {
  auto raw = RawPoller::create();
  if (!raw) return unexpected(raw.error());
  return std::shared_ptr<SplicePoller>(new SplicePoller(std::move(*raw)));
}

}  // namespace quarn::netstack

// ---- the engine side of a splice ----------------------------------------------------------

namespace quarn::netstack {

namespace {

constexpr std::string_view kSpliceTarget = "quarn_netstack::splice";
constexpr std::size_t kRuns = 64;
constexpr std::uint64_t kReadChunk = 65'536;

}  // namespace

bool SplicePoller::ready() const {
  std::array<PollEvent, 1> one;
  auto n = raw_.wait_for_ns(one, 0);
  return n && *n > 0;
}

void SpliceEnd::finish(std::uint8_t reason) {
  {
    std::lock_guard g(lock_);
    if (reason_ != kSpliceRunning) return;
    reason_ = reason == kSpliceRunning ? kSpliceFinished : reason;
  }
  waker_.wake();
}

std::uint8_t SpliceEnd::reason() const {
  std::lock_guard g(lock_);
  return reason_;
}

std::uint32_t Engine::allocate_splice_token(const std::shared_ptr<Conn>& conn) {
  std::uint32_t index;
  if (!splice_free_.empty()) {
    index = splice_free_.back();
    splice_free_.pop_back();
  } else {
    if (splice_slots_.size() >= kSpliceSlotLimit) {
      log::error(kSpliceTarget, "splice token table exhausted");
      std::terminate();
    }
    index = static_cast<std::uint32_t>(splice_slots_.size());
    splice_slots_.emplace_back();
  }
  SpliceSlot& slot = splice_slots_[index];
  slot.generation = static_cast<std::uint8_t>(slot.generation + 1);
  slot.conn = conn;
  return index << 8 | slot.generation;
}

void Engine::free_splice_token(std::uint32_t token) {
  const std::uint32_t index = token >> 8;
  if (index >= splice_slots_.size()) return;
  SpliceSlot& slot = splice_slots_[index];
  if (slot.generation != static_cast<std::uint8_t>(token) || !slot.conn) return;
  slot.conn.reset();
  splice_free_.push_back(index);
}

std::shared_ptr<Conn> Engine::splice_token_conn(std::uint32_t token) const {
  const std::uint32_t index = token >> 8;
  if (index >= splice_slots_.size()) return nullptr;
  const SpliceSlot& slot = splice_slots_[index];
  if (slot.generation != static_cast<std::uint8_t>(token)) return nullptr;
  return slot.conn;
}

void Engine::drain_splice_sockets() {
  SplicePoller* const poller = shared_->splice_poller();
  if (!poller) {
    splice_events_.clear();
    return;
  }
  if (poller->thread_driven()) {
    shared_->splice_backlog.store(false, std::memory_order_release);
  } else {
    std::array<PollEvent, RawPoller::kMaxEvents> events;
    auto n = poller->raw().wait_for_ns(events, 0);
    if (!n) {
      log::emit(log::Level::Warn, kSpliceTarget, "quarn-netstack: splice poller wait failed",
                {log::field("error", n.error().message())});
      return;
    }
    shared_->splice_backlog.store(*n == events.size(), std::memory_order_release);
    splice_events_.insert(splice_events_.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  for (const PollEvent& e : splice_events_) {
    if (e.token > 0xffffffffu) continue;
    if (auto conn = splice_token_conn(static_cast<std::uint32_t>(e.token))) handle_stream_event(conn, e.readable, e.writable);
  }
  splice_events_.clear();
}

void Engine::flush_splice_dirty() {
  if (splice_dirty_.empty()) return;
  // Both lists keep their room: the swap hands the flush the filled one
  // and the flows the flush queues anew go to the emptied one.
  splice_dirty_work_.swap(splice_dirty_);
  for (auto& conn : splice_dirty_work_) {
    std::lock_guard g(conn->lock);
    SpliceState* st = conn->splice.get();
    if (!st || !st->upload_flush_pending) continue;
    st->upload_flush_pending = false;
    splice_flush_upload(conn);
  }
  splice_dirty_work_.clear();
}

void Engine::queue_splice_dirty(const std::shared_ptr<Conn>& conn) {
  SpliceState* st = conn->splice.get();
  if (!st || st->upload_flush_pending) return;
  st->upload_flush_pending = true;
  splice_dirty_.push_back(conn);
}

void Engine::splice_attach(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  std::optional<SplicePending> request;
  {
    std::lock_guard g(c.splice_request_lock);
    request.swap(c.splice_request);
  }
  if (!request) return;
  const auto refuse = [&](std::uint8_t reason) {
    request->end->finish(reason);
    request->socket.reset();
  };
  if (c.spliced.load(std::memory_order_acquire)) {
    refuse(static_cast<std::uint8_t>(ConnError::Closed));
    return;
  }
  if (c.phase.load(std::memory_order_acquire) >= kPhaseReleased) {
    const std::uint8_t r = c.reason();
    refuse(r == kNoCloseReason ? static_cast<std::uint8_t>(ConnError::Closed) : r);
    return;
  }
  std::lock_guard g(c.lock);
  auto poller = shared_->get_or_create_splice_poller();
  const auto fail = [&](std::uint8_t reason) {
    request->end->finish(reason);
    splice_abort(conn, reason);
    request->socket.reset();
  };
  if (!poller) {
    fail(static_cast<std::uint8_t>(ConnError::SpliceSocket));
    return;
  }
  const std::uint32_t token = allocate_splice_token(conn);
  if (!(*poller)->raw().update(request->socket.get(), token, kReadInterest, 0)) {
    free_splice_token(token);
    fail(static_cast<std::uint8_t>(ConnError::SpliceSocket));
    return;
  }
  auto st = std::make_unique<SpliceState>();
  st->poller = *poller;
  st->counter = std::move(request->counter);
  st->end = std::move(request->end);
  st->socket = std::move(request->socket);
  st->token = token;
  st->interest = kReadInterest;
  {
    std::lock_guard sg(c.splice_lock);
    c.splice = std::move(st);
  }
  c.spliced.store(true, std::memory_order_release);
  // What the flow received before the splice goes out at once.
  splice_flush_upload(conn);
}

std::int64_t Engine::splice_room(const Conn& c) noexcept {
  const std::uint64_t buffered = c.buffered_tail.load(std::memory_order_seq_cst);
  const std::uint64_t released = c.released.load(std::memory_order_seq_cst);
  if (buffered - released >= c.transmit_capacity) return 0;
  const std::uint64_t una = c.send_unacked.load(std::memory_order_seq_cst);
  const std::uint64_t p = std::max(c.send_permit.load(std::memory_order_seq_cst), una);
  const std::uint64_t limit = p + std::max<std::uint64_t>(p - una, kReadChunk);
  const std::uint64_t top = std::min(released + c.transmit_capacity, limit);
  return top > buffered ? static_cast<std::int64_t>(std::min<std::uint64_t>(top - buffered, INT64_MAX)) : 0;
}

void Engine::handle_stream_event(const std::shared_ptr<Conn>& conn, bool readable, bool writable) {
  Conn& c = *conn;
  std::lock_guard g(c.lock);
  if (writable && c.splice) {
    c.splice->write_blocked = false;
    splice_flush_upload(conn);
  }
  if (!readable || !c.splice) return;
  for (;;) {
    SpliceState* st = c.splice.get();
    if (!st || st->download_closed) break;
    const std::int64_t allowed = splice_room(c);
    if (allowed < 1) {
      st->read_paused = true;
      if (!st->queued_paused) {
        st->queued_paused = true;
        splice_paused_.push_back(conn);
      }
      splice_set_interest(conn, static_cast<std::uint8_t>(st->interest & ~kReadInterest));
      break;
    }
    const std::uint64_t size = std::min<std::uint64_t>(static_cast<std::uint64_t>(allowed), kReadChunk);
    const std::uint64_t at = c.buffered_tail.load(std::memory_order_seq_cst);
    c.tx_store->reserve(at, size);
    std::array<iovec, kRuns> iov;
    const std::size_t runs = c.tx_store->writable_runs(at, size, iov);
    ssize_t n;
    while ((n = ::readv(st->socket.get(), iov.data(), static_cast<int>(runs))) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      const int e = errno;
      c.tx_store->shrink_reserve(at);
      if (e != EAGAIN && e != EWOULDBLOCK) splice_abort_io(conn, e);
      break;
    }
    if (n == 0) {
      c.tx_store->shrink_reserve(at);
      st->download_closed = true;
      st->counter->half_closed();
      splice_set_interest(conn, static_cast<std::uint8_t>(st->interest & ~kReadInterest));
      c.fin_wanted.store(true, std::memory_order_seq_cst);
      maybe_send_fin(conn);
      break;
    }
    const auto got = static_cast<std::uint64_t>(n);
    if (got < size) c.tx_store->shrink_reserve(at + got);
    c.buffered_tail.store(at + got, std::memory_order_seq_cst);
    st->counter->add_download(got, now());
    if (!splice_transmit(conn) || got < size) break;
  }
  SpliceState* st = c.splice.get();
  if (st && st->upload_closed && st->download_closed && c.fin_sent) splice_detach(conn, kNoCloseReason);
  c.release_drained_slabs();
}

bool Engine::splice_transmit(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  if (c.phase.load(std::memory_order_acquire) > kPhaseAccepted) return false;
  if (c.transmitting.exchange(1, std::memory_order_acq_rel) != 0) return true;
  const Conn::LoopResult r = c.transmit_loop(0);
  c.transmitting.store(0, std::memory_order_release);
  shared_->egress().flush();
  if (r.blocked) transmit_blocked_locked(conn);
  return true;
}

void Engine::splice_resume(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  if (!splice_transmit(conn)) return;
  SpliceState* st = c.splice.get();
  if (!st || !st->read_paused || st->download_closed) return;
  if (splice_room(c) < 1) return;
  st->read_paused = false;
  splice_set_interest(conn, static_cast<std::uint8_t>(st->interest | kReadInterest));
}

void Engine::splice_set_interest(const std::shared_ptr<Conn>& conn, std::uint8_t interest) {
  Conn& c = *conn;
  SpliceState* st = c.splice.get();
  if (!st || st->interest == interest) return;
  const std::uint8_t old = st->interest;
  {
    std::lock_guard sg(c.splice_lock);
    st->interest = interest;
  }
  if (auto r = st->poller->raw().update(st->socket.get(), st->token, interest, old); !r) {
    splice_abort_io(conn, r.error().value());
  }
}

void Engine::splice_flush_upload(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  SpliceState* st = c.splice.get();
  if (!st) return;
  std::array<iovec, kRuns> iov;
  std::vector<std::span<const std::uint8_t>>& pieces = splice_pieces_;
  while (!st->write_blocked) {
    const std::uint64_t cons = c.consumed.load(std::memory_order_seq_cst);
    const std::uint64_t avail = c.available.load(std::memory_order_seq_cst);
    if (cons >= avail) break;
    // [cons, avail): borrowed segments where they lie, the receive chain
    // between them.
    std::size_t runs = 0;
    std::uint64_t offered = 0;
    std::uint64_t pos = cons;
    std::size_t b = 0;
    while (pos < avail && runs < kRuns) {
      while (b < st->borrowed.size() && st->borrowed[b].first + st->borrowed[b].second.size() <= pos) ++b;
      if (b < st->borrowed.size() && st->borrowed[b].first <= pos) {
        const auto& [start, bytes] = st->borrowed[b];
        const std::size_t skip = static_cast<std::size_t>(pos - start);
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - skip, avail - pos));
        iov[runs++] = iovec{const_cast<std::uint8_t*>(bytes.data() + skip), len};
        pos += len;
        offered += len;
        continue;
      }
      const std::uint64_t until = b < st->borrowed.size() ? std::min(avail, st->borrowed[b].first) : avail;
      const std::uint64_t want = until - pos;
      pieces.clear();
      const std::uint64_t covered = c.rx_chain->slices(pos, want, kRuns - runs, pieces);
      for (const auto& p : pieces) iov[runs++] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
      pos += covered;
      offered += covered;
      if (covered < want) break;  // the run limit
    }
    if (runs == 0) break;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = runs;
    ssize_t n;
    while ((n = ::sendmsg(st->socket.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        st->write_blocked = true;
        break;
      }
      splice_abort_io(conn, errno);
      return;
    }
    const auto sent = static_cast<std::uint64_t>(n);
    c.consumed.fetch_add(sent, std::memory_order_seq_cst);
    st->counter->add_upload(sent, now());
    if (sent < offered) st->write_blocked = true;
    if (c.window_update_due()) window_update_locked(conn);
    if (sent < offered) break;
  }
  // Nothing may point into device buffers after this pass.
  if (!st->borrowed.empty()) {
    const std::uint64_t cons = c.consumed.load(std::memory_order_seq_cst);
    for (const auto& [start, bytes] : st->borrowed) {
      const std::uint64_t end = start + bytes.size();
      if (end <= cons) continue;
      const std::uint64_t from = std::max(start, cons);
      c.rx_chain->reserve(from, end - from);
      c.rx_chain->write_at(from, bytes.subspan(static_cast<std::size_t>(from - start)));
    }
    st->borrowed.clear();
    st->borrowed_total = 0;
  }
  splice_set_interest(conn, static_cast<std::uint8_t>((st->interest & kReadInterest) |
                                                      (st->write_blocked ? kWriteInterest : 0)));
  st = c.splice.get();
  if (!st) return;
  if (c.fin_received.load(std::memory_order_seq_cst) &&
      c.available.load(std::memory_order_seq_cst) <= c.consumed.load(std::memory_order_seq_cst) &&
      !st->upload_closed) {
    ::shutdown(st->socket.get(), SHUT_WR);
    st->upload_closed = true;
    st->counter->half_closed();
  }
  if (st->upload_closed && st->download_closed && c.fin_sent) splice_detach(conn, kNoCloseReason);
}

void Engine::splice_after_input(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  SpliceState* st = c.splice.get();
  if (!st) return;
  if (c.consumed.load(std::memory_order_seq_cst) < c.available.load(std::memory_order_seq_cst) ||
      (c.fin_received.load(std::memory_order_seq_cst) && !st->upload_closed)) {
    queue_splice_dirty(conn);
  } else if (st->upload_closed && st->download_closed && c.fin_sent) {
    splice_detach(conn, kNoCloseReason);
  }
}

void Engine::splice_detach(const std::shared_ptr<Conn>& conn, std::uint8_t reason) {
  Conn& c = *conn;
  std::optional<SplicePending> pending;
  {
    std::lock_guard g(c.splice_request_lock);
    pending.swap(c.splice_request);
  }
  const std::uint8_t end = reason == kNoCloseReason ? kSpliceFinished : reason;
  if (pending) {
    pending->end->finish(end);
    pending->socket.reset();
  }
  std::unique_ptr<SpliceState> st;
  {
    std::lock_guard sg(c.splice_lock);
    st = std::move(c.splice);
  }
  if (!st) return;
  c.spliced.store(false, std::memory_order_release);
  // Off the poller before the close: the registration belongs to the open
  // file description, which the dispatcher's descriptor may still share.
  [[maybe_unused]] auto r = st->poller->raw().update(st->socket.get(), st->token, 0, st->interest);
  free_splice_token(st->token);
  st->end->finish(end);
  st->socket.reset();
}

void Engine::splice_abort(const std::shared_ptr<Conn>& conn, std::uint8_t reason) {
  Conn& c = *conn;
  const SpliceState* st = c.splice.get();
  log::emit(log::Level::Warn, kSpliceTarget, "quarn-netstack: spliced connection aborted",
            {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string()),
             log::field("error", to_io(reason).to_string()), log::field("conn_state", c.phase.load()),
             log::field("upload_closed", st && st->upload_closed), log::field("download_closed", st && st->download_closed),
             log::field("blocked", st && st->write_blocked), log::field("read_stalled", st && st->read_paused),
             log::field("consumed", c.consumed.load()), log::field("available", c.available.load()),
             log::field("buffered", c.buffered_tail.load()), log::field("unacked", c.send_unacked.load())});
  if (c.phase.load(std::memory_order_acquire) == kPhaseDying) {
    c.set_reason(reason);
    c.unread_at_close.store(false, std::memory_order_seq_cst);
    splice_detach(conn, reason);
    return;
  }
  send_reset(c);
  detach_conn(conn, reason, 2);
}

void Engine::splice_abort_io(const std::shared_ptr<Conn>& conn, int error) {
  const Conn& c = *conn;
  log::emit(log::Level::Warn, kSpliceTarget, "quarn-netstack: spliced connection's socket failed",
            {log::field("source", c.source.to_string()), log::field("destination", c.destination.to_string()),
             log::field("error", std::strerror(error)), log::field("raw_os_error", error)});
  const bool reset = error == ECONNRESET || error == EPIPE;
  splice_abort(conn, static_cast<std::uint8_t>(reset ? ConnError::Reset : ConnError::SpliceSocket));
}

void Engine::splice_retry_held(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  std::lock_guard g(c.lock);
  std::unique_lock lk(c.transmit_mutex);
  if (!c.frame_held.load(std::memory_order_acquire)) {
    lk.unlock();
    if (c.splice) splice_resume(conn);
    return;
  }
  const SegmentPlan plan = c.held_plan;
  const Conn::TransmitResult r = c.transmit_frame(plan);
  lk.unlock();
  switch (r) {
    case Conn::TransmitResult::Full:
      c.stage_held_descriptors(plan.offset, plan.length);
      transmit_blocked_locked(conn);
      return;
    case Conn::TransmitResult::Closed:
      splice_abort(conn, static_cast<std::uint8_t>(ConnError::WriteTun));
      return;
    case Conn::TransmitResult::Written:
      break;
  }
  c.transmitted_tail.store(plan.offset + plan.length, std::memory_order_seq_cst);
  shared_->egress().flush();
  if (!c.splice) return;
  splice_resume(conn);
  maybe_send_fin(conn);
  SpliceState* st = c.splice.get();
  if (st && st->upload_closed && st->download_closed && c.fin_sent) splice_detach(conn, kNoCloseReason);
}

}  // namespace quarn::netstack
