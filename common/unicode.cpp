#include "common/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace quarn {

namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

bool is_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  locale_t l = utf8_locale();
  return l != nullptr && iswupper_l(static_cast<wint_t>(cp), l);
}

bool is_cased_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t l = utf8_locale();
  return l != nullptr && (iswupper_l(static_cast<wint_t>(cp), l) || iswlower_l(static_cast<wint_t>(cp), l));
}

char32_t lower_one(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t l = utf8_locale();
  if (l == nullptr) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), l));
}

}  // namespace

bool has_unicode_upper(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_upper(cp)) return true;
    i += n;
  }
  return false;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp == 0x130) {
      // Capital I with dot above lowers to "i" followed by a combining dot.
      out += "i\xCC\x87";
    } else if (cp == 0x3A3) {
      // Capital sigma takes its final form at the end of a word: after a
      // cased letter and not before one.
      bool after_cased = false, before_cased = false;
      for (std::size_t j = i; j > 0;) {
        std::size_t k = j - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        char32_t p;
        if (decode(s, k, p) == 0) break;
        after_cased = is_cased_letter(p);
        break;
      }
      if (i + n < s.size()) {
        char32_t q;
        if (decode(s, i + n, q) != 0) before_cased = is_cased_letter(q);
      }
      encode(after_cased && !before_cased ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower_one(cp), out);
    }
    i += n;
  }
  return out;
}

}  // namespace quarn
