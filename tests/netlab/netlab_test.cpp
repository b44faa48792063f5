// The engine against the Linux kernel through a real TUN device: the apps
// namespace pings and connects to virtual destinations that only the engine
// answers.

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

}  // namespace
}  // namespace quarn::test_support
