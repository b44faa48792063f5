#include "common/log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/sigpipe.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn::log {

namespace {

std::atomic<Sink*> g_sink{nullptr};

// Threads using the installed sink, counted in the slot of the epoch they
// entered in. A user counts itself in, then checks that the epoch has not
// moved meanwhile (else it tries again), and only then reads the sink.
// Replacing the sink stores the new one, moves the epoch on and waits until
// the old epoch's slot drains: whoever counted in before the move may hold
// the old sink and is waited for; whoever counts in after it reads the new
// one.
std::atomic<unsigned> g_sink_epoch{0};
std::atomic<std::uint32_t> g_sink_users[2]{};
std::mutex g_sink_change;

class SinkUse {
 public:
  SinkUse() noexcept {
    for (;;) {
      const unsigned epoch = g_sink_epoch.load();
      slot_ = &g_sink_users[epoch & 1U];
      slot_->fetch_add(1);
      if (g_sink_epoch.load() == epoch) break;
      slot_->fetch_sub(1);
    }
    sink_ = g_sink.load();
  }
  ~SinkUse() { slot_->fetch_sub(1); }
  SinkUse(const SinkUse&) = delete;
  SinkUse& operator=(const SinkUse&) = delete;
  Sink* get() const noexcept { return sink_; }

 private:
  std::atomic<std::uint32_t>* slot_ = nullptr;
  Sink* sink_ = nullptr;
};

// Called with g_sink_change held, after the new sink is stored.
void wait_for_old_sink_users() noexcept {
  const unsigned old_epoch = g_sink_epoch.fetch_add(1);
  std::atomic<std::uint32_t>& old_slot = g_sink_users[old_epoch & 1U];
  while (old_slot.load() != 0) std::this_thread::yield();
}

// Without a sink, warnings and errors go to stderr.
constexpr auto kFallbackMax = LevelFilter::Warn;

thread_local const Span* t_current_span = nullptr;

}  // namespace

namespace detail {

std::atomic<unsigned char> g_max_verbosity{static_cast<unsigned char>(kFallbackMax)};

bool enabled_slow(Level level, std::string_view target) noexcept {
  const SinkUse use;
  Sink* s = use.get();
  if (s == nullptr) return passes(level, kFallbackMax);
  return s->enabled(level, target);
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string_view level_filter_name(LevelFilter filter) noexcept {
  switch (filter) {
    case LevelFilter::Off: return "off";
    case LevelFilter::Error: return "error";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Info: return "info";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Trace: return "trace";
  }
  return "off";
}

Field debug_text(std::string_view key, std::string_view text) {
  return Field{key, quote_debug(text), FieldKind::Value};
}

void rebuild_interest() noexcept {
  Sink* s = g_sink.load(std::memory_order_acquire);
  LevelFilter max = s == nullptr ? kFallbackMax : s->max_level_hint();
  detail::g_max_verbosity.store(static_cast<unsigned char>(max), std::memory_order_relaxed);
}

LevelFilter max_level() noexcept {
  return static_cast<LevelFilter>(detail::g_max_verbosity.load(std::memory_order_relaxed));
}

void set_sink(Sink* sink) noexcept {
  const std::lock_guard lock(g_sink_change);
  g_sink.store(sink);
  rebuild_interest();
  wait_for_old_sink_users();
}

bool try_set_sink(Sink* sink) noexcept {
  const std::lock_guard lock(g_sink_change);
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink)) return false;
  rebuild_interest();
  return true;
}

Sink* installed_sink() noexcept { return g_sink.load(std::memory_order_acquire); }

namespace {

bool is_control(char32_t cp) noexcept { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

}  // namespace

bool needs_escape(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0 || is_control(cp)) return true;
    i += n;
  }
  return false;
}

std::string escape(std::string_view text) {
  if (!needs_escape(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  return out;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (verbosity(level) > detail::g_max_verbosity.load(std::memory_order_relaxed)) return;
  const SinkUse use;
  Sink* s = use.get();
  if (s != nullptr) {
    if (!s->enabled(level, target)) return;
    if (needs_escape(message)) {
      const std::string safe = escape(message);
      s->write(Event{level, target, safe, fields});
    } else {
      s->write(Event{level, target, message, fields});
    }
    return;
  }
  if (!passes(level, kFallbackMax)) return;
  std::string line = fmt::format("{} {}: {}", level_name(level), target, escape(message));
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, escape(f.value));
  line.push_back('\n');
  // Standard error may be a pipe whose reader has gone.
  const SigpipeGuard guard;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : level_(level) {
  if (!enabled(level, target)) return;
  target_.assign(target);
  name_.assign(name);
  fields_.reserve(fields.size());
  for (const auto& f : fields) fields_.push_back(OwnedField{std::string(f.key), f.value, f.kind});
  parent_ = t_current_span;
  t_current_span = this;
  entered_ = true;
}

Span::~Span() {
  if (!entered_) return;
  if (t_current_span == this) {
    t_current_span = parent_;
    return;
  }
  // Destroyed out of order (a span kept on the heap): unlink it.
  for (const Span* s = t_current_span; s != nullptr; s = s->parent_) {
    if (s->parent_ == this) {
      s->parent_ = parent_;
      return;
    }
  }
}

const Span* Span::current() noexcept { return t_current_span; }

}  // namespace quarn::log
