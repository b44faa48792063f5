#include "common/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace quarn {

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, or 0
// when the bytes there are not a valid sequence (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned b = s[i + k];
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

struct LowerRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};
struct StrideRun {
  std::uint32_t first;
  std::uint32_t last;
  std::uint32_t stride;
};
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};
struct MultiUpper {
  std::uint32_t cp;
  char32_t upper[3];  // unused trailing slots are 0
};

// The tables are generated from the Unicode character database (see
// gen_unicode_case.py); std::tolower/std::towlower depend on the process
// locale and do not give full mappings, so they are not used.
#include "common/unicode_case_tables.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;
constexpr char32_t kCapitalIWithDot = 0x130;
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Finds the row whose span [first, last] holds cp (rows are sorted and disjoint).
template <class Row>
const Row* find_row(std::span<const Row> rows, char32_t cp) noexcept {
  std::size_t lo = 0, hi = rows.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (rows[mid].last < cp) {
      lo = mid + 1;
    } else if (rows[mid].first > cp) {
      hi = mid;
    } else {
      return &rows[mid];
    }
  }
  return nullptr;
}

bool is_upper(char32_t cp) noexcept {
  const StrideRun* r = find_row<StrideRun>(kUpperRuns, cp);
  return r != nullptr && (cp - r->first) % r->stride == 0;
}

// Applies the mapping run that holds cp, or keeps cp.
char32_t map_by_runs(std::span<const LowerRun> runs, char32_t cp) noexcept {
  const LowerRun* r = find_row<LowerRun>(runs, cp);
  if (r == nullptr || (cp - r->first) % r->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r->delta);
}

char32_t simple_lower(char32_t cp) noexcept { return map_by_runs(kLowerRuns, cp); }
char32_t simple_upper(char32_t cp) noexcept { return map_by_runs(kUpperMapRuns, cp); }

const MultiUpper* find_multi_upper(char32_t cp) noexcept {
  const auto* end = std::end(kUpperMulti);
  const auto* it = std::lower_bound(std::begin(kUpperMulti), end, cp,
                                    [](const MultiUpper& m, char32_t c) { return m.cp < c; });
  return it != end && it->cp == cp ? it : nullptr;
}

bool is_case_ignorable(char32_t cp) noexcept {
  return find_row<Range>(kCaseIgnorable, cp) != nullptr;
}

// Cased and not case-ignorable.
bool is_cased(char32_t cp) noexcept { return find_row<Range>(kCased, cp) != nullptr; }


// The code point that ends right before `end`, and where it starts; a byte that
// does not end a valid sequence counts as one invalid unit.
char32_t decode_before(std::string_view text, std::size_t end, std::size_t& start) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t cp;
    if (decode_utf8(text, end - len, cp) == len) {
      start = end - len;
      return cp;
    }
  }
  start = end - 1;
  return kInvalid;
}

// Final_Sigma: a cased letter comes before the sigma (skipping case-ignorable
// characters) and none comes after it (skipping them too).
bool sigma_is_final(std::string_view text, std::size_t at, std::size_t len) noexcept {
  bool cased_before = false;
  for (std::size_t end = at; end > 0;) {
    std::size_t start;
    const char32_t cp = decode_before(text, end, start);
    if (cp == kInvalid || !is_case_ignorable(cp)) {
      cased_before = cp != kInvalid && is_cased(cp);
      break;
    }
    end = start;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + len; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) return true;
    if (!is_case_ignorable(cp)) return !is_cased(cp);
    i += n;
  }
  return true;
}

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

// Walks UTF-8 text for a case mapping: ASCII letters from `first` to `last`
// move by `shift`, bytes that are not UTF-8 are copied, and every other code
// point goes to `map(out, cp, index, length)`.
template <class Map>
std::string map_case(std::string_view text, char first, char last, int shift, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= first && b <= last ? b + shift : b));
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    map(out, cp, i, n);
    i += n;
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool has_unicode_upper(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') return true;
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_upper(cp)) return true;
    i += n;
  }
  return false;
}

std::string unicode_lower(std::string_view text) {
  return map_case(text, 'A', 'Z', 'a' - 'A', [&](std::string& out, char32_t cp, std::size_t i, std::size_t n) {
    if (cp == kCapitalIWithDot) {
      out += "i\xCC\x87";  // i + combining dot above
    } else if (cp == kCapitalSigma) {
      append_utf8(out, sigma_is_final(text, i, n) ? kFinalSigma : kSmallSigma);
    } else {
      append_utf8(out, simple_lower(cp));
    }
  });
}

std::optional<Utf8Error> check_utf8(std::string_view s) noexcept {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (the first
    // continuation byte is what rules out overlong forms, surrogates and
    // values past U+10FFFF).
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, std::uint8_t{1}};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      auto c = static_cast<unsigned char>(s[i + k]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += len;
  }
  return std::nullopt;
}

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, 'a', 'z', 'A' - 'a', [](std::string& out, char32_t cp, std::size_t, std::size_t) {
    if (const MultiUpper* m = find_multi_upper(cp)) {
      for (char32_t u : m->upper)
        if (u != 0) append_utf8(out, u);
    } else {
      append_utf8(out, simple_upper(cp));
    }
  });
}

std::string_view trim_unicode_space_start(std::string_view text) noexcept {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  text = trim_unicode_space_start(text);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    const auto bad = check_utf8(s);
    if (!bad) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!bad->error_len) return out;  // the text ends inside a sequence
    s.remove_prefix(bad->valid_up_to + *bad->error_len);
  }
}

}  // namespace quarn
