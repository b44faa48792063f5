#include "api/metrics.h"

namespace quarn::api {

void MetricsText::family(std::string_view name, MetricType type, std::string_view help) {
  name_ = std::string(name);
  counter_ = type == MetricType::Counter;
  out_.append("# HELP ").append(name).append(" ").append(help).append(".\n");
  out_.append("# TYPE ").append(name).append(counter_ ? " counter\n" : " gauge\n");
}

void MetricsText::sample(std::initializer_list<Label> labels, std::uint64_t value) {
  out_.append(name_);
  if (counter_) out_.append("_total");
  if (labels.size() > 0) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, v] : labels) {
      if (!first) out_.push_back(',');
      first = false;
      out_.append(key).append("=\"");
      for (char c : v) {
        if (c == '\\') {
          out_.append("\\\\");
        } else if (c == '"') {
          out_.append("\\\"");
        } else if (c == '\n') {
          out_.append("\\n");
        } else {
          out_.push_back(c);
        }
      }
      out_.push_back('"');
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
  out_.append(std::to_string(value));
  out_.push_back('\n');
}

std::string MetricsText::finish() && {
  out_.append("# EOF\n");
  return std::move(out_);
}

}  // namespace quarn::api
