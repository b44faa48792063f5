#pragma once
// The desktop async runtime and the thread quality-of-service policy.
//
// One runtime per process run: a fixed set of worker threads, each running
// an event loop (io_context) of its own, so that a connection, its relay,
// its dials and its timers stay on the thread whose loop accepted it (the
// listeners spread accepted connections over the loops, common/event_loops.h);
// work for another loop is posted to it. The main thread builds the runtime,
// blocks on one top-level task with block_on and drops it; dropping stops the
// loops, joins the workers and destroys whatever tasks remain.
//
// Environment:
//   QUARN_RUNTIME_WORKERS      worker count: unset = 5, "auto" = one per CPU,
//                              or a canonical integer 1..=256
//   QUARN_PERFORMANCE_MODE     "1" promotes the main thread and every runtime
//                              and blocking-pool thread to user-interactive
//                              QoS; "0" or unset leaves them alone
//   QUARN_NETSTACK_ENGINE_QOS  fixed QoS class of TUN engine threads
//                              (interactive, default, utility, background)
//   QUARN_DIRECT_TCP_NODELAY   checked before the runtime is built

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/async.h"
#include "common/result.h"
#include "common/text.h"
#include "platform/qos.h"

namespace quarn {

inline constexpr unsigned kDefaultRuntimeWorkers = 5;
inline constexpr unsigned kMaxRuntimeWorkers = 256;

// Where the worker count came from; reported with the start-up event.
enum class WorkerSource : std::uint8_t { PlatformDefault, Environment, EnvironmentAuto };
std::string_view worker_source_label(WorkerSource source) noexcept;  // "platform-default", ...

struct WorkerChoice {
  std::optional<unsigned> workers;  // nothing: one worker per available CPU
  WorkerSource source = WorkerSource::PlatformDefault;

  friend bool operator==(const WorkerChoice&, const WorkerChoice&) = default;
};

// The values of the runtime's environment variables (nothing = unset).
Result<WorkerChoice, ChainError> parse_runtime_workers(std::optional<std::string_view> raw);
Result<bool, ChainError> parse_performance_mode(std::optional<std::string_view> raw);

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Starts `workers` threads (at least one); each runs `thread_start` first.
  // Fails with the operating-system error when a thread cannot be created.
  static Result<std::unique_ptr<Runtime>, ChainError> create(unsigned workers, void (*thread_start)() = nullptr);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: where block_on runs its task and whatever the caller
  // starts outside a connection.
  executor_type executor() noexcept { return loops_.front()->get_executor(); }
  boost::asio::io_context& context() noexcept { return *loops_.front(); }
  unsigned workers() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Runs the task on the runtime and blocks the calling thread until it has
  // finished; an exception thrown by the task is rethrown here. Never call
  // it from a runtime thread.
  template <class T>
  T block_on(Task<T> task);

  // Stops the context and joins the workers; idempotent. The destructor
  // calls it.
  void shutdown() noexcept;

 private:
  // A loop whose pending tasks can be destroyed before any loop is: a task
  // of one loop may own sockets and timers of another.
  class Loop : public boost::asio::io_context {
   public:
    Loop() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  Runtime() = default;
  void worker_main(Loop& loop, void (*thread_start)()) noexcept;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<executor_type>> work_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
};

// Builds the process's runtime from the environment, in this order: the
// DIRECT TCP_NODELAY override check, the worker count, performance mode, the
// thread-start hook (promote_current_thread, also for the blocking pool),
// the threads. The first failing step ends the build with its error.
Result<std::unique_ptr<Runtime>, ChainError> build_desktop_runtime();

namespace performance_mode {
// Reads QUARN_PERFORMANCE_MODE, stores the flag if none is stored yet (the
// first value of the process wins) and promotes the calling thread when on.
Result<void, ChainError> initialize();
// The stored flag; false while none is stored.
bool is_on() noexcept;
}  // namespace performance_mode

// User-interactive QoS for the calling thread when performance mode is on;
// otherwise nothing. The first failure of the process logs one warning.
void promote_current_thread() noexcept;

// First action of every TUN engine thread: promote_current_thread, then the
// fixed class of QUARN_NETSTACK_ENGINE_QOS when that names one.
void engine_thread_start() noexcept;

// Moves an engine thread between utility (load below 50) and default (load
// above 65) QoS; loads from 50 to 65 keep the current class. One instance
// per engine thread, called only on that thread. After one failed change it
// never acts again.
class AdaptiveEngineQos {
 public:
  using Setter = int (*)(platform::QosClass) noexcept;
  enum class Level : std::uint8_t { Low = 0, Normal = 1 };

  explicit AdaptiveEngineQos(Setter setter = nullptr) noexcept;

  void operator()(std::uint8_t load) noexcept;

  bool disabled() const noexcept { return disabled_; }
  std::optional<Level> applied_level() const noexcept { return applied_; }

 private:
  Setter setter_;
  bool disabled_ = false;
  std::optional<Level> applied_;
};

using EngineLoadHook = std::function<void(std::uint8_t)>;

// A new adaptive hook, or nothing when QUARN_NETSTACK_ENGINE_QOS is set (to
// anything) or performance mode is on.
std::optional<EngineLoadHook> engine_load_hook();

namespace detail {
// Replaces the function that applies a QoS class to the calling thread
// (nullptr restores platform::set_current_thread_qos); for tests.
void set_qos_setter(AdaptiveEngineQos::Setter setter) noexcept;
// Forgets the stored performance mode and the promotion-failure flag; for
// tests.
void reset_performance_mode() noexcept;
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  // The promise is shared with the completion handler: the handler may still
  // be returning from set_value when this thread wakes up. The task runs on
  // the first loop.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor(), std::move(task), [done](std::exception_ptr e) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value();
      }
    });
  } else {
    boost::asio::co_spawn(executor(), std::move(task), [done](std::exception_ptr e, T value) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value(std::move(value));
      }
    });
  }
  return result.get();
}

}  // namespace quarn
