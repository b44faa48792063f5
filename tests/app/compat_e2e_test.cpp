// The two programs side by side: `quarncore-compat` has no Cronet engine,
// so its command line has no --cronet-version and every Naive proxy runs on
// the native HTTP/2 client with one warning per Cronet engine word, while
// `quarncore` runs Naive entries that ask for Cronet on its Cronet engine.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "process.h"
#include "tests/proxy/naive_peers.h"
#include "tests/support/required_peer.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using namespace std::chrono_literals;

constexpr const char* kQuarncore = QUARNCORE_PATH;
constexpr const char* kCompat = QUARNCORE_COMPAT_PATH;

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarn-compat-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessResult run(const char* program, std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.cwd = dir_.string();
    o.env["HOME"] = dir_.string();
    return testing_support::run_process(program, o);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  fs::path dir_;
};

constexpr const char* kEntry = "type: naive, server: 127.0.0.1, port: 443, username: u, password: p";

std::string config_with(const std::vector<std::string>& entries) {
  std::string c = "log-level: info\nproxies:\n";
  for (const auto& e : entries) c += "  - {" + e + "}\n";
  return c;
}

TEST_F(Programs, CronetVersionExistsOnlyInQuarncore) {
  auto full = run(kQuarncore, {"--cronet-version"});
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_EQ(full.out, "154.0.8037.49\n");
  auto compat = run(kCompat, {"--cronet-version"});
  ASSERT_TRUE(compat.exited);
  EXPECT_EQ(compat.exit_code, 2);
  EXPECT_EQ(compat.out, "");
  EXPECT_TRUE(compat.err.starts_with(
      "error: unexpected argument '--cronet-version' found\n\nUsage: quarncore-compat [OPTIONS] [COMMAND]\n"))
      << compat.err;
}

TEST_F(Programs, CompatRunsCronetEntriesNativelyWithOneWarningPerEngineWord) {
  write("config.yaml", config_with({std::string("name: a, engine: chrome, ") + kEntry,
                                    std::string("name: b, engine: chrome, transport: auto, ") + kEntry,
                                    std::string("name: c, engine: auto, ") + kEntry,
                                    std::string("name: d, ") + kEntry}));
  auto r = run(kCompat, {"-t"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count(r.out, "Naive engine=chrome is unavailable because this QuarnCore build does not include Cronet; "
                         "falling back to the native H2 client"),
            1u)
      << r.out;
  EXPECT_EQ(count(r.out, "Naive engine=auto is falling back to the native H2 client"), 1u) << r.out;
  EXPECT_NE(r.out.find("Configuration test passed"), std::string::npos) << r.out;

  // HTTP/3 stays refused there.
  write("config.yaml", config_with({std::string("name: a, engine: chrome, quic: true, ") + kEntry}));
  auto h3 = run(kCompat, {"-t"});
  EXPECT_EQ(h3.exit_code, 1);
  EXPECT_NE(h3.err.find("naive: native engine supports transport=tcp only; engine=chrome is required for QUIC"),
            std::string::npos)
      << h3.err;
}

TEST_F(Programs, QuarncoreTakesCronetEntries) {
  for (const char* engine : {"chrome", "auto"}) {
    write("config.yaml", config_with({std::string("name: a, engine: ") + engine + ", " + kEntry,
                                      std::string("name: b, engine: ") + engine + ", transport: auto, " + kEntry,
                                      std::string("name: c, engine: ") + engine + ", quic: true, " + kEntry}));
    auto r = run(kQuarncore, {"-t"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << engine << r.err;
    EXPECT_EQ(r.out.find("Naive engine="), std::string::npos) << r.out;
  }
  write("config.yaml", config_with({std::string("name: a, engine: native, ") + kEntry}));
  auto ok = run(kQuarncore, {"-t"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// Clients through each program's mixed port and a Naive proxy: socat by
// HTTP CONNECT via nghttpx and squid to a socat echo (the padded frames
// come back as they went, so the echo needs no Naive server behind it; the
// client's end of input travels as END_STREAM and ends the echo), and curl
// by SOCKS5 via the padding-aware Python server to nginx; and, for
// `quarncore` with `engine: chrome` and `transport: h3`, curl via the Go
// Naive server over HTTP/3. The compat
// program runs its `engine: chrome` entries on the native client;
// `quarncore` runs `engine: chrome` and `auto` on its Cronet engine, which
// trusts the system's CA bundle: that program runs in a mount namespace
// where the bundle also holds the test root.
TEST_F(Programs, CurlThroughNaiveProxiesInBothPrograms) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nghttpx");
  QUARN_REQUIRE_PROGRAM("/usr/sbin/squid");
  QUARN_REQUIRE_PROGRAM("/usr/bin/openssl");
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  QUARN_REQUIRE_PROGRAM(QUARN_NAIVE_H3_SERVER);
  const std::string line = "hello through naive\n";
  proxy_test::SocatTcpEcho echo;
  proxy_test::NghttpxSquid nghttpx(echo.port());
  proxy_test::NginxPeer nginx(1 << 20);
  proxy_test::NaivePythonPeer python("+12");
  proxy_test::NaiveH3Server h3("+12");
  std::string pin;
  for (const auto b : transport::testing::TestPki::get().leaf.sha256) pin += fmt::format("{:02x}", b);

  struct Case {
    std::uint16_t server;
    std::string url;
    std::optional<std::string> input;
    std::string expected;
    bool h3 = false;  // `transport: h3`, for the Cronet engine only
  };
  const Case cases[] = {
      {nghttpx.port(), "127.0.0.1:" + std::to_string(echo.port()), line, line},
      {python.port(), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/blob", std::nullopt,
       "200 " + std::to_string(nginx.blob().size())},
      {h3.port(), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/blob", std::nullopt,
       "200 " + std::to_string(nginx.blob().size()), true},
  };
  struct Program {
    const char* path;
    const char* engine;
  };
  const std::string bundle = (dir_ / "ca-bundle.crt").string();
  {
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    std::stringstream text;
    text << system.rdbuf();
    write("ca-bundle.crt", text.str() + transport::testing::TestPki::get().root.cert_pem);
  }
  for (const Program& program : {Program{kQuarncore, "native"}, Program{kCompat, "chrome"},
                                 Program{kQuarncore, "chrome"}, Program{kQuarncore, "auto"}}) {
    for (const Case& c : cases) {
      if (c.h3 && (program.path != kQuarncore || std::string_view(program.engine) != "chrome")) continue;
      const std::uint16_t mixed = proxy_test::free_port();
      write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                               "\nlog-level: info\nproxies:\n  - {name: nv, type: naive, server: 127.0.0.1, port: " +
                               std::to_string(c.server) + ", username: user, password: secret, fingerprint: '" + pin +
                               "', engine: " + program.engine + (c.h3 ? ", transport: h3" : "") +
                               ", padding: [1, 3]}\nrules:\n  - MATCH,nv\n");
      ProcessOptions o;
      o.args = {"-f", "config.yaml"};
      o.cwd = dir_.string();
      o.env["HOME"] = dir_.string();
      std::string path = program.path;
      if (program.path == kQuarncore && std::string_view(program.engine) != "native") {
        o.args = {"--mount", "--", "/bin/sh", "-c",
                  "mount --bind '" + bundle + "' /etc/ssl/certs/ca-certificates.crt && exec '" + program.path +
                      "' -f config.yaml"};
        path = "/usr/bin/unshare";
      }
      ChildProcess engine(path, o);
      ASSERT_TRUE(engine.wait_for_stdout(" INFO quarncore: quarn-core is running\n", 60s)) << engine.out()
                                                                                               << engine.err();
      ProcessOptions client;
      std::string tool = "/usr/bin/curl";
      if (c.input) {
        tool = "/usr/bin/socat";
        client.args = {"-t", "30", "-", "PROXY:127.0.0.1:" + c.url + ",proxyport=" + std::to_string(mixed)};
        client.stdin_data = c.input;
      } else {
        // No time limit of the transfer's own: it fails when it stalls.
        client.args = {"-sS", "--connect-timeout", "60", "--speed-limit", "1", "--speed-time", "30",
                       "--socks5-hostname", "127.0.0.1:" + std::to_string(mixed), "-o", "/dev/null", "-w",
                       "%{http_code} %{size_download}", c.url};
      }
      const ProcessResult got = testing_support::run_process(tool, client, 10min);
      EXPECT_EQ(got.out + got.err, c.expected)
          << program.path << " " << program.engine << " " << c.url << (c.h3 ? " h3" : "") << "\n"
          << engine.out();
      engine.send_signal(SIGTERM);
      engine.finish(20s);
    }
  }
}

}  // namespace
}  // namespace quarn
