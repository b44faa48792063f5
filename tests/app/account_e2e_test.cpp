// login, info and website end to end: the built program (trusting the
// tests' CA) against the mock account service over HTTPS on loopback, the
// password prompt in a tmux terminal, and a fake opener first on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "config/json_codec.h"
#include "tests/app/mock_account.h"
#include "tests/app/process.h"
#include "tests/app/tmux_terminal.h"
#include "tests/support/files.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::json_reply;
using testing_support::LoggedRequest;
using testing_support::MockAccount;
using testing_support::printed;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

constexpr const char* kDevice = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    root_ = fs::temp_directory_path() / ("quarn-account-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    data_ = home_ / ".veltrip";
    fs::create_directories(home_);
    // The fake opener records its arguments and exits with the status in
    // the file next to it (0 when there is none).
    bin_ = root_ / "bin";
    test_support::put_file(bin_ / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (root_ / "opened").string() + "\"\n"
               "exit $(cat \"" + (root_ / "opener-status").string() + "\" 2>/dev/null || echo 0)\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    mock_.reset();
    fs::remove_all(root_);
  }

  void start_mock(const std::string& routes) {
    mock_ = std::make_unique<MockAccount>(root_ / "mock", "{\"routes\": {" + routes + "}}");
    ASSERT_GT(mock_->port(), 0) << "the mock account service did not start";
  }

  void sign_in(const std::string& token = "tok") {
    test_support::put_file(data_ / "session.json", "{\n  \"jwt_token\": \"" + token + "\"\n}");
    fs::permissions(data_ / "session.json", fs::perms::owner_read | fs::perms::owner_write);
    test_support::put_file(data_ / "device.json", std::string("{\"id\": \"") + kDevice + "\"}");
  }

  ProcessOptions options(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) {
    ProcessOptions o;
    o.args = std::move(args);
    o.env["HOME"] = home_.string();
    o.env["PATH"] = bin_.string() + ":/usr/bin:/bin";
    o.env["QUARN_VELTRIP_SITE_HOST"] = "site.example";
    if (mock_) o.env["QUARN_VELTRIP_API_BASE"] = mock_->base();
    o.stdin_data = stdin_data ? std::move(stdin_data) : std::string();
    return o;
  }

  ProcessResult run(const ProcessOptions& o) { return testing_support::run_process(QUARNCORE_TEST_ROOTS_PATH, o, 60s); }

  std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::istringstream in(test_support::slurp_file(root_ / "opened"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path root_, home_, data_, bin_;
  std::unique_ptr<MockAccount> mock_;
};

const std::string kSessionReply =
    R"({"user_id": 7, "email": "reply@example.com", "jwt_token": "new-token", "site_domain": null})";

TEST_F(AccountCommands, LoginWithPasswordOnStdin) {
  start_mock("\"POST /api/sessions\": " + json_reply(200, kSessionReply));
  auto r = run(options({"login", "  user@example.com  ", "--password-stdin"}, "pw \r\n"));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(printed(r.out), "Logged in as reply@example.com (user 7)\n");

  const auto reqs = mock_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const LoggedRequest& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/sessions");
  EXPECT_EQ(q.body, R"({"email":"user@example.com","password":"pw "})");
  EXPECT_EQ(q.header_names(),
            (std::vector<std::string>{"host", "x-quarn-project", "x-quarn-app", "x-quarn-device", "x-quarn-device-uuid",
                                      "x-quarn-os", "content-type", "user-agent", "content-length", "connection"}));
  EXPECT_EQ(q.header("x-quarn-project"), "quarncore");
  EXPECT_EQ(q.header("x-quarn-app"), "CLI-1.9.8");
  EXPECT_EQ(q.header("x-quarn-os"), "x86_64-linux");
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.header("user-agent"), "quarncore/1.9.8");
  const std::string device = test_support::slurp_file(data_ / "device.json");
  EXPECT_NE(device.find(q.header("x-quarn-device")), std::string::npos);
  EXPECT_EQ(q.header("x-quarn-device"), q.header("x-quarn-device-uuid"));

  EXPECT_EQ(test_support::slurp_file(data_ / "session.json"), "{\n  \"jwt_token\": \"new-token\"\n}");
  EXPECT_EQ(test_support::file_mode(data_ / "session.json"), 0600u);
  EXPECT_EQ(test_support::file_mode(data_), 0700u);
}

TEST_F(AccountCommands, LoginEmailPromptOnStdin) {
  start_mock("\"POST /api/sessions\": " + json_reply(200, kSessionReply));
  auto r = run(options({"login", "--password-stdin"}, "  typed@example.com \npass\n\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(printed(r.out), "Email: Logged in as reply@example.com (user 7)\n");
  ASSERT_EQ(mock_->requests().size(), 1u);
  EXPECT_EQ(mock_->requests()[0].body, R"({"email":"typed@example.com","password":"pass"})");

  // Blank input stops before anything is sent.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"login", "   ", "--password-stdin"}, "pw\n", "Error: email must not be empty"},
      {{"login", "a@b", "--password-stdin"}, "\n\r\n", "Error: password must not be empty"},
      {{"login", "a@b", "--password-stdin"}, "p\xffw\n", "Error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto e = run(options(c.args, c.input));
    EXPECT_EQ(e.exit_code, 1) << c.input;
    EXPECT_NE(e.err.find(c.error), std::string::npos) << e.err;
  }
  EXPECT_EQ(mock_->requests().size(), 1u);
}

TEST_F(AccountCommands, LoginReplies) {
  struct Case {
    std::string name;
    std::string reply;
    std::string out;    // stdout on success
    std::string error;  // else this much of stderr
  };
  const std::string esc_body = R"({"status": 500, "repeat": {"text": "\u001b[31mX", "count": 262144}})";
  const std::vector<Case> cases = {
      {"no email", json_reply(200, R"({"id": 9, "jwt_token": "t"})"), "Logged in as (no email) (user 9)\n", ""},
      {"no ids", json_reply(200, R"({"email": "e", "jwt_token": "t"})"), "",
       "Error: session response does not contain user_id or id"},
      {"no token", json_reply(200, R"({"user_id": 1})"), "",
       "Error: invalid JSON returned by login\n\nCaused by:\n    missing field `jwt_token` at line 1 column 1"},
      {"401 with body", R"({"status": 401, "text": "  bad password\n"})", "",
       "Error: login failed with HTTP 401 Unauthorized: bad password\n"},
      {"blank 500", R"({"status": 500, "text": " \n "})", "", "Error: login failed with HTTP 500 Internal Server Error\n"},
      {"status 199", R"({"status": 199, "text": ""})", "", "Error: login failed with HTTP 199"},
      {"empty 200", R"({"status": 200, "text": ""})", "", "Error: invalid JSON returned by login"},
      // Over the 16 MiB cap: refused instead of read without end.
      {"17 MiB", R"({"status": 200, "repeat": {"text": "x", "count": 17825792}})", "",
       "Error: failed to read login response\n\nCaused by:\n    reply exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    start_mock("\"POST /api/sessions\": " + c.reply);
    auto r = run(options({"login", "a@b", "--password-stdin"}, "pw"));
    if (!c.out.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(printed(r.out), c.out);
      EXPECT_TRUE(fs::exists(data_ / "session.json"));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(printed(r.out), "");
      EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.err;
      EXPECT_FALSE(fs::exists(data_ / "session.json"));
    }
  }

  // A 1 MiB error page full of escape sequences: cut at 4 KiB, controls shown as '?'.
  start_mock("\"POST /api/sessions\": " + esc_body);
  auto big = run(options({"login", "a@b", "--password-stdin"}, "pw"));
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_EQ(big.err.find('\x1b'), std::string::npos);
  EXPECT_LT(big.err.size(), 4096u + 200u);
  EXPECT_NE(big.err.find("login failed with HTTP 500 Internal Server Error: ?[31mX?[31mX"), std::string::npos)
      << big.err.substr(0, 200);
}

TEST_F(AccountCommands, LoginRedirectTargetSeesNothing) {
  MockAccount other(root_ / "other", "{\"routes\": {\"POST /api/sessions\": " + json_reply(200, kSessionReply) + "}}");
  ASSERT_GT(other.port(), 0);
  start_mock("\"POST /api/sessions\": {\"redirect\": \"https://localhost:" + std::to_string(other.port()) +
             "/api/sessions\"}");
  auto r = run(options({"login", "a@b", "--password-stdin"}, "pw"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: login failed with HTTP 302 Found"), std::string::npos) << r.err;
  EXPECT_EQ(mock_->requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
}

TEST_F(AccountCommands, InfoReports) {
  struct Case {
    std::string name;
    std::string session;
    std::string services;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"id": 9, "email": "e@x", "jwt_token": "t2", "admin": false})", "[]",
       "Account: e@x\nUser ID: 9\nServices:\n  (none)\n"},
      {"admin and balance", R"({"user_id": 7, "jwt_token": "t2", "admin": true, "money": 12.5})",
       R"([{"id": 42, "name": "Pro", "status": "active", "valid_to": "2030-01-01"}, {"id": "+7", "plan_name": "Lite"}, 3])",
       "Account: (no email)\nUser ID: 7\nAdmin: yes\nBalance: 12.50\nServices:\n"
       "  42: Pro [active] expires 2030-01-01\n  7: Lite [unknown] expires -\n  ?: Service [unknown] expires -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(" padded token ");
    const std::string user = c.session.find("\"user_id\": 7") != std::string::npos ? "7" : "9";
    start_mock("\"GET /api/sessions\": " + json_reply(200, c.session) + ", \"GET /api/users/" + user +
               "/services\": " + json_reply(200, c.services));
    auto r = run(options({"info"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(printed(r.out), c.out);
    const auto reqs = mock_->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/sessions");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("x-quarn-device"), kDevice);
    EXPECT_EQ(reqs[1].path, "/api/users/" + user + "/services");
    EXPECT_EQ(test_support::slurp_file(data_ / "session.json"), "{\n  \"jwt_token\": \"t2\"\n}");
  }
}

TEST_F(AccountCommands, InfoTokens) {
  start_mock("\"GET /api/sessions\": " + json_reply(200, R"({"id": 1, "jwt_token": "t"})") +
             ", \"GET /api/users/1/services\": " + json_reply(200, "[]"));
  // The token goes out as stored, spaces and all.
  sign_in("  padded ");
  auto r = run(options({"info"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(mock_->requests().empty());
  // On the wire: the field's separator blank, then the token unchanged.
  EXPECT_EQ(mock_->requests()[0].raw_header("x-quarn-authorization"), "   padded ");
  // A blank token is no session: nothing is sent.
  sign_in("   ");
  const auto before = mock_->requests().size();
  r = run(options({"info"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: session file does not contain jwt_token"), std::string::npos) << r.err;
  EXPECT_EQ(mock_->requests().size(), before);
  // No session at all.
  fs::remove(data_ / "session.json");
  r = run(options({"info"}));
  EXPECT_NE(r.err.find("Error: not logged in: run `quarncore login` first (session path: " +
                       (data_ / "session.json").string() + ")"),
            std::string::npos)
      << r.err;
}

TEST_F(AccountCommands, InfoFailingServicesKeepsTheSession) {
  sign_in("old");
  start_mock("\"GET /api/sessions\": " + json_reply(200, R"({"id": 9, "jwt_token": "fresh"})") +
             ", \"GET /api/users/9/services\": {\"status\": 500, \"text\": \" oops \\n\"}");
  const std::string before = test_support::slurp_file(data_ / "session.json");
  auto r = run(options({"info"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(printed(r.out), "");
  EXPECT_NE(r.err.find("Error: load services failed with HTTP 500 Internal Server Error: oops\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(test_support::slurp_file(data_ / "session.json"), before);
}

// The account client's failures, through `info`: the session refresh and
// the service list it reads, each failing in its own way. Nothing is
// printed and the stored session stays as it was.
TEST_F(AccountCommands, ClientFailures) {
  const std::string fresh = R"({"id": 9, "jwt_token": "fresh"})";
  struct Case {
    std::string name;
    std::string session;   // the reply to GET sessions
    std::string services;  // the reply to GET users/9/services
    std::string error;     // standard error, whole or (ending in "…") its start
  };
  const std::vector<Case> cases = {
      {"refresh without token", json_reply(200, R"({"user_id": 9})"), "",
       "Error: invalid JSON returned by refresh session\n\nCaused by:\n    missing field `jwt_token` at line 1 "
       "column 1\n"},
      {"refresh without ids", json_reply(200, R"({"jwt_token": "t"})"), "",
       "Error: session response does not contain user_id or id\n"},
      {"refresh with a blank token", json_reply(200, R"({"id": 9, "jwt_token": " \t "})"), "",
       "Error: session response does not contain jwt_token\n"},
      {"refresh not JSON", R"({"status": 200, "text": "<html>"})", "",
       "Error: invalid JSON returned by refresh session\n\nCaused by:\n    …"},
      {"services not a list", json_reply(200, fresh), json_reply(200, R"({"id": 1})"),
       "Error: invalid JSON returned by load services\n\nCaused by:\n    invalid type: map, expected a sequence at "
       "line 1 column 1\n"},
      {"services not JSON", json_reply(200, fresh), R"({"status": 200, "text": "[1, 2"})",
       "Error: invalid JSON returned by load services\n\nCaused by:\n    …"},
      {"services moved", json_reply(200, fresh), R"({"status": 300, "text": ""})",
       "Error: load services failed with HTTP 300 Multiple Choices\n"},
      {"services cut short", json_reply(200, fresh), R"({"status": 200, "json": [{"id": 1}, {"id": 2}], "cut": 5})",
       "Error: failed to read load services response\n\nCaused by:\n    …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("old");
    const std::string before = test_support::slurp_file(data_ / "session.json");
    std::string routes = "\"GET /api/sessions\": " + c.session;
    if (!c.services.empty()) routes += ", \"GET /api/users/9/services\": " + c.services;
    start_mock(routes);
    auto r = run(options({"info"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(printed(r.out), "");
    testing_support::expect_error_report(r.err, c.error);
    EXPECT_EQ(test_support::slurp_file(data_ / "session.json"), before);
    EXPECT_EQ(mock_->requests().size(), c.services.empty() ? 1u : 2u);
  }

  // Nobody answers: the transport's failure.
  const std::uint16_t closed = test_support::free_port();
  auto o = options({"info"});
  o.env["QUARN_VELTRIP_API_BASE"] = "https://127.0.0.1:" + std::to_string(closed) + "/api/";
  auto r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: failed to refresh session\n\nCaused by:\n    connect to 127.0.0.1:" + std::to_string(closed) +
                       ": Connection refused (os error 111)\n");

  // A stored token that no header may carry: refused before any request.
  start_mock("\"GET /api/sessions\": " + json_reply(200, fresh));
  sign_in("to\\u0007ken");
  r = run(options({"info"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid HTTP header value for x-quarn-authorization\n");
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(AccountCommands, Website) {
  // Signed out: no request, the default site.
  start_mock("\"GET /api/sessions\": " +
             json_reply(200, R"({"id": 9, "jwt_token": "t", "site_domain": " http://portal.example:8080/x?y "})"));
  auto r = run(options({"website"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(printed(r.out), "Opened https://site.example/\n");
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://site.example/"}));

  // Signed in: the session's site.
  sign_in();
  r = run(options({"website"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(printed(r.out), "Opened https://portal.example/\n");
  EXPECT_EQ(mock_->requests().size(), 1u);

  // The opener fails.
  test_support::put_file(root_ / "opener-status", "1");
  r = run(options({"website"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(printed(r.out), "");
  EXPECT_NE(r.err.find("Error: browser opener exited with status exit status: 1"), std::string::npos) << r.err;

  // No opener at all.
  fs::remove(bin_ / "xdg-open");
  auto o = options({"website"});
  o.env["PATH"] = bin_.string();
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: failed to open https://portal.example/"), std::string::npos) << r.err;
}

TEST_F(AccountCommands, SettingsStopCommandsBeforeAnyRequest) {
  start_mock("\"GET /api/sessions\": " + json_reply(200, R"({"id": 9, "jwt_token": "t"})"));
  sign_in();
  struct Case {
    std::string variable;
    std::optional<std::string> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"QUARN_RUNTIME_WORKERS", "bogus", "Error: QUARN_RUNTIME_WORKERS must be"},
      {"QUARN_VELTRIP_API_BASE", "http://127.0.0.1/api/",
       "Error: invalid Veltrip API base URL\n\nCaused by:\n    0: invalid QUARN_VELTRIP_API_BASE \"http://127.0.0.1/api/\"\n"
       "    1: expected an https URL, found scheme 'http'\n"},
      {"QUARN_VELTRIP_API_BASE", "https://", "Error: invalid Veltrip API base URL\n\nCaused by:\n    0: invalid "
                                             "QUARN_VELTRIP_API_BASE \"https://\"\n"},
      {"QUARN_VELTRIP_EVENT_BASE", "nonsense", "Error: invalid QUARN_VELTRIP_EVENT_BASE \"nonsense\""},
      {"QUARN_VELTRIP_SITE_HOST", "bad host", "Error: invalid QUARN_VELTRIP_SITE_HOST \"bad host\""},
      {"HOME", "", "Error: cannot determine the current user's home directory"},
      {"HOME", std::nullopt, "Error: cannot determine the current user's home directory"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"login", "website", "info"}) {
      SCOPED_TRACE(c.variable + " " + command);
      std::vector<std::string> args = {command};
      if (std::string_view(command) == "login") args = {"login", "a@b", "--password-stdin"};
      auto o = options(args, "pw");
      o.env[c.variable] = c.value;
      auto r = run(o);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.err;
    }
  }
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_TRUE(opened().empty());
}

// ---- The password prompt in a terminal --------------------------------------

class AccountPrompt : public AccountCommands {
 protected:
  void SetUp() override {
    AccountCommands::SetUp();
    if (::testing::Test::IsSkipped() || HasFailure()) return;
    QUARN_REQUIRE_PROGRAM("/usr/bin/tmux");
    terminal_.emplace("quarn-account");
  }
  void TearDown() override {
    terminal_.reset();
    AccountCommands::TearDown();
  }

  void keys(const std::vector<std::string>& keys) { terminal_->keys(keys); }
  std::string screen() { return terminal_->screen(); }
  bool screen_has(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return terminal_->shows(text, limit);
  }

  // Starts a shell in a fresh terminal whose environment runs the program.
  void start_terminal() {
    std::string env = "env -i PATH=/usr/bin:/bin TERM=xterm HOME=" + home_.string() +
                      " QUARN_VELTRIP_API_BASE=" + mock_->base();
    test_support::put_file(root_ / "rc", "PS1='qsh> '\nalias q='" + env + " " + QUARNCORE_TEST_ROOTS_PATH + "'\n");
    terminal_->open(160, 40, {"/bin/bash", "--rcfile", (root_ / "rc").string(), "-i"});
    // capture-pane drops blanks at the ends of lines: "qsh>", "Password:".
    ASSERT_TRUE(screen_has("qsh>")) << screen();
  }

  std::optional<test_support::TmuxTerminal> terminal_;
};

TEST_F(AccountPrompt, PasswordIsNotEchoed) {
  start_mock("\"POST /api/sessions\": " + json_reply(200, kSessionReply));
  start_terminal();
  keys({"q login user@example.com; echo status=$?", "Enter"});
  ASSERT_TRUE(screen_has("Password:")) << screen();
  keys({"-l", "s3cret pw"});
  keys({"Enter"});
  ASSERT_TRUE(screen_has("status=0")) << screen();
  const std::string shown = screen();
  EXPECT_NE(shown.find("Logged in as reply@example.com (user 7)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  ASSERT_EQ(mock_->requests().size(), 1u);
  EXPECT_EQ(mock_->requests()[0].body, R"({"email":"user@example.com","password":"s3cret pw"})");
  // Echo is back on for the shell.
  keys({"stty -a | tr ' ' '\\n' | grep -x -- '-\\?echo' ", "Enter"});
  ASSERT_TRUE(screen_has("\necho\n")) << screen();
}

TEST_F(AccountPrompt, InterruptAtThePromptLeavesEchoOn) {
  start_mock("\"POST /api/sessions\": " + json_reply(200, kSessionReply));
  // A plain sh, not an interactive shell: bash would reset the terminal
  // itself after a job killed by a signal and hide an echo left off. Its
  // trap runs once the program has ended on the interrupt and shows the
  // terminal's echo setting as the program left it.
  test_support::put_file(root_ / "run.sh",
             "trap 'stty -a | tr \" \" \"\\n\" | grep -x -- \"-\\?echo\"; echo trapped; sleep 60' INT\n"
             "env -i PATH=/usr/bin:/bin HOME=" + home_.string() + " QUARN_VELTRIP_API_BASE=" + mock_->base() + " " +
                 QUARNCORE_TEST_ROOTS_PATH + " login user@example.com\n"
             "echo status=$?\nsleep 60\n");
  terminal_->open(160, 40, {"/bin/sh", (root_ / "run.sh").string()});
  ASSERT_TRUE(screen_has("Password:")) << screen();
  keys({"-l", "half"});
  keys({"C-c"});
  ASSERT_TRUE(screen_has("trapped")) << screen();
  const std::string shown = screen();
  EXPECT_NE(shown.find("echo\ntrapped"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("-echo"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("half"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("status="), std::string::npos) << shown;
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
}

}  // namespace
}  // namespace quarn
