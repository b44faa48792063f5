#include "proxy/mux_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.h"
#include "common/strand.h"

namespace quarn::mux {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kMuxSessionTarget = "quarn_proxy::mux";
}  // namespace

struct MuxCore::State {
  asio::any_io_executor strand;
  Options options;
  std::unique_ptr<FrameReader> reader;
  ConnPtr physical;
  WeakSender<Outbound> frames;  // for the reader's own frames

  // An open session: its queue and, with a byte bound, that queue's budget.
  struct Slot {
    Sender<Inbound> sender;
    std::shared_ptr<SessionBudget> budget;
  };

  mutable std::mutex mutex;  // guards sessions and reason
  std::unordered_map<std::uint32_t, Slot> sessions;
  std::string reason;

  std::atomic<bool> alive{true};
  std::atomic<std::size_t> active{0};

  // Takes every session (leaving none) and hands each the reason after
  // what was queued for it; the first call only.
  void fail_all(const std::string& why) {
    if (!alive.exchange(false)) return;
    std::unordered_map<std::uint32_t, Slot> taken;
    {
      std::lock_guard<std::mutex> g(mutex);
      reason = why;
      taken.swap(sessions);
    }
    log::emit(log::Level::Debug, kMuxSessionTarget, "multiplexed session ended", {log::field("error", why)});
    for (auto& [id, slot] : taken) {
      Inbound error{Inbound::Kind::Error, {}, why};
      slot.sender.push_over(error);
    }
  }

  // Session `id`, if it is open.
  std::optional<Slot> find(std::uint32_t id) const {
    std::lock_guard<std::mutex> g(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }

  bool forget(std::uint32_t id) {
    std::lock_guard<std::mutex> g(mutex);
    return sessions.erase(id) != 0;
  }
};

namespace {

// Takes room for `n` more bytes in a session's budget, waiting while its
// queue holds data and `n` more would pass `limit`; false once the
// session's reader is gone (or the wait was cancelled).
Task<bool> wait_for_room(SessionBudget& budget, std::size_t n, std::size_t limit) {
  for (;;) {
    if (budget.gone.load()) co_return false;
    const std::size_t queued = budget.queued.load();
    if (queued == 0 || queued + n <= limit) {
      budget.queued.fetch_add(n);
      co_return true;
    }
    if (co_await budget.room.wait() == WakeSignal::Outcome::Cancelled) co_return false;
  }
}

// Writes every queued frame whole, flushing when the queue runs empty.
Task<void> run_writer(std::shared_ptr<MuxCore::State> st, Receiver<Outbound> frames) {
  for (;;) {
    std::optional<Outbound> next;
    if (frames.try_recv(next) == TryRecv::Empty) {
      next = co_await frames.recv();
    }
    if (!next) {
      st->fail_all(st->options.writer_closed);
      co_return;
    }
    auto written = co_await write_all(*st->physical, next->bytes);
    bool flush = st->options.flush_each_frame || next->ack || frames.empty();
    IoResult<void> flushed;
    if (written && flush) flushed = co_await st->physical->poll_flush();
    const bool ok = written && flushed;
    if (next->ack) next->ack.send(ok);
    if (!ok) {
      const IoError& e = !written ? written.error() : flushed.error();
      st->fail_all(st->options.write_failed_prefix + e.to_string());
      co_return;
    }
  }
}

// Reads frames and hands them to their sessions: a session whose queue is
// full is cut off, or waited for when the format asks for that.
Task<void> run_reader(std::shared_ptr<MuxCore::State> st) {
  for (;;) {
    auto event = co_await st->reader->read(*st->physical);
    if (!event) {
      st->fail_all(event.error());
      co_return;
    }
    if (event->kind == ReadEvent::Kind::Ignore) continue;
    auto slot = st->find(event->id);
    if (!slot) continue;  // unknown or already ended: dropped
    Sender<Inbound>* sender = &slot->sender;
    if (event->kind == ReadEvent::Kind::Unknown) {
      st->fail_all(event->reason);
      co_return;
    }
    if (!event->data.empty() && st->options.wait_when_full) {
      if (slot->budget && !co_await wait_for_room(*slot->budget, event->data.size(), st->options.session_queue_bytes)) {
        st->forget(event->id);
        continue;
      }
      Inbound data{Inbound::Kind::Data, std::move(event->data), {}};
      if (!co_await sender->send(std::move(data))) {
        st->forget(event->id);
        continue;
      }
    } else if (!event->data.empty()) {
      Inbound data{Inbound::Kind::Data, std::move(event->data), {}};
      const TrySend r = sender->try_send(data);
      if (r == TrySend::Full) {
        st->forget(event->id);
        Inbound cut{Inbound::Kind::Error, {}, st->options.overflow};
        sender->push_over(cut);
        log::emit(log::Level::Debug, kMuxSessionTarget, "multiplexed session cut off: its queue is full", {log::field("session", event->id)});
        if (st->options.overflow_end_frame) {
          if (auto frames = st->frames.upgrade()) {
            Outbound end{st->options.overflow_end_frame(event->id), {}};
            frames->push_over(end);
          }
        }
        continue;
      }
      if (r == TrySend::Closed) {
        st->forget(event->id);
        continue;
      }
    }
    if (event->kind == ReadEvent::Kind::End || event->kind == ReadEvent::Kind::Error) {
      if (!st->forget(event->id)) continue;
      Inbound end{event->kind == ReadEvent::Kind::End ? Inbound::Kind::End : Inbound::Kind::Error, {},
                  std::move(event->reason)};
      sender->push_over(end);
    }
  }
}

}  // namespace

std::shared_ptr<MuxCore> MuxCore::start(ConnPtr physical, std::unique_ptr<FrameReader> reader, Options options,
                                        const asio::any_io_executor& executor) {
  auto st = std::make_shared<State>();
  st->options = std::move(options);
  st->reader = std::move(reader);
  st->physical = std::move(physical);
  auto [tx, rx] = make_channel<Outbound>(st->options.frame_queue);
  auto core = std::make_shared<MuxCore>(st);
  st->frames = tx.downgrade();
  core->frames_ = std::move(tx);
  // The writer ends when the last frame sender goes; the || then cancels the
  // reader, and the physical stream goes with the state.
  st->strand = fresh_strand(executor);
  asio::co_spawn(st->strand,
                 [st, rx = std::move(rx)]() mutable -> Task<void> {
                   co_await (run_writer(st, std::move(rx)) || run_reader(st));
                 },
                 asio::detached);
  return core;
}

InboundReader::~InboundReader() {
  if (budget_) {
    budget_->gone.store(true);
    budget_->room.wake();
  }
}

Task<IoResult<std::size_t>> InboundReader::read(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (pos_ == buffer_.size() && !ended_) {
    auto next = co_await inbound_.recv();
    if (!next || next->kind == Inbound::Kind::End) {
      ended_ = true;
    } else if (next->kind == Inbound::Kind::Error) {
      ended_ = true;
      co_return io_fail(IoErrorKind::ConnectionReset, std::move(next->error));
    } else {
      buffer_ = std::move(next->data);
      pos_ = 0;
    }
  }
  const std::size_t n = std::min(buf.size(), buffer_.size() - pos_);
  if (n != 0) std::memcpy(buf.data(), buffer_.data() + pos_, n);
  pos_ += n;
  if (budget_ && n != 0 && pos_ == buffer_.size()) {
    // Read through: its bytes leave the session's budget.
    budget_->release(buffer_.size());
    buffer_.clear();
    pos_ = 0;
  }
  co_return n;
}

MuxCore::MuxCore(std::shared_ptr<State> state) : state_(std::move(state)) {}

MuxCore::~MuxCore() = default;

const asio::any_io_executor& MuxCore::executor() const noexcept { return state_->strand; }

bool MuxCore::alive() const noexcept { return state_->alive.load(); }

std::string MuxCore::close_reason() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->reason;
}

std::size_t MuxCore::active_sessions() const noexcept { return state_->active.load(); }

std::optional<SessionLink> MuxCore::add_session(std::uint32_t id) {
  auto [tx, rx] = make_channel<Inbound>(state_->options.session_queue);
  std::shared_ptr<SessionBudget> budget;
  if (state_->options.wait_when_full && state_->options.session_queue_bytes != 0) {
    budget = std::make_shared<SessionBudget>();
  }
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    if (!state_->alive.load() || state_->sessions.contains(id)) return std::nullopt;
    state_->sessions.emplace(id, State::Slot{std::move(tx), budget});
  }
  state_->active.fetch_add(1);
  return SessionLink{id, std::move(rx), std::move(budget)};
}

bool MuxCore::has_session(std::uint32_t id) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->sessions.contains(id);
}

std::size_t MuxCore::queued_bytes(std::uint32_t id) const {
  auto slot = state_->find(id);
  return slot && slot->budget ? slot->budget->queued.load() : 0;
}

void MuxCore::remove_session(std::uint32_t id) { state_->forget(id); }

void MuxCore::session_dropped() noexcept { state_->active.fetch_sub(1); }

Task<bool> MuxCore::send(Outbound frame) const { return frames_.send(std::move(frame)); }

Task<bool> MuxCore::send_acked(std::vector<std::uint8_t> bytes) const {
  auto [tx, rx] = make_oneshot<bool>();
  Outbound frame{std::move(bytes), std::move(tx)};
  if (!co_await frames_.send(std::move(frame))) co_return false;
  auto ok = co_await rx.recv();
  co_return ok.value_or(false);
}

bool MuxCore::push(std::vector<std::uint8_t> bytes) const {
  Outbound frame{std::move(bytes), {}};
  return frames_.push_over(frame);
}

bool MuxCore::try_push(std::vector<std::uint8_t> bytes) const {
  Outbound frame{std::move(bytes), {}};
  return frames_.try_send(frame) == TrySend::Sent;
}

void MuxCore::fail_all(const std::string& reason) { state_->fail_all(reason); }

}  // namespace quarn::mux
