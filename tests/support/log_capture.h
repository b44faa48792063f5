/*
 * Makes itself the log sink for its own lifetime, copies each event it is given into a list
 * guarded by a mutex, and hands tests copies of the entries whose message matches.
 */
#pragma once
// Records the log events written while it is installed, for tests that
// check what was logged.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace quarn::test_support {

// Records every event while installed.
class LogCapture final : public log::Sink {
 public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
    std::vector<std::string> field_order;  // the fields' keys as logged
  };

  // Nested captures must end in reverse order, since the destructor puts back the sink found here,
  // whatever is installed by then.
  LogCapture() : previous_(log::installed_sink()) { log::set_sink(this); }
  ~LogCapture() override { log::set_sink(previous_); }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& event) override {
    Entry e{event.level, std::string(event.target), std::string(event.message), {}, {}};
    // A key logged twice, say k=1 then k=2, leaves only 2 in `fields` but stands twice in
    // `field_order`.
    for (const auto& f : event.fields) {
      e.fields[std::string(f.key)] = f.value;
      e.field_order.emplace_back(f.key);
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }
  std::vector<Entry> with_message(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // An empty prefix matches every entry, in the order they were stored.
  std::vector<Entry> starting_with(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.message.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

 private:
  log::Sink* previous_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quarn::test_support
