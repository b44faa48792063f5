// The terminal UI of `quarncore start` end to end, in a network namespace
// of the test's own: the program in a 120x40 tmux pane (C.UTF-8) against
// the mock account service, Trojan lines on Debian's trojan before nginx,
// driven by send-keys and read by capture-pane and the pane's mode flags;
// the engine's state checked with curl and the start's secret.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/json_codec.h"
#include "tests/app/start_fixture.h"
#include "tests/app/tmux_terminal.h"
#include "tests/platform/netns.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/trojan_peer.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

namespace quarn {
namespace {

using namespace start_test;

// One pane running a script on a tmux server of its own; the server is
// killed with this object.
class Pane {
 public:
  explicit Pane(fs::path dir) : dir_(std::move(dir)), terminal_("quarn-tui") {}

  std::string tmux(const std::vector<std::string>& args) const { return terminal_.tmux(args); }
  // Runs `command` in a 120x40 pane; the shell prints "status=N" when it
  // ends, then waits.
  void start(const std::string& command) {
    put_file(dir_ / "pane.sh", command + "\necho status=$?\nexec sleep 600\n");
    terminal_.open(120, 40, {"/bin/sh", (dir_ / "pane.sh").string()});
  }
  std::string screen() const { return terminal_.screen(); }
  std::string styled() const { return tmux({"capture-pane", "-p", "-e", "-t", "t"}); }
  std::string lines_of(const std::string& text, std::size_t from, std::size_t count) const {
    std::vector<std::string> rows;
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t nl = text.find('\n', at);
      rows.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    std::string out;
    for (std::size_t i = from; i < from + count && i < rows.size(); ++i) out += rows[i] + "\n";
    return out;
  }
  // alternate screen, cursor shown, any mouse reporting, SGR mouse reports
  std::string flags() const {
    std::string f = tmux({"display", "-p", "-t", "t", "#{alternate_on} #{cursor_flag} #{mouse_any_flag} #{mouse_sgr_flag}"});
    while (!f.empty() && f.back() == '\n') f.pop_back();
    return f;
  }
  std::string title() const { return tmux({"display", "-p", "-t", "t", "#{pane_title}"}); }
  bool shows(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return terminal_.shows(text, limit);
  }
  void keys(const std::vector<std::string>& keys) const { terminal_.keys(keys); }

 private:
  fs::path dir_;
  test_support::TmuxTerminal terminal_;
};

class TuiE2e : public StartE2e {
 protected:
  void SetUp() override {
    StartE2e::SetUp();
    if (IsSkipped() || HasFailure()) return;
    QUARN_REQUIRE_PROGRAM("/usr/bin/tmux");
    QUARN_REQUIRE_PROGRAM(proxy_test::TrojanPeer::kPath);
    QUARN_REQUIRE_PROGRAM(proxy_test::NginxPeer::kPath);
  }

  // The engine's state through its controller, with this start's secret.
  std::string api(const std::string& path) const {
    return curl({"-H", "Authorization: Bearer " + slurp_file(data_ / "controller-secret"),
                 fmt::format("http://127.0.0.1:{}/{}", controller_, path)});
  }
  std::string now_of(const std::string& group) const {
    auto doc = config::json::parse(api("proxies/" + group));
    if (!doc || !doc->find("now")) return "<none>";
    return doc->find("now")->text();
  }

  // The script of a start in the pane: its pid written first.
  std::string start_command(const std::string& extra_env = {}) {
    std::string env = "env -i PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 HOME=" + home_.string() +
                      " QUARN_VELTRIP_API_BASE=" + mock_->base() + " QUARN_VELTRIP_EVENT_BASE=" + mock_->event_base() +
                      " QUARN_VELTRIP_SITE_HOST=site.example " + extra_env;
    return "sh -c 'echo $$ > " + (root_ / "pid").string() + "; exec " + env + " " + kProgram +
           fmt::format(" start --service 7 --protocol trojan --line Tokyo --proxy-port {} --controller-port {}'",
                       mixed_, controller_);
  }
  pid_t program_pid() const { return static_cast<pid_t>(std::stol(slurp_file(root_ / "pid"))); }

  // The events the mock got, by name, with their metadata.
  std::vector<std::pair<std::string, Json>> events() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& req : mock_->requests()) {
      if (req.path != "/api/client/event_report") continue;
      auto body = config::json::parse(req.body);
      if (!body || !body->find("events")) continue;
      for (const auto& e : body->find("events")->items()) out.emplace_back(e.find("name")->text(), *e.find("metadata"));
    }
    return out;
  }
  std::vector<Json> events_named(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [n, m] : events()) {
      if (n == name) out.push_back(m);
    }
    return out;
  }

  // Peers and the mock for a service whose lines run on one trojan server.
  void bring_up() {
    nginx_ = std::make_unique<proxy_test::NginxPeer>(4096);
    trojan_ = std::make_unique<proxy_test::TrojanPeer>("7:trojan-pw", nginx_->port());
    const std::string service = R"({"user_id": 7, "cate": "Premium", "extra": {"trojan_password": "trojan-pw",
        "vless_id": "11111111-2222-4333-8444-555555555555"}})";
    const std::string lines = fmt::format(
        R"([{{"id": 1, "name": "Tokyo", "trojan": true, "tr_host": "127.0.0.1", "tr_port": {0}}},
            {{"id": 2, "name": "Evil\u001b]0;x\u0007", "description": "desc \u001b]2;y\u0007 end", "trojan": true,
              "tr_host": "127.0.0.1", "tr_port": {0}, "vless": true, "vless_host": "127.0.0.1", "vless_port": {0}}}])",
        trojan_->port());
    start_mock(kSession, service, lines);
    sign_in();
    // Geodata files exist, so the engine's start-up fetch stays quiet.
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) put_file(data_ / f, "");
    mixed_ = test_support::free_port();
    controller_ = test_support::free_port();
  }

  std::uint16_t mixed_ = 0;
  std::uint16_t controller_ = 0;
  std::unique_ptr<proxy_test::NginxPeer> nginx_;
  std::unique_ptr<proxy_test::TrojanPeer> trojan_;
};

constexpr const char* kFooter =
    "│Tab: focus  ←/→: change  ↑/↓: choose route  Enter: connect  m/p: quick switch  q: quit";
constexpr const char* kReplacement = "\xef\xbf\xbd";

TEST_F(TuiE2e, ScreenKeysAndSwitches) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    bring_up();
    Pane pane(root_);
    pane.start(start_command());
    ASSERT_TRUE(pane.shows("quarn-core is running")) << pane.screen();
    const std::string title = pane.title();

    // The screen.
    const std::string s = pane.screen();
    EXPECT_NE(s.find("│Veltrip  https://site.example/  ·  user@example.com  ·  Premium"), std::string::npos) << s;
    EXPECT_NE(s.find("↑ 0 B/s  ↓ 0 B/s│"), std::string::npos) << s;
    EXPECT_TRUE(pane.lines_of(s, 3, 1).starts_with("┌ Controls ─")) << s;
    const std::vector<std::string> controls = {
        "│Mode       ◀ rule ▶", "│Protocol   ◀ Trojan ▶", "│", fmt::format("│Mixed proxy  127.0.0.1:{}", mixed_),
        fmt::format("│Controller   127.0.0.1:{}", controller_), "│TUN          off", "│", "│Connected"};
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const std::string row = pane.lines_of(s, 4 + i, 1);
      EXPECT_EQ(row.substr(0, controls[i].size()), controls[i]) << i << "\n" << s;
    }
    EXPECT_NE(s.find("│  AUTO 自动"), std::string::npos) << s;
    EXPECT_NE(s.find("│▶ Tokyo"), std::string::npos) << s;
    EXPECT_NE(s.find(std::string("│  Evil") + kReplacement + "]0;x" + kReplacement), std::string::npos) << s;
    EXPECT_NE(s.find(std::string("│    desc ") + kReplacement + "]2;y" + kReplacement + " end"), std::string::npos) << s;
    EXPECT_NE(pane.lines_of(s, 38, 1).find(kFooter), std::string::npos) << s;
    EXPECT_EQ(pane.flags(), "1 0 1 1");
    const std::string styled = pane.styled();
    const std::size_t brand = styled.find("Veltrip");
    ASSERT_NE(brand, std::string::npos);
    EXPECT_NE(styled.substr(brand > 24 ? brand - 24 : 0, 24).find("36"), std::string::npos) << styled.substr(0, 400);

    // The mode row: right twice goes to global and back.
    pane.keys({"Tab"});
    pane.keys({"Right"});
    ASSERT_TRUE(pane.shows("Proxy mode: global")) << pane.screen();
    pane.keys({"Right"});
    ASSERT_TRUE(pane.shows("Proxy mode: rule")) << pane.screen();
    EXPECT_NE(api("configs").find("\"mode\":\"rule\""), std::string::npos);
    pane.keys({"m"});
    ASSERT_TRUE(pane.shows("Proxy mode: global")) << pane.screen();
    EXPECT_NE(api("configs").find("\"mode\":\"global\""), std::string::npos);
    EXPECT_EQ(settings().mode, ProxyMode::Global);

    // A line: Proxy and GLOBAL select its Trojan proxy; its name, with the
    // controls it carries, reaches the log as U+FFFD and not the terminal.
    pane.keys({"Tab"});
    pane.keys({"Tab"});
    pane.keys({"Down"});
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.shows(std::string("Line: Evil") + kReplacement)) << pane.screen();
    const std::string evil = "Evil\x1b]0;x\x07 | Trojan";
    EXPECT_EQ(now_of("Proxy"), evil);
    EXPECT_EQ(now_of("GLOBAL"), evil);
    EXPECT_EQ(pane.title(), title);
    EXPECT_EQ(settings().line_id, "2");

    // A new protocol on the active line.
    pane.keys({"p"});
    ASSERT_TRUE(pane.shows("Protocol: Auto")) << pane.screen();
    EXPECT_EQ(now_of("Proxy"), "Evil\x1b]0;x\x07");
    EXPECT_EQ(settings().protocol, ProxyProtocol::Auto);

    // Q is no key.
    pane.keys({"Q"});
    pane.keys({"-l", "c"});
    EXPECT_EQ(pane.flags(), "1 0 1 1");

    // The settings cannot be written: the switch still happens.
    fs::remove(data_ / "settings.json");
    fs::create_directories(data_ / "settings.json");
    pane.keys({"m"});
    ASSERT_TRUE(pane.shows("Failed to save selection: ")) << pane.screen();
    EXPECT_NE(api("configs").find("\"mode\":\"rule\""), std::string::npos);

    // A larger window is drawn again at its size: wide enough for the VLESS
    // builder's warning whose field carries the line's name (the log
    // escapes it on its way); the pane's title stays.
    pane.tmux({"resize-window", "-t", "t", "-x", "260", "-y", "80"});
    EXPECT_TRUE(pane.shows("proxy=Evil\\u{1b}]0;x\\u{7} | VLESS")) << pane.screen();
    EXPECT_EQ(pane.title(), title);
    // So is a smaller one.
    pane.tmux({"resize-window", "-t", "t", "-x", "100", "-y", "30"});
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const std::string row = pane.lines_of(pane.screen(), 29, 1);
          return row.starts_with("└") && row.find("┘") == row.size() - 4;
        },
        30s, 20ms))
        << pane.screen();
    EXPECT_NE(pane.lines_of(pane.screen(), 28, 1).find("│Tab: focus"), std::string::npos) << pane.screen();

    // Ctrl+Q quits; the terminal is as it was.
    pane.keys({"C-q"});
    ASSERT_TRUE(pane.shows("status=0")) << pane.screen();
    EXPECT_EQ(pane.flags(), "0 1 0 0");

    const auto modes = events_named("Proxy Mode Changed");
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(modes[0].find("previous_mode")->text(), "rule");
    EXPECT_EQ(modes[0].find("next_mode")->text(), "global");
    EXPECT_EQ(modes[1].find("next_mode")->text(), "rule");
    const auto servers = events_named("Server Changed");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].find("previous_line_id")->text(), "1");
    EXPECT_EQ(servers[0].find("previous_line_name")->text(), "Tokyo");
    EXPECT_EQ(servers[0].find("next_line_id")->text(), "2");
    EXPECT_EQ(servers[0].find("previous_protocol")->text(), "trojan");
    EXPECT_EQ(servers[0].find("next_protocol")->text(), "trojan");
    const auto protocols = events_named("Protocol Changed");
    ASSERT_EQ(protocols.size(), 1u);
    EXPECT_EQ(protocols[0].find("previous_protocol")->text(), "trojan");
    EXPECT_EQ(protocols[0].find("next_protocol")->text(), "auto");
    const auto stopped = events_named("Service Stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].find("source")->text(), "tui");
    EXPECT_EQ(stopped[0].find("user_action")->as_bool(), true);
  }, std::chrono::seconds(240));
}

TEST_F(TuiE2e, SignalsAndQuitKeys) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    bring_up();
    struct Case {
      std::string stop;  // a signal to the program, or keys
      std::string source;
      bool user_action;
    };
    for (const Case& c : std::vector<Case>{{"SIGINT", "ctrl_c", true}, {"SIGTERM", "sigterm", false},
                                           {"q", "tui", true}, {"C-c", "tui", true}}) {
      SCOPED_TRACE(c.stop);
      const std::size_t before = events_named("Service Stopped").size();
      Pane pane(root_);
      pane.start(start_command());
      ASSERT_TRUE(pane.shows("quarn-core is running")) << pane.screen();
      EXPECT_EQ(pane.flags(), "1 0 1 1");
      if (c.stop == "SIGINT" || c.stop == "SIGTERM") {
        ::kill(program_pid(), c.stop == "SIGINT" ? SIGINT : SIGTERM);
      } else {
        pane.keys({c.stop});
      }
      ASSERT_TRUE(pane.shows("status=0")) << pane.screen();
      EXPECT_EQ(pane.flags(), "0 1 0 0");
      const auto stopped = events_named("Service Stopped");
      ASSERT_EQ(stopped.size(), before + 1);
      EXPECT_EQ(stopped.back().find("source")->text(), c.source);
      EXPECT_EQ(stopped.back().find("user_action")->as_bool(), c.user_action);
    }
  }, std::chrono::seconds(240));
}

TEST_F(TuiE2e, ControllerThatNeverAnswers) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    bring_up();
    // Another server holds the controller's port and answers 500.
    std::atomic<int> asked{0};
    proxy_test::ScriptedTcpServer busy([&](int fd) {
      proxy_test::ScriptedTcpServer::read_head(fd);
      ++asked;
      proxy_test::ScriptedTcpServer::send_all(fd, "HTTP/1.1 500 X\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    });
    controller_ = busy.port();
    {
      Pane pane(root_);
      pane.start(start_command());
      ASSERT_TRUE(pane.shows("status=1", 120s)) << pane.screen();
      const std::string s = pane.screen();
      EXPECT_NE(s.find(fmt::format("Error: QuarnCore controller did not become ready at http://127.0.0.1:{}/configs",
                                   controller_)),
                std::string::npos)
          << s;
      EXPECT_EQ(s.find("Veltrip"), std::string::npos) << s;
      EXPECT_EQ(asked.load(), 100);
      EXPECT_EQ(pane.flags(), "0 1 0 0");
      const auto stopped = events_named("Service Stopped");
      ASSERT_FALSE(stopped.empty());
      EXPECT_EQ(stopped.back().find("source")->text(), "tui_error");
    }
    // A stop while the UI waits: the terminal is never switched.
    asked = 0;
    Pane pane(root_);
    pane.start(start_command());
    ASSERT_TRUE(test_support::wait_until([&] { return asked.load() >= 3; }, 60s)) << pane.screen();
    ::kill(program_pid(), SIGTERM);
    ASSERT_TRUE(pane.shows("status=0")) << pane.screen();
    EXPECT_EQ(pane.screen().find("Veltrip"), std::string::npos) << pane.screen();
    EXPECT_EQ(pane.flags(), "0 1 0 0");
  }, std::chrono::seconds(240));
}

TEST_F(TuiE2e, TerminateRestoresThePane) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    bring_up();
    Pane pane(root_);
    pane.start(start_command("QUARN_TEST_TUI_TERMINATE=1"));
    ASSERT_TRUE(pane.shows("status=134")) << pane.screen();
    EXPECT_EQ(pane.flags(), "0 1 0 0");
    EXPECT_EQ(pane.screen().find("Veltrip"), std::string::npos) << pane.screen();
  }, std::chrono::seconds(120));
}

}  // namespace
}  // namespace quarn
