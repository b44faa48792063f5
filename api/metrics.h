#pragma once
// The Prometheus text the controller's /metrics serves (private to api/),
// written by hand: families in the order they are started, each with its
// HELP and TYPE lines, counters sampled under the name with "_total", the
// text ended by "# EOF".

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::api {

enum class MetricType : std::uint8_t { Counter, Gauge };

class MetricsText {
 public:
  using Label = std::pair<std::string_view, std::string_view>;

  // Starts a family; `help` is printed with a period added.
  void family(std::string_view name, MetricType type, std::string_view help);
  // One sample of the current family. Label values are escaped (backslash,
  // double quote, line feed).
  void sample(std::initializer_list<Label> labels, std::uint64_t value);
  std::string finish() &&;

 private:
  std::string out_;
  std::string name_;
  bool counter_ = false;
};

}  // namespace quarn::api
