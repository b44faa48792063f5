// The Sudoku building blocks without a server: Go's shuffle, the grid and
// hint tables, the key schedule and the record codec, as tables of vectors.
// Shuffle and key vectors are what Go 1.19's math/rand and filippo.io's
// edwards25519 compute; records are sealed here with OpenSSL directly, so the
// wire format is checked independently of the encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "proxy/sudoku/codec.h"
#include "proxy/sudoku/go_rand.h"
#include "proxy/sudoku/keys.h"
#include "proxy/sudoku/tables.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_conn.h"

namespace quarn::sudoku {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(ConstByteSpan v) {
  std::string out;
  for (auto b : v) out += fmt::format("{:02x}", b);
  return out;
}

ConstByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(SudokuShuffle, GoRandMatchesGo) {
  GoRand r(0);
  EXPECT_EQ(r.uint32(), 4059586549u);
  EXPECT_EQ(r.uint32(), 1052117029u);
  EXPECT_EQ(r.uint64(), 6050128673802995827ull);
}

TEST(SudokuShuffle, GridOrdersMatchGo) {
  struct Case {
    std::vector<std::uint16_t> head;
    std::uint16_t at255, at287;
  };
  auto check = [](const std::vector<std::uint16_t>& order, const Case& c) {
    ASSERT_EQ(order.size(), 288u);
    EXPECT_EQ(std::vector<std::uint16_t>(order.begin(), order.begin() + 8), c.head);
    EXPECT_EQ(order[255], c.at255);
    EXPECT_EQ(order[287], c.at287);
  };
  check(shuffled_grid_order("abc"), {{276, 50, 202, 190, 278, 260, 131, 46}, 44, 246});
  check(shuffled_grid_order("sudoku-test-key"), {{64, 154, 226, 271, 153, 96, 138, 181}, 106, 3});
  std::vector<std::uint16_t> seed0(288);
  for (std::size_t i = 0; i < seed0.size(); ++i) seed0[i] = static_cast<std::uint16_t>(i);
  GoRand r(0);
  r.shuffle(288, [&](std::uint32_t i, std::uint32_t j) { std::swap(seed0[i], seed0[j]); });
  check(seed0, {{139, 269, 165, 40, 247, 82, 231, 100}, 38, 272});
  // A seed that is a multiple of 2^31 - 1 seeds like 89482311; a negative
  // one is raised by 2^31 - 1.
  GoRand zero(2147483647), fixed(89482311), neg(-5), pos(2147483642);
  EXPECT_EQ(zero.uint64(), fixed.uint64());
  EXPECT_EQ(neg.uint64(), pos.uint64());
}

TEST(SudokuTables, GridsAndCombinations) {
  const StaticTables& t = static_tables();
  ASSERT_EQ(t.grids.size(), 288u);
  EXPECT_EQ(t.grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(t.grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  ASSERT_EQ(t.combinations.size(), 1820u);
  EXPECT_EQ(t.combinations.front(), (Combination{0, 1, 2, 3}));
  EXPECT_EQ(t.combinations.back(), (Combination{12, 13, 14, 15}));
  for (const auto& u : t.unique) {
    EXPECT_GE(u.size(), 12u);
    EXPECT_LE(u.size(), 128u);
  }
}

// Four hint bytes in ascending order, big-endian: the same for every order.
std::uint32_t sorted_key(std::array<std::uint8_t, 4> h) {
  std::sort(h.begin(), h.end());
  return std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
}

std::array<std::uint8_t, 4> hints_of_tuple(std::uint32_t tuple) {
  return {static_cast<std::uint8_t>(tuple), static_cast<std::uint8_t>(tuple >> 8),
          static_cast<std::uint8_t>(tuple >> 16), static_cast<std::uint8_t>(tuple >> 24)};
}

// The byte of every tuple of the table, by its sorted hints.
std::unordered_map<std::uint32_t, std::uint8_t> tuple_bytes(const Table& t) {
  std::unordered_map<std::uint32_t, std::uint8_t> bytes;
  for (unsigned b = 0; b < 256; ++b) {
    for (std::uint32_t tuple : t.encodings[b]) bytes.emplace(sorted_key(hints_of_tuple(tuple)), b);
  }
  return bytes;
}

// Every byte has 12+ tuples of four distinct hint bytes and no two tuples
// share their hints. byte_of names the byte of a tuple's hints in any order
// and nothing else: every set of four distinct symbol hints (each set in
// another of the 24 orders) against the tuples; a hint that no symbol
// encodes to, or a repeated one, names nothing.
void check_table(const Table& t) {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> tuples;
  for (unsigned b = 0; b < 256; ++b) {
    ASSERT_GE(t.encodings[b].size(), 12u) << b;
    for (std::uint32_t tuple : t.encodings[b]) {
      auto h = hints_of_tuple(tuple);
      std::sort(h.begin(), h.end());
      ASSERT_TRUE(std::adjacent_find(h.begin(), h.end()) == h.end());
      for (auto x : h) ASSERT_TRUE(t.hint_flags[x]);
      tuples.emplace_back(sorted_key(h), static_cast<std::uint8_t>(b));
    }
  }
  std::sort(tuples.begin(), tuples.end());
  for (std::size_t i = 1; i < tuples.size(); ++i) ASSERT_NE(tuples[i - 1].first, tuples[i].first);
  // The sets come in ascending order of their sorted hints, as the tuples
  // now do: one walk through both.
  std::vector<std::uint8_t> symbols(t.encode_map.begin(), t.encode_map.end());
  std::sort(symbols.begin(), symbols.end());
  std::array<std::uint8_t, 4> order{0, 1, 2, 3};
  std::size_t next = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    for (std::size_t j = i + 1; j < symbols.size(); ++j) {
      for (std::size_t k = j + 1; k < symbols.size(); ++k) {
        for (std::size_t l = k + 1; l < symbols.size(); ++l) {
          const std::array<std::uint8_t, 4> h = {symbols[i], symbols[j], symbols[k], symbols[l]};
          const std::uint32_t key =
              std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
          int want = -1;
          if (next < tuples.size() && tuples[next].first == key) want = tuples[next++].second;
          std::next_permutation(order.begin(), order.end());
          const int got = t.byte_of(h[order[0]], h[order[1]], h[order[2]], h[order[3]]);
          if (got != want) {
            ADD_FAILURE() << fmt::format("hints {:02x} {:02x} {:02x} {:02x}: {} instead of {}", h[0], h[1], h[2], h[3],
                                         got, want);
            return;
          }
        }
      }
    }
  }
  EXPECT_EQ(next, tuples.size()) << "a tuple holds a hint that no symbol encodes to";
  const auto h = hints_of_tuple(t.encodings[0x5A][0]);
  EXPECT_EQ(t.byte_of(h[0], h[1], h[2], h[3]), 0x5A);
  EXPECT_EQ(t.byte_of(h[0], h[0], h[1], h[2]), -1);
  EXPECT_EQ(t.byte_of(h[0], h[1], h[2], h[2]), -1);
  for (unsigned x = 0; x < 256; ++x) {
    if (!t.hint_flags[x] || std::binary_search(symbols.begin(), symbols.end(), x)) continue;
    EXPECT_EQ(t.byte_of(h[0], h[1], h[2], static_cast<std::uint8_t>(x)), -1) << x;
  }
  for (auto p : t.padding_pool) EXPECT_FALSE(t.hint_flags[p]);
}

TEST(SudokuTables, Layouts) {
  auto entropy = Table::build("k", "entropy", "");
  ASSERT_TRUE(entropy);
  const Table& e = **entropy;
  check_table(e);
  EXPECT_EQ(e.encode_map[0], 0x00);
  EXPECT_EQ(e.encode_map[63], 0x6F);
  EXPECT_FALSE(e.hint_flags[0x10]);
  EXPECT_FALSE(e.hint_flags[0x80]);
  EXPECT_EQ(e.padding_pool.size(), 16u);
  EXPECT_EQ(e.padding_pool[0], 0x80);
  EXPECT_EQ(e.padding_pool[1], 0x10);
  EXPECT_EQ(e.marker, 0x80);

  auto ascii = Table::build("k", "ascii", "xpxvvpvv");
  ASSERT_TRUE(ascii);
  const Table& a = **ascii;
  check_table(a);
  EXPECT_EQ(a.encode_map[63], 0x0A);
  EXPECT_EQ(a.encode_map[62], 0x7E);
  EXPECT_EQ(a.decode_map[0x7F], 63);
  EXPECT_EQ(a.decode_map[0xFF], 63);
  EXPECT_TRUE(a.hint_flags[0xC5]);
  EXPECT_EQ(a.decode_map[0xC5], 5);
  EXPECT_EQ(a.padding_pool.size(), 32u);
  EXPECT_EQ(a.marker, 0x3F);

  for (std::string_view pattern : {"xpxvvpvv", "  X P X V V P V V  "}) {
    auto custom = Table::build("k", "entropy", pattern);
    ASSERT_TRUE(custom) << pattern;
    const Table& c = **custom;
    check_table(c);
    EXPECT_EQ(c.encode_map[0], 0xA0);
    EXPECT_EQ(c.encode_map[16 + 5], 0xAD);
    EXPECT_EQ(c.encode_map[63], 0xFF);
    ASSERT_EQ(c.padding_pool.size(), 44u);
    EXPECT_EQ(c.padding_pool.front(), 0x2F);
    EXPECT_EQ(c.padding_pool.back(), 0xDF);
    EXPECT_EQ(c.marker, 0x2F);
  }
}

TEST(SudokuTables, Errors) {
  struct Case {
    std::string_view direction, pattern, text;
  };
  const Case cases[] = {
      {"entropy", "xpxvvpv", "Config error: sudoku custom table must contain exactly 8 symbols"},
      {"entropy", "        ", "Config error: sudoku custom table must contain exactly 8 symbols"},
      {"entropy", "xpxvvpva", "Config error: sudoku custom table accepts only x, p, and v"},
      {"entropy", "xxxvvpvv", "Config error: sudoku custom table must contain 2 x, 2 p, and 4 v symbols"},
      {"Entropy", "", "Config error: sudoku invalid table direction 'Entropy'"},
  };
  for (const auto& c : cases) {
    auto t = Table::build("k", c.direction, c.pattern);
    ASSERT_FALSE(t) << c.pattern;
    EXPECT_EQ(t.error().to_string(), c.text);
  }
  auto bad = build_table_pairs("k", "mixed", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Config error: sudoku table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
            "up_entropy_down_ascii; got 'mixed'");
}

TEST(SudokuTables, PairsHintsAndCache) {
  auto a = build_table_pairs("pairs-key", "entropy", "", {});
  auto b = build_table_pairs("pairs-key", "", "", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[0]->hint, (*b)[0]->hint);
  EXPECT_NE((*a)[0], (*b)[0]);  // two cache entries
  EXPECT_EQ((*a)[0]->up, (*a)[0]->down);
  // The ascii type ignores a bad pattern.
  auto ascii = build_table_pairs("pairs-key", " Prefer_ASCII ", "bad", {});
  auto ascii2 = build_table_pairs("pairs-key", "prefer_ascii", "", {});
  ASSERT_TRUE(ascii && ascii2);
  EXPECT_EQ((*ascii)[0]->hint, (*ascii2)[0]->hint);
  auto mixed = build_table_pairs("pairs-key", "up_ascii_down_entropy", "", {});
  ASSERT_TRUE(mixed);
  EXPECT_NE((*mixed)[0]->up, (*mixed)[0]->down);
  // A list of patterns wins over the single one, in order.
  auto three = build_table_pairs("pairs-key", "", "ignored", {"xpxvvpvv", "vvpxpvxv", ""});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0]->up->marker, 0x2F);
  EXPECT_EQ((*three)[2]->up->marker, 0x80);
  // The second pattern fails; the first stays cached.
  auto failing = build_table_pairs("fail-key", "", "", {"xpxvvpvv", "xxxxxxxx"});
  ASSERT_FALSE(failing);
  auto first = build_table_pairs("fail-key", "", "xpxvvpvv", {});
  auto again = build_table_pairs("fail-key", "", "xpxvvpvv", {});
  ASSERT_TRUE(first && again);
  EXPECT_EQ((*first)[0], (*again)[0]);
  // Sixteen more keys evict the least recently used; a hit refreshes.
  auto keep = build_table_pairs("lru-0", "", "", {});
  auto drop = build_table_pairs("lru-1", "", "", {});
  for (int i = 2; i < 16; ++i) ASSERT_TRUE(build_table_pairs(fmt::format("lru-{}", i), "", "", {}));
  ASSERT_TRUE(build_table_pairs("lru-0", "", "", {}));  // lru-0 is now the newest
  ASSERT_TRUE(build_table_pairs("lru-16", "", "", {}));  // evicts lru-1
  ASSERT_TRUE(build_table_pairs("lru-17", "", "", {}));  // evicts lru-2
  auto keep2 = build_table_pairs("lru-0", "", "", {});
  auto drop2 = build_table_pairs("lru-1", "", "", {});
  EXPECT_EQ((*keep)[0], (*keep2)[0]);
  EXPECT_NE((*drop)[0], (*drop2)[0]);
}

TEST(SudokuKeys, CanonicalClientKey) {
  const std::string zero(64, '0');
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"  not hex key \t", "not hex key"},
      {"abc", "abc"},
      {"00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},  // 16 bytes
      {zero, zero},                                                                // y = 0 is a point
      {base, base},
      {"5866666666666666666666666666666666666666666666666666666666666666", base},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", std::string(64, 'f')},
      // 2 is no point: the scalar's public key.
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022"},
      // r + k = 0 mod l: the identity.
      {"0100000000000000000000000000000000000000000000000000000000000000"
       "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"1f2e3d4c5b6a79880102030405060708090a0b0c0d0e0f101112131415161708"
       "0900000000000000000000000000000000000000000000000000000000000000",
       "584cb118756abc05ea006205c9777666f2860eb053810aab694184cc4175038b"},
  };
  for (const auto& c : cases) {
    auto k = canonical_client_key(c.key);
    ASSERT_TRUE(k) << c.key << ": " << k.error().to_string();
    EXPECT_EQ(*k, c.want) << c.key;
  }
  const std::pair<std::string, std::string> errors[] = {
      {order, "Config error: sudoku 32-byte private scalar is not canonical"},
      {order + order, "Config error: sudoku split private scalar r is not canonical"},
      {zero + order, "Config error: sudoku split private scalar k is not canonical"},
  };
  for (const auto& [key, text] : errors) {
    auto k = canonical_client_key(key);
    ASSERT_FALSE(k) << key;
    EXPECT_EQ(k.error().to_string(), text);
  }
}

TEST(SudokuKeys, Schedule) {
  Key32 base{};
  base[0] = 7;
  std::string msg = "sudoku-record:chacha20-poly1305";
  msg += std::string("\0\0\0\1", 4);
  ASSERT_EQ(msg.size(), 35u);
  EXPECT_EQ(hex(epoch_key(base, 1, AeadMethod::ChaCha20Poly1305)), hex(hmac_sha256(base, text_bytes(msg))));
  std::string none = "sudoku-record:none";
  none += std::string("\0\0\0\1", 4);
  ASSERT_EQ(none.size(), 22u);
  EXPECT_EQ(hex(epoch_key(base, 1, AeadMethod::None)), hex(hmac_sha256(base, text_bytes(none))));

  Key32 shared{};
  shared[5] = 9;
  std::array<std::uint8_t, 16> nonce{};
  const BaseKeys s = session_bases("psk", shared, nonce);
  Bytes m(shared.begin(), shared.end());
  m.insert(m.end(), nonce.begin(), nonce.end());
  const Key32 prk = hmac_sha256(sha256(text_bytes("psk")), m);
  EXPECT_EQ(hex(s.send), hex(hkdf_expand(prk, "sudoku-session-c2s")));
  EXPECT_EQ(hex(s.recv), hex(hmac_sha256(prk, text_bytes(std::string("sudoku-session-s2c\x01")))));
  nonce[0] = 1;
  const BaseKeys s2 = session_bases("psk", shared, nonce);
  EXPECT_NE(s.send, s2.send);
  EXPECT_NE(s.recv, s2.recv);
}

std::shared_ptr<const TablePair> pair_for(std::string_view pattern = "") {
  auto p = build_table_pairs("codec-key", "", pattern, {});
  EXPECT_TRUE(p);
  return (*p)[0];
}

const Key32 kC2s = [] { Key32 k{}; k[0] = 1; return k; }();
const Key32 kS2c = [] { Key32 k{}; k[0] = 2; return k; }();

// The client and a pure-downlink peer with the same table both ways.
SudokuCodec client(AeadMethod m, std::uint8_t lo = 10, std::uint8_t hi = 30) {
  return SudokuCodec(m, pair_for(), lo, hi, true, kC2s, kS2c);
}
SudokuCodec peer(AeadMethod m) { return SudokuCodec(m, pair_for(), 0, 0, true, kS2c, kC2s); }

// Record bytes as a hint stream: a codec without records writes any bytes.
Bytes hints_of(ConstByteSpan raw) {
  SudokuCodec w(AeadMethod::None, pair_for(), 20, 40, true, kC2s, kC2s);
  Bytes out;
  for (std::size_t at = 0; at < raw.size();) {
    auto n = w.encode(raw.subspan(at), out);
    EXPECT_TRUE(n);
    at += *n;
  }
  return out;
}

// One record sealed here: epoch key from `base`, nonce = epoch || counter.
Bytes seal_record(const Key32& base, std::uint32_t epoch, std::uint64_t counter, std::string_view plain) {
  const Key32 key = epoch_key(base, epoch, AeadMethod::ChaCha20Poly1305);
  Bytes r(2 + 12 + plain.size() + 16);
  const std::size_t len = r.size() - 2;
  r[0] = static_cast<std::uint8_t>(len >> 8);
  r[1] = static_cast<std::uint8_t>(len);
  for (int i = 0; i < 4; ++i) r[2 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) r[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), r.data() + 2);
  EVP_EncryptUpdate(ctx, nullptr, &n, r.data() + 2, 12);
  EVP_EncryptUpdate(ctx, r.data() + 14, &n, reinterpret_cast<const std::uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, r.data() + 14 + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, r.data() + 14 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

std::string decode_text(SudokuCodec& c, ConstByteSpan input) {
  Bytes out;
  auto r = c.decode(input, out);
  if (!r) return "error: " + r.error().to_string();
  return *r ? std::string(out.begin(), out.end()) : std::string("<nothing>");
}

TEST(SudokuCodec, RoundTripsAndSizes) {
  for (AeadMethod m : {AeadMethod::ChaCha20Poly1305, AeadMethod::Aes128Gcm, AeadMethod::None}) {
    SudokuCodec a = client(m), b = peer(m);
    Bytes wire;
    Bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    auto n = a.encode(big, wire);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 65507u);
    Bytes plain;
    auto d = b.decode(wire, plain);
    ASSERT_TRUE(d && *d) << aead_word(m);
    ASSERT_EQ(plain, Bytes(big.begin(), big.begin() + 65507));
  }
  // Padding 0/0: exactly four hint bytes per input byte; 100/100: nine and one.
  const std::uint8_t one = 0x42;
  struct Size {
    AeadMethod m;
    std::uint8_t lo, hi;
    std::size_t min, max;
  };
  const Size sizes[] = {
      {AeadMethod::ChaCha20Poly1305, 0, 0, 124, 124},   {AeadMethod::ChaCha20Poly1305, 100, 100, 280, 280},
      {AeadMethod::ChaCha20Poly1305, 10, 30, 124, 280}, {AeadMethod::None, 0, 0, 4, 4},
      {AeadMethod::None, 100, 100, 10, 10},             {AeadMethod::None, 10, 30, 4, 10},
  };
  for (const auto& s : sizes) {
    SudokuCodec c = client(s.m, s.lo, s.hi);
    Bytes out;
    ASSERT_TRUE(c.encode(ConstByteSpan(&one, 1), out));
    EXPECT_GE(out.size(), s.min);
    EXPECT_LE(out.size(), s.max);
  }
  SudokuCodec c = client(AeadMethod::ChaCha20Poly1305, 0, 0);
  Bytes out;
  Bytes empty;
  ASSERT_EQ(*c.encode(empty, out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(SudokuCodec, RecordChecks) {
  const Bytes r1 = seal_record(kS2c, 100, 5, "first");
  const Bytes r2 = seal_record(kS2c, 100, 6, "second");
  {
    SudokuCodec c = client(AeadMethod::ChaCha20Poly1305);
    Bytes both = r1;
    both.insert(both.end(), r2.begin(), r2.end());
    const Bytes h = hints_of(both);
    EXPECT_EQ(decode_text(c, h), "first");
    EXPECT_EQ(decode_text(c, {}), "second");
    EXPECT_EQ(decode_text(c, {}), "<nothing>");
    EXPECT_EQ(decode_text(c, hints_of(r2)), "error: Proxy error: sudoku out-of-order record");
    EXPECT_EQ(decode_text(c, hints_of(seal_record(kS2c, 99, 1, "x"))),
              "error: Proxy error: sudoku replayed record epoch");
    EXPECT_EQ(decode_text(c, hints_of(seal_record(kS2c, 109, 1, "x"))),
              "error: Proxy error: sudoku record epoch jump exceeds 8");
    EXPECT_EQ(decode_text(c, hints_of(seal_record(kS2c, 108, 77, "later"))), "later");
  }
  {
    SudokuCodec c = client(AeadMethod::ChaCha20Poly1305);
    Bytes partial = hints_of(ConstByteSpan(r1.data(), r1.size() - 1));
    EXPECT_EQ(decode_text(c, partial), "<nothing>");
    EXPECT_EQ(c.buffered(), r1.size() - 1);
    EXPECT_EQ(decode_text(c, hints_of(ConstByteSpan(&r1.back(), 1))), "first");
  }
  {
    SudokuCodec c = client(AeadMethod::ChaCha20Poly1305);
    Bytes flipped = r1;
    flipped[15] ^= 1;
    EXPECT_EQ(decode_text(c, hints_of(flipped)), "error: Proxy error: sudoku AEAD authentication failed");
  }
  {
    SudokuCodec c = client(AeadMethod::ChaCha20Poly1305);
    const Bytes short_len = {0, 27};
    EXPECT_EQ(decode_text(c, hints_of(short_len)), "error: Proxy error: sudoku invalid record body length 27");
  }
}

TEST(SudokuCodec, PureAndPackedDownlink) {
  const auto pair = pair_for();
  const Table& t = *pair->down;
  // Pure: a byte's four hints in any order with padding between them, the
  // group split across two inputs.
  {
    SudokuCodec c(AeadMethod::None, pair, 0, 0, true, kC2s, kS2c);
    const std::uint32_t tuple = t.encodings[0x5A][0];
    const Bytes a = {static_cast<std::uint8_t>(tuple >> 24), t.padding_pool[0], static_cast<std::uint8_t>(tuple)};
    const Bytes b = {t.padding_pool[1], static_cast<std::uint8_t>(tuple >> 16), static_cast<std::uint8_t>(tuple >> 8)};
    EXPECT_EQ(decode_text(c, a), "<nothing>");
    EXPECT_EQ(decode_text(c, b), "Z");
    // Hints of two tuples that name no byte: half of this tuple and half of
    // the first other tuple whose mix with it is no tuple of the table.
    const auto bytes = tuple_bytes(t);
    auto key_of = [](const Bytes& hints) { return sorted_key({hints[0], hints[1], hints[2], hints[3]}); };
    std::optional<Bytes> mixed;
    for (std::size_t b = 0; b < 256 && !mixed; ++b) {
      for (const std::uint32_t other : t.encodings[b]) {
        Bytes m = {static_cast<std::uint8_t>(tuple), static_cast<std::uint8_t>(tuple >> 8),
                   static_cast<std::uint8_t>(other >> 16), static_cast<std::uint8_t>(other >> 24)};
        if (!bytes.contains(key_of(m))) {
          mixed = std::move(m);
          break;
        }
      }
    }
    ASSERT_TRUE(mixed.has_value()) << "every mix of two tuples names a byte";
    EXPECT_EQ(decode_text(c, *mixed), "error: Proxy error: sudoku pure downlink decode failed");
  }
  // Packed: six bits per hint, 4 hints give 3 bytes; non-hints are skipped;
  // the marker drops pending bits.
  {
    SudokuCodec c(AeadMethod::None, pair, 0, 0, false, kC2s, kS2c);
    auto sym = [&](unsigned s) { return t.encode_map[s]; };
    // "abc" = 0x61 0x62 0x63 -> symbols 24, 22, 9, 35.
    const Bytes packed = {sym(24), 0x90, sym(22), sym(9), sym(35)};
    EXPECT_EQ(decode_text(c, packed), "abc");
    const Bytes marked = {sym(1), t.marker, sym(24), sym(22), sym(9), sym(35)};
    EXPECT_EQ(decode_text(c, marked), "abc");
  }
}

// A write reaches the transport without a flush (the HTTP proxy inbound
// never flushes a request head).
TEST(SudokuCodec, ConnWritesThroughAndEndsCleanly) {
  using test_support::ScriptedConn;
  test_support::run([]() -> Task<void> {
    auto inner = std::make_unique<ScriptedConn>();
    auto writes = inner->writes;
    CodecConn conn(std::move(inner), client(AeadMethod::ChaCha20Poly1305));
    const std::string_view hello = "hello";
    auto w = co_await conn.poll_write(text_bytes(hello));
    EXPECT_TRUE(w && *w == 5);
    EXPECT_FALSE(writes->empty());
    const Bytes wire = ScriptedConn::joined(*writes);
    // The peer reads it back through a connection of its own.
    CodecConn back(std::make_unique<ScriptedConn>(std::vector<Bytes>{wire}), peer(AeadMethod::ChaCha20Poly1305));
    std::array<std::uint8_t, 64> buf{};
    auto r = co_await back.poll_read(buf);
    EXPECT_TRUE(r && *r == 5);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "hello");
    auto end = co_await back.poll_read(buf);
    EXPECT_TRUE(end && *end == 0);
    // Ending inside a record is UnexpectedEof.
    CodecConn cut(std::make_unique<ScriptedConn>(std::vector<Bytes>{Bytes(wire.begin(), wire.end() - 40)}),
                  peer(AeadMethod::ChaCha20Poly1305));
    auto c = co_await cut.poll_read(buf);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().kind(), IoErrorKind::UnexpectedEof);
      EXPECT_EQ(c.error().to_string(), "sudoku stream ended inside a record");
    }
  }());
}

}  // namespace
}  // namespace quarn::sudoku
