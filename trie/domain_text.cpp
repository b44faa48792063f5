#include "trie/domain_text.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/unicode.h"

namespace quarn::domain_text {
namespace {

// Length of the white-space character at the start of `text`, or 0.
std::size_t space_prefix(std::string_view t) noexcept {
  if (t.empty()) return 0;
  const auto b = static_cast<unsigned char>(t[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
  if (t.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(t[1]);
  const auto b2 = static_cast<unsigned char>(t[2]);
  if (b == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b == 0xE2 && b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b == 0xE2) return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
  if (b == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character at the end of `text`, or 0. Lead bytes
// never occur inside a sequence, so matching the whole suffix is enough.
std::size_t space_suffix(std::string_view t) noexcept {
  if (t.empty()) return 0;
  const auto last = static_cast<unsigned char>(t.back());
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  if (t.size() >= 2 && space_prefix(t.substr(t.size() - 2)) == 2) return 2;
  if (t.size() >= 3 && space_prefix(t.substr(t.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view trim_space_slow(std::string_view text) noexcept {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string_view normalize_pattern(std::string_view pattern, std::string& storage) {
  std::string_view text = trim_space(pattern);
  if (!has_unicode_upper(text)) return text;
  storage = unicode_lower(text);
  return storage;
}

}  // namespace quarn::domain_text
