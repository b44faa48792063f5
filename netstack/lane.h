#pragma once
// The device side of an engine thread: what the thread reads frames from
// (LaneReader; it writes them through netstack/io.h's LaneWriter), and how
// other threads push frames into its input (Injector). The engine thread
// drives them from its own loop, never from an event loop: none of these
// operations waits.
//
// The host implements the reader and the writer over its TUN device; the
// engine thread implements the injector over its inject queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "netstack/io.h"
#include "netstack/packet.h"

namespace quarn::netstack {

using FrameBytes = std::span<const std::uint8_t>;

// Takes one frame's bytes during a burst.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void frame(FrameBytes bytes) = 0;
};

class LaneReader {
 public:
  virtual ~LaneReader() = default;
  // The descriptor the engine thread waits on for readability.
  virtual int device_fd() const = 0;
  // Hands up to `max` frames that are available now to `sink`; the number
  // handed over, or an error. Nothing to read is not an error: the count so
  // far comes back.
  virtual IoResult<std::size_t> read_burst(std::size_t max, FrameSink& sink) = 0;
  // Whether the bytes given to the sink stay valid and unchanged until the
  // next read_burst call.
  virtual bool frames_outlive_burst() const = 0;
};

// Pushes frames into a running engine thread's input and wakes it.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void inject(std::vector<Packet> frames) = 0;
};

// Where an extra engine lane publishes its injector once its thread runs:
// empty until then, set at most once, read from any thread.
class InjectorSlot {
 public:
  // False when the slot was filled already (the injector is dropped).
  bool set(std::shared_ptr<Injector> injector) {
    std::lock_guard<std::mutex> g(lock_);
    if (held_) return false;
    held_ = std::move(injector);
    ready_.store(held_.get(), std::memory_order_release);
    return true;
  }
  // The injector, or null while the slot is empty; valid as long as the slot.
  Injector* get() const noexcept { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex lock_;
  std::shared_ptr<Injector> held_;
  std::atomic<Injector*> ready_{nullptr};
};

}  // namespace quarn::netstack
