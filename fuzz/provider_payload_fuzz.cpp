// Rule-provider payloads: every format and behaviour over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "config/rule_payload.h"

// Spends the first byte on choosing behaviour and format, then parses the remaining bytes as the
// payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace quarn;
  const std::uint8_t selector = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto behavior = static_cast<RuleSetBehavior>(selector % 3);
  std::optional<RuleSetFormat> format;
  // Dividing by 3 first varies the format separately from the behaviour: selector 7 gives
  // behaviour 1 and 7 / 3 = 2, Text. Case 0 leaves the format unset.
  switch ((selector / 3) % 4) {
    case 0: break;
    case 1: format = RuleSetFormat::Yaml; break;
    case 2: format = RuleSetFormat::Text; break;
    default: format = RuleSetFormat::Mrs; break;
  }
  static const ParserContext context;
  auto set = config::parse_bytes_to_ruleset_with_format(bytes, behavior, format, context);
  if (set) (void)(*set)->len();
  return 0;
}
