#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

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

namespace {

// A per-thread xoshiro256** generator, seeded once from the system source:
// connection ids need to be unique, not secret, and a system call for each
// one would be wasted.
class UuidIdGenerator {
 public:
  UuidIdGenerator() {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(state_);
    while (got < sizeof state_) {
      const ssize_t n = ::getrandom(bytes + got, sizeof state_ - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof state_) {
      // The system source failed: seed from what else there is.
      std::random_device rd;
      std::uint64_t x = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
                        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (auto& s : state_) s = splitmix(x);
    }
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) noexcept {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  std::uint64_t state_[4] = {};
};

}  // namespace

Uuid Uuid::new_v4() {
  thread_local UuidIdGenerator generator;
  Uuid u;
  const std::uint64_t hi = generator.next(), lo = generator.next();
  for (std::size_t i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Uuid Uuid::new_v4_strong() {
  Uuid u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    const ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Without the system source: the seeded per-thread generator.
  if (got < u.bytes.size()) u = new_v4();
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 15]);
  }
  return s;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  auto bytes = parse_uuid_text(text);
  if (!bytes) return std::nullopt;
  return Uuid{*bytes};
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}  // namespace quarn
