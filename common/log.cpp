#include "common/log.h"

#include <atomic>
#include <cstdio>

namespace quarn::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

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

void set_sink(Sink* sink) noexcept { g_sink.store(sink, std::memory_order_release); }

bool enabled(Level level, std::string_view target) noexcept {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr) return level >= Level::Warn;
  return s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr) {
    if (s->enabled(level, target)) s->write(Event{level, target, message, fields});
    return;
  }
  if (level < Level::Warn) return;
  std::string line = fmt::format("{} {}: {}", level_name(level), target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quarn::log
