#include "common/base64.h"

#include <cstdint>

namespace quarn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the standard ("+/") or URL-safe ("-_")
// alphabet, -1 for every other. A table, read through a plain pointer in
// the loops below: decoders of whole transfers run them for every byte.
template <bool UrlSafe>
struct Values {
  std::int8_t of[256];
  constexpr Values() : of() {
    for (int c = 0; c < 256; ++c) {
      of[c] = -1;
      if (c >= 'A' && c <= 'Z') of[c] = static_cast<std::int8_t>(c - 'A');
      if (c >= 'a' && c <= 'z') of[c] = static_cast<std::int8_t>(c - 'a' + 26);
      if (c >= '0' && c <= '9') of[c] = static_cast<std::int8_t>(c - '0' + 52);
      if (c == (UrlSafe ? '-' : '+')) of[c] = 62;
      if (c == (UrlSafe ? '_' : '/')) of[c] = 63;
    }
  }
};
template <bool UrlSafe>
constexpr Values<UrlSafe> kValues{};

// Decodes data characters already checked against the alphabet into `out`;
// false when the bits of the last character that make no whole byte are not
// zero.
template <bool UrlSafe, class Out>
bool decode_checked(std::string_view data, Out& out) {
  const std::int8_t* values = kValues<UrlSafe>.of;
  const std::size_t at = out.size();
  out.resize(at + data.size() / 4 * 3 + 2);
  auto* p = out.data() + at;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char* c = data.data(), *end = c + data.size(); c != end; ++c) {
    acc = (acc << 6) | static_cast<std::uint32_t>(values[static_cast<unsigned char>(*c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *p++ = static_cast<typename Out::value_type>((acc >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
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
  const std::int8_t* values = kValues<false>.of;
  const char* chars = text.data();
  // The data characters end at the first "="; only "=" may follow.
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(chars[i]);
    if (c == '=') {
      if (data_len == n) data_len = i;
      continue;
    }
    if (values[c] < 0 || data_len != n) {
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
    if (kValues<true>.of[static_cast<unsigned char>(c)] < 0) return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  if (!decode_checked<true>(text, out)) return std::nullopt;
  return out;
}

}  // namespace quarn
