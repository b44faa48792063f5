// End-to-end tests of the built `quarncore` program: every mode of the
// command line, run as a child process.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/cli.h"
#include "process.h"
#include "tests/support/files.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using namespace std::chrono_literals;

constexpr const char* kProgram = QUARNCORE_PATH;
constexpr const char* kStartup = " INFO quarncore: quarn-core starting...\n";
constexpr const char* kRunning = " INFO quarncore: quarn-core is running\n";

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                 (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) | static_cast<unsigned char>(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  if (in.size() - i == 1) {
    unsigned v = unsigned(static_cast<unsigned char>(in[i])) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned(static_cast<unsigned char>(in[i])) << 16) | (unsigned(static_cast<unsigned char>(in[i + 1])) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The first line of standard output.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n') + 1); }

class EntryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarn-entry-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.cwd = dir_.string();
    o.env["HOME"] = dir_.string();
    return o;
  }
  ProcessResult run(std::vector<std::string> args) const { return testing_support::run_process(kProgram, options(std::move(args))); }
  ProcessResult run(const ProcessOptions& o) const { return testing_support::run_process(kProgram, o); }

  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
};

// ---- help, version, command-line errors ----

TEST_F(EntryE2e, NoArgumentsPrintsHelpAndAnEmptyLine) {
  auto r = run(std::vector<std::string>{});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, full_help_text() + "\n");
  EXPECT_TRUE(r.out.ends_with("Print version\n\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(EntryE2e, HelpAndVersion) {
  for (const char* flag : {"--help", "-h", "help"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, full_help_text()) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_EQ(r.out.find("system-proxy"), std::string::npos);
    EXPECT_EQ(r.out.find("cronet"), std::string::npos);
  }
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "quarncore 1.9.8\n");
    EXPECT_EQ(r.err, "");
  }
  auto sub = run({"start", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_TRUE(sub.out.starts_with("Connect to Veltrip and run the proxy engine\n"));
  EXPECT_EQ(sub.out.find("--generate"), std::string::npos);
}

TEST_F(EntryE2e, CommandLineErrorsExitTwo) {
  auto r = run({"--bogus"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: unexpected argument '--bogus' found\n\nUsage: quarncore [OPTIONS] [COMMAND]\n"))
      << r.err;

  r = run({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unrecognized subcommand 'frobnicate'"), std::string::npos);

  // -t belongs to the top-level command, not to login.
  r = run({"login", "-t"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("error: unexpected argument '-t' found\n\nUsage: quarncore login [OPTIONS] [EMAIL]"))
      << r.err;
  EXPECT_EQ(r.out, "");  // nothing logged: the parser ends the process first

  r = run({"start", "--mode", "direct"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("[possible values: rule, global]"), std::string::npos);
}

TEST_F(EntryE2e, CronetVersion) {
  auto r = run({"--cronet-version"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "154.0.8037.49\n");
  EXPECT_EQ(r.err, "");
  // No environment variable of the engine is looked at.
  auto o = options({"--cronet-version"});
  o.env["QUARN_RUNTIME_WORKERS"] = "bogus";
  r = run(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "154.0.8037.49\n");
}

// ---- configuration test ----

TEST_F(EntryE2e, ConfigTestWithGoodAndBadFiles) {
  write("config.yaml", "log-level: debug\nmixed-port: 7890\n");
  auto r = run({"-t"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(first_line(r.out).ends_with(kStartup)) << r.out;
  EXPECT_NE(r.out.find(" INFO quarncore: Configuration test passed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  write("bad.yaml", "a: 1\n  b: [\n");
  r = run({"-t", "-f", "bad.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(first_line(r.out).ends_with(kStartup));
  EXPECT_EQ(r.out.find("Configuration test passed"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("Error: config file bad.yaml is not valid YAML: ")) << r.err;
  EXPECT_NE(r.err.find("line 2 column"), std::string::npos) << r.err;

  r = run({"-t", "-f", "missing.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: failed to read config file missing.yaml: No such file or directory (os error 2)\n");
}

// A document that is not a mapping fails a run with the reader's error, the
// same text as -t.
TEST_F(EntryE2e, NonMappingDocumentFailsRunAndTestAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {"- a\n- b\n", "Error: invalid type: sequence, expected struct RawConfig"},
      {"\n\nhello\n", "Error: invalid type: string \"hello\", expected struct RawConfig"},
  };
  for (const auto& [text, error] : cases) {
    write("config.yaml", text);
    auto tested = run({"-t"});
    auto ran = run({"-f", "config.yaml"});
    EXPECT_EQ(tested.exit_code, 1) << text;
    EXPECT_EQ(ran.exit_code, 1) << text;
    EXPECT_TRUE(tested.err.starts_with(error)) << tested.err;
    EXPECT_EQ(ran.err, tested.err) << text;
    EXPECT_EQ(ran.out.find(kRunning), std::string::npos) << ran.out;
  }
}

TEST_F(EntryE2e, ConfigPathFollowsTheDirectory) {
  write("home/sub/cfg.yaml", "log-level: info\n");
  auto r = run({"-t", "-d", (dir_ / "home").string(), "-f", "sub/cfg.yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run({"-t", "-d", (dir_ / "home").string(), "-f", (dir_ / "home/sub/cfg.yaml").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run({"-t", "-d", (dir_ / "home").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("failed to read config file " + (dir_ / "home/config.yaml").string()), std::string::npos) << r.err;
}

TEST_F(EntryE2e, ConfigContentAsBase64) {
  // A document whose standard base64 holds "/" (from "???").
  const std::string doc = "# ???\nlog-level: info\n";
  const std::string b64 = base64(doc);
  ASSERT_NE(b64.find('/'), std::string::npos);
  auto r = run({"-t", "-f", "missing.yaml", "-c", b64});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Configuration test passed"), std::string::npos);

  std::string url_safe = b64;
  for (char& c : url_safe) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  r = run({"-t", "-c", url_safe});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid base64 configuration supplied via -c: Invalid byte 95, offset " +
                       std::to_string(url_safe.find('_')) + ".\n");
  EXPECT_TRUE(first_line(r.out).ends_with(kStartup));

  const std::string padded = base64("log-level: info\n#\n");  // 18 bytes: "=" free
  const std::string needs_pad = base64("log-level: info\n");   // 16 bytes: "=="
  ASSERT_TRUE(needs_pad.ends_with("=="));
  r = run({"-t", "-c", needs_pad.substr(0, needs_pad.size() - 2)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: invalid base64 configuration supplied via -c: Invalid padding.\n");

  r = run({"-t", "--config-content=" + padded});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = run({"-t", "-c", base64("a: \xff\n")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: configuration decoded from -c is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3\n");
}

TEST_F(EntryE2e, ConfigContentFromStandardInput) {
  auto o = options({"-t", "-c", "-", "-f", "missing.yaml"});
  o.stdin_data = "log-level: warning\nmode: rule\n";
  auto r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Configuration test passed"), std::string::npos);

  o.stdin_data = std::string("mode: r\xe9gle\n");
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: failed to read configuration from stdin: stream did not contain valid UTF-8: invalid utf-8 "
            "sequence of 1 bytes from index 7\n");

  o.stdin_data = std::string("a: [\n");
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: -c input is not valid YAML: ")) << r.err;
}

TEST_F(EntryE2e, InvalidRuntimeVariableFailsAfterTheStartupEvent) {
  write("config.yaml", "log-level: info\n");
  for (const char* bad : {"0", "abc", "007", ""}) {
    auto o = options({"-t"});
    o.env["QUARN_RUNTIME_WORKERS"] = bad;
    auto r = run(o);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(first_line(r.out).ends_with(kStartup)) << r.out;
    EXPECT_EQ(r.err, std::string("Error: QUARN_RUNTIME_WORKERS must be \"auto\" or a canonical integer from 1 through "
                                 "256, got \"") +
                         bad + "\"\n");
  }
  auto o = options({"-t"});
  o.env["QUARN_PERFORMANCE_MODE"] = "yes";
  auto r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: QUARN_PERFORMANCE_MODE must be \"0\" or \"1\", got \"yes\"\n");

  o = options({"-t"});
  o.env["QUARN_DIRECT_TCP_NODELAY"] = "true";
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: QUARN_DIRECT_TCP_NODELAY must be 0 or 1, got \"true\"\n");

  o = options({"-t"});
  o.env["QUARN_RUNTIME_WORKERS"] = "2";
  o.env["QUARN_DIRECT_TCP_NODELAY"] = "1";
  r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("async runtime worker threads configured workers=2 source=\"environment\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("validated desktop DIRECT outbound TCP_NODELAY environment override environment_override=true"),
            std::string::npos)
      << r.out;
}

// ---- account subcommands ----

TEST_F(EntryE2e, StartNeedsASessionFirst) {
  // --generate is judged on the refreshed session, so signed out it fails
  // like any start; logging is not muted for it.
  auto r = run({"start", "--generate"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: not logged in: run `quarncore login` first")) << r.err;
  EXPECT_TRUE(first_line(r.out).ends_with(kStartup)) << r.out;
}

TEST_F(EntryE2e, StartMutesStandardOutputUnlessNoTui) {
  auto r = run({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: not logged in: run `quarncore login` first")) << r.err;

  r = run({"start", "--no-tui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(first_line(r.out).ends_with(kStartup)) << r.out;
}

TEST_F(EntryE2e, ServiceSubcommandsBuildTheRuntimeFirst) {
  for (const char* sub : {"login", "website", "info"}) {
    // -t before the subcommand is accepted and ignored. Signed out, with no
    // email on standard input and no browser opener on PATH, each command
    // fails, after the runtime's start-up event.
    auto o = options({"-t", sub});
    o.env["PATH"] = dir_.string();
    auto r = run(o);
    EXPECT_EQ(r.exit_code, 1) << sub << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << sub << ": " << r.err;
    EXPECT_TRUE(first_line(r.out).ends_with(kStartup)) << sub << ": " << r.out;


    o = options({sub});
    o.env["QUARN_RUNTIME_WORKERS"] = "x";
    r = run(o);
    EXPECT_EQ(r.exit_code, 1) << sub;
    EXPECT_EQ(r.err, "Error: QUARN_RUNTIME_WORKERS must be \"auto\" or a canonical integer from 1 through 256, got \"x\"\n");
  }
}

TEST_F(EntryE2e, LogoutAndResetOnTheDataDirectory) {
  write(".veltrip/session.json", "{}");
  write(".veltrip/settings.json", "{}");
  write(".veltrip/device.json", "{}");
  auto o = options({"logout"});
  o.env["QUARN_RUNTIME_WORKERS"] = "bogus";  // not read by logout and reset
  auto r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Logged out; local account session removed.\n"), std::string::npos) << r.out;
  // The log writer thread and the command's own output share stdout; the
  // start-up event is there, in either order.
  EXPECT_NE(r.out.find(kStartup), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / ".veltrip/session.json"));
  EXPECT_FALSE(fs::exists(dir_ / ".veltrip/settings.json"));
  EXPECT_TRUE(fs::exists(dir_ / ".veltrip/device.json"));

  o.args = {"reset"};
  r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Removed Veltrip CLI data from " + (dir_ / ".veltrip").string() + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / ".veltrip"));

  r = run(o);  // twice is fine
  EXPECT_EQ(r.exit_code, 0);

  write(".veltrip", "a file");
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + (dir_ / ".veltrip").string() + " is not a data directory\n");
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".veltrip"));

  o.env["HOME"] = std::nullopt;
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: cannot determine the current user's home directory\n");
}

// ---- engine run ----

TEST_F(EntryE2e, EngineRunLogsAtTheConfiguredLevelAndStopsOnSigint) {
  write("config.yaml", "log-level: debug\n");
  ChildProcess child(kProgram, options({"-f", "config.yaml"}));
  ASSERT_TRUE(child.wait_for_stdout(kRunning, 20s)) << child.out() << child.err();
  child.send_signal(SIGINT);
  auto r = child.finish();
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(first_line(r.out).ends_with(kStartup));
  EXPECT_NE(r.out.find(" INFO quarncore: Config loaded from config.yaml\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DEBUG quarncore: configuration document loaded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stop signal received, shutting down signal=\"SIGINT\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" INFO quarncore: engine stopped\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(EntryE2e, EngineRunStopsOnSigterm) {
  write("config.yaml", "log-level: info\n");
  ChildProcess child(kProgram, options({"-f", "config.yaml"}));
  ASSERT_TRUE(child.wait_for_stdout(kRunning, 20s)) << child.out() << child.err();
  child.send_signal(SIGTERM);
  auto r = child.finish();
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("DEBUG"), std::string::npos);
  EXPECT_NE(r.out.find("signal=\"SIGTERM\""), std::string::npos) << r.out;
}

TEST_F(EntryE2e, EngineRunLogLevels) {
  // warning: info lines after the level is applied are gone.
  write("config.yaml", "log-level: warning\n");
  ProcessOptions o = options({"-f", "config.yaml"});
  {
    ChildProcess child(kProgram, o);
    // Nothing is logged once the engine runs; wait until the process has
    // installed its signal handler by looking at its signal mask.
    // A sanitized start on a busy machine can take well over ten seconds.
    bool ready = false;
    for (int i = 0; i < 1200 && !ready; ++i) {
      std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
          unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          ready = (mask & (1ULL << (SIGTERM - 1))) != 0;
        }
      }
      if (!ready) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(ready);
    child.send_signal(SIGTERM);
    auto r = child.finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(first_line(r.out).ends_with(kStartup));
    EXPECT_EQ(r.out.find("Config loaded from"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kRunning), std::string::npos) << r.out;
  }

  write("config.yaml", "log-level: loud\n");
  auto r = run({"-f", "config.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: unsupported log level: loud\n");
  EXPECT_EQ(r.out.find(kRunning), std::string::npos);
}

TEST_F(EntryE2e, SecondSignalDuringAStuckShutdownEndsTheProcess) {
  write("config.yaml", "log-level: info\n");
  for (int second : {SIGTERM, SIGINT}) {
    ProcessOptions o = options({"-f", "config.yaml"});
    o.env["QUARN_TEST_SHUTDOWN_STALL_MS"] = "60000";
    ChildProcess child(kProgram, o);
    ASSERT_TRUE(child.wait_for_stdout(kRunning, 20s)) << child.out() << child.err();
    child.send_signal(SIGINT);
    ASSERT_TRUE(child.wait_for_stdout("stop signal received", 20s)) << child.out();
    auto started = std::chrono::steady_clock::now();
    child.send_signal(second);
    auto r = child.finish(20s);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, second);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r.out.find("engine stopped"), std::string::npos);
  }
}

TEST_F(EntryE2e, ConfigContentIsWipedFromTheCommandLine) {
  const std::string doc = "log-level: info\nsecret: hunter2-hunter2\n";
  const std::string b64 = base64(doc);
  ChildProcess child(kProgram, options({"-t", "-f", "missing.yaml", "--config-content", b64}));
  (void)child.finish();

  ChildProcess engine(kProgram, options({"-f", "missing.yaml", "-c", b64}));
  ASSERT_TRUE(engine.wait_for_stdout(kRunning, 20s)) << engine.out() << engine.err();
  EXPECT_NE(engine.out().find(" INFO quarncore: Config loaded from -c input\n"), std::string::npos) << engine.out();
  std::ifstream in("/proc/" + std::to_string(engine.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline = quarn::test_support::slurp_stream(in);
  EXPECT_EQ(cmdline.find(b64), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(b64.substr(0, 8)), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("-c") + '\0'), std::string::npos);
  EXPECT_NE(cmdline.find(std::string(b64.size(), 'x')), std::string::npos);
  engine.send_signal(SIGTERM);
  auto r = engine.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The attached forms are wiped as well, the option name stays.
  ChildProcess attached(kProgram, options({"-f", "missing.yaml", "--config-content=" + b64}));
  ASSERT_TRUE(attached.wait_for_stdout(kRunning, 20s)) << attached.out() << attached.err();
  std::ifstream in2("/proc/" + std::to_string(attached.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline2 = quarn::test_support::slurp_stream(in2);
  EXPECT_EQ(cmdline2.find(b64), std::string::npos) << cmdline2;
  EXPECT_NE(cmdline2.find("--config-content=xxxx"), std::string::npos) << cmdline2;
  attached.send_signal(SIGINT);
  EXPECT_EQ(attached.finish().exit_code, 0);
}

// ---- system-settings modes ----

TEST_F(EntryE2e, SystemSettingsModeDispatch) {
  // An invalid system-proxy command: no logging, exit 1 with the message.
  auto r = run({"--system-proxy", "Global", "127.0.0.1:7890"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: invalid system proxy command; expected global <server> [bypass], pac <url>, off [bypass], query, "
            "or set <flags> [server [bypass [pac-url]]]\n");

  // --system-proxy wins over --system-ipv6: only the proxy command runs. The
  // settings go to an in-memory store of this child only.
  auto o = options({"--system-proxy", "off", "--system-ipv6", "query"});
  o.env["GSETTINGS_BACKEND"] = "memory";
  o.env["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
  r = run(o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, "\n"), 1U) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\"operation\":\"off\"")) << r.out;
  EXPECT_EQ(r.out.find("quarn-core starting"), std::string::npos);

  // --system-ipv6 wins over --cronet-version.
  o = options({"--system-ipv6", "bogus", "--cronet-version"});
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: invalid system IPv6 command; expected off [interface...], on [interface...], or query\n");

  // Values beginning with a hyphen are accepted by the parser.
  o = options({"--system-proxy", "set", "16", "-", "-", "-"});
  r = run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: system proxy flags must be between 1 and 15, got 16\n");
}

}  // namespace
}  // namespace quarn
