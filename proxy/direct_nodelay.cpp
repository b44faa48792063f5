/*
 * Resolves the TCP_NODELAY setting for DIRECT sockets from an environment variable and a
 * configured fallback. The parser is kept apart from the process-wide cache, so it can be run on
 * different inputs.
 */
#include "proxy/direct_nodelay.h"

#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "common/unicode.h"

namespace quarn {

namespace {

constexpr std::string_view kDirectNodelayTarget = "quarn_proxy::direct";

struct OverrideState {
  std::optional<bool> value;
  std::optional<std::string> error;
};

const OverrideState& override_state() {
  // A function-local static is initialised once even when threads race here, so the variable is
  // read and the outcome logged a single time.
  static const OverrideState state = [] {
    const char* raw = std::getenv(kDirectTcpNodelayEnv.data());
    OverrideState s;
    auto parsed = detail::parse_direct_tcp_nodelay_override(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    if (!parsed) {
      s.error = std::move(parsed).error();
      return s;
    }
    s.value = *parsed;
    if (s.value) {
      log::emit(log::Level::Info, kDirectNodelayTarget, "validated desktop DIRECT outbound TCP_NODELAY environment override",
                {log::field("environment_override", *s.value)});
    } else {
      log::emit(log::Level::Info, kDirectNodelayTarget,
                "desktop DIRECT outbound TCP_NODELAY environment override is unset; effective values follow "
                "runtime configuration");
    }
    return s;
  }();
  return state;
}

}  // namespace

namespace detail {

// Matching is exact: "true", " 1" and a variable set to nothing are errors, while an unset one is
// no override.
Result<std::optional<bool>, std::string> parse_direct_tcp_nodelay_override(std::optional<std::string_view> raw) {
  if (!raw) return std::optional<bool>();
  if (check_utf8(*raw)) return unexpected(std::string(kDirectTcpNodelayEnv) + " must be valid UTF-8");
  if (*raw == "0") return std::optional<bool>(false);
  if (*raw == "1") return std::optional<bool>(true);
  return unexpected(std::string(kDirectTcpNodelayEnv) + " must be 0 or 1, got " + quote_debug(*raw));
}

}  // namespace detail

Result<bool, std::string> initialize_desktop_direct_tcp_nodelay(bool configured) {
  const OverrideState& s = override_state();
  // The stored error wins over a usable `configured`, on later calls as well.
  if (s.error) return unexpected(*s.error);
  return s.value.value_or(configured);
}

}  // namespace quarn
