#include "tun/service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "netstack/engine.h"

namespace quarn::tun {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kAwake = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

bool needs_service(const netstack::EngineShared& shared) {
  return shared.queued_messages() > 0 || shared.exit_requested() ||
         shared.splice_backlog.load(std::memory_order_acquire);
}

// Completes once the engine's splice poller has an event (confirmed by a
// poll that takes nothing away). The poller's own descriptor is registered
// with the loop for the wait and taken back after it (never closed here); a
// registration or wait that fails turns the watch of this poller off for
// good, with one warning for the poller.
Task<void> splice_poller_ready(netstack::SplicePoller& poller) {
  const auto never = []() -> Task<void> {
    // Waits for nothing more: the other wakes still end the wait.
    boost::system::error_code ignored;
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  if (poller.service_watch_failed()) {
    co_await never();
    co_return;
  }
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor);
  struct Lend {
    asio::posix::stream_descriptor& watch;
    ~Lend() {
      if (watch.is_open()) watch.release();
    }
  } lend{watch};
  boost::system::error_code ec;
  watch.assign(poller.fd(), ec);
  while (!ec) {
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec && poller.ready()) co_return;
  }
  if (poller.note_service_watch_failed()) {
    log::emit(log::Level::Warn, "quarn_netstack::splice", "quarn-netstack: splice poller wait failed; splice wakes disabled",
              {log::field("error", ec.message())});
  }
  if (watch.is_open()) watch.release();
  co_await never();
}

}  // namespace

Task<void> wait_stack_service(netstack::EngineShared& shared) {
  if (needs_service(shared)) co_return;
  shared.set_sleep_until(kNoDeadline);
  // A message posted between the first look and the publication above has
  // either been seen here or will wake the notification.
  if (needs_service(shared)) {
    shared.set_sleep_until(kAwake);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  const std::optional<std::int64_t> deadline = shared.next_deadline();
  netstack::SplicePoller* poller = shared.splice_poller();
  if (poller && poller->thread_driven()) poller = nullptr;
  if (!deadline) {
    if (poller) {
      co_await (shared.wake_notification().wait() || splice_poller_ready(*poller));
    } else {
      co_await shared.wake_notification().wait();
    }
  } else {
    shared.set_sleep_until(*deadline);
    const std::int64_t now = shared.elapsed_nanos();
    const std::int64_t left = *deadline > now ? *deadline - now : 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
    if (poller) {
      co_await (shared.wake_notification().wait_until(until) || splice_poller_ready(*poller));
    } else {
      co_await shared.wake_notification().wait_until(until);
    }
  }
  shared.set_sleep_until(kAwake);
}

namespace {

Task<void> stack_service_task(std::shared_ptr<netstack::EngineShared> shared, std::weak_ptr<LockedIngress> weak) {
  for (;;) {
    co_await wait_stack_service(*shared);
    const std::shared_ptr<LockedIngress> ingress = weak.lock();
    if (!ingress) co_return;
    std::lock_guard g(ingress->lock);
    if (shared->exit_requested() || !ingress->ingress || ingress->ingress->exited()) co_return;
    ingress->ingress->service();
  }
}

}  // namespace

void spawn_stack_service_task(const std::shared_ptr<LockedIngress>& ingress, const asio::any_io_executor& loop) {
  std::shared_ptr<netstack::EngineShared> shared;
  {
    std::lock_guard g(ingress->lock);
    if (!ingress->ingress || ingress->ingress->kind() != StackKind::Quarn) return;
    shared = ingress->ingress->engine_shared();
  }
  if (!shared) return;
  asio::co_spawn(loop, stack_service_task(std::move(shared), ingress), asio::detached);
}

// ---- egress pump -------------------------------------------------------------------

namespace {

// Sends the packets from `from` on through the channel, in order, waiting
// for room; false when the channel closed.
Task<bool> send_queued(std::vector<IpPacket>& batch, std::size_t from, const Sender<IpPacket>& writer) {
  for (std::size_t i = from; i < batch.size(); ++i) {
    IpPacket& p = batch[i];
    const TrySend r = writer.try_send(p);
    if (r == TrySend::Sent) continue;
    if (r == TrySend::Closed) co_return false;
    IpPacket waiting = std::move(p);
    if (!co_await writer.send(std::move(waiting))) co_return false;
  }
  co_return true;
}

}  // namespace

Task<void> run_legacy_stack_egress_pump(std::unique_ptr<StackEgress> egress, Sender<IpPacket> writer,
                                        std::shared_ptr<DirectEgress> direct, std::size_t batch_limit) {
  const std::size_t limit = std::max<std::size_t>(batch_limit, 1);
  std::vector<IpPacket> batch;
  batch.reserve(limit);
  std::vector<ConstByteSpan> views;
  views.reserve(DirectEgressWriter::kChunk);
  for (;;) {
    batch.clear();
    const std::size_t got = co_await egress->recv_many(batch, limit);
    if (got == 0) co_return;
    std::size_t written = 0;
    if (direct) {
      if (batch.empty()) {
        egress->direct_drained();
        continue;
      }
      bool fall_back = false;
      while (written < batch.size()) {
        const std::size_t n = std::min(DirectEgressWriter::kChunk, batch.size() - written);
        views.clear();
        for (std::size_t i = 0; i < n; ++i) views.push_back(batch[written + i].bytes());
        auto r = direct->try_send_batch(views);
        if (!r) {
          if (r.error().kind() == IoErrorKind::WouldBlock) {
            log::info(kTunTarget, "TUN ring full; egress falling back to the writer task");
          } else {
            log::emit(log::Level::Warn, kTunTarget, "direct egress write failed",
                      {log::field("error", r.error().to_string())});
          }
          fall_back = true;
          break;
        }
        const std::size_t taken = std::min(*r, n);
        written += taken;
        if (taken < n) {
          log::info(kTunTarget, "TUN ring full; egress falling back to the writer task");
          fall_back = true;
          break;
        }
      }
      if (!fall_back) {
        batch.clear();
        egress->direct_drained();
        continue;
      }
      // The packets the device took go back to their pools now.
      for (std::size_t i = 0; i < written; ++i) batch[i].release();
      direct.reset();
      egress->disable_direct();
    }
    if (!co_await send_queued(batch, written, writer)) co_return;
  }
}

}  // namespace quarn::tun
