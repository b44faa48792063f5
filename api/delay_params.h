#pragma once
// The query of the delay-test routes and of a provider's health check:
// the test URL, the time-out, the expected statuses and the force flag.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/request.h"
#include "common/result.h"

namespace quarn::api {

struct DelayParams {
  std::optional<std::string> url;
  std::optional<std::string> timeout;
  std::optional<std::string> expected;
  // Written "true" or "false"; false when absent.
  bool force = false;
};

// Reads the query string (other keys are ignored). A repeated "url",
// "timeout", "expected" or "force", a "force" other than "true" or
// "false", or a query that does not decode is answered 400 in plain text.
Result<DelayParams, ApiResponse> read_delay_params(std::string_view query);

// The time-out: "timeout" trimmed is a decimal integer (an optional leading
// '+') from 1 to 65535 milliseconds, and "url" is present and not blank.
// Otherwise 400 {"message":"Body invalid"}. The URL itself stays untrimmed.
Result<std::chrono::milliseconds, ApiResponse> parse_delay_params(const DelayParams& params);

}  // namespace quarn::api
