#include "common/text.h"

#include <cstdio>
#include <cstring>

#include "common/unicode.h"

namespace quarn {

std::string quote_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(static_cast<unsigned char>(s[i])));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_valid = [&out](std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(ch);
          }
      }
    }
  };
  out.push_back('"');
  while (!text.empty()) {
    auto err = check_utf8(text);
    if (!err) {
      append_valid(text);
      break;
    }
    append_valid(text.substr(0, err->valid_up_to));
    out += "\xEF\xBF\xBD";  // U+FFFD
    if (!err->error_len) break;
    text.remove_prefix(err->valid_up_to + *err->error_len);
  }
  out.push_back('"');
}

std::string format_duration(std::chrono::nanoseconds d) {
  using u64 = std::uint64_t;
  bool negative = d.count() < 0;
  u64 total = negative ? u64(0) - u64(d.count()) : u64(d.count());
  u64 integer;
  u64 frac;
  u64 divisor;  // value of one unit of the integer part in the fraction's scale
  const char* suffix;
  if (total >= 1'000'000'000ULL) {
    integer = total / 1'000'000'000ULL;
    frac = total % 1'000'000'000ULL;
    divisor = 100'000'000ULL;
    suffix = "s";
  } else if (total >= 1'000'000ULL) {
    integer = total / 1'000'000ULL;
    frac = total % 1'000'000ULL;
    divisor = 100'000ULL;
    suffix = "ms";
  } else if (total >= 1'000ULL) {
    integer = total / 1'000ULL;
    frac = total % 1'000ULL;
    divisor = 100ULL;
    suffix = "µs";
  } else {
    integer = total;
    frac = 0;
    divisor = 1;
    suffix = "ns";
  }
  std::string out = negative ? "-" : "";
  out += std::to_string(integer);
  if (frac != 0) {
    out.push_back('.');
    while (frac != 0 && divisor != 0) {
      out.push_back(char('0' + frac / divisor));
      frac %= divisor;
      divisor /= 10;
    }
  }
  out += suffix;
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

void ascii_lower_in_place(std::string& s) noexcept {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

// Eight bytes at a time: a word has a byte at or above 0x80 when any of its
// high bits is set.
bool all_ascii(std::string_view s) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s.data() + i, 8);
    std::memcpy(&b, s.data() + i + 8, 8);
    if (((a | b) & kHigh) != 0) return false;
  }
  if (i + 8 <= s.size()) {
    std::uint64_t a;
    std::memcpy(&a, s.data() + i, 8);
    if ((a & kHigh) != 0) return false;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_http_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_http_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_http_token_char(c)) return false;
  }
  return true;
}

std::string_view int_error_text(IntErrorKind kind) noexcept {
  switch (kind) {
    case IntErrorKind::Empty: return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit: return "invalid digit found in string";
    case IntErrorKind::PosOverflow: return "number too large to fit in target type";
    case IntErrorKind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

ChainError ChainError::with_causes(std::string message, std::vector<std::string> causes) {
  ChainError e(std::move(message));
  for (auto& c : causes) e.chain_.push_back(std::move(c));
  return e;
}

ChainError ChainError::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

ChainError ChainError::context(std::string message) const& {
  ChainError copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string ChainError::to_string_alternate() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string format_error_report(const ChainError& e) {
  const auto& chain = e.chain();
  std::string out = "Error: ";
  if (!chain.empty()) out += chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += "\n    ";
      if (numbered) out += std::to_string(i - 1) + ": ";
      out += chain[i];
    }
  }
  return out;
}

}  // namespace quarn
