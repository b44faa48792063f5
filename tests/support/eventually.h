#pragma once
// Polling for a condition inside a coroutine, until it holds or the deadline
// passes: between the polls the awaiting coroutine's event loop stays free (a
// blocking wait there would stall what the condition waits for). The
// blocking form for test threads is wait_until in tests/support/wait.h.

#include <chrono>
#include <functional>

#include "common/async.h"
#include "common/sleep.h"

namespace quarn::test_support {

// True as soon as `condition()` holds; false when `limit` passes first.
inline Task<bool> eventually(std::function<bool()> condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(every);
  }
  co_return true;
}

// With a condition that must itself be awaited.
inline Task<bool> eventually(std::function<Task<bool>()> condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!co_await condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(every);
  }
  co_return true;
}

}  // namespace quarn::test_support
