#pragma once
// UUID text: the four standard forms of RFC 4122 (hyphenated, 32 plain
// digits, hyphenated in braces, and the "urn:uuid:" form), hexadecimal
// digits of either case.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarn {

using UuidBytes = std::array<std::uint8_t, 16>;

// The 16 bytes, or the reason the text is not a UUID, such as
// "invalid length: expected 32, 36, 38 or 45 characters, found 35" or
// "invalid character: expected a hexadecimal digit, found 'g' at 5".
Result<UuidBytes, std::string> parse_uuid_text(std::string_view text);

}  // namespace quarn
