#include "lwip/binding/tcp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/wake_signal.h"
#include "lwip/binding/addr.h"
#include "lwip/binding/lwip_api.h"
#include "lwip/binding/shard.h"
#include "lwip/binding/stack.h"
#include "lwip/binding/stack_impl.h"
#include "lwip/binding/warn.h"

namespace quarn::lwip {

namespace {
constexpr std::string_view kListenerTarget = "lwip::tcp_listener_impl";
constexpr std::string_view kStreamTarget = "lwip::tcp_stream_impl";
constexpr u8_t kPollInterval = 8;
// Received chains a stream holds at most (queued and being read); beyond
// that lwIP keeps what arrives and offers it again later.
constexpr std::size_t kMaxHeldChains = 2048;
// The size of the buffers tiny segments are gathered in.
constexpr std::size_t kGatherBuffer = 2048;

IoError broken_pipe() { return IoError(IoErrorKind::BrokenPipe, "broken pipe"); }
}  // namespace

// One received chain; owning it means owning the pbuf.
struct QueuedPbuf {
  struct pbuf* p = nullptr;
  std::size_t len = 0;
};

// What lwIP's callbacks see of a connection (its callback argument); only
// touched with the shard lock held.
struct TcpStreamContext {
  ShardState* shard = nullptr;
  std::deque<QueuedPbuf> received;
  SocketAddr peer;
  Waker read_waker;
  Waker write_waker;
  bool eof = false;
  bool closed = false;  // lwIP reported an error: the control block is gone
  bool tx_shut = false;
  bool in_pressure = false;
  bool locked = false;
  // Chains queued here or held by the reader, not yet freed.
  std::size_t held = 0;
  // The last entry of `received` when it is a copy buffer still taking
  // tiny segments, and the bytes it can still take.
  struct pbuf* gather = nullptr;
  std::size_t gather_room = 0;

  void lock() {
    if (locked) throw std::logic_error("TcpStreamContext locked twice within a locked period");
    locked = true;
  }
};

struct TcpStreamImpl {
  std::deque<QueuedPbuf> read_queue;  // the reader's, without the lock
  std::vector<QueuedPbuf> consumed;   // read through, freed at the next read
  SocketAddr peer;
  SocketAddr local;
  ShardState* shard = nullptr;
  std::unique_ptr<TcpStreamContext> context;
  struct tcp_pcb* pcb = nullptr;
  std::optional<QueuedPbuf> current;
  struct pbuf* cursor = nullptr;  // the pbuf of `current` being read
  std::size_t offset = 0;         // in `cursor`
  std::size_t unacknowledged = 0;
};

struct TcpListenerImpl {
  std::deque<std::unique_ptr<TcpStreamImpl>> queue;
  ShardState* shard = nullptr;
  struct tcp_pcb* listener = nullptr;
  Waker waker;
  // SYNs turned away for want of a control block since the last take
  // (counted under the shard lock, taken without it).
  std::atomic<std::size_t> refused{0};
};

namespace {

void free_chain(ShardState& shard, const QueuedPbuf& q) noexcept {
  shard.vt->pbuf_free(q.p);
  shard.rx_buffers.fetch_sub(1, std::memory_order_relaxed);
  shard.rx_bytes.fetch_sub(q.len, std::memory_order_relaxed);
}

void free_held(TcpStreamContext& ctx, const QueuedPbuf& q) noexcept {
  free_chain(*ctx.shard, q);
  --ctx.held;
}

void queue_chain(TcpStreamContext& ctx, struct pbuf* p, std::size_t len) {
  ShardState& shard = *ctx.shard;
  ctx.received.push_back({p, len});
  ++ctx.held;
  shard.rx_buffers.fetch_add(1, std::memory_order_relaxed);
  shard.rx_bytes.fetch_add(len, std::memory_order_relaxed);
}

// A chain whose payload fills less than a quarter of the buffers behind it
// (a tiny segment in a frame's buffer) is copied out, so that lwIP's
// window, which counts payload bytes, cannot make a stream pin whole
// frames per byte: into the copy buffer at the queue's end while it has
// room, else into a new one sized for it. False when it stays as it is
// (bulk data, or no buffer to be had); the chain is freed when copied.
bool gather_tiny(TcpStreamContext& ctx, struct pbuf* p) {
  ShardState& shard = *ctx.shard;
  const std::size_t len = p->tot_len;
  if (len * 4 >= chain_buffer_bytes(p)) return false;
  if (ctx.gather == nullptr || ctx.gather_room < len) {
    if (ctx.held >= kMaxHeldChains) return false;
    std::size_t room = 0;
    struct pbuf* copy = new_copy_pbuf(shard, std::max(len, kGatherBuffer), room);
    if (copy == nullptr) return false;
    queue_chain(ctx, copy, 0);
    ctx.gather = copy;
    ctx.gather_room = room;
  }
  struct pbuf* g = ctx.gather;
  shard.vt->pbuf_copy_partial(p, static_cast<std::uint8_t*>(g->payload) + g->len, static_cast<u16_t>(len), 0);
  g->len = static_cast<u16_t>(g->len + len);
  g->tot_len = g->len;
  ctx.gather_room -= len;
  ctx.received.back().len += len;
  shard.rx_bytes.fetch_add(len, std::memory_order_relaxed);
  shard.vt->pbuf_free(p);
  return true;
}

void take_waker(Waker& slot) noexcept { std::exchange(slot, Waker()).wake(); }

void pressure_remove_locked(ShardState& shard, TcpStreamContext* ctx) noexcept {
  if (!ctx->in_pressure) return;
  ctx->in_pressure = false;
  std::erase(shard.pressure, ctx);
}

// ---- lwIP's callbacks (shard lock held) ----------------------------------------------

err_t tcp_recv_cb(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
  auto* ctx = static_cast<TcpStreamContext*>(arg);
  if (ctx == nullptr) {
    if (const std::uint64_t n = PACKET_WARNINGS.tcp_stream_closed.note()) {
      log::emit(log::Level::Warn, kStreamTarget, "tcp connection has been closed", {log::field("count", n)});
    }
    // Not connected: lwIP keeps the data.
    return ERR_CONN;
  }
  ShardState& shard = *ctx->shard;
  if (p != nullptr && p->tot_len == 0) {
    shard.vt->pbuf_free(p);
    return ERR_OK;
  }
  if (p != nullptr) {
    bool taken = false;
    try {
      taken = gather_tiny(*ctx, p);
      if (!taken && ctx->held < kMaxHeldChains) {
        queue_chain(*ctx, p, p->tot_len);
        ctx->gather = nullptr;
        taken = true;
      }
    } catch (const std::bad_alloc&) {
    }
    if (!taken) {
      // lwIP keeps the chain and offers it again (its timer, or the next
      // segment of the connection).
      take_waker(ctx->read_waker);
      ctx->locked = false;
      return ERR_MEM;
    }
  } else {
    log::trace(kStreamTarget, "netstack tcp eof {}", ctx->peer.to_string());
    ctx->eof = true;
  }
  take_waker(ctx->read_waker);
  ctx->locked = false;
  return ERR_OK;
}

err_t tcp_sent_cb(void* arg, struct tcp_pcb*, u16_t) {
  auto* ctx = static_cast<TcpStreamContext*>(arg);
  if (ctx == nullptr) return ERR_OK;
  take_waker(ctx->write_waker);
  ctx->locked = false;
  ShardState& shard = *ctx->shard;
  while (!shard.pressure.empty()) {
    TcpStreamContext* next = shard.pressure.front();
    shard.pressure.erase(shard.pressure.begin());
    if (!next->in_pressure) continue;
    next->in_pressure = false;
    if (next->write_waker) {
      take_waker(next->write_waker);
      break;
    }
  }
  return ERR_OK;
}

err_t tcp_poll_cb(void* arg, struct tcp_pcb*) {
  auto* ctx = static_cast<TcpStreamContext*>(arg);
  if (ctx == nullptr) return ERR_OK;
  take_waker(ctx->write_waker);
  ctx->locked = false;
  return ERR_OK;
}

void tcp_err_cb(void* arg, err_t err) {
  auto* ctx = static_cast<TcpStreamContext*>(arg);
  if (ctx == nullptr) return;
  log::trace(kStreamTarget, "netstack tcp err {} {}", int(err), ctx->peer.to_string());
  ctx->closed = true;
  pressure_remove_locked(*ctx->shard, ctx);
  take_waker(ctx->read_waker);
  take_waker(ctx->write_waker);
  ctx->locked = false;
  wake_pressure_list_locked(*ctx->shard);
}

err_t tcp_accept_cb(void* arg, struct tcp_pcb* pcb, err_t err) {
  auto* listener = static_cast<TcpListenerImpl*>(arg);
  if (listener == nullptr) {
    if (const std::uint64_t n = PACKET_WARNINGS.tcp_listener_closed.note()) {
      log::emit(log::Level::Warn, kListenerTarget, "tcp listener has been closed", {log::field("count", n)});
    }
    return ERR_CONN;
  }
  ShardState& shard = *listener->shard;
  if (pcb == nullptr) {
    // Every control block of the shard is in use and lwIP found none
    // closing or half-open to reclaim: the SYN goes unanswered, and the
    // listener's taker is told, so that it makes room (the runner evicts
    // the shard's idlest flow) before the client's retry comes.
    listener->refused.fetch_add(1, std::memory_order_relaxed);
    if (const std::uint64_t n = PACKET_WARNINGS.tcp_full.note()) {
      log::emit(log::Level::Warn, kListenerTarget, "tcp full",
                {log::field("shard", shard.index), log::field("pcbs", MEMP_NUM_TCP_PCB), log::field("count", n)});
    }
    listener->waker.wake();
    return ERR_OK;
  }
  if (err != ERR_OK) {
    if (const std::uint64_t n = PACKET_WARNINGS.tcp_accept_failed.note()) {
      log::emit(log::Level::Warn, kListenerTarget, fmt::format("accept tcp failed: {}", int(err)),
                {log::field("count", n)});
    }
    return ERR_OK;
  }
  const auto& vt = *shard.vt;
  ip_addr_t rip, lip;
  u16_t rport = 0, lport = 0;
  vt.lwip_rs_tcp_endpoints(pcb, &rip, &rport, &lip, &lport);
  auto impl = std::make_unique<TcpStreamImpl>();
  impl->peer = socket_addr_of(rip, rport);
  impl->local = socket_addr_of(lip, lport);
  impl->shard = &shard;
  impl->pcb = pcb;
  impl->context = std::make_unique<TcpStreamContext>();
  impl->context->shard = &shard;
  impl->context->peer = impl->peer;
  vt.tcp_arg(pcb, impl->context.get());
  vt.tcp_recv(pcb, tcp_recv_cb);
  vt.tcp_sent(pcb, tcp_sent_cb);
  vt.tcp_err(pcb, tcp_err_cb);
  vt.tcp_poll(pcb, tcp_poll_cb, kPollInterval);
  vt.lwip_rs_tcp_apply_options(pcb, 0);
  log::trace(kStreamTarget, "netstack tcp new {}", impl->peer.to_string());
  listener->queue.push_back(std::move(impl));
  listener->waker.wake();
  return ERR_OK;
}

// Moves the read cursor past the pbufs read to their end; a chain read
// through goes to the consumed list. True while the current chain has
// bytes left (the reader's, no lock).
bool settle_current(TcpStreamImpl& s) noexcept {
  while (s.cursor != nullptr && s.offset >= s.cursor->len) {
    s.cursor = s.cursor->next;
    s.offset = 0;
  }
  if (s.cursor != nullptr) return true;
  s.consumed.push_back(*s.current);
  s.current.reset();
  return false;
}

// Drops a stream's record (shard lock held).
void drop_locked(TcpStreamImpl& s) noexcept {
  ShardState& shard = *s.shard;
  TcpStreamContext& ctx = *s.context;
  for (const auto& q : s.read_queue) free_held(ctx, q);
  s.read_queue.clear();
  if (s.current) free_held(ctx, *s.current);
  s.current.reset();
  for (const auto& q : s.consumed) free_held(ctx, q);
  s.consumed.clear();
  ctx.locked = true;
  log::trace(kStreamTarget, "netstack tcp drop {}", s.peer.to_string());
  for (const auto& q : ctx.received) free_held(ctx, q);
  ctx.received.clear();
  ctx.gather = nullptr;
  pressure_remove_locked(shard, &ctx);
  if (!ctx.closed) {
    const auto& vt = *shard.vt;
    vt.tcp_arg(s.pcb, nullptr);
    vt.tcp_recv(s.pcb, nullptr);
    vt.tcp_sent(s.pcb, nullptr);
    vt.tcp_err(s.pcb, nullptr);
    vt.tcp_poll(s.pcb, nullptr, 0);
    if (ctx.tx_shut) {
      if (vt.tcp_close(s.pcb) != ERR_OK) vt.tcp_abort(s.pcb);
    } else {
      vt.tcp_abort(s.pcb);
    }
  }
  ctx.locked = false;
  wake_pressure_list_locked(shard);
}

}  // namespace

void wake_pressure_list_locked(ShardState& shard) noexcept {
  std::vector<TcpStreamContext*> list;
  list.swap(shard.pressure);
  for (TcpStreamContext* ctx : list) {
    if (!ctx->in_pressure) continue;
    ctx->in_pressure = false;
    take_waker(ctx->write_waker);
  }
}

// ---- the stream ---------------------------------------------------------------------

TcpStream::TcpStream(std::unique_ptr<TcpStreamImpl> impl) noexcept : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    TcpStream dead(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (!impl_) return;
  auto guard = impl_->shard->lock(LockSite::Other);
  drop_locked(*impl_);
}

const SocketAddr& TcpStream::peer() const noexcept { return impl_->peer; }
const SocketAddr& TcpStream::local() const noexcept { return impl_->local; }

PollResult<std::size_t> TcpStream::poll_read(std::span<std::uint8_t> buffer, const Waker& waker) {
  TcpStreamImpl& s = *impl_;
  ShardState& shard = *s.shard;
  {
    auto guard = shard.lock(LockSite::Read);
    TcpStreamContext& ctx = *s.context;
    for (const auto& q : s.consumed) free_held(ctx, q);
    s.consumed.clear();
    ctx.lock();
    if (ctx.closed) {
      ctx.locked = false;
      return {true, unexpected(broken_pipe())};
    }
    while (s.unacknowledged > 0) {
      const auto n = static_cast<u16_t>(std::min<std::size_t>(s.unacknowledged, 65535));
      shard.vt->tcp_recved(s.pcb, n);
      s.unacknowledged -= n;
    }
    for (auto& q : ctx.received) s.read_queue.push_back(q);
    ctx.received.clear();
    ctx.gather = nullptr;
    if (!s.current && s.read_queue.empty()) {
      ctx.locked = false;
      if (ctx.eof) return {true, std::size_t{0}};
      if (!ctx.read_waker.will_wake(waker)) ctx.read_waker = waker;
      return PollResult<std::size_t>::pending();
    }
    ctx.locked = false;
  }
  // Copying happens without the lock: lwIP leaves received chains alone.
  std::size_t copied = 0;
  while (copied < buffer.size()) {
    if (!s.current) {
      if (s.read_queue.empty()) break;
      s.current = s.read_queue.front();
      s.read_queue.pop_front();
      s.cursor = s.current->p;
      s.offset = 0;
    }
    if (!settle_current(s)) continue;
    const std::size_t n = std::min<std::size_t>(buffer.size() - copied, s.cursor->len - s.offset);
    std::memcpy(buffer.data() + copied, static_cast<const std::uint8_t*>(s.cursor->payload) + s.offset, n);
    copied += n;
    s.offset += n;
  }
  // A chain read to its end goes now: a current chain always has bytes
  // left, so that the next read cannot take it for data and find none.
  if (s.current) settle_current(s);
  s.unacknowledged += copied;
  return {true, copied};
}

PollResult<std::size_t> TcpStream::poll_write(std::span<const std::uint8_t> data, const Waker& waker) {
  TcpStreamImpl& s = *impl_;
  ShardState& shard = *s.shard;
  auto guard = shard.lock(LockSite::Write);
  TcpStreamContext& ctx = *s.context;
  ctx.lock();
  struct Unlock {
    TcpStreamContext& c;
    ~Unlock() { c.locked = false; }
  } unlock{ctx};
  if (ctx.closed) return {true, unexpected(broken_pipe())};
  const auto& vt = *shard.vt;
  const std::size_t n = std::min<std::size_t>({data.size(), vt.lwip_rs_tcp_send_buffer(s.pcb), 65535});
  if (n == 0) {
    ctx.write_waker = waker;
    return PollResult<std::size_t>::pending();
  }
  const err_t rc = vt.tcp_write(s.pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
  if (rc == ERR_MEM) {
    ctx.write_waker = waker;
    if (!ctx.in_pressure) {
      ctx.in_pressure = true;
      shard.pressure.push_back(&ctx);
    }
    return PollResult<std::size_t>::pending();
  }
  if (rc != ERR_OK) {
    return {true, unexpected(IoError(IoErrorKind::Interrupted, fmt::format("netstack tcp_write error {}", int(rc))))};
  }
  if (const err_t out = vt.tcp_output(s.pcb); out != ERR_OK) {
    log::debug(kStreamTarget, "netstack tcp_output deferred after accepted write: {}", int(out));
  }
  return {true, n};
}

IoResult<void> TcpStream::flush() {
  TcpStreamImpl& s = *impl_;
  auto guard = s.shard->lock(LockSite::Flush);
  TcpStreamContext& ctx = *s.context;
  ctx.lock();
  IoResult<void> r;
  if (ctx.closed) {
    r = unexpected(broken_pipe());
  } else if (const err_t out = s.shard->vt->tcp_output(s.pcb); out != ERR_OK) {
    log::debug(kStreamTarget, "netstack tcp_output deferred in flush: {}", int(out));
  }
  ctx.locked = false;
  return r;
}

IoResult<void> TcpStream::shutdown() {
  TcpStreamImpl& s = *impl_;
  auto guard = s.shard->lock(LockSite::Other);
  TcpStreamContext& ctx = *s.context;
  ctx.lock();
  IoResult<void> r;
  if (ctx.closed) {
    r = unexpected(broken_pipe());
  } else {
    log::trace(kStreamTarget, "netstack tcp shutdown {}", s.peer.to_string());
    if (const err_t rc = s.shard->vt->tcp_shutdown(s.pcb, 0, 1); rc != ERR_OK) {
      r = unexpected(IoError(IoErrorKind::Interrupted, fmt::format("netstack tcp_shutdown tx error {}", int(rc))));
    } else {
      ctx.tx_shut = true;
    }
  }
  ctx.locked = false;
  return r;
}

void TcpStream::detach_waker(bool reading) noexcept {
  auto guard = impl_->shard->lock(LockSite::Other);
  (reading ? impl_->context->read_waker : impl_->context->write_waker) = Waker();
}

Task<IoResult<std::size_t>> TcpStream::read(std::span<std::uint8_t> buffer) {
  WakeSignal signal;
  for (;;) {
    auto r = poll_read(buffer, signal.waker());
    if (r.ready) co_return std::move(r.result);
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) {
      detach_waker(true);
      co_return unexpected(IoError(IoErrorKind::Interrupted, "read cancelled"));
    }
  }
}

Task<IoResult<std::size_t>> TcpStream::write(std::span<const std::uint8_t> data) {
  WakeSignal signal;
  for (;;) {
    auto r = poll_write(data, signal.waker());
    if (r.ready) co_return std::move(r.result);
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) {
      detach_waker(false);
      co_return unexpected(IoError(IoErrorKind::Interrupted, "write cancelled"));
    }
  }
}

// ---- the listener -------------------------------------------------------------------

TcpListener::TcpListener(std::unique_ptr<TcpListenerImpl> impl) noexcept : impl_(std::move(impl)) {}

Result<std::unique_ptr<TcpListener>, LwipError> TcpListener::create(ShardState& shard) {
  auto impl = std::make_unique<TcpListenerImpl>();
  impl->shard = &shard;
  auto guard = shard.lock(LockSite::Other);
  const auto& vt = *shard.vt;
  struct tcp_pcb* pcb = vt.tcp_new();
  const ip_addr_t any = any_type_address();
  if (const err_t rc = vt.tcp_bind(pcb, &any, 0); rc != ERR_OK) {
    log::error(kListenerTarget, "bind TCP failed: {}", int(rc));
    if (pcb != nullptr) vt.tcp_abort(pcb);
    return unexpected(LwipError::lwip(rc));
  }
  err_t err = ERR_OK;
  struct tcp_pcb* listener = vt.tcp_listen_with_backlog_and_err(pcb, 255, &err);
  if (listener == nullptr) {
    log::error(kListenerTarget, "listen TCP failed: {}", int(err));
    vt.tcp_abort(pcb);
    return unexpected(LwipError::lwip(err));
  }
  impl->listener = listener;
  vt.tcp_arg(listener, impl.get());
  vt.tcp_accept(listener, tcp_accept_cb);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

TcpListener::~TcpListener() {
  std::deque<std::unique_ptr<TcpStreamImpl>> queued;
  {
    auto guard = impl_->shard->lock(LockSite::Other);
    const auto& vt = *impl_->shard->vt;
    vt.tcp_arg(impl_->listener, nullptr);
    vt.tcp_accept(impl_->listener, nullptr);
    vt.tcp_close(impl_->listener);
    impl_->waker = Waker();
    queued.swap(impl_->queue);
  }
  for (auto& s : queued) TcpStream dropped(std::move(s));
}

std::optional<TcpStream> TcpListener::poll_accept(const Waker& waker) {
  auto guard = impl_->shard->lock(LockSite::Other);
  if (impl_->queue.empty()) {
    impl_->waker = waker;
    return std::nullopt;
  }
  auto s = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  guard.unlock();
  return TcpStream(std::move(s));
}

Task<std::optional<TcpStream>> TcpListener::accept() {
  WakeSignal signal;
  for (;;) {
    if (auto s = poll_accept(signal.waker())) co_return s;
    if (co_await signal.wait() == WakeSignal::Outcome::Cancelled) {
      auto guard = impl_->shard->lock(LockSite::Other);
      impl_->waker = Waker();
      co_return std::nullopt;
    }
  }
}

std::size_t TcpListener::queued() const {
  auto guard = impl_->shard->lock(LockSite::Other);
  return impl_->queue.size();
}

std::size_t TcpListener::take_refused() noexcept {
  if (impl_->refused.load(std::memory_order_relaxed) == 0) return 0;
  return impl_->refused.exchange(0, std::memory_order_relaxed);
}

}  // namespace quarn::lwip
