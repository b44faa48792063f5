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

  mutable std::mutex mutex;  // guards sessions and reason
  std::unordered_map<std::uint32_t, Sender<Inbound>> sessions;
  std::string reason;

  std::atomic<bool> alive{true};
  std::atomic<std::size_t> active{0};

  // Takes every session (leaving none) and hands each the reason after
  // what was queued for it; the first call only.
  void fail_all(const std::string& why) {
    if (!alive.exchange(false)) return;
    std::unordered_map<std::uint32_t, Sender<Inbound>> taken;
    {
      std::lock_guard<std::mutex> g(mutex);
      reason = why;
      taken.swap(sessions);
    }
    log::emit(log::Level::Debug, kMuxSessionTarget, "multiplexed session ended", {log::field("error", why)});
    for (auto& [id, sender] : taken) {
      Inbound error{Inbound::Kind::Error, {}, why};
      sender.push_over(error);
    }
  }

  // The sender of session `id`, if it is open.
  std::optional<Sender<Inbound>> find(std::uint32_t id) const {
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
    auto sender = st->find(event->id);
    if (!sender) continue;  // unknown or already ended: dropped
    if (event->kind == ReadEvent::Kind::Unknown) {
      st->fail_all(event->reason);
      co_return;
    }
    if (!event->data.empty() && st->options.wait_when_full) {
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
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    if (!state_->alive.load() || state_->sessions.contains(id)) return std::nullopt;
    state_->sessions.emplace(id, std::move(tx));
  }
  state_->active.fetch_add(1);
  return SessionLink{id, std::move(rx)};
}

bool MuxCore::has_session(std::uint32_t id) const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->sessions.contains(id);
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

void MuxCore::fail_all(const std::string& reason) { state_->fail_all(reason); }

}  // namespace quarn::mux
