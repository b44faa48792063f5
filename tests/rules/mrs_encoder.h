/*
 * Assembles test files as strings, piece by piece: the integer helpers write big-endian fields,
 * the payload builders join them, and the result is passed through zstd. In the framed layout the
 * header stays plain and just the payload is compressed; in the other layout the whole body, magic
 * included, is compressed. Domain names travel from reversed keys through a node trie to packed
 * bit words. Values are written as given, so tests can also produce malformed files.
 */
#pragma once
// A small writer of binary rule-set files for the tests: the framed layout
// (string and address payloads), and the compressed layout (succinct domain
// trie, inclusive address ranges). Kept independent of the reader.

#include <zstd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::mrs_test {

// Writes the low width bytes of v, highest first: be(0x0105, 2) gives 01 05. Higher bits are
// dropped, so a string longer than 65535 bytes would get a wrong length from be16.
inline std::string be(std::uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
inline std::string be16(std::uint64_t v) { return be(v, 2); }
// Takes a signed value so that tests can write negative lengths; -1 becomes eight FF bytes.
inline std::string be64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }

inline std::string zstd(std::string_view raw, int level = 3) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  // A failed compression yields an empty string, which no successful call returns, since even
  // empty input gives a frame.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// "MRS!", version, type tag, four reserved bytes, compressed payload.
inline std::string framed(std::uint8_t tag, std::string_view raw_payload, std::uint8_t version = 1) {
  std::string out = "MRS!";
  out += static_cast<char>(version);
  out += static_cast<char>(tag);
  // Nonzero on purpose of the check: a reader that insisted on zeros here would fail the round
  // trips.
  out += std::string("\x01\x02\x03\x04", 4);
  return out + zstd(raw_payload);
}

inline std::string string_list(const std::vector<std::string>& entries) {
  std::string out;
  // Entries carry no total count; the list ends where the payload ends.
  for (const auto& e : entries) out += be16(e.size()) + e;
  return out;
}

inline std::string v4_record(std::array<std::uint8_t, 4> a, std::uint8_t prefix) {
  // The leading byte is 4 or, for IPv6, 16, which equals the number of address bytes that follow.
  // The prefix is not range-checked, so 40 can be written here.
  std::string out(1, '\x04');
  for (auto b : a) out += static_cast<char>(b);
  return out + static_cast<char>(prefix);
}
inline std::string v6_record(const std::array<std::uint8_t, 16>& a, std::uint8_t prefix) {
  std::string out(1, '\x10');
  for (auto b : a) out += static_cast<char>(b);
  return out + static_cast<char>(prefix);
}

// Word vectors and labels of a succinct trie.
struct SuccinctParts {
  // Bit k is set when a key ends at node k.
  std::vector<std::uint64_t> leaves;
  // Node by node, one 0 bit per outgoing edge and then a closing 1 bit. Label k belongs to the
  // k-th 0 bit and leads to node k + 1.
  std::vector<std::uint64_t> bitmap;
  std::string labels;
};

inline std::string reverse_chars(std::string_view s) {
  // Characters (UTF-8 sequences) in reverse order, bytes of each kept.
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken byte by byte.
    if (i + n > s.size()) n = 1;
    chars.push_back(s.substr(i, n));
    i += n;
  }
  std::string out;
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
  return out;
}

// Builds the level-ordered trie of keys given already in walk order
// (reversed names).
inline SuccinctParts succinct_from_keys(const std::vector<std::string>& keys) {
  struct Node {
    // Ordering by unsigned byte gives each node the strictly ascending labels that validation asks
    // for.
    std::map<std::uint8_t, std::unique_ptr<Node>> children;
    bool leaf = false;
  };
  Node root;
  for (const auto& k : keys) {
    Node* n = &root;
    for (char c : k) {
      auto& child = n->children[static_cast<std::uint8_t>(c)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->leaf = true;
  }
  std::vector<const Node*> order{&root};
  SuccinctParts p;
  std::vector<bool> bits;
  std::vector<bool> leaf_bits;
  // The list grows while it is read, which makes the walk breadth-first; indexes stay valid when
  // push_back reallocates. The single key "a" gives bits 0,1,1 (0b110) and leaf bits 0,1 (0b10).
  for (std::size_t i = 0; i < order.size(); ++i) {
    leaf_bits.push_back(order[i]->leaf);
    for (const auto& [label, child] : order[i]->children) {
      p.labels += static_cast<char>(label);
      bits.push_back(false);
      order.push_back(child.get());
    }
    bits.push_back(true);
  }
  const auto pack = [](const std::vector<bool>& v, std::size_t words) {
    std::vector<std::uint64_t> out(words, 0);
    for (std::size_t b = 0; b < v.size(); ++b) {
      if (v[b]) out[b / 64] |= std::uint64_t{1} << (b % 64);
    }
    return out;
  };
  const std::size_t l = p.labels.size();
  // For l labels there are l + 1 nodes and 2l + 1 bits, rounded up to words: 31 labels need 63
  // bits and one word, 32 need 65 bits and two.
  p.bitmap = pack(bits, (2 * l + 64) / 64);
  p.leaves = pack(leaf_bits, (l + 64) / 64);
  return p;
}

// The same from names in their written order ("example.com", "*.x.org").
inline SuccinctParts succinct_from_names(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  for (const auto& n : names) keys.push_back(reverse_chars(n));
  return succinct_from_keys(keys);
}

inline std::string words(const std::vector<std::uint64_t>& w) {
  std::string out = be64(static_cast<std::int64_t>(w.size()));
  for (auto v : w) out += be(v, 8);
  return out;
}

// Body header: magic, behaviour, count, extra length and extra bytes.
inline std::string body_header(std::uint8_t behavior, std::int64_t count, std::string_view extra = {}) {
  std::string out("MRS\x01", 4);
  out += static_cast<char>(behavior);
  out += be64(count);
  out += be64(static_cast<std::int64_t>(extra.size()));
  return out + std::string(extra);
}

inline std::string domain_set(const SuccinctParts& p, std::uint8_t version = 1) {
  std::string out(1, static_cast<char>(version));
  out += words(p.leaves);
  out += words(p.bitmap);
  out += be64(static_cast<std::int64_t>(p.labels.size()));
  return out + p.labels;
}

inline std::array<std::uint8_t, 16> mapped(std::array<std::uint8_t, 4> v4) {
  std::array<std::uint8_t, 16> a{};
  // Forms ::ffff:a.b.c.d, the shape in which IPv4 range ends fill a 16-byte slot.
  a[10] = a[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a[12 + i] = v4[i];
  return a;
}

using Range = std::pair<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>>;

inline std::string ip_cidr_set(const std::vector<Range>& ranges, std::uint8_t version = 1) {
  std::string out(1, static_cast<char>(version));
  out += be64(static_cast<std::int64_t>(ranges.size()));
  for (const auto& [a, b] : ranges) {
    out.append(reinterpret_cast<const char*>(a.data()), 16);
    out.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  return out;
}

// A whole compressed file from its body.
inline std::string compressed(std::string_view body) { return zstd(body); }

}  // namespace quarn::mrs_test
