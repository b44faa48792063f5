#pragma once
// Text forms shared by every message the engine prints: quoted values,
// durations, integer-parse failures and error reports.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarn {

// The value in double quotes with escapes: \" \\ \n \r \t \0, other control
// characters as \u{1b}, bytes that are not UTF-8 as \xNN.
std::string quote_debug(std::string_view s);

// Appends the text as a JSON string (quotes included). Invalid UTF-8 is
// replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// A duration as the engine prints it: "10s", "250ms", "2.5s", "1.5µs", "0ns".
// Seconds when at least one second, else milliseconds, microseconds or
// nanoseconds; fractions keep only their significant digits.
std::string format_duration(std::chrono::nanoseconds d);

// ASCII helpers.
std::string_view trim(std::string_view s) noexcept;
// Without HTTP optional white space (spaces and tabs) at either end.
std::string_view trim_ows(std::string_view s) noexcept;
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Lowers ASCII A-Z of `s` where it stands.
void ascii_lower_in_place(std::string& s) noexcept;
// Whether every byte of `s` is below 0x80.
bool all_ascii(std::string_view s) noexcept;

// A view of `s` with ASCII A-Z lowered, for hot paths: the input itself when
// it holds no upper-case letter, else a copy kept on the stack for texts of
// DNS-name size (on the heap beyond that).
class AsciiLowered {
 public:
  explicit AsciiLowered(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !(s[i] >= 'A' && s[i] <= 'Z')) ++i;
    if (i == s.size()) {
      view_ = s;
      return;
    }
    char* out = buf_;
    if (s.size() > sizeof(buf_)) {
      heap_.resize(s.size());
      out = heap_.data();
    }
    for (std::size_t j = 0; j < s.size(); ++j) {
      const char c = s[j];
      out[j] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    view_ = std::string_view(out, s.size());
  }
  AsciiLowered(const AsciiLowered&) = delete;
  AsciiLowered& operator=(const AsciiLowered&) = delete;

  std::string_view view() const noexcept { return view_; }

 private:
  char buf_[256];
  std::string heap_;
  std::string_view view_;
};
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// HTTP token characters (RFC 9110 "tchar"): letters, digits and
// !#$%&'*+-.^_`|~.
bool is_http_token_char(unsigned char c) noexcept;
// A non-empty run of token characters (a method, a field name, ...).
bool is_http_token(std::string_view s) noexcept;

// Why an integer could not be parsed.
enum class IntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view int_error_text(IntErrorKind kind) noexcept;

// Parses a decimal integer: an optional leading "+" (or "-" for signed types)
// followed by digits only. A lone sign is an invalid digit.
template <std::integral T>
Result<T, IntErrorKind> parse_int(std::string_view s) noexcept {
  if (s.empty()) return unexpected(IntErrorKind::Empty);
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') {
      if constexpr (!std::is_signed_v<T>) {
        // A minus sign is not a digit for unsigned types.
        return unexpected(IntErrorKind::InvalidDigit);
      }
      neg = true;
    }
    i = 1;
    if (s.size() == 1) return unexpected(IntErrorKind::InvalidDigit);
  }
  using U = std::make_unsigned_t<T>;
  // Magnitude limit: max for positive numbers, |min| for negative ones.
  const U limit = neg ? U(U(std::numeric_limits<T>::max()) + 1u) : U(std::numeric_limits<T>::max());
  U acc = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return unexpected(IntErrorKind::InvalidDigit);
    U d = U(c - '0');
    if (acc > U((limit - d) / 10)) {
      // Faults are reported in reading order: an overflow before a later
      // invalid digit is an overflow.
      return unexpected(neg ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
    }
    acc = U(acc * 10 + d);
  }
  if constexpr (std::is_signed_v<T>) {
    if (neg) return static_cast<T>(U(U(0) - acc));  // modular, well defined since C++20
  }
  return T(acc);
}

// A context-chained error for configuration, start-up and control paths.
// The first entry is the outermost message; later entries are its causes.
class ChainError {
 public:
  ChainError() = default;
  explicit ChainError(std::string message) { chain_.push_back(std::move(message)); }
  // An error whose causes are already known (innermost last).
  static ChainError with_causes(std::string message, std::vector<std::string> causes);

  // Wraps this error under a new outer message.
  ChainError context(std::string message) &&;
  ChainError context(std::string message) const&;

  const std::string& message() const noexcept { return chain_.front(); }
  const std::vector<std::string>& chain() const noexcept { return chain_; }

  // The outermost message only.
  std::string to_string() const { return chain_.empty() ? std::string() : chain_.front(); }
  // All messages joined by ": " (outermost first).
  std::string to_string_alternate() const;

 private:
  std::vector<std::string> chain_;
};

// A failure holding a ChainError of one message.
inline Unexpected<ChainError> chain_fail(std::string message) { return unexpected(ChainError(std::move(message))); }

// The report printed when the program ends with an error:
//   Error: <message>
//
//   Caused by:
//       <cause>
// Causes are numbered "0: ", "1: " ... when there is more than one.
std::string format_error_report(const ChainError& e);

}  // namespace quarn
