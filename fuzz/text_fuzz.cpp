// Text helpers on arbitrary bytes: integer parsing agrees with a simple
// reference, quoting and lower-casing never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/metadata.h"
#include "common/text.h"
#include "common/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = quarn::parse_int<std::uint16_t>(text);
  if (u) {
    // Accepted: optional "+", then digits only, value in range.
    std::string_view digits = text.substr(text[0] == '+' ? 1 : 0);
    unsigned long v = std::stoul(std::string(digits));
    if (v != *u) std::abort();
  }
  (void)quarn::parse_int<std::int32_t>(text);
  (void)quarn::quote_debug(text);
  std::string lower = quarn::unicode_lower(text);
  (void)quarn::has_unicode_upper(lower);
  (void)quarn::parse_tunnel_mode(text);
  (void)quarn::Metadata::lower_host(text);
  return 0;
}
