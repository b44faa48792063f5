#include "tunnel/memory_relief.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/text.h"
#include "tunnel/relay.h"

namespace quarn::tunnel {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kMemoryReliefTarget = "quarn_tunnel::memory_relief";
}  // namespace

std::chrono::milliseconds memory_relief_quiet_from_env() {
  const char* raw = std::getenv(kMemoryReliefQuietEnv);
  if (raw == nullptr) return kDefaultMemoryReliefQuiet;
  const std::string_view text(raw);
  const bool digits = !text.empty() && text.size() <= 9 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    log::emit(log::Level::Warn, kMemoryReliefTarget, "ignoring invalid quiet time",
              {log::field("variable", kMemoryReliefQuietEnv), log::debug_text("value", text)});
    return kDefaultMemoryReliefQuiet;
  }
  return std::chrono::milliseconds(std::stoul(std::string(text)));
}

bool MemoryReliefState::observe(std::uint64_t opened, std::uint64_t closed,
                                std::chrono::steady_clock::time_point now) noexcept {
  if (!last_change_ || opened != last_opened_ || closed != last_closed_) {
    last_opened_ = opened;
    last_closed_ = closed;
    last_change_ = now;
    return false;
  }
  if (closed - closed_at_trim_ < min_connections_ || now - *last_change_ < quiet_) return false;
  closed_at_trim_ = closed;
  return true;
}

Task<void> run_memory_relief(std::weak_ptr<Statistics> weak, std::chrono::milliseconds quiet) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  MemoryReliefState state(quiet, kMemoryReliefMinConnections);
  const auto period = std::clamp<std::chrono::milliseconds>(quiet / 4, std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(5'000));
  for (;;) {
    {
      auto statistics = weak.lock();
      if (!statistics) co_return;
      // Live connections first: each of them was opened before the count
      // read next, so the difference never goes below the closed ones.
      const std::uint64_t live = statistics->active_connection_count();
      const std::uint64_t opened = statistics->opened_connection_count();
      const std::uint64_t closed = opened > live ? opened - live : 0;
      if (state.observe(opened, closed, std::chrono::steady_clock::now())) {
        const std::uint64_t released = trim_relay_buffer_pools();
        log::emit(log::Level::Debug, kMemoryReliefTarget, "trimmed after a quiet period",
                  {log::field("released", released), log::field("quiet_ms", quiet.count())});
      }
    }
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace quarn::tunnel
