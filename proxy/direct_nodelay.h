#pragma once
// The desktop override of TCP_NODELAY for DIRECT outbound connections.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarn {

// Name of the environment variable that overrides the DIRECT outbound's
// TCP_NODELAY setting ("0" or "1").
inline constexpr std::string_view kDirectTcpNodelayEnv = "QUARN_DIRECT_TCP_NODELAY";

// Reads QUARN_DIRECT_TCP_NODELAY the first time it is called and keeps the
// outcome (a value, no value, or an error) for every later call of the
// process. Returns the override when one is set, otherwise `configured` (the
// runtime tuning's direct-nodelay). An invalid override is an error text:
// "QUARN_DIRECT_TCP_NODELAY must be valid UTF-8" or
// "QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"...\"".
Result<bool, std::string> initialize_desktop_direct_tcp_nodelay(bool configured);

namespace detail {
// The override a raw variable value stands for (nothing when unset); no
// caching, no logging.
Result<std::optional<bool>, std::string> parse_direct_tcp_nodelay_override(std::optional<std::string_view> raw);
}  // namespace detail

}  // namespace quarn
