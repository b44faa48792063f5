#pragma once
// The process-wide logging pipeline, set up once by the program entry before
// anything else logs. It is the log::Sink with two outputs:
//
//  - standard output: each event is formatted on the emitting thread into one
//    line and handed to the writer thread "stdout-log-writer" through a
//    lock-free, lossy queue of 32768 lines (a full queue drops the line and
//    counts it; the logging call never waits);
//  - the log broadcast (api::LogBroadcastLayer): each event becomes a
//    LogMessage on the 128-slot broadcast channel.
//
// Each output has its own filter: a directive filter AND its own
// api::RuntimeLogLevelFilter (the standard-output one muted on request).
//
// Directive syntax of the environment variable QUARN_LOG: comma-separated
// pieces, each trimmed, empty pieces ignored:
//   "debug"                 default level for every target
//   "quarn_api=trace"       level for a target and the targets below it
//                           (module-path segments: "a" covers "a" and "a::b",
//                           not "ab")
//   "quarn_api"             every level of that target
// Levels: trace, debug, info, warn, error, off (ASCII case ignored). The most
// specific matching directive decides; an event whose target no directive
// matches is disabled (so a variable without a default level shows only the
// targets it names). Later directives for the same target replace earlier
// ones. Invalid pieces are skipped, each reported on standard error as
// "ignoring `{piece}`: {reason}". A variable that is set but holds no valid
// directive at all (empty, blank, only invalid pieces) acts as "error".
//
// Filters built from the variable:
//   standard output: the variable's directives (or "error" when it has no
//     valid one), or "trace" when it is unset or not valid UTF-8; plus "quarn_quic::udp=error" unless the variable has a
//     valid directive for exactly that target;
//   broadcast: "trace" plus the variable's last valid directive for
//     "quarn_quic::udp", or "quarn_quic::udp=error".
// With RUNTIME_LOG_LEVEL at its start value (info), both outputs show info,
// warn and error events only.
//
// Standard-output line (colours on unless NO_COLOR is set and non-empty):
//   2024-05-01T10:00:00.123456Z  INFO span{a=1}:inner: quarn_api: message addr="1.2.3.4" port=7890
// Timestamp (UTC, microseconds), level right-aligned in 5, enclosing spans
// from the outermost (when the standard-output filter enables them), target,
// message, fields (text values quoted with escapes; names starting "log."
// not shown).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/log_broadcast.h"
#include "api/log_level.h"
#include "common/log.h"
#include "common/result.h"

namespace quarn {

namespace logging {

inline constexpr const char* kFilterEnv = "QUARN_LOG";
inline constexpr std::string_view kQuicUdpTarget = "quarn_quic::udp";
inline constexpr std::size_t kStdoutQueueCapacity = 32768;
// Linux keeps 15 bytes of a thread name; the kernel shows "stdout-log-writ".
inline constexpr std::string_view kWriterThreadName = "stdout-log-writer";
inline constexpr std::chrono::milliseconds kStopHandover{100};
inline constexpr std::chrono::milliseconds kStopDrain{1000};

// ---- Directives -------------------------------------------------------------

struct Directive {
  std::string target;  // empty: the default level
  log::LevelFilter level = log::LevelFilter::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

// "off", "error", "warn", "info", "debug", "trace" (ASCII case ignored).
std::optional<log::LevelFilter> parse_level_filter(std::string_view word) noexcept;

// One piece (already split at commas): "level", "target=level" or "target".
// The error is the reason shown after "ignoring `{piece}`: ".
Result<Directive, std::string> parse_directive(std::string_view piece);

class DirectiveFilter {
 public:
  using InvalidFn = std::function<void(std::string_view piece, std::string_view reason)>;

  DirectiveFilter() = default;  // no directive: enables nothing
  DirectiveFilter(std::initializer_list<Directive> directives);

  // Comma-separated pieces; invalid ones are skipped and reported.
  static DirectiveFilter parse(std::string_view spec, const InvalidFn& on_invalid = {});

  // A later directive for the same target replaces the earlier one.
  void add(Directive directive);

  bool enabled(log::Level level, std::string_view target) const noexcept;
  log::LevelFilter max_level() const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
};

// True when `target` is `prefix` or lies below it ("a" covers "a::b").
bool target_matches(std::string_view prefix, std::string_view target) noexcept;

// The user's directive for exactly `target`: the pieces are walked from the
// last to the first; a piece counts when its text before the first "="
// (trimmed) equals the target and the piece parses as a directive.
std::optional<Directive> find_target_directive(std::string_view spec, std::string_view target);

struct OutputFilters {
  DirectiveFilter stdout_filter;
  DirectiveFilter broadcast_filter;
};

// `env_value`: the filter variable, nothing when unset or not valid UTF-8.
// Each skipped piece is reported through `stderr_line` (without newline).
OutputFilters build_output_filters(std::optional<std::string_view> env_value,
                                   const std::function<void(std::string_view)>& stderr_line);

// Colours are on when NO_COLOR is unset (nullptr), empty, or not valid UTF-8.
bool ansi_from_no_color(const char* no_color) noexcept;

// ---- Line format ------------------------------------------------------------

// One standard-output line, newline included. `innermost` is the innermost
// enclosing span (log::Span::current()); spans for which `show_span` is false
// are left out.
std::string format_line(std::chrono::system_clock::time_point time, const log::Event& event, bool ansi,
                        const log::Span* innermost = nullptr,
                        const std::function<bool(const log::Span&)>& show_span = {});

// ---- Writer -----------------------------------------------------------------

// A bounded lock-free multi-producer queue of lines; push fails when full.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);  // rounded up to a power of two
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  bool try_push(std::string& line) noexcept;  // moves the line in on success
  bool try_pop(std::string& out) noexcept;    // single consumer
  bool has_item() const noexcept;             // consumer side
  std::size_t capacity() const noexcept { return mask_ + 1; }

 private:
  // The cells start as zero bytes straight from the allocator, so that a
  // queue of many cells costs nothing until lines fill them: a cell's
  // sequence number is kept as its distance from the cell's index (zero at
  // first) and its line is constructed when pushed, destroyed when popped.
  struct Cell {
    std::size_t seq_from_index;  // accessed through std::atomic_ref only
    alignas(std::string) unsigned char value[sizeof(std::string)];
  };
  std::size_t seq(std::size_t index, std::memory_order order) const noexcept;
  void set_seq(std::size_t index, std::size_t seq, std::memory_order order) noexcept;
  std::string& value(std::size_t index) noexcept;

  Cell* cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
};

// The standard-output writer: a LineQueue and the thread that empties it.
class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  // Receives batches of whole lines.
  using Output = std::function<void(std::string_view)>;

  static std::shared_ptr<LineWriter> create(std::size_t capacity, Output output);
  ~LineWriter();

  // Spawns the writer thread. Throws std::system_error when it cannot.
  void start();
  bool started() const noexcept { return started_; }

  // Queues a line; false when it was dropped (queue full, or the writer was
  // told to stop). Never waits.
  bool push(std::string line) noexcept;

  // Lines dropped so far.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::size_t capacity() const noexcept { return queue_.capacity(); }

  // Tells the writer to stop once the queued lines are written and waits
  // for it, at most `handover + drain`; lines the writer has not written
  // `drain` after the request are lost. True when the writer finished in
  // time (a writer that does not is left behind, detached). Idempotent.
  bool stop(std::chrono::milliseconds handover = kStopHandover, std::chrono::milliseconds drain = kStopDrain) noexcept;

 private:
  LineWriter(std::size_t capacity, Output output);
  void run() noexcept;

  LineQueue queue_;
  Output output_;
  std::thread thread_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> stop_deadline_ns_{0};  // steady clock
  std::atomic<bool> sleeping_{false};
  std::atomic<std::uint32_t> signal_{0};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool finished_ = false;
  bool started_ = false;
  std::mutex stop_mu_;
  bool stopped_ = false;
  bool stop_result_ = true;
};

// ---- Pipeline ---------------------------------------------------------------

struct PipelineOptions {
  // The filter variable's value; nothing when unset or not valid UTF-8.
  std::optional<std::string> filter_env;
  bool ansi = true;
  bool mute_stdout = false;
  // The log broadcast sender (made with api::make_log_broadcast when empty).
  api::LogSender broadcast;
  // Batches of standard-output lines; default: stdout (fwrite + fflush).
  LineWriter::Output write_stdout;
  // "ignoring" lines (no newline); default: stderr with a newline.
  std::function<void(std::string_view)> write_stderr;
  std::chrono::system_clock::time_point (*clock)() = &std::chrono::system_clock::now;
  std::size_t queue_capacity = kStdoutQueueCapacity;
  bool start_writer = true;
};

class Pipeline final : public log::Sink {
 public:
  // Builds the filters (reporting invalid directives) and starts the writer.
  // Throws std::system_error when the writer thread cannot be spawned.
  explicit Pipeline(PipelineOptions options);
  ~Pipeline() override;

  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Event& event) override;
  log::LevelFilter max_level_hint() const override;

  bool stdout_enabled(log::Level level, std::string_view target) const noexcept;
  bool broadcast_enabled(log::Level level, std::string_view target) const noexcept;

  const OutputFilters& filters() const noexcept { return filters_; }
  const api::LogSender& broadcast() const noexcept { return layer_.sender(); }
  const std::shared_ptr<LineWriter>& writer() const noexcept { return writer_; }

 private:
  OutputFilters filters_;
  api::RuntimeLogLevelFilter stdout_runtime_;
  api::RuntimeLogLevelFilter broadcast_runtime_;
  bool ansi_;
  std::chrono::system_clock::time_point (*clock_)();
  std::shared_ptr<LineWriter> writer_;
  api::LogBroadcastLayer layer_;
};

}  // namespace logging

// Owned by the program entry. release() (also run by the destructor) stops
// the standard-output writer after the queued lines are written, waiting at
// most 100 ms for the hand-over and 1 s for the lines.
class LogWriterGuard {
 public:
  LogWriterGuard() = default;
  explicit LogWriterGuard(std::shared_ptr<logging::LineWriter> writer) : writer_(std::move(writer)) {}
  LogWriterGuard(LogWriterGuard&&) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&& other) noexcept {
    if (this != &other) {
      release();
      writer_ = std::move(other.writer_);
    }
    return *this;
  }
  LogWriterGuard(const LogWriterGuard&) = delete;
  LogWriterGuard& operator=(const LogWriterGuard&) = delete;
  ~LogWriterGuard() { release(); }

  void release() noexcept {
    if (auto w = std::move(writer_)) w->stop();
  }

 private:
  std::shared_ptr<logging::LineWriter> writer_;
};

struct LoggingHandles {
  api::LogSender broadcast;
  LogWriterGuard guard;
};

// Sets up the process-wide logging pipeline (reads QUARN_LOG and NO_COLOR).
// Aborts the process when the writer thread cannot be spawned ("failed to
// spawn the non-blocking log writer thread: ...") or when a sink is already
// installed ("failed to set global default subscriber").
LoggingHandles setup_logging(bool mute_stdout);

}  // namespace quarn
