#pragma once
// Hosted runtimes: an event loop of its own for an extra engine lane, run by
// a fixed number of worker threads, hosted by one thread that only waits for
// the host's cancellation token. When the token fires, the loop is stopped
// and the workers get one second to return; workers still busy after that
// are left to finish on their own (they keep the loop alive until then).
// Nobody joins the hosting thread.
//
// Names: the hosting thread bears the lane's name ("lwip-shard-1"), the
// workers that name followed by "-w" (Linux thread names hold 15 bytes).
// Every thread runs the start hook first.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "common/text.h"

namespace boost::asio {
class io_context;
}

namespace quarn::platform {

inline constexpr std::size_t kDefaultShardWorkers = 2;

// The engine shard count an environment value gives (QUARN_TUN_LWIP_SHARDS):
// an unsigned decimal number (one leading plus allowed); 0 counts as 1;
// unset or anything else gives 1.
std::size_t parse_engine_shard_count(std::optional<std::string_view> raw) noexcept;
// The workers per hosted runtime (QUARN_TUN_SHARD_WORKERS): the same
// parsing; unset, unparsable or 0 gives 2.
std::size_t parse_shard_worker_count(std::optional<std::string_view> raw) noexcept;

// The hosting and worker thread names of a lane: "{name}" and "{name}-w",
// each cut to 15 bytes.
std::string hosted_thread_name(std::string_view name);
std::string hosted_worker_name(std::string_view name);

using ThreadStartHook = std::function<void()>;

// Starts a hosted runtime and returns its loop once it runs (blocking the
// caller meanwhile). Errors: "spawn {name} runtime thread" over the
// operating-system error when the hosting thread cannot start; "{name}
// runtime never came up" when its workers could not be started (after an
// ERROR line "hosted runtime failed to build").
Result<std::shared_ptr<boost::asio::io_context>, ChainError> spawn_hosted_runtime(std::string name,
                                                                                  std::size_t workers,
                                                                                  CancelToken token,
                                                                                  ThreadStartHook start_hook = {});

// The same without holding the caller's thread: the hosting thread's report
// is awaited (a runtime that never comes up ends the wait with the error).
Task<Result<std::shared_ptr<boost::asio::io_context>, ChainError>> spawn_hosted_runtime_async(
    std::string name, std::size_t workers, CancelToken token, ThreadStartHook start_hook = {});

}  // namespace quarn::platform
