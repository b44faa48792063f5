#pragma once
// Waiting on a condition in tests: the condition is polled until it holds
// or the deadline passes, never slept on.

#include <chrono>
#include <thread>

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

}  // namespace quarn::test_support
