#pragma once
// Percent-encoding as URLs and query strings carry it.

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The value of a hexadecimal digit, or -1.
int hex_digit_value(char c) noexcept;
// %XX escapes decoded strictly: nothing when an escape is cut short or not
// hexadecimal, or when the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view s);
// Form decoding (a query string's keys and values): '+' is a space, valid
// %XX escapes are decoded, anything else is kept as it is. Bytes, not
// checked for UTF-8.
std::string form_decode(std::string_view s);
// One URL path segment: every byte but the unreserved ones (ASCII letters,
// digits, "-", ".", "_", "~") as %XX.
std::string percent_encode_path_segment(std::string_view s);

}  // namespace quarn
