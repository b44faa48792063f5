#pragma once
// Base64: the standard alphabet (RFC 4648, "+" and "/") and the URL-safe
// one ("-" and "_").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarn {

// Encodes with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> in);
inline std::string base64_encode(std::string_view in) {
  return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
}

// Encodes with the URL-safe alphabet, without padding.
std::string base64_url_encode_nopad(std::span<const std::uint8_t> in);

// Strict standard base64 (RFC 4648 alphabet with "+" and "/"): "=" padding
// is required, the length must be a multiple of four, the unused bits of the
// last character must be zero and no other character (whitespace, "-", "_")
// is accepted. The error describes the first fault: "Invalid byte 45,
// offset 3.", "Invalid padding.", "Invalid input length." or
// "Invalid last symbol 66, offset 3.".
Result<std::string, std::string> decode_base64_strict(std::string_view text);

// Strict URL-safe base64 without padding: no "=", no character outside the
// URL-safe alphabet, the unused bits of the last character must be zero.
std::optional<std::vector<std::uint8_t>> decode_base64_url_nopad(std::string_view text);

}  // namespace quarn
