#pragma once
// Unicode case helpers for UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// True when the text holds an upper-case letter (ASCII or any Unicode
// upper-case letter). Bytes that are not valid UTF-8 are ignored.
bool has_unicode_upper(std::string_view text) noexcept;

// Full Unicode lower-casing of UTF-8 text. Invalid bytes are kept unchanged.
std::string unicode_lower(std::string_view text);

// Where UTF-8 text first goes wrong: the length of the valid prefix and the
// length of the invalid sequence found there (absent when the input ends in
// the middle of an otherwise valid sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 3" or
  // "incomplete utf-8 byte sequence from index 5".
  std::string to_string() const;
};

// Checks that the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF). Nothing when they are.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;

}  // namespace quarn
