#include "common/base64.h"

namespace quarn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a character of the standard ("+/") or URL-safe ("-_")
// alphabet, or -1.
template <bool UrlSafe>
int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (UrlSafe ? '-' : '+')) return 62;
  if (c == (UrlSafe ? '_' : '/')) return 63;
  return -1;
}

// Decodes data characters already checked against the alphabet into `out`;
// false when the bits of the last character that make no whole byte are not
// zero.
template <bool UrlSafe, class Out>
bool decode_checked(std::string_view data, Out& out) {
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value<UrlSafe>(static_cast<unsigned char>(c)));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
    }
  }
  return bits == 0 || (acc & ((1U << bits) - 1)) == 0;
}

}  // namespace

namespace {

std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) { return encode_with(in, kAlphabet, true); }

std::string base64_url_encode_nopad(std::span<const std::uint8_t> in) { return encode_with(in, kUrlAlphabet, false); }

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
    if (base64_value<false>(c) < 0 || data_len != n) {
      return unexpected("Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
  }
  const std::size_t pad = n - data_len;
  if (data_len % 4 == 1) return unexpected(std::string("Invalid input length."));
  const std::size_t needed = (4 - data_len % 4) % 4;
  if (pad != needed) return unexpected(std::string("Invalid padding."));

  std::string out;
  if (!decode_checked<false>(text.substr(0, data_len), out)) {
    return unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_len - 1])) +
                      ", offset " + std::to_string(data_len - 1) + ".");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64_url_nopad(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (base64_value<true>(static_cast<unsigned char>(c)) < 0) return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  if (!decode_checked<true>(text, out)) return std::nullopt;
  return out;
}

}  // namespace quarn
