#include "dns/name.h"

#include <array>

namespace quarn::dns {

namespace {

bool is_special(std::uint8_t c) noexcept {
  switch (c) {
    case '.': case '"': case '(': case ')': case ';': case '\\': case '@': case '$':
      return true;
    default:
      return false;
  }
}

std::uint8_t lower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

void append_label_escaped(std::string& out, std::string_view label) {
  for (char ch : label) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (is_special(c)) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c > 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + (c / 10) % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    }
  }
}

}  // namespace

Result<Name, Error> Name::parse(std::string_view text) noexcept {
  Name n;
  if (text.empty()) {
    n.fqdn_ = false;
    return n;
  }
  if (text == ".") return n;
  NameBuilder b(n);
  std::uint8_t label[kMaxLabel + 1];
  std::size_t llen = 0;
  bool label_started = false;
  std::size_t i = 0;
  bool fqdn = false;
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {
      if (llen == 0) return unexpected(make_error(ErrorKind::EmptyLabel));
      if (!b.fits(llen)) return unexpected(make_error(ErrorKind::NameTooLong));
      b.add(label, llen);
      llen = 0;
      label_started = false;
      ++i;
      if (i == text.size()) fqdn = true;
      continue;
    }
    std::uint8_t byte;
    if (c == '\\') {
      if (i + 1 >= text.size()) return unexpected(make_error(ErrorKind::BadEscape));
      const char d = text[i + 1];
      if (d >= '0' && d <= '9') {
        if (i + 4 > text.size()) return unexpected(make_error(ErrorKind::BadEscape));
        unsigned v = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          const char e = text[i + k];
          if (e < '0' || e > '9') return unexpected(make_error(ErrorKind::BadEscape));
          v = v * 10 + static_cast<unsigned>(e - '0');
        }
        if (v > 255) return unexpected(make_error(ErrorKind::BadEscape));
        byte = static_cast<std::uint8_t>(v);
        i += 4;
      } else {
        byte = static_cast<std::uint8_t>(d);
        i += 2;
      }
    } else {
      byte = static_cast<std::uint8_t>(c);
      ++i;
    }
    if (llen == kMaxLabel) return unexpected(make_error(ErrorKind::LabelTooLong));
    label[llen++] = byte;
    label_started = true;
  }
  if (label_started) {
    if (!b.fits(llen)) return unexpected(make_error(ErrorKind::NameTooLong));
    b.add(label, llen);
  }
  b.finish();
  n.fqdn_ = fqdn;
  return n;
}

Result<Name, Error> Name::from_labels(std::span<const std::string_view> labels) noexcept {
  Name n;
  NameBuilder b(n);
  for (std::string_view l : labels) {
    if (l.empty()) return unexpected(make_error(ErrorKind::EmptyLabel));
    if (l.size() > kMaxLabel) return unexpected(make_error(ErrorKind::LabelTooLong));
    if (!b.fits(l.size())) return unexpected(make_error(ErrorKind::NameTooLong));
    b.add(reinterpret_cast<const std::uint8_t*>(l.data()), l.size());
  }
  b.finish();
  return n;
}

Result<Name, Error> Name::from_wire(std::span<const std::uint8_t> wire) noexcept {
  Name n;
  NameBuilder b(n);
  std::size_t p = 0;
  while (true) {
    if (p >= wire.size()) return unexpected(make_error(ErrorKind::Truncated, p));
    const std::uint8_t l = wire[p];
    if (l == 0) break;
    if (l > kMaxLabel) return unexpected(make_error(ErrorKind::BadLabelType, p));
    if (p + 1 + l > wire.size()) return unexpected(make_error(ErrorKind::Truncated, p));
    if (!b.fits(l)) return unexpected(make_error(ErrorKind::NameTooLong, p));
    b.add(wire.data() + p + 1, l);
    p += 1 + l;
  }
  b.finish();
  return n;
}

Name Name::reverse_pointer(const IpAddr& addr) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  Name n;
  NameBuilder b(n);
  const auto& bytes = addr.bytes();
  if (addr.is_v4()) {
    for (int i = 3; i >= 0; --i) {
      char buf[3];
      std::size_t len = 0;
      const unsigned v = bytes[static_cast<std::size_t>(i)];
      if (v >= 100) buf[len++] = static_cast<char>('0' + v / 100);
      if (v >= 10) buf[len++] = static_cast<char>('0' + (v / 10) % 10);
      buf[len++] = static_cast<char>('0' + v % 10);
      b.add(reinterpret_cast<const std::uint8_t*>(buf), len);
    }
    b.add(reinterpret_cast<const std::uint8_t*>("in-addr"), 7);
  } else {
    for (int i = 15; i >= 0; --i) {
      const unsigned v = bytes[static_cast<std::size_t>(i)];
      const auto lo = static_cast<std::uint8_t>(kHex[v & 15]);
      const auto hi = static_cast<std::uint8_t>(kHex[v >> 4]);
      b.add(&lo, 1);
      b.add(&hi, 1);
    }
    b.add(reinterpret_cast<const std::uint8_t*>("ip6"), 3);
  }
  b.add(reinterpret_cast<const std::uint8_t*>("arpa"), 4);
  b.finish();
  return n;
}

std::optional<IpAddr> Name::parse_reverse_pointer() const noexcept {
  std::array<std::string_view, 40> labels{};
  std::size_t count = 0;
  for (std::string_view l : *this) {
    if (count == labels.size()) return std::nullopt;
    labels[count++] = l;
  }
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ascii_lower_char(a[i]) != b[i]) return false;
    }
    return true;
  };
  if (count == 6 && ieq(labels[4], "in-addr") && ieq(labels[5], "arpa")) {
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string_view l = labels[i];
      if (l.size() > 3 || (l.size() > 1 && l[0] == '0')) return std::nullopt;
      unsigned v = 0;
      for (char c : l) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      if (v > 255) return std::nullopt;
      octets[3 - i] = static_cast<std::uint8_t>(v);
    }
    return IpAddr::v4(octets);
  }
  if (count == 34 && ieq(labels[32], "ip6") && ieq(labels[33], "arpa")) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
      const std::string_view l = labels[i];
      if (l.size() != 1) return std::nullopt;
      const char c = ascii_lower_char(l[0]);
      unsigned v;
      if (c >= '0' && c <= '9') {
        v = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
      // Label i is nibble i counted from the least significant end.
      const std::size_t byte = 15 - i / 2;
      bytes[byte] = static_cast<std::uint8_t>(bytes[byte] | (i % 2 == 0 ? v : v << 4));
    }
    return IpAddr::v6(bytes);
  }
  return std::nullopt;
}

std::size_t Name::label_count() const noexcept {
  std::size_t n = 0;
  for (std::size_t p = 0; wire_[p] != 0; p += 1 + wire_[p]) ++n;
  return n;
}

void Name::append_to(std::string& out) const {
  if (is_root()) {
    if (fqdn_) out.push_back('.');
    return;
  }
  bool first = true;
  for (std::string_view l : *this) {
    if (!first) out.push_back('.');
    first = false;
    append_label_escaped(out, l);
  }
  if (fqdn_) out.push_back('.');
}

std::string Name::to_string() const {
  std::string s;
  s.reserve(len_ + 4);
  append_to(s);
  return s;
}

std::string Name::to_host() const {
  std::string s;
  if (len_ > 1) s.reserve(len_ - 2u);
  for (std::string_view l : *this) {
    if (!s.empty()) s.push_back('.');
    s.append(l);
  }
  return s;
}

bool operator==(const Name& a, const Name& b) noexcept {
  if (a.len_ != b.len_) return false;
  // Length bytes are at most 63 and never letters, so lower-casing every
  // byte compares the labels case-insensitively.
  for (std::size_t i = 0; i < a.len_; ++i) {
    if (lower(a.wire_[i]) != lower(b.wire_[i])) return false;
  }
  return true;
}

bool Name::equals_text(std::string_view text) const noexcept {
  auto other = Name::parse(text);
  return other && *this == *other;
}

bool Name::is_subdomain_of(const Name& parent) const noexcept {
  if (parent.len_ > len_) return false;
  // Walk our labels until the remaining suffix has the parent's length.
  std::size_t p = 0;
  while (len_ - p > parent.len_) p += 1 + wire_[p];
  if (len_ - p != parent.len_) return false;
  for (std::size_t i = 0; i < parent.len_; ++i) {
    if (lower(wire_[p + i]) != lower(parent.wire_[i])) return false;
  }
  return true;
}

Name Name::to_lowercase() const noexcept {
  Name n(*this);
  for (std::size_t i = 0; i < n.len_; ++i) n.wire_[i] = lower(n.wire_[i]);
  return n;
}

std::size_t Name::hash() const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < len_; ++i) {
    h ^= lower(wire_[i]);
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace quarn::dns
