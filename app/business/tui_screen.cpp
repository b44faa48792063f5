// The screen of the terminal UI: header, controls, routes, core logs and
// footer, laid out in cells. Nothing wraps: a text longer than its panel
// is cut at the panel's inner edge.

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/business/tui.h"

namespace quarn::business {

namespace {

using term::Buffer;
using term::Color;
using term::Style;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  Rect inner() const { return Rect{x + 1, y + 1, std::max(0, w - 2), std::max(0, h - 2)}; }
};

// `percent` of `total` cells, rounded.
int share(int total, int percent) { return (total * percent + 50) / 100; }

void text_at(Buffer& b, int x, int y, int max_w, std::string_view text, Style style = {}) {
  if (x < 0 || y < 0 || max_w <= 0) return;
  b.put_text(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), text, style, static_cast<std::size_t>(max_w));
}

// A single-line border with an optional title on its top edge.
void block(Buffer& b, Rect r, std::string_view title, Style border = {}) {
  if (r.w < 2 || r.h < 2) return;
  const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
  for (int x = r.x + 1; x < right; ++x) {
    text_at(b, x, r.y, 1, "─", border);
    text_at(b, x, bottom, 1, "─", border);
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    text_at(b, r.x, y, 1, "│", border);
    text_at(b, right, y, 1, "│", border);
  }
  text_at(b, r.x, r.y, 1, "┌", border);
  text_at(b, right, r.y, 1, "┐", border);
  text_at(b, r.x, bottom, 1, "└", border);
  text_at(b, right, bottom, 1, "┘", border);
  if (!title.empty()) text_at(b, r.x + 1, r.y, r.w - 2, title, border);
}

Style level_style(api::LogLevel level) {
  switch (level) {
    case api::LogLevel::Info: return Style{Color::White, false};
    case api::LogLevel::Warning: return Style{Color::Yellow, false};
    case api::LogLevel::Error: return Style{Color::Red, false};
    case api::LogLevel::Debug:
    case api::LogLevel::Silent: break;
  }
  return Style{Color::DarkGray, false};
}

std::string_view level_label(api::LogLevel level) {
  switch (level) {
    case api::LogLevel::Info: return "INFO ";
    case api::LogLevel::Warning: return "WARN ";
    case api::LogLevel::Error: return "ERROR";
    case api::LogLevel::Debug:
    case api::LogLevel::Silent: break;
  }
  return "DEBUG";
}

void header(const TuiState& s, Buffer& b, Rect r) {
  block(b, r, {});
  const Rect in = r.inner();
  if (in.h == 0) return;
  const int left_w = share(in.w, 70);
  const Style title{Color::Cyan, true};
  int used = static_cast<int>(b.put_text(static_cast<std::uint16_t>(in.x), static_cast<std::uint16_t>(in.y), "Veltrip",
                                         title, static_cast<std::size_t>(std::max(0, left_w))));
  text_at(b, in.x + used, in.y, left_w - used,
          fmt::format("  {}  ·  {}  ·  {}", s.website, s.account_label, s.service_label));
  const std::string rates = fmt::format("↑ {}  ↓ {}", format_rate(s.upload_rate), format_rate(s.download_rate));
  const int right_w = in.w - left_w;
  const int width = static_cast<int>(term::text_width(rates));
  const int start = in.x + left_w + std::max(0, right_w - width);
  text_at(b, start, in.y, in.x + in.w - start, rates);
}

void controls(const TuiState& s, Buffer& b, Rect r) {
  block(b, r, " Controls ");
  const Rect in = r.inner();
  const Style focused{Color::Yellow, true};
  const Style plain{Color::White, false};
  const std::string lines[] = {
      fmt::format("Mode       ◀ {} ▶", proxy_mode_name(s.mode)),
      fmt::format("Protocol   ◀ {} ▶", proxy_protocol_label(s.selected_protocol)),
      std::string(),
      fmt::format("Mixed proxy  127.0.0.1:{}", s.proxy_port),
      fmt::format("Controller   127.0.0.1:{}", s.controller_port),
      fmt::format("TUN          {}", s.tun ? "on" : "off"),
      std::string(),
      s.status,
  };
  for (int i = 0; i < 8 && i < in.h; ++i) {
    Style style;
    if (i == 0) style = s.focus == Focus::Mode ? focused : plain;
    if (i == 1) style = s.focus == Focus::Protocol ? focused : plain;
    if (i == 7) style = Style{Color::LightBlue, false};
    text_at(b, in.x, in.y + i, in.w, lines[i], style);
  }
}

std::vector<std::string> item_rows(const LineChoice& line) {
  std::vector<std::string> rows = {line.name};
  if (line.description) {
    for (auto& d : split_log_payload(*line.description)) rows.push_back("  " + d);
  }
  return rows;
}

void routes(const TuiState& s, Buffer& b, Rect r) {
  const Style border = s.focus == Focus::Routes ? Style{Color::Yellow, false} : Style{};
  block(b, r, " Routes ", border);
  const Rect in = r.inner();
  if (in.h == 0 || s.lines.empty()) return;
  std::vector<std::vector<std::string>> items;
  items.reserve(s.lines.size());
  for (const auto& line : s.lines) items.push_back(item_rows(line));
  // The first item shown: the cursor item and those above it that fit.
  std::size_t first = s.cursor;
  int height = static_cast<int>(items[s.cursor].size());
  while (first > 0 && height + static_cast<int>(items[first - 1].size()) <= in.h) {
    --first;
    height += static_cast<int>(items[first].size());
  }
  const Style highlight{Color::Yellow, true};
  int y = in.y;
  for (std::size_t i = first; i < items.size() && y < in.y + in.h; ++i) {
    const bool selected = i == s.cursor;
    for (std::size_t row = 0; row < items[i].size() && y < in.y + in.h; ++row, ++y) {
      const std::string_view mark = selected && row == 0 ? "▶ " : "  ";
      const Style style = selected ? highlight : Style{};
      text_at(b, in.x, y, in.w, std::string(mark) + items[i][row], style);
      if (selected) b.set_style(static_cast<std::uint16_t>(in.x), static_cast<std::uint16_t>(y), static_cast<std::size_t>(in.w), highlight);
    }
  }
}

void core_logs(const TuiState& s, Buffer& b, Rect r) {
  block(b, r, " Core Logs ");
  const Rect in = r.inner();
  if (in.h == 0) return;
  const std::size_t shown = std::min<std::size_t>(s.logs.size(), static_cast<std::size_t>(in.h));
  int y = in.y;
  for (std::size_t i = s.logs.size() - shown; i < s.logs.size(); ++i, ++y) {
    const RuntimeLogLine& line = s.logs[i];
    const int label = static_cast<int>(b.put_text(static_cast<std::uint16_t>(in.x), static_cast<std::uint16_t>(y),
                                                  level_label(line.level), level_style(line.level),
                                                  static_cast<std::size_t>(in.w)));
    text_at(b, in.x + label, y, in.w - label, " " + line.text);
  }
}

void footer(Buffer& b, Rect r) {
  block(b, r, {});
  const Rect in = r.inner();
  if (in.h == 0) return;
  text_at(b, in.x, in.y, in.w,
          "Tab: focus  ←/→: change  ↑/↓: choose route  Enter: connect  m/p: quick switch  q: quit");
}

}  // namespace

void draw_screen(const TuiState& state, Buffer& buffer) {
  const int w = buffer.width(), h = buffer.height();
  const int top = std::min(3, h);
  const int bottom = std::min(3, h - top);
  const int body = h - top - bottom;
  const int upper = std::min(10, std::max(0, body - 3));
  const int lower = body - upper;
  const int left = share(w, 42);
  header(state, buffer, Rect{0, 0, w, top});
  controls(state, buffer, Rect{0, top, left, upper});
  routes(state, buffer, Rect{left, top, w - left, upper});
  core_logs(state, buffer, Rect{0, top + upper, w, lower});
  footer(buffer, Rect{0, top + body, w, bottom});
}

}  // namespace quarn::business
