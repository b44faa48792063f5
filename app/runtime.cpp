#include "app/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/blocking.h"
#include "common/event_loops.h"
#include "common/io_error.h"
#include "common/log.h"
#include "common/tuning.h"
#include "common/unicode.h"
#include "proxy/direct_nodelay.h"

namespace quarn {

namespace {

constexpr std::string_view kRuntimeTarget = "quarncore";
constexpr std::string_view kPerformanceTarget = "quarncore::performance_mode";
constexpr std::string_view kEngineQosTarget = "quarncore::performance_mode::engine_qos";

constexpr std::string_view kWorkersEnv = "QUARN_RUNTIME_WORKERS";
constexpr std::string_view kPerformanceEnv = "QUARN_PERFORMANCE_MODE";
constexpr std::string_view kEngineQosEnv = "QUARN_NETSTACK_ENGINE_QOS";

// Performance mode: -1 not stored yet, 0 off, 1 on. Written once.
std::atomic<int> g_performance_mode{-1};
std::atomic<bool> g_promotion_failed{false};
std::atomic<AdaptiveEngineQos::Setter> g_qos_setter{nullptr};

int apply_qos(platform::QosClass qos) noexcept {
  AdaptiveEngineQos::Setter setter = g_qos_setter.load(std::memory_order_acquire);
  return setter != nullptr ? setter(qos) : platform::set_current_thread_qos(qos);
}

std::optional<std::string_view> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

bool canonical_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s[0] != '0';
}

}  // namespace

std::string_view worker_source_label(WorkerSource source) noexcept {
  switch (source) {
    case WorkerSource::PlatformDefault: return "platform-default";
    case WorkerSource::Environment: return "environment";
    case WorkerSource::EnvironmentAuto: return "environment-auto";
  }
  return "platform-default";
}

Result<WorkerChoice, ChainError> parse_runtime_workers(std::optional<std::string_view> raw) {
  if (!raw) return WorkerChoice{kDefaultRuntimeWorkers, WorkerSource::PlatformDefault};
  if (check_utf8(*raw)) return unexpected(ChainError(std::string(kWorkersEnv) + " must contain valid UTF-8"));
  if (*raw == "auto") return WorkerChoice{std::nullopt, WorkerSource::EnvironmentAuto};
  if (canonical_decimal(*raw)) {
    auto n = parse_int<std::uint64_t>(*raw);
    if (n && *n >= 1 && *n <= kMaxRuntimeWorkers) {
      return WorkerChoice{static_cast<unsigned>(*n), WorkerSource::Environment};
    }
  }
  return unexpected(ChainError(std::string(kWorkersEnv) +
                               " must be \"auto\" or a canonical integer from 1 through 256, got " + quote_debug(*raw)));
}

Result<bool, ChainError> parse_performance_mode(std::optional<std::string_view> raw) {
  if (!raw) return false;
  if (check_utf8(*raw)) return unexpected(ChainError(std::string(kPerformanceEnv) + " must contain valid UTF-8"));
  if (*raw == "1") return true;
  if (*raw == "0") return false;
  return unexpected(ChainError(std::string(kPerformanceEnv) + " must be \"0\" or \"1\", got " + quote_debug(*raw)));
}

// ---- Runtime ----

Result<std::unique_ptr<Runtime>, ChainError> Runtime::create(unsigned workers, void (*thread_start)()) {
  std::unique_ptr<Runtime> rt(new Runtime());
  if (workers == 0) workers = 1;
  rt->loops_.reserve(workers);
  rt->work_.reserve(workers);
  rt->threads_.reserve(workers);
  std::vector<boost::asio::io_context*> loops;
  for (unsigned i = 0; i < workers; ++i) {
    rt->loops_.push_back(std::make_unique<Loop>());
    rt->work_.emplace_back(rt->loops_.back()->get_executor());
    loops.push_back(rt->loops_.back().get());
  }
  join_event_loops(loops);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      Runtime* self = rt.get();
      Loop* loop = rt->loops_[i].get();
      rt->threads_.emplace_back([self, loop, thread_start] { self->worker_main(*loop, thread_start); });
    }
  } catch (const std::system_error& e) {
    // Whatever threads did start are stopped and joined by the destructor.
    return unexpected(ChainError(IoError::from_errno(e.code().value()).to_string()));
  }
  return rt;
}

void Runtime::worker_main(Loop& loop, void (*thread_start)()) noexcept {
  if (thread_start != nullptr) thread_start();
  try {
    loop.run();
  } catch (const std::exception& e) {
    // A task let an exception escape: an internal failure of the process.
    std::fprintf(stderr, "internal failure on a runtime worker: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fputs("internal failure on a runtime worker\n", stderr);
    std::abort();
  }
}

void Runtime::shutdown() noexcept {
  if (shut_down_) return;
  shut_down_ = true;
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  bool joined = true;
  for (std::thread& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else if (t.joinable()) {
      joined = false;
    }
  }
  // Blocking calls still running on the pool post their completions to these
  // (now stopped) loops; they must outlive them.
  wait_for_blocking_jobs();
  // The tasks left on every loop go before any loop's services do: a task of
  // one loop may hold sockets and timers registered with another.
  if (joined) {
    for (auto& loop : loops_) loop->shutdown();
  }
}

Runtime::~Runtime() { shutdown(); }

// ---- building ----

Result<std::unique_ptr<Runtime>, ChainError> build_desktop_runtime() {
  auto nodelay = initialize_desktop_direct_tcp_nodelay(runtime_tuning_field(&RuntimeTuning::direct_nodelay));
  if (!nodelay) return unexpected(ChainError(std::move(nodelay).error()));

  auto choice = parse_runtime_workers(env(kWorkersEnv));
  if (!choice) return unexpected(std::move(choice).error());
  const std::string source(worker_source_label(choice->source));
  unsigned workers;
  if (choice->workers) {
    workers = *choice->workers;
    log::emit(log::Level::Info, kRuntimeTarget, "async runtime worker threads configured",
              {log::field("workers", workers), log::field("source", source)});
  } else {
    workers = std::max(1U, std::thread::hardware_concurrency());
    log::emit(log::Level::Info, kRuntimeTarget, "async runtime uses the automatic worker count", {log::field("source", source)});
  }

  if (auto r = performance_mode::initialize(); !r) return unexpected(std::move(r).error());

  set_blocking_thread_start_hook(&promote_current_thread);
  return Runtime::create(workers, &promote_current_thread);
}

// ---- performance mode and QoS ----

namespace performance_mode {

Result<void, ChainError> initialize() {
  auto on = parse_performance_mode(env(kPerformanceEnv));
  if (!on) return unexpected(std::move(on).error());
  int expected = -1;
  g_performance_mode.compare_exchange_strong(expected, *on ? 1 : 0, std::memory_order_acq_rel);
  if (is_on()) {
    log::emit(log::Level::Info, kPerformanceTarget,
              "performance mode: on (threads promoted to user-interactive QoS)");
    promote_current_thread();
  }
  return {};
}

bool is_on() noexcept { return g_performance_mode.load(std::memory_order_acquire) == 1; }

}  // namespace performance_mode

void promote_current_thread() noexcept {
  if (!performance_mode::is_on()) return;
  int rc = apply_qos(platform::QosClass::UserInteractive);
  if (rc == 0) return;
  if (!g_promotion_failed.exchange(true, std::memory_order_acq_rel)) {
    log::emit(log::Level::Warn, kPerformanceTarget, "performance mode: QoS promotion failed",
              {log::field("rc", rc)});
  }
}

void engine_thread_start() noexcept {
  promote_current_thread();
  auto raw = env(kEngineQosEnv);
  if (!raw) return;
  constexpr std::string_view kInvalid =
      "QUARN_NETSTACK_ENGINE_QOS must be interactive, default, utility or background; ignored";
  if (check_utf8(*raw)) {
    log::emit(log::Level::Warn, kPerformanceTarget, kInvalid);
    return;
  }
  std::string_view name = trim(*raw);
  std::optional<platform::QosClass> qos;
  if (name == "interactive") {
    qos = platform::QosClass::UserInteractive;
  } else if (name == "default") {
    qos = platform::QosClass::Default;
  } else if (name == "utility") {
    qos = platform::QosClass::Utility;
  } else if (name == "background") {
    qos = platform::QosClass::Background;
  }
  if (!qos) {
    log::emit(log::Level::Warn, kPerformanceTarget, kInvalid, {log::field("value", name)});
    return;
  }
  int rc = apply_qos(*qos);
  if (rc == 0) {
    log::emit(log::Level::Info, kPerformanceTarget, "engine thread QoS class set from QUARN_NETSTACK_ENGINE_QOS",
              {log::field("class", *raw)});
  } else {
    log::emit(log::Level::Warn, kPerformanceTarget, "engine thread QoS class not applied",
              {log::field("rc", rc)});
  }
}

AdaptiveEngineQos::AdaptiveEngineQos(Setter setter) noexcept : setter_(setter) {}

void AdaptiveEngineQos::operator()(std::uint8_t load) noexcept {
  if (disabled_) return;
  Level target;
  if (load < 50) {
    target = Level::Low;
  } else if (load > 65) {
    target = Level::Normal;
  } else {
    target = applied_.value_or(Level::Normal);
  }
  if (applied_ == target) return;
  auto qos = static_cast<platform::QosClass>(17 + 4 * static_cast<int>(target));
  int rc = setter_ != nullptr ? setter_(qos) : apply_qos(qos);
  if (rc == 0) {
    applied_ = target;
    return;
  }
  disabled_ = true;
  log::emit(log::Level::Warn, kEngineQosTarget, "adaptive engine QoS disabled after scheduling failure",
            {log::field("rc", rc)});
}

std::optional<EngineLoadHook> engine_load_hook() {
  if (env(kEngineQosEnv)) return std::nullopt;
  if (performance_mode::is_on()) return std::nullopt;
  return EngineLoadHook(AdaptiveEngineQos());
}

namespace detail {

void set_qos_setter(AdaptiveEngineQos::Setter setter) noexcept { g_qos_setter.store(setter, std::memory_order_release); }

void reset_performance_mode() noexcept {
  g_performance_mode.store(-1, std::memory_order_release);
  g_promotion_failed.store(false, std::memory_order_release);
}

}  // namespace detail

}  // namespace quarn
