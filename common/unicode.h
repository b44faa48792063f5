#pragma once
// Unicode case helpers for UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Decodes the well-formed UTF-8 sequence at text[i] into `cp` and returns its
// length, or 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF included). `i` must be inside the text.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept;

// Appends the UTF-8 form of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

// True when the text holds an upper-case letter (ASCII or any Unicode
// upper-case letter). Bytes that are not valid UTF-8 are ignored.
bool has_unicode_upper(std::string_view text) noexcept;

// Removes Unicode white space (the White_Space property: ASCII tab, line
// feed, vertical tab, form feed, carriage return and space, NEL, NBSP and the
// space characters of the U+1680, U+2000 and U+3000 blocks) from both ends,
// or from the start only. Never allocates.
std::string_view trim_unicode_space(std::string_view text) noexcept;
std::string_view trim_unicode_space_start(std::string_view text) noexcept;

// Full Unicode lower-casing of UTF-8 text. Invalid bytes are kept unchanged.
std::string unicode_lower(std::string_view text);

// Full Unicode upper-casing of UTF-8 text (special mappings such as U+00DF to
// "SS" included). Invalid bytes are kept unchanged.
std::string unicode_upper(std::string_view text);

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

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace quarn
