#pragma once
// Waiting on a condition in tests: the condition is polled until it holds
// or the deadline passes, never slept on.

#include <chrono>
#include <functional>
#include <thread>

#include "common/async.h"
#include "common/sleep.h"

namespace quarn::test_support {

// True as soon as `condition()` holds; false when `limit` passes first.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The same inside a coroutine: between the polls the awaiting coroutine's
// event loop stays free (a blocking wait there would stall what the
// condition waits for).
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
