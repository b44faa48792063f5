// The terminal UI against its baselines, in one run:
//  - one turn that adds a log line to a full 200-line ring at 120x40: the
//    bytes written to the terminal and the time, as ratios to a full
//    redraw of the same screen;
//  - relay throughput through the mixed port (curl downloading from nginx,
//    DIRECT) of `start` with the UI open in a tmux pane and debug logging,
//    as a ratio to `start --no-tui` with standard output to /dev/null,
//    against the mock account service.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/business/session.h"
#include "app/business/terminal.h"
#include "app/business/tui.h"
#include "tests/app/process.h"
#include "tests/app/tmux_terminal.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

#ifndef QUARNCORE_TEST_ROOTS_PATH
#error "QUARNCORE_TEST_ROOTS_PATH must name the program that trusts the tests' CA"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing_support::ChildProcess;
using quarn::testing_support::ProcessOptions;

// ---- One turn of the screen ----------------------------------------------------------

quarn::business::TuiState full_state() {
  using namespace quarn::business;
  // Both screen benchmarks start from this state, so their byte counts and times describe the same
  // screen contents.
  TuiState s;
  s.account_label = "user@example.com";
  s.service_label = "Premium";
  s.website = "https://site.example/";
  s.lines = {auto_line_choice()};
  // Six named lines follow the automatic one, which makes seven entries. Each has a single target,
  // stored under the Auto protocol and equal to its name.
  for (int i = 1; i <= 6; ++i) {
    LineChoice c;
    c.id = std::to_string(i);
    c.name = "Line " + std::to_string(i);
    c.targets[quarn::ProxyProtocol::Auto] = c.name;
    s.lines.push_back(c);
  }
  s.proxy_port = 10080;
  s.controller_port = 10079;
  // The ring is filled to its capacity before any timing, so that a line added later meets a full
  // ring and not one that is still growing. The port and the host number vary with i, which keeps
  // the lines distinct.
  for (std::size_t i = 0; i < quarn::business::kLogRingLines; ++i) {
    s.add_log(fmt::format("[TCP] 127.0.0.1:{} --> example{}.org:443 match DomainSuffix(example.org) using Proxy[Line 1]",
                          40000 + i, i),
              quarn::api::LogLevel::Info);
  }
  return s;
}

// These two carry the byte counts from the benchmark functions to RatioReporter::Finalize. They
// stay 0 when the benchmark did not run, and a zero full-redraw count suppresses the ratio line.
std::size_t g_turn_bytes = 0;
std::size_t g_full_bytes = 0;

void BM_TurnWithOneNewLogLine(benchmark::State& state) {
  auto s = full_state();
  // `shown` stands for what the terminal displays and `next` for the frame being drawn. The first
  // frame is drawn before the timed loop, so even the first diff is against a complete screen and
  // not a blank one.
  quarn::business::term::Buffer shown(120, 40), next(120, 40);
  quarn::business::draw_screen(s, shown);
  std::string out;
  std::size_t n = 0;
  for (auto _ : state) {
    s.add_log(fmt::format("[TCP] 127.0.0.1:{} --> new.example.org:443 match Match() using DIRECT", n++),
              quarn::api::LogLevel::Debug);
    // After the swap below, this buffer still holds the frame of two turns ago, so it is cleared
    // before drawing.
    next.clear();
    quarn::business::draw_screen(s, next);
    // Emptied each turn, so that the size read after the loop covers the last turn only.
    out.clear();
    quarn::business::term::diff(shown, next, out);
    // The frame just drawn becomes the base of the next turn's diff. Without the swap each diff
    // would also carry the changes of all earlier turns.
    std::swap(shown, next);
    benchmark::DoNotOptimize(out);
  }
  // The library may call this function several times while it looks for an iteration count. Each
  // call overwrites the value, so the last one is what gets reported.
  g_turn_bytes = out.size();
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_FullRedraw(benchmark::State& state) {
  auto s = full_state();
  // Nothing is ever drawn into this buffer, so each diff against it has to produce the whole
  // screen.
  const quarn::business::term::Buffer blank(120, 40);
  quarn::business::term::Buffer next(120, 40);
  std::string out;
  for (auto _ : state) {
    next.clear();
    quarn::business::draw_screen(s, next);
    out.clear();
    quarn::business::term::diff(blank, next, out);
    benchmark::DoNotOptimize(out);
  }
  g_full_bytes = out.size();
  state.counters["bytes"] = static_cast<double>(out.size());
}

// ---- Relay throughput ------------------------------------------------------------------

constexpr std::size_t kBlobBytes = 256u << 20;

// What both relay benchmarks share: a temporary directory tree, the mock account service and the
// nginx that serves the blob. A non-empty `error` means the set-up failed and the other fields may
// be incomplete.
struct Relay {
  fs::path root, home, www;
  std::unique_ptr<ChildProcess> mock;
  std::unique_ptr<quarn::test_support::PeerProcess> nginx;
  std::uint16_t web = 0;
  std::string api_base;
  std::string error;

  // The process objects go first, because both processes work with files below `root`.
  ~Relay() {
    mock.reset();
    nginx.reset();
    fs::remove_all(root);
  }
};

// Built on the first call and kept until the program exits, so a run that filters out the relay
// benchmarks starts no servers and writes no blob.
Relay& relay() {
  static const std::unique_ptr<Relay> made = [] {
    auto made = std::make_unique<Relay>();
    Relay& p = *made;
    // The process id keeps simultaneous runs apart. The removal that follows clears what an
    // earlier process with the same id may have left.
    p.root = fs::temp_directory_path() / ("quarn-tui-bench-" + std::to_string(::getpid()));
    fs::remove_all(p.root);
    p.home = p.root / "home";
    p.www = p.root / "www";
    fs::create_directories(p.www);
    {
      // The enclosing block closes the stream, and so flushes it, before nginx can serve the file.
      // The loop writes 256 chunks of 1 MiB.
      std::ofstream blob(p.www / "blob", std::ios::binary);
      std::string chunk(1 << 20, 'x');
      for (std::size_t i = 0; i < kBlobBytes / chunk.size(); ++i) blob << chunk;
    }
    p.web = quarn::test_support::free_port();
    p.nginx = quarn::test_support::start_nginx(
        p.root.string(), fmt::format("  default_type application/octet-stream;\n  server {{\n    listen 127.0.0.1:{};\n"
                                     "    root {};\n  }}\n",
                                     p.web, p.www.string()));
    // The relay's timed downloads need a listening server, so the set-up does not go on before the
    // port accepts connections.
    quarn::test_support::wait_for_tcp(*p.nginx, p.web, "nginx");
    const fs::path data = p.home / ".veltrip";
    (void)quarn::business::write_private_atomic(data / "session.json", "{\n  \"jwt_token\": \"tok\"\n}");
    (void)quarn::business::write_private_atomic(data / "device.json",
                                                "{\"id\": \"6ba7b810-9dad-41d1-80b4-00c04fd430c8\"}");
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) {
      (void)quarn::business::write_private_atomic(data / f, "");
    }
    // User 7 and service 7 must agree with the route paths below and with `--service 7` in
    // relay_throughput.
    const std::string session = R"({"user_id": 7, "email": "bench@example.com", "jwt_token": "tok"})";
    // The only rule is MATCH,DIRECT, so the download goes straight to nginx and the line defined
    // next, on port 9, carries none of it.
    const std::string service =
        R"({"user_id": 7, "cate": "Bench", "extra": {"trojan_password": "pw"}, "default_rules": ["MATCH,DIRECT"]})";
    const std::string lines = R"([{"id": 1, "name": "L1", "trojan": true, "tr_host": "127.0.0.1", "tr_port": 9}])";
    const fs::path log = p.root / "requests.jsonl";
    (void)quarn::business::write_private_atomic(log, "");
    (void)quarn::business::write_private_atomic(
        p.root / "scenario.json",
        "{\"routes\": {\"GET /api/sessions\": {\"json\": " + session +
            "}, \"GET /api/users/7/services\": {\"json\": [{\"id\": 7, \"cate\": \"Bench\", \"status\": \"on\"}]}, "
            "\"GET /api/users/7/services/7\": {\"json\": " + service +
            "}, \"GET /api/users/7/services/7/lines\": {\"json\": " + lines +
            "}, \"POST /api/client/event_report\": {\"text\": \"\"}, \"POST /api/client/heart_beat\": {\"text\": \"\"}}}");
    // The mock serves HTTPS with a leaf certificate from the tests' CA, which is why
    // relay_throughput starts the program built to trust that CA.
    const std::string ca = QUARN_TEST_CA_DIR;
    ProcessOptions o;
    o.args = {QUARN_MOCK_ACCOUNT_SCRIPT, (p.root / "scenario.json").string(), ca + "/leaf.pem", ca + "/leaf.key",
              log.string()};
    p.mock = std::make_unique<ChildProcess>("/usr/bin/python3", o);
    // The mock's first output line is its port. Waiting for the newline ensures that the number is
    // complete before it is parsed below.
    if (!p.mock->wait_for_stdout("\n", 20s)) {
      p.error = "the mock account service did not start";
      return made;
    }
    p.api_base = "https://127.0.0.1:" + p.mock->out().substr(0, p.mock->out().find('\n')) + "/api/";
    return made;
  }();
  return *made;
}

// Only standard output comes back, not the exit status, so callers judge success by what curl's -w
// option printed.
std::string curl_out(const std::vector<std::string>& args) {
  ProcessOptions o;
  o.args = args;
  return quarn::testing_support::run_process("/usr/bin/curl", o, 120s).out;
}

// Starts `start` (in a tmux pane with the UI, or without it), switches its
// log level to debug and downloads the blob through its mixed port.
void relay_throughput(benchmark::State& state, bool tui) {
  Relay& r = relay();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const std::uint16_t mixed = quarn::test_support::free_port();
  const std::uint16_t controller = quarn::test_support::free_port();
  const std::string env = "env -i PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 HOME=" + r.home.string() +
                          " QUARN_VELTRIP_API_BASE=" + r.api_base + " QUARN_VELTRIP_EVENT_BASE=" +
                          r.api_base.substr(0, r.api_base.size() - 4) + " QUARN_VELTRIP_SITE_HOST=site.example ";
  const std::string args = fmt::format(" start --service 7 --default-to-direct --proxy-port {} --controller-port {}",
                                       mixed, controller);
  const fs::path pid_file = r.root / "pid";
  // Both benchmarks use the same path, so the previous run's id must not be taken for this one's.
  fs::remove(pid_file);
  // The shell writes its own process id and then execs env, which execs the program. The id
  // survives both steps, so the file names the program itself, in the tmux pane as well as without
  // it.
  const std::string command = "echo $$ > " + pid_file.string() + "; exec " + env + QUARNCORE_TEST_ROOTS_PATH + args +
                              (tui ? "" : " --no-tui > /dev/null 2>&1");
  std::unique_ptr<ChildProcess> shell;
  std::optional<quarn::test_support::TmuxTerminal> terminal;
  if (tui) {
    terminal.emplace("quarn-tui-bench");
    terminal->open(120, 40, {"/bin/sh", "-c", command});
  } else {
    ProcessOptions o;
    o.args = {"-c", command};
    shell = std::make_unique<ChildProcess>("/bin/sh", o);
  }
  const fs::path secret_file = r.home / ".veltrip" / "controller-secret";
  // The home directory is shared, so a secret file from the previous benchmark may already exist.
  // The secret is therefore read again on each poll, and only a 200 from the newly chosen
  // controller port counts as started.
  const bool up = quarn::test_support::wait_until(
      [&] {
        if (!fs::exists(secret_file)) return false;
        std::ifstream in(secret_file);
        std::string secret;
        in >> secret;
        return curl_out({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + secret,
                         fmt::format("http://127.0.0.1:{}/configs", controller)}) == "200";
      },
      60s, 50ms);
  if (!up) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::string secret;
  std::ifstream(secret_file) >> secret;
  // Sent in both arrangements, so the two runs log at the same level and differ in where the
  // output goes.
  curl_out({"-s", "-X", "PATCH", "-H", "Authorization: Bearer " + secret, "-H", "Content-Type: application/json",
            "--data", "{\"log-level\":\"debug\"}", fmt::format("http://127.0.0.1:{}/configs", controller)});
  double mbps = 0;
  for (auto _ : state) {
    // The measured time includes starting the curl process, equally in both arrangements.
    const auto begin = std::chrono::steady_clock::now();
    const std::string got = curl_out({"-s", "-o", "/dev/null", "-w", "%{size_download}", "-x",
                                      fmt::format("http://127.0.0.1:{}", mixed),
                                      fmt::format("http://127.0.0.1:{}/blob", r.web)});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The size must be exactly 268435456 bytes, or the rate would be computed from data that never
    // came. SkipWithError does not leave the loop by itself, hence the break.
    if (got != std::to_string(kBlobBytes)) {
      state.SkipWithError(("download incomplete: " + got).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    // Counted in units of 2^20 bytes: 256 of them in half a second give 512. Each pass overwrites
    // the value, so the counter shows the last download.
    mbps = static_cast<double>(kBlobBytes) / (1 << 20) / seconds;
  }
  state.counters["MB/s"] = mbps;
  std::string pid_text;
  std::ifstream(pid_file) >> pid_text;
  if (!pid_text.empty()) ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGTERM);
  if (shell) shell->finish(30s);
  if (tui) {
    // In the pane the program is not this process's child and cannot be waited for. Signal 0
    // delivers nothing and only tests whether the process still exists.
    quarn::test_support::wait_until([&] { return ::kill(static_cast<pid_t>(std::stol(pid_text)), 0) != 0; }, 30s, 20ms);
  }
}

void BM_RelayWithTheUiAndDebugLogs(benchmark::State& state) { relay_throughput(state, true); }
void BM_RelayWithoutTheUi(benchmark::State& state) { relay_throughput(state, false); }

BENCHMARK(BM_TurnWithOneNewLogLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMicrosecond);
// The iteration count and manual timing become part of the reported name, as in
// "/iterations:3/manual_time". RatioReporter looks rates up by that full name, so a change here
// needs the same change in its keys.
BENCHMARK(BM_RelayWithTheUiAndDebugLogs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RelayWithoutTheUi)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Keeps the normal console output and remembers the figures of each benchmark on the way, so that
// the ratios can be printed once all of them have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The time is in the benchmark's own unit. Both screen benchmarks use microseconds, so
      // dividing one by the other is valid.
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("MB/s"); it != r.counters.end()) rates_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Looking up a missing name yields 0, so a benchmark that was filtered out fails the checks
    // below instead of being divided by.
    const double turn = times_["BM_TurnWithOneNewLogLine"], full = times_["BM_FullRedraw"];
    if (full > 0 && g_full_bytes > 0) {
      std::printf("turn with one new log line / full redraw at 120x40: %.2fx bytes (%zu / %zu), %.2fx time\n",
                  static_cast<double>(g_turn_bytes) / static_cast<double>(g_full_bytes), g_turn_bytes, g_full_bytes,
                  turn / full);
    }
    const double with = rates_["BM_RelayWithTheUiAndDebugLogs/iterations:3/manual_time"];
    const double without = rates_["BM_RelayWithoutTheUi/iterations:3/manual_time"];
    if (with > 0 && without > 0) {
      std::printf("relay MB/s with the UI open and debug logs / --no-tui to /dev/null: %.2fx (%.0f / %.0f MB/s)\n",
                  with / without, with, without);
    } else {
      std::printf("relay throughput: not measured\n");
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // The library calls ReportRuns as results come in and Finalize at the end, which is when the
  // ratio lines appear.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
