#pragma once
// The engine's kernel event queue. One epoll set per engine (its splice
// poller) watches the sockets spliced to the engine and, when an engine
// thread drives the engine, the TUN device and the thread's wake pipe too,
// so that one wait covers every source.
//
// RawPoller is the thin layer over epoll: each registered descriptor
// carries a 64-bit token in the event's user data (kDeviceToken,
// kWakeToken, or a splice token), its read and write interest is one mask
// (added from none, modified on change, deleted to none), and every
// registration is level-triggered. A descriptor is deleted from the set
// before it is closed: the registration belongs to the open file
// description, which a duplicated descriptor keeps alive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "common/fd.h"
#include "common/result.h"

namespace quarn::netstack {

inline constexpr std::uint64_t kDeviceToken = ~std::uint64_t{0};      // -1
inline constexpr std::uint64_t kWakeToken = ~std::uint64_t{0} - 1;    // -2

// Interest bits.
inline constexpr std::uint8_t kReadInterest = 1;
inline constexpr std::uint8_t kWriteInterest = 2;

struct PollEvent {
  std::uint64_t token = 0;
  bool readable = false;
  bool writable = false;
};

class RawPoller {
 public:
  static constexpr std::size_t kMaxEvents = 64;

  // A new close-on-exec epoll set.
  static Result<RawPoller, std::error_code> create();

  RawPoller(RawPoller&&) noexcept = default;
  RawPoller& operator=(RawPoller&&) noexcept = default;

  int fd() const noexcept { return epoll_.get(); }

  // Moves `fd`'s registration from interest `old_interest` to `new_interest`
  // (bits kReadInterest, kWriteInterest) under `token`: added when it had
  // none, deleted when it has none left, modified otherwise; nothing when
  // the two are equal.
  Result<void, std::error_code> update(int fd, std::uint64_t token, std::uint8_t new_interest,
                                       std::uint8_t old_interest) const;

  // Waits up to `timeout_ns` (negative: without limit; 0: a poll) for at
  // most out.size() (at most 64) events. An interrupted wait returns 0.
  // Nanosecond timeouts where the kernel has epoll_pwait2, else rounded up
  // to whole milliseconds.
  Result<std::size_t, std::error_code> wait_for_ns(std::span<PollEvent> out, std::int64_t timeout_ns) const;

 private:
  explicit RawPoller(UniqueFd fd) : epoll_(std::move(fd)) {}
  UniqueFd epoll_;
};

// The poller of one engine, shared by the engine and its driver.
class SplicePoller {
 public:
  static Result<std::shared_ptr<SplicePoller>, std::error_code> create();

  RawPoller& raw() noexcept { return raw_; }
  int fd() const noexcept { return raw_.fd(); }
  // Set once an engine thread drives the engine: the thread's wait takes
  // the events, and no service-task wait is started for the poller.
  void mark_thread_driven() noexcept { thread_driven_.store(true, std::memory_order_release); }
  bool thread_driven() const noexcept { return thread_driven_.load(std::memory_order_acquire); }
  // Whether an event waits now (a poll that takes nothing away: the
  // registrations are level-triggered).
  bool ready() const;
  // The service task's watch of the poller on its event loop failed: it
  // stops watching this poller for good. True for the first report only.
  bool note_service_watch_failed() noexcept { return !service_watch_failed_.exchange(true); }
  bool service_watch_failed() const noexcept { return service_watch_failed_.load(); }

 private:
  explicit SplicePoller(RawPoller raw) : raw_(std::move(raw)) {}
  RawPoller raw_;
  std::atomic<bool> thread_driven_{false};
  std::atomic<bool> service_watch_failed_{false};
};

}  // namespace quarn::netstack
