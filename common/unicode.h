#pragma once
// Unicode case helpers for UTF-8 text.

#include <string>
#include <string_view>

namespace quarn {

// True when the text holds an upper-case letter (ASCII or any Unicode
// upper-case letter). Bytes that are not valid UTF-8 are ignored.
bool has_unicode_upper(std::string_view text) noexcept;

// Full Unicode lower-casing of UTF-8 text. Invalid bytes are kept unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace quarn
