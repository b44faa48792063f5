// The engine against the Linux kernel through a real TUN device: the apps
// namespace pings and connects to virtual destinations that only the engine
// answers.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>
#include <string>

#include "tests/netlab/lab_servers.h"
#include "tests/netlab/netlab.h"

namespace quarn::test_support {
namespace {

// "N received" out of ping's summary, or -1.
int ping_received(const std::string& out) {
  std::smatch m;
  static const std::regex re("([0-9]+) received");
  return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
}

#define QUARN_LAB(lab, ...)                                   \
  QUARN_REQUIRE_NETLAB();                                     \
  QUARN_REQUIRE_PROGRAM("/usr/bin/ping");                     \
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");                     \
  NetLab lab{__VA_ARGS__};                                    \
  ASSERT_TRUE(lab.ok()) << lab.error()

TEST(NetLab, EchoFragmentsHandshakeAndFilter) {
  QUARN_LAB(lab);
  struct Ping {
    const char* name;
    std::string command;
    int count;
    const char* reply_size;
  };
  const Ping pings[] = {
      {"ipv4", "timeout 20 ping -n -c 3 -i 0.2 -W 3 203.0.113.7", 3, "64 bytes from 203.0.113.7"},
      {"ipv6", "timeout 20 ping -n -6 -c 3 -i 0.2 -W 3 2001:db8::7", 3, "64 bytes from 2001:db8::7"},
      {"other virtual network", "timeout 20 ping -n -c 2 -i 0.2 -W 3 198.19.7.9", 2, "64 bytes from 198.19.7.9"},
      // 4,008 bytes of ICMP at MTU 1500: the kernel sends three fragments.
      {"fragmented", "timeout 20 ping -n -c 2 -i 0.2 -W 3 -s 4000 203.0.113.7", 2, "4008 bytes from 203.0.113.7"},
  };
  for (const Ping& p : pings) {
    const auto r = lab.run_in("apps", p.command);
    EXPECT_EQ(r.exit_code, 0) << p.name << ": " << r.out;
    EXPECT_EQ(ping_received(r.out), p.count) << p.name << ": " << r.out;
    EXPECT_NE(r.out.find(p.reply_size), std::string::npos) << p.name << ": " << r.out;
    // ping checks the reply's checksum and data.
    EXPECT_EQ(r.out.find("BAD CHECKSUM"), std::string::npos) << p.name;
    EXPECT_EQ(r.out.find("wrong data"), std::string::npos) << p.name;
  }

  // curl's handshake completes into the engine's accept queue; tunlab holds
  // the flow, so curl's request goes unanswered until its time limit.
  const auto c = lab.run_in(
      "apps", "timeout 20 curl -sS -o /dev/null --connect-timeout 2 --max-time 3 -w 'connect=%{time_connect}\\n' "
              "http://203.0.113.7/");
  EXPECT_EQ(c.exit_code, 28) << c.out;
  EXPECT_EQ(c.out.find("connect=0.000000"), std::string::npos) << "curl never connected: " << c.out;
  EXPECT_TRUE(lab.wait_log("tunlab: flow accepted source=198.18.0.1:", std::chrono::seconds(5))) << lab.log();
  EXPECT_NE(lab.log().find("destination=203.0.113.7:80"), std::string::npos) << lab.log();

  // Multicast reaches the engine (the kernel's MLD reports, and an Echo to
  // all nodes, which only the kernel's own address answers) and the engine
  // never answers it: nothing leaves it from a multicast source.
  const auto all = lab.run_in("apps", "timeout 10 ping -n -6 -c 2 -i 0.2 -W 1 ff02::1%" + lab.tun());
  EXPECT_EQ(all.out.find("from ff02::1"), std::string::npos) << all.out;
  lab.stop_tunlab();
  const std::string log = lab.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("filtered=([0-9]+) multicast_in=([0-9]+) multicast_out=([0-9]+)")))
      << log;
  EXPECT_GE(std::stoi(m[1]), 2) << log;
  EXPECT_GE(std::stoi(m[2]), 2) << log;
  EXPECT_EQ(std::stoi(m[3]), 0) << log;
  EXPECT_EQ(log.find("tunlab: failed"), std::string::npos) << log;
}

TEST(NetLab, AnAbortedFlowResetsTheClient) {
  // The abort waits until curl has connected and sent its request, so the
  // reset meets an established connection.
  QUARN_LAB(lab, std::vector<std::string>{"--abort-port", "81", "--abort-after-ms", "300"});
  for (const char* url : {"http://203.0.113.7:81/", "http://[2001:db8::7]:81/"}) {
    const auto c = lab.run_in("apps", std::string("timeout 20 curl -sS -o /dev/null --connect-timeout 2 --max-time 5 ") + url);
    EXPECT_EQ(c.exit_code, 56) << url << ": " << c.out;
    EXPECT_NE(c.out.find("Connection reset by peer"), std::string::npos) << url << ": " << c.out;
  }
  EXPECT_TRUE(lab.wait_log("destination=[2001:db8::7]:81", std::chrono::seconds(5))) << lab.log();
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(5))) << lab.log();
  EXPECT_EQ(lab.log().find("tunlab: failed"), std::string::npos) << lab.log();
}

// Inbound frames duplicated and reordered by a seeded impairment layer:
// repeated fragments are harmless and reassembly still completes.
TEST(NetLab, FragmentsSurviveDuplicationAndReordering) {
  QUARN_LAB(lab, std::vector<std::string>{"--impair", "7,0,0.3,0.2"});
  const auto r = lab.run_in("apps", "timeout 30 ping -n -c 6 -i 0.2 -W 3 -s 4000 203.0.113.7");
  EXPECT_GE(ping_received(r.out), 4) << r.out;
  EXPECT_EQ(r.out.find("BAD CHECKSUM"), std::string::npos);
  EXPECT_EQ(r.out.find("wrong data"), std::string::npos);
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(5))) << lab.log();
}

// ---- relayed transfers --------------------------------------------------------------------------

#define QUARN_RELAY_LAB(lab, ...)                    \
  QUARN_LAB(lab, __VA_ARGS__);                       \
  QUARN_REQUIRE_PROGRAM("/usr/sbin/nginx");          \
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");           \
  QUARN_REQUIRE_PROGRAM("/usr/bin/sha256sum")

class NetLabRelay : public ::testing::TestWithParam<const char*> {};

// Downloads from nginx and uploads into a socat sink, relayed by the engine
// over the stream API (gathered reads, or plain ones), over IPv4 and IPv6:
// every byte arrives, in order.
TEST_P(NetLabRelay, TransfersMatchTheirHashes) {
  const std::string gather = GetParam();
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay", "--gather", gather});
  const std::size_t size = 200'000'000;
  const LabFile big = make_file("lab-big-" + gather, size);
  ASSERT_EQ(big.sha256.size(), 64u);
  const std::string root = lab_path("lab-www-" + gather);
  run_command("mkdir -p " + root + " && ln -sf " + big.path + " " + root + "/big", true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready()) << read_text_file(root + "/error.log");
  for (const char* host : {"203.0.113.7", "[2001:db8::7]"}) {
    const auto r = lab.run_in("apps", std::string("sh -c 'timeout 300 curl -sS --max-time 280 http://") + host +
                                          "/big | sha256sum'");
    EXPECT_EQ(first_word(r.out), big.sha256) << host << " download: " << r.out;
  }
  EXPECT_EQ(upload(lab, big.path, "203.0.113.7", 9000), big.sha256) << "IPv4 upload";
  EXPECT_EQ(upload(lab, big.path, "[2001:db8::7]", 9001), big.sha256) << "IPv6 upload";
  ::unlink(big.path.c_str());
  lab.stop_tunlab();
  EXPECT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(10))) << lab.log();
  EXPECT_EQ(lab.log().find("failed=1"), std::string::npos) << lab.log();
}

INSTANTIATE_TEST_SUITE_P(Gather, NetLabRelay, ::testing::Values("on", "off"));

TEST(NetLab, Iperf3BothWaysAndHalfClose) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay"});
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  ASSERT_NO_FATAL_FAILURE(iperf3_each_way(lab, "timeout 30 iperf3 -c 203.0.113.7 -p 5201 -t 3", true));
  // The client shuts its write side; the server reads to the end and still
  // answers over the half-open flow.
  for (const char* host : {"203.0.113.7", "[2001:db8::7]"}) {
    PeerProcess server("/bin/ip",
                       {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat",
                        "TCP6-LISTEN:9100,reuseaddr,ipv6only=0", "SYSTEM:cat >/dev/null; echo answered-after-eof"},
                       "/dev/null");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           lab.run_in("srv", "ss -ltnH 'sport = :9100'").out.find("LISTEN") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto r = lab.run_in("apps", std::string("sh -c 'printf request | timeout 20 socat -t 10 - TCP:") + host + ":9100'");
    EXPECT_EQ(r.exit_code, 0) << host << ": " << r.out;
    EXPECT_NE(r.out.find("answered-after-eof"), std::string::npos) << host << ": " << r.out;
  }
}

// Inbound frames dropped at 1 % by a seeded layer: the lost segments come
// back and a 1 MB upload arrives whole.
TEST(NetLab, AnUploadThroughOnePercentDropArrivesWhole) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay", "--impair", "11,0.01,0,0"});
  const LabFile f = make_file("lab-lossy", 1'000'000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upload(lab, f.path, "203.0.113.7", 9200), f.sha256);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ::unlink(f.path.c_str());
}

// A stream dropped while the client's request waits unread in it resets
// the client, as a kernel socket closed unread does.
TEST(NetLab, DroppingAStreamWithUnreadDataResetsTheClient) {
  QUARN_LAB(lab, std::vector<std::string>{"--drop-port", "82"});
  for (const char* url : {"http://203.0.113.7:82/", "http://[2001:db8::7]:82/"}) {
    const auto c = lab.run_in("apps", std::string("timeout 20 curl -sS -o /dev/null --connect-timeout 2 --max-time 10 ") + url);
    EXPECT_EQ(c.exit_code, 56) << url << ": " << c.out;
    EXPECT_NE(c.out.find("reset by peer"), std::string::npos) << url << ": " << c.out;
  }
  EXPECT_TRUE(lab.wait_log("tunlab: dropping with unread data", std::chrono::seconds(5))) << lab.log();
}

// ---- under a SYN flood ----------------------------------------------------------------------------

// Lines of `text` that hold `what`.
std::size_t count_lines(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// hping3 floods the engine with SYNs from random sources, whose SYN-ACKs go
// nowhere: the half-open flows reach their bound and the engine answers
// with cookies. A download that started before the flood and downloads
// started during it (the kernel's SYN retries are their only help) arrive
// whole, one after it does too, and the flood's warnings come about once a
// second. The flood runs at some thousands of SYNs a second, what a
// sanitized engine on a busy machine reads: a flood beyond what the engine
// reads fills the device's queue, which then drops every sender's frames
// alike.
TEST(NetLabFlood, SpoofedSynsLeaveOldAndNewDownloadsWhole) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay"});
  QUARN_REQUIRE_PROGRAM("/usr/sbin/hping3");
  const LabFile probe = make_file("lab-flood-probe", 1 << 20);
  const LabFile slow = make_file("lab-flood-slow", 6'000'000);
  const std::string root = lab_path("lab-www-flood");
  run_command("mkdir -p " + root + " && ln -sf " + probe.path + " " + root + "/probe && ln -sf " + slow.path + " " +
                  root + "/slow",
              true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready()) << read_text_file(root + "/error.log");
  auto download = [&](const char* name) {
    return lab.run_in("apps", std::string("sh -c 'timeout 60 curl -sS --connect-timeout 40 --max-time 55 "
                                          "http://203.0.113.7/") +
                                  name + " | sha256sum'");
  };

  // At 1 MB/s the slow download spans the flood.
  const std::string slow_sum = lab_path("lab-flood-slow.sum");
  PeerProcess before("/bin/ip",
                     {"ip", "netns", "exec", lab.ns("apps"), "/bin/sh", "-c",
                      "curl -sS --max-time 120 --limit-rate 1000k http://203.0.113.7/slow | sha256sum > " + slow_sum},
                     "/dev/null");
  ASSERT_TRUE(lab.wait_log("tunlab: flow accepted source=198.18.0.1:", std::chrono::seconds(20))) << lab.log();
  const std::string flood_log = lab_path("lab-flood-hping3.log");
  const std::size_t log_before = lab.log().size();
  const auto flood_start = std::chrono::steady_clock::now();
  auto hping = std::make_unique<PeerProcess>(
      "/bin/ip",
      std::vector<std::string>{"ip", "netns", "exec", lab.ns("apps"), "/usr/sbin/hping3", "-q", "-i", "u100", "-S",
                               "--rand-source", "-p", "80", "203.0.113.7"},
      flood_log);
  ASSERT_TRUE(lab.wait_log("quarn-netstack: half-open flows at their bound", std::chrono::seconds(30)))
      << lab.log().substr(log_before);
  // Downloads one after another for five seconds of the flood.
  int downloads = 0;
  double slowest = 0;
  while (downloads < 3 || std::chrono::steady_clock::now() - flood_start < std::chrono::seconds(5)) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = download("probe");
    EXPECT_EQ(first_word(r.out), probe.sha256) << "download " << downloads << " during the flood: " << r.out;
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    ++downloads;
  }
  std::printf("%d downloads during the flood, the slowest in %.2f s\n", downloads, slowest);
  ::kill(hping->pid(), SIGINT);  // hping3 prints its count on SIGINT
  hping.reset();
  const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  const auto after = download("probe");
  EXPECT_EQ(first_word(after.out), probe.sha256) << "download after the flood: " << after.out;
  const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!before.exited() && std::chrono::steady_clock::now() < slow_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(first_word(read_text_file(slow_sum)), slow.sha256) << "the download that started before the flood";
  const std::string flood_out = read_text_file(flood_log);
  const auto sent = flood_out.rfind('\n', flood_out.find(" packets transmitted"));
  std::printf("flood of %.1f s: %s\n", flood_seconds,
              flood_out.substr(sent == std::string::npos ? 0 : sent + 1, flood_out.find(',', sent + 1) - sent - 1)
                  .c_str());

  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(10))) << lab.log();
  const std::string log = lab.log().substr(log_before);
  const auto flood_lines = count_lines(log, "quarn-netstack: half-open flows at their bound");
  std::printf("cookie warnings: %zu; engine lines during and after the flood: %zu\n", flood_lines,
              count_lines(log, "quarn-netstack"));
  EXPECT_LE(flood_lines, static_cast<std::size_t>(flood_seconds) + 2) << log;
  EXPECT_LE(count_lines(log, "quarn-netstack"), 4 * (static_cast<std::size_t>(flood_seconds) + 2)) << log;
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  std::printf("%s\n", log.substr(log.find("tunlab: done")).c_str());
  ::unlink(probe.path.c_str());
  ::unlink(slow.path.c_str());
  ::unlink(slow_sum.c_str());
  ::unlink(flood_log.c_str());
}

// ---- the engine on an engine thread ---------------------------------------------------------------

// The suites above once more with the engine on "quarn-engine-0", which reads
// and writes the device itself: Echo answers (fragmented ones included), a
// held handshake, the resets of an aborted flow and of a stream dropped
// unread.
TEST(NetLabEngineThread, EchoHandshakeAndResets) {
  QUARN_LAB(lab, std::vector<std::string>{"--engine-thread", "--abort-port", "81", "--abort-after-ms", "300",
                                          "--drop-port", "82"});
  for (const char* ping : {"timeout 20 ping -n -c 3 -i 0.2 -W 3 203.0.113.7",
                           "timeout 20 ping -n -6 -c 3 -i 0.2 -W 3 2001:db8::7",
                           "timeout 20 ping -n -c 2 -i 0.2 -W 3 -s 4000 203.0.113.7"}) {
    const auto r = lab.run_in("apps", ping);
    EXPECT_EQ(r.exit_code, 0) << ping << ": " << r.out;
    EXPECT_EQ(r.out.find("BAD CHECKSUM"), std::string::npos) << ping;
    EXPECT_EQ(r.out.find("wrong data"), std::string::npos) << ping;
  }
  const auto held = lab.run_in(
      "apps", "timeout 20 curl -sS -o /dev/null --connect-timeout 2 --max-time 3 http://203.0.113.7/");
  EXPECT_EQ(held.exit_code, 28) << held.out;
  for (const char* url : {"http://203.0.113.7:81/", "http://[2001:db8::7]:81/", "http://203.0.113.7:82/",
                          "http://[2001:db8::7]:82/"}) {
    const auto c = lab.run_in("apps", std::string("timeout 20 curl -sS -o /dev/null --connect-timeout 2 --max-time 10 ") + url);
    EXPECT_EQ(c.exit_code, 56) << url << ": " << c.out;
    EXPECT_NE(c.out.find("reset by peer"), std::string::npos) << url << ": " << c.out;
  }
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done engine_thread=1", std::chrono::seconds(10))) << lab.log();
  EXPECT_EQ(lab.log().find("tunlab: failed"), std::string::npos) << lab.log();
  EXPECT_EQ(lab.log().find("AddressSanitizer"), std::string::npos) << lab.log();
}

TEST(NetLabEngineThread, RelayedTransfersIperf3AndHalfClose) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--engine-thread", "--relay"});
  QUARN_REQUIRE_PROGRAM("/usr/bin/iperf3");
  const LabFile big = make_file("lab-thread-big", 50'000'000);
  const std::string root = lab_path("lab-www-thread");
  run_command("mkdir -p " + root + " && ln -sf " + big.path + " " + root + "/big", true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready()) << read_text_file(root + "/error.log");
  for (const char* host : {"203.0.113.7", "[2001:db8::7]"}) {
    const auto r = lab.run_in("apps", std::string("sh -c 'timeout 200 curl -sS --max-time 180 http://") + host +
                                          "/big | sha256sum'");
    EXPECT_EQ(first_word(r.out), big.sha256) << host << " download: " << r.out;
  }
  EXPECT_EQ(upload(lab, big.path, "203.0.113.7", 9000), big.sha256) << "IPv4 upload";
  EXPECT_EQ(upload(lab, big.path, "[2001:db8::7]", 9001), big.sha256) << "IPv6 upload";
  ::unlink(big.path.c_str());
  EXPECT_EQ(lab.log().find("failed=1"), std::string::npos) << lab.log();
  // (iperf3's one-shot server resets its control connection: those relays
  // end failed.)
  ASSERT_NO_FATAL_FAILURE(iperf3_each_way(lab, "timeout 30 iperf3 -c 203.0.113.7 -p 5201 -t 3", true));
  PeerProcess half("/bin/ip",
                   {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat", "TCP6-LISTEN:9100,reuseaddr,ipv6only=0",
                    "SYSTEM:cat >/dev/null; echo answered-after-eof"},
                   "/dev/null");
  ASSERT_TRUE(wait_listening(lab, "srv", 9100));
  const auto r = lab.run_in("apps", "sh -c 'printf request | timeout 20 socat -t 10 - TCP:203.0.113.7:9100'");
  EXPECT_NE(r.out.find("answered-after-eof"), std::string::npos) << r.out;
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done engine_thread=1", std::chrono::seconds(10))) << lab.log();
  EXPECT_EQ(lab.log().find("AddressSanitizer"), std::string::npos) << lab.log();
}

// ---- under loss ---------------------------------------------------------------------------------

// The value of `key=N` in tunlab's summary line, or -1.
long long summary_value(const std::string& log, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(key + "=([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

// Both directions of the device drop 1 %, reorder 1 % and duplicate 0.5 %
// of the frames: 100 MB each way still arrive whole within the bound.
TEST(NetLabLoss, HundredMegabytesEachWayThroughDropReorderAndDuplication) {
  const std::string in = "21,0.01,0.005,0.01", out = "22,0.01,0.005,0.01";
  std::printf("impairment seeds: in %s, out %s\n", in.c_str(), out.c_str());
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay", "--impair", in, "--impair-out", out});
  const LabFile big = make_file("lab-lossy-big", 100'000'000);
  const std::string root = lab_path("lab-www-lossy");
  run_command("mkdir -p " + root + " && ln -sf " + big.path + " " + root + "/big", true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready());
  const auto start = std::chrono::steady_clock::now();
  const auto r = lab.run_in("apps", "sh -c 'timeout 300 curl -sS --max-time 280 http://203.0.113.7/big | sha256sum'");
  EXPECT_EQ(first_word(r.out), big.sha256) << "download: " << r.out;
  EXPECT_EQ(upload(lab, big.path, "203.0.113.7", 9500), big.sha256) << "upload";
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(400));
  std::printf("200 MB under loss in %.1f s\n", std::chrono::duration<double>(took).count());
  ::unlink(big.path.c_str());
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(10))) << lab.log();
  const std::string log = lab.log();
  EXPECT_GT(summary_value(log, "dropped_in"), 0) << log;
  EXPECT_GT(summary_value(log, "dropped_out"), 0) << log;
  EXPECT_GT(summary_value(log, "retransmitted"), 0) << log;
  std::printf("%s\n", log.substr(log.find("tunlab: done")).c_str());
}

// The server dies while the client uploads: the client's flow is reset.
TEST(NetLabLoss, KillingTheServerMidTransferResetsTheClient) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay"});
  const LabFile big = make_file("lab-kill", 200'000'000);
  const std::string received = big.path + ".sink";
  ::unlink(received.c_str());
  PeerProcess sink("/bin/ip",
                   {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat", "-u",
                    "TCP6-LISTEN:9600,reuseaddr,ipv6only=0,rcvbuf=65536", "CREATE:" + received},
                   "/dev/null");
  const auto listen_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < listen_until &&
         lab.run_in("srv", "ss -ltnH 'sport = :9600'").out.find("LISTEN") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  CommandResult client;
  std::thread upload([&] {
    client = lab.run_in("apps", "timeout 60 curl -sS --max-time 50 -T " + big.path + " http://203.0.113.7:9600/");
  });
  // Once the server has taken a few megabytes, it goes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream f(received, std::ios::ate);
    if (f && f.tellg() > 4'000'000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sink.stop();
  upload.join();
  // A reset shows as "reset by peer", or as a broken pipe when curl's next
  // send meets the reset socket; a graceful close would give neither.
  EXPECT_TRUE(client.exit_code == 55 || client.exit_code == 56) << client.exit_code << ": " << client.out;
  EXPECT_TRUE(client.out.find("reset by peer") != std::string::npos ||
              client.out.find("Broken pipe") != std::string::npos)
      << client.out;
  ::unlink(big.path.c_str());
  ::unlink(received.c_str());
}

// The client's side stops reading: the engine probes the zero window it
// announces and never resets the flow for it.
TEST(NetLabLoss, AReaderThatStopsReadingGetsPersistProbesAndNoReset) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay"});
  PeerProcess source("/bin/ip",
                     {"ip", "netns", "exec", lab.ns("srv"), "/usr/bin/socat", "-u", "FILE:/dev/zero",
                      "TCP6-LISTEN:9700,reuseaddr,ipv6only=0"},
                     "/dev/null");
  const auto listen_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < listen_until &&
         lab.run_in("srv", "ss -ltnH 'sport = :9700'").out.find("LISTEN") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // socat hands what it reads to a sleeping shell that never reads it: the
  // pipe fills, socat stops reading, the kernel's receive buffer fills.
  const auto r = lab.run_in("apps", "timeout 30 socat -u TCP:203.0.113.7:9700,rcvbuf=65536 SYSTEM:'sleep 12'");
  EXPECT_EQ(r.out.find("reset"), std::string::npos) << r.out;
  lab.stop_tunlab();
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(10))) << lab.log();
  const std::string log = lab.log();
  EXPECT_GE(summary_value(log, "persist_probes"), 3) << log;
  EXPECT_EQ(log.find("retransmission limit reached"), std::string::npos) << log;
}

// The client goes dead in mid-transfer (every frame towards it is lost):
// the engine backs off and gives up at the eighth timeout. Slow: about
// 80 s of backoff.
TEST(NetLabSlow, ADeadClientMakesTheEngineGiveUpAtTheEighthTimeout) {
  QUARN_RELAY_LAB(lab, std::vector<std::string>{"--relay", "--impair-out", "5,1.0,0,0,300"});
  const LabFile big = make_file("lab-dead", 20'000'000);
  const std::string root = lab_path("lab-www-dead");
  run_command("mkdir -p " + root + " && ln -sf " + big.path + " " + root + "/big", true);
  LabNginx nginx(lab, root);
  ASSERT_TRUE(nginx.ready());
  PeerProcess client("/bin/ip",
                     {"ip", "netns", "exec", lab.ns("apps"), "/usr/bin/curl", "-sS", "-o", "/dev/null", "--max-time",
                      "190", "http://203.0.113.7/big"},
                     "/dev/null");
  const auto start = std::chrono::steady_clock::now();
  const bool gave_up =
      lab.wait_log("quarn-netstack: retransmission limit reached; resetting the connection", std::chrono::seconds(190));
  std::printf("gave up after %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  client.stop();
  EXPECT_TRUE(gave_up) << lab.log();
  const std::string log = lab.log();
  EXPECT_NE(log.find("attempts=8"), std::string::npos) << log;
  ::unlink(big.path.c_str());
}

}  // namespace
}  // namespace quarn::test_support
