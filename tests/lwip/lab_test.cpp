// The lwIP shards against the Linux kernel through a real TUN device:
// tunlab's raw-lwIP mode runs shards 0 and 3 side by side, and curl and
// socat in the apps namespace reach its responders and UDP echo at any
// address (an even last address byte goes to shard 0, an odd one to 3).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/netlab/netlab.h"
#include "tests/support/files.h"

namespace quarn::test_support {
namespace {

// Drives curl and socat through a NetLab and checks what comes back: which shard answered, and
// whether downloads and echoes are unchanged. Each test sets the lab up with the macro, runs the
// client helpers and ends with check_summary, which stops tunlab and so has to come last.
// Downloads are compared with a locally computed pattern, so the responder has to send the same
// sequence.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Offset 1 gives 31 and offset 9 gives 279 % 251 = 28; at offset 65536 the sequence starts over
  // at 0.
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint8_t>((k % 65536) * 31 % 251);
  return v;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  const std::string bytes = quarn::test_support::slurp_file(path);
  return {bytes.begin(), bytes.end()};
}

// A macro, because it declares lab in the test's own scope and its ASSERT has to return from the
// test. The variadic tail rejoins arguments that the commas in a braced list split.
#define QUARN_LWIP_LAB(lab, ...)              \
  QUARN_REQUIRE_NETLAB();                     \
  QUARN_REQUIRE_PROGRAM("/usr/bin/curl");     \
  QUARN_REQUIRE_PROGRAM("/usr/bin/socat");    \
  NetLab lab{__VA_ARGS__};                    \
  ASSERT_TRUE(lab.ok()) << lab.error();       \
  ASSERT_EQ(lab.run_in("apps", "ip link set " + lab.tun() + " mtu 15680").exit_code, 0)

void curl_through_both_shards(NetLab& lab) {
  struct Case {
    const char* url;
    const char* answer;
  };
  const Case cases[] = {
      {"http://203.0.113.10/", "shard=0 local=203.0.113.10:80\n"},
      {"http://203.0.113.11:8080/", "shard=3 local=203.0.113.11:8080\n"},
      {"http://[2001:db8::a]:443/", "shard=0 local=[2001:db8::a]:443\n"},
      {"http://[2001:db8::b]/", "shard=3 local=[2001:db8::b]:80\n"},
  };
  for (const Case& c : cases) {
    // The outer timeout of 30 s is longer than curl's own 20 s, so a stalled transfer ends with
    // curl's message.
    const auto r = lab.run_in("apps", std::string("timeout 30 curl -sS --max-time 20 ") + c.url);
    EXPECT_EQ(r.exit_code, 0) << c.url << ": " << r.out;
    EXPECT_EQ(r.out, c.answer) << c.url;
  }
  // Bulk downloads from each shard, byte for byte.
  constexpr std::size_t kBytes = 8 << 20;
  const auto expected = pattern(kBytes);
  for (const char* host : {"203.0.113.20", "203.0.113.21", "[2001:db8::20]", "[2001:db8::21]"}) {
    const std::string out = ::testing::TempDir() + "lwip-lab-" + std::to_string(::getpid()) + ".bin";
    const auto r = lab.run_in("apps", "timeout 60 curl -sS --max-time 50 -o " + out + " http://" + host + "/bytes/" +
                                          std::to_string(kBytes));
    EXPECT_EQ(r.exit_code, 0) << host << ": " << r.out;
    const auto got = read_file(out);
    ::unlink(out.c_str());
    EXPECT_EQ(got.size(), kBytes) << host;
    // Compared as a bool, so that a failure names the host rather than printing the vectors.
    EXPECT_TRUE(got == expected) << host << ": the bytes differ";
  }
}

void socat_through_both_shards(NetLab& lab) {
  for (const char* target : {"198.51.100.2:5353", "198.51.100.3:7", "[2001:db8::2]:53", "[2001:db8::3]:9"}) {
    const auto r = lab.run_in("apps", std::string("sh -c \"printf 'ping %s' ") + target + " | timeout 20 socat -t 5 -T 10 - UDP:" + target + "\"");
    EXPECT_EQ(r.exit_code, 0) << target << ": " << r.out;
    EXPECT_EQ(r.out, std::string("ping ") + target) << target;
  }
  // A datagram of 12,000 bytes fits the MTU of 15680 whole.
  const auto big = lab.run_in(
      "apps", "sh -c \"head -c 12000 /dev/zero | tr '\\\\0' x | timeout 20 socat -b 16384 -t 5 -T 10 - UDP:198.51.100.5:9 | wc -c\"");
  // The exit code is that of wc, the last command of the pipeline, so the count below is what
  // proves the echo.
  EXPECT_EQ(big.exit_code, 0) << big.out;
  EXPECT_EQ(big.out, "12000\n");
  const auto tcp = lab.run_in(
      "apps", "sh -c \"printf 'GET / HTTP/1.0\\\\r\\\\n\\\\r\\\\n' | timeout 20 socat -t 5 -T 10 - TCP:203.0.113.31:25\"");
  EXPECT_EQ(tcp.exit_code, 0) << tcp.out;
  EXPECT_NE(tcp.out.find("shard=3 local=203.0.113.31:25"), std::string::npos) << tcp.out;
}

void check_summary(NetLab& lab) {
  lab.stop_tunlab();
  // The counters are read from the log, so the end marker is awaited before the log is copied.
  ASSERT_TRUE(lab.wait_log("tunlab: done", std::chrono::seconds(10))) << lab.log();
  std::smatch m;
  const std::string log = lab.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("flows_shard0=([0-9]+) flows_shard3=([0-9]+)"))) << log;
  // The curl helper alone opens four flows on each shard: two short requests and two downloads.
  // The zero-copy test runs no socat, so four is the most that both tests can ask for.
  EXPECT_GE(std::stoi(m[1]), 4);
  EXPECT_GE(std::stoi(m[2]), 4);
}

TEST(LwipLab, CurlAndSocatThroughTwoShards) {
  QUARN_LWIP_LAB(lab, std::vector<std::string>{"--lwip-raw", "--mtu", "15680"});
  curl_through_both_shards(lab);
  socat_through_both_shards(lab);
  check_summary(lab);
}

TEST(LwipLab, CurlThroughTwoShardsWithZeroCopyEgress) {
  QUARN_LWIP_LAB(lab, std::vector<std::string>{"--lwip-raw", "--mtu", "15680", "--zerocopy"});
  curl_through_both_shards(lab);
  check_summary(lab);
}

}  // namespace
}  // namespace quarn::test_support
