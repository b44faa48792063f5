// What reaches the terminal UI from outside: the bytes the terminal sends
// (cut into feeds where the input says) through the key decoder, and any
// text (log lines, line names) laid out in cells and drawn by difference.
// No decoded key may come from nowhere and no control byte may reach the
// screen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/business/terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::business::term;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte cuts the input into feeds of 1 to 16 bytes.
  const std::size_t step = (data[0] & 0x0f) + 1;
  KeyDecoder decoder;
  std::vector<KeyEvent> keys;
  for (std::size_t at = 0; at < input.size(); at += step) decoder.feed(input.substr(at, step), keys);
  decoder.idle(keys);
  if (keys.size() > input.size()) std::abort();

  Buffer before(40, 4), after(40, 4);
  for (std::uint16_t y = 0; y < 4; ++y) after.put_text(0, y, input.substr(y * input.size() / 4), {}, 40);
  std::string out;
  diff(before, after, out);
  // Only the sequences the layer writes itself hold ESC; the text drawn
  // holds no control character at all.
  for (std::uint16_t y = 0; y < 4; ++y) {
    for (const char c : after.row_text(y)) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) std::abort();
    }
  }
  return 0;
}
