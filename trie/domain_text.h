#pragma once
// Text helpers for domain patterns and host names: white-space trimming and
// pattern normalisation (lower-casing comes from common/unicode.h). Byte
// strings need not be valid UTF-8; bytes that do not form a valid sequence are
// passed through unchanged.

#include <string>
#include <string_view>

namespace quarn::domain_text {

// Removes Unicode white space (the White_Space property: ASCII tab, line feed,
// vertical tab, form feed, carriage return and space, NEL, NBSP and the
// space characters of the U+1680, U+2000 and U+3000 blocks) from both ends.
// Never allocates.
inline std::string_view trim_space(std::string_view text) noexcept;

// trim_space() for texts that may start or end with white space.
std::string_view trim_space_slow(std::string_view text) noexcept;

inline std::string_view trim_space(std::string_view text) noexcept {
  // Fast path: printable ASCII at both ends (the usual host name).
  const auto printable = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  return trim_space_slow(text);
}

// Removes every trailing '.'.
constexpr std::string_view strip_trailing_dots(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// The form in which a pattern is stored: trimmed, and lower-cased when it holds
// an upper-case character; otherwise left exactly as it is (so a text whose
// only cased letters are title-case ones, such as U+01C5, keeps them).
// `storage` receives the text when lower-casing was needed.
std::string_view normalize_pattern(std::string_view pattern, std::string& storage);

}  // namespace quarn::domain_text
