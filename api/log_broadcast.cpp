#include "api/log_broadcast.h"

namespace quarn::api {

LogSender make_log_broadcast() {
  auto sender = std::make_shared<BroadcastSender<LogMessage>>(kLogBroadcastCapacity);
  // The channel is created with one receiver, dropped at once.
  { auto first = sender->subscribe(); }
  return sender;
}

void MessageVisitor::record_str(std::string_view name, std::string_view value) {
  if (log::needs_escape(value)) {
    record_value(name, log::escape(value));
  } else {
    record_value(name, value);
  }
}

void MessageVisitor::record_debug(std::string_view name, std::string_view rendered) {
  record_value(name, rendered);
}

void MessageVisitor::record(const log::Field& field) {
  if (field.kind == log::FieldKind::Text) {
    record_str(field.key, field.value);
  } else {
    record_debug(field.key, field.value);
  }
}

void MessageVisitor::record_value(std::string_view name, std::string_view value) {
  if (name == "message") {
    message_.assign(value);
    return;
  }
  if (name == "log.file") return;
  fields_.push_back(' ');
  fields_ += name;
  fields_.push_back('=');
  fields_ += value;
}

std::string build_payload(std::string_view message, std::initializer_list<log::Field> fields) {
  MessageVisitor visitor;
  // The formatted message comes first and renders as its plain text.
  visitor.record_debug("message", message);
  for (const auto& f : fields) visitor.record(f);
  return visitor.payload();
}

LogBroadcastLayer::LogBroadcastLayer(LogSender sender, Clock clock) : sender_(std::move(sender)), clock_(clock) {}

void LogBroadcastLayer::on_event(const log::Event& event) const noexcept {
  if (!has_subscribers()) return;
  try {
    LogMessage msg{log_level_of(event.level), build_payload(event.message, event.fields), clock_()};
    sender_->send(std::move(msg));
  } catch (...) {
    // No failure of the broadcast reaches the code that logs.
  }
}

}  // namespace quarn::api
