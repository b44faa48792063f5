#pragma once
// Structured log events. Each event has a level, a target (the component's
// module path, e.g. "quarn_common::socket_protect"), a plain lower-case
// message and optional fields. The logging set-up installs the sink that
// filters and writes them; before that, warnings and errors go to stderr.
//
// Cost of a disabled event: `enabled` first compares the level with the
// process-wide maximum level (one relaxed atomic load), so that levels no
// output can show are rejected before the sink is consulted. The maximum is
// cached: the sink reports it through `Sink::max_level_hint`, and whoever
// changes what the sink lets through (the runtime log level) calls
// `rebuild_interest()` afterwards.

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarn::log {

enum class Level : unsigned char { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view level_name(Level level) noexcept;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// The most verbose level a filter lets through. Numbered like the runtime
// log level: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
enum class LevelFilter : unsigned char { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
std::string_view level_filter_name(LevelFilter filter) noexcept;  // "off", "error", ... "trace"

// The rank of a level: ERROR 1, WARN 2, INFO 3, DEBUG 4, TRACE 5.
constexpr unsigned char verbosity(Level level) noexcept {
  return static_cast<unsigned char>(5 - static_cast<unsigned char>(level));
}
// True when the filter lets events of the level through.
constexpr bool passes(Level level, LevelFilter filter) noexcept {
  return verbosity(level) <= static_cast<unsigned char>(filter);
}

// How a field's value was recorded. Text values are written quoted (with
// escapes) on standard output and unchanged in the log broadcast; other
// values (numbers, booleans, pre-rendered debug forms) are written as they are.
enum class FieldKind : unsigned char { Text, Value };

struct Field {
  std::string_view key;
  std::string value;
  FieldKind kind = FieldKind::Text;
};

// A field from any value: text (anything convertible to std::string_view)
// becomes a text field, everything else is formatted with fmt ("{}") and
// becomes a value field: field("addr", addr_text), field("port", 7890).
template <class T>
Field field(std::string_view key, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{key, std::string(std::string_view(value)), FieldKind::Text};
  } else {
    return Field{key, fmt::format("{}", value), FieldKind::Value};
  }
}
// A text written in its debug form (in double quotes with escapes) on every
// output, as when a text is recorded as a debug value.
Field debug_text(std::string_view key, std::string_view text);

// Outside text (names and values chosen by clients, servers or files) made
// safe for one log line: control characters (C0, DEL and C1, so also ESC and
// every line break) and bytes that are not UTF-8 become visible escapes
// (\n, \r, \t, \0, \u{1b}, \xff); everything else stays as it is. The
// result holds no control character, so escaping twice changes nothing.
// `emit` passes every message through it on its way to the sink, and the
// writers of field values do the same, so no outside text can start a line
// of its own or send a terminal escape sequence.
std::string escape(std::string_view text);
// True when escape would change the text.
bool needs_escape(std::string_view text) noexcept;

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap pre-check so that callers can skip building messages.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
  // The most verbose level `enabled` can accept at the moment; used for the
  // cached global maximum level (see rebuild_interest).
  virtual LevelFilter max_level_hint() const { return LevelFilter::Trace; }
};

// Installs the process-wide sink (nullptr restores the stderr fallback) and
// rebuilds the cached interest. Returns once no other thread is still
// writing to the sink it replaced, which may then be destroyed. Not to be
// called from inside a sink's own `write`.
void set_sink(Sink* sink) noexcept;
// Installs the sink only when none is installed; false otherwise.
bool try_set_sink(Sink* sink) noexcept;
// The installed sink, or nullptr.
Sink* installed_sink() noexcept;

// Recomputes the cached global maximum level from the installed sink's
// max_level_hint. Call after changing anything that changes the hint.
void rebuild_interest() noexcept;
// The cached global maximum level.
LevelFilter max_level() noexcept;

namespace detail {
extern std::atomic<unsigned char> g_max_verbosity;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  if (verbosity(level) > detail::g_max_verbosity.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  emit(level, target, msg);
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, f, std::forward<Args>(args)...);
}

// A span: a named scope with fields. Events logged on this thread while the
// span is alive are shown inside it on standard output ("name{a=1}: ...").
// A span is entered only when its level and target are enabled.
//
// Spans are synchronous: create and destroy a span on the same thread, and
// never keep one alive across a co_await (the enclosing-span list is per
// thread).
class Span {
 public:
  struct OwnedField {
    std::string key;
    std::string value;
    FieldKind kind;
  };

  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool entered() const noexcept { return entered_; }
  Level level() const noexcept { return level_; }
  const std::string& target() const noexcept { return target_; }
  const std::string& name() const noexcept { return name_; }
  const std::vector<OwnedField>& fields() const noexcept { return fields_; }
  // The enclosing span, or nullptr.
  const Span* parent() const noexcept { return parent_; }

  // The innermost entered span of the calling thread, or nullptr.
  static const Span* current() noexcept;

 private:
  Level level_;
  bool entered_ = false;
  mutable const Span* parent_ = nullptr;
  std::string target_;
  std::string name_;
  std::vector<OwnedField> fields_;
};

}  // namespace quarn::log
