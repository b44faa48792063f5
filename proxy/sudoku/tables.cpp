#include "proxy/sudoku/tables.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode.h"
#include "proxy/sudoku/go_rand.h"

namespace quarn::sudoku {
namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

bool allowed(const Grid& g, int cell, std::uint8_t v) {
  const int row = cell / 4, col = cell % 4;
  for (int i = 0; i < 4; ++i) {
    if (g[static_cast<std::size_t>(row * 4 + i)] == v || g[static_cast<std::size_t>(i * 4 + col)] == v) return false;
  }
  const int box = cell & 0xA;
  for (int off : {0, 1, 4, 5}) {
    if (g[static_cast<std::size_t>(box + off)] == v) return false;
  }
  return true;
}

void fill(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  for (std::uint8_t v = 1; v <= 4; ++v) {
    if (!allowed(g, cell, v)) continue;
    g[static_cast<std::size_t>(cell)] = v;
    fill(g, cell + 1, out);
    g[static_cast<std::size_t>(cell)] = 0;
  }
}

StaticTables make_static_tables() {
  StaticTables t;
  t.grids.reserve(288);
  Grid g{};
  fill(g, 0, t.grids);
  t.combinations.reserve(1820);
  for (std::uint8_t a = 0; a < 13; ++a)
    for (std::uint8_t b = a + 1; b < 14; ++b)
      for (std::uint8_t c = b + 1; c < 15; ++c)
        for (std::uint8_t d = c + 1; d < 16; ++d) t.combinations.push_back({a, b, c, d});
  // A combination determines a grid when no other grid holds the same four
  // values in its cells: count the grids per value quadruple (2 bits each).
  t.unique.resize(t.grids.size());
  std::vector<std::uint8_t> keys(t.grids.size());
  for (std::size_t ci = 0; ci < t.combinations.size(); ++ci) {
    const Combination& c = t.combinations[ci];
    std::array<std::uint16_t, 256> count{};
    for (std::size_t gi = 0; gi < t.grids.size(); ++gi) {
      const Grid& grid = t.grids[gi];
      std::uint8_t k = 0;
      for (std::uint8_t cell : c) k = static_cast<std::uint8_t>(k << 2 | (grid[cell] - 1));
      keys[gi] = k;
      ++count[k];
    }
    for (std::size_t gi = 0; gi < t.grids.size(); ++gi) {
      if (count[keys[gi]] == 1) t.unique[gi].push_back(static_cast<std::uint16_t>(ci));
    }
  }
  return t;
}

QResult<void> custom_layout(Table& t, std::string_view raw) {
  std::string pattern;
  for (char ch : ascii_lower(trim_unicode_space(raw))) {
    if (ch != ' ') pattern.push_back(ch);
  }
  if (pattern.size() != 8) return unexpected(QuarnError::config("sudoku custom table must contain exactly 8 symbols"));
  std::array<std::uint8_t, 2> xs{}, ps{};
  std::array<std::uint8_t, 4> vs{};
  std::size_t nx = 0, np = 0, nv = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << (7 - i));
    switch (pattern[i]) {
      case 'x': if (nx < 2) xs[nx] = bit; ++nx; break;
      case 'p': if (np < 2) ps[np] = bit; ++np; break;
      case 'v': if (nv < 4) vs[nv] = bit; ++nv; break;
      default: return unexpected(QuarnError::config("sudoku custom table accepts only x, p, and v"));
    }
  }
  if (nx != 2 || np != 2 || nv != 4) {
    return unexpected(QuarnError::config("sudoku custom table must contain 2 x, 2 p, and 4 v symbols"));
  }
  const auto x_both = static_cast<std::uint8_t>(xs[0] | xs[1]);
  for (unsigned s = 0; s < 64; ++s) {
    const unsigned k = s >> 4, c = s & 15;
    std::uint8_t b = x_both;
    if (k & 2) b |= ps[0];
    if (k & 1) b |= ps[1];
    for (unsigned i = 0; i < 4; ++i) {
      if (c & (8u >> i)) b |= vs[i];
    }
    t.encode_map[s] = b;
  }
  for (unsigned b = 0; b < 256; ++b) {
    if ((b & x_both) != x_both) continue;
    t.hint_flags[b] = t.symbol_flags[b] = true;
    unsigned sym = ((b & ps[0]) ? 2u : 0u) + ((b & ps[1]) ? 1u : 0u);
    sym *= 16;
    for (unsigned i = 0; i < 4; ++i) {
      if (b & vs[i]) sym += 8u >> i;
    }
    t.decode_map[b] = static_cast<std::uint8_t>(sym);
  }
  for (std::uint8_t only : {xs[1], xs[0]}) {
    for (unsigned b = 0; b < 256; ++b) {
      if ((b & x_both) == only && std::popcount(b) >= 5) t.padding_pool.push_back(static_cast<std::uint8_t>(b));
    }
  }
  std::sort(t.padding_pool.begin(), t.padding_pool.end());
  t.padding_pool.erase(std::unique(t.padding_pool.begin(), t.padding_pool.end()), t.padding_pool.end());
  if (t.padding_pool.empty()) {
    return unexpected(QuarnError::config("sudoku custom table produced an empty padding pool"));
  }
  t.marker = t.padding_pool.front();
  return {};
}

void entropy_layout(Table& t) {
  for (unsigned s = 0; s < 64; ++s) t.encode_map[s] = static_cast<std::uint8_t>((s >> 4) << 5 | (s & 15));
  for (unsigned b = 0; b < 256; ++b) {
    if ((b & 0x90) != 0) continue;
    t.hint_flags[b] = t.symbol_flags[b] = true;
    t.decode_map[b] = static_cast<std::uint8_t>(((b >> 5) & 3) * 16 + (b & 15));
  }
  for (std::uint8_t i = 0; i < 8; ++i) {
    t.padding_pool.push_back(static_cast<std::uint8_t>(0x80 + i));
    t.padding_pool.push_back(static_cast<std::uint8_t>(0x10 + i));
  }
  t.marker = 0x80;
}

void ascii_layout(Table& t) {
  for (unsigned s = 0; s < 64; ++s) t.encode_map[s] = static_cast<std::uint8_t>(s == 63 ? 0x0A : 0x40 + s);
  for (unsigned b = 0; b < 256; ++b) {
    if ((b & 0x40) == 0 && b != 0x0A) continue;
    t.hint_flags[b] = t.symbol_flags[b] = true;
    t.decode_map[b] = static_cast<std::uint8_t>(b == 0x0A ? 63 : (b & 0x3F));
  }
  for (unsigned b = 0x20; b <= 0x3F; ++b) t.padding_pool.push_back(static_cast<std::uint8_t>(b));
  t.marker = 0x3F;
}

struct CacheKey {
  std::string key, table_type, pattern;
  bool operator==(const CacheKey&) const = default;
};

struct TableCache {
  std::mutex mutex;
  // Least recently used first; at most kCapacity entries.
  std::vector<std::pair<CacheKey, std::shared_ptr<const TablePair>>> entries;
  static constexpr std::size_t kCapacity = 16;
};

TableCache& table_cache() {
  static TableCache* const cache = new TableCache();
  return *cache;
}

std::string pattern_for_hint(std::string_view direction, std::string_view pattern) {
  if (direction == "ascii") return {};
  return ascii_lower(trim_unicode_space(pattern));
}

}  // namespace

const StaticTables& static_tables() {
  static const StaticTables* const tables = new StaticTables(make_static_tables());
  return *tables;
}

std::vector<std::uint16_t> shuffled_grid_order(std::string_view key) {
  const Digest d = sha256(key);
  std::uint64_t seed = 0;
  for (std::size_t i = 0; i < 8; ++i) seed = seed << 8 | d[i];
  std::vector<std::uint16_t> order(288);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  GoRand rng(static_cast<std::int64_t>(seed));
  rng.shuffle(static_cast<std::uint32_t>(order.size()), [&](std::uint32_t i, std::uint32_t j) {
    std::swap(order[i], order[j]);
  });
  return order;
}

QResult<std::shared_ptr<const Table>> Table::build(std::string_view key, std::string_view direction,
                                                   std::string_view pattern) {
  auto t = std::make_shared<Table>();
  if (direction == "ascii") {
    ascii_layout(*t);
  } else if (direction == "entropy") {
    if (pattern.empty()) {
      entropy_layout(*t);
    } else if (auto r = custom_layout(*t, pattern); !r) {
      return unexpected(std::move(r).error());
    }
  } else {
    return unexpected(QuarnError::config(fmt::format("sudoku invalid table direction '{}'", direction)));
  }
  const StaticTables& st = static_tables();
  const std::vector<std::uint16_t> order = shuffled_grid_order(key);
  for (unsigned s = 0; s < 64; ++s) {
    const unsigned value = s / 16 + 1, cell = s % 16;
    auto& grids = t->hint_grids[t->encode_map[s]];
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (st.grids[order[i]][cell] == value) grids[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    const Grid& g = st.grids[order[b]];
    auto& enc = t->encodings[b];
    enc.reserve(st.unique[order[b]].size());
    for (std::uint16_t ci : st.unique[order[b]]) {
      const Combination& c = st.combinations[ci];
      std::array<std::uint8_t, 4> e{};
      for (std::size_t k = 0; k < 4; ++k) e[k] = t->encode_map[(g[c[k]] - 1u) * 16u + c[k]];
      enc.push_back(std::uint32_t{e[0]} | std::uint32_t{e[1]} << 8 | std::uint32_t{e[2]} << 16 |
                    std::uint32_t{e[3]} << 24);
    }
  }
  return std::shared_ptr<const Table>(std::move(t));
}

// Four distinct hints are four (value, cell) pairs; two in one cell leave
// no grid. A tuple of byte b is a combination of cells whose values only
// b's grid holds: the one grid left (not one of the unused ones) names b.
// Plain loops over raw words: this runs for every byte of a pure downlink.
int Table::byte_of(std::uint8_t h0, std::uint8_t h1, std::uint8_t h2, std::uint8_t h3) const noexcept {
  if (h0 == h1 || h0 == h2 || h0 == h3 || h1 == h2 || h1 == h3 || h2 == h3) return -1;
  const std::uint64_t *a = hint_grids[h0].data(), *b = hint_grids[h1].data(), *c = hint_grids[h2].data(),
                      *d = hint_grids[h3].data();
  int found = -1;
  for (int w = 0; w < 5; ++w) {
    const std::uint64_t both = a[w] & b[w] & c[w] & d[w];
    if (both == 0) continue;
    if (found >= 0 || (both & (both - 1)) != 0) return -1;
    found = w * 64 + std::countr_zero(both);
  }
  return found < 256 ? found : -1;
}

QResult<std::vector<std::shared_ptr<const TablePair>>> build_table_pairs(
    std::string_view key, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables) {
  std::vector<std::string> patterns = custom_tables;
  if (patterns.empty()) patterns.emplace_back(custom_table);
  TableCache& cache = table_cache();
  std::lock_guard lock(cache.mutex);
  std::vector<std::shared_ptr<const TablePair>> pairs;
  for (const std::string& p : patterns) {
    CacheKey ck{std::string(key), std::string(table_type), p};
    auto hit = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == ck; });
    if (hit != cache.entries.end()) {
      auto entry = std::move(*hit);
      cache.entries.erase(hit);
      pairs.push_back(entry.second);
      cache.entries.push_back(std::move(entry));
      continue;
    }
    const std::string t = ascii_lower(trim_unicode_space(table_type));
    std::string_view canonical, up_dir, down_dir;
    if (t.empty() || t == "prefer_entropy" || t == "entropy") {
      canonical = "prefer_entropy", up_dir = "entropy", down_dir = "entropy";
    } else if (t == "prefer_ascii" || t == "ascii") {
      canonical = "prefer_ascii", up_dir = "ascii", down_dir = "ascii";
    } else if (t == "up_ascii_down_entropy") {
      canonical = t, up_dir = "ascii", down_dir = "entropy";
    } else if (t == "up_entropy_down_ascii") {
      canonical = t, up_dir = "entropy", down_dir = "ascii";
    } else {
      return unexpected(QuarnError::config(fmt::format(
          "sudoku table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii; "
          "got '{}'",
          table_type)));
    }
    const std::string_view up_pattern = up_dir == "ascii" ? std::string_view() : std::string_view(p);
    const std::string_view down_pattern = down_dir == "ascii" ? std::string_view() : std::string_view(p);
    auto up = Table::build(key, up_dir, up_pattern);
    if (!up) return unexpected(std::move(up).error());
    std::shared_ptr<const Table> down = *up;
    if (up_dir != down_dir || up_pattern != down_pattern) {
      auto d = Table::build(key, down_dir, down_pattern);
      if (!d) return unexpected(std::move(d).error());
      down = *d;
    }
    std::string material = "sudoku-table-hint";
    material.push_back('\0');
    material.append(key);
    material.push_back('\0');
    material.append(canonical);
    material.push_back('\0');
    material.append(pattern_for_hint(up_dir, up_pattern));
    material.push_back('\0');
    material.append(pattern_for_hint(down_dir, down_pattern));
    const Digest h = sha256(material);
    auto pair = std::make_shared<const TablePair>(TablePair{
        *up, down, std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3]});
    cache.entries.emplace_back(std::move(ck), pair);
    while (cache.entries.size() > TableCache::kCapacity) cache.entries.erase(cache.entries.begin());
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

}  // namespace quarn::sudoku
