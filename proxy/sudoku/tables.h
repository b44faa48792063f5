#pragma once
// The Sudoku hint tables. Every byte value is bound, by a shuffle seeded from
// the key, to one solved 4x4 grid and travels as four hints: four (value,
// cell) pairs of its grid that no other grid shares, each written as one
// hint byte of the direction's layout. Bytes that are not hints are padding.
//
// Layouts: "entropy" (hints spread over the byte range), "ascii" (printable
// hints and padding plus line feed) and a custom eight-symbol pattern of x,
// p and v bits. A `TablePair` holds the client-to-server and
// server-to-client tables of one configuration and the 32-bit hint the
// handshake sends when an adapter has several pairs.
//
// The 288 grids, the 1820 four-cell combinations and, for every grid, the
// combinations that determine it uniquely are built once per process;
// building a table then only shuffles and maps (about a millisecond).
// Pairs are cached per (key, table type, pattern), 16 at most.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quarn::sudoku {

using Grid = std::array<std::uint8_t, 16>;
using Combination = std::array<std::uint8_t, 4>;

struct StaticTables {
  std::vector<Grid> grids;                // 288, lexicographic order
  std::vector<Combination> combinations;  // 1820, lexicographic order
  // For each grid, the indexes (into combinations, ascending) of the
  // combinations whose four values no other grid holds in those cells.
  std::vector<std::vector<std::uint16_t>> unique;
};

// Built on the first call, thread-safe, never freed.
const StaticTables& static_tables();

struct Table {
  std::vector<std::uint8_t> padding_pool;  // never empty
  std::array<bool, 256> hint_flags{};
  std::array<bool, 256> symbol_flags{};
  std::array<std::uint8_t, 64> encode_map{};   // symbol (value-1)*16+cell -> hint byte
  std::array<std::uint8_t, 256> decode_map{};  // hint byte -> symbol
  std::uint8_t marker = 0;
  // Per byte value: hint tuples, the first cell's hint in the low byte.
  std::array<std::vector<std::uint32_t>, 256> encodings;
  // Per hint byte, the grids that hold its value in its cell, one bit each
  // in the key's order: bit b (b < 256) for the grid of byte value b, bits
  // 256..287 for the grids no byte value has. Empty for a byte that no
  // symbol encodes to.
  std::array<std::array<std::uint64_t, 5>, 256> hint_grids{};

  // The byte value one of whose `encodings` the four hints are, in any
  // order, or -1: the grid that alone holds all four of them among the 288.
  int byte_of(std::uint8_t h0, std::uint8_t h1, std::uint8_t h2, std::uint8_t h3) const noexcept;

  // direction "entropy" (with an optional custom pattern) or "ascii".
  static QResult<std::shared_ptr<const Table>> build(std::string_view key, std::string_view direction,
                                                     std::string_view pattern);
};

struct TablePair {
  std::shared_ptr<const Table> up;    // encodes client to server
  std::shared_ptr<const Table> down;  // decodes server to client
  std::uint32_t hint = 0;
};

// One pair per pattern: `custom_tables` when non-empty, else `custom_table`.
QResult<std::vector<std::shared_ptr<const TablePair>>> build_table_pairs(
    std::string_view key, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables);

// The 288 indexes of the grids in the order the key's shuffle leaves them.
std::vector<std::uint16_t> shuffled_grid_order(std::string_view key);

}  // namespace quarn::sudoku
