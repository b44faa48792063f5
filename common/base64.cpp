#include "common/base64.h"

namespace quarn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string, std::string> decode_base64_strict(std::string_view text) {
  const std::size_t n = text.size();
  // The data characters end at the first "="; only "=" may follow.
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (data_len == n) data_len = i;
      continue;
    }
    if (base64_value(c) < 0 || data_len != n) {
      return unexpected("Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
  }
  const std::size_t pad = n - data_len;
  if (data_len % 4 == 1) return unexpected(std::string("Invalid input length."));
  const std::size_t needed = (4 - data_len % 4) % 4;
  if (pad != needed) return unexpected(std::string("Invalid padding."));

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits of the last character that do not make a whole byte must be 0.
  if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) {
    return unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_len - 1])) +
                      ", offset " + std::to_string(data_len - 1) + ".");
  }
  return out;
}

}  // namespace quarn
