// The Sudoku downlink decoder over a hint stream fed in pieces. The first
// byte picks the record protection (bits 0-1, 3 = none), a packed downlink
// (bit 2), the ascii table (bit 3) and the piece size (bits 4-7). A record
// never yields more than 65507 bytes and a failed call never yields any;
// the rest of the input also goes through the encoder and back through a
// pure-downlink peer unchanged.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxy/sudoku/codec.h"

using namespace quarn;
using namespace quarn::sudoku;

namespace {

const std::shared_ptr<const TablePair>& pair(bool ascii) {
  static const auto entropy = (*build_table_pairs("fuzz-key", "prefer_entropy", "", {}))[0];
  static const auto text = (*build_table_pairs("fuzz-key", "prefer_ascii", "", {}))[0];
  return ascii ? text : entropy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const auto method = static_cast<AeadMethod>(std::min(flags & 3, 2));
  const bool packed = (flags & 4) != 0;
  const bool ascii = (flags & 8) != 0;
  const std::size_t piece = static_cast<std::size_t>((flags >> 4) + 1) * 7;
  const ConstByteSpan input(data + 1, size - 1);
  Key32 a{}, b{};
  a[0] = 1;
  b[0] = 2;

  SudokuCodec rx(method, pair(ascii), 0, 0, !packed, a, b);
  std::vector<std::uint8_t> plain;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const ConstByteSpan part = input.subspan(at, std::min(piece, input.size() - at));
    bool first = true;
    for (;;) {
      const std::size_t before = plain.size();
      auto r = rx.decode(first ? part : ConstByteSpan{}, plain);
      first = false;
      if (!r) {
        if (plain.size() != before) __builtin_trap();
        return 0;
      }
      if (plain.size() - before > kMaxRecordPlain) __builtin_trap();
      if (!*r) break;
      plain.clear();
    }
  }

  SudokuCodec tx(method, pair(ascii), 10, 30, true, a, b);
  SudokuCodec peer(method, pair(ascii), 0, 0, true, b, a);
  std::vector<std::uint8_t> wire, back;
  for (std::size_t at = 0; at < input.size();) {
    auto n = tx.encode(input.subspan(at), wire);
    if (!n || *n == 0) __builtin_trap();
    at += *n;
  }
  bool first = true;
  for (;;) {
    auto r = peer.decode(first ? ConstByteSpan(wire) : ConstByteSpan{}, back);
    first = false;
    if (!r) __builtin_trap();
    if (!*r) break;
  }
  if (back != std::vector<std::uint8_t>(input.begin(), input.end())) __builtin_trap();
  return 0;
}
