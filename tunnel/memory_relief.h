#pragma once
// Gives memory back after a load spike. Relays keep their buffer pairs
// pooled and the allocator keeps freed pages, so after many connections
// have come and gone the process stays as large as at the peak. Once the
// engine has gone quiet - at least `min_connections` connections closed
// since the last trim, then none opened or closed for `quiet` - the relay
// buffer pools are emptied and the allocator returns its free pages
// (trim_relay_buffer_pools). Buffers in use are not touched.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async.h"
#include "tunnel/statistics.h"

namespace quarn::tunnel {

// The quiet time before a trim; QUARN_MEMORY_RELIEF_QUIET_MS overrides it.
inline constexpr std::chrono::milliseconds kDefaultMemoryReliefQuiet{30'000};
inline constexpr std::uint64_t kMemoryReliefMinConnections = 64;
inline constexpr const char* kMemoryReliefQuietEnv = "QUARN_MEMORY_RELIEF_QUIET_MS";

// kDefaultMemoryReliefQuiet, or the environment's value when it is a
// decimal count of milliseconds (a bad value is logged and ignored).
std::chrono::milliseconds memory_relief_quiet_from_env();

// The decision, apart from the clock and the trim itself.
class MemoryReliefState {
 public:
  MemoryReliefState(std::chrono::milliseconds quiet, std::uint64_t min_connections)
      : quiet_(quiet), min_connections_(min_connections) {}
  // Called now and then with the numbers of connections opened and closed
  // so far and the current time; true when a trim is due now.
  bool observe(std::uint64_t opened, std::uint64_t closed, std::chrono::steady_clock::time_point now) noexcept;

 private:
  std::chrono::milliseconds quiet_;
  std::uint64_t min_connections_;
  std::uint64_t last_opened_ = 0;
  std::uint64_t last_closed_ = 0;
  std::uint64_t closed_at_trim_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_change_;
};

// Watches the statistics until they are dropped, checking a few times per
// quiet period.
Task<void> run_memory_relief(std::weak_ptr<Statistics> statistics, std::chrono::milliseconds quiet);

}  // namespace quarn::tunnel
