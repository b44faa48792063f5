// `quarncore start` end to end, each run in a network namespace of the
// test's own with only loopback: the program (trusting the tests' CA)
// against the mock account service, a Trojan line on Debian's trojan, a
// Corvale line on stunnel before tinyproxy, nginx behind both, curl
// through the mixed port and the controller; the service menu in tmux;
// the documents the generator writes, read back by python3-yaml and
// checked by `quarncore -t`.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/business/config.h"
#include "app/business/session.h"
#include "config/json_codec.h"
#include "tests/app/mock_account.h"
#include "tests/app/process.h"
#include "tests/app/start_fixture.h"
#include "tests/app/tmux_terminal.h"
#include "tests/platform/netns.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/trojan_peer.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

namespace quarn {
namespace {

using namespace start_test;

// ---- Running the engine --------------------------------------------------------

// nginx serving /blob on 127.0.0.1 and 127.0.0.2.
struct TwoAddressNginx {
  // One port is used for both addresses, so a test can tell a proxied request from a direct one by
  // destination IP alone while both fetch the same blob. The body is 200 * 1024 = 204800 bytes,
  // the size curl has to report. The constructor returns once the port has been waited for, so
  // callers may connect at once.
  TwoAddressNginx() {
    port = test_support::free_port();
    fs::create_directories(dir.path() / "www");
    blob.assign(200 * 1024, 'b');
    dir.write("www/blob", blob);
    const std::string p = dir.path().string();
    process = test_support::start_nginx(
        p, fmt::format("  default_type application/octet-stream;\n  server {{\n    listen 127.0.0.1:{0};\n"
                       "    listen 127.0.0.2:{0};\n    root {1}/www;\n  }}\n",
                       port, p));
    test_support::wait_for_tcp(*process, port, "nginx");
  }
  // Members are destroyed in reverse order, so `process` goes before `dir`: nginx is given up
  // while the directory it serves from still exists. Keep `dir` declared first.
  transport::testing::TempDir dir;
  std::uint16_t port = 0;
  std::string blob;
  std::unique_ptr<test_support::PeerProcess> process;
};

// The engine's route log line for a connection to `destination`.
std::string route_line(const std::string& out, const std::string& destination) {
  const std::size_t at = out.find("--> " + destination + " ");
  if (at == std::string::npos) return {};
  const std::size_t begin = out.rfind('\n', at);
  const std::size_t end = out.find('\n', at);
  // On the log's first line `begin` is npos and the text is taken from 0, otherwise from the
  // character after the newline. If the line is the last and has no newline yet, `end` is npos,
  // the count becomes huge, and substr cuts it at the end of the string.
  return out.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// Two engines run one after the other against a single mock and a single set of peers, each
// choosing a different line. The totals at the end, two service reads, two line reads and two stop
// events, are therefore one per case; a new case raises each of them.
TEST_F(StartE2e, RunsTheChosenLineWithTelemetry) {
  QUARN_REQUIRE_PROGRAM(proxy_test::TrojanPeer::kPath);
  QUARN_REQUIRE_PROGRAM(proxy_test::TinyproxyPeer::kPath);
  QUARN_REQUIRE_PROGRAM(proxy_test::StunnelPeer::kPath);
  QUARN_REQUIRE_PROGRAM(proxy_test::NginxPeer::kPath);
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    // The order matters: both proxy peers are given nginx's port, and stunnel is given
    // tinyproxy's, so each server has to exist before the one that refers to it.
    TwoAddressNginx nginx;
    proxy_test::TrojanPeer trojan("7:trojan-pw", nginx.port);
    proxy_test::TinyproxyPeer tinyproxy({nginx.port}, "7", "corvale-pw");
    proxy_test::StunnelPeer corvale(tinyproxy.port());
    // The Trojan peer is set up with "7:trojan-pw", while the service document carries user_id 7
    // and trojan_password "trojan-pw" apart; tinyproxy likewise gets "7" and the sslpwd value.
    // Change a credential on both sides. The Corvale port stands in the service's `extra`, the
    // Trojan port in the line itself.
    const std::string service = R"({"user_id": 7, "cate": "Premium", "extra": {"trojan_password": "trojan-pw",
        "sslpwd": "corvale-pw", "cv_port": )" + std::to_string(corvale.port()) + R"(},
        "default_rules": ["IP-CIDR,127.0.0.2/32,DIRECT", "MATCH,Proxy"]})";
    const std::string lines = R"([{"id": 1, "name": "Tokyo", "trojan": true, "tr_host": "127.0.0.1", "tr_port": )" +
                              std::to_string(trojan.port()) +
                              R"(}, {"id": 2, "name": "Paris", "corvale": "yes", "cv_host": "127.0.0.1"}])";
    start_mock(kSession, service, lines);
    sign_in();
    const std::uint16_t mixed = test_support::free_port();
    const std::uint16_t controller = test_support::free_port();
    const std::string to_first = fmt::format("http://127.0.0.1:{}/blob", nginx.port);
    const std::string to_second = fmt::format("http://127.0.0.2:{}/blob", nginx.port);
    const std::string via = fmt::format("http://127.0.0.1:{}", mixed);
    const std::string api = fmt::format("http://127.0.0.1:{}", controller);
    // What curl's -w format prints for a complete download: the status, a space and the byte
    // count, here "200 204800". A truncated body fails the comparison even though its status is
    // 200.
    const std::string got = "200 " + std::to_string(nginx.blob.size());

    struct Case {
      std::vector<std::string> args;
      std::string proxy;
      std::string line_id;
      ProxyProtocol protocol;
    };
    // The first case picks its line by name and the second by id, with blanks around it that have
    // to be ignored. "http" on the command line stands for the Corvale protocol. In both cases the
    // id is what gets saved, so "Tokyo" is stored as "1".
    const std::vector<Case> cases = {
        {{"--protocol", "trojan", "--line", "Tokyo"}, "Tokyo | Trojan", "1", ProxyProtocol::Trojan},
        {{"--protocol", "http", "--line", " 2 "}, "Paris | Corvale", "2", ProxyProtocol::Corvale}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.proxy);
      std::vector<std::string> args = {"start", "--service", "7", "--no-tui", "--proxy-port", std::to_string(mixed),
                                       "--controller-port", std::to_string(controller)};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // Both cases use the same two ports, so the engine of one case must have exited, see
      // finish() below, before the next can listen on them.
      ChildProcess engine(kProgram, options(args));
      ASSERT_TRUE(engine.wait_for_stdout(kRunning, 60s)) << engine.out() << engine.err();

      // The controller answers only with this start's secret.
      const std::string secret = slurp_file(data_ / "controller-secret");
      EXPECT_EQ(secret.size(), 64u);
      EXPECT_EQ(file_mode(data_ / "controller-secret"), 0600u);
      // The same URL is asked first without the header and then with it, so the 401 can only come
      // from the missing secret and not from a wrong path or a controller that is not up.
      EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", api + "/proxies/Proxy"}), "401");
      auto now = config::json::parse(curl({"-H", "Authorization: Bearer " + secret, api + "/proxies/Proxy"}));
      ASSERT_TRUE(now && now->find("now")) << engine.out();
      EXPECT_EQ(now->find("now")->text(), c.proxy);
      // The secret belongs in its 0600 file and must not reach the log. This looks at everything
      // the engine has written to standard output so far.
      EXPECT_EQ(engine.out().find(secret), std::string::npos);

      // 127.0.0.1 goes through the line, 127.0.0.2 directly by the service's rule.
      EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-x", via, to_first}), got);
      EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-x", via, to_second}), got);
      // The second request's line comes after the first's.
      EXPECT_TRUE(engine.wait_for_stdout(fmt::format("--> 127.0.0.2:{} match", nginx.port), 20s)) << engine.out();
      // For the first case the line must hold "using Proxy[Tokyo | Trojan]": the group the rule
      // named, then the member that carried the connection. The download alone would not show
      // this, as nginx answers a direct request just the same.
      EXPECT_NE(route_line(engine.out(), fmt::format("127.0.0.1:{}", nginx.port)).find("using Proxy[" + c.proxy + "]"),
                std::string::npos)
          << engine.out();
      EXPECT_NE(route_line(engine.out(), fmt::format("127.0.0.2:{}", nginx.port)).find("using DIRECT"),
                std::string::npos)
          << engine.out();

      // The merged choices are saved.
      const auto saved = settings();
      EXPECT_EQ(saved.service_id, 7u);
      EXPECT_EQ(saved.line_id, c.line_id);
      EXPECT_EQ(saved.protocol, c.protocol);
      EXPECT_EQ(saved.mode, ProxyMode::Rule);
      EXPECT_EQ(saved.proxy_port, mixed);
      EXPECT_EQ(saved.controller_port, controller);
      EXPECT_EQ(saved.tun_interface, std::nullopt);

      // Stopping by signal is part of the test: the exit must be a normal one with code 0, not
      // death by SIGTERM, the secret file must be gone afterwards, and the stop event checked
      // below must name sigterm as its source.
      engine.send_signal(SIGTERM);
      auto r = engine.finish(30s);
      ASSERT_TRUE(r.exited) << r.signal;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(fs::exists(data_ / "controller-secret"));
    }

    // Both reads of the service were asked for before either was answered
    // (the mock holds each until the other arrives), and each stop was
    // reported with its source.
    EXPECT_EQ(requests_to("/api/users/7/services/7"), 2u);
    EXPECT_EQ(requests_to("/api/users/7/services/7/lines"), 2u);
    // A report's body holds a list of events, and other kinds of event may be in it, so the events
    // named "Service Stopped" are counted rather than the requests. The compact form has no
    // blanks, which lets the source be matched as plain text.
    std::size_t stopped = 0;
    for (const auto& req : mock_->requests()) {
      if (req.path != "/api/client/event_report") continue;
      auto body = config::json::parse(req.body);
      if (!body || !body->find("events")) continue;
      for (const auto& e : body->find("events")->items()) {
        const Json* name = e.find("name");
        if (name == nullptr || name->text() != "Service Stopped") continue;
        ++stopped;
        EXPECT_NE(config::json::to_compact(e).find("\"source\":\"sigterm\""), std::string::npos)
            << config::json::to_compact(e);
      }
    }
    EXPECT_EQ(stopped, 2u);
  }, std::chrono::seconds(240));
}

// ---- Choices, refusals and the generated file ------------------------------------

const std::string kTokyoService =
    R"({"user_id": 7, "cate": "Premium", "extra": {"trojan_password": "pw"}})";
// The tests that use this line end at a generated document, a refusal or a failed read, so no
// proxy has to listen at its address.
const std::string kTokyoLines =
    R"([{"id": 1, "name": "Tokyo", "trojan": true, "tr_host": "127.0.0.1", "tr_port": 443}])";

TEST_F(StartE2e, ChoicesPrecedenceAndRefusals) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    // The administrator's session is needed because the first half of the test uses --generate,
    // which start refuses to other accounts.
    start_mock(kAdminSession, kTokyoService, kTokyoLines);
    sign_in();
    // EXPECT_TRUE and not ASSERT_TRUE: the fatal form returns without a value and does not compile
    // in a lambda that returns one.
    auto generated = [&] {
      auto doc = yaml::load(slurp_file(data_ / "config.yaml"));
      EXPECT_TRUE(doc);
      return doc ? *doc : Json();
    };
    auto set_saved = [&](const std::string& json) { put_file(data_ / "settings.json", json); };

    // The command line, then the saved value, then the default.
    struct Precedence {
      std::string saved;
      std::vector<std::string> args;
      std::uint64_t port;
      std::string mode;
    };
    // In the first row 7000 from the command line beats the saved 8000 while the mode still comes
    // from the file; in the second the roles are swapped, port 8000 saved and mode "rule" given.
    // The third has neither source and shows the defaults, 10080 and "rule".
    for (const Precedence& p : std::vector<Precedence>{
             {R"({"proxy_port": 8000, "mode": "global"})", {"--proxy-port", "7000"}, 7000, "global"},
             {R"({"proxy_port": 8000, "mode": "global"})", {"--mode", "rule"}, 8000, "rule"},
             {"", {}, 10080, "rule"}}) {
      // Each run saves its merged choices, so after the second row the file still holds port 8000.
      // Without removing it the third row would read that instead of the default.
      if (p.saved.empty()) {
        fs::remove(data_ / "settings.json");
      } else {
        set_saved(p.saved);
      }
      std::vector<std::string> args = {"start", "--service", "7", "--generate"};
      args.insert(args.end(), p.args.begin(), p.args.end());
      auto r = run(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(printed(r.out), "Generated " + (data_ / "config.yaml").string() + "\n");
      const Json doc = generated();
      EXPECT_EQ(doc.find("mixed-port")->as_u64(), p.port);
      EXPECT_EQ(doc.find("mode")->text(), p.mode);
      EXPECT_EQ(doc.find("external-controller")->text(), "127.0.0.1:10079");
      EXPECT_EQ(doc.find("secret")->text().size(), 64u);
      EXPECT_EQ(file_mode(data_ / "config.yaml"), 0600u);
      EXPECT_EQ(settings().proxy_port, p.port);
      // With no --line and none saved, this marker is stored as the line's id. Generating a
      // document saves the choices just as running does.
      EXPECT_EQ(settings().line_id, "__auto__");
    }

    struct Refusal {
      std::vector<std::string> args;
      int status;
      std::string error;
    };
    // The state the refusals below must leave untouched: the bytes of the settings file and the
    // number of requests the mock has seen. Take both after the runs above, which change them.
    const std::string before = slurp_file(data_ / "settings.json");
    const std::size_t asked = mock_->requests().size();
    for (const Refusal& f : std::vector<Refusal>{
             {{"--default-to-proxy", "--default-to-direct"}, 2, "cannot be used with"},
             {{"--mode", "direct"}, 2, "invalid value 'direct'"}}) {
      std::vector<std::string> args = {"start", "--service", "7", "--no-tui"};
      args.insert(args.end(), f.args.begin(), f.args.end());
      auto r = run(args);
      EXPECT_EQ(r.exit_code, f.status) << r.err;
      EXPECT_NE(r.err.find(f.error), std::string::npos) << r.err;
    }
    // Mistakes in the arguments themselves exit with 2 before the account service is asked
    // anything. The refusals in the next table exit with 1 and are compared with the whole of
    // standard error, not with a part of it.
    EXPECT_EQ(mock_->requests().size(), asked);
    // Port 10079 clashes without a second option because it is the controller's own default, as
    // the external-controller check above shows. A change of that default has to be made in this
    // row too.
    for (const Refusal& f : std::vector<Refusal>{
             {{"--line", "Nowhere"}, 1, "Error: selected line 'Nowhere' is not available\n"},
             {{"--proxy-port", "0"}, 1, "Error: proxy and controller ports must be greater than zero\n"},
             {{"--proxy-port", "10079"}, 1, "Error: proxy and controller ports must be different\n"},
             {{"--service", "5"}, 1, "Error: service 5 is not available for this account\n"},
             {{"--tun-interface", " "}, 1, "Error: TUN interface must not be empty\n"}}) {
      std::vector<std::string> args = {"start", "--no-tui"};
      // Service 7 is filled in unless the row brings its own --service, so that the option is
      // given once.
      if (f.args[0] != "--service") args.insert(args.end(), {"--service", "7"});
      args.insert(args.end(), f.args.begin(), f.args.end());
      auto r = run(args);
      EXPECT_EQ(r.exit_code, f.status) << r.err;
      EXPECT_EQ(r.err, f.error);
      EXPECT_EQ(slurp_file(data_ / "settings.json"), before);
    }

    // Without --service the menu needs a terminal, a saved service or not.
    auto piped = run({"start", "--no-tui"});
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_EQ(piped.err, "Error: service selection requires a terminal; specify `--service <ID>`\n");

    // Without --no-tui, standard output to a file fails after the choices
    // are saved.
    fs::remove(data_ / "settings.json");
    // `exec` replaces the shell with the program, so the exit code and standard error are the
    // program's own. Only standard output goes to the file; its path is quoted since the shell
    // parses the line.
    ProcessOptions o = options({"-c", std::string("exec ") + kProgram + " start --service 7 --line Tokyo > " +
                                          shell_quote((root_ / "out.txt").string())});
    auto to_file = testing_support::run_process("/bin/sh", o, 60s);
    EXPECT_EQ(to_file.exit_code, 1);
    EXPECT_EQ(to_file.err, "Error: TUI requires an interactive terminal; use `quarncore start --no-tui`\n");
    // The settings file was removed just before, so these values can come from this run alone: "1"
    // is the id behind the name Tokyo, and Auto is the protocol when none is given.
    EXPECT_EQ(settings().line_id, "1");
    EXPECT_EQ(settings().protocol, ProxyProtocol::Auto);
  }, std::chrono::seconds(180));
}

TEST_F(StartE2e, GenerateNeedsAnAdmin) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    start_mock(kSession, kTokyoService, kTokyoLines);
    sign_in();
    auto r = run({"start", "--service", "7", "--generate"});
    EXPECT_EQ(r.exit_code, 2);
    // Exactly as if start had no such option.
    auto unknown = run({"start", "--service", "7", "--generatf"});
    ASSERT_EQ(unknown.exit_code, 2);
    std::string expected = unknown.err;
    // The misspelt option has the same 10 characters as the real one, so after the swap the two
    // messages must agree byte for byte. This way an ordinary account learns nothing from the
    // error about the option's existence.
    expected.replace(expected.find("--generatf"), 10, "--generate");
    EXPECT_EQ(r.err, expected);
    EXPECT_NE(r.err.find("unexpected argument '--generate'"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(data_ / "settings.json"));
    EXPECT_FALSE(fs::exists(data_ / "config.yaml"));
    // The refusal falls between two steps: the session has already been refreshed and written back
    // with the new token, as checked below, but the list of services has not been asked for yet.
    EXPECT_EQ(requests_to("/api/users/7/services"), 0u);
    // The refreshed session was kept.
    EXPECT_EQ(slurp_file(data_ / "session.json"), "{\n  \"jwt_token\": \"tok2\"\n}");
  }, std::chrono::seconds(60));
}

// The service and its lines are read at the same time: the first failure
// ends the start at once, the other read is dropped.
TEST_F(StartE2e, FirstFailedReadEndsTheWait) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    // The 503 for the service is held until the request for its lines has arrived, and that second
    // request is never answered. So both reads are surely under way when the first one fails, and
    // a start that waited for both would be stuck on the silent one.
    const std::string routes =
        "\"GET /api/sessions\": " + json_reply(200, kSession) + ", \"GET /api/users/7/services\": " +
        json_reply(200, kServices) + ", \"GET /api/users/7/services/7\": {\"status\": 503, \"text\": \"busy\", "
        "\"after\": [\"GET /api/users/7/services/7/lines\"]}, \"GET /api/users/7/services/7/lines\": {\"silence\": true}";
    mock_ = std::make_unique<MockAccount>(root_ / "mock", "{\"routes\": {" + routes + "}}");
    ASSERT_GT(mock_->port(), 0);
    sign_in();
    const auto begin = std::chrono::steady_clock::now();
    auto r = run({"start", "--service", "7", "--no-tui"});
    // The bound is what tells the two behaviours apart: the error text would be the same if the
    // program first sat out the silent read.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: load service failed with HTTP 503 Service Unavailable: busy\n");
    EXPECT_FALSE(fs::exists(data_ / "settings.json"));
  }, std::chrono::seconds(90));
}

// The account service's answers for the chosen service that end the start
// before anything is generated or saved.
TEST_F(StartE2e, ServiceReadFailures) {
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    const std::string ok_service = json_reply(200, kTokyoService);
    const std::string ok_lines = json_reply(200, kTokyoLines);
    struct Case {
      std::string name;
      std::string services, service, lines;
      std::string error;  // standard error, whole or (ending in "…") its start
    };
    // Each row spoils one reply and leaves the others good, so the error can be traced to it. In
    // "[{}, 1]" the empty object passes and the 1 alone fails the list. A body cut short is
    // reported as a failed read, not as invalid JSON, and a `cate` of one blank counts as missing.
    const std::vector<Case> cases = {
        {"service not an object", kServices, json_reply(200, "[]"), ok_lines,
         "Error: service response is not a JSON object\n"},
        {"service not JSON", kServices, R"({"status": 200, "text": "nope"})", ok_lines,
         "Error: invalid JSON returned by load service\n\nCaused by:\n    …"},
        {"a line not an object", kServices, ok_service, json_reply(200, "[{}, 1]"),
         "Error: service lines response contains a non-object item\n"},
        {"lines not a list", kServices, ok_service, json_reply(200, R"({"id": 1})"),
         "Error: invalid JSON returned by load service lines\n\nCaused by:\n    invalid type: map, expected a sequence "
         "at line 1 column 1\n"},
        {"lines cut short", kServices, ok_service, R"({"status": 200, "json": [{"id": 1}, {"id": 2}], "cut": 4})",
         "Error: failed to read load service lines response\n\nCaused by:\n    …"},
        {"service without a label", R"([{"id": 7, "status": "on", "cate": " "}])", ok_service, ok_lines,
         "Error: service does not contain cate\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      start_mock_replies(kSession, c.services, c.service, c.lines);
      sign_in();
      auto r = run({"start", "--service", "7", "--no-tui"});
      EXPECT_EQ(r.exit_code, 1);
      testing_support::expect_error_report(r.err, c.error);
      // The cases share one data directory, so a case that saved settings would make the later
      // ones fail here as well; look at the first failing trace.
      EXPECT_FALSE(fs::exists(data_ / "settings.json"));
    }
  }, std::chrono::seconds(180));
}

// The start works in its data directory. A root without the rights that
// pass permission checks may still make another user's directory private,
// but cannot enter it then.
TEST_F(StartE2e, DataDirectoryThatCannotBeEntered) {
  QUARN_REQUIRE_ROOT("a data directory only its owner may enter");
  QUARN_REQUIRE_PROGRAM("/usr/bin/setpriv");
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    start_mock(kSession, kTokyoService, kTokyoLines);
    sign_in();
    // The directory is handed over after sign_in, so that the sign-in itself still works on a
    // directory of the test's own user.
    ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
    // Root normally passes permission checks through these two capabilities. Taken out of the
    // bounding set, they are not regained when setpriv executes the program. Root's right to
    // change the mode of others' files stays, which is why the mode below becomes 0700 although
    // entering fails. "--" keeps setpriv from reading start's options as its own.
    ProcessOptions o = options({"--bounding-set", "-dac_override,-dac_read_search", "--", kProgram, "start", "--service",
                                "7", "--no-tui"});
    auto r = testing_support::run_process("/usr/bin/setpriv", o, 60s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: failed to set cwd to " + data_.string() + "\n\nCaused by:\n    Permission denied (os error 13)\n");
    EXPECT_EQ(file_mode(data_), 0700u);
    // The directory is entered before any network traffic, so the mock has seen nothing at all,
    // not even a session refresh.
    EXPECT_TRUE(mock_->requests().empty());
  }, std::chrono::seconds(60));
}

// ---- The service menu ----------------------------------------------------------------

TEST_F(StartE2e, ServiceMenuInATerminal) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/tmux");
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    start_mock(kAdminSession, kTokyoService, kTokyoLines, 9);
    sign_in();
    // The saved value is a service id, while the prompt shows a position: id 9 is the second
    // entry, hence "[2]". It must be in place before the program starts.
    put_file(data_ / "settings.json", R"({"service_id": 9})");
    test_support::TmuxTerminal terminal("quarn-start");
    // `env -i` clears the environment, so the program sees just these variables and not what the
    // terminal inherited from whoever runs the tests.
    std::string env = "env -i PATH=/usr/bin:/bin TERM=xterm HOME=" + home_.string() +
                      " QUARN_VELTRIP_API_BASE=" + mock_->base() + " QUARN_VELTRIP_EVENT_BASE=" + mock_->event_base();
    // The echo puts the exit code on the screen, where the test can wait for it, and the sleep
    // keeps the terminal open so that the screen can still be read after the program has ended.
    put_file(root_ / "run.sh", env + " " + kProgram + " start --generate; echo status=$?; sleep 60\n");
    terminal.open(160, 40, {"/bin/sh", (root_ / "run.sh").string()});
    EXPECT_TRUE(terminal.shows("Service [2]:", 30s)) << terminal.screen();
    const std::string menu = terminal.screen();
    EXPECT_NE(menu.find("Select a service:\n  1) Basic\n  2) Spare\nService [2]:"), std::string::npos) << menu;
    // 0 and 3 lie just outside the range 1 to 2, and "abc" is no number. With -l tmux types the
    // text literally, so Enter has to be sent by a call of its own or it would be typed as a word.
    for (const char* bad : {"0", "abc", "3"}) {
      terminal.keys({"-l", bad});
      terminal.keys({"Enter"});
    }
    // The three refusals are counted in a single reading of the screen, so the terminal must be
    // tall enough to hold them all. Waiting for the third also ensures that the empty answer sent
    // next is read as a fresh one.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const std::string s = terminal.screen();
          std::size_t n = 0;
          for (std::size_t at = s.find("Enter a number from 1 to 2."); at != std::string::npos;
               at = s.find("Enter a number from 1 to 2.", at + 1)) {
            ++n;
          }
          return n == 3;
        },
        30s, 20ms))
        << terminal.screen();
    // An empty answer takes the saved service.
    terminal.keys({"Enter"});
    EXPECT_TRUE(terminal.shows("status=0", 30s)) << terminal.screen();
    // The id is saved, not the position 2 that was accepted.
    EXPECT_EQ(settings().service_id, 9u);
  }, std::chrono::seconds(120));
}

// What ends a start at the terminal: the end of input or an answer that is
// not UTF-8 at the menu, a chosen entry without an id (the menu's other refusals are the service
// menu's own cases), and a session whose site cannot be shown once the UI
// would start.
TEST_F(StartE2e, TerminalRefusals) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/tmux");
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    struct Case {
      std::string name;
      std::string session;
      std::string services;
      std::string args;
      std::vector<std::string> keys;  // sent once the prompt shows, when any
      std::string error;
    };
    const std::string bad_site = R"({"user_id": 7, "jwt_token": "tok2", "site_domain": "https://"})";
    // C-d on an empty line is the terminal's end of input. With -H tmux sends raw bytes: ff occurs
    // nowhere in UTF-8, and 0d is the Enter key that submits it. In "no id" an empty answer takes
    // the first entry, the one without an id. The last row names its service, so no menu appears
    // and no keys are needed.
    const std::vector<Case> cases = {
        {"input ends", kSession, kServices, "", {"C-d"}, "Error: service selection ended before a choice was entered"},
        {"answer not UTF-8", kSession, kServices, "", {"-H", "ff", "0d"}, "Error: stream did not contain valid UTF-8"},
        {"no id", kSession, R"([{"cate": "Nameless", "status": "on"}, {"id": "x7", "cate": "Odd", "status": "on"}])", "",
         {"Enter"}, "Error: selected service does not contain an ID"},
        {"no site", bad_site, kServices, "--service 7", {},
         "Error: session contains an invalid site_domain\n\nCaused by:\n    empty host"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      start_mock_replies(c.session, c.services, json_reply(200, kTokyoService), json_reply(200, kTokyoLines));
      sign_in();
      test_support::TmuxTerminal terminal("quarn-start");
      const std::string env = "env -i PATH=/usr/bin:/bin TERM=xterm HOME=" + home_.string() +
                              " QUARN_VELTRIP_API_BASE=" + mock_->base() +
                              " QUARN_VELTRIP_EVENT_BASE=" + mock_->event_base();
      put_file(root_ / "run.sh", env + " " + kProgram + " start " + c.args + "; echo status=$?; sleep 60\n");
      terminal.open(160, 40, {"/bin/sh", (root_ / "run.sh").string()});
      if (!c.keys.empty()) {
        ASSERT_TRUE(terminal.shows("Service [1]:", 30s)) << terminal.screen();
        terminal.keys(c.keys);
      }
      ASSERT_TRUE(terminal.shows("status=1", 30s)) << terminal.screen();
      // "status=1" has been seen by now, so the program is done and its output complete. Requiring
      // the error directly above it shows that nothing was printed in between.
      EXPECT_NE(terminal.screen().find(c.error + "\nstatus=1"), std::string::npos) << terminal.screen();
    }
  }, std::chrono::seconds(180));
}

// ---- Generated documents ----------------------------------------------------------------

struct Golden {
  const char* name;
  const char* service;
  const char* lines;
  // Changes to default options; the test sets the fixed secret before calling it.
  std::function<void(business::ConfigOptions&)> options;
};

// Used twice by the test below, to generate the documents and to have the engine check them. The
// name is also the stem of the file in tests/app/golden, so a new entry needs its file there.
std::vector<Golden> goldens() {
  // The first entry mixes the spellings an account service may use: flags as true, 1, "yes" and
  // "on", ids as a number and a string, and a port written "+8443".
  return {
      {"plain",
       R"({"user_id": 42, "cate": "standard", "extra": {"vless_id": "11111111-2222-4333-8444-555555555555",
           "trojan_password": "pw", "hy2_auth": "auth", "sudoku_private_key": "sk", "v2_id": "nv", "sslpwd": "123456",
           "tuic_uuid": "22222222-3333-4444-8555-666666666666", "tuic_password": "tp", "cv_port": 8443,
           "user_include": "example.org", "surge_cus_rules": "DOMAIN-KEYWORD,ads,DIRECT\nRULE-SET,x,Proxy"},
           "default_rules": ["GEOIP,CN,DIRECT", "MATCH,Proxy"]})",
       R"([{"id": 1, "name": "Tokyo", "host": "tokyo.example", "port": 443, "tuic_port": 8443, "vless": true,
            "trojan": true, "hy2": 1, "tuic": "yes", "description": "Fast line", "vless_network": "tcp",
            "vless_tls": true, "vless_servername": "tokyo.example"},
           {"id": "osaka", "name": "Osaka", "host": "osaka.example", "port": "+8443", "sudoku": true, "naive": "on",
            "corvale": true, "extra": {"naive": {"sni": "yes"}}}])",
       [](business::ConfigOptions& o) {
         o.protocol = ProxyProtocol::Trojan;
         o.line = "Tokyo";
       }},
      {"tun",
       R"({"user_id": 42, "cate": "allplatform", "extra": {"vless_id": "11111111-2222-4333-8444-555555555555",
           "user_exclude": ["corp.example"], "macos_exception_list": "printer.local"}})",
       R"([{"id": 3, "name": "Berlin", "host": "berlin.example", "port": 443, "type": "VLESS"}])",
       [](business::ConfigOptions& o) {
         o.tun = true;
         o.allow_lan = true;
         o.final_rule = business::FinalRule::Direct;
       }},
      {"chains",
       R"({"user_id": 42, "extra": {"trojan_password": "pw", "custom_outbounds": [
           {"name": "Office", "type": "socks5", "server": "10.0.0.1", "port": 1080, "id": 5, "skipCertVerify": false,
            "udp": true}],
           "proxy_chains": [{"enabled": true, "name": "Via office", "hops": [{"kind": "custom", "outbound_id": 5},
            {"kind": "line", "line_id": 1}]}]}})",
       R"([{"id": 1, "name": "Tokyo", "host": "tokyo.example", "port": 443, "trojan": true},
           {"id": 2, "name": "Paris", "host": "paris.example", "port": 443, "trojan": true}])",
       [](business::ConfigOptions& o) { o.final_rule = business::FinalRule::Proxy; }},
      // Extra proxies on every line, one of them named: defined once.
      {"extras",
       R"({"user_id": 42, "extra": {"trojan_password": "pw"}, "extra_proxies": [
           {"type": "socks5", "name": "Home", "server": "10.0.0.2", "port": 1080},
           {"type": "http", "server": "10.0.0.3", "port": 3128}]})",
       R"([{"id": 1, "name": "Tokyo", "host": "tokyo.example", "port": 443, "trojan": true},
           {"id": 2, "name": "Paris", "host": "paris.example", "port": 443, "trojan": true}])",
       [](business::ConfigOptions&) {}},
  };
}

// Parses test data; a bad text is reported with its contents and yields an empty value, since a
// fatal assertion cannot be used in a function that returns one.
Json J(std::string_view text) {
  auto v = config::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST_F(StartE2e, GoldenDocuments) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
  QUARN_REQUIRE_PYTHON_MODULE("yaml");
  QUARN_REQUIRE_PROGRAM("/usr/bin/perl");
  const fs::path golden_dir = fs::path(QUARN_SOURCE_DIR) / "tests/app/golden";
  // Only the variable's presence counts, so an empty value or 0 also turns rewriting on.
  const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
  business::InterfaceLister tailscale = [] {
    return std::optional(std::vector<business::InterfaceAddress>{
        {"utun4", business::InterfaceAddress::Family::V4, {100, 101, 102, 103}, false},
        {"tailscale0", business::InterfaceAddress::Family::V4, {10, 0, 0, 1}, false}});
  };
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    business::ConfigOptions o;
    o.secret = std::string(64, 'a');
    g.options(o);
    const Json lines = J(g.lines);
    auto out = business::generate_config(J(g.service), lines.items(), o, tailscale);
    ASSERT_TRUE(out) << out.error().to_string_alternate();
    const fs::path file = golden_dir / (std::string(g.name) + ".yaml");
    // Rewriting comes before the comparison, which then passes by itself; the Python reading and
    // the engine's check below still test the new contents. Look at the difference before keeping
    // it.
    if (update) put_file(file, out->yaml);
    EXPECT_EQ(out->yaml, slurp_file(file)) << "QUARN_UPDATE_GOLDEN=1 rewrites " << file;

    // A YAML 1.1 reader sees the same tree.
    const fs::path json_out = root_ / (std::string(g.name) + ".json");
    // YAML 1.1 reads bare words such as yes and on as booleans. The "plain" document has the
    // string "yes" as a naive `sni`, which would come back as true here if it were written without
    // quotes.
    ProcessOptions py;
    py.args = {"-c",
               "import json, sys, yaml\n"
               "json.dump(yaml.safe_load(open(sys.argv[1], encoding='utf-8')), open(sys.argv[2], 'w'), ensure_ascii=False)\n",
               file.string(), json_out.string()};
    auto loaded = testing_support::run_process("/usr/bin/python3", py, 30s);
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    Json ours = *yaml::load(out->yaml);
    Json theirs = J(slurp_file(json_out));
    // The order of keys in a mapping has no meaning, so both trees are sorted before they are
    // compared as text; the exact order in the document is already held by the golden file.
    business::sort_mapping_keys(ours);
    business::sort_mapping_keys(theirs);
    EXPECT_EQ(config::json::to_compact(theirs), config::json::to_compact(ours));
  }

  // The engine accepts each.
  QUARN_IN_NETNS([&] {
    ASSERT_TRUE(test::link_up("lo"));
    // The country database the documents' GEOIP rule and fallback filter
    // read: the rules tests' fixture.
    const fs::path geo = home_ / ".config/quarn";
    fs::create_directories(geo);
    // The script writes country.mmdb under the test's root, and the copy below gives it the
    // capitalised name in the engine's own directory. The paths are quoted because std::system
    // goes through a shell.
    const std::string writer = "/usr/bin/perl " + shell_quote(std::string(QUARN_SOURCE_DIR) + "/tests/rules/write_mmdb.pl") +
                               " " + shell_quote(root_.string());
    ASSERT_EQ(std::system(writer.c_str()), 0) << writer;
    fs::copy_file(root_ / "country.mmdb", geo / "Country.mmdb");
    for (const Golden& g : goldens()) {
      // The engine is given the golden files on disk, not the text generated above, so this holds
      // for the files as they are kept.
      ProcessOptions t = options({"-t", "-f", (golden_dir / (std::string(g.name) + ".yaml")).string()});
      auto r = testing_support::run_process(kProgram, t, 60s);
      EXPECT_EQ(r.exit_code, 0) << g.name << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find("Configuration test passed"), std::string::npos) << g.name << "\n" << r.out;
    }
  }, std::chrono::seconds(120));
}

// ---- The Tailscale interface ----------------------------------------------------------

TEST(TailscaleInterface, DetectorPicksTheTailnetAddress) {
  QUARN_IN_NETNS([] {
    const int utun = test::open_tun("utun4");
    const int tailscale = test::open_tun("tailscale0");
    // Creating TUN devices needs rights and a device node that a test machine may lack; the test
    // is then skipped, not failed.
    if (utun < 0 || tailscale < 0) test::netns_skip("cannot create TUN devices");
    ASSERT_TRUE(test::add_ipv4_address("utun4", "100.101.102.103", "255.192.0.0"));
    ASSERT_TRUE(test::add_ipv4_address("tailscale0", "10.0.0.1", "255.0.0.0"));
    EXPECT_EQ(business::detect_likely_tailscale_interface(), "utun4");
    ::close(utun);
    ::close(tailscale);
    // A TUN device that was not made persistent disappears when its descriptor is closed, so no
    // interface with a matching address is left.
    EXPECT_EQ(business::detect_likely_tailscale_interface(), std::nullopt);
  });
}

}  // namespace
}  // namespace quarn
