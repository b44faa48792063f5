#pragma once
// The log broadcast: every log event that passes the broadcast output's
// filter becomes a LogMessage on a 128-slot broadcast channel, from which the
// controller API's /logs stream and the terminal UI subscribe.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "api/log_level.h"
#include "common/broadcast.h"
#include "common/log.h"

namespace quarn::api {

inline constexpr std::size_t kLogBroadcastCapacity = 128;

using LogSender = std::shared_ptr<BroadcastSender<LogMessage>>;
using LogReceiver = BroadcastReceiver<LogMessage>;

// A new log broadcast channel of 128 messages without receivers (the
// receiver created with it is dropped at once); subscribe through the sender.
LogSender make_log_broadcast();

// Collects the message text and the field text of one event.
class MessageVisitor {
 public:
  // A text value: taken unchanged.
  void record_str(std::string_view name, std::string_view value);
  // A value in its debug rendering (numbers, booleans, quoted texts...).
  void record_debug(std::string_view name, std::string_view rendered);
  // Dispatches on the field's kind (Text: record_str, Value: record_debug).
  void record(const log::Field& field);

  const std::string& message() const noexcept { return message_; }
  const std::string& fields() const noexcept { return fields_; }
  // The message text immediately followed by the field text.
  std::string payload() const { return message_ + fields_; }

 private:
  void record_value(std::string_view name, std::string_view value);

  std::string message_;
  std::string fields_;
};

// The payload of an event: its message, then " name=value" for every field
// but "log.file"; a field named "message" replaces the message text.
std::string build_payload(std::string_view message, std::initializer_list<log::Field> fields);

class LogBroadcastLayer {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  explicit LogBroadcastLayer(LogSender sender, Clock clock = &std::chrono::system_clock::now);

  // True when the channel has a receiver at this moment.
  bool has_subscribers() const noexcept { return sender_ && sender_->receiver_count() > 0; }

  // For an event that passed this output's filter: with no receiver nothing
  // is formatted or sent; otherwise the LogMessage (type from the level,
  // payload from message and fields, time now in UTC) is sent. Never fails.
  void on_event(const log::Event& event) const noexcept;

  const LogSender& sender() const noexcept { return sender_; }

 private:
  LogSender sender_;
  Clock clock_;
};

}  // namespace quarn::api
