// The desktop TUN host against the kernel.
//
// TunHostLab: the built program and its clients together in one namespace
// (tunhost.sh), so that its own device, routes, exclusions and protector
// act: curl and iperf3 reach nginx and iperf3 in the server namespace
// through the TUN and DIRECT, the controller API restarts, keeps or refuses
// TUN changes, and the stop signals leave the routing table as it was.
//
// KernelStackLab: the same lab with `tun.stack` system and mixed, the host
// kernel terminating the TUN's flows: listeners on the TUN addresses, curl,
// UDP echoes (one answered from a second address), datagrams the
// application has its kernel cut (UDP_SEGMENT) arriving exact in the
// boundaries it chose, dig over UDP and TCP
// answered by the engine, sniffed rules, the IPv6 peer address, and a
// neighbour on another link of eng that cannot reach the redirect sockets.
//
// TunHostLab and KernelStackLab run every case with `tun.gso` absent
// (receive offload, the default: the device carries the virtio-net header
// and the kernel hands it TCP and UDP super-segments, which the kernel
// stacks' NAT writes back whole towards their listeners), with `tun.gso: false` (the
// plain device) and with transmit offload (`tx: true`: the own engine
// writes TCP super-segments and the kernel cuts them; the NAT writes the
// listeners' super-segments back whole too).
//
// HostKernel: the host in a namespace of the test's own, on the real device
// and route layer, with the failures injected that a healthy kernel never
// gives: each leaves no device and the routing table as before.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <atomic>
#include <bit>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop_tun/controller.h"
#include "app/desktop_tun/host.h"
#include "app/engine.h"
#include "app/runtime.h"
#include "app/system_stack/nat.h"
#include "config/build_config.h"
#include "common/cancel_token.h"
#include "common/oneshot.h"
#include "config/engine_state.h"
#include "dns/resolver.h"
#include "listener/sniffer.h"
#include "platform/routes/physical_network.h"
#include "platform/routes/route_ownership.h"
#include "platform/tun_addresses.h"
#include "rules/rule_parser.h"
#include "tests/app/process.h"
#include "tests/platform/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/loop_thread.h"
#include "tests/support/peer_process.h"
#include "tests/support/required_peer.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"
#include "tunnel/statistics.h"
#include "tunnel/tunnel.h"
#include "tests/support/files.h"

#ifndef QUARNCORE_PATH
#error "QUARNCORE_PATH must name the built program"
#endif

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::run_command;
using testing_support::ChildProcess;
using testing_support::ProcessOptions;

constexpr const char* kProgram = QUARNCORE_PATH;

std::string sh(const std::string& command) { return run_command(command, true).out; }

// Lines of `text` that mention `what`.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string read_file(const fs::path& p) {
  return quarn::test_support::slurp_file(p);
}

// The route table without the kernel's own (link) routes of the TUN device,
// for before/after comparisons.
std::string routes_of(const std::string& ns) {
  return sh("ip -n " + ns + " route show table main; ip -n " + ns + " -6 route show table main");
}

std::string routes_of_here() { return sh("ip route show table main; ip -6 route show table main"); }

bool has_tun_link(const std::string& ns) { return sh("ip -n " + ns + " link show").find("utun") != std::string::npos; }

// ---- the program in the lab ---------------------------------------------------------

// The `tun.gso` of a case: off, receive offload (the default), or receive
// and transmit offload (the own engine writes TCP super-segments).
enum class Offload { Off, Rx, RxTx };
void PrintTo(Offload o, std::ostream* os) { *os << (o == Offload::Off ? "off" : o == Offload::Rx ? "rx" : "rx and tx"); }

class TunHostLab : public ::testing::TestWithParam<Offload> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_ROOT("the TUN host lab's namespaces and TUN device");
    QUARN_REQUIRE_PROGRAM("/bin/ip");
    QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");
    QUARN_REQUIRE_PROGRAM("/usr/bin/curl");
    QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
    QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) QUARN_MISSING("/dev/net/tun is missing (the kernel's tun module)");
    static int runs = 0;
    suffix_ = std::to_string(::getpid()) + "h" + std::to_string(++runs);
    dir_ = fs::temp_directory_path() / ("quarn-tunhost-" + suffix_);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    // Geodata files exist, so the start-up fetch stays quiet.
    fs::create_directories(dir_ / ".config/quarn");
    for (const char* f : {"Country.mmdb", "GeoLite2-ASN.mmdb", "geosite.dat"}) std::ofstream(dir_ / ".config/quarn" / f);
    std::string blob(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(dir_ / "www/blob.bin", std::ios::binary) << blob;
    blob_ = std::move(blob);
    std::ofstream(dir_ / "resolv.conf") << "nameserver 10.201.0.2\nnameserver 127.0.0.53\n";
    const auto up = run_command(script() + " up " + suffix_, true);
    ASSERT_EQ(up.exit_code, 0) << up.out;
    up_ = true;
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << test_support::nginx_conf(
        d, "  server { listen 80; listen [::]:80; root " + d + "/www; }\n");
    nginx_ = std::make_unique<test_support::PeerProcess>(
        "/bin/ip",
        std::vector<std::string>{"ip", "netns", "exec", ns("srv"), "/usr/sbin/nginx", "-p", d, "-e", d + "/error.log",
                                 "-c", d + "/nginx.conf"},
        d + "/nginx.out");
    ASSERT_TRUE(test_support::wait_until([&] { return curl("http://203.0.113.7/blob.bin") == "200"; }, 20s, 20ms))
        << read_file(dir_ / "error.log");
    baseline_ = routes_of(ns("eng"));
  }
  void TearDown() override {
    if (program_) program_->finish(5s);
    program_.reset();
    for (auto& p : iperf_) p->stop();
    if (nginx_) nginx_->stop();
    if (up_) run_command(script() + " down " + suffix_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string script() { return std::string("/bin/sh ") + QUARN_TUNHOST_SCRIPT; }
  std::string ns(const std::string& role) const { return (role == "eng" ? "qte-" : "qts-") + suffix_; }

  // curl in eng: the status code (and with `out`, the body written there).
  std::string curl(const std::string& url, const std::string& out = "/dev/null") const {
    return sh("ip netns exec " + ns("eng") + " curl -s -g --max-time 15 -o " + out + " -w '%{http_code}' '" + url + "'");
  }

  // web.lab's blob fetched with curl in eng (with `options`) into got.bin
  // arrives whole.
  void expect_web_lab_blob(const std::string& options) const {
    const fs::path got = dir_ / "got.bin";
    fs::remove(got);
    EXPECT_EQ(sh("ip netns exec " + ns("eng") + " curl -s --max-time 20 " + options + " -o " + got.string() +
                 " -w '%{http_code}' http://web.lab/blob.bin"),
              "200")
        << program_->out();
    EXPECT_TRUE(read_file(got) == blob_);
  }

  // web.lab's A record from dig in eng to 192.0.2.53 (`transport`: "" for
  // UDP, "+tcp"), without the trailing newline.
  std::string dig_web_lab(const std::string& transport = "") const {
    std::string a = sh("ip netns exec " + ns("eng") + " dig +short +time=5 +tries=2 " + transport +
                       " @192.0.2.53 web.lab A");
    while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
    return a;
  }

  std::string config(const std::string& tun_extra = "", int mtu = 1500) const {
    return "log-level: info\n"
           "ipv6: true\n"
           "external-controller: 127.0.0.1:19090\n"
           "tun:\n"
           "  enable: true\n"
           "  mtu: " +
           std::to_string(mtu) +
           "\n"
           "  route-exclude-address: [198.51.100.0/24]\n" +
           tun_extra + "rules:\n  - MATCH,DIRECT\n";
  }

  // Starts the program in eng over `yaml`, with the lab's resolv.conf, and
  // waits for `ready` on its output.
  void start(const std::string& yaml, std::map<std::string, std::optional<std::string>> env = {},
             const std::string& ready = "desktop TUN started") {
    program_ = launch(yaml, "config.yaml", std::move(env));
    ASSERT_TRUE(program_->wait_for_stdout(ready, 60s)) << program_->out() << program_->err();
  }

  // The program in eng over `yaml` (written to `file`), with the lab's
  // resolv.conf.
  std::unique_ptr<ChildProcess> launch(const std::string& yaml, const std::string& file,
                                       std::map<std::string, std::optional<std::string>> env = {}) const {
    std::ofstream(dir_ / file) << with_gso(yaml);
    ProcessOptions o;
    o.cwd = dir_.string();
    o.env = std::move(env);
    o.env["HOME"] = dir_.string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    const std::string inner = "mount --bind " + (dir_ / "resolv.conf").string() + " /etc/resolv.conf && exec " +
                              kProgram + " -f " + (dir_ / file).string();
    o.args = {"netns", "exec", ns("eng"), "/bin/sh", "-c", inner};
    return std::make_unique<ChildProcess>("/bin/ip", o);
  }

  // The case's offload first in the `tun` section: receive offload by the
  // key left out, its default; off by `gso: false`; transmit offload too by
  // `gso: {tx: true}`.
  static bool receive_offload() { return GetParam() != Offload::Off; }
  static bool transmit_offload() { return GetParam() == Offload::RxTx; }
  static std::string with_gso(std::string yaml) {
    if (GetParam() == Offload::Rx) return yaml;
    const std::string section = "tun:\n";
    std::size_t at = 0;
    if (yaml.rfind(section, 0) != 0) {
      at = yaml.find("\n" + section);
      if (at == std::string::npos) return yaml;
      ++at;
    }
    return yaml.insert(at + section.size(), transmit_offload() ? "  gso:\n    tx: true\n" : "  gso: false\n");
  }

  // The bytes and packets the kernel received from the program on `dev`:
  // one packet for each frame written, a super-segment counting once.
  std::pair<std::uint64_t, std::uint64_t> tun_received(const std::string& dev) const {
    const std::string base = "/sys/class/net/" + dev + "/statistics/";
    const auto counter = [&](const std::string& name) {
      const std::string v = sh("ip netns exec " + ns("eng") + " cat " + base + name);
      return v.empty() ? std::uint64_t{0} : std::stoull(v);
    };
    return {counter("rx_bytes"), counter("rx_packets")};
  }

  // Whether the kernel segments TCP for the device itself (TSO off) or
  // leaves it to the program, read with the ethtool ioctl in eng.
  std::string tso_of(const std::string& dev) const {
    return sh("ip netns exec " + ns("eng") + " /usr/bin/python3 -c '" + std::string(kTsoProbe) + "' " + dev);
  }
  static constexpr const char* kTsoProbe =
      "import ctypes, fcntl, socket, struct, sys\n"
      "class V(ctypes.Structure): _fields_ = [(\"cmd\", ctypes.c_uint32), (\"data\", ctypes.c_uint32)]\n"
      "v = V(0x1e, 0)\n"  // ETHTOOL_GTSO
      "ifr = struct.pack(\"16sP16x\", sys.argv[1].encode(), ctypes.addressof(v))\n"
      "s = socket.socket()\n"
      "fcntl.ioctl(s.fileno(), 0x8946, ifr)\n"  // SIOCETHTOOL
      "print(\"on\" if v.data else \"off\", end=\"\")\n";

  // web.lab's blob downloaded whole from 203.0.113.7 and from
  // [2001:db8::7] by curl in eng: the download direction over both families.
  void expect_downloads_over_both_families() {
    const fs::path got = dir_ / "got.bin";
    for (const std::string url : {"http://203.0.113.7/blob.bin", "http://[2001:db8::7]/blob.bin"}) {
      fs::remove(got);
      ASSERT_EQ(curl(url, got.string()), "200") << url << "\n" << program_->out();
      EXPECT_TRUE(read_file(got) == blob_) << url;
    }
  }

  // `blob_` sent from eng with socat to a socat listener in srv over
  // `family` ("4" or "6") arrives whole: the upload direction.
  void expect_upload(const std::string& family) {
    static int uploads = 0;
    const std::string port = std::to_string(9100 + uploads++);
    const fs::path sent = dir_ / "www/blob.bin";
    const fs::path got = dir_ / ("up-" + port + ".bin");
    test_support::PeerProcess receiver(
        "/bin/ip",
        {"ip", "netns", "exec", ns("srv"), "/usr/bin/socat", "-u", "TCP" + family + "-LISTEN:" + port + ",reuseaddr",
         "CREATE:" + got.string()},
        (dir_ / ("up-" + port + ".log")).string());
    ASSERT_TRUE(test_support::wait_until(
        [&] { return sh("ip netns exec " + ns("srv") + " ss -ltnH 'sport = :" + port + "'").find(port) != std::string::npos; },
        20s, 20ms));
    const std::string host = family == "6" ? "[2001:db8::7]" : "203.0.113.7";
    const auto sent_ok = run_command("ip netns exec " + ns("eng") + " timeout 30 /usr/bin/socat -u FILE:" + sent.string() +
                                         " TCP" + family + ":" + host + ":" + port,
                                     true);
    EXPECT_EQ(sent_ok.exit_code, 0) << sent_ok.out;
    // The receiver writes until the sender's close reaches it, then exits.
    EXPECT_TRUE(test_support::wait_until([&] { return read_file(got).size() >= blob_.size(); }, 30s, 20ms))
        << read_file(got).size();
    EXPECT_TRUE(read_file(got) == blob_) << "IPv" << family << " upload";
  }

  std::string patch(const std::string& body) const {
    // The controller starts after the TUN the test waited for.
    EXPECT_TRUE(program_->wait_for_stdout("REST API listening", 30s)) << program_->out();
    return sh("ip netns exec " + ns("eng") +
              " curl -s --max-time 30 -X PATCH -H 'Content-Type: application/json' -w ' %{http_code}' "
              "http://127.0.0.1:19090/configs -d '" +
              body + "'");
  }

  std::string tun_name() const {
    std::smatch m;
    const std::string links = sh("ip -n " + ns("eng") + " -o link show");
    if (std::regex_search(links, m, std::regex("(utun[0-9]+)"))) return m[1];
    return "";
  }

  // Runs iperf3 through the TUN against a fresh server in srv, on a port
  // of its own: datagrams of the last run that the program still had queued
  // (a busy sanitized run can lag the client by seconds) would otherwise
  // reach the new server first, and a UDP server takes the first datagram
  // it gets as its client's, so that it answered the old flow.
  std::string iperf(const std::string& args) {
    // The last test's server goes first: its listener could take the next
    // client while it exits.
    for (auto& s : iperf_) s->stop();
    const std::string port = std::to_string(5201 + iperf_.size());
    auto server = std::make_unique<test_support::PeerProcess>(
        // Bound to the address it is asked at, so that its UDP answers come
        // from there (and not from the veth's address the kernel would pick).
        "/bin/ip",
        std::vector<std::string>{"ip", "netns", "exec", ns("srv"), "/usr/bin/iperf3", "-s", "-1", "-B", "203.0.113.7",
                                 "-p", port},
        (dir_ / ("iperf-s-" + std::to_string(iperf_.size()) + ".log")).string());
    iperf_.push_back(std::move(server));
    const bool listening = test_support::wait_until(
        [&] {
          return sh("ip netns exec " + ns("srv") + " ss -ltnH 'sport = :" + port + "'").find(port) != std::string::npos;
        },
        30s, 20ms);
    if (!listening) {
      return "iperf3 server did not listen: " +
             read_file(dir_ / ("iperf-s-" + std::to_string(iperf_.size() - 1) + ".log"));
    }
    return sh("ip netns exec " + ns("eng") + " timeout 60 /usr/bin/iperf3 -c 203.0.113.7 -p " + port + " " + args);
  }

  // Sends SIGTERM and expects routes and device gone within the program's
  // limits: 2 s for its tasks to stop, 1 s more for the ones it then aborts,
  // and the removal of routes and device (2 s here, which a busy sanitized
  // run needs). A teardown left to a dial's or a request's timeout, or to
  // the exit, takes longer.
  void sigterm_and_expect_teardown() {
    const auto sent = std::chrono::steady_clock::now();
    program_->send_signal(SIGTERM);
    expect_back_to_baseline(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  }

  void expect_back_to_baseline(std::chrono::milliseconds limit) {
    const bool back = test_support::wait_until(
        [&] {
          if (program_) program_->drain();
          return !has_tun_link(ns("eng")) && routes_of(ns("eng")) == baseline_;
        },
        limit, 20ms);
    EXPECT_TRUE(back) << "before:\n"
                      << baseline_ << "now:\n"
                      << routes_of(ns("eng")) << sh("ip -n " + ns("eng") + " link")
                      << (program_ ? program_->out() + program_->err() : std::string());
  }

  std::string suffix_;
  fs::path dir_;
  std::string blob_;
  bool up_ = false;
  std::string baseline_;
  std::unique_ptr<test_support::PeerProcess> nginx_;
  std::vector<std::unique_ptr<test_support::PeerProcess>> iperf_;
  std::unique_ptr<ChildProcess> program_;
};

TEST_P(TunHostLab, CarriesTcpOverBothFamiliesWithExclusionsOnTheUplink) {
  start(config());
  const std::string dev = tun_name();
  ASSERT_FALSE(dev.empty());
  EXPECT_EQ(tso_of(dev), receive_offload() ? "on" : "off");
  const std::string v4 = sh("ip -n " + ns("eng") + " route show dev " + dev + " proto 157");
  for (const char* block : {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3",
                            "64.0.0.0/2", "128.0.0.0/1"}) {
    EXPECT_NE(v4.find(block), std::string::npos) << block << "\n" << v4;
  }
  const std::string v6 = sh("ip -n " + ns("eng") + " -6 route show dev " + dev + " proto 157");
  for (const char* block : {"100::/8", "2000::/3", "4000::/2", "8000::/1"}) {
    EXPECT_NE(v6.find(block), std::string::npos) << block << "\n" << v6;
  }
  EXPECT_NE(sh("ip -n " + ns("eng") + " route show 198.51.100.0/24").find("via 10.201.0.2 dev vte proto 157"),
            std::string::npos);
  EXPECT_TRUE(program_->wait_for_stdout("pinned physical DNS servers for system:// during the TUN session", 10s));

  const auto before = tun_received(dev);
  ASSERT_NO_FATAL_FAILURE(expect_downloads_over_both_families());
  // With transmit offload the downloads reach the kernel as super-segments,
  // longer on average than the MTU; without it no frame is.
  const auto after = tun_received(dev);
  ASSERT_GT(after.second, before.second);
  const std::uint64_t average = (after.first - before.first) / (after.second - before.second);
  if (transmit_offload()) {
    EXPECT_GT(average, 1500u) << program_->out();
  } else {
    EXPECT_LE(average, 1500u);
  }
  EXPECT_EQ(program_->out().find("tun.gso"), std::string::npos) << program_->out();
  ASSERT_TRUE(program_->wait_for_stdout_count("using DIRECT", 2, 10s)) << program_->out();
  EXPECT_NE(program_->out().find("[TCP] [fdfe:dcba:9876::1]:"), std::string::npos);
  expect_upload("4");
  expect_upload("6");
  // The excluded network passes the TUN.
  ASSERT_EQ(curl("http://198.51.100.7/blob.bin"), "200");
  program_->drain(200ms);
  EXPECT_EQ(count_of(program_->out(), "--> 198.51.100.7:80"), 0u);

  const std::string up = iperf("-t 10");
  EXPECT_NE(up.find("receiver"), std::string::npos) << up;
  const std::string down = iperf("-t 3 -R -P 8");
  EXPECT_NE(down.find("[SUM]"), std::string::npos) << down;
  EXPECT_NE(down.find("receiver"), std::string::npos) << down;

  sigterm_and_expect_teardown();
  auto r = program_->finish(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("did not stop within"), std::string::npos);
}

// The own engine at the desktop MTU of 15680, the veth as wide: the blob
// comes down and goes up whole over both families, and iperf3 moves data
// each way.
TEST_P(TunHostLab, TheOwnEngineCarriesTcpWholeAtMtu15680) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");
  ASSERT_EQ(run_command("ip -n " + ns("eng") + " link set vte mtu 15680 && ip -n " + ns("srv") +
                            " link set vts mtu 15680",
                        true)
                .exit_code,
            0);
  start(config("  stack: quarn\n", 15680));
  const std::string dev = tun_name();
  ASSERT_FALSE(dev.empty());
  EXPECT_NE(sh("ip -n " + ns("eng") + " link show " + dev).find("mtu 15680"), std::string::npos);
  EXPECT_NE(program_->out().find("TUN userspace packet stack selected stack=\"quarn\""), std::string::npos)
      << program_->out();
  ASSERT_NO_FATAL_FAILURE(expect_downloads_over_both_families());
  expect_upload("4");
  expect_upload("6");
  for (const char* args : {"-t 2", "-t 2 -R"}) {
    const std::string out = iperf(args);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(([0-9.]+) ([KMG]?)Bytes\s+[0-9.]+ [KMG]?bits/sec\s+receiver)")))
        << args << "\n" << out;
    EXPECT_GT(std::stod(m[1]), 0) << args << "\n" << out;
  }
  sigterm_and_expect_teardown();
}

// The own engine on engine threads with two lanes: "quarn-engine-0" reads
// the device and hands lane 1 its flows through the injector; flows on both
// lanes carry their bytes, and a stop joins them and leaves nothing behind.
TEST_P(TunHostLab, EngineThreadsOnTwoLanesCarryTcp) {
  start(config(), {{"QUARN_TUN_LWIP_SHARDS", "2"}});
  ASSERT_TRUE(program_->wait_for_stdout("quarn-netstack engine thread drives the primary stack", 10s)) << program_->out();
  EXPECT_NE(program_->out().find("injector-fed engine threads behind the primary reader"), std::string::npos);
  const std::string threads = sh("cat /proc/" + std::to_string(program_->pid()) + "/task/*/comm");
  EXPECT_NE(threads.find("quarn-engine-0"), std::string::npos) << threads;
  EXPECT_NE(threads.find("quarn-engine-1"), std::string::npos) << threads;
  // Consecutive source ports: the flow hash puts some on each lane.
  for (int i = 0; i < 6; ++i) {
    const fs::path got = dir_ / "got.bin";
    fs::remove(got);
    const std::string url = i % 2 ? "http://[2001:db8::7]/blob.bin" : "http://203.0.113.7/blob.bin";
    const std::string code = sh("ip netns exec " + ns("eng") + " curl -s -g --max-time 15 --local-port " +
                                std::to_string(42000 + i) + " -o " + got.string() + " -w '%{http_code}' '" + url + "'");
    ASSERT_EQ(code, "200") << url;
    EXPECT_TRUE(read_file(got) == blob_) << url;
  }
  const std::string down = iperf("-t 3 -R -P 8");
  EXPECT_NE(down.find("[SUM]"), std::string::npos) << down;
  const std::string up = iperf("-t 3 -P 8");
  EXPECT_NE(up.find("[SUM]"), std::string::npos) << up;

  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
  auto r = program_->finish(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("quarn-netstack engine thread stopped"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("did not stop within"), std::string::npos);
}

TEST_P(TunHostLab, ControllerChangesRestartKeepOrRefuse) {
  start(config());
  ASSERT_EQ(curl("http://203.0.113.7/blob.bin"), "200");
  // A new MTU: a new device, routes anew.
  EXPECT_EQ(patch(R"({"tun":{"mtu":1400}})"), " 204");
  EXPECT_TRUE(program_->wait_for_stdout_count("desktop TUN started", 2, 10s));
  const std::string dev = tun_name();
  EXPECT_NE(sh("ip -n " + ns("eng") + " link show " + dev).find("mtu 1400"), std::string::npos);
  EXPECT_NE(sh("ip -n " + ns("eng") + " route show 128.0.0.0/1").find("dev " + dev + " proto 157"), std::string::npos);
  ASSERT_EQ(curl("http://203.0.113.7/blob.bin"), "200");
  // The same section: nothing happens.
  EXPECT_EQ(patch(R"({"tun":{"mtu":1400}})"), " 204");
  program_->drain(200ms);
  EXPECT_EQ(count_of(program_->out(), "desktop TUN started"), 2u);
  // A restart-required key: refused, and the TUN runs on.
  const std::string refused = patch(R"({"tun":{"lwip-direct-egress":true}})");
  EXPECT_NE(refused.find("tun.lwip-direct-egress is restart-required; restart QuarnCore to apply it\"} 409"),
            std::string::npos)
      << refused;
  program_->drain(200ms);
  EXPECT_EQ(count_of(program_->out(), "desktop TUN started"), 2u);
  EXPECT_EQ(curl("http://203.0.113.7/blob.bin"), "200");
  // Disabled: the TUN goes with its routes.
  EXPECT_EQ(patch(R"({"tun":{"enable":false}})"), " 204");
  expect_back_to_baseline(20s);
  EXPECT_TRUE(program_->wait_for_stdout("desktop TUN stopped by runtime configuration", 10s));
}

// A name through the mixed listener with `system://` as the only upstream:
// the query goes to the physical DNS server pinned from resolv.conf, on a
// socket bound to the uplink. The server sits behind the uplink's gateway
// at an address the TUN's routes cover, so a query sent unbound, or to the
// C library's resolver, would enter the TUN instead.
// dnsmasq in srv on 203.0.113.53 (an address the TUN's routes cover),
// answering web.lab with nginx's address; resolv.conf names it alone.
std::unique_ptr<test_support::PeerProcess> start_upstream_dns(const std::string& srv, const fs::path& dir) {
  if (run_command("ip -n " + srv + " addr add 203.0.113.53/32 dev lo", true).exit_code != 0) return nullptr;
  auto dnsmasq = std::make_unique<test_support::PeerProcess>(
      "/bin/ip",
      std::vector<std::string>{"ip", "netns", "exec", srv, "/usr/sbin/dnsmasq", "--no-daemon", "--port=53",
                               "--listen-address=203.0.113.53", "--bind-interfaces", "--no-resolv", "--no-hosts",
                               "--conf-file=/dev/null", "--pid-file", "--address=/web.lab/203.0.113.7"},
      (dir / "dnsmasq.log").string());
  const bool listening = test_support::wait_until(
      [&] {
        const std::string udp = sh("ip netns exec " + srv + " ss -lunH"), tcp = sh("ip netns exec " + srv + " ss -ltnH");
        return udp.find("203.0.113.53:53") != std::string::npos && tcp.find("203.0.113.53:53") != std::string::npos;
      },
      20s, 20ms);
  if (!listening) return nullptr;
  std::ofstream(dir / "resolv.conf") << "nameserver 203.0.113.53\n";
  return dnsmasq;
}

std::string dns_config(const std::string& dns_extra = "", const std::string& tun_extra = "") {
  return "log-level: info\n"
         "ipv6: true\n"
         "mixed-port: 7890\n"
         "external-controller: 127.0.0.1:19090\n"
         "dns:\n"
         "  enable: true\n"
         "  nameserver: [system://]\n" +
         dns_extra +
         "tun:\n"
         "  enable: true\n"
         "  mtu: 1500\n" +
         tun_extra + "rules:\n  - MATCH,DIRECT\n";
}

TEST_P(TunHostLab, SystemDnsAsksThePinnedServerOverTheUplink) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  auto dnsmasq = start_upstream_dns(ns("srv"), dir_);
  ASSERT_TRUE(dnsmasq) << read_file(dir_ / "dnsmasq.log");
  start(dns_config());
  EXPECT_TRUE(program_->wait_for_stdout("pinned physical DNS servers for system:// during the TUN session", 10s));
  // The TUN comes up before the listeners: the proxy port is there once the
  // program says it runs.
  ASSERT_TRUE(program_->wait_for_stdout("quarn-core is running", 30s)) << program_->out();
  expect_web_lab_blob("-x http://127.0.0.1:7890");
  EXPECT_TRUE(program_->wait_for_stdout("--> web.lab:80", 10s)) << program_->out();
  sigterm_and_expect_teardown();
}

// dig to any server through the TUN: the runner hands UDP and TCP port 53
// to the engine's DNS server, which answers with a fake IP; a connection to
// that address through the TUN is dialled DIRECT by its name.
TEST_P(TunHostLab, DigThroughTheHijackGetsAFakeIpThatCarriesTheName) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  QUARN_REQUIRE_PROGRAM("/usr/bin/dig");
  auto dnsmasq = start_upstream_dns(ns("srv"), dir_);
  ASSERT_TRUE(dnsmasq) << read_file(dir_ / "dnsmasq.log");
  start(dns_config("  enhanced-mode: fake-ip\n"));
  const std::string udp = dig_web_lab();
  ASSERT_TRUE(std::regex_match(udp, std::regex("198\\.1[89]\\.[0-9]+\\.[0-9]+"))) << udp << program_->out();
  EXPECT_EQ(dig_web_lab("+tcp"), udp);
  expect_web_lab_blob("--resolve web.lab:80:" + udp);
  EXPECT_TRUE(program_->wait_for_stdout("--> web.lab:80", 10s)) << program_->out();
  sigterm_and_expect_teardown();
}

// The lwIP stack on the same paths: curl over both families, dig through
// the hijack with the fake IP carrying the name, Echo, iperf3 for 10 s and
// a UDP stream; a stop leaves nothing behind.
TEST_P(TunHostLab, LwipCarriesTcpUdpDnsAndEcho) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/dnsmasq");
  QUARN_REQUIRE_PROGRAM("/usr/bin/dig");
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");
  auto dnsmasq = start_upstream_dns(ns("srv"), dir_);
  ASSERT_TRUE(dnsmasq) << read_file(dir_ / "dnsmasq.log");
  start(dns_config("  enhanced-mode: fake-ip\n", "  stack: lwip\n"));
  EXPECT_NE(program_->out().find("TUN userspace packet stack selected stack=\"lwip\""), std::string::npos)
      << program_->out();
  ASSERT_NO_FATAL_FAILURE(expect_downloads_over_both_families());
  expect_upload("4");
  expect_upload("6");
  const std::string fake = dig_web_lab();
  ASSERT_TRUE(std::regex_match(fake, std::regex("198\\.1[89]\\.[0-9]+\\.[0-9]+"))) << fake;
  expect_web_lab_blob("--resolve web.lab:80:" + fake);
  const std::string ping = sh("ip netns exec " + ns("eng") + " ping -n -c 3 -i 0.2 -W 5 203.0.113.7");
  EXPECT_NE(ping.find("3 received"), std::string::npos) << ping;
  const std::string tcp = iperf("-t 10");
  EXPECT_NE(tcp.find("receiver"), std::string::npos) << tcp;
  const std::string udp = iperf("-u -b 20M -t 2 -l 1200");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(udp, m, std::regex(R"(([0-9]+)/([0-9]+) \(([0-9.]+)%\)\s+receiver)"))) << udp;
  // Datagrams arrived (a busy sanitized run may lose many).
  EXPECT_LT(std::stoul(m[1]), std::stoul(m[2])) << udp;
  sigterm_and_expect_teardown();
}

// Echo and UDP through the TUN: pings are answered through the program's
// ping sockets, and iperf3's UDP streams are relayed DIRECT both ways.
TEST_P(TunHostLab, EchoAndUdpThroughTheTun) {
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");
  start(config());
  const std::string ping = sh("ip netns exec " + ns("eng") + " ping -n -c 3 -i 0.2 -W 5 203.0.113.7");
  EXPECT_NE(ping.find("3 received"), std::string::npos) << ping;
  for (const char* direction : {"", " -R"}) {
    const std::string udp = iperf(std::string("-u -b 20M -t 2 -l 1200") + direction);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(udp, m, std::regex(R"(([0-9]+)/([0-9]+) \(([0-9.]+)%\)\s+receiver)")))
        << udp << read_file(dir_ / ("iperf-s-" + std::to_string(iperf_.size() - 1) + ".log"))
        << [&] {
             program_->drain(std::chrono::milliseconds(200));
             return program_->out();
           }();
    // Datagrams arrived (a busy sanitized run may lose many).
    EXPECT_GT(std::stoul(m[2]), 0u) << udp;
    EXPECT_LT(std::stoul(m[1]), std::stoul(m[2])) << udp;
  }
  sigterm_and_expect_teardown();
}

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    std::string name = read_file(e.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out.insert(name);
  }
  return out;
}

// Engine-thread mode with extra lanes: the primary engine thread reads the
// device and steers TCP flows to the lanes' engines, each on a hosted
// runtime of its own; the lanes go about a second after the TUN does.
TEST_P(TunHostLab, EngineLanesCarryManyStreams) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long lanes = std::max(2L, std::min(3L, cpus));
  start(config(), {{"QUARN_TUN_LWIP_SHARDS", std::to_string(lanes)}});
  EXPECT_TRUE(program_->wait_for_stdout("quarn-netstack engine thread active on Linux", 10s));
  EXPECT_TRUE(program_->wait_for_stdout("Linux engine lanes: injector-fed engine threads behind the primary reader", 10s));
  const auto names = thread_names(program_->pid());
  EXPECT_TRUE(names.count("quarn-engine-0")) << ::testing::PrintToString(names);
  for (long n = 1; n < lanes; ++n) {
    const std::string lane = "lwip-shard-" + std::to_string(n);
    EXPECT_TRUE(names.count(lane) && names.count(lane + "-w")) << lane << " " << ::testing::PrintToString(names);
  }
  const fs::path got = dir_ / "got.bin";
  ASSERT_EQ(curl("http://203.0.113.7/blob.bin", got.string()), "200");
  EXPECT_TRUE(read_file(got) == blob_);
  const std::string down = iperf("-t 3 -R -P 8");
  EXPECT_NE(down.find("[SUM]"), std::string::npos) << down;
  EXPECT_NE(down.find("receiver"), std::string::npos) << down;
  const std::string up = iperf("-t 3 -P 8");
  EXPECT_NE(up.find("receiver"), std::string::npos) << up;
  // The TUN disabled through the controller: its lanes' runtimes end.
  EXPECT_EQ(patch(R"({"tun":{"enable":false}})"), " 204");
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        const auto now = thread_names(program_->pid());
        for (const auto& n : now) {
          if (n.rfind("lwip-shard-", 0) == 0 || n == "quarn-engine-0") return false;
        }
        return true;
      },
      20s, 20ms))
      << ::testing::PrintToString(thread_names(program_->pid()));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  expect_back_to_baseline(20s);
}

// A killed run leaves its exclusion routes (the device goes with the
// process); the next run removes them before it adds its own.
TEST_P(TunHostLab, ARestartAfterSigkillRemovesLeftoverExclusions) {
  start(config());
  program_->send_signal(SIGKILL);
  program_->finish(10s);
  ASSERT_TRUE(test_support::wait_until([&] { return !has_tun_link(ns("eng")); }, 10s));
  EXPECT_NE(sh("ip -n " + ns("eng") + " route show 198.51.100.0/24").find("proto 157"), std::string::npos);
  start(config());
  EXPECT_TRUE(program_->wait_for_stdout("removing a route an earlier run left behind", 10s)) << program_->out();
  sigterm_and_expect_teardown();
}

// destination-override through the user-space stacks: a flow to the
// overridden address is dialled at the mapped one.
TEST_P(TunHostLab, DestinationOverrideThroughTheUserSpaceStacks) {
  for (const std::string stack : {"quarn", "lwip"}) {
    SCOPED_TRACE(stack);
    start(config("  stack: " + stack + "\n  destination-override: {\"203.0.113.99\": \"203.0.113.7\"}\n"));
    EXPECT_EQ(curl("http://203.0.113.99/blob.bin"), "200") << program_->out();
    EXPECT_TRUE(program_->wait_for_stdout("--> 203.0.113.99:80 match", 10s)) << program_->out();
    sigterm_and_expect_teardown();
    program_->finish(20s);
    program_.reset();
  }
}

// Two instances in one namespace, each with its device and addresses: the
// second shares what the first holds (its routes' keys are taken, so they
// stay the first's; its sweep leaves the first's exclusion and its routes
// into its device), and neither start nor stop of the second costs the first
// a route, whichever stops first. The TUN routes and exclusions of eng, by
// device.
std::string marked_routes_of(const std::string& ns) {
  return sh("ip -n " + ns + " route show table main proto 157; ip -n " + ns + " -6 route show table main proto 157");
}

TEST_P(TunHostLab, ASecondInstanceNeverTakesTheFirstsRoutes) {
  const std::string second_config =
      "log-level: info\n"
      "ipv6: true\n"
      "tun:\n"
      "  enable: true\n"
      "  mtu: 1500\n"
      "  inet4-address: 198.18.0.5/30\n"
      "  inet6-address: fdfe:dcba:9876::5/126\n"
      "  route-exclude-address: [198.51.100.0/24]\n"
      "rules:\n  - MATCH,DIRECT\n";
  for (const bool first_stops_first : {false, true}) {
    SCOPED_TRACE(first_stops_first ? "the first stops first" : "the second stops first");
    start(config());
    const std::string first_dev = tun_name();
    ASSERT_FALSE(first_dev.empty());
    const std::string held = marked_routes_of(ns("eng"));
    ASSERT_NE(held.find("198.51.100.0/24 via 10.201.0.2 dev vte"), std::string::npos) << held;
    ASSERT_NE(held.find("128.0.0.0/1 dev " + first_dev), std::string::npos) << held;

    auto second = launch(second_config, "second.yaml");
    ASSERT_TRUE(second->wait_for_stdout("desktop TUN started", 60s)) << second->out() << second->err();
    EXPECT_EQ(second->out().find("removing a route an earlier run left behind"), std::string::npos) << second->out();
    EXPECT_NE(second->out().find("Linux route key is occupied by a different route"), std::string::npos);
    EXPECT_EQ(marked_routes_of(ns("eng")), held) << "the first's routes, all of them, and no other";
    // The first still carries traffic through its device.
    EXPECT_EQ(curl("http://203.0.113.7/blob.bin"), "200") << program_->out();

    if (!first_stops_first) {
      second->send_signal(SIGTERM);
      auto r = second->finish(20s);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(marked_routes_of(ns("eng")), held) << "the second's stop leaves the first's routes";
      EXPECT_EQ(curl("http://203.0.113.7/blob.bin"), "200");
      sigterm_and_expect_teardown();
      program_->finish(20s);
    } else {
      program_->send_signal(SIGTERM);
      program_->finish(20s);
      second->send_signal(SIGTERM);
      auto r = second->finish(20s);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_back_to_baseline(10s);
    }
    program_.reset();
  }
}

// ---- the kernel stacks (tun.stack system and mixed) ----------------------------------

// UDP peers in srv: an echo on 203.0.113.7:7 and [2001:db8::7]:7, on
// 203.0.113.7:9 an answer sent from a second address (203.0.113.8), and a
// sink on port 11 of both that answers "end" from a sender with the sizes
// of the datagrams it had from it and the sha256 of their bytes.
constexpr const char* kUdpPeers = R"(
import hashlib, socket, select
def bound(family, addr):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind(addr)
    return s
echo4 = bound(socket.AF_INET, ("203.0.113.7", 7))
echo6 = bound(socket.AF_INET6, ("2001:db8::7", 7))
other_in = bound(socket.AF_INET, ("203.0.113.7", 9))
other_out = bound(socket.AF_INET, ("203.0.113.8", 0))
sinks = [bound(socket.AF_INET, ("203.0.113.7", 11)), bound(socket.AF_INET6, ("2001:db8::7", 11))]
seen = {}
print("listening", flush=True)
while True:
    for s in select.select([echo4, echo6, other_in] + sinks, [], [])[0]:
        data, peer = s.recvfrom(65535)
        if s in sinks:
            sizes, digest = seen.setdefault(peer, ([], hashlib.sha256()))
            if data == b"end":
                s.sendto(("%s %s" % (",".join(map(str, sizes)), digest.hexdigest())).encode(), peer)
                del seen[peer]
            else:
                sizes.append(len(data))
                digest.update(data)
            continue
        (other_out if s is other_in else s).sendto(data, peer)
)";

// From eng to the sink at <host>: sends of several datagrams each, cut by
// the kernel (UDP_SEGMENT) at the sizes the sender chose, every send
// followed by "end" and the sink's answer; "ok" for each send whose
// datagrams arrived as sent, else what arrived.
constexpr const char* kUdpSegmentClient = R"(
import hashlib, os, socket, sys
host = sys.argv[1]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(5)
largest = 1452 if family == socket.AF_INET6 else 1472
out = []
for cut, total in [(1200, 30 * 1200 + 17), (largest, 40 * largest + 1), (1000, 8 * 1000), (1200, 500)]:
    data = os.urandom(total)
    s.setsockopt(socket.SOL_UDP, 103, cut)
    s.sendto(data, (host, 11))
    s.setsockopt(socket.SOL_UDP, 103, 0)
    s.sendto(b"end", (host, 11))
    sizes = [cut] * (total // cut) + ([total % cut] if total % cut else [])
    want = "%s %s" % (",".join(map(str, sizes)), hashlib.sha256(data).hexdigest())
    try:
        got = s.recv(65535).decode()
    except socket.timeout:
        got = "timeout"
    out.append("ok" if got == want else "%d/%d: %s" % (cut, total, got))
print(" ".join(out))
)";

// One datagram from eng and the first answer within 5 s: "<text> <sender ip>".
constexpr const char* kUdpClient = R"(
import socket, sys
host, port, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(text.encode(), (host, port))
try:
    data, peer = s.recvfrom(65535)
    print(data.decode(), peer[0])
except socket.timeout:
    print("timeout")
)";

class KernelStackLab : public TunHostLab {
 protected:
  void SetUp() override {
    TunHostLab::SetUp();
    if (HasFatalFailure()) return;
    QUARN_REQUIRE_PROGRAM("/usr/bin/python3");
    QUARN_REQUIRE_PROGRAM("/usr/bin/dig");
    QUARN_REQUIRE_PROGRAM("/usr/bin/ss");
    sh("ip -n " + ns("srv") + " addr add 203.0.113.8/32 dev lo");
    std::ofstream(dir_ / "udp_peers.py") << kUdpPeers;
    std::ofstream(dir_ / "udp_client.py") << kUdpClient;
    std::ofstream(dir_ / "udp_segments.py") << kUdpSegmentClient;
    udp_ = std::make_unique<test_support::PeerProcess>(
        "/bin/ip",
        std::vector<std::string>{"ip", "netns", "exec", ns("srv"), "/usr/bin/python3",
                                 (dir_ / "udp_peers.py").string()},
        (dir_ / "udp_peers.log").string());
    ASSERT_TRUE(test_support::wait_until(
        [&] { return read_file(dir_ / "udp_peers.log").find("listening") != std::string::npos; }, 20s, 20ms))
        << read_file(dir_ / "udp_peers.log");
  }
  void TearDown() override {
    if (udp_) udp_->stop();
    TunHostLab::TearDown();
  }

  std::string kernel_config(const std::string& stack) const {
    return config("  stack: " + stack + "\n") + "hosts:\n  a.test: 10.1.2.3\n";
  }

  std::string udp(const std::string& host, int port, const std::string& text) const {
    return sh("ip netns exec " + ns("eng") + " timeout 20 /usr/bin/python3 " + (dir_ / "udp_client.py").string() +
              " " + host + " " + std::to_string(port) + " " + text);
  }

  // The sink's report of a few UDP_SEGMENT sends to `host`: "ok" for each
  // that arrived exact, in the datagrams the sender cut.
  std::string udp_segments(const std::string& host) const {
    return sh("ip netns exec " + ns("eng") + " timeout 60 /usr/bin/python3 " + (dir_ / "udp_segments.py").string() +
              " " + host);
  }
  static constexpr const char* kSegmentsArrived = "ok ok ok ok\n";

  // An IPv6 connection held open through the TUN is seen by the kernel as
  // coming from `peer`.
  void expect_held_ipv6_peer(const std::string& peer) {
    test_support::PeerProcess held(
        "/bin/ip", {"ip", "netns", "exec", ns("eng"), "/usr/bin/python3", "-c",
                    "import socket,signal; s=socket.create_connection(('2001:db8::7',80)); signal.pause()"});
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          return sh("ip netns exec " + ns("eng") + " ss -tnH state established").find("[" + peer + "]:") !=
                 std::string::npos;
        },
        10s, 20ms))
        << sh("ip netns exec " + ns("eng") + " ss -tnH");
    held.stop();
  }

  std::string dig(const std::string& extra) const {
    return sh("ip netns exec " + ns("eng") + " dig @203.0.113.53 a.test +short +time=5 +tries=1 " + extra);
  }

  // `transfer`'s bulk goes through the NAT as super-segments written back
  // whole (`whole`: the frames the program writes into the TUN are longer
  // on average than the MTU) or as frames of the MTU.
  void expect_written_back(bool whole, const std::function<void()>& transfer, const std::string& what) {
    const std::string dev = tun_name();
    ASSERT_FALSE(dev.empty());
    const auto before = tun_received(dev);
    transfer();
    const auto after = tun_received(dev);
    ASSERT_GT(after.second, before.second) << what;
    const std::uint64_t average = (after.first - before.first) / (after.second - before.second);
    if (whole) {
      EXPECT_GT(average, 1500u) << what << "\n" << program_->out();
    } else {
      EXPECT_LE(average, 1500u) << what;
    }
  }
  // Downloads: the listeners' answers, whole with transmit offload. Uploads:
  // the applications' segments, whole with receive offload.
  void expect_downloads_written_back(const std::function<void()>& transfer) {
    expect_written_back(transmit_offload(), transfer, "download");
  }
  void expect_uploads_written_back(const std::function<void()>& transfer) {
    expect_written_back(receive_offload(), transfer, "upload");
  }

  std::unique_ptr<test_support::PeerProcess> udp_;
};

TEST_P(KernelStackLab, SystemTerminatesTcpAndUdpInTheKernel) {
  start(kernel_config("system"));
  // Loose reverse-path filtering on the TUN: the hairpinned answers come
  // from the original destinations.
  EXPECT_EQ(sh("ip netns exec " + ns("eng") + " sysctl -n net.ipv4.conf." + tun_name() + ".rp_filter"), "2\n");
  const std::string listening = sh("ip netns exec " + ns("eng") + " ss -ltnH; ip netns exec " + ns("eng") + " ss -lunH");
  EXPECT_NE(listening.find("198.18.0.1%utun"), std::string::npos) << listening;
  EXPECT_NE(listening.find("[fdfe:dcba:9876::1]%utun"), std::string::npos) << listening;
  EXPECT_EQ(count_of(listening, "198.18.0.1%utun"), 2u) << "a TCP listener and a UDP socket\n" << listening;

  ASSERT_NO_FATAL_FAILURE(expect_downloads_written_back([&] { expect_downloads_over_both_families(); }));
  ASSERT_TRUE(program_->wait_for_stdout("--> 203.0.113.7:80 match", 10s)) << program_->out();
  EXPECT_TRUE(program_->wait_for_stdout("--> [2001:db8::7]:80 match", 10s)) << program_->out();
  expect_uploads_written_back([&] {
    expect_upload("4");
    expect_upload("6");
  });
  EXPECT_NE(program_->out().find("[TCP] 198.18.0.1:"), std::string::npos) << "the application's own address";

  // UDP: echoes over both families, and an answer from a second address
  // still arrives from the address the application sent to.
  EXPECT_EQ(udp("203.0.113.7", 7, "four"), "four 203.0.113.7\n");
  EXPECT_EQ(udp("2001:db8::7", 7, "six"), "six 2001:db8::7\n");
  EXPECT_EQ(udp("203.0.113.7", 9, "other"), "other 203.0.113.7\n");
  // Datagrams the application has its kernel cut (UDP_SEGMENT) arrive as it
  // cut them; with receive offload they pass the NAT as one super-segment
  // per send, cut by the kernel in front of the redirect socket.
  expect_uploads_written_back([&] {
    EXPECT_EQ(udp_segments("203.0.113.7"), kSegmentsArrived) << program_->out();
    EXPECT_EQ(udp_segments("2001:db8::7"), kSegmentsArrived) << program_->out();
  });

  // Port 53 of any address is the engine's.
  EXPECT_EQ(dig(""), "10.1.2.3\n");
  EXPECT_EQ(dig("+tcp"), "10.1.2.3\n");

  // A held IPv6 connection reaches the listener from the address after the
  // TUN's own.
  expect_held_ipv6_peer("fdfe:dcba:9876::2");

  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
  auto r = program_->finish(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_P(KernelStackLab, MixedKeepsUdpOnTheUserSpaceStack) {
  start(kernel_config("mixed"));
  const std::string tcp = sh("ip netns exec " + ns("eng") + " ss -ltnH");
  const std::string udp_sockets = sh("ip netns exec " + ns("eng") + " ss -lunH");
  EXPECT_NE(tcp.find("198.18.0.1%utun"), std::string::npos) << tcp;
  EXPECT_EQ(udp_sockets.find("198.18.0.1%utun"), std::string::npos) << "no UDP redirect socket\n" << udp_sockets;
  expect_downloads_written_back([&] { expect_downloads_over_both_families(); });
  expect_uploads_written_back([&] {
    expect_upload("4");
    expect_upload("6");
  });
  // UDP and DNS through the user-space stack.
  EXPECT_EQ(udp("203.0.113.7", 7, "user-space"), "user-space 203.0.113.7\n");
  // The NAT's reader hands the user-space stack a UDP super-segment as the
  // datagrams it carries.
  EXPECT_EQ(udp_segments("203.0.113.7"), kSegmentsArrived) << program_->out();
  EXPECT_EQ(udp_segments("2001:db8::7"), kSegmentsArrived) << program_->out();
  EXPECT_EQ(dig(""), "10.1.2.3\n");
  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
}

TEST_P(KernelStackLab, AnotherIpv6AddressMovesThePeerAlong) {
  start(config("  stack: system\n  inet6-address: fdfe:dcba:9876::5/126\n"));
  const std::string listening = sh("ip netns exec " + ns("eng") + " ss -ltnH");
  EXPECT_NE(listening.find("[fdfe:dcba:9876::5]%utun"), std::string::npos) << listening;
  expect_held_ipv6_peer("fdfe:dcba:9876::6");
  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
}

// A neighbour on another link of eng, with a route to the TUN's network
// through it: the redirect sockets are bound to the TUN, so the kernel
// refuses its connection to the TCP listener's port.
TEST_P(KernelStackLab, ANeighbourCannotReachTheRedirectSockets) {
  const std::string lan = "qtl-" + suffix_;
  sh("ip netns add " + lan + " && ip -n " + lan + " link set lo up && ip -n " + ns("eng") +
     " link add vtl type veth peer name vln netns " + lan + " && ip -n " + ns("eng") +
     " addr add 10.202.0.1/24 dev vtl && ip -n " + ns("eng") + " link set vtl up && ip -n " + lan +
     " addr add 10.202.0.2/24 dev vln && ip -n " + lan + " link set vln up && ip -n " + lan +
     " route add 198.18.0.0/24 via 10.202.0.1 && ip netns exec " + ns("eng") + " sysctl -q -w net.ipv4.ip_forward=1");
  struct RemoveLan {
    std::string name;
    ~RemoveLan() { run_command("ip netns del " + name); }
  } remove_lan{lan};
  baseline_ = routes_of(ns("eng"));
  start(kernel_config("system"));
  // The kernel refuses both: the TCP port with a reset, the UDP port with
  // an ICMP port unreachable.
  const std::string probe = "import socket,sys\n"
                            "kind = socket.SOCK_STREAM if sys.argv[1] == 'tcp' else socket.SOCK_DGRAM\n"
                            "s = socket.socket(socket.AF_INET, kind)\ns.settimeout(5)\ntry:\n"
                            "    s.connect(('198.18.0.1', int(sys.argv[2])))\n"
                            "    if kind == socket.SOCK_DGRAM:\n        s.send(b'ride')\n        s.recv(100)\n"
                            "    print('reached')\n"
                            "except ConnectionRefusedError:\n    print('refused')\nexcept OSError as e:\n"
                            "    print('failed', e)\n";
  std::ofstream(dir_ / "probe.py") << probe;
  for (const std::string kind : {"tcp", "udp"}) {
    std::smatch m;
    const std::string listening = sh("ip netns exec " + ns("eng") + " ss -l" + kind.substr(0, 1) + "nH");
    ASSERT_TRUE(std::regex_search(listening, m, std::regex("198\\.18\\.0\\.1%utun[0-9]+:([0-9]+)"))) << listening;
    EXPECT_EQ(sh("ip netns exec " + lan + " /usr/bin/python3 " + (dir_ / "probe.py").string() + " " + kind + " " +
                 m[1].str()),
              "refused\n")
        << kind;
  }
  // The application's own flows still work meanwhile.
  EXPECT_EQ(curl("http://203.0.113.7/blob.bin"), "200");
  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
}

// The sniffed host name of a kernel-terminated connection picks its rule.
TEST_P(KernelStackLab, ASniffedHostChoosesItsDomainRule) {
  std::string yaml = kernel_config("system");
  const std::string rules = "rules:\n  - MATCH,DIRECT\n";
  yaml.replace(yaml.find(rules), rules.size(),
               "sniffer: {enable: true, sniff: {HTTP: {ports: [80]}}}\n"
               "rules:\n  - DOMAIN,sniffed.test,REJECT\n  - MATCH,DIRECT\n");
  start(yaml);
  const std::string base = "ip netns exec " + ns("eng") + " curl -s -g --max-time 15 -o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(sh(base + "-H 'Host: sniffed.test' http://203.0.113.7/blob.bin"), "000");
  EXPECT_TRUE(program_->wait_for_stdout("using REJECT", 10s)) << program_->out();
  EXPECT_EQ(sh(base + "-H 'Host: other.test' http://203.0.113.7/blob.bin"), "200");
  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
}

// destination-override dials the mapped address; DELETE /connections ends
// the relay of a kernel-terminated connection.
TEST_P(KernelStackLab, DestinationOverrideAndTheControllersClose) {
  start(config("  stack: system\n  destination-override: {\"203.0.113.99\": \"203.0.113.7\"}\n"));
  EXPECT_EQ(curl("http://203.0.113.99/blob.bin"), "200") << program_->out();
  EXPECT_TRUE(program_->wait_for_stdout("--> 203.0.113.99:80 match", 10s)) << program_->out();

  test_support::PeerProcess held(
      "/bin/ip", {"ip", "netns", "exec", ns("eng"), "/usr/bin/python3", "-c",
                  "import socket,signal; s=socket.create_connection(('203.0.113.7',80)); signal.pause()"});
  const auto relayed = [&] {
    return sh("ip netns exec " + ns("eng") + " ss -tnH state established").find("198.18.0.2:") != std::string::npos;
  };
  ASSERT_TRUE(test_support::wait_until(relayed, 10s, 20ms)) << sh("ip netns exec " + ns("eng") + " ss -tnH");
  EXPECT_EQ(sh("ip netns exec " + ns("eng") +
               " curl -s --max-time 10 -X DELETE -o /dev/null -w '%{http_code}' http://127.0.0.1:19090/connections"),
            "204");
  EXPECT_TRUE(test_support::wait_until([&] { return !relayed(); }, 10s, 20ms))
      << sh("ip netns exec " + ns("eng") + " ss -tnH");
  held.stop();
  program_->send_signal(SIGTERM);
  expect_back_to_baseline(20s);
}

// SYNs from spoofed sources, well over the 40,001 redirect ports even when
// the device's queue drops some, their answers going nowhere (no RST ever
// comes back), on both stacks that terminate TCP in the kernel: a download
// while the flood goes on and one right after it both arrive whole, and the
// table warns a few times at most, not once per SYN. The flood goes on
// until the download during it has arrived (then it is stopped), so that a
// busy machine, whose handshakes the flood may delay past what the kernel
// keeps them for, has its retries inside the flood as a quiet one does.
// The flood reaches the NAT the same way with the offload on or off (a SYN
// is never a super-segment), so it runs once, on the plain device: two
// floods at once would share a small machine's cores with each other.
class KernelStackFloodLab : public KernelStackLab {};

TEST_P(KernelStackFloodLab, NewConnectionsGetThroughASpoofedSynFlood) {
  QUARN_REQUIRE_PROGRAM("/usr/sbin/hping3");
  for (const char* stack : {"system", "mixed"}) {
    SCOPED_TRACE(stack);
    start(kernel_config(stack));
    // Right after a flood a busy machine is still working off what the
    // flood left (the listener's answers to it), so this download too is
    // waited for; its limit guards against a hang only.
    const auto fetch = [&](const char* when) {
      const fs::path got = dir_ / "got.bin";
      fs::remove(got);
      EXPECT_EQ(sh("ip netns exec " + ns("eng") + " curl -s -g --max-time 120 -o " + got.string() +
                   " -w '%{http_code}' http://203.0.113.7/blob.bin"),
                "200")
          << when << "\n" << program_->out();
      EXPECT_TRUE(read_file(got) == blob_) << when;
    };
    fetch("before the flood");
    // Packets the kernel handed to the engine through the device.
    const auto to_engine = [&] {
      const std::string n = sh("ip netns exec " + ns("eng") + " cat /sys/class/net/" + tun_name() +
                               "/statistics/tx_packets");
      return n.empty() ? 0ULL : std::stoull(n);
    };
    const unsigned long long before = to_engine();
    // About 10,000 a second at most, and a device queue that holds a second
    // of them, so that few are dropped while a busy machine keeps the
    // engine's reader waiting.
    EXPECT_EQ(run_command("ip -n " + ns("eng") + " link set dev " + tun_name() + " txqueuelen 10000").exit_code, 0);
    // At most this many SYNs (40 s of them at the full rate).
    constexpr unsigned kFloodSyns = 400000;
    ProcessOptions o;
    o.args = {"netns", "exec", ns("eng"), "/usr/sbin/hping3", "-q", "-S", "-p", "80", "--rand-source",
              "-i", "u100", "-c", std::to_string(kFloodSyns), "203.0.113.7"};
    ChildProcess flood("/bin/ip", o);
    // Well into the flood: with the listener's answers, at least 30,000
    // SYNs on their way.
    const auto device = [&] { return sh("ip -n " + ns("eng") + " -s link show " + tun_name()); };
    EXPECT_TRUE(test_support::wait_until([&] { return to_engine() - before >= 60000; }, 120s, 20ms)) << device();
    // A busy machine shares its cores among the flood, the engine's work
    // for it and the download, so the download started during the flood
    // may be slow: it is waited for (the limit guards against a hang only).
    // When the engine's reader falls behind by seconds (the device queue
    // full, dropping), every handshake is delayed alike, beyond what the
    // kernel keeps a half-open connection for during a flood, and some are
    // reset: a download that failed is tried again while the flood goes on.
    const auto flood_running = [&] {
      std::ifstream stat("/proc/" + std::to_string(flood.pid()) + "/stat");
      std::string pid, comm, state;
      return static_cast<bool>(stat >> pid >> comm >> state) && state != "Z";
    };
    EXPECT_TRUE(flood_running()) << "the flood ended before the download\n" << device();
    const fs::path got = dir_ / "got.bin";
    std::string seen;
    bool whole = false;
    do {
      fs::remove(got);
      const std::string attempt =
          sh("ip netns exec " + ns("eng") + " curl -s -g --max-time 120 -o " + got.string() +
             " -w '%{http_code} exit %{exitcode} %{errormsg}, connected after %{time_connect} s, "
             "%{size_download} bytes in %{time_total} s' http://203.0.113.7/blob.bin");
      seen += attempt + "\n";
      whole = attempt.rfind("200 exit 0 ", 0) == 0 && read_file(got) == blob_;
    } while (!whole && flood_running());
    EXPECT_TRUE(whole) << "during the flood:\n" << seen << device() << program_->out();
    // As many SYNs as a quiet machine's run had sent, 70,000 (each gets
    // the listener's answer and mostly a retransmission of it), before the
    // flood is stopped.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return !flood_running() || to_engine() - before >= 140000; }, 120s, 20ms))
        << device();
    const bool ran_out = !flood_running();
    if (!ran_out) flood.send_signal(SIGINT);
    const auto flooded = flood.finish(120s);
    EXPECT_TRUE(flooded.exited || flooded.signal == SIGINT) << flooded.out << flooded.err;
    if (ran_out) EXPECT_TRUE(flooded.exited) << flooded.out << flooded.err;
    fetch("right after the flood");
    program_->drain();
    // One line at the 1st, 2nd, 4th ... eviction (none when the SYNs came
    // too slowly to fill the table before the first ones expired).
    const std::size_t logged_at_most = std::bit_width(kFloodSyns);
    EXPECT_LE(count_of(program_->out(), "system-stack NAT table full"), logged_at_most) << program_->out();
    // Sessions the flood pushed out and their connections' next segments
    // rebuilt: counted, logged at powers of two of the count.
    const std::string& out = program_->out();
    EXPECT_LE(count_of(out, "system-stack NAT session rebuilt"), logged_at_most) << out;
    std::string rebuilt = "0";
    const std::regex rebuilds("session rebuilt[^\n]* rebuilds=([0-9]+)");
    for (std::sregex_iterator m(out.begin(), out.end(), rebuilds), end; m != end; ++m) {
      rebuilt = (*m)[1].str();
    }
    std::cout << stack << ": downloads during the flood:\n" << seen << stack
              << ": NAT sessions rebuilt during the flood: at least " << rebuilt << "\n";
    program_->send_signal(SIGTERM);
    expect_back_to_baseline(5s);
    program_->finish(20s);
  }
}

std::string offload_name(const ::testing::TestParamInfo<Offload>& info) {
  switch (info.param) {
    case Offload::Off:
      return "GsoOff";
    case Offload::Rx:
      return "GsoOn";
    case Offload::RxTx:
      return "GsoTx";
  }
  return "";
}
INSTANTIATE_TEST_SUITE_P(Gso, TunHostLab, ::testing::Values(Offload::Off, Offload::Rx, Offload::RxTx), offload_name);
INSTANTIATE_TEST_SUITE_P(Gso, KernelStackLab, ::testing::Values(Offload::Off, Offload::Rx, Offload::RxTx),
                         offload_name);
INSTANTIATE_TEST_SUITE_P(Gso, KernelStackFloodLab, ::testing::Values(Offload::Off), offload_name);

// ---- the host on the kernel, with injected failures ---------------------------------

// A namespace with an uplink (a veth with a default route) for the host.
void make_uplink() {
  const auto made = run_command(
      "ip link set lo up && ip link add up0 type veth peer name up1 && ip addr add 10.50.0.2/24 dev up0 && "
      "ip link set up1 up && ip link set up0 up && ip route add default via 10.50.0.1 dev up0",
      true);
  ASSERT_EQ(made.exit_code, 0) << made.out;
}

struct HostRun : test_support::LoopThread {
  template <class T>
  T run(Task<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("host task timed out");
    return fut.get();
  }
};

desktop_tun::HostHooks kernel_hooks() {
  desktop_tun::HostHooks h = desktop_tun::HostHooks::system();
  h.settings.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  h.settings.touch_process_values = false;
  return h;
}

config::RawTun kernel_tun() {
  config::RawTun t;
  t.enable = true;
  t.mtu = 1500;
  t.route_exclude_address = std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/24"};
  return t;
}

// Starts a host with `hooks` on the run's loop.
Result<desktop_tun::DesktopTunHost, std::string> start_host(HostRun& run, const desktop_tun::HostHooks& hooks,
                                                            const config::RawTun& tun) {
  auto physical = platform::resolve_physical_interface(tun, std::nullopt, std::nullopt);
  if (!physical) return unexpected("physical: " + physical.error().to_string_alternate());
  auto body = [](config::RawTun t, platform::PhysicalInterface p,
                 desktop_tun::HostHooks h) -> Task<Result<desktop_tun::DesktopTunHost, std::string>> {
    auto started = co_await desktop_tun::DesktopTunHost::start(t, p, desktop_tun::StartParameters{}, nullptr, nullptr,
                                                               nullptr, false, CancelToken(), h);
    if (!started) co_return unexpected(started.error().to_string_alternate());
    co_return std::move(*started);
  };
  return run.run(body(tun, *physical, hooks));
}

// The error of a start that must fail ("" when it started).
std::string failed_start(HostRun& run, const desktop_tun::HostHooks& hooks, const config::RawTun& tun) {
  auto host = start_host(run, hooks, tun);
  if (!host) return host.error();
  run.run(host->shutdown());
  return "";
}

// A stack that reports ready and runs until the host token.
Task<IoResult<void>> ready_stack(desktop_tun::DesktopPacketStack stack) {
  stack.ready.send(tun::ReadyReport{});
  co_await stack.cancel.cancelled();
  co_return IoResult<void>{};
}

// A namespace with the uplink for a host on the kernel: its routes before
// the host, and the loop the host runs on.
struct KernelHostLab {
  static std::string uplinked_routes() {
    make_uplink();
    return routes_of_here();
  }
  // The host started with a stack that is ready at once.
  Result<desktop_tun::DesktopTunHost, std::string> start_ready() {
    auto hooks = kernel_hooks();
    hooks.run_stack = ready_stack;
    return start_host(run, hooks, kernel_tun());
  }

  const std::string before = uplinked_routes();
  HostRun run;
};

TEST(HostKernel, StartsAndStopsOnTheKernel) {
  QUARN_REQUIRE_ROOT("network namespaces and TUN devices");
  QUARN_IN_NETNS(
      [] {
        KernelHostLab lab;
        auto host = lab.start_ready();
        ASSERT_TRUE(host) << host.error();
        EXPECT_EQ(host->tasks().size(), 3u);
        const std::string during = sh("ip route") + sh("ip link");
        lab.run.run(host->shutdown());
        EXPECT_NE(during.find("128.0.0.0/1 dev utun"), std::string::npos) << during;
        EXPECT_NE(during.find("192.0.2.0/24 via 10.50.0.1 dev up0 proto 157"), std::string::npos) << during;
        EXPECT_EQ(routes_of_here(), lab.before);
        EXPECT_EQ(sh("ip link").find("utun"), std::string::npos);
      },
      30s);
}

TEST(HostKernel, InjectedFailuresLeaveNothingBehind) {
  QUARN_REQUIRE_ROOT("network namespaces and TUN devices");
  QUARN_IN_NETNS(
      [] {
        KernelHostLab lab;
        struct Case {
          const char* name;
          std::function<void(desktop_tun::HostHooks&)> inject;
          std::string error;
        };
        const Case cases[] = {
            {"a route add fails after three",
             [](desktop_tun::HostHooks& h) {
               h.run_stack = ready_stack;
               h.install_routes = [](const platform::PhysicalInterface& physical, const config::RawTun& tun,
                                     bool ipv6) -> Result<std::shared_ptr<platform::RouteState>, ChainError> {
                 // The real adds, with the fourth one failing.
                 platform::RouteLease owned;
                 auto specs = platform::exclusion_routes(physical, tun, ipv6, false);
                 for (auto& n : platform::expand_claim("0.0.0.0/0")) {
                   specs.push_back(platform::RouteSpec{n, platform::tun_ipv4(), std::nullopt, false});
                 }
                 for (std::size_t i = 0; i < specs.size(); ++i) {
                   if (i == 3) {
                     platform::clear_routes(owned);
                     return unexpected(ChainError("injected route failure"));
                   }
                   if (auto r = platform::add_owned(owned, specs[i]); !r) return unexpected(r.error());
                 }
                 return std::make_shared<platform::RouteState>(std::move(owned), std::nullopt);
               };
             },
             "[tun-stage=routes] injected route failure"},
            {"the stack fails before it is ready",
             [](desktop_tun::HostHooks& h) {
               h.run_stack = [](desktop_tun::DesktopPacketStack stack) -> Task<IoResult<void>> {
                 stack.ready.send(unexpected(std::string("stack refused to start")));
                 co_return io_fail(IoErrorKind::Other, "stack refused to start");
               };
             },
             "[tun-stage=stack] stack refused to start"},
            {"the stack never becomes ready",
             [](desktop_tun::HostHooks& h) {
               h.ready_limit = 1s;
               h.run_stack = [](desktop_tun::DesktopPacketStack) -> Task<IoResult<void>> {
                 CancelToken never;
                 co_await never.cancelled();
                 co_return IoResult<void>{};
               };
             },
             "[tun-stage=stack] desktop TUN packet stack did not become ready within 1s"},
        };
        for (const auto& c : cases) {
          auto hooks = kernel_hooks();
          c.inject(hooks);
          EXPECT_EQ(failed_start(lab.run, hooks, kernel_tun()), c.error) << c.name;
          EXPECT_EQ(routes_of_here(), lab.before) << c.name;
          EXPECT_EQ(sh("ip link").find("utun"), std::string::npos) << c.name;
        }
      },
      60s);
}

// A stack that is ready and then ignores the host token and its own abort
// until `release`, keeping what it was given (the shared device among it).
Task<IoResult<void>> stuck_stack(desktop_tun::DesktopPacketStack stack, CancelToken release) {
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  stack.ready.send(tun::ReadyReport{});
  co_await release.cancelled();
  co_return IoResult<void>{};
}

// A task that ignores its abort does not stretch the shutdown past its
// limit, nor keep the device (and with it the routes and the TUN address)
// after it: the host removes the device from under it.
TEST(HostKernel, AStuckTaskNeitherDelaysTheShutdownNorKeepsTheDevice) {
  QUARN_REQUIRE_ROOT("network namespaces and TUN devices");
  QUARN_IN_NETNS(
      [] {
        KernelHostLab lab;
        CancelToken release;
        auto hooks = kernel_hooks();
        hooks.stop_limit = 1s;
        hooks.run_stack = [release](desktop_tun::DesktopPacketStack stack) {
          return stuck_stack(std::move(stack), release);
        };
        auto host = start_host(lab.run, hooks, kernel_tun());
        ASSERT_TRUE(host) << host.error();
        const auto tasks = host->tasks();
        ASSERT_EQ(tasks.size(), 3u);
        const auto t0 = std::chrono::steady_clock::now();
        lab.run.run(host->shutdown());
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 1500ms) << "within the limit, not the limit and an abort wait after it";
        EXPECT_FALSE(tasks[0].finished()) << "the stack still runs";
        EXPECT_EQ(sh("ip link").find("utun"), std::string::npos) << sh("ip link");
        EXPECT_EQ(routes_of_here(), lab.before);
        release.cancel();
        EXPECT_TRUE(test_support::wait_until([&] { return tasks[0].finished(); }, 10s));
      },
      30s);
}

// A stack that never reports ready (it counts its runs).
Task<IoResult<void>> never_ready_stack(desktop_tun::DesktopPacketStack stack, std::shared_ptr<std::atomic<int>> runs) {
  runs->fetch_add(1);
  co_await stack.cancel.cancelled();
  co_return IoResult<void>{};
}

// A stop signal while the start waits for a packet stack that never becomes
// ready: the apply is cancelled and the engine ends at once, leaving nothing
// behind.
TEST(HostKernel, AStopSignalDuringAStuckStartEndsTheEngine) {
  QUARN_REQUIRE_ROOT("network namespaces and TUN devices");
  QUARN_IN_NETNS(
      [] {
        const std::string before = KernelHostLab::uplinked_routes();
        auto stacks = std::make_shared<std::atomic<int>>(0);
        desktop_tun::ControllerPlatform platform = desktop_tun::ControllerPlatform::system();
        platform.host.settings.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        platform.host.settings.touch_process_values = false;
        platform.host.run_stack = [stacks](desktop_tun::DesktopPacketStack stack) {
          return never_ready_stack(std::move(stack), stacks);
        };
        EngineHooks hooks;
        hooks.tun = std::make_shared<desktop_tun::DesktopTunController>(nullptr, nullptr, nullptr,
                                                                        desktop_tun::StartParameters{}, false, platform);
        auto runtime = build_desktop_runtime();
        ASSERT_TRUE(runtime) << runtime.error().to_string();
        std::atomic<bool> sent{false};
        std::chrono::steady_clock::time_point sent_at;
        std::thread stopper([&] {
          if (test_support::wait_until([&] { return stacks->load() > 0 && sh("ip link").find("utun") != std::string::npos; },
                                       30s)) {
            sent_at = std::chrono::steady_clock::now();
            sent = true;
          }
          ::kill(::getpid(), SIGTERM);
        });
        const std::string yaml =
            "mode: direct\ntun:\n  enable: true\n  mtu: 1500\n  route-exclude-address: [192.0.2.0/24]\n";
        auto result = (*runtime)->block_on([&]() -> Task<Result<void, ChainError>> {
          auto built = co_await config::load_config_from_str_at_path(yaml, "/nonexistent/config.yaml");
          if (!built) co_return unexpected(ChainError("configuration did not build"));
          co_return co_await run_engine(std::move(*built), "/nonexistent/config.yaml", nullptr, hooks);
        }());
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        runtime->reset();
        ASSERT_TRUE(sent) << "the start never reached its stack";
        EXPECT_TRUE(result) << result.error().to_string_alternate();
        EXPECT_LT(ended - sent_at, 5s);
        EXPECT_EQ(stacks->load(), 1);
        EXPECT_EQ(sh("ip link").find("utun"), std::string::npos);
        EXPECT_EQ(routes_of_here(), before);
      },
      90s);
}

// A writer that dies takes the TUN down: routes removed, device released.
TEST(HostKernel, AKilledWriterTearsTheHostDown) {
  QUARN_REQUIRE_ROOT("network namespaces and TUN devices");
  QUARN_IN_NETNS(
      [] {
        KernelHostLab lab;
        auto host = lab.start_ready();
        ASSERT_TRUE(host) << host.error();
        EXPECT_NE(sh("ip route").find("dev utun"), std::string::npos);
        host->tasks()[2].abort();
        EXPECT_TRUE(test_support::wait_until([&] { return host->failed(); }, 10s));
        EXPECT_TRUE(test_support::wait_until(
            [&] { return routes_of_here() == lab.before && sh("ip link").find("utun") == std::string::npos; }, 10s))
            << sh("ip route");
        lab.run.run(host->shutdown());
      },
      30s);
}

}  // namespace
}  // namespace quarn
