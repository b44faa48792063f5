#pragma once
// UUID text: the four standard forms of RFC 4122 (hyphenated, 32 plain
// digits, hyphenated in braces, and the "urn:uuid:" form), hexadecimal
// digits of either case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarn {

using UuidBytes = std::array<std::uint8_t, 16>;

// The 16 bytes, or the reason the text is not a UUID, such as
// "invalid length: expected 32, 36, 38 or 45 characters, found 35" or
// "invalid character: expected a hexadecimal digit, found 'g' at 5".
Result<UuidBytes, std::string> parse_uuid_text(std::string_view text);

struct Uuid {
  UuidBytes bytes{};

  // A random version 4 UUID from a per-thread generator that the operating
  // system's random source seeds once: unique, not secret (connection ids).
  static Uuid new_v4();
  // A random version 4 UUID whose 16 bytes come straight from the operating
  // system's random source (device identities, file names, keys another
  // party sees).
  static Uuid new_v4_strong();
  // Hyphenated lower-case text.
  std::string to_string() const;
  // Any of the four textual forms, either case.
  static std::optional<Uuid> parse(std::string_view text);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace quarn
