#include "common/uuid.h"

#include <fmt/format.h>

#include "common/percent.h"

namespace quarn {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string describe(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
}

// Reads 32 digits, with hyphens after the 8th, 12th, 16th and 20th when
// `hyphens`; `offset` is where `text` starts in the caller's text, so that
// positions in the reasons count from its start.
Result<UuidBytes, std::string> read_digits(std::string_view text, bool hyphens, std::size_t offset) {
  UuidBytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return unexpected(fmt::format("invalid group separator: expected '-', found {} at {}", describe(c), offset + i));
      continue;
    }
    const int v = hex_digit_value(c);
    if (v < 0) {
      return unexpected(
          fmt::format("invalid character: expected a hexadecimal digit, found {} at {}", describe(c), offset + i));
    }
    if (digit % 2 == 0) out[digit / 2] = static_cast<std::uint8_t>(v << 4);
    else out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | v);
    ++digit;
  }
  return out;
}

}  // namespace

Result<UuidBytes, std::string> parse_uuid_text(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false, 0);
    case 36:
      return read_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return unexpected(std::string("invalid braces: a 38-character UUID is enclosed in '{' and '}'"));
      }
      return read_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!iequals_ascii(text.substr(0, 9), "urn:uuid:")) {
        return unexpected(std::string("invalid prefix: a 45-character UUID starts with \"urn:uuid:\""));
      }
      return read_digits(text.substr(9), true, 9);
    default:
      return unexpected(
          fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

}  // namespace quarn
