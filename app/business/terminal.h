#pragma once
// The terminal layer of the account start's UI: raw mode and the xterm
// modes it switches (alternate screen, mouse reports), its restoration from
// any exit path, the key decoder, and two cell buffers drawn by difference.
//
// Texts are laid out in terminal cells by wcwidth in a UTF-8 locale; every
// control character (C0, DEL, C1) is drawn as U+FFFD and a tab as a space,
// so that no text reaching the screen (log lines carry remote text) can
// drive the terminal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/text.h"

namespace quarn::business::term {

// ---- The terminal -------------------------------------------------------------

// True while the UI has the terminal in raw mode and on the alternate
// screen.
extern std::atomic<bool> TUI_OWNS_TERMINAL;

// The sequences the UI switches the terminal with.
inline constexpr std::string_view kEnterSequences = "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view kLeaveSequences =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h";

// Standard input in raw mode, then the alternate screen and mouse reports
// on standard output; TUI_OWNS_TERMINAL is set once all that holds.
Result<void, ChainError> enter_terminal();

// Gives the terminal back once: raw mode off (the settings from before
// enter_terminal), the alternate screen left, mouse reports off, the cursor
// shown. Does nothing unless TUI_OWNS_TERMINAL was set. Only
// async-signal-safe calls (tcsetattr, write); failures are ignored, the
// first failed write ends the sequence.
void restore_terminal() noexcept;

// Once per process: std::terminate and the signals SIGSEGV, SIGBUS, SIGFPE
// and SIGABRT restore the terminal first; the earlier handler then runs (a
// signal is raised again with it).
void install_terminal_panic_hook();

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};
Result<TerminalSize, ChainError> terminal_size();

// Waits up to `timeout_ms` for input on standard input and reads what is
// there (empty when nothing came).
Result<std::string, ChainError> read_input(int timeout_ms);

// Writes all of `bytes` to standard output.
Result<void, ChainError> write_output(std::string_view bytes);

// ---- Keys -------------------------------------------------------------------

enum class KeyCode : std::uint8_t { Char, Up, Down, Left, Right, Tab, BackTab, Enter, Esc, Backspace, Other };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;    // for Char
  bool ctrl = false;  // a control character (Ctrl+letter)
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Turns the bytes a terminal sends into key events. Arrows come as CSI or
// SS3 sequences (modifier parameters ignored), back-tab as ESC [ Z, Enter
// as CR (or LF), Ctrl+letter as the letter with `ctrl`. Mouse reports (X10,
// SGR and urxvt forms), bracketed pastes and other sequences are read and
// dropped. A sequence cut at the end of the bytes waits for the next feed;
// idle() drops what waits, so a lone ESC never holds keys back.
class KeyDecoder {
 public:
  void feed(std::string_view bytes, std::vector<KeyEvent>& out);
  void idle(std::vector<KeyEvent>& out);
  bool pending() const noexcept { return !pending_.empty(); }

 private:
  // Decodes one event or dropped sequence at `at`; the bytes it took, or 0
  // when the sequence is not complete yet.
  std::size_t decode_one(std::string_view in, std::size_t at, std::vector<KeyEvent>& out);

  std::string pending_;
  bool in_paste_ = false;
};

// ---- Cells -----------------------------------------------------------------

enum class Color : std::uint8_t { Reset, Cyan, Yellow, White, LightBlue, DarkGray, Red };

struct Style {
  Color fg = Color::Reset;
  bool bold = false;
  friend bool operator==(const Style&, const Style&) = default;
};

// One glyph of text: its UTF-8 bytes and the cells it takes (1 or 2).
struct Glyph {
  std::string text;
  std::uint8_t width = 1;
};

// The glyphs of `text` as the screen shows them: invalid UTF-8 and control
// characters as U+FFFD, a tab as a space, zero-width characters joined to
// the glyph before them.
std::vector<Glyph> glyphs(std::string_view text);
// The cells `text` takes.
std::size_t text_width(std::string_view text);
// The cells one code point takes in a UTF-8 locale (-1 for none).
int code_point_width(char32_t cp);

struct Cell {
  std::string symbol = " ";  // empty: the second cell of a wide glyph
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t width, std::uint16_t height) { resize(width, height); }
  void resize(std::uint16_t width, std::uint16_t height);
  void clear();
  std::uint16_t width() const noexcept { return width_; }
  std::uint16_t height() const noexcept { return height_; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[std::size_t(y) * width_ + x]; }
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[std::size_t(y) * width_ + x]; }

  // Writes `text` from (x, y) in `style`, cut at `max_width` cells (and at
  // the buffer's edge) on a glyph boundary. Returns the cells written.
  std::size_t put_text(std::uint16_t x, std::uint16_t y, std::string_view text, Style style, std::size_t max_width);
  // Sets the style of the cells of a row span, keeping their symbols.
  void set_style(std::uint16_t x, std::uint16_t y, std::size_t width, Style style);
  // The symbols of row `y` as text (for tests), trailing blanks kept.
  std::string row_text(std::uint16_t y) const;

 private:
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

// Appends to `out` the bytes that turn a terminal showing `before` into one
// showing `after` (both of one size): cursor moves, styles and the changed
// glyphs only, the style reset at the end.
void diff(const Buffer& before, const Buffer& after, std::string& out);

}  // namespace quarn::business::term
