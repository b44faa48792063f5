#include "app/business/terminal.h"

#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/unicode.h"

namespace quarn::business::term {

std::atomic<bool> TUI_OWNS_TERMINAL{false};

namespace {

std::string os_text(int err) { return IoError::from_errno(err).to_string(); }

// The terminal settings from before raw mode, for restore_terminal (which
// may run in a signal handler: plain storage, written before the flag).
termios g_saved{};
std::atomic<bool> g_saved_valid{false};

// write() until all is out; false at the first failure.
bool write_all_fd(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::terminate_handler g_previous_terminate = nullptr;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
struct sigaction g_previous_actions[4] {};

[[noreturn]] void terminate_restoring() {
  restore_terminal();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void fatal_signal_restoring(int sig) {
  restore_terminal();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  // Delivered with the earlier handler once this one returns (a fault
  // happens again at the same instruction).
  ::raise(sig);
}

locale_t utf8_locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

}  // namespace

// ---- The terminal ---------------------------------------------------------------

Result<void, ChainError> enter_terminal() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return unexpected(ChainError::with_causes("failed to enable raw mode", {os_text(errno)}));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  g_saved = saved;
  g_saved_valid.store(true);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    return unexpected(ChainError::with_causes("failed to enable raw mode", {os_text(errno)}));
  }
  // From here on every way out restores the terminal, a failure below too.
  TUI_OWNS_TERMINAL.store(true);
  if (auto w = write_output(kEnterSequences); !w) {
    restore_terminal();
    return unexpected(std::move(w).error().context("failed to switch the terminal to the UI"));
  }
  return {};
}

void restore_terminal() noexcept {
  if (!TUI_OWNS_TERMINAL.exchange(false)) return;
  if (g_saved_valid.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  (void)write_all_fd(STDOUT_FILENO, kLeaveSequences.data(), kLeaveSequences.size());
}

void install_terminal_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(terminate_restoring);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction sa {};
      sa.sa_handler = fatal_signal_restoring;
      sigemptyset(&sa.sa_mask);
      ::sigaction(kFatalSignals[i], &sa, &g_previous_actions[i]);
    }
  });
}

Result<TerminalSize, ChainError> terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) {
    return unexpected(ChainError::with_causes("failed to read the terminal size", {os_text(errno)}));
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

Result<std::string, ChainError> read_input(int timeout_ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return std::string();
    return unexpected(ChainError::with_causes("failed to read terminal input", {os_text(errno)}));
  }
  if (ready == 0) return std::string();
  char buf[4096];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::string();
    return unexpected(ChainError::with_causes("failed to read terminal input", {os_text(errno)}));
  }
  if (n == 0) return chain_fail("failed to read terminal input: standard input was closed");
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<void, ChainError> write_output(std::string_view bytes) {
  if (!write_all_fd(STDOUT_FILENO, bytes.data(), bytes.size())) {
    return unexpected(ChainError::with_causes("failed to write to the terminal", {os_text(errno)}));
  }
  return {};
}

// ---- Keys -----------------------------------------------------------------------

std::size_t KeyDecoder::decode_one(std::string_view in, std::size_t at, std::vector<KeyEvent>& out) {
  const auto b = static_cast<unsigned char>(in[at]);
  const std::size_t left = in.size() - at;
  auto key = [&](KeyCode code, char32_t ch = 0, bool ctrl = false) { out.push_back(KeyEvent{code, ch, ctrl}); };

  if (b == 0x1b) {
    if (left < 2) return 0;
    const char next = in[at + 1];
    if (next == '[') {
      if (left < 3) return 0;
      if (in[at + 2] == 'M') {  // X10 mouse report: three bytes follow
        return left < 6 ? 0 : 6;
      }
      std::size_t i = at + 2;
      while (i < in.size() && static_cast<unsigned char>(in[i]) >= 0x30 && static_cast<unsigned char>(in[i]) <= 0x3f) ++i;
      while (i < in.size() && static_cast<unsigned char>(in[i]) >= 0x20 && static_cast<unsigned char>(in[i]) <= 0x2f) ++i;
      if (i >= in.size()) return 0;
      const auto final_byte = static_cast<unsigned char>(in[i]);
      const std::string_view params = in.substr(at + 2, i - at - 2);
      const std::size_t taken = i - at + 1;
      if (final_byte < 0x40 || final_byte > 0x7e) return taken;  // not a sequence: dropped
      switch (final_byte) {
        case 'A': key(KeyCode::Up); break;
        case 'B': key(KeyCode::Down); break;
        case 'C': key(KeyCode::Right); break;
        case 'D': key(KeyCode::Left); break;
        case 'Z': key(KeyCode::BackTab); break;
        case '~':
          if (params == "200") in_paste_ = true;
          break;
        default: break;  // mouse reports (SGR, urxvt), focus and the rest
      }
      return taken;
    }
    if (next == 'O') {
      if (left < 3) return 0;
      switch (in[at + 2]) {
        case 'A': key(KeyCode::Up); break;
        case 'B': key(KeyCode::Down); break;
        case 'C': key(KeyCode::Right); break;
        case 'D': key(KeyCode::Left); break;
        case 'M': key(KeyCode::Enter); break;
        default: break;
      }
      return 3;
    }
    if (next == 0x1b) {
      key(KeyCode::Esc);
      return 1;
    }
    // ESC and a key: the key with Alt, which the bindings take as the key.
    const std::size_t inner = decode_one(in, at + 1, out);
    return inner == 0 ? 0 : 1 + inner;
  }
  switch (b) {
    case '\r':
    case '\n': key(KeyCode::Enter); return 1;
    case '\t': key(KeyCode::Tab); return 1;
    case 0x7f:
    case 0x08: key(KeyCode::Backspace); return 1;
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) {
    key(KeyCode::Char, static_cast<char32_t>('a' + b - 1), true);
    return 1;
  }
  if (b < 0x20) {
    key(KeyCode::Other);
    return 1;
  }
  if (b < 0x80) {
    key(KeyCode::Char, b);
    return 1;
  }
  const std::size_t need = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (left < need) return 0;
  char32_t cp = 0;
  const std::size_t len = decode_utf8(in, at, cp);
  if (len == 0) {
    key(KeyCode::Other);
    return 1;
  }
  key(KeyCode::Char, cp);
  return len;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
  pending_.append(bytes);
  std::string_view in = pending_;
  std::size_t at = 0;
  while (at < in.size()) {
    if (in_paste_) {
      static constexpr std::string_view kPasteEnd = "\x1b[201~";
      const std::size_t end = in.find(kPasteEnd, at);
      if (end == std::string_view::npos) {
        // Keep only what may be the start of the end marker.
        const std::size_t keep = std::min(in.size() - at, kPasteEnd.size() - 1);
        at = in.size() - keep;
        break;
      }
      at = end + kPasteEnd.size();
      in_paste_ = false;
      continue;
    }
    const std::size_t taken = decode_one(in, at, out);
    if (taken == 0) {
      // An unfinished sequence longer than any real one is garbage.
      if (in.size() - at > 64) {
        at += 1;
        continue;
      }
      break;
    }
    at += taken;
  }
  pending_.erase(0, at);
}

void KeyDecoder::idle(std::vector<KeyEvent>& out) {
  if (in_paste_) return;
  // What waits is a lone ESC or a cut sequence: an ESC on its own is the
  // key (no binding uses it), the rest is dropped.
  if (pending_ == "\x1b") out.push_back(KeyEvent{KeyCode::Esc, 0, false});
  pending_.clear();
}

// ---- Cells ---------------------------------------------------------------------

int code_point_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return is_control(cp) ? -1 : 1;
  const locale_t old = ::uselocale(loc);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(old);
  return w;
}

std::vector<Glyph> glyphs(std::string_view text) {
  std::vector<Glyph> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(Glyph{std::string(1, static_cast<char>(b)), 1});
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out.push_back(Glyph{std::string(kReplacement), 1});
      ++i;
      continue;
    }
    if (cp == '\t') {
      out.push_back(Glyph{" ", 1});
    } else if (is_control(cp)) {
      out.push_back(Glyph{std::string(kReplacement), 1});
    } else {
      const int w = code_point_width(cp);
      if (w == 0) {
        if (!out.empty()) out.back().text.append(text.substr(i, len));
      } else if (w < 0) {
        out.push_back(Glyph{std::string(kReplacement), 1});
      } else {
        out.push_back(Glyph{std::string(text.substr(i, len)), static_cast<std::uint8_t>(w > 1 ? 2 : 1)});
      }
    }
    i += len;
  }
  return out;
}

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  for (const Glyph& g : glyphs(text)) w += g.width;
  return w;
}

void Buffer::resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  cells_.assign(std::size_t(width) * height, Cell{});
}

void Buffer::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

std::size_t Buffer::put_text(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::size_t max_width) {
  if (y >= height_ || x >= width_) return 0;
  std::size_t used = 0;
  for (Glyph& g : glyphs(text)) {
    const std::size_t col = x + used;
    if (used + g.width > max_width || col + g.width > width_) break;
    // A wide glyph cut in half by this one loses its other half.
    if (at(static_cast<std::uint16_t>(col), y).symbol.empty() && col > 0) {
      at(static_cast<std::uint16_t>(col - 1), y).symbol = " ";
    }
    const std::size_t after = col + g.width;
    if (after < width_ && at(static_cast<std::uint16_t>(after), y).symbol.empty()) {
      at(static_cast<std::uint16_t>(after), y).symbol = " ";
    }
    at(static_cast<std::uint16_t>(col), y) = Cell{std::move(g.text), style};
    if (g.width == 2) at(static_cast<std::uint16_t>(col + 1), y) = Cell{std::string(), style};
    used += g.width;
  }
  return used;
}

void Buffer::set_style(std::uint16_t x, std::uint16_t y, std::size_t width, Style style) {
  if (y >= height_) return;
  for (std::size_t i = x; i < std::size_t(x) + width && i < width_; ++i) at(static_cast<std::uint16_t>(i), y).style = style;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

namespace {

int sgr_color(Color c) {
  switch (c) {
    case Color::Reset: return 39;
    case Color::Cyan: return 36;
    case Color::Yellow: return 33;
    case Color::White: return 37;
    case Color::LightBlue: return 94;
    case Color::DarkGray: return 90;
    case Color::Red: return 31;
  }
  return 39;
}

void append_style(std::string& out, Style s) {
  out += "\x1b[0";
  if (s.bold) out += ";1";
  if (s.fg != Color::Reset) out += fmt::format(";{}", sgr_color(s.fg));
  out += 'm';
}

}  // namespace

void diff(const Buffer& before, const Buffer& after, std::string& out) {
  const bool same_size = before.width() == after.width() && before.height() == after.height();
  int cx = -1, cy = -1;
  std::optional<Style> style;
  for (std::uint16_t y = 0; y < after.height(); ++y) {
    for (std::uint16_t x = 0; x < after.width(); ++x) {
      const Cell& c = after.at(x, y);
      if (c.symbol.empty()) continue;  // drawn with the glyph before it
      const bool wide = x + 1 < after.width() && after.at(x + 1, y).symbol.empty();
      if (same_size) {
        const bool unchanged = before.at(x, y) == c && (!wide || before.at(x + 1, y) == after.at(x + 1, y));
        if (unchanged) continue;
      }
      if (cx != x || cy != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!style || *style != c.style) {
        append_style(out, c.style);
        style = c.style;
      }
      out += c.symbol;
      cx = x + (wide ? 2 : 1);
      cy = y;
    }
  }
  if (style) out += "\x1b[0m";
}

}  // namespace quarn::business::term
