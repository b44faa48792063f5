#pragma once
// Structured log events. Each event has a level, a target (the component's
// module path, e.g. "quarn_common::socket_protect"), a plain lower-case
// message and optional fields. The logging set-up installs the sink that
// filters and writes them; before that, warnings and errors go to stderr.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quarn::log {

enum class Level : unsigned char { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
std::string_view level_name(Level level) noexcept;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string_view key;
  std::string value;
};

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
};

// Installs the process-wide sink (nullptr restores the stderr fallback).
// The sink must outlive every event written while it is installed.
void set_sink(Sink* sink) noexcept;
bool enabled(Level level, std::string_view target) noexcept;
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

}  // namespace quarn::log
