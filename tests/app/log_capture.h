/*
 * Constructing the sink installs it as the program's log sink and destroying it clears that slot,
 * so a test captures events while the sink is in scope. Events are copied into owned strings, and
 * readers get copies made under the mutex that writers take, so threads may log while a test
 * reads.
 */
#pragma once
// A log sink that records every event, for tests.

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace quarn::testing_support {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  bool has_field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return true;
    }
    return false;
  }
};

class CaptureSink final : public log::Sink {
 public:
  CaptureSink() { log::set_sink(this); }
  // Sets the slot to null and does not bring back an earlier sink, so sinks must follow one
  // another, not nest.
  ~CaptureSink() override { log::set_sink(nullptr); }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.key), f.value);
    // The copy is built before locking, so the lock covers just the append.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(c));
  }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

}  // namespace quarn::testing_support
