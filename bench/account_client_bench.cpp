// The account client against its baselines, in one run:
//  - wall time of `login --password-stdin` and of `info` (the built program
//    trusting the tests' CA, started afresh each time) against the mock
//    account service (tests/support/mock_account.py), as ratios to curl
//    sending the very requests the program sent (replayed from the mock's
//    request log: method, path, headers, body) to the same mock;
//  - queueing one event into a full outbox of 500 events (the whole file
//    written again) as a ratio to one settings.json write, both through
//    write_private_atomic in the same directory.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/business/session.h"
#include "app/business/telemetry.h"
#include "common/read_file.h"
#include "common/text.h"
#include "config/json_codec.h"
#include "tests/app/process.h"

#ifndef QUARNCORE_TEST_ROOTS_PATH
#error "QUARNCORE_TEST_ROOTS_PATH must name the program that trusts the tests' CA"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing_support::ChildProcess;
using quarn::testing_support::ProcessOptions;
using quarn::testing_support::ProcessResult;
using quarn::testing_support::run_process;

constexpr int kCommandRuns = 10;
constexpr int kFileRuns = 20;
constexpr const char* kDevice = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// The bench's own files, written like the account files are.
void spill(const fs::path& p, const std::string& text) {
  if (!quarn::business::write_private_atomic(p, text)) std::fprintf(stderr, "cannot write %s\n", p.c_str());
}

// Times `step` (returning an error text, empty when it went well) once per
// iteration, keeping each time in milliseconds.
template <class F>
void time_each(benchmark::State& state, std::vector<double>& times, F&& step) {
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const std::string error = step();
    const auto took = std::chrono::steady_clock::now() - begin;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One request as the mock logged it.
struct Logged {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The bench's state: its directory, the mock, and what the program sent.
struct Setup {
  fs::path root;
  fs::path log;
  std::unique_ptr<ChildProcess> mock;
  int port = 0;
  std::vector<Logged> login_requests;
  std::vector<Logged> info_requests;
  std::string error;
};

Setup g_setup;
std::vector<double> g_login_ms, g_login_curl_ms, g_info_ms, g_info_curl_ms, g_queue_ms, g_settings_ms;

std::vector<Logged> logged_since(std::size_t& seen) {
  std::vector<Logged> out;
  std::istringstream in(quarn::read_whole_file(g_setup.log).value_or(std::string()));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < seen) continue;
    auto doc = quarn::config::json::parse(line);
    if (!doc) continue;
    Logged r;
    r.method = doc->find("method")->text();
    r.path = doc->find("path")->text();
    r.body = doc->find("body")->text();
    for (const auto& h : doc->find("headers")->items()) r.headers.emplace_back(h.items()[0].text(), h.items()[1].text());
    out.push_back(std::move(r));
  }
  seen = n;
  return out;
}

ProcessOptions command_options(const fs::path& home, std::vector<std::string> args, std::string stdin_data) {
  ProcessOptions o;
  o.args = std::move(args);
  o.env["HOME"] = home.string();
  o.env["QUARN_VELTRIP_API_BASE"] = "https://127.0.0.1:" + std::to_string(g_setup.port) + "/api/";
  o.env["QUARN_VELTRIP_SITE_HOST"] = "site.example";
  o.stdin_data = std::move(stdin_data);
  return o;
}

ProcessOptions login_options() {
  return command_options(g_setup.root / "login-home", {"login", "user@example.com", "--password-stdin"}, "pw\n");
}

ProcessOptions info_options() {
  const fs::path home = g_setup.root / "info-home";
  spill(home / ".veltrip/session.json", "{\n  \"jwt_token\": \"tok\"\n}");
  spill(home / ".veltrip/device.json", std::string("{\"id\": \"") + kDevice + "\"}");
  return command_options(home, {"info"}, "");
}

// curl sending `requests` one after another (each on a connection of its
// own, as the mock closes every one), in one process.
ProcessOptions curl_options(const std::vector<Logged>& requests, const std::string& tag) {
  ProcessOptions o;
  const std::string ca = (fs::path(QUARN_TEST_CA_DIR) / "ca.pem").string();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Logged& r = requests[i];
    // --next starts every option over.
    if (i > 0) o.args.push_back("--next");
    o.args.insert(o.args.end(), {"-sS", "--fail", "--noproxy", "*", "--cacert", ca, "-o", "/dev/null", "-X", r.method});
    // Only the program's own headers go out (curl adds Accept otherwise).
    o.args.insert(o.args.end(), {"-H", "Accept:", "-H", "User-Agent:"});
    for (const auto& [name, value] : r.headers) {
      if (quarn::ascii_iequals(name, "host") || quarn::ascii_iequals(name, "content-length")) continue;
      o.args.push_back("-H");
      o.args.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!r.body.empty()) {
      const fs::path body = g_setup.root / (tag + "-body-" + std::to_string(i));
      spill(body, r.body);
      o.args.push_back("--data-binary");
      o.args.push_back("@" + body.string());
    }
    o.args.push_back("https://127.0.0.1:" + std::to_string(g_setup.port) + r.path);
  }
  o.env["HOME"] = g_setup.root.string();
  return o;
}

// Starts the mock and runs each command once, keeping the requests it sent.
bool set_up() {
  g_setup.root = fs::temp_directory_path() / ("quarn-account-bench-" + std::to_string(::getpid()));
  fs::remove_all(g_setup.root);
  fs::create_directories(g_setup.root);
  g_setup.log = g_setup.root / "requests.jsonl";
  spill(g_setup.log, "");
  const std::string session = R"({"user_id": 7, "email": "user@example.com", "jwt_token": "tok", "admin": false})";
  const std::string services =
      R"([{"id": 42, "name": "Pro", "status": "active", "valid_to": "2030-01-01"}, {"id": 43, "plan_name": "Lite"}])";
  spill(g_setup.root / "scenario.json",
        "{\"routes\": {\"POST /api/sessions\": {\"json\": " + session + "}, \"GET /api/sessions\": {\"json\": " +
            session + "}, \"GET /api/users/7/services\": {\"json\": " + services + "}}}");
  const std::string ca = QUARN_TEST_CA_DIR;
  ProcessOptions o;
  o.args = {QUARN_MOCK_ACCOUNT_SCRIPT, (g_setup.root / "scenario.json").string(), ca + "/leaf.pem", ca + "/leaf.key",
            g_setup.log.string()};
  g_setup.mock = std::make_unique<ChildProcess>("/usr/bin/python3", o);
  if (!g_setup.mock->wait_for_stdout("\n", 20s)) {
    g_setup.error = "the mock account service did not start: " + g_setup.mock->err();
    return false;
  }
  g_setup.port = std::stoi(g_setup.mock->out());

  std::size_t seen = 0;
  ProcessResult r = run_process(QUARNCORE_TEST_ROOTS_PATH, login_options(), 60s);
  g_setup.login_requests = logged_since(seen);
  if (r.exit_code != 0 || g_setup.login_requests.empty()) {
    g_setup.error = "login failed: " + r.err;
    return false;
  }
  r = run_process(QUARNCORE_TEST_ROOTS_PATH, info_options(), 60s);
  g_setup.info_requests = logged_since(seen);
  if (r.exit_code != 0 || g_setup.info_requests.size() != 2) {
    g_setup.error = "info failed: " + r.err;
    return false;
  }
  // curl gets the same replies.
  r = run_process("/usr/bin/curl", curl_options(g_setup.info_requests, "check"), 60s);
  if (r.exit_code != 0) {
    g_setup.error = "curl failed: " + r.err;
    return false;
  }
  return true;
}

void tear_down() {
  if (g_setup.mock && g_setup.mock->started()) {
    g_setup.mock->send_signal(SIGTERM);
    (void)g_setup.mock->finish(10s);
  }
  fs::remove_all(g_setup.root);
}

void time_process(benchmark::State& state, const std::string& program, const ProcessOptions& options,
                  std::vector<double>& times) {
  time_each(state, times, [&] {
    const ProcessResult r = run_process(program, options, 60s);
    return r.exited && r.exit_code == 0 ? std::string() : program + " failed: " + r.err;
  });
}

void BM_Login(benchmark::State& state) { time_process(state, QUARNCORE_TEST_ROOTS_PATH, login_options(), g_login_ms); }
void BM_LoginCurl(benchmark::State& state) {
  time_process(state, "/usr/bin/curl", curl_options(g_setup.login_requests, "login"), g_login_curl_ms);
}
void BM_Info(benchmark::State& state) { time_process(state, QUARNCORE_TEST_ROOTS_PATH, info_options(), g_info_ms); }
void BM_InfoCurl(benchmark::State& state) {
  time_process(state, "/usr/bin/curl", curl_options(g_setup.info_requests, "info"), g_info_curl_ms);
}

BENCHMARK(BM_Login)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kCommandRuns);
BENCHMARK(BM_LoginCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kCommandRuns);
BENCHMARK(BM_Info)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kCommandRuns);
BENCHMARK(BM_InfoCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kCommandRuns);

quarn::business::BusinessTelemetryContext bench_context(const fs::path& data) {
  return {.paths = quarn::business::BusinessPaths(data), .token = "tok", .device_id = kDevice,
          .service_label = "Pro", .line_id = "l1", .line_name = "Tokyo", .user_id = 7, .service_id = 42,
          .port = 10080, .controller_port = 10079, .protocol = quarn::ProxyProtocol::Hysteria2};
}

void BM_OutboxQueue(benchmark::State& state) {
  using namespace quarn::business;
  const fs::path data = g_setup.root / "outbox" / ".veltrip";
  const auto context = bench_context(data);
  const std::string port = std::to_string(g_setup.port);
  const Endpoints endpoints{*quarn::config::Url::parse("https://127.0.0.1:" + port + "/api/"),
                            *quarn::config::Url::parse("https://127.0.0.1:" + port + "/"), "site.example"};
  const auto metadata = TelemetryInner::metadata("c0ffee", context, "connected");
  TelemetryOutbox full;
  full.user_id = context.user_id;
  for (std::size_t i = 0; i < kOutboxEventCap; ++i) {
    StoredEvent e;
    e.event = EventEnvelope{"Service Data Usage", 1800000000 + i, context.user_id, context.device_id, metadata,
                            "key-" + std::to_string(i)};
    full.events.push_back(std::move(e));
  }
  auto inner = std::make_shared<TelemetryInner>(data / "telemetry-outbox-7.json", endpoints,
                                                [] { return std::pair<std::int64_t, std::int64_t>(0, 0); }, context,
                                                std::move(full), TelemetryTimings{});
  time_each(state, g_queue_ms, [&] {
    auto r = inner->queue_event_for(context, "Service Data Usage", metadata);
    return r ? std::string() : "queueing failed: " + r.error().to_string();
  });
  state.counters["events"] = static_cast<double>(inner->outbox().events.size());
  state.counters["outbox_KiB"] = static_cast<double>(fs::file_size(data / "telemetry-outbox-7.json")) / 1024.0;
}

void BM_SettingsWrite(benchmark::State& state) {
  using namespace quarn::business;
  const BusinessPaths paths(g_setup.root / "outbox" / ".veltrip");
  BusinessSettings s;
  s.service_id = 42;
  s.line_id = "l1";
  s.mode = quarn::ProxyMode::Rule;
  s.protocol = quarn::ProxyProtocol::Hysteria2;
  s.proxy_port = 10080;
  s.controller_port = 10079;
  const std::string bytes = write_settings(s);
  time_each(state, g_settings_ms, [&] {
    auto r = write_private_atomic(paths.settings_path(), bytes);
    return r ? std::string() : "the settings write failed: " + r.error().to_string();
  });
}

BENCHMARK(BM_OutboxQueue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFileRuns);
BENCHMARK(BM_SettingsWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kFileRuns);

void ratio_line(const char* what, const std::vector<double>& ours, const char* base_name,
                const std::vector<double>& base) {
  const double a = median(ours);
  const double b = median(base);
  if (a <= 0 || b <= 0) {
    std::printf("%s: not measured\n", what);
    return;
  }
  std::printf("%s: %.2f ms (median), %.2f x %s (%.2f ms) in the same run\n", what, a, a / b, base_name, b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!set_up()) {
    std::fprintf(stderr, "account_client_bench: %s\n", g_setup.error.c_str());
    tear_down();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ratio_line("login --password-stdin", g_login_ms, "curl's same request", g_login_curl_ms);
  ratio_line("info", g_info_ms, "curl's same two requests", g_info_curl_ms);
  ratio_line("queueing into a 500-event outbox", g_queue_ms, "one settings.json write", g_settings_ms);
  tear_down();
  return 0;
}
