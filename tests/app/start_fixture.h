#pragma once
// The account start's end-to-end fixture: a home of its own, the mock
// account service with a session, services and one service's lines, the
// program trusting the tests' CA, and helpers for curl and the saved
// settings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/business/config.h"
#include "app/business/session.h"
#include "tests/app/mock_account.h"
#include "tests/app/process.h"
#include "tests/support/files.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"

#ifndef QUARNCORE_TEST_ROOTS_PATH
#error "QUARNCORE_TEST_ROOTS_PATH must name the program that trusts the tests' CA"
#endif

namespace quarn::start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using business::Json;
using testing_support::ChildProcess;
using testing_support::json_reply;
using testing_support::MockAccount;
using testing_support::printed;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using test_support::file_mode;
using test_support::put_file;
using test_support::slurp_file;

inline constexpr const char* kProgram = QUARNCORE_TEST_ROOTS_PATH;
inline constexpr const char* kRunning = " INFO quarncore: quarn-core is running\n";

using test_support::shell_quote;

// curl with arguments; its standard output and error. No time limit of the
// transfer's own: it fails when it stalls (under a byte a second for 30 s, or
// no connection in 60 s).
inline std::string curl(std::vector<std::string> args) {
  ProcessOptions o;
  o.args = {"-sS", "--connect-timeout", "60", "--speed-limit", "1", "--speed-time", "30"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = testing_support::run_process("/usr/bin/curl", o, std::chrono::minutes(10));
  return r.out + r.err;
}

inline const std::string kSession = R"({"user_id": 7, "email": "user@example.com", "jwt_token": "tok2", "admin": false})";
inline const std::string kAdminSession = R"({"user_id": 7, "email": "user@example.com", "jwt_token": "tok2", "admin": true})";
inline const std::string kServices =
    R"([{"id": "+7", "cate": " Premium ", "status": "off"}, {"id": 8, "cate": "Basic", "status": "ON"},
        {"id": 9, "cate": "Spare", "status": "on"}])";

class StartE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    root_ = fs::temp_directory_path() / ("quarn-start-e2e-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "home";
    data_ = home_ / ".veltrip";
    fs::create_directories(home_);
  }
  void TearDown() override {
    mock_.reset();
    fs::remove_all(root_);
  }

  // The mock with the account's session and services and one service's
  // lines; the service and its lines are each answered only once the
  // other has been asked for.
  void start_mock(const std::string& session, const std::string& service, const std::string& lines,
                  std::uint64_t id = 7) {
    const std::string svc = fmt::format("GET /api/users/7/services/{}", id);
    start_mock_replies(session, kServices, "{\"status\": 200, \"json\": " + service + ", \"after\": [\"" + svc + "/lines\"]}",
                       "{\"status\": 200, \"json\": " + lines + ", \"after\": [\"" + svc + "\"]}", id);
  }

  // The same with the account's service list and the two replies of the
  // chosen service (mock replies, see tests/support/mock_account.py).
  void start_mock_replies(const std::string& session, const std::string& services, const std::string& service_reply,
                          const std::string& lines_reply, std::uint64_t id = 7) {
    const std::string svc = fmt::format("/api/users/7/services/{}", id);
    const std::string routes =
        "\"GET /api/sessions\": " + json_reply(200, session) + ", \"GET /api/users/7/services\": " +
        json_reply(200, services) + ", \"GET " + svc + "\": " + service_reply + ", \"GET " + svc + "/lines\": " +
        lines_reply + ", \"POST /api/client/event_report\": {\"status\": 200, \"text\": \"\"}, "
        "\"POST /api/client/heart_beat\": {\"status\": 200, \"text\": \"\"}";
    mock_ = std::make_unique<MockAccount>(root_ / "mock", "{\"routes\": {" + routes + "}}");
    ASSERT_GT(mock_->port(), 0) << "the mock account service did not start";
  }

  void sign_in() {
    put_file(data_ / "session.json", "{\n  \"jwt_token\": \"tok\"\n}");
    fs::permissions(data_, fs::perms::owner_all);
    fs::permissions(data_ / "session.json", fs::perms::owner_read | fs::perms::owner_write);
    put_file(data_ / "device.json", "{\"id\": \"6ba7b810-9dad-41d1-80b4-00c04fd430c8\"}");
  }

  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["HOME"] = home_.string();
    e["XDG_CONFIG_HOME"] = std::nullopt;
    e["QUARN_VELTRIP_SITE_HOST"] = "site.example";
    if (mock_) {
      e["QUARN_VELTRIP_API_BASE"] = mock_->base();
      e["QUARN_VELTRIP_EVENT_BASE"] = mock_->event_base();
    }
    return e;
  }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env();
    o.stdin_data = std::string();
    return o;
  }

  ProcessResult run(std::vector<std::string> args) { return testing_support::run_process(kProgram, options(args), 60s); }

  business::BusinessSettings settings() const {
    auto s = business::BusinessPaths(data_).load_settings();
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string_alternate());
    return s ? *s : business::BusinessSettings{};
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : mock_->requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  fs::path root_, home_, data_;
  std::unique_ptr<MockAccount> mock_;
};

}  // namespace quarn::start_test
