/*
 * Turns the query of a delay test into checked parameters in two steps that callers run in order.
 * read_delay_params copies the known keys as text and refuses what cannot be read unambiguously;
 * parse_delay_params then judges the URL's presence and converts the time-out. Each failure is a
 * ready 400 reply in the error side of the result.
 */
#include "api/delay_params.h"

#include <array>

#include "common/text.h"

namespace quarn::api {

namespace {

constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";

}  // namespace

Result<DelayParams, ApiResponse> read_delay_params(std::string_view query) {
  std::string error;
  auto map = parse_query(query, &error);
  if (!map) return unexpected(text_reply(400, error));
  static constexpr std::array<std::string_view, 4> kKeys = {"url", "timeout", "expected", "force"};
  for (std::string_view key : kKeys) {
    if (map->is_repeated(key)) {
      return unexpected(text_reply(400, std::string(kQueryRefused) + "duplicate field `" + std::string(key) + "`"));
    }
  }
  DelayParams out;
  if (const auto* v = map->find("url")) out.url = *v;
  if (const auto* v = map->find("timeout")) out.timeout = *v;
  if (const auto* v = map->find("expected")) out.expected = *v;
  if (const auto* v = map->find("force")) {
    if (*v == "true") {
      out.force = true;
    } else if (*v != "false") {
      return unexpected(text_reply(400, std::string(kQueryRefused) + "force: provided string was not `true` or `false`"));
    }
  }
  return out;
}

Result<std::chrono::milliseconds, ApiResponse> parse_delay_params(const DelayParams& params) {
  auto invalid = [] { return unexpected(msg_err(400, "Body invalid")); };
  if (!params.url || trim(*params.url).empty()) return invalid();
  if (!params.timeout) return invalid();
  std::string_view t = trim(*params.timeout);
  // One sign is dropped, so "+500" gives 500, while "++5" fails at the digit test and a lone "+"
  // at the empty test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return invalid();
  std::uint32_t ms = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return invalid();
    ms = ms * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps ms at 65535 or less before the next multiplication, so it
    // never passes 655359 and a long digit string cannot wrap round.
    if (ms > 65535) return invalid();
  }
  if (ms < 1 || ms > 65535) return invalid();
  return std::chrono::milliseconds(ms);
}

}  // namespace quarn::api
