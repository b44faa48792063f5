/*
 * Turns hex text into bytes and back, and wraps the DNS parse, encode and decode calls so that
 * tests can use their results directly. A wrapper whose call fails records a test failure and
 * returns an empty or default value, so the calling test keeps running.
 */
#pragma once
// Small helpers shared by the DNS codec tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dns/message.h"

namespace quarn::dns::test {

// Hex digits to bytes; spaces, newlines and "|" separators are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The high digit waiting for its partner, or -1 if there is none. Skipped characters don't reset
  // it, so "a b" gives 0xab, and an unpaired last digit is dropped without an error.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

inline Name name(std::string_view text) {
  auto n = Name::parse(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? *n : Name();
}

inline IpAddr ip(std::string_view text) {
  auto a = IpAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : IpAddr();
}

inline std::vector<std::uint8_t> encode_ok(const Message& m, const EncodeOptions& o = {}) {
  auto r = encode(m, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : std::vector<std::uint8_t>{};
}

inline Message decode_ok(std::span<const std::uint8_t> wire) {
  auto r = decode(wire);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string()) << " in " << to_hex(wire);
  return r ? std::move(*r) : Message{};
}

// The record data bytes of one record, as the encoder writes them.
inline std::vector<std::uint8_t> rdata_bytes(const Record& rec) {
  Message m;
  Record r = rec;
  // The root name takes a single byte on the wire, which puts the record data at a fixed offset.
  r.name = Name::root();
  m.answers.push_back(r);
  auto wire = encode_ok(m);
  // The data starts after the 12-byte header, 1 byte of name, 2 of type, 2 of class, 4 of TTL and
  // 2 of data length: 23 in all. A failed encode gives fewer bytes and ends here.
  if (wire.size() < 23) return {};
  return {wire.begin() + 23, wire.end()};
}

}  // namespace quarn::dns::test
