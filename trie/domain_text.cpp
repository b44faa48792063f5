#include "trie/domain_text.h"

#include "common/unicode.h"

namespace quarn::domain_text {

std::string_view trim_space_slow(std::string_view text) noexcept { return trim_unicode_space(text); }

std::string_view normalize_pattern(std::string_view pattern, std::string& storage) {
  std::string_view text = trim_space(pattern);
  if (!has_unicode_upper(text)) return text;
  storage = unicode_lower(text);
  return storage;
}

}  // namespace quarn::domain_text
