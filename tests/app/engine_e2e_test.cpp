// End-to-end tests of the engine run: the built program is started on YAML
// files written here and serves real clients (curl, dig) against local
// peers (nginx, dnsmasq, microsocks).

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"

#include "tests/app/process.h"
#include "tests/dns/dns_peers.h"
#include "tests/platform/netns.h"
#include "tests/proxy/hy2_peer.h"
#include "tests/proxy/tuic_peer.h"
#include "tests/proxy/proxy_peers.h"
#include "tests/proxy/sudoku/sudoku_peer.h"
#include "tests/proxy/trojan_peer.h"
#include "tests/proxy/wireguard/go_peer.h"
#include "tests/proxy/transport_peers.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/reality_server.h"
#include "tests/support/required_peer.h"
#include "tests/support/wait.h"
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
using dns::test::DnsmasqPeer;
using dns::test::MicrosocksPeer;
using proxy_test::Hy2Server;
using proxy_test::NginxPeer;
using proxy_test::TrojanPeer;
using test_support::free_port;

constexpr const char* kProgram = QUARNCORE_PATH;
// The program again, with the tests' CA (QUARN_ENGINE_TEST_CA_DIR) among its
// trust roots.
constexpr const char* kProgramTrustingTestCa = QUARNCORE_TEST_ROOTS_PATH;
constexpr const char* kRunning = " INFO quarncore: quarn-core is running\n";

class EngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarn-engine-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Geodata files exist, so the start-up fetch stays off the network.
    fs::create_directories(dir_ / ".config/quarn");
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) {
      std::ofstream(dir_ / ".config/quarn" / f) << "";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.cwd = dir_.string();
    o.env["HOME"] = dir_.string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    return o;
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Starts the engine on `yaml` and waits until it runs.
  std::unique_ptr<ChildProcess> start(const std::string& yaml, const char* program = kProgram) {
    write("config.yaml", yaml);
    auto child = std::make_unique<ChildProcess>(program, options({"-f", "config.yaml"}));
    EXPECT_TRUE(child->wait_for_stdout(kRunning, 30s)) << child->out() << child->err();
    return child;
  }

  static ProcessResult tool(const std::string& program, std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    // A stall guard: the tools end on their own.
    return testing_support::run_process(program, o, 2min);
  }

  fs::path dir_;
};

std::string blob_url(const NginxPeer& nginx) { return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/blob"; }

// curl's "<status> <bytes>" (and its error, if any). A transfer has no time
// limit of its own, whatever its size and however busy the machine: it
// fails when it stalls, that is when less than a byte a second has come for
// 30 s, or when the connection (the proxy's handshake included) has not
// been made in 60 s.
std::string curl_size(std::vector<std::string> proxy_args, const std::string& url) {
  std::vector<std::string> args = {"-sS", "--connect-timeout", "60", "--speed-limit", "1", "--speed-time", "30",
                                   "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
  args.insert(args.end(), proxy_args.begin(), proxy_args.end());
  args.push_back(url);
  ProcessOptions o;
  o.args = std::move(args);
  auto r = testing_support::run_process("/usr/bin/curl", o, 10min);
  return r.out + r.err;
}

std::string expected_size(const NginxPeer& nginx) { return "200 " + std::to_string(nginx.blob().size()); }

// Stops the engine with `signo` and checks that it ends cleanly and soon:
// the shutdown (up to its last line) is timed, not the exit after it, which
// in a sanitized build runs the leak check over the whole heap.
void stop_with(ChildProcess& child, int signo) {
  const auto sent = std::chrono::steady_clock::now();
  child.send_signal(signo);
  EXPECT_TRUE(child.wait_for_stdout(" INFO quarncore: engine stopped\n", 20s)) << child.out();
  const auto took = std::chrono::steady_clock::now() - sent;
  auto r = child.finish(20s);
  ASSERT_TRUE(r.exited) << r.signal;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(took, 5s);
  EXPECT_NE(r.out.find(" INFO quarncore: Shutting down...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" INFO quarncore: engine stopped\n"), std::string::npos) << r.out;
}

TEST_F(EngineE2e, MixedPortServesHttpAndSocks5) {
  NginxPeer nginx;
  const auto port = free_port();
  auto engine = start("mixed-port: " + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n");
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(curl_size({"-x", "http://" + proxy}, blob_url(nginx)), expected_size(nginx));
  EXPECT_EQ(curl_size({"--socks5-hostname", proxy}, blob_url(nginx)), expected_size(nginx));
  // A host name resolved by the engine.
  EXPECT_EQ(curl_size({"--socks5-hostname", proxy}, "http://localhost:" + std::to_string(nginx.port()) + "/blob"),
            expected_size(nginx));
  stop_with(*engine, SIGINT);
}

TEST_F(EngineE2e, HttpSocksAndNamedListeners) {
  NginxPeer nginx;
  const auto http = free_port(), socks = free_port(), named = free_port();
  auto engine = start("port: " + std::to_string(http) + "\nsocks-port: " + std::to_string(socks) +
                      "\nlisteners:\n  - name: extra\n    type: mixed\n    port: " + std::to_string(named) +
                      "\n    listen: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + std::to_string(http)}, blob_url(nginx)), expected_size(nginx));
  EXPECT_EQ(curl_size({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks)}, blob_url(nginx)),
            expected_size(nginx));
  EXPECT_EQ(curl_size({"-x", "socks5://127.0.0.1:" + std::to_string(named)}, blob_url(nginx)), expected_size(nginx));
  stop_with(*engine, SIGTERM);
}

TEST_F(EngineE2e, DnsListenerAnswersThroughDnsmasq) {
  DnsmasqPeer dnsmasq({"--address=/engine.test/10.9.8.7"});
  const auto dns_port = free_port();
  auto engine = start("dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dns_port) +
                      "\n  ipv6: false\n  nameserver:\n    - udp://127.0.0.1:" + std::to_string(dnsmasq.port()) +
                      "\nrules:\n  - MATCH,DIRECT\n");
  auto r = tool("/usr/bin/dig", {"@127.0.0.1", "-p", std::to_string(dns_port), "+short", "+time=3", "+tries=2",
                                 "engine.test", "A"});
  EXPECT_EQ(r.out, "10.9.8.7\n") << r.err;
  stop_with(*engine, SIGTERM);
}

TEST_F(EngineE2e, RulesGroupAndFakeIpRunTogether) {
  NginxPeer nginx;
  MicrosocksPeer upstream;
  DnsmasqPeer dnsmasq({"--address=/engine.test/10.9.8.7"});
  const auto mixed = free_port(), dns_port = free_port();
  const std::string yaml =
      "mixed-port: " + std::to_string(mixed) +
      "\n"
      "dns:\n"
      "  enable: true\n"
      "  listen: 127.0.0.1:" + std::to_string(dns_port) +
      "\n"
      "  ipv6: false\n"
      "  enhanced-mode: fake-ip\n"
      "  fake-ip-range: 198.18.0.1/16\n"
      "  nameserver:\n"
      "    - udp://127.0.0.1:" + std::to_string(dnsmasq.port()) +
      "\n"
      "proxies:\n"
      "  - name: up\n"
      "    type: socks5\n"
      "    server: 127.0.0.1\n"
      "    port: " + std::to_string(upstream.port()) +
      "\n"
      "proxy-groups:\n"
      "  - name: Chosen\n"
      "    type: select\n"
      "    proxies: [up, DIRECT]\n"
      "  - name: Auto\n"
      "    type: url-test\n"
      "    url: http://127.0.0.1:" + std::to_string(nginx.port()) +
      "/blob\n"
      "    proxies: [up]\n"
      "rules:\n"
      "  - IP-CIDR,127.0.0.1/32,Chosen,no-resolve\n"
      "  - MATCH,DIRECT\n";
  auto engine = start(yaml);
  EXPECT_NE(engine->out().find("Starting health checks for 1 group(s)"), std::string::npos) << engine->out();

  auto r = tool("/usr/bin/dig", {"@127.0.0.1", "-p", std::to_string(dns_port), "+short", "+time=3", "+tries=2",
                                 "engine.test", "A"});
  EXPECT_TRUE(r.out.starts_with("198.18.")) << r.out << r.err;

  EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + std::to_string(mixed)}, blob_url(nginx)), expected_size(nginx));
  EXPECT_TRUE(engine->wait_for_stdout("Chosen[up]", 10s)) << engine->out();
  stop_with(*engine, SIGINT);
}

// Trojan over each of its network layers: curl through the program reaches
// an nginx origin through v2ray's Trojan inbounds (WebSocket behind nginx,
// HTTP/2, the HTTP disguise), a Python HTTP-upgrade backend and nginx's
// grpc_pass to a Python gun backend. Every proxy has a listener of its own,
// routed by IN-PORT. A refused WebSocket upgrade is logged with its layer.
TEST_F(EngineE2e, TrojanOverEveryNetworkServesCurl) {
  QUARN_REQUIRE_PROGRAM(proxy_test::V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PYTHON_MODULE("h2");
  NginxPeer site;
  proxy_test::V2rayPeer v2ray;
  proxy_test::ScriptPeer upgrade(QUARN_WS_PEER_SCRIPT, {"upgrade", std::to_string(v2ray.plain())});
  proxy_test::ScriptPeer gun(QUARN_GUN_PEER_SCRIPT, {"tunnel", std::to_string(v2ray.plain())});
  proxy_test::FrontPeer front(v2ray.ws(), upgrade.port(), gun.port());
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string options;
  };
  const Case cases[] = {
      {"ws", front.port(), "network: ws, ws-opts: {path: /ws}"},
      {"up", front.port(), "network: ws, ws-opts: {path: /up, v2ray-http-upgrade: true}"},
      {"grpc", front.port(), "network: grpc"},
      {"h2", v2ray.h2(), "network: h2, h2-opts: {path: /h2, host: [localhost]}"},
      {"http", v2ray.http(), "network: http, http-opts: {path: [/a, /b]}"},
      {"refused", front.port(), "network: ws, ws-opts: {path: /nowhere}"},
  };
  std::string proxies = "proxies:\n", listeners = "listeners:\n", rules = "rules:\n";
  std::vector<std::uint16_t> ports;
  for (const auto& c : cases) {
    const auto port = free_port();
    ports.push_back(port);
    proxies += std::string("  - {name: ") + c.name + ", type: trojan, server: 127.0.0.1, port: " +
               std::to_string(c.port) + ", password: pw, sni: localhost, skip-cert-verify: true, " + c.options +
               "}\n";
    listeners += std::string("  - {name: in-") + c.name + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(port) + "}\n";
    rules += "  - IN-PORT," + std::to_string(port) + "," + c.name + "\n";
  }
  auto engine = start(proxies + listeners + rules + "  - MATCH,REJECT\n");
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    const std::string proxy = "127.0.0.1:" + std::to_string(ports[i]);
    EXPECT_EQ(curl_size({"-x", "http://" + proxy}, blob_url(site)), expected_size(site)) << cases[i].name;
    EXPECT_EQ(curl_size({"--socks5-hostname", proxy}, blob_url(site)), expected_size(site)) << cases[i].name;
  }
  const std::string refused = "127.0.0.1:" + std::to_string(ports.back());
  EXPECT_NE(curl_size({"-x", "http://" + refused}, blob_url(site)), expected_size(site));
  EXPECT_TRUE(engine->wait_for_stdout(
      "Proxy error: websocket handshake: server answered 404 instead of 101 Switching Protocols", 10s))
      << engine->out();
  stop_with(*engine, SIGTERM);
}

// A configuration with one mixed listener per proxy, routed to it by
// IN-PORT; everything else is refused. `entries` are (name, the rest of the
// proxy's flow mapping after its name).
struct RoutedProxies {
  std::string config;
  std::map<std::string, std::string> port_of;
};
RoutedProxies routed_proxies(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string proxies = "proxies:\n", listeners = "listeners:\n", rules = "rules:\n";
  RoutedProxies out;
  for (const auto& [name, rest] : entries) {
    const auto port = free_port();
    out.port_of[name] = std::to_string(port);
    proxies += fmt::format("  - {{name: {}, {}}}\n", name, rest);
    listeners += fmt::format("  - {{name: in-{}, type: mixed, listen: 127.0.0.1, port: {}}}\n", name, port);
    rules += fmt::format("  - IN-PORT,{},{}\n", port, name);
  }
  out.config = proxies + listeners + rules + "  - MATCH,REJECT\n";
  return out;
}

// Trojan over REALITY: curl through the program, with each engine and key
// share, with and without the ML-DSA-65 check, reaches nginx through our
// REALITY test server, which splices authenticated clients to v2ray's plain
// Trojan inbound (its leaf always carries the ML-DSA-65 signature; entries
// without `mldsa65-verify` check the HMAC alone).
TEST_F(EngineE2e, TrojanOverRealityServesCurl) {
  QUARN_REQUIRE_PROGRAM(proxy_test::V2rayPeer::kPath);
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  NginxPeer site;
  proxy_test::V2rayPeer v2ray;
  auto [priv, pub] = test_support::RealityTestServer::key_pair();
  const std::array<std::uint8_t, 32> seed{9};
  test_support::RealityTestServer reality({.private_key = priv,
                                           .short_ids = {{0x5e, 0xa1}},
                                           .decoy_port = site.port(),
                                           .backend_port = v2ray.plain(),
                                           .mldsa_seed = seed});
  const std::string mldsa_key = base64_url_encode_nopad(test_support::RealityTestServer::mldsa_public_key(seed));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const char* engine : {"boring", "native"}) {
    for (const bool hybrid : {false, true}) {
      for (const bool mldsa : {false, true}) {
        entries.emplace_back(
            fmt::format("{}-{}-{}", engine, hybrid ? "hybrid" : "x25519", mldsa ? "mldsa" : "hmac"),
            fmt::format("type: trojan, server: 127.0.0.1, port: {}, password: pw, sni: localhost, "
                        "client-fingerprint: chrome, reality-opts: {{public-key: {}, short-id: '5ea1', "
                        "support-x25519mlkem768: {}, engine: {}{}}}",
                        reality.port(), base64_url_encode_nopad(pub), hybrid, engine,
                        mldsa ? ", mldsa65-verify: " + mldsa_key : std::string()));
      }
    }
  }
  const RoutedProxies routes = routed_proxies(entries);
  auto engine = start(routes.config);
  for (const auto& [name, options] : entries) {
    EXPECT_EQ(curl_size({"--socks5-hostname", "127.0.0.1:" + routes.port_of.at(name)}, blob_url(site)),
              expected_size(site))
        << name << "\n" << engine->out();
  }
  EXPECT_EQ(reality.authenticated(), entries.size());
  EXPECT_EQ(reality.forwarded(), 0u);
  stop_with(*engine, SIGTERM);
}

// Hysteria2 through the engine's SOCKS5 port, against the Go server
// (tests/proxy/hy2_server.go): curl with fast open on and off, a banner to
// a client that sends nothing, UDP echo and DNS through UDP ASSOCIATE up to
// 4096 bytes each way, a wrong password and a server without UDP. The
// engine does not trust the test CA: the entries pin the leaf and skip the
// chain check, which still checks the pin.
TEST_F(EngineE2e, Hysteria2CarriesTcpAndUdp) {
  QUARN_REQUIRE_PROGRAM(QUARN_HY2_SERVER);
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  QUARN_REQUIRE_PYTHON_MODULE("socks");
  NginxPeer site;
  DnsmasqPeer dnsmasq({"--address=/hy2.test/10.9.8.7"});
  proxy_test::SocatUdpEcho echo;
  const auto banner_port = free_port();
  test_support::PeerProcess banner(
      "/usr/bin/socat", {"socat", "TCP4-LISTEN:" + std::to_string(banner_port) + ",bind=127.0.0.1,reuseaddr,fork",
                         "SYSTEM:echo hy2-banner"});
  test_support::wait_for_tcp(banner, banner_port, "socat");
  transport::testing::TempDir dir;
  Hy2Server server(dir, {"-password", "e2e-pw"});
  Hy2Server no_udp(dir, {"-password", "e2e-pw", "-udp", "false"});
  std::string pin;
  for (auto b : transport::testing::TestPki::get().leaf.sha256) pin += fmt::format("{:02x}", b);
  struct Case {
    const char* name;
    const Hy2Server& server;
    std::string options;
  };
  const Case cases[] = {
      {"fo", server, ""},
      {"nofo", server, ", fast-open: false"},
      {"wrong", server, ", password: not-it"},
      {"noudp", no_udp, ""},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& c : cases) {
    std::string options = c.options.find("password") == std::string::npos ? ", password: e2e-pw" : "";
    entries.emplace_back(c.name, fmt::format("type: hysteria2, server: 127.0.0.1, port: {}, sni: localhost, "
                                             "skip-cert-verify: true, fingerprint: {}{}{}",
                                             c.server.port(), pin, options, c.options));
  }
  const RoutedProxies routes = routed_proxies(entries);
  auto port_of = routes.port_of;
  auto engine = start(routes.config);
  auto client = [&](const std::string& via, std::vector<std::string> args) {
    args.insert(args.begin(), {QUARN_SOCKS_CLIENT_SCRIPT, port_of[via]});
    auto r = tool("/usr/bin/python3", std::move(args));
    return r.out + r.err;
  };
  for (const char* via : {"fo", "nofo"}) {
    EXPECT_EQ(curl_size({"--socks5-hostname", "127.0.0.1:" + port_of[via]}, blob_url(site)), expected_size(site))
        << via;
    EXPECT_EQ(client(via, {"banner", std::to_string(banner_port)}), "hy2-banner\n") << via;
  }
  EXPECT_EQ(client("fo", {"udp-echo", std::to_string(echo.port()), "1", "100", "1400", "3000", "4096"}), "ok\n");
  EXPECT_EQ(client("fo", {"dns", std::to_string(dnsmasq.port()), "www.hy2.test"}), "10.9.8.7\n");
  // Both proxies share the server, and their connection each: two handshakes.
  EXPECT_EQ(server.handshakes(), 2u) << server.log();

  EXPECT_NE(curl_size({"--socks5-hostname", "127.0.0.1:" + port_of["wrong"]}, blob_url(site)), expected_size(site));
  EXPECT_TRUE(engine->wait_for_stdout(
      "hysteria2 tcp connect: auth: authentication failed, status code: 404 Not Found", 10s))
      << engine->out();
  EXPECT_EQ(client("noudp", {"udp-silent", std::to_string(echo.port())}), "no answer\n");
  EXPECT_TRUE(engine->wait_for_stdout("hysteria2 udp associate: protocol: UDP disabled by hysteria2 server", 10s))
      << engine->out();
  EXPECT_EQ(engine->out().find("not-it"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(engine->out().find("e2e-pw"), std::string::npos) << "a password reached the log";
  stop_with(*engine, SIGTERM);
}

// Sudoku through the engine's mixed ports, against the Go server
// (tests/proxy/sudoku/sudoku_server.go), nginx and a UDP echo. Each entry
// gets a server of its own (given the canonical form of the entries' key)
// and a mixed port routed to it; through each port go curl (SOCKS5 and
// HTTP) and UDP echo through SOCKS5 UDP ASSOCIATE.
class SudokuEngineE2e : public EngineE2e {
 protected:
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // the server's, besides the key
    std::string options;             // the entry's, besides server, port and key
  };
  static constexpr const char* kCanonical = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";
  static constexpr const char* kKey = "0200000000000000000000000000000000000000000000000000000000000000";

  void SetUp() override {
    EngineE2e::SetUp();
    QUARN_REQUIRE_PROGRAM(QUARN_SUDOKU_SERVER);
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
    QUARN_REQUIRE_PYTHON_MODULE("socks");
    site_ = std::make_unique<NginxPeer>();
    echo_ = std::make_unique<proxy_test::SocatUdpEcho>();
  }

  // Starts a server for each case; the entries' routes.
  RoutedProxies serve(const std::vector<Case>& cases) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& c : cases) {
      std::vector<std::string> flags = {"-key", kCanonical};
      flags.insert(flags.end(), c.flags.begin(), c.flags.end());
      servers_.push_back(std::make_unique<proxy_test::SudokuServer>(flags));
      entries.emplace_back(c.name, fmt::format("type: sudoku, server: 127.0.0.1, port: {}, key: '{}', {}",
                                               servers_.back()->port(), kKey, c.options));
    }
    return routed_proxies(entries);
  }

  // curl both ways and UDP echo through the port of case `i`.
  void expect_carried(const std::vector<Case>& cases, const RoutedProxies& routes, std::size_t i) {
    const std::string& via = cases[i].name;
    const std::string& port = routes.port_of.at(via);
    EXPECT_EQ(curl_size({"--socks5-hostname", "127.0.0.1:" + port}, blob_url(*site_)), expected_size(*site_))
        << via << "\n" << servers_[i]->log();
    EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + port}, blob_url(*site_)), expected_size(*site_)) << via;
    auto r = tool("/usr/bin/python3", {QUARN_SOCKS_CLIENT_SCRIPT, port, "udp-echo", std::to_string(echo_->port()), "1",
                                       "100", "1400", "3000", "4096"});
    EXPECT_EQ(r.out + r.err, "ok\n") << via << "\n" << servers_[i]->log();
  }

  std::unique_ptr<NginxPeer> site_;
  std::unique_ptr<proxy_test::SocatUdpEcho> echo_;
  std::vector<std::unique_ptr<proxy_test::SudokuServer>> servers_;
};

// Each protection, a custom table and two pairs, pure and packed downlinks
// (behind the legacy mask), then each other mask mode (auto after the
// server refused stream mode) and the multiplexer.
TEST_F(SudokuEngineE2e, CarriesTcpAndUdp) {
  std::vector<Case> cases;
  const std::pair<std::string, std::string> aeads[] = {
      {"chacha", "chacha20-poly1305"}, {"aes", "aes-128-gcm"}, {"none", "none"}};
  for (const auto& [label, aead] : aeads) {
    for (const bool two : {false, true}) {
      for (const bool packed : {false, true}) {
        Case c;
        c.name = fmt::format("{}-{}-{}", label, two ? "two" : "one", packed ? "packed" : "pure");
        c.flags = {"-aead", aead, "-tables", two ? "xpxvvpvv,vvpxpvxv" : "vxpvxvvp"};
        if (packed) c.flags.push_back("-packed");
        c.options = fmt::format("aead-method: {}, {}, enable-pure-downlink: {}", aead,
                                two ? "custom-tables: [xpxvvpvv, vvpxpvxv]" : "custom-table: vxpvxvvp",
                                packed ? "false" : "true");
        cases.push_back(std::move(c));
      }
    }
  }
  cases.push_back({"stream", {"-split"}, "http-mask-mode: stream"});
  cases.push_back({"poll", {"-split", "-packed"}, "http-mask-mode: poll, enable-pure-downlink: false"});
  cases.push_back({"auto", {"-split", "-refuse-stream"}, "http-mask-mode: auto"});
  cases.push_back({"ws", {"-ws"}, "http-mask-mode: ws"});
  cases.push_back({"mux", {}, "http-mask-multiplex: on"});
  cases.push_back({"wsmux", {"-ws"}, "http-mask-mode: ws, http-mask-multiplex: on"});
  const RoutedProxies routes = serve(cases);
  auto engine = start(routes.config);
  for (std::size_t i = 0; i < cases.size(); ++i) expect_carried(cases, routes, i);
  EXPECT_EQ(servers_[cases.size() - 2]->events("mux session"), 1) << servers_[cases.size() - 2]->log();
  EXPECT_EQ(servers_[cases.size() - 4]->events("stream refused"), 3);
  EXPECT_EQ(engine->out().find(kKey), std::string::npos) << "a key reached the log";
  stop_with(*engine, SIGTERM);
}

// The masks over TLS: the Go server serves them with a leaf of the tests'
// CA, which quarncore_test_roots trusts (the entries have no certificate
// setting). Stream, poll, auto (after the server refused stream mode) and
// WebSocket, alone and under the multiplexer, by host name and by address;
// then the program as shipped, which does not trust that CA, gets no
// request through.
TEST_F(SudokuEngineE2e, TlsMasksCarryTcpAndUdp) {
  const std::string ca_dir = QUARN_ENGINE_TEST_CA_DIR;
  const std::vector<std::string> leaf = {"-tls-cert", ca_dir + "/leaf.pem", "-tls-key", ca_dir + "/leaf.key"};
  auto with_leaf = [&](std::vector<std::string> flags) {
    flags.insert(flags.end(), leaf.begin(), leaf.end());
    return flags;
  };
  const std::string tls = "http-mask-tls: true, ";
  const std::vector<Case> cases = {
      {"stream", with_leaf({"-split"}), tls + "http-mask-mode: stream, http-mask-host: localhost"},
      {"poll", with_leaf({"-split", "-packed"}), tls + "http-mask-mode: poll, enable-pure-downlink: false"},
      {"auto", with_leaf({"-split", "-refuse-stream"}), tls + "http-mask-mode: auto, http-mask-host: localhost"},
      {"ws", with_leaf({"-ws"}), tls + "http-mask-mode: ws, http-mask-host: localhost"},
      {"wsmux", with_leaf({"-ws"}), tls + "http-mask-mode: ws, http-mask-multiplex: on"},
      {"streammux", with_leaf({"-split"}),
       tls + "http-mask-mode: stream, http-mask-host: localhost, http-mask-multiplex: on"},
  };
  const RoutedProxies routes = serve(cases);
  {
    auto engine = start(routes.config, kProgramTrustingTestCa);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      expect_carried(cases, routes, i);
      EXPECT_GT(servers_[i]->events("tls "), 0) << cases[i].name << "\n" << servers_[i]->log();
    }
    EXPECT_EQ(servers_[2]->events("stream refused"), 3) << servers_[2]->log();
    EXPECT_EQ(servers_[4]->events("mux session"), 1) << servers_[4]->log();
    EXPECT_EQ(servers_[5]->events("mux session"), 1) << servers_[5]->log();
    stop_with(*engine, SIGTERM);
  }
  const int requests_before = servers_[3]->events("tls ");
  auto engine = start(routes.config);
  EXPECT_NE(curl_size({"--socks5-hostname", "127.0.0.1:" + routes.port_of.at("ws")}, blob_url(*site_)),
            expected_size(*site_));
  EXPECT_EQ(servers_[3]->events("tls "), requests_before) << servers_[3]->log();
  stop_with(*engine, SIGTERM);
}

// TUIC through the engine's SOCKS5 port, against the Go server
// (tests/proxy/tuic_server.go): curl over versions 5 and 4 (fast open on and
// off), UDP echo up to 4096 bytes and DNS in native and quic modes, and the
// version-4 refusal. The entries pin the leaf and skip the chain check,
// which still checks the pin.
TEST_F(EngineE2e, TuicCarriesTcpAndUdp) {
  QUARN_REQUIRE_PROGRAM(QUARN_TUIC_SERVER);
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PYTHON_MODULE("socks");
  NginxPeer site;
  DnsmasqPeer dnsmasq({"--address=/tuic.test/10.9.8.6"});
  proxy_test::SocatUdpEcho echo;
  proxy_test::TuicServer v5;
  proxy_test::TuicServer v4({"-version", "4", "-reply", "quic"});
  proxy_test::TuicServer rejecting({"-version", "4", "-v4-reply", "04ff01"});
  std::string pin;
  for (auto b : transport::testing::TestPki::get().leaf.sha256) pin += fmt::format("{:02x}", b);
  struct Case {
    const char* name;
    const proxy_test::TuicServer& server;
    std::string options;
  };
  const Case cases[] = {
      {"native", v5, fmt::format("uuid: {}, password: pw", proxy_test::kTuicUuid)},
      {"quic", v5, fmt::format("uuid: {}, password: pw, udp-relay-mode: quic", proxy_test::kTuicUuid)},
      {"v4", v4, "token: tok, udp-relay-mode: quic, max-udp-relay-packet-size: 1400"},
      {"v4fo", v4, "token: tok, fast-open: true"},
      {"refused", rejecting, "token: tok"},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& c : cases) {
    entries.emplace_back(c.name, fmt::format("type: tuic, server: localhost, ip: 127.0.0.1, port: {}, "
                                             "skip-cert-verify: true, fingerprint: {}, {}",
                                             c.server.port(), pin, c.options));
  }
  const RoutedProxies routes = routed_proxies(entries);
  auto port_of = routes.port_of;
  auto engine = start(routes.config);
  auto client = [&](const std::string& via, std::vector<std::string> args) {
    args.insert(args.begin(), {QUARN_SOCKS_CLIENT_SCRIPT, port_of[via]});
    auto r = tool("/usr/bin/python3", std::move(args));
    return r.out + r.err;
  };
  for (const char* via : {"native", "v4", "v4fo"}) {
    EXPECT_EQ(curl_size({"--socks5-hostname", "127.0.0.1:" + port_of[via]}, blob_url(site)), expected_size(site))
        << via;
  }
  for (const char* via : {"native", "quic"}) {
    EXPECT_EQ(client(via, {"udp-echo", std::to_string(echo.port()), "1", "100", "1400", "3000", "4096"}), "ok\n")
        << via;
    EXPECT_EQ(client(via, {"dns", std::to_string(dnsmasq.port()), "www.tuic.test"}), "10.9.8.6\n") << via;
  }
  EXPECT_EQ(client("v4", {"udp-echo", std::to_string(echo.port()), "1", "100", "1300"}), "ok\n");
  EXPECT_NE(curl_size({"--socks5-hostname", "127.0.0.1:" + port_of["refused"]}, blob_url(site)), expected_size(site));
  EXPECT_TRUE(engine->wait_for_stdout("tuic v4 connect rejected: [04, ff, 01]", 10s)) << engine->out();
  EXPECT_EQ(engine->out().find(proxy_test::kTuicUuid), std::string::npos) << "a user id reached the log";
  stop_with(*engine, SIGTERM);
}

// WireGuard through the engine's SOCKS5 port, in a namespace of the test's
// own: a wireguard-go interface (tunnel addresses 10.99.0.1 and fd99::1)
// with nginx, dnsmasq and an iperf3 server behind it on the tunnel
// addresses. curl over IPv4 and IPv6 inside and by a name that only
// dnsmasq inside the tunnel knows (remote-dns-resolve), DNS over SOCKS5
// UDP, and iperf3 through proxychains4 both ways.
TEST_F(EngineE2e, WireGuardCarriesCurlIperfAndDns) {
  QUARN_REQUIRE_WIREGUARD_GO();
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  QUARN_REQUIRE_PROGRAM("/usr/bin/proxychains4");
  QUARN_REQUIRE_PROGRAM(NginxPeer::kPath);
  QUARN_REQUIRE_PROGRAM(dns::test::kDnsmasqPath);
  QUARN_REQUIRE_PYTHON_MODULE("socks");
  QUARN_IN_NETNS([&] {
    const wg::Key ours = wg::x25519_generate();
    wg::GoPeer go(wg::x25519_public(ours), std::nullopt, false);
    ASSERT_TRUE(go.up()) << go.log();
    constexpr std::uint16_t kWeb = 8080, kDns = 5353, kIperf = 5201, kSocks = 7890;
    const fs::path www = dir_ / "www";
    fs::create_directories(www);
    std::string blob(700 * 1024, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream(www / "blob", std::ios::binary) << blob;
    auto nginx = test_support::start_nginx(
        dir_.string(), fmt::format("  default_type application/octet-stream;\n  server {{\n    listen 10.99.0.1:{0};\n"
                                   "    listen [fd99::1]:{0};\n    root {1};\n  }}\n",
                                   kWeb, www.string()));
    test_support::wait_for_listener(*nginx, kWeb, "nginx");
    test_support::PeerProcess dnsmasq(dns::test::kDnsmasqPath,
                                      {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                       "--conf-file=/dev/null", "--listen-address=10.99.0.1",
                                       "--port=" + std::to_string(kDns), "--address=/site.wg.test/10.99.0.1",
                                       "--pid-file="});
    test_support::wait_for_listener(dnsmasq, kDns, "dnsmasq");
    test_support::PeerProcess iperf("/usr/bin/iperf3", {"iperf3", "-s", "-B", "10.99.0.1", "-p", std::to_string(kIperf)},
                                    (dir_ / "iperf3.log").string());
    test_support::wait_for_listener(iperf, kIperf, "iperf3");

    auto engine = start(fmt::format(
        "mixed-port: {}\nproxies:\n  - {{name: wg, type: wireguard, private-key: '{}', server: 127.0.0.1, port: {}, "
        "public-key: '{}', ip: 10.99.0.2, ipv6: fd99::2, mtu: 1420, remote-dns-resolve: true, dns: [10.99.0.1:{}]}}\n"
        "rules:\n  - MATCH,wg\n",
        kSocks, wg::b64(ours), wg::kGoPort, wg::b64(go.public_key()), kDns));
    const std::string socks = "127.0.0.1:" + std::to_string(kSocks);
    const std::string want = "200 " + std::to_string(blob.size());
    for (const std::string url : {fmt::format("http://10.99.0.1:{}/blob", kWeb),
                                  fmt::format("http://[fd99::1]:{}/blob", kWeb),
                                  fmt::format("http://site.wg.test:{}/blob", kWeb)}) {
      EXPECT_EQ(curl_size({"--socks5-hostname", socks}, url), want) << url << "\n" << engine->out();
    }
    auto dns_answer = tool("/usr/bin/python3", {QUARN_SOCKS_CLIENT_SCRIPT, std::to_string(kSocks), "dns",
                                                "10.99.0.1:" + std::to_string(kDns), "site.wg.test"});
    EXPECT_EQ(dns_answer.out + dns_answer.err, "10.99.0.1\n");

    write("proxychains.conf", fmt::format("strict_chain\nquiet_mode\ntcp_read_time_out 15000\n"
                                          "tcp_connect_time_out 8000\n[ProxyList]\nsocks5 127.0.0.1 {}\n",
                                          kSocks));
    for (const bool reverse : {false, true}) {
      ProcessOptions o;
      o.args = {"-q", "-f", (dir_ / "proxychains.conf").string(), "/usr/bin/iperf3", "-c", "10.99.0.1", "-p",
                std::to_string(kIperf), "-n", "4M"};
      if (reverse) o.args.push_back("-R");
      const auto r = testing_support::run_process("/usr/bin/proxychains4", o, 60s);
      EXPECT_EQ(r.exit_code, 0) << reverse << "\n" << r.out << r.err;
      // The summary names the bytes the receiver got: all 4 MiB.
      EXPECT_NE(r.out.find("4.00 MBytes"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("receiver"), std::string::npos) << r.out;
    }
    stop_with(*engine, SIGTERM);
  }, std::chrono::seconds(240));
}

TEST_F(EngineE2e, ConfigTestNamesBadKeys) {
  write("config.yaml", "mixed-port: seven\n");
  auto r = testing_support::run_process(kProgram, options({"-t"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("mixed-port"), std::string::npos) << r.err;

  write("config.yaml", "downloads:\n  subscription-poll-interval-ms: 1\n");
  r = testing_support::run_process(kProgram, options({"-t"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: downloads.subscription-poll-interval-ms must be between 1000 and 86400000 ms\n");
}

TEST_F(EngineE2e, InvalidListenerAddressLeavesNothingRunning) {
  const auto good = free_port(), bad = free_port(), dns_port = free_port();
  write("config.yaml", "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dns_port) +
                           "\n  nameserver:\n    - udp://127.0.0.1:9\nlisteners:\n  - name: first\n    type: mixed\n"
                           "    port: " + std::to_string(good) +
                           "\n    listen: 127.0.0.1\n  - name: second\n    type: mixed\n    port: " +
                           std::to_string(bad) + "\n    listen: localhost\n");
  auto r = testing_support::run_process(kProgram, options({"-f", "config.yaml"}), 20s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: listener 'second': invalid bind address 'localhost': invalid IP address syntax\n");
  EXPECT_EQ(r.out.find("quarn-core is running"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Mixed listener 'first'"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("DNS server listening"), std::string::npos) << r.out;
}

// Process and UID rules look the client up by its socket to the listener,
// whatever destination it asks for: curl through the mixed port to an IP
// address is rejected by a rule naming curl or its uid; rules naming another
// program or uid let it through.
TEST_F(EngineE2e, ProcessAndUidRulesSeeTheClient) {
  NginxPeer nginx;
  const std::string uid = std::to_string(::getuid());
  const std::string other_uid = std::to_string(::getuid() + 1);
  struct Case {
    std::string rule;
    bool rejected;
  };
  for (const Case& c : std::vector<Case>{{"PROCESS-NAME,curl,REJECT", true},
                                         {"UID," + uid + ",REJECT", true},
                                         {"PROCESS-NAME,wget,REJECT", false},
                                         {"UID," + other_uid + ",REJECT", false}}) {
    SCOPED_TRACE(c.rule);
    const auto port = free_port();
    auto engine = start("mixed-port: " + std::to_string(port) + "\nrules:\n  - " + c.rule + "\n  - MATCH,DIRECT\n");
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    for (const std::vector<std::string>& via :
         {std::vector<std::string>{"-x", "http://" + proxy}, std::vector<std::string>{"--socks5", proxy}}) {
      const std::string got = curl_size(via, blob_url(nginx));
      if (c.rejected) {
        EXPECT_NE(got, expected_size(nginx)) << via[0];
      } else {
        EXPECT_EQ(got, expected_size(nginx)) << via[0];
      }
    }
    stop_with(*engine, SIGTERM);
  }
}

int connect_local(std::uint16_t port) { return test_support::connect_loopback(port); }

// What the server sends before it closes, waiting at most `limit` (`closed`
// tells whether it closed); with `enough`, only until that many bytes came.
std::string read_until_closed(int s, std::chrono::milliseconds limit, bool& closed,
                              std::size_t enough = std::string::npos) {
  std::string out;
  closed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (out.size() < enough) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Silent clients give their place back after the head time limit (500 ms
// through the test hook here): on the mixed port before the first byte, in
// the SOCKS5 handshake, and in the HTTP request head.
TEST_F(EngineE2e, SilentClientsAreClosedAfterTheHeadTimeLimit) {
  const auto port = free_port();
  write("config.yaml", "mixed-port: " + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n");
  ProcessOptions o = options({"-f", "config.yaml"});
  o.env["QUARN_TEST_HEAD_TIMEOUT_MS"] = "500";
  ChildProcess engine(kProgram, o);
  ASSERT_TRUE(engine.wait_for_stdout(kRunning, 30s)) << engine.out();
  for (const std::string& sent : {std::string(), std::string("\x05", 1), std::string("\x05\x01\x00\x05", 4),
                                  std::string("GET http://a.test/ HTTP/1.1\r\n")}) {
    const int s = connect_local(port);
    ASSERT_GE(s, 0);
    if (!sent.empty()) ASSERT_EQ(::send(s, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
    bool closed = false;
    (void)read_until_closed(s, 10s, closed);
    ::close(s);
    EXPECT_TRUE(closed) << sent.size() << " bytes sent";
  }
  stop_with(engine, SIGTERM);
}

// The engine raises its soft descriptor limit to the hard one at start.
TEST_F(EngineE2e, RaisesTheDescriptorLimit) {
  const auto port = free_port();
  write("config.yaml", "log-level: debug\nmixed-port: " + std::to_string(port) + "\nrules:\n  - MATCH,DIRECT\n");
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 256u);
  ChildProcess engine("/usr/bin/prlimit", options({"--nofile=256:", kProgram, "-f", "config.yaml"}));
  EXPECT_TRUE(engine.wait_for_stdout("descriptor limit raised from 256 to " + std::to_string(limit.rlim_max), 30s))
      << engine.out();
  stop_with(engine, SIGTERM);
}

// A REJECT-DROP connection ends when its client closes: the only place under
// the listener's limit is free for the next client at once, not after 60 s.
TEST_F(EngineE2e, DroppedClientFreesItsPlaceWhenItCloses) {
  const auto port = free_port();
  auto engine = start("listeners:\n  - name: one\n    type: mixed\n    port: " + std::to_string(port) +
                      "\n    listen: 127.0.0.1\n    max-connections: 1\nrules:\n  - MATCH,REJECT-DROP\n");
  const std::string greet("\x05\x01\x00", 3);
  const std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  const int first = connect_local(port);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::send(first, greet.data(), greet.size(), MSG_NOSIGNAL), 3);
  ASSERT_EQ(::send(first, connect.data(), connect.size(), MSG_NOSIGNAL), 10);
  bool closed = false;
  // The method and success replies, then silence.
  EXPECT_EQ(read_until_closed(first, 10s, closed, 12).size(), 12u);
  EXPECT_FALSE(closed);
  EXPECT_EQ(read_until_closed(first, 1s, closed), "");
  EXPECT_FALSE(closed);
  ::close(first);
  const int second = connect_local(port);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::send(second, greet.data(), greet.size(), MSG_NOSIGNAL), 3);
  EXPECT_EQ(read_until_closed(second, 10s, closed, 2).substr(0, 2), std::string("\x05\x00", 2));
  ::close(second);
  stop_with(*engine, SIGTERM);
}

// A listener whose port is taken is logged with its name and address; the
// other listeners serve.
TEST_F(EngineE2e, ListenerThatCannotBindIsLoggedAndTheRestServes) {
  NginxPeer nginx;
  std::uint16_t busy = 0;
  const int holder = test_support::bound_socket(SOCK_STREAM, busy);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const auto good = free_port();
  auto engine = start("listeners:\n  - name: taken\n    type: mixed\n    port: " + std::to_string(busy) +
                      "\n    listen: 127.0.0.1\n  - name: free\n    type: mixed\n    port: " + std::to_string(good) +
                      "\n    listen: 127.0.0.1\nrules:\n  - MATCH,DIRECT\n");
  const std::string fields = " listener=\"taken\" addr=\"127.0.0.1:" + std::to_string(busy) + "\"\n";
  EXPECT_TRUE(engine->wait_for_stdout(fields, 10s)) << engine->out();
  const std::string out = engine->out();
  const auto line = out.rfind('\n', out.find(fields));
  EXPECT_NE(out.find("ERROR quarncore: Listener error: ", line), std::string::npos) << out;
  EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + std::to_string(good)}, blob_url(nginx)), expected_size(nginx));
  ::close(holder);
  stop_with(*engine, SIGTERM);
}

TEST_F(EngineE2e, DefaultConfigurationServes) {
  // The shipped configuration, with its ports moved to free ones.
  std::ifstream in(fs::path(QUARN_SOURCE_DIR) / "examples/default.yaml");
  std::string yaml = quarn::test_support::slurp_stream(in);
  ASSERT_NE(yaml.find("mixed-port: 7890"), std::string::npos);
  ASSERT_NE(yaml.find("listen: 127.0.0.1:1053"), std::string::npos);
  NginxPeer nginx;
  const auto mixed = free_port(), dns_port = free_port();
  yaml.replace(yaml.find("mixed-port: 7890"), 16, "mixed-port: " + std::to_string(mixed));
  yaml.replace(yaml.find("127.0.0.1:1053"), 14, "127.0.0.1:" + std::to_string(dns_port));
  auto engine = start(yaml);
  EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + std::to_string(mixed)}, blob_url(nginx)), expected_size(nginx));
  EXPECT_EQ(curl_size({"--socks5-hostname", "127.0.0.1:" + std::to_string(mixed)}, blob_url(nginx)),
            expected_size(nginx));
  stop_with(*engine, SIGTERM);
}

// curl through the mixed port and a Trojan proxy whose handshake takes a
// browser's shape (BoringSSL), to nginx behind Debian's trojan server.
TEST_F(EngineE2e, FingerprintedTrojanCarriesCurl) {
  NginxPeer nginx;
  TrojanPeer trojan("e2e-Secret", nginx.port());
  const auto mixed = free_port();
  for (const char* fp : {"chrome", "firefox"}) {
    auto engine = start("mixed-port: " + std::to_string(mixed) +
                        "\nproxies:\n  - {name: fp, type: trojan, server: 127.0.0.1, port: " +
                        std::to_string(trojan.port()) + ", password: e2e-Secret, sni: localhost, "
                        "skip-cert-verify: true, client-fingerprint: " + fp + "}\nrules:\n  - MATCH,fp\n");
    EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + std::to_string(mixed)}, blob_url(nginx)), expected_size(nginx))
        << fp;
    stop_with(*engine, SIGTERM);
  }
}

// A plain static HTTP server over a directory; its request log sits beside
// the directory.
class StaticHttpPeer {
 public:
  explicit StaticHttpPeer(const fs::path& root) : log_(root.string() + ".log") {
    port_ = free_port();
    process_ = std::make_unique<test_support::PeerProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.string(),
                                 std::to_string(port_)},
        log_);
    test_support::wait_for_tcp(*process_, port_, "http.server");
  }
  std::uint16_t port() const { return port_; }
  // GET requests served for `path` so far.
  std::size_t gets(const std::string& path) const {
    std::ifstream in(log_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET " + path + " HTTP/") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::string log_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test_support::PeerProcess> process_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST_F(EngineE2e, SubscriptionRefreshSwapsRulesAndSavesTheDocument) {
  NginxPeer nginx;
  fs::create_directories(dir_ / "www");
  std::ofstream(dir_ / "www/sub.yaml") << "proxies: []\nrules:\n  - MATCH,DIRECT\n";
  StaticHttpPeer http(dir_ / "www");
  const auto mixed = free_port();
  // REJECT everything until the subscription's rules arrive.
  auto engine = start("mixed-port: " + std::to_string(mixed) + "\nsubscriptions:\n  - name: sub\n    url: http://127.0.0.1:" +
                      std::to_string(http.port()) + "/sub.yaml\n    interval: 3600\nrules:\n  - MATCH,REJECT\n");
  ASSERT_TRUE(engine->wait_for_stdout("Subscription 'sub' refreshed successfully", 20s)) << engine->out();
  EXPECT_EQ(curl_size({"-x", "http://127.0.0.1:" + std::to_string(mixed)}, blob_url(nginx)), expected_size(nginx));
  // The document is saved beside the refresh: wait for the write.
  std::string text;
  test_support::wait_until(
      [&] {
        std::ifstream saved(dir_ / "config.yaml");
        text = quarn::test_support::slurp_stream(saved);
        return text.find("MATCH,DIRECT") != std::string::npos;
      },
      30s, 50ms);
  EXPECT_NE(text.find("last-updated"), std::string::npos) << text;
  EXPECT_NE(text.find("MATCH,DIRECT"), std::string::npos) << text;
  stop_with(*engine, SIGTERM);
}

TEST_F(EngineE2e, FailedSubscriptionRebuildKeepsTheRunningDocument) {
  fs::create_directories(dir_ / "www");
  // A group naming a member that does not exist fails the rebuild.
  std::ofstream(dir_ / "www/sub.yaml")
      << "proxies: []\nproxy-groups:\n  - name: G\n    type: select\n    proxies: [Nowhere]\nrules:\n  - MATCH,G\n";
  StaticHttpPeer http(dir_ / "www");
  const std::string yaml = "subscriptions:\n  - name: sub\n    url: http://127.0.0.1:" + std::to_string(http.port()) +
                           "/sub.yaml\n    interval: 3600\nrules:\n  - MATCH,DIRECT\n";
  auto engine = start(yaml);
  ASSERT_TRUE(engine->wait_for_stdout("Failed to rebuild after refreshing 'sub'", 20s)) << engine->out();
  std::ifstream saved(dir_ / "config.yaml");
  std::string text = quarn::test_support::slurp_stream(saved);
  EXPECT_EQ(text, yaml);
  stop_with(*engine, SIGTERM);
}

TEST_F(EngineE2e, SubscriptionThatFailsToBuildWaitsForItsInterval) {
  fs::create_directories(dir_ / "www");
  std::ofstream(dir_ / "www/bad.yaml")
      << "proxies: []\nproxy-groups:\n  - name: G\n    type: select\n    proxies: [Nowhere]\nrules:\n  - MATCH,G\n";
  StaticHttpPeer http(dir_ / "www");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port());
  // `probe` is missing on the server: its download fails at every pass, which
  // counts the passes; `bad` downloads but does not build.
  auto engine = start("downloads: {subscription-poll-interval-ms: 1000}\nsubscriptions:\n  - name: bad\n    url: " +
                      base + "/bad.yaml\n    interval: 3600\n  - name: probe\n    url: " + base +
                      "/missing.yaml\n    interval: 3600\nrules:\n  - MATCH,DIRECT\n");
  const std::string probe_failed = " ERROR quarn_app::subscription_refresh: Failed to refresh subscription 'probe'";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count_of(engine->out(), probe_failed) < 4 && std::chrono::steady_clock::now() < deadline) {
    (void)engine->wait_for_stdout("\n(no such line)", 100ms);  // reads what the engine has written
  }
  const std::string out = engine->out();
  ASSERT_GE(count_of(out, probe_failed), 4u) << out;
  EXPECT_EQ(http.gets("/bad.yaml"), 1u) << out;
  EXPECT_GE(http.gets("/missing.yaml"), 4u);
  // One ERROR for the one attempt.
  EXPECT_EQ(count_of(out, " ERROR "), count_of(out, probe_failed) + 1) << out;
  EXPECT_EQ(count_of(out, " ERROR quarn_app::subscription_refresh: Failed to rebuild after refreshing 'bad': "), 1u)
      << out;
  stop_with(*engine, SIGTERM);
}

TEST_F(EngineE2e, RuleProviderRefreshSwapsItsRules) {
  NginxPeer nginx;
  fs::create_directories(dir_ / "www");
  std::ofstream(dir_ / "www/block.yaml") << "payload:\n  - 10.0.0.0/8\n";
  StaticHttpPeer http(dir_ / "www");
  const auto mixed = free_port();
  auto engine = start("mixed-port: " + std::to_string(mixed) +
                      "\nrule-providers:\n  block:\n    type: http\n    behavior: ipcidr\n    url: http://127.0.0.1:" +
                      std::to_string(http.port()) +
                      "/block.yaml\n    interval: 1\nrules:\n  - RULE-SET,block,REJECT\n  - MATCH,DIRECT\n");
  const std::vector<std::string> via = {"-x", "http://127.0.0.1:" + std::to_string(mixed)};
  EXPECT_EQ(curl_size(via, blob_url(nginx)), expected_size(nginx));
  // The provider now lists the loopback address; a later tick picks it up,
  // and from then on the REJECT rule refuses the request: the inbound
  // answers 502, and the route line names the rule.
  std::ofstream(dir_ / "www/block.yaml") << "payload:\n  - 127.0.0.1/32\n";
  std::string got;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        got = curl_size(via, blob_url(nginx));
        return got != expected_size(nginx);
      },
      30s, 250ms))
      << engine->out();
  EXPECT_EQ(got, "502 11") << engine->out();
  EXPECT_TRUE(engine->wait_for_stdout("match RULE-SET(block) using REJECT", 5s)) << engine->out();
  stop_with(*engine, SIGTERM);
}

// The controller API of the running program: both transports, a mode
// switch that reroutes a proxied request, and a replace that cuts the
// connections already open.
TEST_F(EngineE2e, ControllerSwitchesTheModeAndReplacesTheDocument) {
  NginxPeer nginx;
  const auto mixed = free_port(), api = free_port();
  const std::string pipe = (dir_ / "api.sock").string();
  const std::string rest = "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                           std::to_string(api) + "\nexternal-controller-pipe: " + pipe +
                           "\nrules:\n  - MATCH,REJECT\n";
  auto engine = start("mode: rule\n" + rest);
  ASSERT_TRUE(engine->wait_for_stdout("REST API listening on pipe " + pipe, 10s)) << engine->out();
  ASSERT_TRUE(engine->wait_for_stdout("REST API listening on 127.0.0.1:" + std::to_string(api), 10s)) << engine->out();

  auto api_call = [&](std::vector<std::string> args, bool over_pipe, const std::string& path) {
    std::vector<std::string> all = {"-sS", "--max-time", "20", "-w", " %{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    if (over_pipe) {
      all.insert(all.end(), {"--unix-socket", pipe, "http://localhost" + path});
    } else {
      all.push_back("http://127.0.0.1:" + std::to_string(api) + path);
    }
    return tool("/usr/bin/curl", all).out;
  };
  EXPECT_EQ(api_call({}, false, "/version"), R"({"version":"1.9.8","meta":true} 200)");
  EXPECT_EQ(api_call({}, true, "/version"), R"({"version":"1.9.8","meta":true} 200)");

  const std::vector<std::string> via = {"-x", "http://127.0.0.1:" + std::to_string(mixed)};
  EXPECT_NE(curl_size(via, blob_url(nginx)), expected_size(nginx));
  EXPECT_EQ(api_call({"-X", "PATCH", "-H", "Content-Type: application/json", "--data", R"({"mode":"direct"})"}, true,
                     "/configs"),
            " 204");
  EXPECT_EQ(curl_size(via, blob_url(nginx)), expected_size(nginx));

  // A request held open by its destination, then a replace with the
  // document as it now is: the replace closes it.
  std::uint16_t hold_port = 0;
  const int hold = test_support::bound_socket(SOCK_STREAM, hold_port);
  ASSERT_EQ(::listen(hold, 4), 0);
  const auto began = std::chrono::steady_clock::now();
  std::thread held([&] { (void)curl_size(via, "http://127.0.0.1:" + std::to_string(hold_port) + "/slow"); });
  pollfd pfd{hold, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the held request reached its destination";
  const int held_conn = ::accept(hold, nullptr, nullptr);
  write("same.yaml", "mode: direct\n" + rest);
  EXPECT_EQ(api_call({"-X", "PUT", "-H", "Content-Type: application/json", "--data",
                      "{\"path\":\"" + (dir_ / "same.yaml").string() + "\"}"},
                     false, "/configs"),
            " 204");
  held.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the replace cut the held request";
  ::close(held_conn);
  ::close(hold);
  EXPECT_NE(api_call({}, false, "/configs").find(R"("mode":"direct")"), std::string::npos);
  stop_with(*engine, SIGTERM);
}

// A selection through the controller of the running program decides where
// a proxied request goes, is written to the selector store and is taken
// back after a restart.
TEST_F(EngineE2e, ControllerSelectionDecidesTheRoute) {
  NginxPeer nginx;
  const auto mixed = free_port(), api = free_port();
  const std::string yaml = "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                           std::to_string(api) +
                           "\nproxy-groups:\n  - {name: pick, type: select, proxies: [REJECT, DIRECT]}\n"
                           "rules:\n  - MATCH,pick\n";
  auto engine = start(yaml);
  ASSERT_TRUE(engine->wait_for_stdout("REST API listening on 127.0.0.1:" + std::to_string(api), 10s)) << engine->out();
  auto select = [&](const std::string& member) {
    return tool("/usr/bin/curl", {"-sS", "--max-time", "20", "-w", "%{http_code}", "-X", "PUT", "-H",
                                  "Content-Type: application/json", "--data", R"({"name":")" + member + R"("})",
                                  "http://127.0.0.1:" + std::to_string(api) + "/proxies/pick"})
        .out;
  };
  const std::vector<std::string> via = {"-x", "http://127.0.0.1:" + std::to_string(mixed)};
  EXPECT_NE(curl_size(via, blob_url(nginx)), expected_size(nginx)) << "REJECT is the first member";
  EXPECT_EQ(select("DIRECT"), "204");
  EXPECT_EQ(curl_size(via, blob_url(nginx)), expected_size(nginx));
  const fs::path store = dir_ / ".config/quarn/selector-cache.json";
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        std::ifstream in(store);
        std::string text = quarn::test_support::slurp_stream(in);
        return text.find(R"("pick": "DIRECT")") != std::string::npos;
      },
      10s));
  EXPECT_EQ(select("nope"), "400");
  stop_with(*engine, SIGTERM);

  auto again = start(yaml);
  ASSERT_TRUE(again->wait_for_stdout("REST API listening on 127.0.0.1:" + std::to_string(api), 10s)) << again->out();
  EXPECT_EQ(curl_size(via, blob_url(nginx)), expected_size(nginx)) << "the selection came back from the store";
  EXPECT_EQ(select("REJECT"), "204");
  EXPECT_NE(curl_size(via, blob_url(nginx)), expected_size(nginx));
  stop_with(*again, SIGTERM);
}

}  // namespace
}  // namespace quarn
