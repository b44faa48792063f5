// The terminal UI's parts: rates, log intake, the key decoder, cells and
// their difference, the screen at 120x40, the key table and its actions
// against a stub controller, and the terminal's restoration.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/log_broadcast.h"
#include "app/business/terminal.h"
#include "app/business/tui.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/support/files.h"

namespace quarn::business {
namespace {

namespace fs = std::filesystem;
using term::KeyCode;
using term::KeyEvent;

// ---- Rates and logs -------------------------------------------------------------

TEST(TuiRates, FormatAndRounding) {
  // The unit changes at exact powers of 1024 and is chosen before rounding, so 1048575 bytes, just
  // under 1024 KiB, shows as 1024.0 KiB/s and not as 1.0 MiB/s. GiB is the largest unit: 5 << 40
  // bytes come out as 5120.0 GiB/s.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0 B/s"},
                                          {1023, "1023 B/s"},
                                          {1024, "1.0 KiB/s"},
                                          {1536, "1.5 KiB/s"},
                                          {1048575, "1024.0 KiB/s"},
                                          {1048576, "1.0 MiB/s"},
                                          {1073741823, "1024.0 MiB/s"},
                                          {1073741824, "1.0 GiB/s"},
                                          {5ULL << 40, "5120.0 GiB/s"}}) {
    EXPECT_EQ(format_rate(c.bytes), c.text) << c.bytes;
  }
  EXPECT_EQ(rate_of(0, 3, 2.0), 2u);  // 1.5 rounds away from zero
  EXPECT_EQ(rate_of(0, 5, 2.0), 3u);
  EXPECT_EQ(rate_of(0, 7, 2.0), 4u);
  EXPECT_EQ(rate_of(0, 1, 3.0), 0u);
  // A counter that went backwards gives 0, not a huge unsigned difference. A length of zero or
  // infinity also gives 0, so the division never produces a value that cannot be converted.
  EXPECT_EQ(rate_of(10, 5, 1.0), 0u);
  EXPECT_EQ(rate_of(0, 5, 0.0), 0u);
  EXPECT_EQ(rate_of(0, 5, std::numeric_limits<double>::infinity()), 0u);

  const auto t0 = RuntimeMonitor::Clock::now();
  RuntimeMonitor m(100, 1000, t0);
  std::uint64_t up = 7, down = 7;
  // Under one second nothing is sampled: the call returns false and leaves both outputs at 7.
  EXPECT_FALSE(m.sample(5000, 9000, t0 + std::chrono::milliseconds(999), up, down));
  EXPECT_EQ(up, 7u);
  // Measured from the starting totals over two seconds: (3100 - 100) / 2 = 1500 and (2000 - 1000)
  // / 2 = 500. The rejected sample must not have become the new base, or the upload would have
  // seemed to fall from 5000.
  EXPECT_TRUE(m.sample(3100, 2000, t0 + std::chrono::seconds(2), up, down));
  EXPECT_EQ(up, 1500u);
  EXPECT_EQ(down, 500u);
}

TEST(TuiLogs, SplittingTheRingAndLagging) {
  using V = std::vector<std::string>;
  // A closing newline ends the last line and does not start an empty one, while an empty line in
  // the middle is kept. A carriage return before the break is removed.
  EXPECT_EQ(split_log_payload("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_log_payload(""), (V{""}));
  EXPECT_EQ(split_log_payload("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_log_payload("\r"), (V{""}));

  TuiState s;
  for (int i = 0; i < 300; ++i) s.add_log("line " + std::to_string(i), api::LogLevel::Info);
  ASSERT_EQ(s.logs.size(), 200u);
  EXPECT_EQ(s.logs.front().text, "line 100");
  EXPECT_EQ(s.logs.back().text, "line 299");

  // 300 messages between two turns: the receiver lost the oldest.
  auto tx = api::make_log_broadcast();
  // Subscribed before anything is sent, because a receiver gets the messages sent after its
  // subscription.
  auto rx = tx->subscribe();
  for (int i = 0; i < 300; ++i) {
    // Each payload holds two lines and odd numbers are errors, so the last message, 299, must
    // leave "m299" and "x" at the end, both with its level.
    tx->send(api::LogMessage{i % 2 ? api::LogLevel::Error : api::LogLevel::Debug, "m" + std::to_string(i) + "\nx", {}});
  }
  TuiState t;
  take_logs(rx, t);
  ASSERT_EQ(t.logs.size(), 200u);
  EXPECT_EQ(t.logs.back(), (RuntimeLogLine{"x", api::LogLevel::Error}));
  EXPECT_EQ(t.logs[t.logs.size() - 2], (RuntimeLogLine{"m299", api::LogLevel::Error}));
  // The lag note came before the 128 messages kept (256 lines, cut to 200).
  take_logs(rx, t);
  EXPECT_EQ(t.logs.size(), 200u);
  TuiState u;
  // A new receiver does not see the 300 messages sent before. Of the 130 that follow, 128 are kept
  // and 2 are lost, which gives 128 lines plus the note at the front, 129 in all.
  auto rx2 = tx->subscribe();
  for (int i = 0; i < 130; ++i) tx->send(api::LogMessage{api::LogLevel::Info, "n", {}});
  take_logs(rx2, u);
  ASSERT_EQ(u.logs.size(), 129u);
  EXPECT_EQ(u.logs.front(), (RuntimeLogLine{"Skipped 2 log messages", api::LogLevel::Warning}));
}

// ---- Keys ---------------------------------------------------------------------

std::vector<KeyEvent> decode(const std::vector<std::string>& chunks, bool idle_at_end = true) {
  // One decoder takes all the chunks in turn, so a sequence cut between two reads is put together
  // again. idle() at the end stands for the pause in input that lets a lone ESC count as the Esc
  // key.
  term::KeyDecoder d;
  std::vector<KeyEvent> out;
  for (const auto& c : chunks) d.feed(c, out);
  if (idle_at_end) d.idle(out);
  return out;
}

KeyEvent ch(char32_t c, bool ctrl = false) { return KeyEvent{KeyCode::Char, c, ctrl}; }
KeyEvent code(KeyCode c) { return KeyEvent{c, 0, false}; }

TEST(TuiKeys, Decoder) {
  using V = std::vector<KeyEvent>;
  struct Case {
    std::vector<std::string> chunks;
    V want;
  };
  // Bytes 0x03 and 0x11 are Ctrl+C and Ctrl+Q: adding 0x60 gives the letter. The paste case
  // matters because q quits the UI: pasted text must not act as keys, even when the closing marker
  // itself is split between two chunks.
  const std::vector<Case> cases = {
      {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, {code(KeyCode::Up), code(KeyCode::Down), code(KeyCode::Right), code(KeyCode::Left)}},
      {{"\x1bOA\x1bOD"}, {code(KeyCode::Up), code(KeyCode::Left)}},
      {{"\x1b[1;5C"}, {code(KeyCode::Right)}},
      {{"\t\x1b[Z\r"}, {code(KeyCode::Tab), code(KeyCode::BackTab), code(KeyCode::Enter)}},
      {{"\x03\x11q"}, {ch('c', true), ch('q', true), ch('q')}},
      {{"Qm"}, {ch('Q'), ch('m')}},
      // Cut sequences wait for the next bytes.
      {{"\x1b", "[", "A"}, {code(KeyCode::Up)}},
      {{"\xe8", "\x87\xaa"}, {ch(U'自')}},
      // A lone ESC does not hold the keys after it back.
      {{"\x1b"}, {code(KeyCode::Esc)}},
      // Mouse reports (X10, SGR, urxvt) and a paste are dropped.
      {{"\x1b[M !!a", "\x1b[<0;10;5M\x1b[<0;10;5mb", "\x1b[32;10;5Mc"}, {ch('a'), ch('b'), ch('c')}},
      {{"\x1b[200~q\x1b[A", "ignored\x1b[20", "1~p"}, {ch('p')}},
      // Focus reports and unknown sequences go too; Alt+key is the key.
      {{"\x1b[I\x1b[O\x1b[15~\x1bq"}, {ch('q')}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& part : c.chunks) shown += part;
    EXPECT_EQ(decode(c.chunks), c.want) << testing::PrintToString(shown);
  }
  // Without idle, a lone ESC waits (it may start a sequence).
  EXPECT_TRUE(decode({"\x1b"}, false).empty());
}

// ---- Cells -------------------------------------------------------------------

TEST(TuiCells, WidthsControlsAndCuts) {
  // Four letters and a space take 5 columns, and each of the two Chinese characters takes 2, which
  // makes 9. On the next line the arrows and the dot take one column each, so four symbols and
  // three spaces make 7.
  EXPECT_EQ(term::text_width("AUTO 自动"), 9u);
  EXPECT_EQ(term::text_width("▶ ◀ ↑ ·"), 7u);
  // Controls (C0, DEL, C1) become U+FFFD, a tab a space.
  const auto g = term::glyphs("a\x1b]0;x\x07\tb\x7f\xc2\x9b\xff");
  std::string joined;
  for (const auto& x : g) joined += x.text;
  EXPECT_EQ(joined, "a\xef\xbf\xbd]0;x\xef\xbf\xbd b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // No ESC may survive, because this text reaches the terminal and could otherwise move the cursor
  // or change its modes.
  EXPECT_EQ(joined.find('\x1b'), std::string::npos);

  term::Buffer b(6, 2);
  // "AUTO " fills columns 0 to 4. The next character needs two columns and one is left, so the
  // text stops at 5 and the last cell stays blank instead of holding half a character.
  EXPECT_EQ(b.put_text(0, 0, "AUTO 自动", {}, 6), 5u);  // the wide glyph does not fit
  EXPECT_EQ(b.row_text(0), "AUTO  ");
  EXPECT_EQ(b.put_text(0, 1, "自动x", {}, 5), 5u);
  EXPECT_EQ(b.row_text(1), "自动x ");
}

TEST(TuiCells, DrawnByDifference) {
  term::Buffer before(10, 2), after(10, 2);
  after.put_text(2, 0, "ab", term::Style{term::Color::Yellow, true}, 10);
  std::string out;
  term::diff(before, after, out);
  // Cells count from 0 but the terminal counts from 1, so column 2 of row 0 becomes 1;3. The style
  // is sent once for the run of two cells and reset at the end.
  EXPECT_EQ(out, "\x1b[1;3H\x1b[0;1;33mab\x1b[0m");
  before = after;
  after.put_text(3, 0, "c", term::Style{term::Color::Yellow, true}, 10);
  after.put_text(0, 1, "自", {}, 10);
  out.clear();
  term::diff(before, after, out);
  // The unchanged a is skipped and output starts at the c. The second row needs a new cursor
  // position and a new style, which begins with a reset so that the bold yellow does not carry
  // over.
  EXPECT_EQ(out, "\x1b[1;4H\x1b[0;1;33mc\x1b[2;1H\x1b[0m自\x1b[0m");
  out.clear();
  term::diff(after, after, out);
  // Equal buffers produce no bytes at all, not even the closing reset.
  EXPECT_EQ(out, "");
}

// ---- The screen -------------------------------------------------------------

LineChoice line(std::string id, std::string name, std::vector<ProxyProtocol> protocols,
                std::optional<std::string> description = std::nullopt) {
  LineChoice c;
  c.id = std::move(id);
  c.name = name;
  c.description = std::move(description);
  // Every line gets an Auto target that is just its name, and each protocol adds one of the form
  // "Tokyo | VLESS". The action tests expect these strings in the controller's requests.
  c.targets[ProxyProtocol::Auto] = name;
  for (auto p : protocols) c.targets[p] = name + " | " + std::string(proxy_protocol_label(p));
  return c;
}

TuiState sample_state() {
  TuiState s;
  s.account_label = "user@example.com";
  s.service_label = "Premium";
  s.website = "https://site.example/";
  // Later tests rely on this arrangement. The cursor starts on Tokyo, which has Trojan, while
  // Paris below it does not, so moving down forces another protocol. The line break in Tokyo's
  // description makes that route one row taller.
  s.lines = {auto_line_choice(), line("1", "Tokyo", {ProxyProtocol::Trojan, ProxyProtocol::Vless}, "Fast\nline"),
             line("2", "Paris", {ProxyProtocol::Corvale})};
  s.proxy_port = 10080;
  s.controller_port = 10079;
  s.cursor = 1;
  s.active = 1;
  s.selected_protocol = ProxyProtocol::Trojan;
  s.connected_protocol = ProxyProtocol::Trojan;
  s.upload_rate = 1536;
  s.download_rate = 10;
  return s;
}

TEST(TuiScreen, LayoutAt120By40) {
  TuiState s = sample_state();
  s.add_log("first", api::LogLevel::Info);
  s.add_log("bad \x1b]0;x\x07 text", api::LogLevel::Error);
  term::Buffer b(120, 40);
  draw_screen(s, b);
  auto row = [&](int y) {
    std::string r = b.row_text(static_cast<std::uint16_t>(y));
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  };
  // Two corners and 118 dashes make up the 120 columns.
  EXPECT_EQ(row(0), "┌" + [] { std::string l; for (int i = 0; i < 118; ++i) l += "─"; return l; }() + "┐");
  EXPECT_TRUE(row(1).starts_with("│Veltrip  https://site.example/  ·  user@example.com  ·  Premium")) << row(1);
  EXPECT_TRUE(row(1).ends_with("↑ 1.5 KiB/s  ↓ 10 B/s│")) << row(1);
  EXPECT_TRUE(row(3).starts_with("┌ Controls ─")) << row(3);
  EXPECT_NE(row(3).find("┐┌ Routes ─"), std::string::npos) << row(3);
  const char* controls[] = {"Mode       ◀ rule ▶", "Protocol   ◀ Trojan ▶", "", "Mixed proxy  127.0.0.1:10080",
                            "Controller   127.0.0.1:10079", "TUN          off", "", "Connected"};
  for (int i = 0; i < 8; ++i) {
    const std::string r = row(4 + i);
    // The border character takes three bytes in UTF-8, hence the 3 added to the text's length. For
    // the empty entries this checks little more than the border.
    EXPECT_EQ(r.substr(0, 3 + std::string_view(controls[i]).size()), "│" + std::string(controls[i])) << i << ": " << r;
  }
  EXPECT_NE(row(4).find("│  AUTO 自动"), std::string::npos) << row(4);
  EXPECT_NE(row(5).find("│    Automatically select the fastest route"), std::string::npos) << row(5);
  // Automatic selection occupies rows 4 and 5. Tokyo starts at row 6 and takes three rows because
  // of its two description lines, which puts Paris at row 9.
  EXPECT_NE(row(6).find("│▶ Tokyo"), std::string::npos) << row(6);
  EXPECT_NE(row(7).find("│    Fast"), std::string::npos) << row(7);
  EXPECT_NE(row(9).find("│  Paris"), std::string::npos) << row(9);
  EXPECT_TRUE(row(13).starts_with("┌ Core Logs ─")) << row(13);
  // Inside the borders there are 118 columns. The level, padded to six, and "first" use 11 of
  // them, and the other 107 are blank.
  EXPECT_EQ(row(14), "│INFO  first" + std::string(107, ' ') + "│");
  EXPECT_TRUE(row(15).starts_with("│ERROR bad \xef\xbf\xbd]0;x\xef\xbf\xbd text")) << row(15);
  EXPECT_TRUE(row(38).starts_with("│Tab: focus  ←/→: change  ↑/↓: choose route  Enter: connect  m/p: quick switch  q: quit"))
      << row(38);
  EXPECT_TRUE(row(39).starts_with("└─")) << row(39);
  // Styles: the routes border is yellow while focused, the cursor item
  // yellow and bold, the status light blue.
  EXPECT_EQ(b.at(50, 3).style.fg, term::Color::Yellow);
  EXPECT_EQ(b.at(53, 6).style, (term::Style{term::Color::Yellow, true}));
  // Row 11 is the last of the eight control rows, the one that shows "Connected".
  EXPECT_EQ(b.at(1, 11).style.fg, term::Color::LightBlue);
  EXPECT_EQ(b.at(1, 4).style, (term::Style{term::Color::White, false}));
  EXPECT_EQ(b.at(1, 1).style, (term::Style{term::Color::Cyan, true}));
}

// ---- The controller, the keys and the actions -----------------------------------

// A stand-in controller: answers each request with the status its
// method and path are given (204 otherwise) and records them.
class StubController {
 public:
  explicit StubController(std::map<std::string, int> statuses)
      : statuses_(std::move(statuses)), server_([this](int fd) { serve(fd); }) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    const std::string head = proxy_test::ScriptedTcpServer::read_head(fd);
    std::size_t length = 0;
    // The header name is matched in lower case, as the client sends it, and 16 is the length of
    // the text searched for. Without the header the length stays 0 and no body is read.
    if (auto at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    std::string body(length, '\0');
    std::size_t got = 0;
    // recv() may return part of the body, so it is called until the announced length is there. A
    // closed connection or an error ends the loop early, and the rest of the string stays zero
    // bytes.
    while (got < length) {
      const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cuts at the second space, so "PATCH /configs HTTP/1.1" becomes "PATCH /configs", the form
    // used as key in the status map.
    const std::string request_line = head.substr(0, head.find(' ', head.find(' ') + 1));
    std::string auth = "-";
    if (auto at = head.find("authorization: "); at != std::string::npos) auth = head.substr(at + 15, head.find("\r\n", at) - at - 15);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so once a controller call has returned, its request is
      // already in the list. With an empty body two spaces stand in a row, as the GET expectation
      // shows.
      requests_.push_back(request_line + " " + body + " " + auth);
    }
    const auto it = statuses_.find(request_line);
    const int status = it == statuses_.end() ? 204 : it->second;
    proxy_test::ScriptedTcpServer::send_all(
        fd, "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  }

  std::map<std::string, int> statuses_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last on purpose. The handlers it runs use the members above, which therefore exist
  // before it starts and are destroyed after it.
  proxy_test::ScriptedTcpServer server_;
};

class TuiActions : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarn-tui-actions-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    state_ = sample_state();
    // The directory is removed but not created, so a test can tell from the missing settings file
    // that nothing was saved.
    state_.paths = BusinessPaths(root_ / ".veltrip");
    state_.settings.service_id = 7;
    state_.settings.proxy_port = 10080;
  }
  void TearDown() override { fs::remove_all(root_); }

  BusinessSettings saved() const { return *state_.paths.load_settings(); }
  bool key(const KeyEvent& k) { return handle_key(state_, *controller_, k); }
  // Calling this again replaces both the stub and the controller. The new stub has a new port and
  // an empty request list.
  void with_stub(std::map<std::string, int> statuses = {}) {
    stub_ = std::make_unique<StubController>(std::move(statuses));
    controller_ = std::make_unique<TuiController>(stub_->port(), "s3cret");
  }

  fs::path root_;
  TuiState state_;
  std::unique_ptr<StubController> stub_;
  std::unique_ptr<TuiController> controller_;
};

TEST_F(TuiActions, KeyTableWithoutTheController) {
  with_stub();
  // A false result means that the UI should end. The letter q does this with and without Ctrl, c
  // only with it, and a capital Q does nothing.
  EXPECT_FALSE(key(ch('q')));
  EXPECT_FALSE(key(ch('q', true)));
  EXPECT_FALSE(key(ch('c', true)));
  EXPECT_TRUE(key(ch('Q')));
  EXPECT_TRUE(key(ch('c')));
  // Tab and back-tab cycle the focus both ways.
  EXPECT_EQ(state_.focus, Focus::Routes);
  key(code(KeyCode::Tab));
  EXPECT_EQ(state_.focus, Focus::Mode);
  key(code(KeyCode::Tab));
  EXPECT_EQ(state_.focus, Focus::Protocol);
  key(code(KeyCode::BackTab));
  EXPECT_EQ(state_.focus, Focus::Mode);
  key(code(KeyCode::BackTab));
  EXPECT_EQ(state_.focus, Focus::Routes);
  // Up and down stop at the ends; a line without the selected protocol
  // selects its first.
  key(code(KeyCode::Down));
  // Moving from Tokyo to Paris loses Trojan, so the selection falls back to the first protocol
  // Paris offers, Auto. The connected protocol, checked further down, stays as it was because
  // nothing has been switched.
  EXPECT_EQ(state_.cursor, 2u);
  EXPECT_EQ(state_.selected_protocol, ProxyProtocol::Auto);
  key(ch('j'));
  // j moves down like the arrow key, and the cursor is already on the last of the three lines.
  EXPECT_EQ(state_.cursor, 2u);
  key(ch('k'));
  key(code(KeyCode::Up));
  key(code(KeyCode::Up));
  EXPECT_EQ(state_.cursor, 0u);
  EXPECT_EQ(state_.connected_protocol, ProxyProtocol::Trojan);
  // Left and right do nothing on the route list; Enter nothing elsewhere.
  key(code(KeyCode::Left));
  key(ch('l'));
  key(code(KeyCode::Tab));
  key(code(KeyCode::Enter));
  // Moving the cursor and changing the focus are local. No key so far may have contacted the
  // controller.
  EXPECT_TRUE(stub_->requests().empty());
  EXPECT_EQ(state_.status, "Connected");
}

TEST_F(TuiActions, ModeSwitches) {
  with_stub();
  // m does two things in one stroke: it moves the focus to the mode field and steps the mode from
  // rule to global.
  key(ch('m'));
  EXPECT_EQ(state_.focus, Focus::Mode);
  EXPECT_EQ(state_.mode, ProxyMode::Global);
  EXPECT_EQ(state_.status, "Proxy mode: global");
  EXPECT_EQ(saved().mode, ProxyMode::Global);
  // Saving a mode writes the whole selection. The active line is stored with it, and the service
  // id already in the settings is kept.
  EXPECT_EQ(saved().line_id, "1");
  EXPECT_EQ(saved().service_id, 7u);
  key(code(KeyCode::Right));
  EXPECT_EQ(state_.mode, ProxyMode::Rule);
  EXPECT_EQ(stub_->requests(), (std::vector<std::string>{"PATCH /configs {\"mode\":\"global\"} Bearer s3cret",
                                                         "PATCH /configs {\"mode\":\"rule\"} Bearer s3cret"}));
  // A refusal and an absent controller leave the mode.
  with_stub({{"PATCH /configs", 400}});
  key(code(KeyCode::Left));
  EXPECT_EQ(state_.mode, ProxyMode::Rule);
  EXPECT_EQ(state_.status, "Mode switch failed: QuarnCore rejected the mode switch: HTTP status 400 Bad Request");
  // A free port with no server behind it makes the connection itself fail. The port changes from
  // run to run, so only the start of the message is compared.
  controller_ = std::make_unique<TuiController>(test_support::free_port(), "s");
  key(code(KeyCode::Left));
  EXPECT_TRUE(state_.status.starts_with("Mode switch failed: controller request failed: connect to 127.0.0.1:"))
      << state_.status;
}

TEST_F(TuiActions, RoutesAndProtocols) {
  with_stub();
  // The protocols of the cursor line, in their order (Auto, VLESS,
  // Trojan), cycle both ways from the selected one.
  key(ch('p'));
  EXPECT_EQ(state_.focus, Focus::Protocol);
  EXPECT_EQ(state_.selected_protocol, ProxyProtocol::Auto);
  EXPECT_EQ(state_.status, "Protocol: Auto");
  key(code(KeyCode::Right));
  EXPECT_EQ(state_.selected_protocol, ProxyProtocol::Vless);
  key(code(KeyCode::Left));
  key(code(KeyCode::Left));
  EXPECT_EQ(state_.selected_protocol, ProxyProtocol::Trojan);
  EXPECT_EQ(state_.connected_protocol, ProxyProtocol::Trojan);
  // Four switches with two requests each, first to the group Proxy and then to GLOBAL. Index 3 is
  // therefore the second request of the second switch, the one to VLESS.
  EXPECT_EQ(stub_->requests().size(), 8u);
  EXPECT_EQ(stub_->requests()[0], "PUT /proxies/Proxy {\"name\":\"Tokyo\"} Bearer s3cret");
  EXPECT_EQ(stub_->requests()[3], "PUT /proxies/GLOBAL {\"name\":\"Tokyo | VLESS\"} Bearer s3cret");
  EXPECT_EQ(saved().protocol, ProxyProtocol::Trojan);
  // Enter connects the cursor line.
  key(code(KeyCode::Tab));
  EXPECT_EQ(state_.focus, Focus::Routes);
  // Moving down to Paris changes the selection to Auto, so Enter sends the plain name "Paris" as
  // the target.
  key(code(KeyCode::Down));
  key(code(KeyCode::Enter));
  EXPECT_EQ(state_.active, 2u);
  EXPECT_EQ(state_.status, "Line: Paris");
  EXPECT_EQ(state_.connected_protocol, ProxyProtocol::Auto);
  EXPECT_EQ(stub_->requests().back(), "PUT /proxies/GLOBAL {\"name\":\"Paris\"} Bearer s3cret");
  EXPECT_EQ(saved().line_id, "2");

  // A line without a target for the protocol says so.
  state_.lines[2].targets.erase(ProxyProtocol::Auto);
  state_.lines[2].targets.erase(ProxyProtocol::Corvale);
  key(code(KeyCode::Enter));
  EXPECT_EQ(state_.status, "Paris has no selectable target");
}

TEST_F(TuiActions, GlobalRefusalKeepsTheState) {
  // The stub answers 204 to the group Proxy and refuses GLOBAL, so the switch fails halfway.
  with_stub({{"PUT /proxies/GLOBAL", 404}});
  key(code(KeyCode::Down));
  key(code(KeyCode::Enter));
  EXPECT_EQ(state_.status,
            "Line switch failed: QuarnCore GLOBAL group rejected proxy target 'Paris': HTTP status 404 Not Found");
  EXPECT_EQ(state_.active, 1u);
  EXPECT_EQ(state_.connected_protocol, ProxyProtocol::Trojan);
  // The active line, the connected protocol and the settings file change only after both groups
  // have accepted, so a refusal here must leave no file behind.
  EXPECT_FALSE(fs::exists(state_.paths.settings_path()));
  // "Proxy" was switched before "GLOBAL" refused.
  EXPECT_EQ(stub_->requests(), (std::vector<std::string>{"PUT /proxies/Proxy {\"name\":\"Paris\"} Bearer s3cret",
                                                         "PUT /proxies/GLOBAL {\"name\":\"Paris\"} Bearer s3cret"}));
}

TEST_F(TuiActions, GroupNamesAreOnePathSegment) {
  with_stub();
  EXPECT_EQ(*controller_->put_proxy("a/b c?", "t"), 204);
  // An unescaped slash would start another path segment and a question mark would start the query,
  // so the request would name a different group.
  EXPECT_EQ(stub_->requests().back(), "PUT /proxies/a%2Fb%20c%3F {\"name\":\"t\"} Bearer s3cret");
  EXPECT_EQ(*controller_->get_configs(), 204);
  EXPECT_EQ(stub_->requests().back(), "GET /configs  Bearer s3cret");
}

TEST_F(TuiActions, ReadOnlySettingsOnlyChangeTheStatus) {
  with_stub();
  // The directory has to exist before its write permission can be taken away.
  fs::create_directories(state_.paths.root());
  fs::permissions(state_.paths.root(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(state_.paths.root().c_str(), W_OK) == 0) {
    // Root writes anyway: a file in the way of the settings instead.
    fs::permissions(state_.paths.root(), fs::perms::owner_all);
    fs::create_directories(state_.paths.settings_path());
  }
  key(ch('m'));
  // The controller accepted the switch, so the new mode stands although it could not be saved. The
  // failure appears in the status line alone.
  EXPECT_EQ(state_.mode, ProxyMode::Global);
  EXPECT_TRUE(state_.status.starts_with("Failed to save selection: ")) << state_.status;
  // Write permission is given back so that TearDown() can remove the directory and its contents.
  fs::permissions(state_.paths.root(), fs::perms::owner_all);
}

// ---- Restoring the terminal --------------------------------------------------------

TEST(TuiTerminal, RestoreWritesItsSequencesOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Standard output is pointed at a pipe to catch what is written to the terminal. The copy allows
  // it to be put back before any assertion prints. The sequences are short enough to wait in the
  // pipe until they are read.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  term::restore_terminal();  // not owned: nothing
  term::TUI_OWNS_TERMINAL.store(true);
  term::restore_terminal();
  term::restore_terminal();  // once only
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // The loop ends at end of file, which comes because both write ends of the pipe were closed
  // above. With one still open, read() would block for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The sequences appear once although three calls were made: the first did not own the terminal,
  // and the second gave up the ownership, so the third found nothing to do. They leave the
  // alternate screen, turn the mouse modes off and show the cursor.
  EXPECT_EQ(got, "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?25h");
  EXPECT_FALSE(term::TUI_OWNS_TERMINAL.load());
}

}  // namespace
}  // namespace quarn::business
