#include "app/logging.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn {

namespace logging {

// ---- Directives -------------------------------------------------------------

std::optional<log::LevelFilter> parse_level_filter(std::string_view word) noexcept {
  if (ascii_iequals(word, "off")) return log::LevelFilter::Off;
  if (ascii_iequals(word, "error")) return log::LevelFilter::Error;
  if (ascii_iequals(word, "warn")) return log::LevelFilter::Warn;
  if (ascii_iequals(word, "info")) return log::LevelFilter::Info;
  if (ascii_iequals(word, "debug")) return log::LevelFilter::Debug;
  if (ascii_iequals(word, "trace")) return log::LevelFilter::Trace;
  return std::nullopt;
}

namespace {

bool valid_target(std::string_view target) noexcept {
  if (target.empty()) return false;
  for (;;) {
    std::size_t sep = target.find("::");
    std::string_view seg = target.substr(0, sep);
    if (seg.empty()) return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    target.remove_prefix(sep + 2);
  }
}

template <class F>
void for_each_piece(std::string_view spec, F&& f) {
  for (;;) {
    std::size_t comma = spec.find(',');
    f(spec.substr(0, comma));
    if (comma == std::string_view::npos) return;
    spec.remove_prefix(comma + 1);
  }
}

std::string_view directive_name(std::string_view piece) noexcept {
  return trim(piece.substr(0, piece.find('=')));
}

}  // namespace

Result<Directive, std::string> parse_directive(std::string_view piece) {
  std::string_view p = trim(piece);
  if (p.empty()) return unexpected(std::string("empty directive"));
  if (p.find_first_of("[]{}") != std::string_view::npos) {
    return unexpected(std::string("span and field filters are not supported"));
  }
  std::size_t eq = p.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level_filter(p)) return Directive{std::string(), *level};
    if (valid_target(p)) return Directive{std::string(p), log::LevelFilter::Trace};
    return unexpected(fmt::format(
        "`{}` is neither a level (off, error, warn, info, debug, trace) nor a target (module path like a::b)", p));
  }
  std::string_view target = trim(p.substr(0, eq));
  std::string_view level = trim(p.substr(eq + 1));
  if (target.empty()) return unexpected(std::string("missing target before `=`"));
  if (!valid_target(target)) return unexpected(fmt::format("invalid target `{}` (expected a module path like a::b)", target));
  auto parsed = parse_level_filter(level);
  if (!parsed) {
    return unexpected(fmt::format("invalid level `{}` (expected off, error, warn, info, debug or trace)", level));
  }
  return Directive{std::string(target), *parsed};
}

bool target_matches(std::string_view prefix, std::string_view target) noexcept {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

DirectiveFilter::DirectiveFilter(std::initializer_list<Directive> directives) {
  for (const auto& d : directives) add(d);
}

DirectiveFilter DirectiveFilter::parse(std::string_view spec, const InvalidFn& on_invalid) {
  DirectiveFilter filter;
  for_each_piece(spec, [&](std::string_view piece) {
    std::string_view p = trim(piece);
    if (p.empty()) return;
    auto d = parse_directive(p);
    if (d) {
      filter.add(std::move(*d));
    } else if (on_invalid) {
      on_invalid(p, d.error());
    }
  });
  return filter;
}

void DirectiveFilter::add(Directive directive) {
  for (auto& d : directives_) {
    if (d.target == directive.target) {
      d.level = directive.level;
      return;
    }
  }
  // Longest (most specific) target first; the default directive last.
  auto pos = std::find_if(directives_.begin(), directives_.end(),
                          [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(pos, std::move(directive));
}

bool DirectiveFilter::enabled(log::Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return log::passes(level, d.level);
  }
  return false;
}

log::LevelFilter DirectiveFilter::max_level() const noexcept {
  auto max = log::LevelFilter::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

std::optional<Directive> find_target_directive(std::string_view spec, std::string_view target) {
  std::vector<std::string_view> pieces;
  for_each_piece(spec, [&](std::string_view piece) { pieces.push_back(piece); });
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = trim(*it);
    if (directive_name(piece) != target) continue;
    if (auto d = parse_directive(piece)) return std::move(*d);
  }
  return std::nullopt;
}

OutputFilters build_output_filters(std::optional<std::string_view> env_value,
                                   const std::function<void(std::string_view)>& stderr_line) {
  OutputFilters filters;
  std::optional<Directive> user;
  if (env_value) {
    filters.stdout_filter = DirectiveFilter::parse(*env_value, [&](std::string_view piece, std::string_view reason) {
      if (stderr_line) stderr_line(fmt::format("ignoring `{}`: {}", piece, reason));
    });
    // A variable without any valid directive (empty, blank or all invalid)
    // shows errors rather than nothing.
    if (filters.stdout_filter.directives().empty()) {
      filters.stdout_filter.add(Directive{std::string(), log::LevelFilter::Error});
    }
    user = find_target_directive(*env_value, kQuicUdpTarget);
  } else {
    filters.stdout_filter.add(Directive{std::string(), log::LevelFilter::Trace});
  }
  Directive quic_error{std::string(kQuicUdpTarget), log::LevelFilter::Error};
  // With a user directive the standard-output filter already holds it.
  if (!user) filters.stdout_filter.add(quic_error);
  filters.broadcast_filter.add(Directive{std::string(), log::LevelFilter::Trace});
  filters.broadcast_filter.add(user ? *user : quic_error);
  return filters;
}

bool ansi_from_no_color(const char* no_color) noexcept {
  if (no_color == nullptr) return true;
  std::string_view v(no_color);
  if (check_utf8(v)) return true;  // not valid UTF-8: counts as unset
  return v.empty();
}

// ---- Line format ------------------------------------------------------------

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

void paint(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  if (ansi) {
    out += style;
    out += text;
    out += kReset;
  } else {
    out += text;
  }
}

std::string_view padded_level(log::Level level) noexcept {
  switch (level) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return " INFO";
    case log::Level::Warn: return " WARN";
    case log::Level::Error: return "ERROR";
  }
  return " INFO";
}

std::string_view level_colour(log::Level level) noexcept {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";  // purple
    case log::Level::Debug: return "\x1b[34m";  // blue
    case log::Level::Info: return "\x1b[32m";   // green
    case log::Level::Warn: return "\x1b[33m";   // yellow
    case log::Level::Error: return "\x1b[31m";  // red
  }
  return "";
}

// The fields of an event or a span: " "-separated, text values quoted.
class FieldWriter {
 public:
  FieldWriter(std::string& out, bool ansi) : out_(out), ansi_(ansi) {}

  void message(std::string_view text) {
    pad();
    out_ += text;
  }

  void field(std::string_view key, std::string_view value, log::FieldKind kind) {
    if (key.substr(0, 4) == "log.") return;
    if (key == "message") {
      message(value);
      return;
    }
    pad();
    paint(out_, ansi_, kItalic, key);
    paint(out_, ansi_, kDim, "=");
    if (kind == log::FieldKind::Text) {
      out_ += quote_debug(value);
    } else {
      out_ += value;
    }
  }

 private:
  void pad() {
    if (empty_) {
      empty_ = false;
    } else {
      out_.push_back(' ');
    }
  }

  std::string& out_;
  bool ansi_;
  bool empty_ = true;
};

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, const log::Event& event, bool ansi,
                        const log::Span* innermost, const std::function<bool(const log::Span&)>& show_span) {
  std::string out;
  out.reserve(96 + event.message.size());
  paint(out, ansi, kDim, api::format_rfc3339_micros(time));
  out.push_back(' ');
  paint(out, ansi, level_colour(event.level), padded_level(event.level));
  out.push_back(' ');

  if (innermost != nullptr) {
    std::vector<const log::Span*> chain;
    for (const log::Span* s = innermost; s != nullptr; s = s->parent()) {
      if (!show_span || show_span(*s)) chain.push_back(s);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const log::Span& s = **it;
      paint(out, ansi, kBold, s.name());
      if (!s.fields().empty()) {
        paint(out, ansi, kBold, "{");
        FieldWriter fw(out, ansi);
        for (const auto& f : s.fields()) fw.field(f.key, f.value, f.kind);
        paint(out, ansi, kBold, "}");
      }
      paint(out, ansi, kDim, ":");
    }
    if (!chain.empty()) out.push_back(' ');
  }

  paint(out, ansi, kDim, event.target);
  paint(out, ansi, kDim, ":");
  out.push_back(' ');

  FieldWriter fw(out, ansi);
  if (!event.message.empty()) fw.message(event.message);
  for (const auto& f : event.fields) fw.field(f.key, f.value, f.kind);
  out.push_back('\n');
  return out;
}

// ---- Queue ------------------------------------------------------------------

LineQueue::LineQueue(std::size_t capacity) {
  std::size_t cap = 1;
  while (cap < capacity) cap <<= 1;
  cells_ = static_cast<Cell*>(std::calloc(cap, sizeof(Cell)));
  if (cells_ == nullptr) throw std::bad_alloc();
  mask_ = cap - 1;
}

LineQueue::~LineQueue() {
  // Lines pushed and never popped.
  const std::size_t end = enqueue_pos_.load(std::memory_order_acquire);
  for (std::size_t pos = dequeue_pos_.load(std::memory_order_acquire); pos != end; ++pos) {
    const std::size_t index = pos & mask_;
    if (seq(index, std::memory_order_acquire) == pos + 1) std::destroy_at(&value(index));
  }
  std::free(cells_);
}

std::size_t LineQueue::seq(std::size_t index, std::memory_order order) const noexcept {
  return std::atomic_ref<std::size_t>(cells_[index].seq_from_index).load(order) + index;
}

void LineQueue::set_seq(std::size_t index, std::size_t seq, std::memory_order order) noexcept {
  std::atomic_ref<std::size_t>(cells_[index].seq_from_index).store(seq - index, order);
}

std::string& LineQueue::value(std::size_t index) noexcept {
  return *std::launder(reinterpret_cast<std::string*>(cells_[index].value));
}

bool LineQueue::try_push(std::string& line) noexcept {
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t s = seq(pos & mask_, std::memory_order_acquire);
    auto dif = static_cast<std::intptr_t>(s) - static_cast<std::intptr_t>(pos);
    if (dif == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      return false;  // full
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
  const std::size_t index = pos & mask_;
  std::construct_at(reinterpret_cast<std::string*>(cells_[index].value), std::move(line));
  set_seq(index, pos + 1, std::memory_order_release);
  return true;
}

bool LineQueue::try_pop(std::string& out) noexcept {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t s = seq(pos & mask_, std::memory_order_acquire);
    auto dif = static_cast<std::intptr_t>(s) - static_cast<std::intptr_t>(pos + 1);
    if (dif == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      return false;  // empty
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
  const std::size_t index = pos & mask_;
  std::string& line = value(index);
  out = std::move(line);
  std::destroy_at(&line);
  set_seq(index, pos + mask_ + 1, std::memory_order_release);
  return true;
}

bool LineQueue::has_item() const noexcept {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  return seq(pos & mask_, std::memory_order_acquire) == pos + 1;
}

// ---- Writer -----------------------------------------------------------------

namespace {

constexpr std::size_t kBatchBytes = 64 * 1024;

std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void write_stdout(std::string_view batch) {
  std::fwrite(batch.data(), 1, batch.size(), stdout);
  std::fflush(stdout);
}

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::shared_ptr<LineWriter> LineWriter::create(std::size_t capacity, Output output) {
  return std::shared_ptr<LineWriter>(new LineWriter(capacity, std::move(output)));
}

LineWriter::LineWriter(std::size_t capacity, Output output)
    : queue_(capacity), output_(output ? std::move(output) : Output(&write_stdout)) {}

LineWriter::~LineWriter() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      stop();
    }
  }
}

void LineWriter::start() {
  std::lock_guard lock(stop_mu_);
  if (started_ || stopped_) return;
  // The thread keeps the writer alive, also when it is left behind by stop().
  thread_ = std::thread([self = shared_from_this()] { self->run(); });
  started_ = true;
}

bool LineWriter::push(std::string line) noexcept {
  if (stop_.load(std::memory_order_relaxed) || !queue_.try_push(line)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed)) {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
  }
  return true;
}

void LineWriter::run() noexcept {
  // Linux keeps at most 15 bytes of a thread's name.
  std::string name(kWriterThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());

  std::string batch;
  std::string line;
  for (;;) {
    while (batch.size() < kBatchBytes && queue_.try_pop(line)) batch += line;
    if (!batch.empty()) {
      if (stop_.load(std::memory_order_acquire) &&
          steady_now_ns() > stop_deadline_ns_.load(std::memory_order_relaxed)) {
        break;  // out of time: the rest is lost
      }
      try {
        output_(batch);
      } catch (...) {
      }
      batch.clear();
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) break;
    std::uint32_t ticket = signal_.load(std::memory_order_acquire);
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queue_.has_item() || stop_.load(std::memory_order_acquire)) {
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    signal_.wait(ticket, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(done_mu_);
    finished_ = true;
  }
  done_cv_.notify_all();
}

bool LineWriter::stop(std::chrono::milliseconds handover, std::chrono::milliseconds drain) noexcept {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return stop_result_;
  stopped_ = true;
  stop_deadline_ns_.store(steady_now_ns() + std::chrono::nanoseconds(drain).count(), std::memory_order_relaxed);
  stop_.store(true, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_all();
  if (!thread_.joinable()) {
    stop_result_ = true;
    return true;
  }
  bool finished;
  {
    std::unique_lock done(done_mu_);
    finished = done_cv_.wait_for(done, handover + drain, [this] { return finished_; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
  stop_result_ = finished;
  return finished;
}

// ---- Pipeline ---------------------------------------------------------------

namespace {

std::optional<std::string_view> env_view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

Pipeline::Pipeline(PipelineOptions options)
    : filters_(build_output_filters(env_view(options.filter_env),
                                    options.write_stderr ? options.write_stderr
                                                         : std::function<void(std::string_view)>(&write_stderr_line))),
      stdout_runtime_{options.mute_stdout},
      broadcast_runtime_{false},
      ansi_(options.ansi),
      clock_(options.clock ? options.clock : &std::chrono::system_clock::now),
      writer_(LineWriter::create(options.queue_capacity, std::move(options.write_stdout))),
      layer_(options.broadcast ? std::move(options.broadcast) : api::make_log_broadcast()) {
  if (options.start_writer) writer_->start();
}

Pipeline::~Pipeline() { writer_->stop(); }

bool Pipeline::stdout_enabled(log::Level level, std::string_view target) const noexcept {
  return stdout_runtime_.enabled(level) && filters_.stdout_filter.enabled(level, target);
}

bool Pipeline::broadcast_enabled(log::Level level, std::string_view target) const noexcept {
  return broadcast_runtime_.enabled(level) && filters_.broadcast_filter.enabled(level, target);
}

bool Pipeline::enabled(log::Level level, std::string_view target) const {
  return stdout_enabled(level, target) || (layer_.has_subscribers() && broadcast_enabled(level, target));
}

log::LevelFilter Pipeline::max_level_hint() const {
  auto out = std::min(filters_.stdout_filter.max_level(), stdout_runtime_.max_level_hint());
  auto bc = std::min(filters_.broadcast_filter.max_level(), broadcast_runtime_.max_level_hint());
  return std::max(out, bc);
}

void Pipeline::write(const log::Event& event) {
  try {
    if (stdout_enabled(event.level, event.target)) {
      const log::Span* span = log::Span::current();
      std::string line;
      if (span == nullptr) {
        line = format_line(clock_(), event, ansi_);
      } else {
        line = format_line(clock_(), event, ansi_, span,
                           [this](const log::Span& s) { return stdout_enabled(s.level(), s.target()); });
      }
      writer_->push(std::move(line));
    }
    if (broadcast_enabled(event.level, event.target)) layer_.on_event(event);
  } catch (...) {
    // Logging never fails the caller.
  }
}

}  // namespace logging

namespace {

[[noreturn]] void internal_failure(std::string_view message) {
  std::string text(message);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || check_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

LoggingHandles setup_logging(bool mute_stdout) {
  // 1. The broadcast channel (its first receiver dropped at once).
  api::LogSender broadcast = api::make_log_broadcast();

  logging::PipelineOptions options;
  options.filter_env = utf8_env(logging::kFilterEnv);       // 2.-4. filters
  options.ansi = logging::ansi_from_no_color(std::getenv("NO_COLOR"));  // 6.
  options.mute_stdout = mute_stdout;
  options.broadcast = broadcast;

  // 5. and 7.: the writer thread and the pipeline. The pipeline lives until
  // the process ends (events may come from any thread until exit).
  logging::Pipeline* pipeline = nullptr;
  try {
    pipeline = new logging::Pipeline(std::move(options));
  } catch (const std::system_error& e) {
    internal_failure(fmt::format("failed to spawn the non-blocking log writer thread: {}",
                                 IoError::from_errno(e.code().value()).to_string()));
  }

  // 8. Install as the process-wide default.
  if (!log::try_set_sink(pipeline)) internal_failure("failed to set global default subscriber");

  return LoggingHandles{std::move(broadcast), LogWriterGuard(pipeline->writer())};
}

}  // namespace quarn
