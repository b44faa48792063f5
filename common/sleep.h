#pragma once
// Plain timed waits of a coroutine.
//
// The timer runs on the awaiting coroutine's executor. Cancelling the
// awaiting coroutine, or losing a race against another operation, ends the
// wait early and quietly: the wait itself reports nothing.

#include <chrono>

#include "common/async.h"

namespace quarn {

Task<void> sleep_for(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace quarn
