// `quarncore start` against its baselines, in one run:
//  - generate_config for 300 lines offering all seven protocols, 20 custom
//    outbounds and 5 chains (no TUN), as a ratio to building the runtime
//    configuration from its output (load_config_from_str_at_path);
//  - the wall time of `start --no-tui` (the program trusting the tests' CA,
//    against the mock account service) until "quarn-core is running", as a
//    ratio to `quarncore -f` on the document `start --generate` wrote for
//    the same account, until the same line.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/business/config.h"
#include "app/runtime.h"
#include "app/business/session.h"
#include "config/build_config.h"
#include "config/build_services.h"
#include "common/tls_provider.h"
#include "config/json_codec.h"
#include "cronet/naive_cronet.h"
#include "tests/app/process.h"

#ifndef QUARNCORE_TEST_ROOTS_PATH
#error "QUARNCORE_TEST_ROOTS_PATH must name the program that trusts the tests' CA"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::business::Json;
using quarn::testing_support::ChildProcess;
using quarn::testing_support::ProcessOptions;

constexpr const char* kRunning = " INFO quarncore: quarn-core is running\n";
constexpr int kProgramRuns = 5;

Json parse(const std::string& text) {
  auto v = quarn::config::json::parse(text);
  if (!v) {
    std::fprintf(stderr, "bad bench JSON: %s\n", v.error().to_string().c_str());
    std::abort();
  }
  return *v;
}

// The account of the generator run: every line offers every protocol.
std::string big_service() {
  std::string outbounds;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) outbounds += ",";
    outbounds += fmt::format(R"({{"name": "Out {0}", "type": "socks5", "server": "127.0.0.1", "port": {1}, "id": {0},
        "udp": true, "skipCertVerify": false}})", i, 20000 + i);
  }
  std::string chains;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) chains += ",";
    chains += fmt::format(R"({{"enabled": true, "name": "Chain {0}", "hops": [{{"kind": "custom", "outbound_id": {0}}},
        {{"kind": "line", "line_id": {1}}}]}})", i, i + 1);
  }
  return R"({"user_id": 42, "cate": "standard", "extra": {"vless_id": "11111111-2222-4333-8444-555555555555",
      "trojan_password": "pw", "hy2_auth": "auth", "sudoku_private_key": "sk", "v2_id": "nv", "sslpwd": "cv",
      "cv_port": 8443, "tuic_uuid": "22222222-3333-4444-8555-666666666666", "tuic_password": "tp",
      "custom_outbounds": [)" + outbounds + R"(], "proxy_chains": [)" + chains + R"(]},
      "default_rules": ["DOMAIN-SUFFIX,example.org,DIRECT", "MATCH,Proxy"]})";
}

std::vector<Json> big_lines() {
  std::vector<Json> out;
  for (int i = 0; i < 300; ++i) {
    out.push_back(parse(fmt::format(R"({{"id": {0}, "name": "Line {0}", "host": "127.0.0.1", "port": {1},
        "tuic_port": {1}, "corvale": true, "vless": true, "trojan": true, "hy2": true, "tuic": true, "sudoku": true,
        "naive": true}})", i + 1, 30000 + i)));
  }
  return out;
}

quarn::business::ConfigOptions bench_options() {
  quarn::business::ConfigOptions o;
  o.proxy_port = 17890;
  o.controller_port = 19090;
  o.secret = std::string(64, 'b');
  return o;
}

const quarn::business::InterfaceLister kNoInterfaces = [] {
  return std::optional(std::vector<quarn::business::InterfaceAddress>{});
};

struct Generated {
  Json service;
  std::vector<Json> lines;
  std::string yaml;
  fs::path root;
};

Generated& generated() {
  static Generated g = [] {
    Generated out;
    out.service = parse(big_service());
    out.lines = big_lines();
    auto r = quarn::business::generate_config(out.service, out.lines, bench_options(), kNoInterfaces);
    if (!r) {
      std::fprintf(stderr, "generate_config failed: %s\n", r.error().to_string_alternate().c_str());
      std::abort();
    }
    out.yaml = std::move(r->yaml);
    out.root = fs::temp_directory_path() / ("quarn-start-bench-" + std::to_string(::getpid()));
    fs::remove_all(out.root);
    fs::create_directories(out.root);
    return out;
  }();
  return g;
}

void BM_GenerateConfig(benchmark::State& state) {
  Generated& g = generated();
  for (auto _ : state) {
    auto r = quarn::business::generate_config(g.service, g.lines, bench_options(), kNoInterfaces);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(g.yaml.size());
}

quarn::Runtime& runtime() {
  static auto made = quarn::build_desktop_runtime();
  if (!made) {
    std::fprintf(stderr, "no runtime: %s\n", made.error().to_string_alternate().c_str());
    std::abort();
  }
  return **made;
}

void BM_LoadGeneratedConfig(benchmark::State& state) {
  Generated& g = generated();
  const std::string path = (g.root / "config.yaml").string();
  for (auto _ : state) {
    // On the program's own runtime, as `start` and `-f` build it.
    auto built = std::optional(runtime().block_on(
        quarn::config::load_config_from_str_at_path(g.yaml, path, quarn::config::default_build_services())));
    if (!*built) {
      state.SkipWithError(built->error().to_string_alternate().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
}

// ---- The program ------------------------------------------------------------------

struct ProgramSetup {
  fs::path root, home, log;
  std::unique_ptr<ChildProcess> mock;
  std::string api_base;
  std::string error;
};

ProgramSetup& program() {
  static ProgramSetup s = [] {
    ProgramSetup p;
    p.root = fs::temp_directory_path() / ("quarn-start-bench-run-" + std::to_string(::getpid()));
    fs::remove_all(p.root);
    p.home = p.root / "home";
    const fs::path data = p.home / ".veltrip";
    (void)quarn::business::write_private_atomic(data / "session.json", "{\n  \"jwt_token\": \"tok\"\n}");
    (void)quarn::business::write_private_atomic(data / "device.json",
                                                "{\"id\": \"6ba7b810-9dad-41d1-80b4-00c04fd430c8\"}");
    // Geodata files exist in both homes, so that neither run fetches them.
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) {
      (void)quarn::business::write_private_atomic(data / f, "");
      (void)quarn::business::write_private_atomic(p.home / ".config/quarn" / f, "");
    }
    const std::string session = R"({"user_id": 7, "jwt_token": "tok", "admin": true})";
    const std::string service = R"({"user_id": 7, "cate": "Bench", "extra": {"trojan_password": "pw"}})";
    std::string lines = "[";
    for (int i = 0; i < 20; ++i) {
      lines += fmt::format(R"({}{{"id": {}, "name": "L{}", "trojan": true, "tr_host": "127.0.0.1", "tr_port": {}}})",
                           i == 0 ? "" : ",", i + 1, i + 1, 40000 + i);
    }
    lines += "]";
    p.log = p.root / "requests.jsonl";
    (void)quarn::business::write_private_atomic(p.log, "");
    (void)quarn::business::write_private_atomic(
        p.root / "scenario.json",
        "{\"routes\": {\"GET /api/sessions\": {\"json\": " + session +
            "}, \"GET /api/users/7/services\": {\"json\": [{\"id\": 7, \"cate\": \"Bench\", \"status\": \"on\"}]}, "
            "\"GET /api/users/7/services/7\": {\"json\": " + service +
            "}, \"GET /api/users/7/services/7/lines\": {\"json\": " + lines +
            "}, \"POST /api/client/event_report\": {\"text\": \"\"}, \"POST /api/client/heart_beat\": {\"text\": \"\"}}}");
    const std::string ca = QUARN_TEST_CA_DIR;
    ProcessOptions o;
    o.args = {QUARN_MOCK_ACCOUNT_SCRIPT, (p.root / "scenario.json").string(), ca + "/leaf.pem", ca + "/leaf.key",
              p.log.string()};
    p.mock = std::make_unique<ChildProcess>("/usr/bin/python3", o);
    if (!p.mock->wait_for_stdout("\n", 20s)) {
      p.error = "the mock account service did not start: " + p.mock->err();
      return p;
    }
    const std::string port = p.mock->out().substr(0, p.mock->out().find('\n'));
    p.api_base = "https://127.0.0.1:" + port + "/api/";
    return p;
  }();
  return s;
}

ProcessOptions program_options(std::vector<std::string> args) {
  ProgramSetup& p = program();
  ProcessOptions o;
  o.args = std::move(args);
  o.env["HOME"] = p.home.string();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["QUARN_VELTRIP_API_BASE"] = p.api_base;
  o.env["QUARN_VELTRIP_EVENT_BASE"] = p.api_base.substr(0, p.api_base.size() - 4);
  o.env["QUARN_VELTRIP_SITE_HOST"] = "site.example";
  o.cwd = p.root.string();
  return o;
}

// Starts the program, times it until it runs, then stops it.
void time_until_running(benchmark::State& state, const std::vector<std::string>& args) {
  ProgramSetup& p = program();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    ChildProcess child(QUARNCORE_TEST_ROOTS_PATH, program_options(args));
    const bool running = child.wait_for_stdout(kRunning, 60s);
    const auto took = std::chrono::steady_clock::now() - begin;
    child.send_signal(SIGTERM);
    child.finish(30s);
    if (!running) {
      state.SkipWithError(("the program did not start: " + child.err()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void BM_StartNoTui(benchmark::State& state) {
  time_until_running(state, {"start", "--service", "7", "--no-tui", "--proxy-port", "17891", "--controller-port",
                             "19091"});
}

void BM_PlainRunOfTheGeneratedFile(benchmark::State& state) {
  ProgramSetup& p = program();
  const fs::path file = p.home / ".veltrip" / "config.yaml";
  if (p.error.empty() && !fs::exists(file)) {
    auto r = quarn::testing_support::run_process(
        QUARNCORE_TEST_ROOTS_PATH,
        program_options({"start", "--service", "7", "--generate", "--proxy-port", "17891", "--controller-port",
                         "19091"}),
        60s);
    if (r.exit_code != 0) p.error = "start --generate failed: " + r.err;
  }
  time_until_running(state, {"-f", file.string()});
}

BENCHMARK(BM_GenerateConfig)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadGeneratedConfig)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartNoTui)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kProgramRuns);
BENCHMARK(BM_PlainRunOfTheGeneratedFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kProgramRuns);

// Prints each pair as a ratio once the benchmarks ran.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("generate_config / load_config_from_str_at_path", "BM_GenerateConfig/iterations:5",
          "BM_LoadGeneratedConfig/iterations:3");
    ratio("start --no-tui / quarncore -f (until running)", "BM_StartNoTui/iterations:5/manual_time",
          "BM_PlainRunOfTheGeneratedFile/iterations:5/manual_time");
  }

 private:
  void ratio(const char* what, const std::string& a, const std::string& b) {
    auto ia = times_.find(a);
    auto ib = times_.find(b);
    if (ia == times_.end() || ib == times_.end() || ib->second <= 0) {
      std::printf("%s: not measured\n", what);
      return;
    }
    std::printf("%s: %.2fx (%.1f ms / %.1f ms)\n", what, ia->second / ib->second, ia->second, ib->second);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the program does before it builds anything: the TLS defaults, and
  // Naive proxies with `engine: chrome` on the Cronet engine.
  quarn::install_default_tls_provider();
  quarn::cronet::install_naive_backend();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(generated().root);
  program().mock.reset();
  fs::remove_all(program().root);
  return 0;
}
