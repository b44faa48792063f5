#pragma once
// The processor time the calling thread has used: what a piece of CPU-bound
// work costs, whatever else the machine runs (a wall clock also counts the
// time the thread waited for a core).

#include <time.h>

#include <chrono>

namespace quarn::test_support {

inline std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace quarn::test_support
